// CompactTable: a hash table of the compact layout (compact_format.hpp) in a
// shared file: one cache-line bucket per hash slot, records packed in the
// record pool (record_pool.hpp), lookups that take no lock.
//
// This is the first map of the layout, built to prove its formats and
// protocols beside the classic map: a fixed table of 2^k CompactBuckets in
// one 64-aligned block, made when the file is made (no expansion yet: the
// shared expansion driver comes next, with the forward word the buckets
// already carry), and keys and values of up to extent_threshold bytes after
// their canonical form (extents come later).
//
// ## Views, holders and recovery
// Each CompactTable is a view attached to the file's registry of views
// (shm/registry.hpp, behind the arena, made with the file): its lock words
// name its slot, and its waits ask the registry about a holder that has
// held a word too long, which recovers a dead one through recover_view
// below before the word is released. Each view keeps its operation record
// (CompactOpRecord) in its slot's user words, as model/compact_record.pml
// has it:
//  - begin: the fields first, then the kind (a survivor that finds the kind
//    finds the fields);
//  - the new record (and a new overflow block) taken with the pool's note
//    protocol (record_pool.hpp), so a record taken is always named;
//  - under the lock, once the slot is known: the word before, the word
//    after, the record to free (the old one), and for a remove the chain's
//    last slot and the block it empties; the slot's offset is stored last;
//  - the commit (one slot store), the view's count, the version, the lock;
//  - after the lock: the old record (and block) freed with a note, then the
//    kind cleared.
// A recoverer (under the dead slot's liveness byte, so alone) settles the
// pool notes (exactly, when the dead view held the arena lock: nobody has
// changed the lists since), then releases that arena word; then:
//  - it holds the bucket's lock: the slot is compared with the record (a
//    store committed when the slot holds the word after, a remove when the
//    slot no longer holds the word before), a committed remove is finished
//    (the last slot, still naming the moved entry, cleared; the emptied
//    block unlinked);
//  - it does not: the slot's offset alone says whether the commit happened
//    (it is stored under the lock, and the lock is given back only after
//    the commit), since other writers may have changed the slot since;
//  - committed: the old record and block are freed unless already freed,
//    and the view's count is its count before plus the change; else the
//    new record and block are freed and the count is the count before;
//  - the kind cleared, then (if held) the version made even and the lock
//    released.
// Every step can run again: a recoverer that dies leaves the next one the
// same decisions (notes are settled before the arena word goes, a freed
// note is cleared under the arena lock taken as the dead view).
//
// Counts: the table's size is the sum of every slot's delta (set by its
// owner under the bucket lock after the commit, or by its recoverer), so no
// death makes it wrong; the header's entry count word is not kept.
//
// ## The file
// A region (region.hpp) whose arena holds, as the first chunk carved, a
// 168-byte CompactHeader laid over the classic MapHeader: data_chunk_unit 0,
// which every classic opener refuses, and the compact fields at offset 32
// (magic, pool). Then the pool header, the bucket block and the count word,
// all carved at creation; records and overflow blocks come from the pool.
//
// ## Writers (insert-or-replace, remove), under the bucket's lock
// 1. A new record is taken from the pool and written whole while no slot
//    names it: nothing a reader could see.
// 2. The bucket's lock is taken (sequentially consistent compare-and-swap),
//    the bucket's chain walked with every slot word and link on it checked,
//    and each record whose tag matches the key's checked (its header, and
//    its place: a record boundary of its class in a page of the pool) before
//    its key is compared; records of other tags are passed over unread.
//    Damage throws, nothing is followed. A remove that finds nothing leaves
//    without touching the version.
// 3. begin_write: the version made odd, then a release fence.
// 4. ONE slot store commits: the key's slot swapped to the new record
//    (replace); the first empty slot set (insert; a full bucket first gets an
//    overflow block, written whole, holding its last record and the new one,
//    and the store of the link into the bucket's last slot is the commit); or
//    the last slot of the chain copied over the removed one (remove: the key
//    is gone, the last entry named twice), then the last slot cleared and an
//    overflow block left empty unlinked. Slots stay packed from slot 0, so a
//    reader stops at the first 0.
// 5. end_write (version to the next even value, release), lock given back.
// 6. Only then are the replaced or removed record and an unlinked block
//    given back to the pool: a reader still copying them sees the version
//    changed and retries.
//
// ## Readers (get), no lock and no store
// Read the version (acquire; odd: wait and retry), walk the slots (bucket
// words with atomic loads; overflow blocks and records with racy copies,
// since a freed one is rewritten by other writers), compare tags, then the
// stored hash bits and the key, copy the value, and validate: an acquire
// fence and the version unchanged. Until then everything is untrusted: every
// offset is checked against the arena, the walk is bounded, a record header
// is checked by read_record_header. Garbage under an unchanged version is
// damage, as is a version that never settles within the bounded retries:
// both go to the locked path, which reports the one and waits out the other.
//
// Lock order: a bucket, then (for an overflow block) the pool's arena lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "map/compact/compact_format.hpp"
#include "map/compact/record_pool.hpp"
#include "shm/region.hpp"
#include "shm/registry.hpp"

namespace fennowick::compact {

// The compact layout's map header: laid over the classic MapHeader (the
// first chunk of the arena, payload at arena offset 66, so its 8-byte fields
// lie at odd addresses: written once by the creator, read with memcpy).
struct [[gnu::packed]] CompactHeader {
  std::uint64_t scratch[2];          // the classic creator words; 0
  std::uint64_t bucket_chunks;       // 1: one block of buckets (no expansion yet)
  std::uint64_t buckets;             // buckets in the block, a power of two
  std::uint64_t magic;               // compact_layout_magic (classic files keep 0 here)
  std::uint64_t pool;                // arena offset of the PoolHeader
  std::uint64_t reserved_48;         // 0
  std::uint64_t bucket_block;        // arena offset of bucket 0, 64-aligned in memory
  std::uint64_t reserved_64[4];      // 0: the expansion's words go here
  std::uint64_t entry_count;         // arena offset of an 8-byte word, 0: the count is the registry slots' deltas
  std::uint8_t reserved_104[56];     // 0
  std::uint8_t data_chunk_unit;      // 0: not a classic map
  std::uint8_t reserved_161[7];      // 0
};
static_assert(sizeof(CompactHeader) == 168);
static_assert(offsetof(CompactHeader, bucket_chunks) == 16);
static_assert(offsetof(CompactHeader, buckets) == 24);
static_assert(offsetof(CompactHeader, magic) == 32);
static_assert(offsetof(CompactHeader, pool) == 40);
static_assert(offsetof(CompactHeader, bucket_block) == 56);
static_assert(offsetof(CompactHeader, entry_count) == 96);
static_assert(offsetof(CompactHeader, data_chunk_unit) == 160);

inline constexpr std::uint64_t overflow_block_bytes = sizeof(OverflowBlock);

// A view's operation record, laid over its registry slot's user words.
// Offsets are arena offsets; `slot`, `last` and `link` name slot words.
struct CompactOpRecord {
  std::int64_t delta;         // entries this slot's views added minus removed, ever
  std::uint64_t kind;         // cop_none, cop_store, cop_remove
  std::uint64_t bucket;       // the bucket the operation locks
  std::uint64_t slot;         // the slot word of the commit; 0 until known (under the lock)
  std::uint64_t before;       // that word before the commit
  std::uint64_t after;        // that word after it (a remove: the moved word, or 0)
  std::uint64_t fresh;        // the new record: an allocation note (record_pool.hpp)
  std::uint64_t fresh_size;
  std::uint64_t fresh_block;  // a new overflow block: an allocation note
  std::uint64_t old;          // the record to free after the commit; a release note once freeing
  std::uint64_t old_size;
  std::uint64_t old_block;    // the overflow block a remove empties: likewise
  std::uint64_t link;         // the word linking old_block
  std::uint64_t last;         // a remove: the chain's last slot word
  std::int64_t delta_before;  // delta when the operation began
  std::int64_t change;        // what the commit does to the count: +1, 0, -1
  std::uint64_t reserved[8];
};
static_assert(sizeof(CompactOpRecord) == sizeof(RegistrySlot::user));
static_assert(offsetof(CompactOpRecord, kind) == 8);
static_assert(offsetof(CompactOpRecord, slot) == 24);
static_assert(offsetof(CompactOpRecord, fresh) == 48);
static_assert(offsetof(CompactOpRecord, old) == 72);
static_assert(offsetof(CompactOpRecord, change) == 120);
inline constexpr std::uint64_t cop_none = 0, cop_store = 1, cop_remove = 2;

class CompactTable {
public:
  struct Shape {
    unsigned bucket_bits = 10;         // 2^bucket_bits buckets, at most 2^32
    std::uint64_t arena_bytes = 1 << 26;
    const char *dir = nullptr;         // where the file goes; null: temporary_directory()
  };
  // Creates a file and a table in it; `name` receives the file's path.
  // Throws bad_argument for a shape that cannot work, the region's or the
  // arena's failure kind otherwise (nothing is left behind).
  CompactTable(std::string &name, const Shape &shape);
  // Opens the table in the file `name` (another view of it). Throws
  // not_a_map / cut_short for a file that is no compact table, damaged for
  // one whose header names places outside the arena.
  explicit CompactTable(const std::string &name);
  ~CompactTable();
  CompactTable(const CompactTable &) = delete;
  CompactTable &operator=(const CompactTable &) = delete;

  enum class Stored { inserted, replaced };
  // Stores value under key (replacing a stored value). Throws bad_argument
  // when the record would need an extent, arena_full / file_space when the
  // pool has no room (the table is then unchanged), damaged.
  Stored insert(std::string_view key, std::string_view value, std::uint64_t hash);
  // The value stored under key, restored to the bytes given to insert.
  bool get(std::string_view key, std::uint64_t hash, std::string &out);
  bool remove(std::string_view key, std::uint64_t hash);
  std::uint64_t size() const noexcept;

  const std::string &path() const noexcept { return path_; }
  unsigned char *arena() const noexcept { return base_; }
  std::uint64_t arena_used() const noexcept;                 // the arena's bump: bytes carved
  std::uint64_t bucket_offset(std::uint64_t hash) const noexcept;
  const RecordPool &pool() const noexcept { return pool_; }
  HolderId holder() const noexcept { return registry_.holder(); }
  // Every record and overflow block a slot names, bucket by bucket (checks
  // and tests: the walk takes each bucket's lock).
  std::vector<std::uint64_t> named_records();

private:
  struct Chain;
  struct Found;
  class Op;
  friend class Op;
  CompactOpRecord &record() const noexcept;
  static void recover_slot(void *self, HolderId holder, RegistrySlot &slot);
  void recover_view(HolderId holder, CompactOpRecord &r);
  void settle_notes(CompactOpRecord &r, bool dead_holds_arena);
  std::uint64_t *slot_word(std::uint64_t off) const;
  CompactBucket &bucket_at(std::uint64_t off) const;
  void attach();
  void own_slot_after_fork();
  void create(std::string &name, const Shape &shape);
  void open(const std::string &name);
  void check_header();
  CompactBucket &bucket(std::uint64_t hash) const noexcept;
  Chain gather(CompactBucket &b) const;
  Found find(const Chain &chain, std::string_view body, std::uint8_t form, std::uint64_t hash) const;
  std::uint64_t *plan_append(CompactBucket &b, const Chain &chain, std::uint64_t word, CompactOpRecord &r);
  std::uint64_t write_record(std::string_view key, std::string_view value, std::uint64_t hash, std::uint64_t size,
                             std::uint64_t *fresh);
  LockWait bucket_wait() noexcept;
  enum class Peek { hit, miss, garbage };
  [[gnu::no_sanitize("thread")]] Peek peek(CompactBucket &b, std::string_view body, std::uint8_t form,
                                           std::uint64_t hash, std::string &out) const;
  [[gnu::no_sanitize("thread")]] bool look(std::uint64_t w, std::string_view body, std::uint8_t form,
                                           std::uint64_t hash, std::string &out, bool &match) const;
  bool get_locked(CompactBucket &b, std::string_view body, std::uint8_t form, std::uint64_t hash, std::string &out);

  unsigned char *base_ = nullptr;
  file_handle_t file_ = invalid_file;
  mapping_handle_t mapping_ = invalid_mapping;
  std::string path_;
  std::uint64_t limit_ = 0;     // the arena's size: no offset at or past it is followed
  std::uint64_t buckets_ = 0;
  CompactBucket *table_ = nullptr;
  std::uint64_t *count_ = nullptr;
  RecordPool pool_;
  Registry registry_;
  std::uint64_t epoch_ = 0;  // fork_epoch() when the slot was claimed
  // The view's lane: its one operation record is written by one thread at a
  // time (process-local; taken before any bucket, as spin_lock.hpp orders).
  std::mutex lane_;
};

}  // namespace fennowick::compact
