/* Optimistic (lock-free) lookups against bucket versions, beside writers
 * that replace, insert, remove and move entries and may die at any step.
 *
 * The map's protocol (map/bucket_version.hpp, map/string/optimistic_read.cpp):
 * a writer takes the bucket's lock, makes its version odd, changes entries,
 * makes the version even (a new value), releases the lock, and only then
 * gives unlinked chunks back for reuse. A split changes the old bucket and
 * its twin under the old bucket's lock, both versions odd. A reader reads
 * n, the bucket's version (retrying while it is odd), the forward mark, the
 * entries and the value's bytes, then the twin's likewise when the mark
 * names the split under way and the key was not found, then checks the
 * twin's version, the bucket's version and n again.
 *
 * Modelled: one old bucket B0 and its twin B1 (n goes 1 -> 2); keys kA
 * (stays in B0; replaced), kB (moves to B1 in the split) - both present
 * throughout - and kC (inserted and removed in B0). A value is a chunk of
 * two halves written by two stores, so a torn value shows as lo != hi. Value
 * chunks are recycled: a scribbler takes free chunks and writes garbage into
 * them (another bucket's new strings). Any one writer may die between any
 * two of its steps; a recoverer then finishes its operation under the dead
 * holder's lock (the map's roll-forward), makes the version even and frees
 * the lock.
 *
 * Checked (assert): a reader that validates never returns a torn value, a
 * value never stored for its key, nor "absent" for kA or kB. Readers that
 * keep failing give up (the map then uses the locked path, which is the
 * locked protocol of expansion.pml).
 */

#define NB 2
#define NS 3                      /* entry slots per bucket */
#define NC 6                      /* value chunks */
#define KA 1
#define KB 2
#define KC 3
#define TRIES 2                   /* optimistic attempts per lookup */

/* Which writers and readers run (each configuration checked on its own,
 * model/check.sh): 1 replace + split, readers of kA and kB; 2 insert/remove
 * + split, readers of kB and kC; 3 replace + insert/remove, readers of kA
 * and kC. */
#ifndef CONFIG
#define CONFIG 1
#endif
#ifndef READER
#define READER 1                  /* 1: the configuration's first key, 2: its second */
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
#else
#define WA 1
#define WB 2
#define RA KA
#define RB KC
#endif

byte n = 1;                       /* bucket_chunks_in_use */
byte lk[NB];                      /* bucket locks: 0 or holder */
byte ver[NB];                     /* bucket versions: odd while changing */
byte fwd = 0;                     /* B0's forward mark: 0 or 1 (the twin) */
byte cnt[NB];
byte skey[NB * NS];               /* entry slots: key id, 0 = cleared */
byte sch[NB * NS];                /* entry slots: value chunk */
byte lo[NC], hi[NC];              /* value chunk halves */
bool busy[NC];                    /* chunk in use (by an entry, or being written) */
int stored[4];                    /* ghost: bit v set once value v was stored for key k */
bool dead[4];                     /* writers 1..3 */
byte stage[4];                    /* writers' progress through their operation */
byte deaths = 0;

#define S(b, i) ((b) * NS + (i))

/* Writer 1: replace kA (slot 0 of B0) with value 5 in chunk 2.
 * Writer 2: insert kC (value 6, chunk 3) into B0, then remove it.
 * Writer 3: the split: kB moves from B0 to B1, then n doubles. */
byte old1;

inline w1step() {
  if
  :: stage[1] == 0 -> atomic { lk[0] == 0 -> lk[0] = 1 }
  :: stage[1] == 1 ->
#ifndef BUGGY_NO_VERSION
       ver[0]++                                         /* odd */
#else
       skip                                             /* a writer path the bump does not cover */
#endif
  :: stage[1] == 2 && !busy[2] -> busy[2] = 1; lo[2] = 5
  :: stage[1] == 3 -> hi[2] = 5; stored[KA] = stored[KA] | (1 << 5)
  :: stage[1] == 4 ->
#ifndef BUGGY_LATE_STORE
       old1 = sch[S(0, 0)]; sch[S(0, 0)] = 2            /* the switch */
#else
       ver[0]++                                         /* made even before the switch */
#endif
  :: stage[1] == 5 ->
#if defined(BUGGY_LATE_STORE)
       old1 = sch[S(0, 0)]; sch[S(0, 0)] = 2
#elif defined(BUGGY_NO_VERSION)
       skip
#else
       ver[0]++                                         /* even */
#endif
  :: stage[1] == 6 -> lk[0] = 0
  :: stage[1] == 7 -> busy[old1] = 0                  /* reusable only now */
  fi;
  stage[1]++
}
#define W1_LAST 8

byte at2;   /* where kC went, where the remove found it */
inline w2step() {
  if
  :: stage[2] == 0 -> atomic { lk[0] == 0 -> lk[0] = 2 }
  :: stage[2] == 1 -> ver[0]++
  :: stage[2] == 2 && !busy[3] -> busy[3] = 1; lo[3] = 6; hi[3] = 6; stored[KC] = stored[KC] | (1 << 6)
  :: stage[2] == 3 -> at2 = cnt[0]; skey[S(0, at2)] = KC; sch[S(0, at2)] = 3
  :: stage[2] == 4 -> cnt[0]++                        /* commit */
  :: stage[2] == 5 -> ver[0]++
  :: stage[2] == 6 -> lk[0] = 0
  /* remove kC: the last entry is copied over it, the count lowered */
  :: stage[2] == 7 -> atomic { lk[0] == 0 -> lk[0] = 2 }
  :: stage[2] == 8 -> ver[0]++
  :: stage[2] == 9 -> at2 = 0;
       do
       :: at2 < cnt[0] && skey[S(0, at2)] != KC -> at2++
       :: else -> break
       od
  :: stage[2] == 10 -> skey[S(0, at2)] = skey[S(0, cnt[0] - 1)]   /* torn slot in between */
  :: stage[2] == 11 -> sch[S(0, at2)] = sch[S(0, cnt[0] - 1)]
  :: stage[2] == 12 -> cnt[0]--
  :: stage[2] == 13 -> skey[S(0, cnt[0])] = 0; sch[S(0, cnt[0])] = 0
  :: stage[2] == 14 -> ver[0]++
  :: stage[2] == 15 -> lk[0] = 0
  :: stage[2] == 16 -> busy[3] = 0
  fi;
  stage[2]++
}
#define W2_LAST 17

byte at3;
inline w3step() {
  if
  :: stage[3] == 0 -> atomic { lk[0] == 0 -> lk[0] = 3 }
  :: stage[3] == 1 -> ver[0]++
  :: stage[3] == 2 -> fwd = 1                         /* marked under old's lock */
  :: stage[3] == 3 -> ver[1]++                        /* the twin changes too */
  :: stage[3] == 4 -> at3 = 0;
       do
       :: at3 < cnt[0] && skey[S(0, at3)] != KB -> at3++
       :: else -> break
       od
  :: stage[3] == 5 -> skey[S(1, cnt[1])] = KB; sch[S(1, cnt[1])] = sch[S(0, at3)]
  :: stage[3] == 6 -> cnt[1]++                        /* phase 1 committed */
  :: stage[3] == 7 -> skey[S(0, at3)] = skey[S(0, cnt[0] - 1)]   /* compaction */
  :: stage[3] == 8 -> sch[S(0, at3)] = sch[S(0, cnt[0] - 1)]
  :: stage[3] == 9 -> cnt[0]--
  :: stage[3] == 10 -> skey[S(0, cnt[0])] = 0; sch[S(0, cnt[0])] = 0
  :: stage[3] == 11 -> ver[1]++
  :: stage[3] == 12 -> ver[0]++
  :: stage[3] == 13 -> lk[0] = 0
  :: stage[3] == 14 -> n = 2                          /* the doubling */
  :: stage[3] == 15 -> fwd = 0                        /* marks cleared after it */
  fi;
  stage[3]++
}
#define W3_LAST 16

inline wstep(w) {
  if
  :: w == 1 -> w1step()
  :: w == 2 -> w2step()
  :: w == 3 -> w3step()
  fi
}
#define LAST(w) ((w) == 1 -> W1_LAST : ((w) == 2 -> W2_LAST : W3_LAST))

proctype writer(byte w) {
  do
  :: atomic { !dead[w] && stage[w] < LAST(w) -> wstep(w) }
  :: atomic { dead[w] || stage[w] == LAST(w) } -> break
  od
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

/* Finishes a dead writer's operation under its lock (the map's roll-forward
 * runs under the dead holder's word; its version is already odd), then the
 * version is made even and the lock freed, as recovery does. A writer that
 * died outside a critical section just has its remaining steps run. */
proctype recoverer() {
  byte w;
  atomic { deaths > 0 -> w = (dead[WA] -> WA : WB) };
  do
  :: atomic { stage[w] < LAST(w) -> wstep(w) }
  :: else -> break
  od
}

/* One optimistic lookup of key k; checks what a validated answer may be. */
proctype reader(byte k) {
  byte tries = 0, nn, b, v1, v2, t1, t2, f, c, i, m, key, l, h;
  bool found;
retry:
  if
  :: tries == TRIES -> goto done        /* the locked path answers */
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
  m = cnt[b];
  i = 0;
  do
  :: i < m && i < NS ->
     key = skey[S(b, i)];
     if
     :: key == k -> c = sch[S(b, i)]; l = lo[c]; h = hi[c]; found = true; break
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
     m = cnt[1];
     i = 0;
     do
     :: i < m && i < NS ->
        key = skey[S(1, i)];
        if
        :: key == k -> c = sch[S(1, i)]; l = lo[c]; h = hi[c]; found = true; break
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
#ifndef BUGGY_NO_RECHECK
  if
  :: v2 != v1 || n != nn -> goto retry
  :: else
  fi;
#endif
  /* validated */
  assert(found || (k != KA && k != KB));                /* no false absence */
  assert(!found || l == h);                              /* never torn */
  assert(!found || (stored[k] & (1 << l)) != 0);         /* never a value not stored for k */
done:
  skip
}

/* Takes free chunks and writes into them (another bucket's strings). */
proctype scribbler() {
  byte c, rounds = 0;
  do
  :: rounds < 1 ->
     rounds++;
     select(c : 0 .. NC - 1);
     atomic { !busy[c] -> busy[c] = 1 };
     lo[c] = 7;
     hi[c] = 4;
     busy[c] = 0
  :: break
  od
}

init {
  /* B0 holds kA (value 1, chunk 0) and kB (value 2, chunk 1); B1 is empty. */
  atomic {
    skey[S(0, 0)] = KA; sch[S(0, 0)] = 0; lo[0] = 1; hi[0] = 1; busy[0] = 1;
    skey[S(0, 1)] = KB; sch[S(0, 1)] = 1; lo[1] = 2; hi[1] = 2; busy[1] = 1;
    cnt[0] = 2;
    stored[KA] = 1 << 1; stored[KB] = 1 << 2;
    run killer(); run recoverer(); run scribbler();
    run writer(WA); run writer(WB);
#if READER == 1
    run reader(RA)
#else
    run reader(RB)
#endif
  }
}
