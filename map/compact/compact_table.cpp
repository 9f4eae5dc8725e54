// CompactTable: creation and opening of the file, the locked writers and the
// lock-free readers. The protocol is written up in compact_table.hpp.
#include "map/compact/compact_table.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "map/bucket_version.hpp"
#include "shm/arena.hpp"
#include "shm/crash_point.hpp"
#include "shm/errors.hpp"
#include "shm/offset.hpp"
#include "shm/spin_lock.hpp"

namespace fennowick::compact {

namespace bv = bucket_version;
using u64 = std::uint64_t;

namespace {

// Attempts before the locked path, as optimistic_read.cpp: a writer holds a
// bucket for well under a microsecond, so a reader that keeps failing meets
// a writer that is descheduled (or dead, or damage).
constexpr int optimistic_attempts = 64;

// ---- versions (bucket_version.hpp's values; a compact bucket's version word
// is always a version, never an old writer's address) ----

std::atomic_ref<u64> version_of(CompactBucket &b) noexcept { return std::atomic_ref<u64>(b.version); }

void begin_write(CompactBucket &b) noexcept {
  auto w = version_of(b);
  const u64 v = w.load(std::memory_order_relaxed);
  w.store(v | bv::tag | 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}
void end_write(CompactBucket &b) noexcept {
  auto w = version_of(b);
  const u64 next = (w.load(std::memory_order_relaxed) | bv::tag | 1) + 1;
  w.store(next == 0 ? bv::tag : next, std::memory_order_release);
}

// The bucket's lock, named by the view's holder id (a waiter asks the
// registry about a holder that keeps it, and recovers a dead one), and,
// once begun, the version's odd window; the window is closed before the
// lock is given back.
class BucketWrite {
public:
  BucketWrite(CompactBucket &b, const LockWait &how) : lock_(checked(b).lock, how), b_(b) { FENNOWICK_CRASH_POINT(); }
  ~BucketWrite() {
    if (begun_) {
      end_write(b_);
      FENNOWICK_CRASH_POINT();
    }
    lock_.unlock();
    FENNOWICK_CRASH_POINT();
  }
  void begin() noexcept {
    if (!begun_) begin_write(b_);
    begun_ = true;
    FENNOWICK_CRASH_POINT();
  }
  BucketWrite(const BucketWrite &) = delete;
  BucketWrite &operator=(const BucketWrite &) = delete;

private:
  // A lock word no writer makes would be waited on for ever.
  static CompactBucket &checked(CompactBucket &b) {
    if (!lock_values<u64>::valid(std::atomic_ref<u64>(b.lock).load(std::memory_order_relaxed)))
      throw_damaged("bucket lock word invalid");
    return b;
  }
  SpinGuard<u64> lock_;
  CompactBucket &b_;
  bool begun_ = false;
};

std::atomic_ref<u64> word_at(u64 *w) noexcept { return std::atomic_ref<u64>(*w); }

// One store of an operation record's field, then a place to die. Release
// stores keep the record's stores in program order for whoever reads them
// after finding this view dead (a dead process's stores all reach memory).
void note(u64 &field, u64 v) noexcept {
  std::atomic_ref<u64>(field).store(v, std::memory_order_release);
  FENNOWICK_CRASH_POINT();
}
u64 seen(const u64 &field) noexcept {
  return std::atomic_ref<const u64>(field).load(std::memory_order_seq_cst);
}

[[noreturn]] void refuse_extent(u64 key_len, u64 value_len) {
  throw argument_error(ErrorKind::bad_argument,
                       "entry too large for an inline record (key " + std::to_string(key_len) + " and value " +
                           std::to_string(value_len) + " bytes stored): values above " +
                           std::to_string(extent_threshold) + " bytes need extents, not built yet");
}

}  // namespace

// The slot words of a bucket's chain, checked, in order (under its lock).
struct CompactTable::Chain {
  std::vector<u64 *> words;      // each names a record, in the order a reader meets them
  u64 *link = nullptr;           // the word that links the last overflow block, or null
  u64 last_block = 0;            // that block's offset
  unsigned last_block_used = 0;  // its record slots in use
};

struct CompactTable::Found {
  std::size_t index = 0;
  bool found = false;
  RecordView view;  // the found record's header, checked
};

// The view's operation record for one write: begun with its fields before
// its kind, ended by clearing the kind. Left by an exception before the
// commit, it gives back what it took (the new record, a new block); after
// the commit, the old record stays out of use (the damage that threw is
// reported, not compounded).
class CompactTable::Op {
public:
  Op(CompactTable &t, u64 kind, u64 bucket, u64 fresh_size)
      : t_(t), lane_(t.lane_), r_(t.record()), context_(t.holder(), &t.registry_) {
    CompactOpRecord &r = r_;
    for (u64 *f : {&r.slot, &r.before, &r.after, &r.fresh, &r.fresh_block, &r.old, &r.old_size, &r.old_block,
                   &r.link, &r.last})
      std::atomic_ref<u64>(*f).store(0, std::memory_order_relaxed);
    std::atomic_ref<u64>(r.bucket).store(bucket, std::memory_order_relaxed);
    std::atomic_ref<u64>(r.fresh_size).store(fresh_size, std::memory_order_relaxed);
    std::atomic_ref<std::int64_t>(r.delta_before).store(r.delta, std::memory_order_relaxed);
    std::atomic_ref<std::int64_t>(r.change).store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    FENNOWICK_CRASH_POINT();
    note(r.kind, kind);
  }
  ~Op() {
    if (ended_) return;
    CompactOpRecord &r = r_;
    if (!committed_) {
      try {
        if (const u64 f = seen(r.fresh); f & note_taken) t_.pool_.release(f & ~note_bits, r.fresh_size, &r.fresh);
        if (const u64 f = seen(r.fresh_block); f & note_taken)
          t_.pool_.release(f & ~note_bits, overflow_block_bytes, &r.fresh_block);
      } catch (...) {
        // a pool found damaged on the way out: the records stay out of use
      }
    }
    note(r.kind, cop_none);
  }
  CompactOpRecord &record() noexcept { return r_; }
  void committed(std::int64_t change) noexcept {
    committed_ = true;
    note(reinterpret_cast<u64 &>(r_.delta), static_cast<u64>(r_.delta_before + change));
  }
  void end() noexcept {
    note(r_.kind, cop_none);
    ended_ = true;
  }
  Op(const Op &) = delete;
  Op &operator=(const Op &) = delete;

private:
  CompactTable &t_;
  std::lock_guard<std::mutex> lane_;  // one record per view: its threads write one at a time
  CompactOpRecord &r_;
  LockContextScope context_;
  bool committed_ = false, ended_ = false;
};

// ---- the file ---------------------------------------------------------------

CompactTable::CompactTable(std::string &name, const Shape &shape) {
  try {
    create(name, shape);
  } catch (...) {
    registry_.close();
    if (base_) region_close(base_, file_, mapping_);
    if (!path_.empty()) ::unlink(path_.c_str());
    throw;
  }
}

CompactTable::CompactTable(const std::string &name) {
  try {
    open(name);
  } catch (...) {
    registry_.close();
    if (base_) region_close(base_, file_, mapping_);
    throw;
  }
}

CompactTable::~CompactTable() {
  registry_.close();
  if (base_) region_close(base_, file_, mapping_);
}

namespace {
[[noreturn]] void region_failed(const char *fallback) {
  const ErrorKind kind = last_error_kind();
  throw map_error(kind != ErrorKind::unknown ? kind : ErrorKind::mapping, last_error() ? last_error() : fallback,
                  last_error_errno());
}
unsigned char *carve(unsigned char *base, u64 n) {
  void *p = arena_alloc_block(base, n);
  if (p == nullptr) throw map_error(arena_failure_kind(errno), last_error() ? last_error() : "out of memory");
  return static_cast<unsigned char *>(p);
}
}  // namespace

void CompactTable::create(std::string &name, const Shape &shape) {
  if (shape.bucket_bits > 32) throw argument_error(ErrorKind::bad_argument, "at most 2^32 buckets");
  const u64 n = u64{1} << shape.bucket_bits;
  if (shape.arena_bytes == 0 || shape.arena_bytes / 64 < n + 64)
    throw argument_error(ErrorKind::bad_argument, "arena too small for the bucket table");
  record_error(0, nullptr);
  base_ = shape.dir ? region_create_in(shape.dir, shape.arena_bytes, 0, file_, mapping_, &path_)
                    : region_open(shape.arena_bytes, nullptr, 0, file_, mapping_, &path_);
  if (base_ == nullptr) region_failed("cannot create the map file");
  limit_ = arena_header(base_)->arena_size;
  if (!Registry::create(base_, file_, mapping_))
    throw map_error(ErrorKind::file_space, last_error() ? last_error() : "cannot make the registry of views");
  unsigned char *header = arena_alloc_chunks(base_, 1, unit_map_header);
  if (header == nullptr) throw map_error(arena_failure_kind(errno), last_error() ? last_error() : "out of memory");
  if (offset_of(base_, header) + 2 != map_header_offset) throw_damaged("map header not the first chunk");

  CompactHeader h{};
  h.bucket_chunks = 1;
  h.buckets = n;
  h.magic = compact_layout_magic;
  h.pool = RecordPool::create(base_);
  unsigned char *block = carve(base_, n * sizeof(CompactBucket) + 64);
  block += (64 - reinterpret_cast<std::uintptr_t>(block) % 64) % 64;
  std::memset(block, 0, n * sizeof(CompactBucket));
  h.bucket_block = offset_of(base_, block);
  unsigned char *count = carve(base_, 8);  // kept for the format; the count is the slots' deltas
  std::memset(count, 0, 8);
  h.entry_count = offset_of(base_, count);
  // The header last: a file whose creator died before this has no map in it.
  std::memcpy(base_ + map_header_offset, &h, sizeof h);
  check_header();
  attach();
  name = path_;
}

// Joins the registry of views: a slot of its own (dead views' slots are
// recovered on the way, through recover_slot), whose user words are this
// view's operation record.
void CompactTable::attach() {
  if (!registry_.open(base_, file_, path_)) throw_damaged("compact map file without a registry of views");
  registry_.set_map_recovery(&CompactTable::recover_slot, this);
  registry_.attach();
  epoch_ = fork_epoch();
}

// A forked child shares the view object but not its slot (the fork handler
// has forgotten the parent's pin): it claims a slot of its own before its
// first lock.
void CompactTable::own_slot_after_fork() {
  if (epoch_ == fork_epoch()) return;
  registry_.forget_after_fork();
  registry_.attach();
  epoch_ = fork_epoch();
}

CompactOpRecord &CompactTable::record() const noexcept {
  return *reinterpret_cast<CompactOpRecord *>(registry_.own_slot()->user);
}

void CompactTable::open(const std::string &name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) throw map_error(ErrorKind::not_found, "cannot look at the map file", errno, name);
  if (!S_ISREG(st.st_mode)) throw map_error(ErrorKind::not_a_map, "not a map file: not a regular file");
  if (static_cast<u64>(st.st_size) < region_overhead)
    throw map_error(ErrorKind::cut_short, "not a map file: too short for its headers");
  record_error(0, nullptr);
  base_ = region_open(static_cast<u64>(st.st_size), name.c_str(), 0, file_, mapping_);
  if (base_ == nullptr) region_failed("cannot open the map file");
  path_ = name;
  limit_ = arena_header(base_)->arena_size;
  check_header();
  attach();
}

// Nothing of the header is trusted before it has been checked.
void CompactTable::check_header() {
  auto not_compact = [](const char *what) {
    throw map_error(ErrorKind::not_a_map, std::string("not a compact map file: ") + what);
  };
  if (limit_ < map_header_offset + sizeof(CompactHeader)) not_compact("too small for a map header");
  if (base_[map_header_offset - 1] != unit_map_header) not_compact("no map header at its place");
  CompactHeader h;
  std::memcpy(&h, base_ + map_header_offset, sizeof h);
  if (h.magic != compact_layout_magic || h.data_chunk_unit != 0 || arena_header(base_)->data_unit != 0)
    not_compact("no compact layout magic");
  if (h.bucket_chunks != 1 || !std::has_single_bit(h.buckets) || h.buckets > (u64{1} << 32) ||
      h.buckets > limit_ / sizeof(CompactBucket))
    throw_damaged("bucket count invalid");
  auto inside = [&](u64 off, u64 len) { return off % 8 == 0 && off >= arena_header_size && off <= limit_ && len <= limit_ - off; };
  if (!inside(h.bucket_block, h.buckets * sizeof(CompactBucket)) ||
      reinterpret_cast<std::uintptr_t>(base_ + h.bucket_block) % 64 != 0)
    throw_damaged("bucket block outside the arena");
  if (!inside(h.entry_count, 8)) throw_damaged("entry count outside the arena");
  pool_ = RecordPool(base_, limit_, h.pool);
  buckets_ = h.buckets;
  table_ = reinterpret_cast<CompactBucket *>(base_ + h.bucket_block);
  count_ = reinterpret_cast<u64 *>(base_ + h.entry_count);
}

// The sum of every slot's delta: each changes only under its owner's bucket
// lock after a commit, or by its recoverer, so the sum is exact once no
// operation is under way.
u64 CompactTable::size() const noexcept {
  if (!registry_.present()) return 0;
  std::int64_t sum = 0;
  for (std::uint32_t i = 0; i < registry_slots; ++i) {
    const auto *r = reinterpret_cast<const CompactOpRecord *>(registry_.slot(i)->user);
    sum = static_cast<std::int64_t>(static_cast<u64>(sum) +
                                    static_cast<u64>(std::atomic_ref<const std::int64_t>(r->delta).load(
                                        std::memory_order_seq_cst)));
  }
  return sum < 0 ? 0 : static_cast<u64>(sum);
}

u64 CompactTable::arena_used() const noexcept {
  return std::atomic_ref<u64>(*reinterpret_cast<u64 *>(base_ + offsetof(ArenaHeader, bump)))
      .load(std::memory_order_relaxed);
}

CompactBucket &CompactTable::bucket(u64 hash) const noexcept { return table_[hash & (buckets_ - 1)]; }
u64 CompactTable::bucket_offset(u64 hash) const noexcept { return offset_of(base_, &bucket(hash)); }

// ---- the locked side ------------------------------------------------------------

// Walks the chain under the bucket's lock, checking every slot word and
// link; damage throws before anything is followed. Records are not read
// here: find reads those whose tag matches, so that a writer passes over
// other keys as a reader does, without touching their lines.
CompactTable::Chain CompactTable::gather(CompactBucket &b) const {
  Chain c;
  auto take_record = [&](u64 *slot, u64 w) {
    if (slot_offset(w) >= limit_) throw_damaged("slot word outside the arena");
    c.words.push_back(slot);
  };
  u64 link = 0;
  for (unsigned i = 0; i < bucket_slots; ++i) {
    const u64 w = word_at(&b.slots[i]).load(std::memory_order_relaxed);
    if (slot_empty(w)) break;
    if (!slot_well_formed(w)) throw_damaged("slot word invalid");
    if (slot_is_overflow(w)) {
      if (i != bucket_slots - 1) throw_damaged("overflow link before the bucket's last slot");
      link = w;
      c.link = &b.slots[i];
    } else {
      take_record(&b.slots[i], w);
    }
  }
  // Under the lock the bucket's entries are all counted and none can go, so
  // a chain of more blocks than the count fills is a cycle or damage.
  // (Computed only for chains of more than a few blocks: size() sums the
  // slots' counts, and a view dead before its count is recovered makes it
  // short by one.)
  u64 max_blocks = 4;
  for (u64 blocks = 0; link != 0; ++blocks) {
    const u64 off = slot_offset(link);
    if (blocks == 4) max_blocks = (size() + registry_slots) / overflow_slots + 1;
    if (!pool_.valid_record(off, class_of(overflow_block_bytes)) || blocks >= max_blocks)
      throw_damaged("overflow link invalid");
    u64 *words = reinterpret_cast<u64 *>(base_ + off);
    c.last_block = off;
    c.last_block_used = 0;
    link = 0;
    for (unsigned i = 0; i < overflow_slots; ++i) {
      const u64 w = word_at(&words[i]).load(std::memory_order_relaxed);
      if (slot_empty(w)) break;
      if (!slot_well_formed(w) || slot_is_overflow(w)) throw_damaged("slot word invalid");
      take_record(&words[i], w);
      ++c.last_block_used;
    }
    const u64 next = word_at(&words[overflow_slots]).load(std::memory_order_relaxed);
    if (next != 0) {
      if (c.last_block_used != overflow_slots || !slot_is_overflow(next) || !slot_well_formed(next))
        throw_damaged("overflow link invalid");
      link = next;
      c.link = &words[overflow_slots];
    }
  }
  if (c.link != nullptr && c.last_block_used == 0) throw_damaged("empty overflow block linked");
  return c;
}

// The key's slot in the chain, under the bucket's lock. Each record whose
// tag matches is checked (its header, and that it is a record of its class
// in a page of the pool) before its key is compared.
CompactTable::Found CompactTable::find(const Chain &chain, std::string_view body, std::uint8_t form, u64 hash) const {
  for (std::size_t i = 0; i < chain.words.size(); ++i) {
    const u64 w = word_at(chain.words[i]).load(std::memory_order_relaxed);
    if (slot_tag(w) != tag_of(hash)) continue;
    const u64 off = slot_offset(w);
    const auto v = read_record_header(base_ + off, limit_ - off);
    if (!v || v->extent || v->cache || !form_valid(v->key_form) || !form_valid(v->value_form) ||
        !pool_.valid_record(off, class_of(v->size)))
      throw_damaged("record header invalid");
    if (v->hash_lo != static_cast<std::uint32_t>(hash) || v->key_form != form || v->key_len != body.size()) continue;
    if (std::memcmp(base_ + off + v->key_at, body.data(), body.size()) == 0) return {i, true, *v};
  }
  return {};
}

// Under the lock, before the version's window: where `word` goes, recorded
// (the word before and after the commit, a new block taken and filled
// while nothing names it), the slot's offset last. Returns the slot word.
u64 *CompactTable::plan_append(CompactBucket &b, const Chain &chain, u64 word, CompactOpRecord &r) {
  auto fresh_block = [&](u64 first, u64 second) {
    const u64 off = pool_.allocate(overflow_block_bytes, &r.fresh_block);
    u64 *words = reinterpret_cast<u64 *>(base_ + off);
    for (unsigned i = 0; i <= overflow_slots; ++i) word_at(&words[i]).store(0, std::memory_order_relaxed);
    word_at(&words[0]).store(first, std::memory_order_relaxed);
    word_at(&words[1]).store(second, std::memory_order_relaxed);
    FENNOWICK_CRASH_POINT();
    return overflow_slot(off);
  };
  u64 *at = nullptr, after = word;
  if (chain.link == nullptr) {
    const std::size_t used = chain.words.size();
    if (used < bucket_slots) {
      at = &b.slots[used];
    } else {
      // Five records: the last one moves into a new block with the new one,
      // and the link replaces it (the commit; readers meet the block whole).
      at = &b.slots[bucket_slots - 1];
      after = fresh_block(word_at(at).load(std::memory_order_relaxed), word);
    }
  } else {
    u64 *words = reinterpret_cast<u64 *>(base_ + chain.last_block);
    at = chain.last_block_used < overflow_slots ? &words[chain.last_block_used] : &words[overflow_slots];
    if (chain.last_block_used == overflow_slots) after = fresh_block(word, 0);
  }
  note(r.before, word_at(at).load(std::memory_order_relaxed));
  note(r.after, after);
  note(reinterpret_cast<u64 &>(r.change), 1);
  note(r.slot, offset_of(base_, at));
  return at;
}

u64 CompactTable::write_record(std::string_view key, std::string_view value, u64 hash, u64 size, u64 *fresh) {
  const Canonical k = canonical(key), v = canonical(value);
  const u64 off = pool_.allocate(size, fresh);
  unsigned char *r = base_ + off;
  const u64 at = write_record_header(r, hash, k.form, v.form, k.body.size(), v.body.size(), false, false);
  std::memcpy(r + at, k.body.data(), k.body.size());
  std::memcpy(r + at + k.body.size(), v.body.data(), v.body.size());
  const u64 end = at + k.body.size() + v.body.size();
  std::memset(r + end, 0, size - end);
  FENNOWICK_CRASH_POINT();  // the record's bytes, named by nothing yet
  return off;
}

LockWait CompactTable::bucket_wait() noexcept {
  return LockWait{.holder = registry_.holder(), .check = registry_.present() ? &registry_ : nullptr};
}

CompactTable::Stored CompactTable::insert(std::string_view key, std::string_view value, u64 hash) {
  const Canonical k = canonical(key), v = canonical(value);
  if (v.body.size() > extent_threshold) refuse_extent(k.body.size(), v.body.size());
  const u64 size = record_size(k.body.size(), v.body.size(), false);
  if (size > largest_record) refuse_extent(k.body.size(), v.body.size());
  own_slot_after_fork();
  CompactBucket &b = bucket(hash);
  Op op(*this, cop_store, offset_of(base_, &b), size);
  CompactOpRecord &r = op.record();
  const u64 record = write_record(key, value, hash, size, &r.fresh);
  const u64 word = record_slot(hash, record);
  bool replaced = false;
  {
    BucketWrite write(b, bucket_wait());
    const Chain chain = gather(b);
    const Found f = find(chain, k.body, k.form, hash);
    u64 *at = nullptr;
    if (f.found) {
      at = chain.words[f.index];
      const u64 before = word_at(at).load(std::memory_order_relaxed);
      note(r.before, before);
      note(r.after, word);
      note(r.old_size, f.view.size);
      note(r.old, slot_offset(before));
      note(r.slot, offset_of(base_, at));
      replaced = true;
    } else {
      at = plan_append(b, chain, word, r);
    }
    write.begin();
    word_at(at).store(seen(r.after), std::memory_order_relaxed);  // the commit
    FENNOWICK_CRASH_POINT();
    op.committed(replaced ? 0 : 1);
  }
  if (replaced) pool_.release(seen(r.old), seen(r.old_size), &r.old);
  op.end();
  return replaced ? Stored::replaced : Stored::inserted;
}

bool CompactTable::remove(std::string_view key, u64 hash) {
  const Canonical k = canonical(key);
  own_slot_after_fork();
  CompactBucket &b = bucket(hash);
  Op op(*this, cop_remove, offset_of(base_, &b), 0);
  CompactOpRecord &r = op.record();
  {
    BucketWrite write(b, bucket_wait());
    const Chain chain = gather(b);
    const Found f = find(chain, k.body, k.form, hash);
    if (!f.found) return false;
    u64 *hole = chain.words[f.index];
    u64 *last = chain.words.back();
    const u64 before = word_at(hole).load(std::memory_order_relaxed);
    note(r.before, before);
    note(r.after, hole != last ? word_at(last).load(std::memory_order_relaxed) : 0);
    note(r.last, offset_of(base_, last));
    note(r.old_size, f.view.size);
    note(r.old, slot_offset(before));
    // A block whose only record moves out is unlinked; the slots before it
    // stay full, so the chain stays packed.
    const bool unlink = chain.link != nullptr && chain.last_block_used == 1;
    if (unlink) {
      note(r.link, offset_of(base_, chain.link));
      note(r.old_block, chain.last_block);
    }
    note(reinterpret_cast<u64 &>(r.change), static_cast<u64>(-1));
    note(r.slot, offset_of(base_, hole));
    write.begin();
    if (hole != last) {
      word_at(hole).store(seen(r.after), std::memory_order_relaxed);  // the commit: the last entry named twice
      FENNOWICK_CRASH_POINT();
    }
    word_at(last).store(0, std::memory_order_relaxed);  // the commit when the hole was the last slot
    FENNOWICK_CRASH_POINT();
    if (unlink) {
      word_at(chain.link).store(0, std::memory_order_relaxed);
      FENNOWICK_CRASH_POINT();
    }
    op.committed(-1);
  }
  pool_.release(seen(r.old), seen(r.old_size), &r.old);
  if (const u64 block = seen(r.old_block)) pool_.release(block, overflow_block_bytes, &r.old_block);
  op.end();
  return true;
}

bool CompactTable::get_locked(CompactBucket &b, std::string_view body, std::uint8_t form, u64 hash,
                              std::string &out) {
  own_slot_after_fork();
  LockContextScope context(registry_.holder(), &registry_);
  BucketWrite hold(b, bucket_wait());  // never begun: a reader changes nothing
  const Chain chain = gather(b);
  const Found f = find(chain, body, form, hash);
  if (!f.found) return false;
  const RecordView &v = f.view;
  const unsigned char *r = base_ + slot_offset(word_at(chain.words[f.index]).load(std::memory_order_relaxed));
  out.resize(restored_size(v.value_len, v.value_form));
  std::memcpy(out.data() + prefix_size(v.value_form), r + v.value_at, v.value_len);
  restore_frame(reinterpret_cast<unsigned char *>(out.data()), v.value_len, v.value_form);
  return true;
}

// ---- recovery of a dead view (the protocol: compact_table.hpp) ----------------

void CompactTable::recover_slot(void *self, HolderId holder, RegistrySlot &slot) {
  static_cast<CompactTable *>(self)->recover_view(holder, *reinterpret_cast<CompactOpRecord *>(slot.user));
}

// A slot word the record names: inside the arena, 8-aligned. (What it holds
// is compared, never followed.)
u64 *CompactTable::slot_word(u64 off) const {
  if (off == 0 || off % 8 != 0 || off < arena_header_size || off > limit_ - 8)
    throw_damaged("operation record names no slot word");
  return reinterpret_cast<u64 *>(base_ + off);
}

CompactBucket &CompactTable::bucket_at(u64 off) const {
  const u64 first = offset_of(base_, table_);
  if (off < first || (off - first) % sizeof(CompactBucket) != 0 || (off - first) / sizeof(CompactBucket) >= buckets_)
    throw_damaged("operation record names no bucket");
  return table_[(off - first) / sizeof(CompactBucket)];
}

// The pool notes of the record, made exact before the dead view's arena
// word goes (record_pool.hpp): afterwards a taken note names a record the
// view took, a bare release note one it has still to free, and 0 nothing.
void CompactTable::settle_notes(CompactOpRecord &r, bool dead_holds_arena) {
  const u64 fresh_size = seen(r.fresh_size), old_size = seen(r.old_size);
  auto pushed = [&](u64 x, u64 size) { return !dead_holds_arena || pool_.still_free(x, size); };
  auto taking = [&](u64 &n, u64 size) {
    const u64 v = seen(n), x = v & ~note_bits;
    if (v == 0 || (v & note_taken)) return;
    if (v & note_releasing) note(n, pushed(x, size) ? 0 : (x | note_taken));
    else note(n, dead_holds_arena && !pool_.still_free(x, size) ? (x | note_taken) : 0);
  };
  auto freeing = [&](u64 &n, u64 size) {
    const u64 v = seen(n), x = v & ~note_bits;
    if (v & note_releasing) note(n, pushed(x, size) ? 0 : x);
  };
  taking(r.fresh, fresh_size);
  taking(r.fresh_block, overflow_block_bytes);
  freeing(r.old, old_size);
  freeing(r.old_block, overflow_block_bytes);
}

void CompactTable::recover_view(HolderId holder, CompactOpRecord &r) {
  const u64 kind = seen(r.kind);
  if (kind == cop_none) return;
  if (kind != cop_store && kind != cop_remove) throw_damaged("operation record of unknown kind");
  std::uint32_t &arena_lock = arena_lock_word(base_);
  const auto arena_mine = lock_values<std::uint32_t>::of(holder);
  const bool dead_holds_arena = std::atomic_ref<std::uint32_t>(arena_lock).load(std::memory_order_seq_cst) == arena_mine;
  settle_notes(r, dead_holds_arena);
  if (dead_holds_arena) {
    auto expected = arena_mine;
    std::atomic_ref<std::uint32_t>(arena_lock).compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
  }
  CompactBucket &b = bucket_at(seen(r.bucket));
  const u64 mine = lock_values<u64>::of(holder);
  const bool holds = word_at(&b.lock).load(std::memory_order_seq_cst) == mine;
  const u64 slot = seen(r.slot);
  bool committed = slot != 0;
  if (committed && holds) {
    const u64 now = word_at(slot_word(slot)).load(std::memory_order_relaxed);
    committed = kind == cop_store ? now == seen(r.after) : now != seen(r.before);
  }
  if (holds) begin_write(b);
  if (committed && holds && kind == cop_remove) {
    // Finish the packing: the last slot still naming the moved entry is
    // cleared, and the block the remove emptied unlinked.
    const u64 last = seen(r.last), after = seen(r.after);
    if (last != slot && after != 0 && word_at(slot_word(last)).load(std::memory_order_relaxed) == after)
      note(*slot_word(last), 0);
    if (const u64 block = seen(r.old_block) & ~note_bits; block != 0 && seen(r.link) != 0) {
      u64 *link = slot_word(seen(r.link));
      if (word_at(link).load(std::memory_order_relaxed) == overflow_slot(block)) note(*link, 0);
    }
  }
  auto free_noted = [&](u64 &n, u64 size, bool taken_kind) {
    const u64 v = seen(n), x = v & ~note_bits;
    if (v == 0 || (taken_kind && !(v & note_taken))) return;
    pool_.release(x, size, &n, holder);
  };
  const auto before = static_cast<u64>(seen(reinterpret_cast<const u64 &>(r.delta_before)));
  if (committed) {
    free_noted(r.old, seen(r.old_size), false);
    free_noted(r.old_block, overflow_block_bytes, false);
    note(reinterpret_cast<u64 &>(r.delta), before + seen(reinterpret_cast<const u64 &>(r.change)));
  } else {
    free_noted(r.fresh, seen(r.fresh_size), true);
    free_noted(r.fresh_block, overflow_block_bytes, true);
    note(reinterpret_cast<u64 &>(r.delta), before);
  }
  note(r.kind, cop_none);
  if (holds) {
    end_write(b);
    u64 expected = mine;
    word_at(&b.lock).compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
  }
}

std::vector<u64> CompactTable::named_records() {
  LockContextScope context(registry_.holder(), &registry_);
  std::vector<u64> out;
  for (u64 i = 0; i < buckets_; ++i) {
    CompactBucket &b = table_[i];
    BucketWrite hold(b, bucket_wait());
    const Chain chain = gather(b);
    for (u64 *w : chain.words) out.push_back(slot_offset(word_at(w).load(std::memory_order_relaxed)));
    // The blocks of the chain: each link's target.
    u64 link = word_at(&b.slots[bucket_slots - 1]).load(std::memory_order_relaxed);
    while (slot_is_overflow(link)) {
      out.push_back(slot_offset(link));
      link = word_at(reinterpret_cast<u64 *>(base_ + slot_offset(link)) + overflow_slots).load(std::memory_order_relaxed);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the lock-free side ----------------------------------------------------------

// One record word met by an attempt: false for garbage, else true with
// `match` set when it is the key's record, whose value is then copied into
// `out` (the value's form appended, decoded only after validation). Not
// instrumented by ThreadSanitizer: it reads records that writers may be
// reusing (bucket_version.hpp's memory-model note).
[[gnu::no_sanitize("thread")]] bool CompactTable::look(u64 w, std::string_view body, std::uint8_t form, u64 hash,
                                                        std::string &out, bool &match) const {
  match = false;
  if (!slot_well_formed(w) || slot_is_overflow(w)) return false;
  if (slot_tag(w) != tag_of(hash)) return true;
  const u64 off = slot_offset(w);
  if (off >= limit_) return false;
  unsigned char head[sizeof(RecordHeader) + sizeof(LongLengths)];
  const u64 avail = limit_ - off;
  bv::racy_copy(head, base_ + off, avail < sizeof head ? avail : sizeof head);
  const auto v = read_record_header(head, avail);
  if (!v || v->extent || !on_record_boundary(off, v->size) || !form_valid(v->key_form) ||
      !form_valid(v->value_form))
    return false;
  if (v->hash_lo != static_cast<std::uint32_t>(hash) || v->key_form != form || v->key_len != body.size() ||
      !bv::racy_equal(base_ + off + v->key_at, body.data(), body.size()))
    return true;
  out.resize(restored_size(v->value_len, v->value_form));
  bv::racy_copy(out.data() + prefix_size(v->value_form), base_ + off + v->value_at, v->value_len);
  out.push_back(static_cast<char>(v->value_form));
  match = true;
  return true;
}

// One attempt: walks the bucket copying what it needs into private memory.
// Nothing read here is trusted until the caller has validated the version.
[[gnu::no_sanitize("thread")]] CompactTable::Peek CompactTable::peek(CompactBucket &b, std::string_view body,
                                                                      std::uint8_t form, u64 hash,
                                                                      std::string &out) const {
  bool match = false;
  u64 link = 0;
  for (unsigned i = 0; i < bucket_slots; ++i) {
    const u64 w = word_at(&b.slots[i]).load(std::memory_order_relaxed);
    if (slot_empty(w)) return Peek::miss;
    if (slot_is_overflow(w) && i == bucket_slots - 1 && slot_well_formed(w)) {
      link = w;
      break;
    }
    if (!look(w, body, form, hash, out, match)) return Peek::garbage;
    if (match) return Peek::hit;
  }
  // The bound gathers's, with a block to spare for inserts meanwhile (which
  // change the version): a walk of recycled blocks never goes round for long.
  u64 max_blocks = 5;
  for (u64 blocks = 0; link != 0; ++blocks) {
    const u64 off = slot_offset(link);
    if (blocks == 5) max_blocks = (size() + registry_slots) / overflow_slots + 2;
    if (off >= limit_ || limit_ - off < overflow_block_bytes || blocks >= max_blocks)
      return Peek::garbage;
    for (unsigned i = 0; i < overflow_slots; ++i) {
      const u64 w = bv::racy_load<u64>(base_ + off + 8 * i);
      if (slot_empty(w)) return Peek::miss;
      if (!look(w, body, form, hash, out, match)) return Peek::garbage;
      if (match) return Peek::hit;
    }
    link = bv::racy_load<u64>(base_ + off + 8 * overflow_slots);
    if (link != 0 && (!slot_is_overflow(link) || !slot_well_formed(link))) return Peek::garbage;
  }
  return Peek::miss;
}

bool CompactTable::get(std::string_view key, u64 hash, std::string &out) {
  const Canonical k = canonical(key);
  CompactBucket &b = bucket(hash);
  auto version = version_of(b);
  for (int attempt = 0; attempt < optimistic_attempts; ++attempt) {
    const u64 v1 = version.load(std::memory_order_acquire);
    if (!bv::stable(v1)) {
      bucket_version::pause_a_little(attempt);
      continue;
    }
    const Peek p = peek(b, k.body, k.form, hash, out);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (version.load(std::memory_order_relaxed) != v1) {
      ++bv::read_counters.retries;
      continue;
    }
    if (p == Peek::garbage) break;  // damage under a stable version: the locked path says so
    if (p == Peek::miss) return false;
    const auto form = static_cast<std::uint8_t>(out.back());
    out.pop_back();
    restore_frame(reinterpret_cast<unsigned char *>(out.data()), out.size() - restored_size(0, form), form);
    return true;
  }
  ++bv::read_counters.locked;
  return get_locked(b, k.body, k.form, hash, out);
}

}  // namespace fennowick::compact
