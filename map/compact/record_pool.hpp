// The record pool of the compact layout: where records (and overflow blocks)
// come from and where freed ones go back to be used again by their class.
//
// Shared state: one PoolHeader, a block carved from the arena when the map
// is made, holding per size class (compact_format.hpp's class_of and
// class_size) the head of a free list and the class's current page. A class
// page is 64 KiB of the arena, carved with arena_alloc_block so that it
// starts on a 64 KiB boundary of arena offsets: the page of a record is then
// its offset with the low 16 bits cleared, which is how an offset read from
// the file is checked without any directory. The page's first 40 bytes are
// the arena's block header and a PageHeader saying which class the page
// serves; its records follow, back to back, at page + 40 + i * class_size
// (64-aligned addresses: see PageHeader).
//
// Who writes what: every field of the PoolHeader, the page headers and the
// link word of a free record (its first 8 bytes, the arena offset of the
// next free record of its class, 0 ends the list) are written only under
// the arena lock (the RegionHeader's 32-bit word that arena.cpp takes), and
// every change is a single store, so a holder that dies leaves the pool
// consistent (at worst a record or a page taken and never used). A record
// handed out belongs to its caller until it is released; a released record
// is handed out again, by its class only.
//
// Trust: every offset read from the file (a list head, a link, a page) is
// checked before it is followed: inside the arena and below its bump,
// 8-aligned, on a record boundary of a page whose header names the class.
// Damage throws the damaged kind; no bytes outside the arena are touched.
//
// Carving a page: arena_alloc_block takes the arena lock itself, so a page
// is carved with the pool's lock given back, and installed after taking it
// again. To land on a 64 KiB boundary the carver first takes a padding block
// up to it; another carver in between can spoil that, in which case the
// misaligned block is kept as lost room and the carve is tried again (in a
// compact file only the pool carves after creation, so that takes two
// threads carving at once). A page carved while another thread installed one
// for the same class goes on the list of spare pages, from which the next
// class to need a page takes it.
//
// Notes: a writer that must not lose a record if it dies passes the word of
// its operation record (compact_table.hpp) that names it, and the pool
// writes it under the arena lock, so that a recoverer can tell where the
// record is. allocate stores the record it is about to take (0 before),
// takes it, then stores it with note_taken; release stores the record with
// note_releasing, pushes it, then stores 0. The recoverer of a view that
// died holding the arena lock (nobody has changed the lists since) settles
// an unmarked or releasing note by still_free: the record at its class's
// free head or bump is not taken / was pushed; a view that did not hold it
// left only marked notes (taken) or releasing ones whose word a waiter
// released without recovery (arena.cpp's own waits), which are taken for
// pushed: a record may then be lost, never handed out twice.
//
// Not yet: per-view caches of free records (kept in the view's registry slot
// like the classic chunk caches, so that a dead view's cache goes back),
// which take the arena lock off the path of every allocate and release;
// giving a page whose records are all free back to the spare list; records
// larger than compact::largest_record, which go in extents (refused with
// bad_argument until then). The pool's lock names the caller's holder id (the
// thread's lock context, set by the table for each operation).
#pragma once

#include <cstddef>
#include <cstdint>

#include <vector>

#include "map/compact/compact_format.hpp"
#include "shm/spin_lock.hpp"

namespace fennowick::compact {

inline constexpr std::uint64_t class_page_size = 64 * 1024;
// Low bits of a note (record offsets are 8-aligned).
inline constexpr std::uint64_t note_taken = 1, note_releasing = 2, note_bits = 7;
inline constexpr std::uint64_t page_header_size = 40;
inline constexpr std::uint64_t pool_magic = 0x31306c6f6f70634dull;  // "Mcpool01", little-endian
inline constexpr std::uint64_t page_magic = 0x3130656761706d51ull;  // "Qmpage01", little-endian

// One size class's state in the PoolHeader.
struct ClassState {
  std::uint64_t free_head;  // arena offset of the first free record of the class, 0: none
  std::uint64_t page;       // arena offset of the class's current page (64 KiB-aligned), 0: none yet
  std::uint64_t next;       // next record never handed out in that page
  std::uint64_t end;        // page + class_page_size
};
static_assert(sizeof(ClassState) == 32);
static_assert(offsetof(ClassState, free_head) == 0);
static_assert(offsetof(ClassState, page) == 8);
static_assert(offsetof(ClassState, next) == 16);
static_assert(offsetof(ClassState, end) == 24);

struct PoolHeader {
  std::uint64_t magic;         // pool_magic
  std::uint32_t classes;       // class_count when made; a pool of another count is refused
  std::uint32_t page_size;     // class_page_size when made
  std::uint64_t pages;         // class pages carved, ever (figures only)
  std::uint64_t spare_pages;   // first page carved but serving no class, linked through PageHeader::next_spare
  ClassState cls[class_count];
};
static_assert(offsetof(PoolHeader, magic) == 0);
static_assert(offsetof(PoolHeader, classes) == 8);
static_assert(offsetof(PoolHeader, page_size) == 12);
static_assert(offsetof(PoolHeader, pages) == 16);
static_assert(offsetof(PoolHeader, spare_pages) == 24);
static_assert(offsetof(PoolHeader, cls) == 32);
static_assert(sizeof(PoolHeader) == 32 + 32 * class_count);

// The first 40 bytes of a class page. Records start right after it: the
// arena base lies region_header_size (24) bytes into a page-aligned mapping
// in every view, so page + 40 is a 64-aligned address, a 64-byte overflow
// block is one cache line, and no record of 32 bytes or less straddles two.
struct PageHeader {
  std::uint8_t block_header[8];  // the arena's block header (arena_alloc_block), never written here
  std::uint64_t magic;           // page_magic, written before the page is reachable
  std::uint32_t size_class;      // the class whose records the page holds; class_count: spare
  std::uint32_t reserved;        // 0
  std::uint64_t next_spare;      // while spare: the next spare page, 0 ends the list
  std::uint64_t unused;          // 0
};
static_assert(sizeof(PageHeader) == page_header_size);
static_assert(offsetof(PageHeader, magic) == 8);
static_assert(offsetof(PageHeader, size_class) == 16);
static_assert(offsetof(PageHeader, next_spare) == 24);

// Where a record of `size` bytes may start, by arithmetic alone: on a record
// boundary of its class inside a class page (the page's header unread). What
// a lock-free reader can check of an offset without reading another line.
constexpr bool on_record_boundary(std::uint64_t offset, std::uint64_t size) noexcept {
  if (size == 0 || size > largest_record || offset % 8 != 0) return false;
  const std::uint64_t page = offset & ~(class_page_size - 1);
  const std::uint64_t within = offset - page, cs = class_size(class_of(size));
  return page != 0 && within >= page_header_size && (within - page_header_size) % cs == 0 &&
         within + cs <= class_page_size;
}

// One view's handle on the pool of a mapped file. Holds no state of its
// own beyond where the pool lies, so any number of threads may use one.
class RecordPool {
public:
  // Carves and initialises a pool in the arena; returns its arena offset.
  // Throws the arena's failure kind (arena_full, file_space).
  static std::uint64_t create(unsigned char *arena);
  // A view of the pool at `offset` of an arena whose chunk space ends at
  // arena_size. Throws damaged when the header there is not a pool.
  RecordPool(unsigned char *arena, std::uint64_t arena_size, std::uint64_t offset);
  RecordPool() = default;

  // An 8-aligned arena offset of a record of class_size(class_of(bytes))
  // bytes, whose contents are the caller's. Throws bad_argument for 0 bytes
  // or more than largest_record, arena_full / file_space when no page can be
  // carved, damaged when the class's state or free list is.
  // With `note`, the note protocol above is followed.
  std::uint64_t allocate(std::uint64_t bytes, std::uint64_t *note = nullptr);
  // Gives back a record that allocate(bytes) returned. Throws damaged when
  // `offset` is no record of that class (nothing is changed then). `as`:
  // the holder to take the arena lock as (a recoverer's dead view).
  void release(std::uint64_t offset, std::uint64_t bytes, std::uint64_t *note = nullptr, HolderId as = 0);
  // Whether `offset` is the next record its class would hand out (free head
  // or page bump). Meaningful only while the arena lock is held by a dead
  // view whose recoverer asks.
  bool still_free(std::uint64_t offset, std::uint64_t bytes) const noexcept;
  // Every record handed out and not given back, in order: for checks and
  // tests (walks every page and free list under the arena lock).
  std::vector<std::uint64_t> in_use() const;

  // True when `offset` is a record boundary of a page of class `c` that lies
  // in carved space: what every offset named by a slot word must be. Reads
  // page headers without the lock (they never change once a page serves a
  // class), so it may be used under a bucket lock.
  bool valid_record(std::uint64_t offset, unsigned c) const noexcept;

  std::uint64_t offset() const noexcept { return offset_; }
  // Pages carved so far (figures and tests).
  std::uint64_t pages() const;

private:
  PoolHeader &header() const noexcept;
  std::uint64_t bump_hint() const noexcept;
  bool page_valid(std::uint64_t page, unsigned c, std::uint64_t bump) const noexcept;
  std::uint64_t take_locked(unsigned c, std::uint64_t bump, std::uint64_t *note);
  std::uint64_t carve_page();
  void install_page(unsigned c, std::uint64_t page);

  unsigned char *arena_ = nullptr;
  std::uint64_t arena_size_ = 0;
  std::uint64_t offset_ = 0;
};

}  // namespace fennowick::compact
