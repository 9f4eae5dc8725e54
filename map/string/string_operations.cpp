// ConcurrentHashMap_string: the entry operations and the strings they store.
//
// insert_if is insert with a condition on what the key holds (absent, present,
// or these value bytes), decided under the same bucket lock as the write: a
// refused write changes nothing, an accepted one is exactly insert's append or
// replace, with the same record and the same crash points.
//
// Invariants of a bucket's entry list (all under the bucket's lock):
//  - entries are dense: entry i lies in node i / 2, slot i % 2;
//  - links >= max(1, ceil(count / 2)); more only after an expansion moved
//    entries out, until the next remove trims the surplus;
//  - every slot at or beyond count has both lists cleared (links 0), so a
//    node handed back to a cache never names chunks that are still in use.
// An insert finds the key under the bucket's lock, decides (insert_if's
// condition), and then runs one of two writes, each with its whole store,
// record, crash points and commit: replace_value (the reserve of a full map
// is its fallback, full_map_reserve.cpp) or append_entry.
// Which locks an operation may hold together, and in which order:
// shm/spin_lock.hpp. Every lock taken to change a bucket marks its version
// changing until it is released (bucket_version.hpp). No exception leaves a
// lock held or a half-stored entry counted.
#include "map/string/string_map.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "shm/arena.hpp"
#include "shm/host.hpp"

#include "map/string/string_map_detail.hpp"

namespace fennowick {

using namespace string_map_detail;

// ---- strings -------------------------------------------------------------------------

template <int S>
void ConcurrentHashMap_string<S>::store_bytes(ChunkList &list, const signed char *source, u64 length,
                                              Allocator &allocator) {
  const u64 U = allocator.payload_unit();
  const u64 old_links = list.links;
  const u64 new_links = ceil_div(length, U);
  // The old chain is overwritten and partly given back: check all of it
  // before the first byte changes.
  unsigned char *old_last = old_links ? check_chain(link(list.first), old_links, U) : nullptr;
  // Take what is missing first: a failed take leaves the list as it was.
  unsigned char *extra = nullptr;
  if (new_links > old_links) extra = allocator.take_data(new_links - old_links);
  const auto *src = reinterpret_cast<const unsigned char *>(source);
  auto piece = [&](u64 i) { return length - i * U < U ? length - i * U : U; };

  // Over the links kept; when the chain shrinks, the walk goes one link
  // further to find the first surplus one.
  unsigned char *last_written = nullptr, *surplus = nullptr;
  const u64 keep = old_links < new_links ? old_links : new_links;
  if (old_links)
    for_each_link(list.first, old_links > keep ? keep + 1 : keep, U,
                  [&](u64 i, unsigned char *lnk, unsigned char *data) {
                    if (i == keep) {
                      surplus = lnk;
                      return false;
                    }
                    copy_bytes(data, src + i * U, piece(i));
                    last_written = lnk;
                    return true;
                  });
  if (old_links > new_links) {
    list.count = length;
    list.links = new_links;
    list.per_link = static_cast<std::uint8_t>(U);
    list.base_scratch = reinterpret_cast<u64>(allocator.base());
    allocator.release(old_links - new_links, surplus, old_last);
    return;
  }
  if (extra) {
    if (last_written) store<u64>(last_written + 8, offset_of(this->base_, extra));
    else list.first = offset_of(this->base_, extra);
    ClearSpan span;
    // Every chunk but the last is full: copied at the unit's size.
    with_known_unit(U, [&](auto unit) {
      constexpr u64 K = decltype(unit)::value;  // 0: a unit only known at run time
      for_each_link(offset_of(this->base_, extra), new_links - keep, U,
                    [&](u64 j, unsigned char *, unsigned char *data) {
                      writable(data, U, span);
                      const u64 from = (keep + j) * U;
                      if (K != 0 && length - from >= K) std::memcpy(data, src + from, K);
                      else copy_bytes(data, src + from, piece(keep + j));
                      return true;
                    });
    });
  }
  list.count = length;
  list.links = new_links;
  list.per_link = static_cast<std::uint8_t>(U);
  list.base_scratch = reinterpret_cast<u64>(allocator.base());
}

template <int S>
bool ConcurrentHashMap_string<S>::match(const MapEntry *e, const signed char *key, u64 key_len, long long hash) {
  if (e->hash != hash) return false;
  const MapEntry *entry = e;
  if (entry->key.count != key_len) return false;
  const u64 U = entry->key.per_link;
  const u64 links = entry->key.links;
  if (key_len == 0) return true;
  const auto *k = reinterpret_cast<const unsigned char *>(key);
  if (links == 1 && key_len <= U)  // most keys: one chunk
    return std::memcmp(payload(link(entry->key.first), U), k, key_len) == 0;
  if (U == 0 || links != ceil_div(key_len, U)) throw_damaged("key string inconsistent");
  return for_each_link(entry->key.first, links, U, [&](u64 i, unsigned char *, unsigned char *data) {
    const u64 from = i * U, n = key_len - from < U ? key_len - from : U;
    return std::memcmp(data, k + from, n) == 0;
  });
}

// ---- operations ----------------------------------------------------------------------

template <int S>
void ConcurrentHashMap_string<S>::insert(const signed char *key, const signed char *value,
                                         unsigned long long key_len, unsigned long long value_len,
                                         long long hash) {
  insert_common(key, value, key_len, value_len, hash, nullptr);
}

template <int S>
typename ConcurrentHashMap_string<S>::WriteOutcome
ConcurrentHashMap_string<S>::insert_if(const signed char *key, const signed char *value, unsigned long long key_len,
                                       unsigned long long value_len, long long hash, const Condition &condition) {
  if (condition.when == WriteIf::equal && condition.expected == nullptr && condition.expected_len != 0)
    throw argument_error(ErrorKind::bad_argument, "expected value missing");
  if (condition.when == WriteIf::computed && condition.compute == nullptr)
    throw argument_error(ErrorKind::bad_argument, "compute function missing");
  return insert_common(key, value, key_len, value_len, hash, &condition);
}

// insert and insert_if: find the bucket that holds the key or would take it
// (the twin when the bucket is being split and the key belongs there), and
// decide and write under its lock.
template <int S>
typename ConcurrentHashMap_string<S>::WriteOutcome
ConcurrentHashMap_string<S>::insert_common(const signed char *key, const signed char *value, u64 key_len,
                                           u64 value_len, long long hash, const Condition *condition) {
  if (this->base_ == nullptr) throw empty_chunks_exception();
  refuse_if_read_only();
  OpScope op(*this);
  Written written;
  {
    RecordScope rec(*this);
    BucketLock<ConcurrentHashMap_string> guard, twin_guard;
    Bucket *b = nullptr, *target = nullptr;
    for (;;) {
      const u64 n = this->bucket_chunks_in_use();
      const u64 k = static_cast<u64>(hash) & (this->buckets_per_chunk_ * n - 1);
      b = bucket_at(k);
      guard = BucketLock(*this, b);
      u64 fwd = word(b->forward).load(std::memory_order_seq_cst);
      const u64 now = this->bucket_chunks_in_use();
      if (now != n) {  // the table doubled under us: hash again
        guard.unlock();
        continue;
      }
      if (fwd != 0 && stale_forward(k, now, fwd)) {
        // A mark of an expansion that has already doubled the table, not
        // cleared yet (or left by a participant that died).
        word(b->forward).compare_exchange_strong(fwd, 0, std::memory_order_seq_cst);
        fwd = 0;
      }
      target = b;
      if (fwd != 0) {
        // Split in the expansion under way: a key whose hash has the split
        // bit set belongs in the twin, unless it is still here (a move that
        // recovery rolled back is redone later).
        if (!forward_plausible(k, now, fwd)) throw_damaged("forward word names no twin");
        if ((static_cast<u64>(hash) & (this->buckets_per_chunk_ * n)) != 0 && !holds_key(b, key, key_len, hash)) {
          target = bucket_by_offset(fwd);
          twin_guard = BucketLock(*this, target);
          // The table may have doubled before the twin was locked, and the
          // next expansion moved the twin's entries on: hash again.
          if (this->bucket_chunks_in_use() != n) {
            twin_guard.unlock();
            guard.unlock();
            continue;
          }
        }
      }
      break;
    }
    written = insert_locked(target, target == b ? guard : twin_guard, rec, key, value, key_len, value_len, hash,
                            condition);
  }
  // The lane and the buckets are free again: a slice of an expansion may be
  // done.
  if (written.outcome == WriteOutcome::stored) after_write(written.appended);
  return written.outcome;
}

// Whether a stored value (its bucket locked) holds exactly these bytes.
template <int S>
bool ConcurrentHashMap_string<S>::value_equals(const ChunkList &list, const signed char *bytes, u64 len) const {
  if (list.count != len) return false;
  if (len == 0) return true;
  const u64 links = list.links, U = data_chunk_unit_;
  if (U == 0 || links != ceil_div(len, U) || links > max_links(U)) throw_damaged("string inconsistent");
  const auto *p = reinterpret_cast<const unsigned char *>(bytes);
  return for_each_link(list.first, links, U, [&](u64 i, unsigned char *, unsigned char *data) {
    const u64 from = i * U, n = len - from < U ? len - from : U;
    return std::memcmp(data, p + from, n) == 0;
  });
}

// Whether bucket b (locked) holds the key.
template <int S>
bool ConcurrentHashMap_string<S>::holds_key(Bucket *b, const signed char *key, u64 key_len, long long hash) {
  check_bucket(b);
  const u64 t = b->entries.count;
  if (t == 0) return false;
  ChunkListCursor cur(*this, b->entries);
  for (;; cur.advance()) {
    if (match(cur.entry(), key, key_len, hash)) return true;
    if (cur.index() + 1 == t) return false;
  }
}

// Under the bucket's lock (the record begun here): find the key, decide, and
// replace its value or append a new entry. Every path returns its outcome;
// an append into an empty bucket is not followed by a load check.
template <int S>
typename ConcurrentHashMap_string<S>::Written ConcurrentHashMap_string<S>::insert_locked(
    Bucket *b, BucketLock<ConcurrentHashMap_string> &guard, RecordScope &rec, const signed char *key,
    const signed char *value, u64 key_len, u64 value_len, long long hash, const Condition *condition) {
  check_bucket(b);
  const u64 t = b->entries.count;
  rec.begin(op_insert, this->base_, b);
  // The entry that holds the key; else the node of the last entry, which an
  // append goes behind.
  MapEntry *found = nullptr;
  unsigned char *last = nullptr;
  if (t > 0) {
    ChunkListCursor cur(*this, b->entries);
    for (;; cur.advance()) {
      MapEntry *e = cur.entry();
      if (match(e, key, key_len, hash)) {
        found = e;
        break;
      }
      if (cur.index() + 1 == t) break;
    }
    last = cur.current_link();
  }
  char made[computed_max];  // a computed write's value, stored in place of `value`
  if (condition != nullptr) {
    // A refusal changes nothing (the record is cleared on the way out).
    u64 made_len = 0;
    const WriteOutcome decided = decide(found, *condition, made, made_len);
    if (decided != WriteOutcome::stored) return {decided, false};
    if (condition->when == WriteIf::computed) {
      value = reinterpret_cast<const signed char *>(made);
      value_len = made_len;
    }
  }
  if (found != nullptr) {
    replace_value(found, guard, rec, value, value_len);
    return {WriteOutcome::stored, false};
  }
  append_entry(b, last, guard, rec, key, key_len, hash, value, value_len);
  return {WriteOutcome::stored, t > 0};
}

// Whether a conditional write goes ahead, given the entry that holds the key
// (null: absent); a computed value is made here, under the lock, into `made`
// (made_len bytes). A write refused because the key is present hands the
// value it lost to to the caller's sink when there is one.
template <int S>
typename ConcurrentHashMap_string<S>::WriteOutcome
ConcurrentHashMap_string<S>::decide(const MapEntry *found, const Condition &c, char *made, u64 &made_len) {
  switch (c.when) {
    case WriteIf::absent:
      if (found == nullptr) return WriteOutcome::stored;
      break;
    case WriteIf::present:
      return found != nullptr ? WriteOutcome::stored : WriteOutcome::key_absent;
    case WriteIf::equal:
      if (found == nullptr) return WriteOutcome::key_absent;
      if (value_equals(found->value, c.expected, c.expected_len)) return WriteOutcome::stored;
      break;
    case WriteIf::computed: {
      const std::int64_t n = compute_value(found, c, made);
      if (n < 0) return WriteOutcome::declined;
      made_len = static_cast<u64>(n);
      return WriteOutcome::stored;
    }
  }
  if (c.current != nullptr) {
    const u64 L = found->value.count;
    if (L > limit_) throw_damaged("string inconsistent");
    char *dest = c.current(c.context, L);
    if (dest == nullptr) throw std::bad_alloc();
    read_string(found->value, dest);
  }
  return WriteOutcome::key_present;
}

// The value `compute` makes from the stored one (none when absent), into
// `made`: its length, or -1 when it declines or the stored value is too long
// to read.
template <int S>
std::int64_t ConcurrentHashMap_string<S>::compute_value(const MapEntry *found, const Condition &c, char *made) {
  std::int64_t n;
  if (found == nullptr) {
    n = c.compute(c.context, nullptr, 0, false, made);
  } else {
    if (found->value.count > computed_max) return -1;
    char old[computed_max];
    read_string(found->value, old);
    n = c.compute(c.context, old, found->value.count, true, made);
  }
  return n < 0 || static_cast<u64>(n) > computed_max ? -1 : n;
}

// Replace: the new value goes into fresh chunks and the entry is switched to
// them, so that no one ever reads a value half replaced; the old chunks go
// only after the record is cleared. On a full arena a value no larger than
// the old one is built in the map's reserve instead, which then takes the
// old chain in its place.
template <int S>
void ConcurrentHashMap_string<S>::replace_value(MapEntry *e, BucketLock<ConcurrentHashMap_string> &guard,
                                                RecordScope &rec, const signed char *value, u64 value_len) {
  const ChunkList old = e->value;
  const u64 U = data_chunk_unit_;
  unsigned char *old_last = old.links ? check_chain(link(old.first), old.links, U) : nullptr;
  ChunkList v{};
  ReservedValue reserved;
  try {
    store_bytes(v, value, value_len, *data_allocator_);  // throws with nothing changed
  } catch (const std::runtime_error &x) {
    // Only for want of room; damage is reported as found.
    if (kind_of(x) == ErrorKind::damaged) throw;
    if (!build_in_reserve(reserved, value, value_len, old.links)) throw;
    v = reserved.chain;
  }
  if (OpRecord *r = rec.r) {
    r->a[0] = offset_of(this->base_, e);
    r->a[1] = v.first;
    r->a[2] = v.count;
    r->a[3] = v.links;
    r->a[4] = old.first;
    r->a[5] = old.links;
    r->a[6] = reserved.before;
    r->a[7] = reserved.rest;
    word(r->kind).store(reserved.built() ? op_replace_reserved : op_replace, std::memory_order_seq_cst);
  }
  FENNOWICK_CRASH_POINT();
  e->value.first = v.first;
  FENNOWICK_CRASH_POINT();
  e->value.count = v.count;
  FENNOWICK_CRASH_POINT();
  e->value = v;
  FENNOWICK_CRASH_POINT();
  if (reserved.built()) hand_over_to_reserve(reserved, old.first, old.links, old_last);
  rec.commit(0);
  // The reserve's lock goes only after the record is cleared: a survivor
  // that found the record would otherwise redo the hand-over over another
  // holder's change of the reserve word.
  const bool took_old_chain = reserved.built();
  reserved.lock.reset();
  guard.unlock();
  if (took_old_chain) return;  // the old chain is the reserve's now
  FENNOWICK_CRASH_POINT();
  if (old.links) data_allocator_->release(old.links, link(old.first), old_last);
}

// Append: the entry goes into the slot past the count, which no one reads,
// in a new node behind the last one when that is full (a spare node is a
// valid state); raising the count is the one store that makes it visible.
// `last` is the node of the last entry (null in an empty bucket).
template <int S>
void ConcurrentHashMap_string<S>::append_entry(Bucket *b, unsigned char *last,
                                               BucketLock<ConcurrentHashMap_string> &guard, RecordScope &rec,
                                               const signed char *key, u64 key_len, long long hash,
                                               const signed char *value, u64 value_len) {
  ChunkList &entries = b->entries;
  const u64 t = entries.count;
  // Everything that can fail happens before the entry is counted: finding
  // or taking its node, and storing its strings.
  const bool need_node = t > 0 && t % 2 == 0 && t / 2 == entries.links;
  unsigned char *into = t == 0       ? node_link(entries.first)
                        : t % 2 == 1 ? last
                        : need_node  ? nullptr
                                     : node_link(load<u64>(last + 8));
  unsigned char *node = need_node ? node_allocator_->take_records(1) : nullptr;
  ChunkList k{}, v{};
  try {
    store_bytes(k, key, key_len, *data_allocator_);
    store_bytes(v, value, value_len, *data_allocator_);
  } catch (...) {
    release_list(k);
    if (node) node_allocator_->release(1, node);
    throw;
  }
  if (node) {
    store<u64>(last + 8, offset_of(this->base_, node));
    FENNOWICK_CRASH_POINT();
    entries.links += 1;
    FENNOWICK_CRASH_POINT();
    into = node;
  }
  auto *e = reinterpret_cast<MapEntry *>(node_payload(into) + sizeof(MapEntry) * (t % 2));
  e->key = k;
  FENNOWICK_CRASH_POINT();
  e->value = v;
  FENNOWICK_CRASH_POINT();
  e->hash = hash;
  FENNOWICK_CRASH_POINT();
  entries.count = t + 1;
  FENNOWICK_CRASH_POINT();
  rec.commit(1);
  word(*this->entry_count_).fetch_add(1, std::memory_order_seq_cst);
  FENNOWICK_CRASH_POINT();
  guard.unlock();
}

template <int S> void ConcurrentHashMap_string<S>::release_list(ChunkList &list) noexcept {
  try {
    if (list.links) store_bytes(list, nullptr, 0, *data_allocator_);
  } catch (...) {
  }
}

// Whether a bucket's forward word can be an expansion's mark. Read under the
// bucket's lock, with n read after it: the bucket cannot be moved by a later
// expansion while that lock is held, so a mark names the twin in the
// expansion under way (k + s*n), or, until the participant that doubled the
// table clears it, the twin in the one that just doubled it (k + s*n/2).
template <int S> bool ConcurrentHashMap_string<S>::forward_plausible(u64 k, u64 n, u64 fwd) noexcept {
  const u64 s = this->buckets_per_chunk_;
  for (const u64 twin : {k + s * n / 2, k + s * n}) {
    if (twin <= k) continue;
    try {
      if (offset_of(this->base_, bucket_at(twin)) == fwd) return true;
    } catch (...) {
      // that twin's chunk is not there (or not valid): not that one
    }
  }
  return false;
}

// A mark left from an expansion that has already doubled the table: it names
// the twin k + m of an earlier split size m = s*n/2, s*n/4, ... with k < m.
// The participant that doubled clears such marks; one that died before
// finishing (or a latecomer that died before taking its mark back) leaves
// some, and the operations that find them clear them.
template <int S> bool ConcurrentHashMap_string<S>::stale_forward(u64 k, u64 n, u64 fwd) noexcept {
  const u64 s = this->buckets_per_chunk_;
  for (u64 m = s * n / 2; m >= s && m > k; m /= 2) {
    try {
      if (offset_of(this->base_, bucket_at(k + m)) == fwd) return true;
    } catch (...) {
      return false;
    }
    if (m == s) break;
  }
  return false;
}

// Copy a stored string out; its counts are checked before anything is read.
template <int S> void ConcurrentHashMap_string<S>::read_string(const ChunkList &list, char *dest) const {
  const u64 L = list.count, links = list.links, U = data_chunk_unit_;
  if (links == 1 && L - 1 < U) {  // most strings: one chunk of 1 to U bytes
    copy_bytes(dest, payload(link(list.first), U), L);
    return;
  }
  if (links != ceil_div(L, U) || links > max_links(U)) throw_damaged("string inconsistent");
  if (links == 0) return;
  // Every chunk but the last is full: copied at the unit's size.
  with_known_unit(U, [&](auto unit) {
    constexpr u64 K = decltype(unit)::value;  // 0: a unit only known at run time
    for_each_link(list.first, links, U, [&](u64 j, unsigned char *, unsigned char *data) {
      const u64 from = j * U;
      if (K != 0 && L - from >= K) std::memcpy(dest + from, data, K);
      else copy_bytes(dest + from, data, L - from < U ? L - from : U);
      return true;
    });
  });
}

// An entry whose hash matches is nearly always the one looked for: its key
// and value are fetched together instead of one after the other. Both first
// links are loaded at once (two independent misses), then the value's first
// payload is fetched while the key is compared. Only reads of checked
// addresses; a damaged entry is left for match() and read_string() to report.
template <int S> void ConcurrentHashMap_string<S>::fetch_ahead(const MapEntry *e) const noexcept {
  const u64 kf = e->key.first, vf = e->value.first;
  const bool key = e->key.links != 0 && kf >= arena_header_size && kf <= limit_ - sizeof(ChunkLink);
  const bool value = e->value.links != 0 && vf >= arena_header_size && vf <= limit_ - sizeof(ChunkLink);
  if (key) __builtin_prefetch(this->base_ + kf);
  if (!value) return;
  const u64 vp = load<u64>(this->base_ + vf);
  if (vp >= arena_header_size && vp < limit_) __builtin_prefetch(this->base_ + vp);
}

// Lock the bucket of a hash for a lookup. When that bucket is being split,
// its twin is locked too (after it; always the higher index), and the doubling
// is re-checked so that an entry already moved is still seen.
template <int S>
Bucket *ConcurrentHashMap_string<S>::lock_bucket_pair(long long hash, Bucket *&twin, u64 *in_use, bool writing) {
  if (this->base_ == nullptr) throw empty_chunks_exception();
  auto take = [&](Bucket *x) {
    if (writing) lock_bucket(x);
    else acquire_bucket(x);
  };
  for (;;) {
    const u64 n = this->bucket_chunks_in_use();
    Bucket *b = bucket_at(static_cast<u64>(hash) & (this->buckets_per_chunk_ * n - 1));
    take(b);
    // Gives back what is held on every way out but the return.
    PairUnlock<ConcurrentHashMap_string> held{*this, b, nullptr, writing};
    twin = nullptr;
    const u64 fwd = word(b->forward).load(std::memory_order_seq_cst);
    if (fwd != 0) {
      twin = bucket_by_offset(fwd);
      // A twin over the bucket itself would be locked twice: for ever.
      const u64 apart = twin > b ? offset_of(reinterpret_cast<unsigned char *>(b), twin)
                                 : offset_of(reinterpret_cast<unsigned char *>(twin), b);
      if (apart < sizeof(Bucket)) throw_damaged("forward word names the bucket itself");
      take(twin);
      held.b = twin;
    }
    if (this->bucket_chunks_in_use() == n) {
      if (in_use) *in_use = n;
      held.hand_over();  // to the caller's PairUnlock
      return b;
    }
  }
}

// The lookup under the buckets' locks: where an optimistic one keeps failing
// (a writer holds the bucket, or died holding it, or the file is damaged).
template <int S>
bool ConcurrentHashMap_string<S>::get_locked(const signed char *key, unsigned long long key_len, long long hash,
                                             ValueSink sink, void *context) {
  Bucket *twin;
  Bucket *b = lock_bucket_pair(hash, twin, nullptr, false);
  PairUnlock<ConcurrentHashMap_string> unlock{*this, b, twin, false};
  check_bucket(b);
  if (twin) check_bucket(twin);
  for (Bucket *bk : {b, twin}) {
    if (bk == nullptr) continue;
    const u64 t = bk->entries.count;
    if (t == 0) continue;
    ChunkListCursor cur(*this, bk->entries);
    for (;; cur.advance()) {
      MapEntry *e = cur.entry();
      if (e->hash == hash) fetch_ahead(e);
      if (!match(e, key, key_len, hash)) {
        if (cur.index() + 1 == t) break;
        continue;
      }
      const u64 L = e->value.count;
      if (L > limit_) throw_damaged("string inconsistent");  // before anything that size is asked for
      char *dest = sink(context, L);  // read_string checks the chain; the caller owns dest if it throws
      if (dest == nullptr) throw std::bad_alloc();
      read_string(e->value, dest);
      return true;
    }
  }
  return false;
}

template <int S>
bool ConcurrentHashMap_string<S>::get(const signed char *key, unsigned long long key_len, long long hash,
                                      char *&value, long long &value_len) {
  struct Buffer {
    char *data = nullptr;
    u64 length = 0;
    ~Buffer() { host::mem_free(data); }
  } buffer;
  const ValueSink sink = [](void *context, u64 length) noexcept -> char * {
    auto *b = static_cast<Buffer *>(context);
    b->data = static_cast<char *>(host::mem_alloc(length + 1));
    b->length = length;
    return b->data;
  };
  if (!get(key, key_len, hash, sink, &buffer)) return false;
  buffer.data[buffer.length] = 0;
  value = std::exchange(buffer.data, nullptr);
  value_len = static_cast<long long>(buffer.length);
  return true;
}

template <int S>
bool ConcurrentHashMap_string<S>::remove(const signed char *key, unsigned long long key_len, long long hash) {
  refuse_if_read_only();
  OpScope op(*this);
  const bool removed = remove_entry(key, key_len, hash);
  // The buckets are free again: a slice of an expansion under way.
  if (removed) after_write(false);
  return removed;
}

template <int S>
typename ConcurrentHashMap_string<S>::WriteOutcome ConcurrentHashMap_string<S>::remove_if_equal(
    const signed char *key, unsigned long long key_len, long long hash, const signed char *expected,
    std::uint64_t expected_len) {
  refuse_if_read_only();
  OpScope op(*this);
  bool differs = false;
  const bool removed = remove_entry(key, key_len, hash, expected, expected_len, &differs);
  if (removed) after_write(false);
  return removed ? WriteOutcome::stored : differs ? WriteOutcome::key_present : WriteOutcome::key_absent;
}

template <int S>
bool ConcurrentHashMap_string<S>::remove_entry(const signed char *key, unsigned long long key_len, long long hash,
                                               const signed char *expected, u64 expected_len, bool *differs) {
  RecordScope rec(*this);
  Bucket *twin;
  Bucket *first_bucket = lock_bucket_pair(hash, twin);
  PairUnlock<ConcurrentHashMap_string> unlock{*this, first_bucket, twin};
  check_bucket(first_bucket);
  if (twin) check_bucket(twin);
  for (Bucket *b : {first_bucket, twin}) {
    if (b == nullptr) continue;
    ChunkList &entries = b->entries;
    const u64 t = entries.count;
    if (t == 0) continue;
    // Walk to the last entry, remembering the last match.
    ChunkListCursor cur(*this, entries);
    MapEntry *found = nullptr, *last = nullptr;
    u64 found_index = 0;
    for (;;) {
      MapEntry *e = cur.entry();
      if (match(e, key, key_len, hash)) {
        found = e;
        found_index = cur.index();
      }
      last = e;
      if (cur.index() + 1 == t) break;
      cur.advance();
    }
    unsigned char *lnk = cur.current_link();
    if (found == nullptr) continue;
    if (expected != nullptr && !value_equals(found->value, expected, expected_len)) {
      if (differs != nullptr) *differs = true;
      return false;  // nothing changed yet
    }
    // lnk: the node of the last entry (index t - 1). The nodes that the trim
    // below gives back are checked before anything changes.
    const u64 m = ceil_div(t, 2);
    const u64 old_links = entries.links;
    if (old_links > m) check_chain(link(load<u64>(lnk + 8)), old_links - m, unit_node);
    if (t - 1 > 0 && (t - 1) % 2 == 0) check_chain(lnk, 1, unit_node);
    ChunkList fk = found->key, fv = found->value;
    const u64 U = data_chunk_unit_;
    unsigned char *fk_last = fk.links ? check_chain(link(fk.first), fk.links, U) : nullptr;
    unsigned char *fv_last = fv.links ? check_chain(link(fv.first), fv.links, U) : nullptr;
    if (OpRecord *r = rec.r) {  // the details first: begin() publishes them
      r->a[0] = found_index;
      r->a[1] = t;
      r->a[2] = fk.first;
      r->a[3] = fk.links;
      r->a[4] = fv.first;
      r->a[5] = fv.links;
    }
    rec.begin(op_remove, this->base_, b);
    // The last entry stays whole in its slot until the count no longer
    // reaches it: a survivor can always redo the copy from it.
    if (found != last) {
      // Two halves, so that a crash between them leaves a torn slot for the
      // survivor to repair (a memcpy is not one store).
      std::memcpy(static_cast<void *>(found), last, sizeof(MapEntry) / 2);
      FENNOWICK_CRASH_POINT();
      std::memcpy(reinterpret_cast<unsigned char *>(found) + sizeof(MapEntry) / 2,
                  reinterpret_cast<const unsigned char *>(last) + sizeof(MapEntry) / 2,
                  sizeof(MapEntry) - sizeof(MapEntry) / 2);
      FENNOWICK_CRASH_POINT();
    }
    entries.count = t - 1;
    FENNOWICK_CRASH_POINT();
    std::memset(static_cast<void *>(last), 0, sizeof(MapEntry));
    FENNOWICK_CRASH_POINT();
    // Trim: keep ceil(t / 2) nodes, then give back the last node if it just
    // became empty; a bucket keeps at least one node.
    unsigned char *surplus = nullptr;
    u64 surplus_n = 0;
    if (old_links != m && old_links > m) {
      surplus = link(load<u64>(lnk + 8));
      surplus_n = old_links - m;
      entries.links = m;
      FENNOWICK_CRASH_POINT();
    }
    unsigned char *emptied = nullptr;
    if (t - 1 > 0 && (t - 1) % 2 == 0) {
      emptied = lnk;
      entries.links -= 1;
      FENNOWICK_CRASH_POINT();
    }
    rec.commit(-1);
    word(*this->entry_count_).fetch_sub(1, std::memory_order_seq_cst);
    FENNOWICK_CRASH_POINT();
    // The entry is out and counted out; give its memory back (checked
    // above, so only an allocator's own refusal can still throw here).
    if (fk.links) data_allocator_->release(fk.links, link(fk.first), fk_last);
    if (fv.links) data_allocator_->release(fv.links, link(fv.first), fv_last);
    if (surplus_n) node_allocator_->release(surplus_n, surplus);
    if (emptied) node_allocator_->release(1, emptied);
    return true;
  }
  return false;
}

template void ConcurrentHashMap_string<1>::store_bytes(ChunkList &, const signed char *, u64, Allocator &);
template bool ConcurrentHashMap_string<1>::match(const MapEntry *, const signed char *, u64, long long);
template void ConcurrentHashMap_string<1>::insert(const signed char *, const signed char *, unsigned long long,
                                                  unsigned long long, long long);
template ConcurrentHashMap_string<1>::WriteOutcome ConcurrentHashMap_string<1>::insert_common(
    const signed char *, const signed char *, u64, u64, long long, const Condition *);
template ConcurrentHashMap_string<1>::Written ConcurrentHashMap_string<1>::insert_locked(
    Bucket *, WriterLock &, RecordScope &, const signed char *, const signed char *, u64, u64, long long,
    const Condition *);
template ConcurrentHashMap_string<1>::WriteOutcome ConcurrentHashMap_string<1>::decide(const MapEntry *,
                                                                                       const Condition &, char *,
                                                                                       u64 &);
template std::int64_t ConcurrentHashMap_string<1>::compute_value(const MapEntry *, const Condition &, char *);
template ConcurrentHashMap_string<1>::WriteOutcome ConcurrentHashMap_string<1>::insert_if(
    const signed char *, const signed char *, unsigned long long, unsigned long long, long long, const Condition &);
template bool ConcurrentHashMap_string<1>::value_equals(const ChunkList &, const signed char *, u64) const;
template bool ConcurrentHashMap_string<1>::stale_forward(u64, u64, u64) noexcept;
template void ConcurrentHashMap_string<1>::release_list(ChunkList &) noexcept;
template bool ConcurrentHashMap_string<1>::forward_plausible(u64, u64, u64) noexcept;
template void ConcurrentHashMap_string<1>::read_string(const ChunkList &, char *) const;
template void ConcurrentHashMap_string<1>::fetch_ahead(const MapEntry *) const noexcept;
template Bucket *ConcurrentHashMap_string<1>::lock_bucket_pair(long long, Bucket *&, u64 *, bool);
template bool ConcurrentHashMap_string<1>::get_locked(const signed char *, unsigned long long, long long, ValueSink,
                                                      void *);
template bool ConcurrentHashMap_string<1>::get(const signed char *, unsigned long long, long long, char *&,
                                               long long &);
template bool ConcurrentHashMap_string<1>::remove(const signed char *, unsigned long long, long long);
template bool ConcurrentHashMap_string<1>::remove_entry(const signed char *, unsigned long long, long long,
                                                         const signed char *, u64, bool *);
template ConcurrentHashMap_string<1>::WriteOutcome ConcurrentHashMap_string<1>::remove_if_equal(
    const signed char *, unsigned long long, long long, const signed char *, std::uint64_t);
template bool ConcurrentHashMap_string<1>::holds_key(Bucket *, const signed char *, u64, long long);

}  // namespace fennowick
