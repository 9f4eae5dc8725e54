// The record pool: free lists per size class over 64 KiB class pages. The
// protocol (who writes what under the arena lock, how offsets are checked,
// how pages are carved) is written up in record_pool.hpp.
#include "map/compact/record_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <vector>

#include "shm/allocator.hpp"
#include "shm/crash_point.hpp"
#include "shm/arena.hpp"
#include "shm/errors.hpp"
#include "shm/offset.hpp"
#include "shm/region.hpp"
#include "shm/reserve.hpp"
#include "shm/spin_lock.hpp"

namespace fennowick::compact {

// Records start on a cache line in every view (see PageHeader).
static_assert(region_header_size + page_header_size == 64);

namespace {

// The arena's own lock. Every free-list change is a single store under it,
// but a view's notes (record_pool.hpp) are settled by the dead holder's
// recovery from whether it still holds this word, so a waiter recovers a
// dead holder before it releases the word. Taken as `as` when given (a
// recoverer acting for the dead view), else as the thread's context.
class PoolLock {
public:
  explicit PoolLock(unsigned char *arena, HolderId as = 0)
      : guard_(arena_lock_word(arena), LockWait{.holder = as != 0 ? as : lock_context.holder,
                                                .check = lock_context.check,
                                                .recover = true,
                                                .sleeping = false}) {}

private:
  SpinGuard<std::uint32_t> guard_;
};

// An arena allocation returned null: the kind its errno names.
[[noreturn]] void arena_failed(unsigned char *arena, int err) {
  const ErrorKind kind = arena_failure_kind(err);
  if (kind == ErrorKind::file_space) throw file_space_error(err, reserve_file_path(arena));
  if (kind == ErrorKind::damaged) throw_damaged(last_error() ? last_error() : "arena damaged");
  throw map_error(kind, std::strerror(ENOMEM));
}

std::atomic_ref<std::uint64_t> note_word(std::uint64_t &w) noexcept { return std::atomic_ref<std::uint64_t>(w); }

PageHeader &page_at(unsigned char *arena, std::uint64_t page) noexcept {
  return *reinterpret_cast<PageHeader *>(arena + page);
}

// Page header fields that a checker may read without the arena lock (a slot
// word checked under a bucket lock) while a spare page is given a class.
std::atomic_ref<std::uint64_t> magic_word(PageHeader &p) noexcept { return std::atomic_ref<std::uint64_t>(p.magic); }
std::atomic_ref<std::uint32_t> class_word(PageHeader &p) noexcept {
  return std::atomic_ref<std::uint32_t>(p.size_class);
}

void check_bytes(std::uint64_t bytes) {
  if (bytes == 0 || bytes > largest_record)
    throw argument_error(ErrorKind::bad_argument,
                         "record of " + std::to_string(bytes) + " bytes: records hold 1 to " +
                             std::to_string(largest_record) + " bytes (larger ones need extents, not built yet)");
}

}  // namespace

std::uint64_t RecordPool::create(unsigned char *arena) {
  void *p = arena_alloc_block(arena, sizeof(PoolHeader));
  if (p == nullptr) arena_failed(arena, errno);
  PoolHeader h{};
  h.magic = pool_magic;
  h.classes = class_count;
  h.page_size = static_cast<std::uint32_t>(class_page_size);
  std::memcpy(p, &h, sizeof h);
  return offset_of(arena, p);
}

RecordPool::RecordPool(unsigned char *arena, std::uint64_t arena_size, std::uint64_t offset)
    : arena_(arena), arena_size_(arena_size), offset_(offset) {
  if (offset % 8 != 0 || offset < arena_header_size || offset > arena_size || arena_size - offset < sizeof(PoolHeader))
    throw_damaged("record pool outside the arena");
  PoolHeader h;
  std::memcpy(&h, arena + offset, sizeof h.magic + sizeof h.classes + sizeof h.page_size);
  if (h.magic != pool_magic || h.classes != class_count || h.page_size != class_page_size)
    throw_damaged("record pool header invalid");
}

PoolHeader &RecordPool::header() const noexcept { return *reinterpret_cast<PoolHeader *>(arena_ + offset_); }

// The arena's bump as a hint (arena.cpp stores it atomically under its lock):
// nothing at or above it is carved, so no page may reach it.
std::uint64_t RecordPool::bump_hint() const noexcept {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t *>(arena_ + offsetof(ArenaHeader, bump)))
      .load(std::memory_order_acquire);
}

bool RecordPool::page_valid(std::uint64_t page, unsigned c, std::uint64_t bump) const noexcept {
  if (page == 0 || page % class_page_size != 0 || page > bump || bump - page < class_page_size ||
      bump > arena_size_)
    return false;
  PageHeader &p = page_at(arena_, page);
  return magic_word(p).load(std::memory_order_relaxed) == page_magic &&
         class_word(p).load(std::memory_order_relaxed) == c;
}

bool RecordPool::valid_record(std::uint64_t offset, unsigned c) const noexcept {
  if (c >= class_count || offset >= arena_size_ || !on_record_boundary(offset, class_size(c))) return false;
  return page_valid(offset & ~(class_page_size - 1), c, bump_hint());
}

std::uint64_t RecordPool::pages() const {
  PoolLock lock(arena_);
  return header().pages;
}

// Under the arena lock: a record of class c from the free list, the current
// page or a spare page; 0 when a page must be carved.
std::uint64_t RecordPool::take_locked(unsigned c, std::uint64_t bump, std::uint64_t *note) {
  PoolHeader &h = header();
  ClassState &s = h.cls[c];
  const std::uint64_t size = class_size(c);
  auto noted = [&](std::uint64_t r) {
    if (note == nullptr) return;
    note_word(*note).store(r, std::memory_order_release);
    FENNOWICK_CRASH_POINT();
  };
  if (s.free_head != 0) {
    const std::uint64_t r = s.free_head;
    if (!valid_record(r, c)) throw_damaged("record pool free list damaged");
    const std::uint64_t next = load<std::uint64_t>(arena_ + r);
    if (next != 0 && !valid_record(next, c)) throw_damaged("record pool free list damaged");
    noted(r);
    std::atomic_ref<std::uint64_t>(s.free_head).store(next, std::memory_order_release);
    FENNOWICK_CRASH_POINT();
    return r;
  }
  if (s.page != 0) {
    if (!page_valid(s.page, c, bump) || s.end != s.page + class_page_size || s.next < s.page + page_header_size ||
        s.next > s.end || (s.next - s.page - page_header_size) % size != 0)
      throw_damaged("record pool class page damaged");
    if (s.end - s.next >= size) {
      const std::uint64_t r = s.next;
      noted(r);
      std::atomic_ref<std::uint64_t>(s.next).store(r + size, std::memory_order_release);
      FENNOWICK_CRASH_POINT();
      return r;
    }
  }
  if (h.spare_pages != 0) {
    const std::uint64_t page = h.spare_pages;
    if (!page_valid(page, class_count, bump)) throw_damaged("record pool spare page damaged");
    PageHeader &p = page_at(arena_, page);
    const std::uint64_t next_spare = p.next_spare;
    if (next_spare != 0 && !page_valid(next_spare, class_count, bump))
      throw_damaged("record pool spare page damaged");
    h.spare_pages = next_spare;
    p.next_spare = 0;
    class_word(p).store(c, std::memory_order_relaxed);
    s.page = page;
    s.end = page + class_page_size;
    s.next = page + page_header_size;
    return take_locked(c, bump, note);
  }
  return 0;
}

// A fresh page on a 64 KiB boundary, header written, reachable from nothing
// yet (spare class). Throws the arena's failure kind.
std::uint64_t RecordPool::carve_page() {
  for (;;) {
    const std::uint64_t bump = bump_hint();
    std::uint64_t pad = (class_page_size - bump % class_page_size) % class_page_size;
    if (pad != 0 && pad < 16) pad += class_page_size;  // the smallest block is 16 bytes
    if (pad != 0 && arena_alloc_block(arena_, pad - 8) == nullptr) arena_failed(arena_, errno);
    void *p = arena_alloc_block(arena_, class_page_size - 8);
    if (p == nullptr) arena_failed(arena_, errno);
    const std::uint64_t page = offset_of(arena_, p) - 8;
    if (page % class_page_size != 0) continue;  // another carver came between: the block is lost room
    PageHeader &h = page_at(arena_, page);
    magic_word(h).store(page_magic, std::memory_order_relaxed);
    class_word(h).store(class_count, std::memory_order_relaxed);
    h.reserved = 0;
    h.next_spare = 0;
    h.unused = 0;
    return page;
  }
}

// Under the arena lock: a carved page becomes class c's current page, or a
// spare one when another thread gave the class room meanwhile.
void RecordPool::install_page(unsigned c, std::uint64_t page) {
  PoolHeader &h = header();
  ClassState &s = h.cls[c];
  ++h.pages;
  const bool has_room = s.free_head != 0 || (s.page != 0 && s.end - s.next >= class_size(c));
  PageHeader &p = page_at(arena_, page);
  if (has_room) {
    p.next_spare = h.spare_pages;
    h.spare_pages = page;
    return;
  }
  class_word(p).store(c, std::memory_order_relaxed);
  s.page = page;
  s.next = page + page_header_size;
  s.end = page + class_page_size;
}

std::uint64_t RecordPool::allocate(std::uint64_t bytes, std::uint64_t *note) {
  check_bytes(bytes);
  const unsigned c = class_of(bytes);
  for (;;) {
    {
      PoolLock lock(arena_);
      if (const std::uint64_t r = take_locked(c, bump_hint(), note)) {
        if (note != nullptr) {
          note_word(*note).store(r | note_taken, std::memory_order_release);
          FENNOWICK_CRASH_POINT();
        }
        return r;
      }
    }
    const std::uint64_t page = carve_page();
    PoolLock lock(arena_);
    install_page(c, page);
  }
}

void RecordPool::release(std::uint64_t offset, std::uint64_t bytes, std::uint64_t *note, HolderId as) {
  check_bytes(bytes);
  const unsigned c = class_of(bytes);
  if (!valid_record(offset, c)) throw_damaged("released record is no record of its class");
  PoolLock lock(arena_, as);
  ClassState &s = header().cls[c];
  if (note != nullptr) {
    note_word(*note).store(offset | note_releasing, std::memory_order_release);
    FENNOWICK_CRASH_POINT();
  }
  store<std::uint64_t>(arena_ + offset, s.free_head);
  FENNOWICK_CRASH_POINT();
  std::atomic_ref<std::uint64_t>(s.free_head).store(offset, std::memory_order_release);
  FENNOWICK_CRASH_POINT();
  if (note != nullptr) {
    note_word(*note).store(0, std::memory_order_release);
    FENNOWICK_CRASH_POINT();
  }
}

bool RecordPool::still_free(std::uint64_t offset, std::uint64_t bytes) const noexcept {
  if (bytes == 0 || bytes > largest_record) return false;
  const ClassState &s = header().cls[class_of(bytes)];
  return std::atomic_ref<const std::uint64_t>(s.free_head).load(std::memory_order_seq_cst) == offset ||
         std::atomic_ref<const std::uint64_t>(s.next).load(std::memory_order_seq_cst) == offset;
}

std::vector<std::uint64_t> RecordPool::in_use() const {
  PoolLock lock(arena_);
  const PoolHeader &h = header();
  const std::uint64_t bump = bump_hint();
  std::vector<std::uint64_t> out, free;
  for (unsigned c = 0; c < class_count; ++c) {
    std::uint64_t steps = 0;
    for (std::uint64_t r = h.cls[c].free_head; r != 0; r = load<std::uint64_t>(arena_ + r)) {
      if (!valid_record(r, c) || ++steps > arena_size_ / 16) throw_damaged("record pool free list damaged");
      free.push_back(r);
    }
  }
  for (std::uint64_t page = class_page_size; page + class_page_size <= bump; page += class_page_size) {
    const PageHeader &p = page_at(arena_, page);
    const unsigned c = p.size_class;
    if (p.magic != page_magic || c >= class_count || !page_valid(page, c, bump)) continue;
    const std::uint64_t end = h.cls[c].page == page ? h.cls[c].next : page + class_page_size;
    for (std::uint64_t r = page + page_header_size; r + class_size(c) <= end; r += class_size(c)) out.push_back(r);
  }
  std::sort(free.begin(), free.end());
  std::vector<std::uint64_t> used;
  for (std::uint64_t r : out)
    if (!std::binary_search(free.begin(), free.end(), r)) used.push_back(r);
  return used;
}

}  // namespace fennowick::compact
