// The reserve: how a map whose arena is full still replaces values.
//
// What it is. A chain of data links kept aside for the whole map, named by
// the `reserve` word of the map's words in the registry header
// (pack_cache(head, count)) and guarded by the `reserve_lock` word beside it.
// It holds reserve_target() links: 64 KiB of payload, at most 1/64 of the
// arena. It is made once per map, when a view attaches, by the first view
// that finds it empty and the arena with room (a file made before the reserve
// existed gets one on its next open); a view that finds its lock held goes on
// without waiting.
//
// When it is used. Only by a replace (replace_value in string_operations.cpp,
// for every write that replaces: insert, and insert_if's present, equal and
// computed writes) whose fresh chain cannot be had: the view's cache and the
// arena both came up short. If the new value needs at least one link and no
// more links than the value it replaces, it is built in the reserve's first
// links instead, the entry is switched to it, and the reserve takes the old
// chain in exchange. A new key (it needs key chunks and perhaps a node that
// nothing gives back) and a longer value still fail with "out of memory".
//
// Why a full map can still replace a value by one no larger, and remove. The
// reserve trades: it gives n links and takes the old chain's m >= n links,
// so it never shrinks, and grows by the links the new value did not need;
// every later replace finds it at least as large. A remove takes no memory at
// all: it moves the last entry of the bucket into the freed slot and gives
// the removed entry's chains (and any emptied node) back to the view's cache,
// where that view's later writes find them.
//
// Who takes the lock. The replacing view, while it holds the bucket's lock
// (bucket, then reserve, then allocator: shm/spin_lock.hpp); fill_reserve
// takes it, and then the allocator's, holding no bucket. The lock is owned
// by the ReservedValue the replace builds (string_map_detail.hpp): taken in
// build_in_reserve, given back only after the replace has handed the old
// chain over and committed its record (a survivor that found the record
// would otherwise redo the hand-over over another holder's change of the
// word), or on any way out before. A survivor that recovers a dead holder's
// replace releases the word from the dead holder's value, as it does the
// bucket's.
//
// What is recorded for recovery (op_replace_reserved, in the view's
// OpRecord, before the entry changes): a[0] the entry, a[1..3] the new chain
// (first link, byte count, links), a[4..5] the old chain (first link, links),
// a[6] the reserve word when the value was built, a[7] the reserve's first
// link after those the value took. The replace then switches the entry's
// value list as any replace does, links the old chain's last link to a[7],
// and stores the reserve word naming the old chain (count a[6] - n + m): that
// store completes the hand-over. Recovery switches the entry to the new
// chain (whole), redoes the hand-over unless the reserve word already names
// the old chain, and releases the lock. A death before the record leaves only
// bytes in reserve links nobody uses.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "map/string/string_map.hpp"
#include "map/string/string_map_detail.hpp"
#include "shm/registry.hpp"

namespace fennowick {

using namespace string_map_detail;

template <int S> u64 ConcurrentHashMap_string<S>::reserve_target() const noexcept {
  const u64 bytes = std::min(reserve_bytes_max, limit_ / 64);
  return data_chunk_unit_ ? bytes / data_chunk_unit_ : 0;
}

// The reserve's words as the file holds them, checked before a view
// attaches: a count or head out of the arena would send a replace off it, a
// lock word that names no slot would never be recovered.
template <int S> void ConcurrentHashMap_string<S>::validate_reserve(const MapSharedWords &w) const {
  const u64 reserve = std::atomic_ref<const u64>(w.reserve).load(std::memory_order_seq_cst);
  const u64 lock = std::atomic_ref<const u64>(w.reserve_lock).load(std::memory_order_seq_cst);
  if (reserve != 0 && (data_chunk_unit_ == 0 || cache_count(reserve) > limit_ / data_chunk_unit_ ||
                       cache_head(reserve) >= limit_))
    throw_damaged("reserve word out of range");
  if (!lock_values<u64>::valid(lock) ||
      (lock != 0 && !(lock_values<u64>::holder(lock) & legacy_pid_flag) &&
       holder_slot(lock_values<u64>::holder(lock)) >= registry_slots))
    throw_damaged("reserve lock word invalid");
}

template <int S> void ConcurrentHashMap_string<S>::fill_reserve() noexcept {
  MapSharedWords *w = shared_words();
  const u64 n = reserve_target();
  if (w == nullptr || data_allocator_ == nullptr || n == 0) return;
  if (word(w->reserve).load(std::memory_order_seq_cst) != 0) return;
  SpinGuard<u64> lock(w->reserve_lock, TryLock{.holder = registry_.holder()});
  if (!lock.owns_lock()) return;
  try {
    if (word(w->reserve).load(std::memory_order_seq_cst) == 0) {
      LockContextScope context(registry_.holder(), &registry_);
      unsigned char *head = data_allocator_->take_data(n);
      word(w->reserve).store(pack_cache(offset_of(this->base_, head), n), std::memory_order_seq_cst);
    }
  } catch (...) {
    // No room: the map works without a reserve until a later open.
  }
}

// Takes the reserve's lock (into out.lock) and builds the value in the
// reserve's first links; false, with the lock given back, when the reserve
// cannot serve: no reserve, too few links, or a value that needs no link or
// more links than the one it replaces. On true the caller holds the lock
// until its replace has handed the old chain over and committed.
template <int S>
bool ConcurrentHashMap_string<S>::build_in_reserve(ReservedValue &out, const signed char *value, u64 value_len,
                                                   u64 old_links) {
  MapSharedWords *w = shared_words();
  const u64 U = data_chunk_unit_;
  const u64 n = ceil_div(value_len, U);
  if (w == nullptr || n == 0 || n > old_links) return false;
  if (cache_count(word(w->reserve).load(std::memory_order_seq_cst)) < n) return false;
  out.lock.emplace(w->reserve_lock,
                   LockWait{.holder = registry_.holder(), .check = registry_.present() ? &registry_ : nullptr});
  const u64 R = word(w->reserve).load(std::memory_order_seq_cst);
  const u64 c = cache_count(R);
  if (c < n || c - n + old_links > cache_count_max) {
    out.lock.reset();
    return false;
  }
  const auto *src = reinterpret_cast<const unsigned char *>(value);
  out.rest = 0;
  for_each_link(cache_head(R), c > n ? n + 1 : n, U, [&](u64 i, unsigned char *lnk, unsigned char *data) {
    if (i == n) {
      out.rest = offset_of(this->base_, lnk);
      return false;
    }
    writable(data, U);
    copy_bytes(data, src + i * U, value_len - i * U < U ? value_len - i * U : U);
    return true;
  });
  out.chain.first = cache_head(R);
  out.chain.count = value_len;
  out.chain.links = n;
  out.chain.per_link = static_cast<std::uint8_t>(U);
  out.chain.base_scratch = reinterpret_cast<u64>(this->base_);
  out.before = R;
  return true;
}

// The old chain goes in front of the reserve's rest: its last link's next,
// then the reserve word (the store that completes the hand-over).
template <int S>
void ConcurrentHashMap_string<S>::hand_over_to_reserve(const ReservedValue &built, u64 old_first, u64 old_links,
                                                       unsigned char *old_last) {
  store<u64>(old_last + 8, built.rest);
  FENNOWICK_CRASH_POINT();
  word(shared_words()->reserve)
      .store(pack_cache(old_first, cache_count(built.before) - built.chain.links + old_links),
             std::memory_order_seq_cst);
  FENNOWICK_CRASH_POINT();
}

// A dead holder's replace through the reserve, rolled forward (its bucket
// locked under the dead holder's word; `mine` is that word's value).
template <int S> void ConcurrentHashMap_string<S>::recover_reserved_replace(OpRecord &r, u64 mine) {
  auto *e = reinterpret_cast<MapEntry *>(
      in_arena(this->base_, limit_, r.a[0], sizeof(MapEntry), "record names no entry"));
  MapSharedWords *w = shared_words();
  const u64 n = r.a[3];
  if (w == nullptr || n == 0 || n > r.a[5] || cache_count(r.a[6]) < n ||
      cache_count(r.a[6]) - n + r.a[5] > cache_count_max)
    throw_damaged("replace record inconsistent");
  unsigned char *old_last = check_chain(link(r.a[4]), r.a[5], data_chunk_unit_);
  check_chain(link(r.a[1]), n, data_chunk_unit_);
  e->value.first = r.a[1];
  e->value.count = r.a[2];
  e->value.links = n;
  e->value.per_link = data_chunk_unit_;
  const u64 target = pack_cache(r.a[4], cache_count(r.a[6]) - n + r.a[5]);
  if (word(w->reserve).load(std::memory_order_seq_cst) != target) {
    store<u64>(old_last + 8, r.a[7]);
    word(w->reserve).store(target, std::memory_order_seq_cst);
  }
  u64 expected = mine;
  word(w->reserve_lock).compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
}

template u64 ConcurrentHashMap_string<1>::reserve_target() const noexcept;
template void ConcurrentHashMap_string<1>::validate_reserve(const MapSharedWords &) const;
template void ConcurrentHashMap_string<1>::fill_reserve() noexcept;
template bool ConcurrentHashMap_string<1>::build_in_reserve(ReservedValue &, const signed char *, u64, u64);
template void ConcurrentHashMap_string<1>::hand_over_to_reserve(const ReservedValue &, u64, u64, unsigned char *);
template void ConcurrentHashMap_string<1>::recover_reserved_replace(OpRecord &, u64);

}  // namespace fennowick
