// Lookups and walks that take no lock and write no shared byte.
//
// The protocol (bucket versions, what writers do, what readers check, and
// why an entry present throughout is never missed during a split) is written
// up in map/bucket_version.hpp. Here: the readers. Each attempt reads one
// bucket (and its twin while it is being split) into private memory and
// validates it by the versions; a failed attempt is retried a bounded number
// of times, then the locked path (get_locked, scan_locked) answers, which
// waits for a writer that is slow, recovers one that died, and reports damage
// that persists under the lock.
//
// Everything an attempt reads is untrusted until validated: the bucket's
// counts are bounded by what the arena could hold, every link and payload
// offset is checked against the arena before it is followed, a key is
// compared only at its own length, a value longer than the arena is refused,
// and a long value's length is validated before memory that size is taken.
// Nothing is decoded and no caller code (the value sink) runs before the
// attempt has validated.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "map/bucket_version.hpp"
#include "map/string/string_map.hpp"
#include "map/string/string_map_detail.hpp"
#include "shm/arena.hpp"
#include "shm/host.hpp"

namespace fennowick {

using namespace string_map_detail;
namespace bv = bucket_version;

namespace {

// Attempts before the locked path: a writer holds a bucket for well under a
// microsecond, so a reader that keeps failing meets a dead or descheduled
// writer (or damage), which the lock's waiting deals with.
constexpr int optimistic_attempts = 64;
// Values at least this long have their length validated before memory that
// size is taken for them (a garbage length could ask for the whole arena).
constexpr u64 long_value = 1u << 16;
// How long a read-only view keeps trying a bucket that a writer is changing.
constexpr std::chrono::milliseconds read_only_patience{2000};

// Chunks of a string of length L in units of U (a power of two, 8 to 128):
// without a division, on the path of every lookup.
inline u64 chunks_of(u64 L, u64 U) noexcept {
  const unsigned shift = static_cast<unsigned>(__builtin_ctzll(U));
  return (L >> shift) + ((L & (U - 1)) != 0);
}


}  // namespace

// A read-only view can take no lock, so it cannot wait for a writer the way
// the locked path does, nor recover one that died: it keeps trying, a
// millisecond apart, and after a while says what is wrong and what to do.
template <int S>
template <class Attempt>
typename ConcurrentHashMap_string<S>::Peek ConcurrentHashMap_string<S>::read_only_retry(Attempt &&attempt) {
  const auto until = std::chrono::steady_clock::now() + read_only_patience;
  int refused = 0;
  for (;;) {
    const Peek r = attempt();
    if (r == Peek::hit || r == Peek::miss) return r;
    if (r == Peek::locked && ++refused >= optimistic_attempts)
      throw std::runtime_error(
          "a read-only view cannot read this bucket: the map file is damaged, or the bucket was last changed "
          "by a program that knows no bucket versions (a lookup through a view that may write settles it)");
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error(
          "a read-only view found a bucket being changed for too long: its writer died while changing it, and "
          "only a view that may write can recover it (any operation through one does)");
    host::sleep_wait();
  }
}

template <int S> Bucket *ConcurrentHashMap_string<S>::twin_under_way(u64 k, u64 n, u64 fwd) noexcept {
  if (fwd == 0) return nullptr;
  const u64 s = this->buckets_per_chunk_;
  if ((k + s * n) / s >= this->bucket_chunk_number_) return nullptr;
  try {
    Bucket *twin = bucket_at(k + s * n);
    return offset_of(this->base_, twin) == fwd ? twin : nullptr;
  } catch (...) {
    return nullptr;  // no such chunk published: the mark is of no split under way
  }
}

// Copies a stored string, as read racily, into `to`. false: what was read
// cannot be a string of this map. Its length is vouched for by `guard`'s
// version before a long one gets memory.
template <int S>
template <class To>
bool ConcurrentHashMap_string<S>::peek_string(const unsigned char *list, To &to, Bucket *guard,
                                              u64 guard_version) const noexcept {
  unsigned char *const base = this->base_;
  const u64 limit = limit_, U = data_chunk_unit_;
  auto ok = [&](u64 off, u64 len) { return off >= arena_header_size && off <= limit && len <= limit - off; };
  const u64 L = bv::racy_load<u64>(list + offsetof(ChunkList, count));
  const u64 nl = bv::racy_load<u64>(list + offsetof(ChunkList, links));
  if (U == 0 || L > limit || nl != chunks_of(L, U) || nl > data_links_max_) return false;
  if (L >= long_value && !bv::read_valid(*guard, guard_version)) return false;
  try {
    to.resize(L);
  } catch (...) {
    return false;  // no memory for it: the locked path says so
  }
  if (nl == 0) return true;
  // The links of a string are nearly always a run, and so are its payloads,
  // each one chunk after the other: as in for_each_link, lines are fetched
  // ahead on that guess, and the next link is taken from the guess once the
  // loaded offset confirms it, so that a long value does not wait on each
  // link in turn (a 64 KiB value is 2,048 of them). A prefetch of a wrong
  // guess, even outside the mapping, only loads a line or nothing.
  constexpr u64 step = chunk_size_for(unit_link);
  const u64 payload_step = chunk_size_for(static_cast<std::uint8_t>(U));
  const u64 ahead = string_map_detail::links_ahead(nl);
  u64 at = bv::racy_load<u64>(list + offsetof(ChunkList, first));
  if (!ok(at, sizeof(ChunkLink))) return false;
  u64 p = bv::racy_load<u64>(base + at);
  if (!ok(p, U)) return false;
  for (u64 j = 1; j < ahead && j < nl; ++j) {
    __builtin_prefetch(base + at + j * step);
    __builtin_prefetch(base + p + j * payload_step);
  }
  for (u64 j = 0;;) {
    if (nl - j > ahead) {
      __builtin_prefetch(base + at + ahead * step);
      __builtin_prefetch(base + p + ahead * payload_step);
    }
    const u64 from = j * U, piece = L - from < U ? L - from : U;
    bv::racy_copy(to.data() + from, base + p, piece);
    if (++j == nl) return true;
    const u64 next = bv::racy_load<u64>(base + at + 8);
    u64 guess = at + step;
    if (next == guess) [[likely]] {
      asm("" : "+r"(guess));  // keep the step from waiting on the load
      at = guess;
    } else {
      at = next;
    }
    if (!ok(at, sizeof(ChunkLink))) return false;
    p = bv::racy_load<u64>(base + at);
    if (!ok(p, U)) return false;
  }
}

// Looks for the key in bucket b as read racily. 1: found, its value copied
// into `out`; 0: not there; -1: what was read cannot be a bucket (a writer
// changed it meanwhile, or damage). `guard` (at `guard_version`) is the
// bucket whose version vouches for the read: checked before a long value's
// memory is taken.
template <int S>
[[gnu::no_sanitize("thread")]] int ConcurrentHashMap_string<S>::peek_bucket(Bucket *b, const signed char *key,
                                                                              u64 key_len, long long hash,
                                                                              Bucket *guard, u64 guard_version,
                                                                              PeekBuffer &out) const noexcept {
  unsigned char *const base = this->base_;
  const u64 limit = limit_;
  const u64 count = bv::racy_load<u64>(&b->entries.count);
  const u64 links = bv::racy_load<u64>(&b->entries.links);
  if (links == 0 || links > node_links_max_ || count > 2 * links) return -1;
  if (count == 0) return 0;
  // An offset of `len` bytes inside the arena, past its header.
  auto ok = [&](u64 off, u64 len) { return off >= arena_header_size && off <= limit && len <= limit - off; };
  const u64 U = data_chunk_unit_;
  if (U == 0) return -1;
  u64 lnk = bv::racy_load<u64>(&b->entries.first);
  const unsigned char *node = nullptr;
  for (u64 i = 0; i < count; ++i) {
    if (i % 2 == 0) {
      if (i % 64 == 62 && !bv::read_valid(*guard, guard_version)) return -1;  // as in peek_entries
      if (i > 0) lnk = bv::racy_load<u64>(base + lnk + 8);
      if (!ok(lnk, sizeof(ChunkLink)) || !clear_of_structures(base + lnk, sizeof(ChunkLink))) return -1;
      const u64 p = bv::racy_load<u64>(base + lnk);
      if (!ok(p, 2 * sizeof(MapEntry)) || !clear_of_structures(base + p, 2 * sizeof(MapEntry))) return -1;
      node = base + p;
    }
    const unsigned char *e = node + sizeof(MapEntry) * (i % 2);
    if (bv::racy_load<std::int64_t>(e + offsetof(MapEntry, hash)) != hash) continue;
    const unsigned char *kl = e + offsetof(MapEntry, key);
    if (bv::racy_load<u64>(kl + offsetof(ChunkList, count)) != key_len) continue;
    {
      // A matching hash is nearly always the key looked for: the key's and
      // the value's first links are fetched together, then the value's first
      // payload while the key is compared, so that their misses overlap.
      const u64 kf = bv::racy_load<u64>(kl + offsetof(ChunkList, first));
      const u64 vf = bv::racy_load<u64>(e + offsetof(MapEntry, value) + offsetof(ChunkList, first));
      if (ok(kf, sizeof(ChunkLink))) __builtin_prefetch(base + kf);
      if (ok(vf, sizeof(ChunkLink))) {
        const u64 vp = bv::racy_load<u64>(base + vf);
        if (ok(vp, U)) __builtin_prefetch(base + vp);
      }
    }
    // The key's bytes, chunk by chunk.
    const u64 klinks = bv::racy_load<u64>(kl + offsetof(ChunkList, links));
    if (klinks != chunks_of(key_len, U) || klinks > data_links_max_) return -1;
    bool same = true;
    u64 at = bv::racy_load<u64>(kl + offsetof(ChunkList, first));
    for (u64 j = 0; j < klinks; ++j) {
      if (j > 0) at = bv::racy_load<u64>(base + at + 8);
      if (!ok(at, sizeof(ChunkLink))) return -1;
      const u64 p = bv::racy_load<u64>(base + at);
      if (!ok(p, U)) return -1;
      const u64 from = j * U, piece = key_len - from < U ? key_len - from : U;
      if (!bv::racy_equal(base + p, key + from, piece)) {
        same = false;
        break;
      }
    }
    if (!same) continue;
    return peek_string(e + offsetof(MapEntry, value), out, guard, guard_version) ? 1 : -1;
  }
  return 0;
}

// One lock-free attempt at a lookup. On hit the value is in `out`.
template <int S>
typename ConcurrentHashMap_string<S>::Peek ConcurrentHashMap_string<S>::peek_lookup(const signed char *key,
                                                                                   u64 key_len, long long hash,
                                                                                   PeekBuffer &out) {
  const u64 n = word(*this->bucket_chunks_in_use_).load(std::memory_order_acquire);
  if (n == 0 || n > this->bucket_chunk_number_) return Peek::locked;
  const u64 k = static_cast<u64>(hash) & (this->buckets_per_chunk_ * n - 1);
  Bucket *b;
  try {
    b = bucket_at(k);
  } catch (...) {
    return Peek::locked;  // the locked path reports it
  }
  const u64 v = bv::read_begin(*b);
  if (!bv::stable(v)) return bv::is_version(v) ? Peek::retry : Peek::locked;
  const u64 fwd = word(b->forward).load(std::memory_order_acquire);
  int found = peek_bucket(b, key, key_len, hash, b, v, out);
  if (found == 0) {
    if (Bucket *twin = twin_under_way(k, n, fwd)) {
      const u64 tv = bv::read_begin(*twin);
      if (!bv::stable(tv)) return bv::is_version(tv) ? Peek::retry : Peek::locked;
      found = peek_bucket(twin, key, key_len, hash, b, v, out);
      if (!bv::read_valid(*twin, tv)) return Peek::retry;
    }
  }
  if (!bv::read_valid(*b, v)) return Peek::retry;
  if (word(*this->bucket_chunks_in_use_).load(std::memory_order_relaxed) != n) return Peek::retry;
  if (found < 0) return Peek::locked;  // unchanged and still no bucket: damage, for the lock to report
  return found ? Peek::hit : Peek::miss;
}

template <int S>
bool ConcurrentHashMap_string<S>::get(const signed char *key, unsigned long long key_len, long long hash,
                                      ValueSink sink, void *context) {
  if (this->base_ == nullptr) throw empty_chunks_exception();
  ReadScope op(*this);
  PeekBuffer value;
  for (int attempt = 0; attempt < optimistic_attempts; ++attempt) {
    const Peek r = peek_lookup(key, key_len, hash, value);
    if (r == Peek::miss) return false;
    if (r == Peek::hit) {
      char *dest = sink(context, value.size());
      if (dest == nullptr) throw std::bad_alloc();
      std::memcpy(dest, value.data(), value.size());
      return true;
    }
    if (r == Peek::locked) break;
    ++bv::read_counters.retries;
    bucket_version::pause_a_little(attempt);
  }
  ++bv::read_counters.locked;
  // Under the lock this view may meet a dead holder and recover it, which
  // frees chunks under the arena lock: that wait must know the view too, to
  // find a dead holder of the arena lock in turn.
  if (readonly_) {
    const Peek r = read_only_retry([&] { return peek_lookup(key, key_len, hash, value); });
    if (r == Peek::miss) return false;
    char *dest = sink(context, value.size());
    if (dest == nullptr) throw std::bad_alloc();
    std::memcpy(dest, value.data(), value.size());
    return true;
  }
  OpScope locked(*this);
  return get_locked(key, key_len, hash, sink, context);
}

// Copies every entry of bucket b, as read racily, to the end of `out`.
// false: what was read cannot be a bucket.
template <int S>
[[gnu::no_sanitize("thread")]] int ConcurrentHashMap_string<S>::peek_entries(Bucket *b, bool values, Bucket *guard,
                                                                               u64 guard_version,
                                                                               std::vector<ScannedEntry> &out) const
    noexcept {
  unsigned char *const base = this->base_;
  const u64 limit = limit_;
  const u64 count = bv::racy_load<u64>(&b->entries.count);
  const u64 links = bv::racy_load<u64>(&b->entries.links);
  if (links == 0 || links > node_links_max_ || count > 2 * links) return -1;
  auto ok = [&](u64 off, u64 len) { return off >= arena_header_size && off <= limit && len <= limit - off; };
  const u64 U = data_chunk_unit_;
  if (U == 0) return -1;
  u64 lnk = bv::racy_load<u64>(&b->entries.first);
  const unsigned char *node = nullptr;
  try {
    for (u64 i = 0; i < count; ++i) {
      if (i % 2 == 0) {
        // A count read from recycled memory could send the walk on for long:
        // the version is looked at again now and then.
        if (i % 64 == 62 && !bv::read_valid(*guard, guard_version)) return -1;
        if (i > 0) lnk = bv::racy_load<u64>(base + lnk + 8);
        if (!ok(lnk, sizeof(ChunkLink)) || !clear_of_structures(base + lnk, sizeof(ChunkLink))) return -1;
        const u64 p = bv::racy_load<u64>(base + lnk);
        if (!ok(p, 2 * sizeof(MapEntry)) || !clear_of_structures(base + p, 2 * sizeof(MapEntry))) return -1;
        node = base + p;
      }
      const unsigned char *e = node + sizeof(MapEntry) * (i % 2);
      ScannedEntry &x = out.emplace_back();
      x.hash = bv::racy_load<std::int64_t>(e + offsetof(MapEntry, hash));
      if (!peek_string(e + offsetof(MapEntry, key), x.key, guard, guard_version)) return -1;
      if (values && !peek_string(e + offsetof(MapEntry, value), x.value, guard, guard_version)) return -1;
    }
  } catch (...) {
    return -1;  // no memory for the copy: the locked path says so
  }
  return 0;
}

template <int S>
typename ConcurrentHashMap_string<S>::Peek ConcurrentHashMap_string<S>::peek_scan(u64 cursor, bool values,
                                                                                 std::vector<ScannedEntry> &out,
                                                                                 u64 &next) {
  out.clear();
  const u64 n = word(*this->bucket_chunks_in_use_).load(std::memory_order_acquire);
  if (n == 0 || n > this->bucket_chunk_number_) return Peek::locked;
  const u64 total = this->buckets_per_chunk_ * n, k = cursor & (total - 1);
  Bucket *b;
  try {
    b = bucket_at(k);
  } catch (...) {
    return Peek::locked;
  }
  const u64 v = bv::read_begin(*b);
  if (!bv::stable(v)) return bv::is_version(v) ? Peek::retry : Peek::locked;
  const u64 fwd = word(b->forward).load(std::memory_order_acquire);
  int r = peek_entries(b, values, b, v, out);
  if (r == 0) {
    if (Bucket *twin = twin_under_way(k, n, fwd)) {
      const u64 tv = bv::read_begin(*twin);
      if (!bv::stable(tv)) return bv::is_version(tv) ? Peek::retry : Peek::locked;
      r = peek_entries(twin, values, b, v, out);
      if (!bv::read_valid(*twin, tv)) return Peek::retry;
    }
  }
  if (!bv::read_valid(*b, v)) return Peek::retry;
  if (word(*this->bucket_chunks_in_use_).load(std::memory_order_relaxed) != n) return Peek::retry;
  if (r < 0) return Peek::locked;
  next = next_scan_cursor(cursor, total);
  return Peek::hit;
}

template <int S>
std::uint64_t ConcurrentHashMap_string<S>::scan_bucket(std::uint64_t cursor, bool values,
                                                       std::vector<ScannedEntry> &out) {
  if (this->base_ == nullptr) throw empty_chunks_exception();
  ReadScope op(*this);
  for (int attempt = 0; attempt < optimistic_attempts; ++attempt) {
    u64 next = 0;
    const Peek r = peek_scan(cursor, values, out, next);
    if (r == Peek::hit) return next;
    if (r == Peek::locked) break;
    bucket_version::pause_a_little(attempt);
  }
  if (readonly_) {
    u64 next = 0;
    read_only_retry([&] { return peek_scan(cursor, values, out, next); });
    return next;
  }
  OpScope locked(*this);  // as in get
  return scan_locked(cursor, values, out);
}

template Bucket *ConcurrentHashMap_string<1>::twin_under_way(u64, u64, u64) noexcept;
template int ConcurrentHashMap_string<1>::peek_bucket(Bucket *, const signed char *, u64, long long, Bucket *, u64,
                                                      PeekBuffer &) const noexcept;
template ConcurrentHashMap_string<1>::Peek ConcurrentHashMap_string<1>::peek_lookup(const signed char *, u64,
                                                                                   long long, PeekBuffer &);
template bool ConcurrentHashMap_string<1>::get(const signed char *, unsigned long long, long long, ValueSink, void *);
template bool ConcurrentHashMap_string<1>::peek_string(const unsigned char *, std::string &, Bucket *, u64) const
    noexcept;
template bool ConcurrentHashMap_string<1>::peek_string(const unsigned char *, PeekBuffer &, Bucket *, u64) const
    noexcept;
template int ConcurrentHashMap_string<1>::peek_entries(Bucket *, bool, Bucket *, u64,
                                                       std::vector<ScannedEntry> &) const noexcept;
template ConcurrentHashMap_string<1>::Peek ConcurrentHashMap_string<1>::peek_scan(u64, bool,
                                                                                 std::vector<ScannedEntry> &, u64 &);
template std::uint64_t ConcurrentHashMap_string<1>::scan_bucket(std::uint64_t, bool, std::vector<ScannedEntry> &);

}  // namespace fennowick
