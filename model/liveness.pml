/*
 * Model of the liveness rule of the registry (shm/registry.*): whether the
 * holder named by a lock word lives is asked of the kernel (an
 * open-file-description lock on the holder's slot byte), never of process
 * ids. See model/README.md; checked by model/check.sh.
 *
 * Processes:
 *   Holder  attaches (takes a free slot's byte, raises its generation, marks
 *           it live), takes the bucket lock as (slot, generation), may close
 *           every descriptor it has (daemonizing code: os.closerange), and
 *           either dies inside (a get: nothing to undo) or releases and
 *           detaches; when it releases, its slot must still be its own (a
 *           view never writes once its slot could have been given away).
 *           The description holding its byte is referenced by a mapping (the
 *           pin), so closing descriptors leaves the byte held; NO_PIN models
 *           the rule before the pin, where a descriptor was the only
 *           reference. With FORK it forks a child first, which would inherit
 *           the description holding the slot's byte and lives for ever; the
 *           pin is not inherited (MADV_DONTFORK) and the descriptor is open
 *           only inside a fork gate (unless NO_CLOSE_IN_CHILD: the child
 *           keeps a reference).
 *   Churn   opens and closes views CYCLES times (recovering dead slots on
 *           the way, as attach does), then keeps its last view open for
 *           ever: a long-lived view in the slot the dead holder had.
 *   Waiter  takes the bucket lock; while it is held it asks, as
 *           Registry::reclaim does: byte held by someone and the slot live
 *           with the word's generation: alive, wait; byte free and the slot
 *           live with it: dead, take the byte (the kernel lets only one
 *           description have it), look again, recover the slot, give the
 *           byte back, release the word; otherwise the word is stale:
 *           release it.
 *
 * Generations count modulo GENS (0 is never issued). Faults for
 * check_liveness.sh --show-bugs: GENS=3 (generations wrap while the stale
 * word waits), NO_GENERATION (a word is judged by its slot alone),
 * FORK with NO_CLOSE_IN_CHILD (a child keeps its dead parent alive), NO_PIN
 * (a holder that closes its descriptors is taken for dead). A wait is a blocking
 * statement on what it looked at, so a waiter that waits on something that
 * can no longer change is an invalid end state: spin reports it.
 *
 * Checked: mutual exclusion on the bucket lock (the waiter never enters
 * while a live holder is inside); a slot is recovered only when every
 * description of its byte is gone (its owner, and any child of it, closed);
 * a live holder's slot is never recovered or given to another view while it
 * works (checked when it releases); nobody waits for ever.
 */

#ifndef GENS
#define GENS 8
#endif
#ifndef CYCLES
#define CYCLES 3
#endif
#define SLOTS 2

byte live[SLOTS];      /* slot state: 0 free, 1 live */
byte gen[SLOTS];       /* slot generation, 1..GENS-1 */
byte refs[SLOTS];      /* descriptors open on the description holding the byte (0: byte free) */
byte owner[SLOTS];     /* ghost: which process's description holds the byte */

byte lk_s = 255;       /* the bucket lock word: 255 free, else (lk_s, lk_g) */
byte lk_g;

bool holder_in = false;     /* ghost: the holder is inside its critical section */
bool holder_dead = false;
bool waiter_done = false;

inline next_gen(g) {
  g = (g + 1) % GENS;
  if
  :: g == 0 -> g = 1
  :: else -> skip
  fi
}

/* Take a free slot's byte (F_OFD_SETLK succeeds only when no description
 * holds it) and pin it; a slot still marked live whose byte is free (its
 * owner died) is first recovered through the recovery description (take the
 * byte, recover, give it back), which frees it for anyone, this view
 * included, to take. */
inline recover_dead(me, d) {
  atomic { refs[d] == 0 && live[d] == 1 -> refs[d] = 1; owner[d] = me };
  if
  :: live[d] == 1 -> recover(d)
  :: else -> skip
  fi;
  atomic { refs[d] = 0; owner[d] = 0 }
}

inline attach(me, s) {
  do
  :: atomic { refs[0] == 0 && live[0] == 0 -> s = 0; refs[0] = 1; owner[0] = me; break }
  :: atomic { refs[1] == 0 && live[1] == 0 -> s = 1; refs[1] = 1; owner[1] = me; break }
  :: recover_dead(me, 0)
  :: recover_dead(me, 1)
  od;
  atomic { next_gen(gen[s]); live[s] = 1 }
}

/* Recovery of slot s, by whoever holds its byte: the owner must be gone. */
inline recover(s) {
  assert(refs[s] == 1);     /* only the recoverer's own description is left */
  live[s] = 0
}

inline detach(s) {
  live[s] = 0;
  atomic { refs[s] = 0; owner[s] = 0 }
}

proctype Holder() {
  byte s, mine = 1, my_gen;   /* mine: the references this process has to its description */
  attach(1, s);
  my_gen = gen[s];
#ifdef FORK
  refs[s]++;   /* the child inherits the description */
  run Child(s);
#endif
  atomic { lk_s == 255 -> lk_s = s; lk_g = gen[s]; holder_in = true };
  if
  :: skip
  :: /* closes every descriptor (os.closerange(3, 65536)) */
#ifdef NO_PIN
     atomic { refs[s] = refs[s] - mine; mine = 0 }   /* the descriptor was the only reference */
#else
     skip   /* the pin (a mapping of the description) still references it */
#endif
  fi;
  if
  :: atomic { holder_in = false; holder_dead = true; refs[s] = refs[s] - mine }   /* dies: the process's references go */
  :: atomic {
       assert(live[s] == 1 && gen[s] == my_gen);   /* its slot is still its own */
       holder_in = false; lk_s = 255
     };
     detach(s)
  fi
}

#ifdef FORK
proctype Child(byte s) {
#ifndef NO_CLOSE_IN_CHILD
  refs[s]--;   /* the fork handler closes the inherited liveness descriptor */
#endif
  skip   /* and lives on for ever without touching the map */
}
#endif

proctype Churn() {
  byte s, i;
  for (i : 1 .. CYCLES) {
    attach(2, s);
    if
    :: i < CYCLES -> detach(s)
    :: else -> skip   /* the last view stays open */
    fi
  }
}

#ifdef NO_GENERATION
#define SAME_GEN true   /* fault: a live slot is taken for the holder, whatever generation the word names */
#else
#define SAME_GEN (seen_gen == g)
#endif

proctype Waiter() {
  byte s, g, seen_refs, seen_live, seen_gen;
  do
  :: atomic { lk_s == 255 -> lk_s = 3; lk_g = 0; break }
  :: atomic { lk_s != 255 && lk_s != 3 -> s = lk_s; g = lk_g };
     atomic { seen_refs = refs[s]; seen_live = live[s]; seen_gen = gen[s] };
     if
     :: seen_live == 1 && SAME_GEN && seen_refs > 0 ->
        /* alive: wait until something it looked at changes */
        atomic { (lk_s != s || lk_g != g || refs[s] != seen_refs || live[s] != seen_live || gen[s] != seen_gen) }
     :: seen_live == 1 && SAME_GEN && seen_refs == 0 ->
        /* dead: take its byte; only one description gets it */
        if
        :: atomic { refs[s] == 0 -> refs[s] = 1; owner[s] = 3 };
           if
           :: live[s] == 1 && gen[s] == g -> recover(s)
           :: else -> skip
           fi;
           atomic { refs[s] = 0; owner[s] = 0 };
           atomic { if :: lk_s == s && lk_g == g -> lk_s = 255 :: else -> skip fi }
        :: atomic { refs[s] != 0 -> skip }   /* someone else recovers, or the slot is taken again */
        fi
     :: else ->
        /* stale: its holder closed or was recovered */
        atomic { if :: lk_s == s && lk_g == g -> lk_s = 255 :: else -> skip fi }
     fi
  od;
  assert(!holder_in);   /* never inside together with a live holder */
  waiter_done = true;
  lk_s = 255
}

init {
  atomic {
    run Holder();
    run Churn();
    run Waiter()
  }
}
