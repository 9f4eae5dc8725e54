// Bucket versions: lookups and walks that write nothing shared.
//
// A reader takes no lock. It reads the bucket's version, copies what it
// needs (entries, key bytes, value bytes) into private memory, and reads the
// version again; the copy counts only if the version was stable and unchanged
// (a seqlock, as in Linux, MemC3's optimistic cuckoo hashing and Boehm's
// "Can seqlocks get along with programming language memory models?").
//
// The word. A bucket's entry list (ChunkList) has a scratch word at offset 32
// that the format leaves to the process working on the list (older writers
// store their arena base address in it; no reader interprets it). Here it is
// the bucket's version:
//   - 0: the bucket as init_bucket left it, never changed since; stable;
//   - bit 63 set, bit 0 clear: stable version;
//   - bit 63 set, bit 0 set: a writer is changing the bucket (or died while
//     changing it and no one has taken the lock since);
//   - anything else (bit 63 clear, not 0): an address stored by a writer that
//     knows nothing of versions. User-space addresses are below 2^47, so they
//     never look like versions. A reader treats such a word as "changed" and
//     goes to the lock; the next writer of this kind starts a fresh version.
//
// Writers (every path that changes what a reader of the bucket could see,
// all under the bucket's lock):
//   1. take the bucket lock (a sequentially consistent compare-and-swap);
//   2. begin_write: version := odd, then a release fence, so that no store of
//      the change can be seen before the odd version;
//   3. change entries, counts, node links, strings; unlink chunks;
//   4. end_write: version := the next even value, a release store;
//   5. release the lock;
//   6. only then (or still under the lock, which is inside 2..4) may chunks
//      that were unlinked in 3 go back to an allocator and be reused.
// The lock and unlock helpers of the string map (lock_bucket, unlock_bucket,
// BucketLock, lock_bucket_pair with its PairUnlock) do 2 and 4, so every
// writer that locks a bucket is covered. A bucket split by an expansion is
// changed together with its twin, both under the old bucket's lock; the mover
// bumps the twin's version as well. Recovery of a dead holder works under the
// dead holder's word, whose version is already odd, and makes it even before
// it releases the word. A word released any other way (a repair, a holder
// given up for dead without its record) may stay odd: readers then use the
// lock, and the next locked writer makes it even again.
//
// Version values only grow while they are versions (+2 per change). When a
// writer finds an address (an old writer was here) it starts from the clock
// (steady nanoseconds × 2, with bit 63): larger than any version reached by
// counting since the last reset, since no write takes under a nanosecond. A
// reader that saw a version therefore never sees that same value again after
// a change.
//
// Readers:
//   1. n := bucket_chunks_in_use (acquire); bucket b := hash mod s*n;
//   2. v1 := version of b (acquire); not stable: retry (or use the lock for
//      an address);
//   3. fwd := b's forward word; walk b's entries copying the match out;
//   4. if fwd names the twin of the split under way (and the key was not
//      found in b): t1 := twin's version (acquire), walk the twin, acquire
//      fence, twin's version must still be t1;
//   5. acquire fence; b's version must still be v1, n must still be n.
// Every entry move between b and its twin happens under b's lock, so with
// b's version unchanged over steps 2-5 neither bucket moved an entry during
// the whole read: an entry present throughout is found in b or in the twin,
// never in neither. Until the reader has validated, everything it read may
// be garbage (chunks are recycled while it walks): every offset is checked
// against the arena before it is followed, every walk is bounded by counts
// that are themselves checked against what the arena could hold, and a value
// longer than the arena is refused. Garbage with a changed version is a
// retry; garbage with an unchanged version is damage, and the reader falls
// back to the locked path, which reports it (or finds it was a writer that
// died). A bounded number of retries also ends in the locked path, whose
// waiting recovers a dead writer.
//
// Memory model: the version loads are atomic (acquire), the writer's version
// stores atomic (release, after a release fence for the odd one). The copy of
// the bucket's and strings' bytes races with writers by design; the fields
// lie at unaligned addresses (2-byte chunk headers), where std::atomic_ref
// cannot reach, so the copy is made by plain loads in functions that
// ThreadSanitizer does not instrument (read_racy below), fenced by the
// acquire fence before the second version read. Nothing read that way is
// used before the version check but to bound and steer the walk, and every
// such use is bounds-checked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "map/concurrent_hash_map.hpp"
#include "map/copy_bytes.hpp"

namespace fennowick::bucket_version {

inline constexpr std::uint64_t tag = 1ull << 63;

// What this thread's optimistic lookups did, for benchmarks and tests:
// attempts that had to be retried (a writer changed the bucket meanwhile),
// and lookups answered under the lock after all. Only those rare events
// touch the counters.
struct ReadCounters {
  std::uint64_t retries = 0, locked = 0;
};
inline thread_local ReadCounters read_counters;

// The version word: the scratch word of the bucket's (packed) list, which
// lies at bucket offset 40, 8-aligned since buckets are.
inline std::atomic_ref<std::uint64_t> word_of(Bucket &b) noexcept {
  static_assert(offsetof(Bucket, entries) + offsetof(ChunkList, base_scratch) == 40);
  return std::atomic_ref<std::uint64_t>(
      *reinterpret_cast<std::uint64_t *>(reinterpret_cast<unsigned char *>(&b) + 40));
}

// A version a reader may read under (no write under way).
inline constexpr bool stable(std::uint64_t v) noexcept { return v == 0 || (v & (tag | 1)) == tag; }
// A version at all (not an address an old writer left).
inline constexpr bool is_version(std::uint64_t v) noexcept { return v == 0 || (v & tag) != 0; }

// A fresh even version after an old writer's address.
inline std::uint64_t from_clock() noexcept {
  const auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  return tag | ((ns << 1) & ~tag & ~std::uint64_t{1});
}

// Under the bucket's lock, before the first store a reader could see.
inline void begin_write(Bucket &b) noexcept {
  auto w = word_of(b);
  const std::uint64_t v = w.load(std::memory_order_relaxed);
  std::uint64_t next;
  if (v == 0) next = tag | 1;
  else if (v & tag) next = v | 1;  // already odd: a dead writer's, or begun twice
  else next = from_clock() | 1;
  if (next != v) w.store(next, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

// Under the bucket's lock, after the last store of the change and before any
// chunk it unlinked can be reused.
inline void end_write(Bucket &b) noexcept {
  auto w = word_of(b);
  const std::uint64_t v = w.load(std::memory_order_relaxed);
  const std::uint64_t next = (v & tag) ? (v | 1) + 1 : from_clock();
  w.store(next == 0 ? tag : next, std::memory_order_release);
}

// For a lock holder that changed nothing: makes a version that is odd (left
// by a dead writer) or not a version at all (left by an old writer) stable
// again, and stores nothing when it already is.
inline void settle(Bucket &b) noexcept {
  if (!stable(word_of(b).load(std::memory_order_relaxed))) end_write(b);
}

// Between a reader's failed attempts: a short spin that doubles up to 64
// pauses, so that a writer inside the bucket (well under a microsecond) is
// usually done by the next attempt.
inline void pause_a_little(int attempt) noexcept {
  for (int i = 0; i < (1 << (attempt < 6 ? attempt : 6)); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
  }
}

inline std::uint64_t read_begin(Bucket &b) noexcept { return word_of(b).load(std::memory_order_acquire); }
// True when nothing the reader copied since read_begin returned v changed.
inline bool read_valid(Bucket &b, std::uint64_t v) noexcept {
  std::atomic_thread_fence(std::memory_order_acquire);
  return word_of(b).load(std::memory_order_relaxed) == v;
}

// Loads, copies and comparisons of bytes that writers may be changing: the
// result is only trusted after read_valid. The functions that use them are
// not instrumented by ThreadSanitizer (see the memory-model note above); its
// interceptors of memcpy and memcmp still look at every call, so under it
// the bytes go through a loop of volatile loads instead.
#if defined(__SANITIZE_THREAD__)
#define FENNOWICK_RACY_LOOPS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FENNOWICK_RACY_LOOPS 1
#endif
#endif

template <class T> [[gnu::no_sanitize("thread"), gnu::always_inline]] inline T racy_load(const void *p) noexcept {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::no_sanitize("thread"), gnu::always_inline]] inline void racy_copy(void *to, const void *from,
                                                                          std::size_t n) noexcept {
#ifdef FENNOWICK_RACY_LOOPS
  auto *d = static_cast<unsigned char *>(to);
  const auto *s = static_cast<const volatile unsigned char *>(from);
  for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
#else
  copy_bytes(to, from, n);
#endif
}
[[gnu::no_sanitize("thread"), gnu::always_inline]] inline bool racy_equal(const void *shared, const void *mine,
                                                                           std::size_t n) noexcept {
#ifdef FENNOWICK_RACY_LOOPS
  const auto *s = static_cast<const volatile unsigned char *>(shared);
  const auto *m = static_cast<const unsigned char *>(mine);
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] != m[i]) return false;
  return true;
#else
  return std::memcmp(shared, mine, n) == 0;
#endif
}

}  // namespace fennowick::bucket_version
