#include "map/check/checker.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>
#include <time.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "map/check/hash_rule.hpp"
#include "map/concurrent_hash_map.hpp"
#include "map/string/string_map.hpp"
#include "shm/allocator.hpp"
#include "shm/arena.hpp"
#include "shm/offset.hpp"
#include "shm/region.hpp"
#include "shm/registry.hpp"
#include "shm/spin_lock.hpp"

namespace fennowick {

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

struct Failed {
  std::string what;
  bool not_a_map = false;  // the file is no map at all, not a damaged one
};

[[noreturn]] void fail(std::string what) { throw Failed{std::move(what)}; }
[[noreturn]] void fail_not_a_map(std::string what) { throw Failed{std::move(what), true}; }

// Held locks listed one by one up to this many; a damaged file may claim
// every bucket is held, and the list is for a person to read.
constexpr std::size_t held_locks_listed = 1000;
static_assert(offsetof(OpRecord, count_delta) == 0);

class Walker {
public:
  Walker(const unsigned char *arena, u64 limit, CheckReport &r, std::vector<bool> &used)
      : a_(arena), limit_(limit), used_(used), r_(r) {
    used_.assign((limit + 7) / 8, false);
  }

  template <class T> T read(u64 off) const {
    if (off > limit_ || sizeof(T) > limit_ - off) fail("read outside the arena at offset " + std::to_string(off));
    return load<T>(a_ + off);
  }

  // Claim [off, off + len) for one thing; a byte claimed twice is an error.
  void claim(u64 off, u64 len, const char *what) {
    if (off > limit_ || len > limit_ - off) fail(std::string(what) + " outside the arena at offset " + std::to_string(off));
    const u64 first = off / 8, end = (off + len + 7) / 8;
    for (u64 u = first; u < end; ++u) {
      if (used_[u]) fail(std::string(what) + " at offset " + std::to_string(off) + " overlaps something else");
      used_[u] = true;
    }
    if (undo_ != nullptr) undo_->emplace_back(first, end);
  }

  // While a list is given, claims are recorded so that forget() takes them
  // back: a walk of a map that others change checks the chunks of one bucket
  // (or one free list) against each other and against the blocks that never
  // move, not against chunks that were freed and reused since.
  void record_claims(std::vector<std::pair<u64, u64>> *undo) { undo_ = undo; }
  void forget() {
    if (undo_ == nullptr) return;
    for (const auto &[first, end] : *undo_)
      for (u64 u = first; u < end; ++u) used_[u] = false;
    undo_->clear();
  }

  // A chunk named by its payload offset: header bytes must say `unit`.
  void chunk(u64 payload, std::uint8_t unit, const char *what) {
    if (payload < arena_header_size + 2) fail(std::string(what) + " offset " + std::to_string(payload) + " is too low");
    const u64 start = payload - 2;
    const std::uint8_t size = read<std::uint8_t>(start), u = read<std::uint8_t>(start + 1);
    if (u != unit || size != chunk_size_for(unit))
      fail(std::string(what) + " at offset " + std::to_string(payload) + " is not a chunk of unit " +
           std::to_string(unit));
    if (start + size > bump_) fail(std::string(what) + " at offset " + std::to_string(payload) + " lies beyond the carved space");
    claim(start, size, what);
  }

  u64 bump_ = 0;
  std::vector<std::pair<u64, u64>> *undo_ = nullptr;
  const unsigned char *a_;
  u64 limit_;
  std::vector<bool> &used_;
  CheckReport &r_;
};

u64 ceil_div(u64 a, u64 b) { return a / b + (a % b != 0); }

// Bytes of a key kept for telling keys of a bucket apart: a longer key is
// told apart by its hash and length as well.
constexpr std::size_t key_bytes_kept = 4096;

// Walk a string: returns its first `keep` bytes (for duplicate detection),
// checks links, and feeds every byte to `hash` when given.
std::string walk_string(Walker &w, u64 list_off, std::uint8_t unit, const char *what,
                        XXH3_state_t *hash = nullptr, std::size_t keep = key_bytes_kept) {
  const ChunkList l = w.read<ChunkList>(list_off);
  if (hash != nullptr) XXH3_64bits_reset(hash);
  if (l.links == 0) {
    if (l.count != 0) fail(std::string(what) + " of length " + std::to_string(l.count) + " has no chunks");
    return {};
  }
  if (l.per_link != unit) fail(std::string(what) + " has " + std::to_string(l.per_link) + " bytes per chunk, not " + std::to_string(unit));
  if (l.links != ceil_div(l.count, unit))
    fail(std::string(what) + " of length " + std::to_string(l.count) + " has " + std::to_string(l.links) + " chunks");
  std::string bytes;
  u64 lnk = l.first;
  for (u64 i = 0; i < l.links; ++i) {
    w.chunk(lnk, unit_link, "string link");
    const u64 payload = w.read<u64>(lnk);
    w.chunk(payload, unit, "string chunk");
    const u64 from = i * unit, n = l.count - from < unit ? l.count - from : unit;
    // The chunk was claimed whole: its n bytes lie in the arena.
    if (bytes.size() < keep) bytes.append(reinterpret_cast<const char *>(w.a_ + payload), n);
    if (hash != nullptr) XXH3_64bits_update(hash, w.a_ + payload, n);
    ++w.r_.data_chunks;
    lnk = w.read<u64>(lnk + 8);
  }
  return bytes;
}

bool settled_by_others(Liveness l) noexcept { return l == Liveness::dead || l == Liveness::gone; }

// Who holds the lock words of the file, and what the registry (and the
// kernel's locks through fd) say of them.
class Holders {
public:
  Holders(CheckReport &r, int fd) : fd(fd), r_(r) {}
  const RegistrySlot *slots = nullptr;
  int fd;

  // Records a held word of `width` bytes; returns the holder's liveness.
  Liveness held(const char *lock, u64 bucket, HolderId holder, int width = 8) {
    HeldLock h;
    h.lock = lock;
    h.bucket = bucket;
    h.holder = holder;
    if (holder != 0) {
      h.liveness = holder_liveness(fd, slots, holder, width);
      if (!(holder & legacy_pid_flag) && holder_slot(holder) < registry_slots) {
        h.slot = static_cast<std::int32_t>(holder_slot(holder));
        if (slots != nullptr && h.liveness != Liveness::gone) {
          h.pid = slots[holder_slot(holder)].pid;
          if (h.liveness == Liveness::alive) h.process_state = slot_process_state(slots[holder_slot(holder)]);
        }
      }
    }
    if (settled_by_others(h.liveness)) r_.needs_recovery = true;
    else r_.in_use = true;
    if (r_.held_locks.size() < held_locks_listed) r_.held_locks.push_back(h);
    else ++unlisted;
    return h.liveness;
  }

  std::string describe(HolderId holder, Liveness l) const {
    if (holder == 0) return "an unknown holder";
    if (holder & legacy_pid_flag) return "a process id of an earlier version (" + std::string(liveness_name(l)) + ")";
    std::string s = "holder " + std::to_string(holder) + " (slot " + std::to_string(holder_slot(holder));
    return s + ", " + liveness_name(l) + ")";
  }

  std::size_t unlisted = 0;

private:
  CheckReport &r_;
};

// The registry behind the arena: its place and header, the live slots and
// the exact entry count. Sets holders.slots.
void check_registry(const unsigned char *file, u64 file_size, u64 arena_size, CheckReport &r, Holders &holders,
                    bool &ops_under_way) {
  const unsigned char *arena = file + region_header_size;
  ArenaHeader ah;
  std::memcpy(&ah, arena, sizeof ah);
  const u64 at = registry_offset(arena);
  r.registry_offset = at;
  if (at == 0) return;  // made before registries: entry_count is the count
  r.registry_damaged = true;  // until the registry has passed
  if (at % page_size() != 0) fail("process registry at offset " + std::to_string(at) + " is not page aligned");
  if (at < region_header_size + arena_size) fail("process registry at offset " + std::to_string(at) + " lies inside the arena");
  if (file_size < registry_bytes || at > file_size - registry_bytes)
    fail("process registry at offset " + std::to_string(at) + " does not fit in the file");
  RegistryHeader rh;
  std::memcpy(&rh, file + at, sizeof rh);
  if (rh.magic != registry_magic) fail("process registry has no signature");
  if (rh.slot_count != registry_slots) fail("process registry has " + std::to_string(rh.slot_count) + " slots");
  if (rh.slot_size != sizeof(RegistrySlot)) fail("process registry slots are " + std::to_string(rh.slot_size) + " bytes");
  const auto *slots = reinterpret_cast<const RegistrySlot *>(file + at + sizeof(RegistryHeader));
  holders.slots = slots;
  MapSharedWords mw;
  std::memcpy(&mw, rh.user, sizeof mw);
  r.slots_used = mw.slots_used;
  if (mw.slots_used > registry_slots) fail("process registry counts " + std::to_string(mw.slots_used) + " slots used");

  for (u32 i = 0; i < registry_slots; ++i) {
    RegistrySlot s;
    std::memcpy(&s, slots + i, sizeof s);
    OpRecord rec;
    std::memcpy(&rec, s.user, sizeof rec);
    const u64 state = s.state & 0xff;
    if (!slot_state_valid(s.state))
      fail("registry slot " + std::to_string(i) + " has state " + std::to_string(s.state));
    if (rec.kind > op_move_nodes) fail("registry slot " + std::to_string(i) + " has an operation record of kind " + std::to_string(rec.kind));
    if (rec.exp_state > exp_leaving)
      fail("registry slot " + std::to_string(i) + " has expansion state " + std::to_string(rec.exp_state));
    if (state == slot_free && !count_intact(rec.count_delta, rec.count_check))
      fail("registry slot " + std::to_string(i) + " has an entry count that fails its check");
    if (i >= mw.slots_used && rec.count_delta != 0)
      fail("registry slot " + std::to_string(i) + " is used beyond the slots counted as used");
    if (state == slot_free) {
      // A freed slot was recovered or closed: nothing of it is under way.
      if (rec.kind != op_none) ops_under_way = true;
      continue;
    }
    if (slot_generation(s.state) == 0) fail("registry slot " + std::to_string(i) + " is live with generation 0");
    LiveSlot ls;
    ls.index = i;
    ls.pid = s.pid;
    ls.liveness = holder_liveness(holders.fd, slots, slot_holder(s.state, i));
    if (ls.liveness == Liveness::alive) ls.process_state = slot_process_state(s);
    ls.operation = rec.kind;
    ls.expansion = rec.exp_state;
    ls.count_delta = rec.count_delta;
    r.live_slots.push_back(ls);
    const bool busy = rec.kind != op_none || rec.exp_state != exp_out;
    if (rec.kind != op_none) ops_under_way = true;
    if (busy && settled_by_others(ls.liveness)) {
      r.needs_recovery = true;
      r.notes.push_back("slot " + std::to_string(i) + " (pid " + std::to_string(s.pid) + ") is dead with " +
                        (rec.kind != op_none ? std::string(operation_name(rec.kind)) + " under way"
                                             : std::string("a place in an expansion")));
    } else if (busy) {
      r.in_use = true;
    }
  }
  const u64 used = r.slots_used < registry_slots ? r.slots_used : registry_slots;
  std::int64_t sum = 0;
  for (u64 i = 0; i < used; ++i) {
    std::int64_t d;  // OpRecord::count_delta, the record's first word
    std::memcpy(&d, &slots[i].user[0], sizeof d);
    sum = static_cast<std::int64_t>(static_cast<u64>(sum) + static_cast<u64>(d));
  }
  r.exact_entry_count = sum;
  // The words the map acts on, as an opening view checks them.
  if (mw.leader != 0 && ((mw.leader & legacy_pid_flag) || holder_slot(mw.leader) >= registry_slots))
    fail("the expansion leader " + std::to_string(mw.leader) + " names no registry slot");
  if (mw.reserve != 0 && (ah.data_unit == 0 || cache_count(mw.reserve) > arena_size / ah.data_unit ||
                          cache_head(mw.reserve) >= arena_size))
    fail("the reserve word " + std::to_string(mw.reserve) + " is out of range");
  const HolderId reserve_holder = lock_values<u64>::holder(mw.reserve_lock);
  if (!lock_values<u64>::valid(mw.reserve_lock) ||
      (mw.reserve_lock != 0 && !(reserve_holder & legacy_pid_flag) && holder_slot(reserve_holder) >= registry_slots))
    fail("reserve lock word holds " + std::to_string(mw.reserve_lock));
  if (mw.reserve_lock != 0) holders.held("reserve lock", 0, lock_values<u64>::holder(mw.reserve_lock));
  // Each entry takes at least half a node of the arena.
  // Views at work may each be one change ahead of or behind their record.
  const auto slack = static_cast<std::int64_t>(registry_slots);
  if (sum < -slack || sum > static_cast<std::int64_t>(arena_size / sizeof(MapEntry)) + slack)
    fail("the registry counts " + std::to_string(sum) + " entries, more than the arena can hold");
  r.registry_damaged = false;
}

// Locks that a check takes on a map that processes have open: each bucket
// (with the twin it is moving entries into) while it is walked, and the arena
// lock while the free lists are walked, so that what it reads of them is what
// some moment held. Taken by compare-and-swap as a registry slot the check
// claims for the walk (ToolSlot: a waiter that finds the check dead releases
// the word, and there is nothing to recover), with bounded retries: a lock
// that stays held, or whose holder is dead, is left alone and its bucket
// walked as held.
class CheckLocks {
public:
  CheckLocks(unsigned char *file, const Holders &holders, HolderId id)
      : file_(file), holders_(holders), id_(id) {}

  template <class Word> Word *word_at(u64 file_offset) const { return reinterpret_cast<Word *>(file_ + file_offset); }

  template <class Word> bool take(Word *w) const {
    for (unsigned i = 0; i < tries; ++i) {
      Word seen = 0;
      if (std::atomic_ref<Word>(*w).compare_exchange_strong(seen, mine<Word>(), std::memory_order_seq_cst)) return true;
      if (!lock_values<Word>::valid(seen) || seen == mine<Word>()) return false;
      if (i == look_after && lock_values<Word>::holder(seen) != 0) {
        const Liveness l = holder_liveness(holders_.fd, holders_.slots, lock_values<Word>::holder(seen),
                                           static_cast<int>(sizeof(Word)));
        if (l == Liveness::dead || l == Liveness::gone) return false;  // the next opener recovers it
      }
      if (i < spins) {
        sched_yield();
      } else {
        const timespec pause{0, 20000};
        nanosleep(&pause, nullptr);
      }
    }
    return false;
  }
  // Whether the word still holds this check's value.
  template <class Word> bool still_mine(Word *w) const {
    return std::atomic_ref<Word>(*w).load(std::memory_order_seq_cst) == mine<Word>();
  }
  template <class Word> void release(Word *w) const {
    Word expected = mine<Word>();
    std::atomic_ref<Word>(*w).compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
  }

private:
  template <class Word> Word mine() const { return lock_values<Word>::of(id_); }
  static constexpr unsigned tries = 200, spins = 50, look_after = 20;  // at most about 5 ms a lock
  unsigned char *file_;
  const Holders &holders_;
  HolderId id_;
};

// A bucket lock held for a scope by a check.
class CheckLockScope {
public:
  CheckLockScope() = default;
  CheckLockScope(const CheckLocks &locks, u64 *word) : locks_(&locks), word_(locks.take(word) ? word : nullptr) {}
  CheckLockScope(const CheckLockScope &) = delete;
  CheckLockScope &operator=(const CheckLockScope &) = delete;
  ~CheckLockScope() {
    if (word_) locks_->release(word_);
  }
  bool held() const noexcept { return word_ != nullptr; }
  bool lost() const { return word_ != nullptr && !locks_->still_mine(word_); }

private:
  const CheckLocks *locks_ = nullptr;
  u64 *word_ = nullptr;
};

u64 bump_now(const unsigned char *arena, u64 arena_size) {
  const u64 bump = __atomic_load_n(reinterpret_cast<const u64 *>(arena + offsetof(ArenaHeader, bump)), __ATOMIC_ACQUIRE);
  if (bump > arena_size || bump % 8 != 0) fail("arena bump offset " + std::to_string(bump) + " is out of range");
  return bump;
}

// One check of a map file, a function per structure it walks: the arena and
// the registry behind it, the map header and its blocks, the bucket chunk
// table, the buckets (without locks, or each under its lock while live
// processes have the map open), the entry count, and the free lists.
// `writable`: the same file mapped for writing, or null. With it, a map that
// live processes have open is walked under its locks (CheckLocks).
class MapWalk {
public:
  MapWalk(const unsigned char *file, u64 file_size, CheckReport &r, std::vector<bool> &used, unsigned char *writable,
          int fd, std::vector<MisfiledEntry> *misfiled)
      : file_(file), file_size_(file_size), arena_(file + region_header_size), r_(r),
        ah_(checked_arena_header(arena_, file_size)), w_(arena_, ah_.arena_size, r, used), holders_(r, fd),
        writable_(writable), fd_(fd), misfiled_(misfiled) {}
  MapWalk(const MapWalk &) = delete;
  MapWalk &operator=(const MapWalk &) = delete;

  void run() {
    arena_and_registry();
    hash_rule();
    map_header();
    table();
    if (locks_ == nullptr) buckets_without_locks();
    else buckets_under_locks();
    entry_count();
    free_lists();
  }

private:
  // Held buckets in index order, with their holder: a bucket held may be
  // mid-change, and so may the twin it is moving entries into.
  struct Held {
    u64 bucket;
    HolderId holder;
    Liveness liveness;
  };

  static ArenaHeader checked_arena_header(const unsigned char *arena, u64 file_size) {
    bool no_map = false;
    if (const char *why = arena_check(arena, file_size, &no_map)) {
      if (no_map) fail_not_a_map(why);
      fail(why);
    }
    ArenaHeader ah;
    std::memcpy(&ah, arena, sizeof ah);
    return ah;
  }

  // The arena header, the registry, the arena lock, and whether live
  // processes have the map open (then the walk takes locks when it can).
  void arena_and_registry() {
    r_.arena_size = ah_.arena_size;
    r_.arena_used = ah_.bump;
    w_.bump_ = ah_.bump;
    w_.claim(0, arena_header_size, "arena header");

    check_registry(file_, file_size_, ah_.arena_size, r_, holders_, in_flux_);
    r_.registry_checked = true;
    const u32 arena_lock = load<u32>(file_ + offsetof(RegionHeader, arena_lock));
    if (arena_lock != 0) holders_.held("arena lock", 0, lock_values<u32>::holder(arena_lock), 4);

    // Views of live processes may change the map under the walk. Those of
    // other processes (or of no known process) may do so at any moment.
    live_ = others_ = r_.in_use;
    for (const LiveSlot &ls : r_.live_slots) {
      if (ls.liveness != Liveness::alive && ls.liveness != Liveness::unknown) continue;
      live_ = true;
      if (ls.liveness == Liveness::unknown || ls.pid != this_process().pid) others_ = true;
    }
    reserve();
    // The check's own slot, to name it in the words it takes.
    const bool lock_walk = live_ && writable_ != nullptr && r_.registry_offset != 0 && fd_ >= 0;
    tool_.emplace(lock_walk ? fd_ : -1,
                  lock_walk ? reinterpret_cast<RegistrySlot *>(writable_ + r_.registry_offset + sizeof(RegistryHeader))
                            : nullptr);
    lock_set_.emplace(writable_, holders_, tool_->holder());
    locks_ = lock_walk && tool_->holder() != 0 ? &*lock_set_ : nullptr;
    r_.walked_under_locks = locks_ != nullptr;
    // Read without locks while others write, a failure may be a change met
    // half-way: the caller decides by walking again.
    if (live_ && locks_ == nullptr) r_.confirmed = false;
  }

  // The map's reserve of data links for replacing on a full arena: its
  // chunks are in use. Walked only on a quiet map (a replace under way
  // hands reserve links to a value) whose reserve lock is free.
  void reserve() {
    if (live_ || r_.registry_offset == 0) return;
    MapSharedWords mw;
    std::memcpy(&mw, file_ + r_.registry_offset + offsetof(RegistryHeader, user), sizeof mw);
    if (mw.reserve == 0 || mw.reserve_lock != 0) return;
    u64 lnk = cache_head(mw.reserve);
    for (u64 i = 0, n = cache_count(mw.reserve); i < n; ++i) {
      w_.chunk(lnk, unit_link, "reserve link");
      w_.chunk(w_.read<u64>(lnk), ah_.data_unit, "reserve chunk");
      lnk = w_.read<u64>(lnk + 8);
    }
  }

  // A block of the allocator (8-byte header below it) lying in the carved space.
  void block(u64 off, u64 len, const char *what) {
    if (off % 8 != 0) fail(std::string(what) + " is misaligned");
    if (off < 8) fail(std::string(what) + " offset is too low");
    if (off + len > carved_) fail(std::string(what) + " lies beyond the carved space");
    w_.claim(off - 8, block_size_for(len), what);
  }

  // The map header, the table's block and the shared words' blocks.
  void map_header() {
    const ArenaHeader &ah = ah_;
    if (ah.bump < map_header_offset - 2 + chunk_size_for(unit_map_header)) fail_not_a_map("not a map file: no map header");
    if (arena_[65] != unit_map_header || arena_[64] != chunk_size_for(unit_map_header)) fail_not_a_map("not a map file: no map header at its place");
    w_.claim(64, chunk_size_for(unit_map_header), "map header");
    h_ = w_.read<MapHeader>(map_header_offset);
    const MapHeader &h = h_;
    r_.bucket_chunk_number = h.bucket_chunk_number;
    r_.buckets_per_chunk = h.buckets_per_chunk;
    r_.data_chunk_unit = h.data_chunk_unit;
    const std::uint8_t U = h.data_chunk_unit;
    if (U != 8 && U != 16 && U != 32 && U != 64 && U != 128) fail("data chunk unit " + std::to_string(U) + " is invalid");
    if (U != ah.data_unit) fail("data chunk unit differs from the arena's");
    const u64 s = h.buckets_per_chunk;
    if (s == 0 || !std::has_single_bit(s) || s > ah.arena_size / sizeof(Bucket)) fail("buckets per chunk " + std::to_string(s) + " is invalid");
    if (h.bucket_chunk_number == 0 || h.bucket_chunk_number > ah.arena_size / 8) fail("bucket chunk number is invalid");
    U_ = U;
    s_ = s;

    carved_ = ah.bump;  // blocks lie below it
    block(h.table, h.bucket_chunk_number * 8, "bucket chunk table");
    const u64 word_offs[5] = {h.bucket_chunks_in_use, h.expansion_participants, h.expansion_lock, h.migration_cursor, h.entry_count};
    const char *word_names[5] = {"bucket_chunks_in_use", "expansion_participants", "expansion_lock", "migration_cursor", "entry_count"};
    for (int i = 0; i < 5; ++i) block(word_offs[i], 8, word_names[i]);
    n_ = w_.read<u64>(h.bucket_chunks_in_use);
    r_.entry_count = w_.read<u64>(h.entry_count);
    r_.expansion_participants = w_.read<u64>(h.expansion_participants);
    const u64 lock = w_.read<u64>(h.expansion_lock);
    if (!lock_values<u64>::valid(lock)) fail("expansion lock word holds " + std::to_string(lock));
    if (lock != 0) holders_.held("expansion lock", 0, lock_values<u64>::holder(lock));
  }

  // The table: chunks in use, then at most one expansion's claim or chunks.
  // A leader publishes slot n; the other chunks of the new half are made one
  // at a time as buckets move into them, so with slot n published any of
  // slots n+1..2n-1 may be set. While slot n is 0 or the claim marker, slots
  // above it may be set too: chunks that a withdrawn claim left. On a live
  // map the table may double while it is read: then it is read again.
  void table() {
    const MapHeader &h = h_;
    const u64 s = s_;
    Walker &w = w_;
    chunks_.assign(h.bucket_chunk_number, 0);
    std::vector<u64> &chunks = chunks_;
    u64 &n = n_;
    u64 published = 0, kept = 0;
    std::vector<std::pair<u64, u64>> table_claims;
    for (unsigned reading = 0;; ++reading) {
      if (live_) w.record_claims(&table_claims);
      published = kept = 0;
      r_.expanding = false;
      std::fill(chunks.begin(), chunks.end(), 0);
      try {
        r_.bucket_chunks_in_use = n;
        if (n == 0 || !std::has_single_bit(n) || n > h.bucket_chunk_number) fail("bucket chunks in use (" + std::to_string(n) + ") is invalid");
        for (u64 i = 0; i < h.bucket_chunk_number; ++i) chunks[i] = w.read<u64>(h.table + 8 * i);
        if (live_) {
          // A slot is set after its block is carved: the bump read after the
          // slots covers every block they name.
          std::atomic_thread_fence(std::memory_order_acquire);
          carved_ = bump_now(arena_, ah_.arena_size);
        }
        const u64 slot_n = n < h.bucket_chunk_number ? chunks[n] : 0;
        for (u64 i = 0; i < h.bucket_chunk_number; ++i) {
          const u64 slot = chunks[i];
          if (i < n) {
            if (slot <= claim_marker) fail("bucket chunk " + std::to_string(i) + " in use is missing");
            block(slot, s * sizeof(Bucket), "bucket chunk");
          } else if (i == n && slot == claim_marker) {
            r_.expanding = true;
          } else if (i < 2 * n && slot > claim_marker) {
            block(slot, s * sizeof(Bucket), "bucket chunk");
            if (slot_n > claim_marker) ++published;
            else ++kept;
          } else if (slot != 0) {
            fail("table slot " + std::to_string(i) + " is set beyond the chunks in use");
          }
        }
      } catch (const Failed &) {
        if (!live_) throw;
        const u64 again = w.read<u64>(h.bucket_chunks_in_use);
        if (again == n) throw;  // nothing doubled meanwhile: as it reads
        if (reading == 8) {
          r_.confirmed = false;
          throw;
        }
        w.forget();
        n = again;
        continue;
      }
      if (!live_) break;
      const u64 again = w.read<u64>(h.bucket_chunks_in_use);
      if (again == n) break;
      if (reading == 8) {
        r_.confirmed = false;
        fail("the table doubled under every reading of it");
      }
      w.forget();  // read it again at its new size
      n = again;
    }
    w.record_claims(nullptr);
    table_claims.clear();
    if (published) {
      r_.expanding = true;
      if (published < n)
        r_.notes.push_back("an expansion under way has made " + std::to_string(published) + " of its " + std::to_string(n) +
                           " bucket chunks");
    }
    if (kept) r_.notes.push_back(std::to_string(kept) + " bucket chunks made for an expansion not yet published");
    if (r_.expansion_participants) r_.expanding = true;

    published_ = published;
    total_ = s * n;
    all_ = published ? 2 * total_ : total_;
    r_.buckets = total_;
  }

  const Held *holder_of(u64 k) const {
    auto it = std::lower_bound(held_.begin(), held_.end(), k, [](const Held &x, u64 b) { return x.bucket < b; });
    return it != held_.end() && it->bucket == k ? &*it : nullptr;
  }
  u64 bucket_offset(u64 k) const { return chunks_[k / s_] + (k % s_) * sizeof(Bucket); }
  // A bucket of the new half is made when its old bucket starts to move,
  // which then names it: until then its memory holds nothing to read.
  bool twin_made(u64 k) const {
    return chunks_[k / s_] > claim_marker &&
           w_.read<u64>(bucket_offset(k - total_) + offsetof(Bucket, forward)) == bucket_offset(k);
  }
  // A forward word of bucket k: this expansion's twin, a mark left by an
  // earlier one, or (live) the twin of an expansion begun after the table
  // was read, found by reading the table's slot again.
  bool forward_names_twin(u64 k, u64 forward) const {
    const u64 s = s_, total = total_;
    if (k < total && published_ && chunks_[(k + total) / s] > claim_marker && forward == bucket_offset(k + total))
      return true;
    // marks left by expansions that have doubled the table are allowed
    // (they are cleared a slice at a time, and meeting one is harmless)
    for (u64 half = total / 2; half > k && half >= s; half /= 2)
      if (forward == bucket_offset(k + half)) return true;
    if (!live_) return false;
    for (u64 half = s; half <= h_.bucket_chunk_number / 2 * s; half *= 2) {
      if (half <= k) continue;
      const u64 slot = w_.read<u64>(h_.table + 8 * ((k + half) / s));
      if (slot > claim_marker && slot % 8 == 0 && slot + s * sizeof(Bucket) <= w_.bump_ &&
          forward == slot + ((k + half) % s) * sizeof(Bucket))
        return true;
    }
    return false;
  }

  // The entries of bucket k: lists, nodes, strings, homes, keys.
  void walk_entries(u64 k, const Bucket &b, const std::string &where) {
    Walker &w = w_;
    const u64 total = total_;
    const ChunkList &l = b.entries;
    if (l.per_link != 2) fail(where + ": entries per node is " + std::to_string(l.per_link));
    if (l.links < 1 || l.links < ceil_div(l.count, 2)) fail(where + ": " + std::to_string(l.count) + " entries in " + std::to_string(l.links) + " nodes");
    if (l.count > r_.longest_bucket) r_.longest_bucket = l.count;
    std::vector<std::pair<long long, std::string>> keys;
    u64 lnk = l.first;
    for (u64 j = 0; j < l.links; ++j) {
      w.chunk(lnk, unit_link, "node link");
      const u64 payload = w.read<u64>(lnk);
      w.chunk(payload, unit_node, "node");
      ++r_.nodes;
      for (u64 slot = 0; slot < 2; ++slot) {
        const u64 i = 2 * j + slot;
        const u64 eoff = payload + slot * sizeof(MapEntry);
        const MapEntry e = w.read<MapEntry>(eoff);
        if (i >= l.count) {
          if (e.key.links || e.value.links) fail(where + ": slot " + std::to_string(i) + " beyond the count still names strings");
          continue;
        }
        const std::string ew = where + ", entry " + std::to_string(i);
        std::string key = walk_string(w, eoff, U_, (ew + " key").c_str(), verify_ ? &hash_state_ : nullptr,
                                      misfiled_ ? SIZE_MAX : key_bytes_kept);
        walk_string(w, eoff + 40, U_, (ew + " value").c_str());
        r_.key_bytes += e.key.count;
        r_.value_bytes += e.value.count;
        // First the hash itself: a damaged one also files its entry wrongly.
        if (verify_ && misfiled(k, eoff, e, key, ew)) {
          ++r_.entries_found;
          continue;
        }
        const u64 home = static_cast<u64>(e.hash) & (total - 1);
        const bool in_twin = published_ && k >= total && (static_cast<u64>(e.hash) & (2 * total - 1)) == k;
        const bool leaving = published_ && k < total && (static_cast<u64>(e.hash) & (2 * total - 1)) == k + total;
        if (home != k && !in_twin && !leaving) fail(ew + " has a hash that belongs in bucket " + std::to_string(home));
        for (const auto &[hh, kk] : keys)
          if (hh == e.hash && kk == key && key.size() == e.key.count) fail(ew + " repeats an earlier key of its bucket");
        keys.emplace_back(e.hash, std::move(key));
        ++r_.entries_found;
      }
      lnk = w.read<u64>(lnk + 8);
    }
  }

  // Whether the stored hash of the entry at `eoff` differs from its key's
  // (walk_string has just fed the key to hash_state_). The first one ends the
  // walk, unless the caller collects them.
  bool misfiled(u64 k, u64 eoff, const MapEntry &e, std::string &key, const std::string &where) {
    const u64 truth = XXH3_64bits_digest(&hash_state_), stored = static_cast<u64>(e.hash);
    if (truth == stored) return false;
    char hashes[80];
    std::snprintf(hashes, sizeof hashes, "(stored %016llx, its key's %016llx)", static_cast<unsigned long long>(stored),
                  static_cast<unsigned long long>(truth));
    if (misfiled_ == nullptr)
      fail(where + " has a stored hash that is not the hash of its key " + hashes +
           ": lookups cannot find the key, and a repair files it again");
    misfiled_->push_back(MisfiledEntry{k, bucket_offset(k), eoff, stored, truth, std::move(key)});
    return true;
  }

  // Whether stored hashes can be verified: the file records the default
  // hash (map/check/hash_rule.hpp). A note says why not.
  void hash_rule() {
    std::string text;
    HashRule rule = HashRule::unrecorded;
    if (r_.registry_offset != 0)
      rule = recorded_hash_rule(file_ + r_.registry_offset + offsetof(RegistryHeader, upper), &text);
    verify_ = rule == HashRule::default_hash;
    r_.hashes_verified = verify_;
    if (rule == HashRule::function)
      r_.notes.push_back("stored hashes not verified: the map's hash function (" + text +
                         ") runs only in Python; an entry filed under a damaged hash would go unseen");
    else if (rule == HashRule::unrecorded)
      r_.notes.push_back("stored hashes not verified: the map does not record its hash function");
    else if (rule == HashRule::unreadable)
      r_.notes.push_back("stored hashes not verified: the map's record of its hash function is not readable");
  }

  // The lock and forward words of bucket k as read: a held lock is recorded.
  const Held *check_words(u64 k, const Bucket &b, const std::string &where, bool ours) {
    if (!ours) {
      if (!lock_values<u64>::valid(b.lock)) fail(where + ": lock word holds " + std::to_string(b.lock));
      if (b.lock != 0) {
        const HolderId id = lock_values<u64>::holder(b.lock);
        held_.push_back(Held{k, id, holders_.held("bucket", k, id)});
      }
    }
    if (b.forward != 0 && !forward_names_twin(k, b.forward)) fail(where + ": forward word names no twin");
    return ours || b.lock == 0 ? nullptr : &held_.back();
  }

  // Inside a held bucket, or the twin its holder is moving entries into, the
  // holder may be half-way through a change that its record lets it (or its
  // recoverer) finish.
  void mid_change(const std::string &where, const Held &by, const Failed &f, u64 found_before) {
    in_flux_ = true;
    ++r_.buckets_mid_change;
    r_.entries_found = found_before;
    r_.notes.push_back(where + " is mid-change under " + holders_.describe(by.holder, by.liveness) +
                       ", not fully checked: " + f.what);
  }

  // Every bucket as read, with the twins an expansion has made.
  void buckets_without_locks() {
    const u64 total = total_;
    for (u64 k = 0; k < all_; ++k) {
      if (k >= total && !twin_made(k)) continue;
      const u64 boff = bucket_offset(k);
      const std::string where = "bucket " + std::to_string(k);
      const Bucket b = w_.read<Bucket>(boff);
      check_words(k, b, where, false);
      const u64 found_before = r_.entries_found;
      try {
        walk_entries(k, b, where);
      } catch (const Failed &f) {
        const Held *by = holder_of(k);
        if (by == nullptr && published_ && k >= total) {
          const Held *old = holder_of(k - total);
          if (old != nullptr && w_.read<u64>(bucket_offset(k - total) + offsetof(Bucket, forward)) == boff) by = old;
        }
        if (by == nullptr) throw;
        mid_change(where, *by, f, found_before);
      }
    }
  }

  // Bucket by bucket under its lock, each with the twin it is moving
  // entries into (locked after it, as operations do). Chunks are checked
  // within the bucket and against the blocks, whose place never changes.
  void buckets_under_locks() {
    const CheckLocks &locks = *locks_;
    Walker &w = w_;
    const u64 total = total_;
    std::vector<std::pair<u64, u64>> bucket_claims;
    w.record_claims(&bucket_claims);
    const Held none{0, 0, Liveness::unknown};
    for (u64 k = 0; k < total; ++k) {
      const u64 boff = bucket_offset(k);
      const std::string where = "bucket " + std::to_string(k);
      CheckLockScope own(locks, locks.word_at<u64>(region_header_size + boff + offsetof(Bucket, lock)));
      w.bump_ = bump_now(arena_, ah_.arena_size);
      const Bucket b = w.read<Bucket>(boff);
      const Held *by = check_words(k, b, where, own.held());
      Held by_copy = by ? *by : none;
      const u64 found_before = r_.entries_found;
      try {
        walk_entries(k, b, where);
      } catch (const Failed &f) {
        // Damage, unless someone else had the bucket: a holder that kept it
        // past our tries, or one that took it between our tries and our read.
        if (by == nullptr && own.held() && !own.lost()) throw;
        mid_change(where, by ? by_copy : none, f, found_before);
      }
      w.forget();
      if (!published_ || b.forward == 0 || chunks_[(k + total) / s_] <= claim_marker ||
          b.forward != bucket_offset(k + total))
        continue;
      const u64 toff = b.forward;
      const std::string twhere = "bucket " + std::to_string(k + total);
      CheckLockScope twin(locks, locks.word_at<u64>(region_header_size + toff + offsetof(Bucket, lock)));
      // Once the table has doubled, an insert takes the twin's lock alone:
      // its chunks may lie past the bump read for the old bucket.
      w.bump_ = bump_now(arena_, ah_.arena_size);
      const Bucket tb = w.read<Bucket>(toff);
      const Held *tby = check_words(k + total, tb, twhere, twin.held());
      const Held tby_copy = tby ? *tby : by_copy;
      const u64 twin_found_before = r_.entries_found;
      try {
        walk_entries(k + total, tb, twhere);
      } catch (const Failed &f) {
        if (tby == nullptr && by == nullptr && own.held() && twin.held() && !own.lost() && !twin.lost()) throw;
        mid_change(twhere, tby_copy, f, twin_found_before);
      }
      w.forget();
    }
    w.record_claims(nullptr);
  }

  // The entries found against the count (the registry's exact one, or the
  // map header's on a file made before registries), when nothing is under way.
  void entry_count() {
    if (holders_.unlisted)
      r_.notes.push_back(std::to_string(holders_.unlisted) + " more held locks not listed");
    if (!held_.empty()) in_flux_ = true;

    if (in_flux_) {
      r_.notes.push_back(std::string("entries not compared with the count: operations are under way (") +
                         (r_.needs_recovery ? "recovery pending" : "map in use") + ")");
    } else if (others_) {
      r_.notes.push_back("entries not compared with the count: other processes have the map open");
    } else if (r_.registry_offset != 0) {
      if (r_.exact_entry_count < 0 || static_cast<u64>(r_.exact_entry_count) != r_.entries_found)
        fail("the registry counts " + std::to_string(r_.exact_entry_count) + " entries but the buckets hold " +
             std::to_string(r_.entries_found));
    } else if (!r_.expanding && r_.entries_found != r_.entry_count) {
      fail("entry count says " + std::to_string(r_.entry_count) + " but the buckets hold " + std::to_string(r_.entries_found));
    }
    if (r_.needs_recovery)
      r_.notes.push_back("needs recovery: the next process that opens the map or waits on a lock of a dead holder recovers it");
    if (locks_ != nullptr)
      r_.notes.push_back("walked under the locks of each bucket while processes have the map open; chunks were checked "
                         "within each bucket, not between buckets");
  }

  // Free lists: every chunk on them is a chunk of its class, used by nothing.
  // On a live map, under the arena lock (whose words they are), checked
  // against each other and the blocks.
  void free_lists() {
    Walker &w = w_;
    ArenaHeader ah = ah_;
    std::vector<std::pair<u64, u64>> list_claims;
    std::uint32_t *arena_word = nullptr;
    if (locks_ != nullptr) {
      std::uint32_t *word = locks_->word_at<std::uint32_t>(offsetof(RegionHeader, arena_lock));
      if (!locks_->take(word)) {
        r_.notes.push_back("free lists not checked: the arena lock stayed held");
        return;
      }
      arena_word = word;
      w.record_claims(&list_claims);
    }
    struct Release {
      const CheckLocks *locks;
      std::uint32_t *word;
      ~Release() {
        if (word) locks->release(word);
      }
    } release{locks_, arena_word};
    if (arena_word != nullptr) {
      std::memcpy(&ah, arena_, sizeof ah);  // the list heads as they stand under the lock
      w.bump_ = bump_now(arena_, ah.arena_size);
    }
    const struct { u64 head; std::uint8_t unit; const char *name; } lists[3] = {
        {ah.class176.head, unit_node, "free list of nodes"},
        {ah.class16.head, unit_link, "free list of links"},
        {ah.class_data.head, ah.data_unit, "free list of data chunks"}};
    for (const auto &fl : lists) {
      u64 c = fl.head;
      while (c != 0) {
        w.chunk(c + 2, fl.unit, fl.name);
        ++r_.free_chunks;
        c = w.read<u64>(c + 2);
      }
    }
    if (arena_word != nullptr) {
      w.forget();
      w.record_claims(nullptr);
    }
  }

  const unsigned char *file_;
  u64 file_size_;
  const unsigned char *arena_;
  CheckReport &r_;
  ArenaHeader ah_;  // as first read; the free lists are read again under the arena lock
  Walker w_;
  Holders holders_;
  std::optional<ToolSlot> tool_;
  std::optional<CheckLocks> lock_set_;
  unsigned char *writable_;
  int fd_;  // the file, open: the kernel's locks on it say which views live
  const CheckLocks *locks_ = nullptr;  // &lock_set_ when the walk takes locks
  bool in_flux_ = false;               // an operation under way: counts are not compared
  bool live_ = false, others_ = false;
  bool verify_ = false;                         // stored hashes are compared with their keys'
  XXH3_state_t hash_state_{};                   // the key being walked, when verify_
  std::vector<MisfiledEntry> *misfiled_;        // where they are collected, or null: the first one fails
  MapHeader h_{};
  std::uint8_t U_ = 0;  // data chunk unit
  u64 s_ = 0;           // buckets per chunk
  u64 carved_ = 0;      // blocks lie below it
  std::vector<u64> chunks_;
  u64 n_ = 0;  // bucket chunks in use
  u64 published_ = 0, total_ = 0, all_ = 0;
  std::vector<Held> held_;
};

}  // namespace

const char *operation_name(std::uint64_t kind) noexcept {
  switch (kind) {
    case op_none: return "none";
    case op_insert: return "insert";
    case op_replace: return "replace";
    case op_remove: return "remove";
    case op_move: return "move";
    case op_replace_reserved: return "replace";
    case op_move_nodes: return "move";
  }
  return "unknown";
}

namespace {

CheckReport check_file(const unsigned char *file, std::uint64_t file_size, std::vector<bool> *granules,
                       unsigned char *writable, int fd, std::vector<MisfiledEntry> *misfiled = nullptr) noexcept {
  CheckReport r;
  r.file_size = file_size;
  try {
    std::vector<bool> scratch;
    std::vector<bool> &used = granules ? *granules : scratch;
    if (file_size < region_overhead) {
      r.problem = "not a map file: too short for its headers";
      r.not_a_map = true;
      return r;
    }
    try {
      r.confirmed = true;  // until a walk without locks meets others' changes
      MapWalk(file, file_size, r, used, writable, fd, misfiled).run();
      r.ok = true;
    } catch (const Failed &f) {
      r.problem = f.what;
      r.not_a_map = f.not_a_map;
    }
  } catch (const std::exception &e) {
    r.ok = false;
    r.problem = e.what();
  }
  return r;
}

}  // namespace

CheckReport check_mapped_file(const unsigned char *file, std::uint64_t file_size,
                              std::vector<bool> *granules, int fd, std::vector<MisfiledEntry> *misfiled) noexcept {
  return check_file(file, file_size, granules, nullptr, fd, misfiled);
}

std::uint64_t default_key_hash(const void *bytes, std::size_t length) noexcept { return XXH3_64bits(bytes, length); }

CheckReport check_map_file(const std::string &path, bool take_locks) noexcept {
  CheckReport r;
  try {
    // Read and write when this process may: a map that others have open is
    // then walked under its locks. Read-only otherwise.
    bool writable = take_locks;
    int fd = take_locks ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) {
      writable = false;
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
      r.problem = "cannot open " + path + ": " + std::strerror(errno);
      return r;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      r.problem = "not a regular file: " + path;
      return r;
    }
    r.file_size = static_cast<u64>(st.st_size);
    if (r.file_size < region_overhead) {
      ::close(fd);
      r.problem = "not a map file: too short for its headers";
      r.not_a_map = true;
      return r;
    }
    void *view = mmap(nullptr, r.file_size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      r.problem = std::string("cannot map the file: ") + std::strerror(errno);
      ::close(fd);
      return r;
    }
    const u64 size = r.file_size;
    auto *bytes = static_cast<unsigned char *>(view);
    // The descriptor stays open for the walk: the kernel's locks on it say
    // which views are alive.
    r = check_file(bytes, size, nullptr, writable ? bytes : nullptr, fd);
    munmap(view, size);
    ::close(fd);
  } catch (const std::exception &e) {
    r.problem = e.what();
  }
  return r;
}

}  // namespace fennowick
