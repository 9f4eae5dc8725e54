// What the string map follows from the file: every link and payload offset
// is bounds-checked, chunks written through or given back must not lie over
// the map's own structures, and counts and chains are checked before a walk
// or a release.
#include "map/string/string_map.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

#include "shm/arena.hpp"
#include "shm/host.hpp"

#include "map/string/string_map_detail.hpp"

namespace fennowick {

using namespace string_map_detail;

// ---- the map's own structures ------------------------------------------------------

template <int S> void ConcurrentHashMap_string<S>::setup_guard() {
  // Granules as fine as about a million of them allow (at most 128 KiB of
  // bits for any arena, and never under 64 bytes): only the granules at a
  // structure's two ends are shared with other chunks and need the exact
  // check, and the finer they are, the fewer chunks land in them (the nodes
  // a leader takes for a new bucket chunk are carved right behind it).
  guard_shift_ = 6;
  const auto width = static_cast<unsigned>(std::bit_width(limit_));
  if (width > guard_shift_ + 20) guard_shift_ = width - 20;
  const u64 words = ((limit_ >> guard_shift_) + 64) / 64;
  guard_bits_ = static_cast<u64 *>(host::mem_calloc(words * 8));
  if (guard_bits_ == nullptr) throw std::bad_alloc();
  guard(map_header_offset - 2, sizeof(MapHeader) + 2);
  guard(this->table_offset_, this->bucket_chunk_number_ * 8);
  for (u64 off : {this->in_use_offset_, this->participants_offset_, this->lock_offset_, this->cursor_offset_,
                  this->entry_count_offset_})
    guard(off, 8);
  inner_bits_ = static_cast<u64 *>(host::mem_calloc(((limit_ >> (guard_shift_ + block_shift)) + 64) / 64 * 8));
  if (inner_bits_ == nullptr) throw std::bad_alloc();
  const u64 slots = std::bit_ceil(std::max<u64>(16, 2 * this->bucket_chunk_number_));
  chunk_index_ = static_cast<u64 *>(host::mem_calloc(slots * 8));
  if (chunk_index_ == nullptr) throw std::bad_alloc();
  chunk_index_mask_ = slots - 1;
  chunk_index_full_.store(false, std::memory_order_relaxed);
  for (u64 i = 0; i < this->bucket_chunk_number_; ++i)
    if (bucket_chunk_cache_[i]) guard_bucket_chunk(offset_of(this->base_, bucket_chunk_cache_[i]));
}

// Sets bits first..last, a word at a time (a bucket chunk of the default
// size covers some 57,000 granules).
static void set_bits(u64 *bits, u64 first, u64 last) noexcept {
  for (u64 w = first / 64; w <= last / 64; ++w) {
    const u64 lo = w == first / 64 ? first % 64 : 0, hi = w == last / 64 ? last % 64 : 63;
    const u64 mask = (~u64{0} << lo) & (~u64{0} >> (63 - hi));
    std::atomic_ref<u64>(bits[w]).fetch_or(mask, std::memory_order_relaxed);
  }
}

template <int S> void ConcurrentHashMap_string<S>::guard(u64 off, u64 len) noexcept {
  if (guard_bits_ == nullptr || len == 0 || off > limit_ || len > limit_ - off) return;
  set_bits(guard_bits_, off >> guard_shift_, (off + len - 1) >> guard_shift_);
}

template <int S> void ConcurrentHashMap_string<S>::guard_bucket_chunk(u64 off) noexcept {
  const u64 len = this->buckets_per_chunk_ * sizeof(Bucket);
  if (guard_bits_ == nullptr || off == 0 || off > limit_ || len > limit_ - off) return;
  guard(off, len);
  const u64 first = off >> guard_shift_, last = (off + len - 1) >> guard_shift_;
  const u64 first_block = first >> block_shift, last_block = last >> block_shift;
  if (last_block > first_block + 1) set_bits(inner_bits_, first_block + 1, last_block - 1);
  // Threads of this process may index one chunk at once: the second finds it.
  for (u64 i = index_slot(first_block), probes = 0; probes <= chunk_index_mask_; i = (i + 1) & chunk_index_mask_, ++probes) {
    std::atomic_ref<u64> e(chunk_index_[i]);
    u64 seen = e.load(std::memory_order_relaxed);
    while (seen == 0 && !e.compare_exchange_weak(seen, off, std::memory_order_relaxed)) {
    }
    if (seen == 0 || seen == off) return;
  }
  chunk_index_full_.store(true, std::memory_order_relaxed);
}

// Whether a bucket chunk that starts or ends in block w meets [off, off + len).
// A chunk of b bytes that ends in w starts k or k + 1 blocks before it,
// k = (b - 1) >> (shift + block_shift): up to three start blocks to look up.
template <int S> bool ConcurrentHashMap_string<S>::meets_bucket_chunk(u64 off, u64 len, u64 w) const noexcept {
  const unsigned shift = guard_shift_ + block_shift;
  const u64 b = this->buckets_per_chunk_ * sizeof(Bucket), k = (b - 1) >> shift;
  auto starts_in = [&](u64 sw) {
    for (u64 i = index_slot(sw), probes = 0; probes <= chunk_index_mask_; i = (i + 1) & chunk_index_mask_, ++probes) {
      const u64 c = std::atomic_ref<u64>(chunk_index_[i]).load(std::memory_order_relaxed);
      if (c == 0) break;
      if (c >> shift == sw && off < c + b && c < off + len) return true;
    }
    return false;
  };
  return starts_in(w) || (k > 0 && w >= k && starts_in(w - k)) || (w > k && starts_in(w - k - 1));
}

template <int S> bool ConcurrentHashMap_string<S>::over_structure(u64 off, u64 len) const noexcept {
  // off and len are inside the arena (checked by the caller), len > 0.
  if (guard_bits_ == nullptr) return false;  // while the map is being built
  const u64 last = (off + len - 1) >> guard_shift_;
  u64 g = off >> guard_shift_;
  while (g <= last && !bit_of(guard_bits_, g)) ++g;
  if (g > last) [[likely]]
    return false;
  auto meets = [&](u64 start, u64 size) { return off < start + size && start < off + len; };
  if (meets(map_header_offset - 2, sizeof(MapHeader) + 2) || meets(this->table_offset_, this->bucket_chunk_number_ * 8))
    return true;
  for (u64 w : {this->in_use_offset_, this->participants_offset_, this->lock_offset_, this->cursor_offset_,
                this->entry_count_offset_})
    if (meets(w, 8)) return true;
  if (!chunk_index_full_.load(std::memory_order_relaxed)) [[likely]] {
    // Each block that holds a marked granule of the region, once.
    for (; g <= last; ++g) {
      if (!bit_of(guard_bits_, g)) continue;
      const u64 w = g >> block_shift;
      if (bit_of(inner_bits_, w) || meets_bucket_chunk(off, len, w)) return true;
      g = ((w + 1) << block_shift) - 1;
    }
    return false;
  }
  const u64 chunk_bytes = this->buckets_per_chunk_ * sizeof(Bucket);
  // Slots past twice the chunks in use are never filled.
  const u64 n = word(*this->bucket_chunks_in_use_).load(std::memory_order_relaxed);
  const u64 slots = n < this->bucket_chunk_number_ / 2 ? 2 * n : this->bucket_chunk_number_;
  for (u64 i = 0; i < slots; ++i) {
    unsigned char *c = std::atomic_ref<unsigned char *>(bucket_chunk_cache_[i]).load(std::memory_order_relaxed);
    if (c && meets(offset_of(this->base_, c), chunk_bytes)) return true;
  }
  return false;
}

template <int S> u64 ConcurrentHashMap_string<S>::max_links(u64 payload_unit) const noexcept {
  return limit_ / (chunk_size_for(unit_link) + chunk_size_for(static_cast<std::uint8_t>(payload_unit)));
}

// Counts of a bucket bound every walk of its list: a count the arena could
// not hold is damage, not a reason to walk (possibly around a cycle) for ever.
template <int S> void ConcurrentHashMap_string<S>::check_bucket(const Bucket *bucket) const {
  const ChunkList &l = bucket->entries;
  if (l.links == 0 || l.links > node_links_max_ || l.count > 2 * l.links)
    throw_damaged("bucket counts impossible");
}

// An Allocator follows a link's next offset and frees its chunks without
// looking: a chain read from the file is checked here first, so that nothing
// outside the arena, and no chunk its arena class would refuse, ever reaches
// a cache or a free list.
template <int S>
unsigned char *ConcurrentHashMap_string<S>::check_chain(const unsigned char *first, u64 n, u64 payload_unit) const {
  if (n > max_links(payload_unit)) throw_damaged("chain longer than the arena can hold");
  if (n == 0) return nullptr;
  const auto unit = static_cast<std::uint8_t>(payload_unit);
  // A chunk's 2-byte header (size, unit) read as one little-endian word.
  auto header = [](std::uint8_t u) { return static_cast<std::uint16_t>(chunk_size_for(u) | u << 8); };
  const std::uint16_t link_header = header(unit_link), payload_header = header(unit);
  // Links and payloads come in runs, one chunk right behind the other: the
  // guard bits are looked at once for each run's whole extent, when it ends.
  struct Run {
    u64 start = 0, last = 0;
  } links, payloads;
  const u64 link_step = chunk_size_for(unit_link), payload_step = chunk_size_for(unit);
  unsigned char *last = nullptr;
  auto extend = [&](Run &r, u64 off, u64 step, u64 len) {
    if (r.start != 0 && off == r.last + step) {
      r.last = off;
      return;
    }
    if (r.start != 0) writable(this->base_ + r.start, r.last + len - r.start);
    r.start = r.last = off;
  };
  for_each_link(offset_of(this->base_, first), n, payload_unit, [&](u64, unsigned char *lnk, unsigned char *data) {
    // A chunk starts at the arena header's end or later: its payload at 66.
    const u64 lo = offset_of(this->base_, lnk), po = offset_of(this->base_, data);
    if (lo < arena_header_size + 2 || po < arena_header_size + 2 || load<std::uint16_t>(lnk - 2) != link_header ||
        load<std::uint16_t>(data - 2) != payload_header)
      throw_damaged("chain names a chunk of another unit");
    extend(links, lo, link_step, sizeof(ChunkLink));
    extend(payloads, po, payload_step, payload_unit);
    last = lnk;
    return true;
  });
  writable(this->base_ + links.start, links.last + sizeof(ChunkLink) - links.start);
  writable(this->base_ + payloads.start, payloads.last + payload_unit - payloads.start);
  return last;
}

template void ConcurrentHashMap_string<1>::setup_guard();
template void ConcurrentHashMap_string<1>::guard(u64, u64) noexcept;
template void ConcurrentHashMap_string<1>::guard_bucket_chunk(u64) noexcept;
template bool ConcurrentHashMap_string<1>::meets_bucket_chunk(u64, u64, u64) const noexcept;
template bool ConcurrentHashMap_string<1>::over_structure(u64, u64) const noexcept;
template u64 ConcurrentHashMap_string<1>::max_links(u64) const noexcept;
template void ConcurrentHashMap_string<1>::check_bucket(const Bucket *) const;
template unsigned char *ConcurrentHashMap_string<1>::check_chain(const unsigned char *, u64, u64) const;

}  // namespace fennowick
