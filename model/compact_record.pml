/* The compact layout's records (map/compact/compact_format.hpp): how a
 * record is published, moved by a split and recovered after a death, beside
 * lock-free readers and the reuse of freed records.
 *
 * The protocol modelled:
 *  - A record is written while no slot names it (taken from the writer's
 *    own cache of free records), then published by ONE store of a slot
 *    word, under the bucket's lock, inside the version's odd window. Records
 *    are never changed once published.
 *  - Replace: a new record, the slot swapped (the commit), the old record
 *    freed into the writer's cache after the lock is given back.
 *  - Remove: the last slot is copied over the removed one (the commit: the
 *    key is gone, the last entry is named twice), then the last slot cleared;
 *    slots stay packed from slot 0, and a reader stops at the first 0.
 *  - Split: under the old bucket's lock, both versions odd: the slot word is
 *    copied to the twin (phase 1, the commit), then removed from the old
 *    bucket as a remove does. The record does not move; where it goes is
 *    decided by its stored hash bit.
 *  - The operation record of each view: kind, slot index (set under the lock,
 *    once the slot is known), the word before and the record after. A
 *    survivor recovers a dead view in one step under the dead slot's byte:
 *      * the dead view holds the bucket's lock: the slot is compared with the
 *        record (rolled forward when committed, back when not), the version
 *        made even, the lock freed;
 *      * it holds no lock: the slot index tells the outcome (set: the commit
 *        happened before the lock was given back; unset: the lock was never
 *        reached), because after the unlock another writer may have changed
 *        the slot;
 *    then the record to free (the old one after a commit, the new one
 *    otherwise) is freed unless it already lies in the dead view's cache,
 *    and the cache goes back to the shared free list.
 *
 * Modelled: bucket B0 and its twin B1 (n goes 1 -> 2); keys kA (stays, is
 * replaced), kB (moves to B1 in the split), kD (stays, removed) and kC
 * (inserted). A record has a key, a split bit and a value of two halves
 * written by two stores (a torn value shows as lo != hi). A scribbler takes
 * records from the shared free list and writes garbage into them (another
 * bucket's new records).
 *
 * Checked (assert): a reader that validates never returns a torn value, nor a
 * value never stored for its key, nor "absent" for kA or kB; no record named
 * by a slot is ever on the free list (the scribbler looks before it writes);
 * at the end every record is named by at most one slot, and in use exactly
 * when named; kA, kB, kD and kC are where the completed operations leave
 * them; no dead view's cache is left.
 */

#define NB 2
#define NS 4                      /* slots per bucket */
#define NR 8                      /* records 1..7 (0: an empty slot) */
#define KA 1
#define KB 2
#define KC 3
#define KD 4
#define TRIES 2
#define INUSE 9                   /* owner: 0 shared free list, w: in view w's cache */
#define NONE_I 255
#define K_NONE 0
#define K_REPLACE 1
#define K_INSERT 2
#define K_REMOVE 3
#define K_MOVE 4
#define NW 6                      /* writers 1..5 */

/* Configurations (each checked on its own, model/check.sh); writers:
 * 1 replace kA, 2 insert kC, 3 split (kB moves), 4 replace kA again, 5 remove kD.
 *   1: writers 1 + 3, readers of kA / kB     4: writers 1 + 5, a reader of kA
 *   2: writers 2 + 3, readers of kB / kC     5: writers 5 + 3, a reader of kB
 *   3: writers 1 + 4, a reader of kA         6: writers 2 + 5, a reader of kC */
#ifndef CONFIG
#define CONFIG 1
#endif
#ifndef READER
#define READER 1
#endif
#if CONFIG == 1
#define WA 1
#define WB 3
#define RA KA
#define RB KB
#elif CONFIG == 2
#define WA 2
#define WB 3
#define RA KB
#define RB KC
#elif CONFIG == 3
#define WA 1
#define WB 4
#define RA KA
#define RB KA
#elif CONFIG == 4
#define WA 1
#define WB 5
#define RA KA
#define RB KA
#elif CONFIG == 5
#define WA 5
#define WB 3
#define RA KB
#define RB KB
#else
#define WA 2
#define WB 5
#define RA KC
#define RB KC
#endif

byte n = 1;
byte lk[NB];
byte ver[NB];
byte fwd = 0;
byte slot[NB * NS];
byte rkey[NR], rlo[NR], rhi[NR], rhb[NR], owner[NR];
int stored[5];                    /* ghost: bit v set once value v was stored for key k */
bool dead[NW], fin[NW], recovered = false;
byte stage[NW];
byte rk[NW], ri[NW], rold[NW], rnew[NW], rlast[NW], rj[NW];
byte deaths = 0;
bool inserted = false, removed = false, moved = false, scribbled = false;

#define S(b, i) ((b) * NS + (i))

/* The index of key k's slot in bucket b, or NS. */
inline find(b, k, out) {
  out = 0;
  do
  :: out < NS && slot[S(b, out)] != 0 && rkey[slot[S(b, out)]] != k -> out++
  :: out < NS && slot[S(b, out)] == 0 -> out = NS; break
  :: else -> break
  od
}
/* The first empty slot of b (NS: none) and the last full one. */
inline first_empty(b, out) {
  out = 0;
  do
  :: out < NS && slot[S(b, out)] != 0 -> out++
  :: else -> break
  od
}

/* Replace kA by value `val` in record `rn` (writers 1 and 4). */
inline replace_step(w, rn, val) {
  if
  :: stage[w] == 0 -> rnew[w] = rn; ri[w] = NONE_I; rk[w] = K_REPLACE
  :: stage[w] == 1 -> owner[rn] = INUSE
  :: stage[w] == 2 -> rkey[rn] = KA; rhb[rn] = 0; rlo[rn] = val
  :: stage[w] == 3 ->
#ifndef BUGGY_LATE_HALF
       rhi[rn] = val;
#endif
       stored[KA] = stored[KA] | (1 << val)
  :: stage[w] == 4 -> lk[0] = w
  :: stage[w] == 5 -> ver[0]++
  :: stage[w] == 6 -> find(0, KA, tmp[w]); rold[w] = slot[S(0, tmp[w])]; ri[w] = tmp[w]; tmp[w] = 0
  :: stage[w] == 7 -> slot[S(0, ri[w])] = rn                    /* the commit */
  :: stage[w] == 8 -> ver[0]++
  :: stage[w] == 9 ->
#ifdef BUGGY_LATE_HALF
       rhi[rn] = val;                                          /* written after the version is even */
#endif
       lk[0] = 0
  :: stage[w] == 10 -> owner[rold[w]] = w                       /* into this view's cache */
  :: stage[w] == 11 -> rk[w] = K_NONE
  fi;
  stage[w]++
}
#define REPLACE_LAST 12
byte tmp[NW];

/* Writer 2: insert kC (record 4, value 6). */
inline w2step() {
  if
  :: stage[2] == 0 -> rnew[2] = 4; ri[2] = NONE_I; rk[2] = K_INSERT
  :: stage[2] == 1 -> owner[4] = INUSE
  :: stage[2] == 2 -> rkey[4] = KC; rhb[4] = 0; rlo[4] = 6; rhi[4] = 6; stored[KC] = stored[KC] | (1 << 6)
  :: stage[2] == 3 -> lk[0] = 2
  :: stage[2] == 4 -> ver[0]++
  :: stage[2] == 5 -> first_empty(0, tmp[2]); ri[2] = tmp[2]; tmp[2] = 0
  :: stage[2] == 6 -> slot[S(0, ri[2])] = 4; inserted = true   /* the commit */
  :: stage[2] == 7 -> ver[0]++
  :: stage[2] == 8 -> lk[0] = 0
  :: stage[2] == 9 -> rk[2] = K_NONE
  fi;
  stage[2]++
}
#define W2_LAST 10

/* Writer 5: remove kD. */
inline w5step() {
  if
  :: stage[5] == 0 -> ri[5] = NONE_I; rk[5] = K_REMOVE
  :: stage[5] == 1 -> lk[0] = 5
  :: stage[5] == 2 -> ver[0]++
  :: stage[5] == 3 -> find(0, KD, tmp[5]); rold[5] = slot[S(0, tmp[5])];
       first_empty(0, rlast[5]); rlast[5] = rlast[5] - 1; ri[5] = tmp[5]; tmp[5] = 0
  :: stage[5] == 4 ->                                        /* the commit */
       slot[S(0, ri[5])] = (rlast[5] != ri[5] -> slot[S(0, rlast[5])] : 0); removed = true
  :: stage[5] == 5 ->
       if
       :: rlast[5] != ri[5] -> slot[S(0, rlast[5])] = 0
       :: else
       fi
  :: stage[5] == 6 -> ver[0]++
  :: stage[5] == 7 -> lk[0] = 0
  :: stage[5] == 8 -> owner[rold[5]] = 5
  :: stage[5] == 9 -> rk[5] = K_NONE
  fi;
  stage[5]++
}
#define W5_LAST 10

/* Writer 3: the split; kB's record has the split bit, the others not. */
inline w3step() {
  if
  :: stage[3] == 0 -> lk[0] = 3
  :: stage[3] == 1 -> ver[0]++
  :: stage[3] == 2 -> fwd = 1
  :: stage[3] == 3 -> ver[1]++
  :: stage[3] == 4 ->
       tmp[3] = 0;
       do
       :: tmp[3] < NS && slot[S(0, tmp[3])] != 0 && rhb[slot[S(0, tmp[3])]] == 0 -> tmp[3]++
       :: else -> break
       od;
       rold[3] = slot[S(0, tmp[3])];
       first_empty(0, rlast[3]); rlast[3] = rlast[3] - 1;
       first_empty(1, rj[3]);
       ri[3] = tmp[3]; rk[3] = K_MOVE; tmp[3] = 0
#ifndef BUGGY_MOVE_ORDER
  :: stage[3] == 5 -> slot[S(1, rj[3])] = rold[3]; moved = true  /* phase 1: the commit */
  :: stage[3] == 6 -> slot[S(0, ri[3])] = (rlast[3] != ri[3] -> slot[S(0, rlast[3])] : 0)
#else
  :: stage[3] == 5 -> slot[S(0, ri[3])] = (rlast[3] != ri[3] -> slot[S(0, rlast[3])] : 0)  /* taken out first */
  :: stage[3] == 6 -> slot[S(1, rj[3])] = rold[3]; moved = true
#endif
  :: stage[3] == 7 ->
       if
       :: rlast[3] != ri[3] -> slot[S(0, rlast[3])] = 0
       :: else
       fi
  :: stage[3] == 8 -> ver[1]++
  :: stage[3] == 9 -> ver[0]++
  :: stage[3] == 10 -> rk[3] = K_NONE
  :: stage[3] == 11 -> lk[0] = 0
  :: stage[3] == 12 -> n = 2
  :: stage[3] == 13 -> fwd = 0
  fi;
  stage[3]++
}
#define W3_LAST 14

inline wstep(w) {
  if
  :: w == 1 -> replace_step(1, 3, 5)
  :: w == 2 -> w2step()
  :: w == 3 -> w3step()
  :: w == 4 -> replace_step(4, 5, 7)
  :: w == 5 -> w5step()
  fi
}
#define LAST(w) ((w) == 2 -> W2_LAST : ((w) == 3 -> W3_LAST : ((w) == 5 -> W5_LAST : REPLACE_LAST)))
/* The step is the taking of the bucket's lock: it waits while the lock is
 * held (in the writer's loop, so that a writer killed while it waits never
 * takes it). */
#define LOCKING(w) ((w) == 2 -> stage[2] == 3 : ((w) == 3 -> stage[3] == 0 : ((w) == 5 -> stage[5] == 1 : stage[w] == 4)))

proctype writer(byte w) {
  do
  :: atomic { !dead[w] && stage[w] < LAST(w) && (!LOCKING(w) || lk[0] == 0) -> wstep(w) }
  :: atomic { dead[w] || stage[w] == LAST(w) } -> break
  od;
  fin[w] = !dead[w]
}

proctype killer() {
  byte w;
  if
  :: w = WA
  :: w = WB
  fi;
  if
  :: atomic { stage[w] > 0 && stage[w] < LAST(w) -> dead[w] = 1; deaths++ }
  :: true
  fi
}

/* Frees record r into view w's cache, unless it is there already. */
inline free_into(w, r) {
  if
  :: owner[r] == INUSE -> owner[r] = w
  :: else
  fi
}

/* Recovery of dead view w, in one step under its slot's byte. */
proctype recoverer() {
  byte w, r, i;
  bool holds;
end_idle:                       /* no death: nothing to recover */
  atomic { deaths > 0 -> w = (dead[WA] -> WA : WB) };
  atomic {
    holds = (lk[0] == w);
#ifdef BUGGY_SLOT_AFTER_UNLOCK
    holds = true;                 /* compares the slot though the lock was given back */
#endif
    if
    :: rk[w] == K_NONE -> skip
    :: rk[w] == K_REPLACE || rk[w] == K_INSERT ->
       if
       :: ri[w] == NONE_I -> free_into(w, rnew[w])
       :: ri[w] != NONE_I && holds && slot[S(0, ri[w])] != rnew[w] -> free_into(w, rnew[w])
       :: ri[w] != NONE_I && !(holds && slot[S(0, ri[w])] != rnew[w]) ->
          if
          :: rk[w] == K_REPLACE -> free_into(w, rold[w])
          :: else
          fi
       fi
    :: rk[w] == K_REMOVE ->
       if
       :: ri[w] == NONE_I -> skip
       :: ri[w] != NONE_I && holds && slot[S(0, ri[w])] == rold[w] -> skip   /* not committed */
       :: ri[w] != NONE_I && !(holds && slot[S(0, ri[w])] == rold[w]) ->
#ifndef BUGGY_NO_ROLL_FORWARD
          if
          :: holds && rlast[w] != ri[w] && slot[S(0, rlast[w])] != 0 &&
             slot[S(0, rlast[w])] == slot[S(0, ri[w])] -> slot[S(0, rlast[w])] = 0
          :: else
          fi;
#endif
          free_into(w, rold[w])
       fi
    :: rk[w] == K_MOVE ->
       /* recorded under the lock and cleared before it is given back */
       assert(holds);
       if
       :: slot[S(1, rj[w])] == rold[w] ->             /* phase 1 committed: finish taking it out */
          if
          :: slot[S(0, ri[w])] == rold[w] ->
             slot[S(0, ri[w])] = (rlast[w] != ri[w] -> slot[S(0, rlast[w])] : 0)
          :: else
          fi;
          if
          :: rlast[w] != ri[w] && slot[S(0, rlast[w])] != 0 && slot[S(0, rlast[w])] == slot[S(0, ri[w])] ->
             slot[S(0, rlast[w])] = 0
          :: else
          fi
       :: else                                        /* not committed: the old bucket is as it was */
       fi
    fi;
    rk[w] = K_NONE;
    if
    :: lk[0] == w ->
       if
       :: ver[0] % 2 == 1 -> ver[0]++
       :: else
       fi;
       if
       :: ver[1] % 2 == 1 -> ver[1]++
       :: else
       fi;
       lk[0] = 0
    :: else
    fi;
    /* the dead view's cache back to the shared list */
    r = 1;
    do
    :: r < NR -> if
                 :: owner[r] == w -> owner[r] = 0
                 :: else
                 fi; r++
    :: else -> break
    od
  };
  /* A split that died after its record was cleared: the expansion's own
   * roll-forward (expansion.pml) finishes the doubling. */
  do
  :: atomic { w == 3 && stage[3] >= 11 && stage[3] < W3_LAST -> wstep(3) }
  :: else -> break
  od;
  recovered = true
}

/* One optimistic lookup of key k. */
proctype reader(byte k) {
  byte tries = 0, nn, b, v1, v2, t1, t2, f, c, i, l, h;
  bool found;
retry:
  if
  :: tries == TRIES -> goto done
  :: else -> tries++
  fi;
  nn = n;
  b = ((k == KB && nn == 2) -> 1 : 0);
  v1 = ver[b];
  if
  :: v1 % 2 == 1 -> goto retry
  :: else
  fi;
  f = fwd;
  found = false;
  i = 0;
  do
  :: i < NS ->
     c = slot[S(b, i)];
     if
     :: c == 0 -> break
     :: c != 0 && rkey[c] == k -> l = rlo[c]; h = rhi[c]; found = true; break
     :: else -> i++
     fi
  :: else -> break
  od;
  if
#ifndef BUGGY_NO_TWIN
  :: !found && b == 0 && f == 1 && nn == 1 ->
#else
  :: false ->
#endif
     t1 = ver[1];
     if
     :: t1 % 2 == 1 -> goto retry
     :: else
     fi;
     i = 0;
     do
     :: i < NS ->
        c = slot[S(1, i)];
        if
        :: c == 0 -> break
        :: c != 0 && rkey[c] == k -> l = rlo[c]; h = rhi[c]; found = true; break
        :: else -> i++
        fi
     :: else -> break
     od;
     t2 = ver[1];
     if
     :: t2 != t1 -> goto retry
     :: else
     fi
  :: else
  fi;
  v2 = ver[b];
  if
  :: v2 != v1 || n != nn -> goto retry
  :: else
  fi;
  assert(found || (k != KA && k != KB));
  assert(!found || l == h);
  assert(!found || (stored[k] & (1 << l)) != 0);
done:
  skip
}

/* Takes a record from the shared free list and writes garbage into it. */
proctype scribbler() {
  byte r, i;
  select(r : 1 .. NR - 1);
  atomic {
    if
    :: owner[r] == 0 ->
       owner[r] = INUSE;
       i = 0;
       do
       :: i < NB * NS -> assert(slot[i] != r); i++       /* never a published record */
       :: else -> break
       od
    :: else -> r = 0                                   /* not free now: write nothing */
    fi
  };
  if
  :: r != 0 ->
     rkey[r] = KA;
     rlo[r] = 4;
     rhi[r] = 3;
     owner[r] = 0
  :: else
  fi;
  scribbled = true
}

/* Once every writer has returned or been recovered. */
proctype accountant() {
  byte r, i, refs, where;
  atomic {
    (fin[WA] || (dead[WA] && recovered)) && (fin[WB] || (dead[WB] && recovered)) && scribbled ->
    r = 1;
    do
    :: r < NR ->
       refs = 0;
       i = 0;
       do
       :: i < NB * NS -> refs = refs + (slot[i] == r -> 1 : 0); i++
       :: else -> break
       od;
       assert(refs <= 1);
       assert((owner[r] == INUSE) == (refs == 1));
       assert(owner[r] != WA || !dead[WA]);
       assert(owner[r] != WB || !dead[WB]);
       r++
    :: else -> break
    od;
    /* the keys where the completed operations leave them */
    find(0, KA, where); assert(where < NS);
    find(0, KB, where);
    if
    :: where == NS -> find(1, KB, where); assert(where < NS && moved)
    :: else
    fi;
    find(0, KD, where); assert((where < NS) == !removed);
    find(0, KC, where); assert((where < NS) == inserted)
  }
}

init {
  /* B0 holds kA (record 1, value 1), kB (record 2, value 2, split bit) and
   * kD (record 6, value 3); view 1 caches record 3, view 2 record 4, view 4
   * record 5; record 7 is on the shared free list. */
  atomic {
    rkey[1] = KA; rlo[1] = 1; rhi[1] = 1; owner[1] = INUSE; slot[S(0, 0)] = 1;
    rkey[2] = KB; rlo[2] = 2; rhi[2] = 2; rhb[2] = 1; owner[2] = INUSE; slot[S(0, 1)] = 2;
    rkey[6] = KD; rlo[6] = 3; rhi[6] = 3; owner[6] = INUSE; slot[S(0, 2)] = 6;
    owner[3] = 1; owner[4] = 2; owner[5] = 4; owner[7] = 0;
    stored[KA] = 1 << 1; stored[KB] = 1 << 2; stored[KD] = 1 << 3;
    ri[1] = NONE_I; ri[2] = NONE_I; ri[3] = NONE_I; ri[4] = NONE_I; ri[5] = NONE_I;
    run killer(); run recoverer(); run scribbler(); run accountant();
    run writer(WA); run writer(WB);
#if READER == 1
    run reader(RA)
#else
    run reader(RB)
#endif
  }
}
