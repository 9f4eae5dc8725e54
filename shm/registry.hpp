// The registry of attached views: who may hold a lock word, and whether it
// still lives.
//
// A map file made by this version carries, behind its arena, a registry of
// 255 slots. Every view of the map (one per map object in a process) owns a
// slot from the moment it attaches until it closes. A lock word held by a
// view names the view's slot and the slot's generation (the holder id).
//
// Liveness is a fact the kernel keeps. Each view opens a description of its
// own of the map file (O_CLOEXEC) and holds on it an open-file-description
// write lock (F_OFD_SETLK, shm/byte_lock.hpp) on one byte of the file: byte
// liveness_base + slot index, far past any data (locks past the end of a
// file are allowed; the range [2^60, 2^60 + 256) is this registry's, the
// bytes from 2^62 up belong to the map's key locks). The kernel drops such a
// lock only when the description's last reference goes, and a mapping is a
// reference: the view maps one page of the file through that description
// (PROT_NONE, MADV_DONTFORK) and closes the descriptor at once. So the byte
// is held exactly while the view is attached and its process lives:
//  - no descriptor number stands for it, so user code that closes every
//    descriptor (daemonizing code, close_range), or dup2's another file onto
//    one, cannot drop it, and a live process is never recovered under its
//    own feet (a recovered slot is given to another view while the first
//    goes on writing: counters that no longer unpickle, a wrong len());
//  - the kernel drops it when the view detaches (unmap) or its process ends
//    however it ends, whatever its pid, pid namespace or container, whether
//    or not its main thread has exited before its other threads (the address
//    space lives as long as any thread);
//  - a child made by fork does not get the page, so it never keeps a dead
//    parent "alive"; exec drops it.
// Everything else a view asks of the kernel about slot bytes goes through its
// recovery descriptor: a second description of the map file of its own,
// opened from the region's checked descriptor or the file's path
// (file_identity.hpp) and checked to still name the map file before and
// after every use. A number that user code closed or reused is abandoned
// (never closed: it is someone else's now) and a new description opened;
// when none can be had, nobody is judged dead. Through another file every
// byte would look free, and every live view dead.
// A waiter that has waited long on a word asks the kernel with F_OFD_GETLK
// whether someone holds the named slot's byte:
//  - the word names this view's own slot: alive if the generation is the
//    view's, else the word is stale (below);
//  - someone holds the byte: the slot has a live owner (or a live recoverer).
//    If the slot is live with the word's generation, the holder is alive and
//    is waited on, stopped (SIGSTOP) or not; otherwise the word is stale;
//  - nobody holds the byte: if the slot is live with the word's generation,
//    its owner is dead; otherwise the word is stale.
// A stale word names a generation whose owner has closed or been recovered:
// nothing it guarded is under way (every change made under a bucket lock is
// described by the owner's operation record, which recovery rolls forward
// and whose word it releases), so the word is simply released.
//
// Claiming and recovering. Whoever takes a slot's byte with F_OFD_SETLK is
// the only one that may change the slot: it succeeds only when no live view
// holds it. A view attaches by taking the byte of a free slot through its
// new liveness description and pinning it, then raises the generation,
// writes its identity and marks the slot live. When no slot is free, it
// first recovers the slots of owners that died, as a waiter does, acting as
// each dead owner's id (its byte is held by a live process meanwhile, so
// waiters keep waiting on the dead owner's words until the recovery has
// released them). A waiter that finds a holder dead takes the dead slot's
// byte through its recovery descriptor and recovers it: the kernel's lock both proves the death and makes the waiter
// the only recoverer; a recoverer that dies drops the byte and the next one
// starts where it stopped (every step of recovery can run again). Threads of
// one view share the recovery description (so a recovery that nests reads
// the byte it holds as free and goes on), and a process-local mutex keeps
// them from recovering the same slot at once.
//
// Recovering a dead slot: the map's own recovery runs first (registered by
// the map: it rolls forward the slot's record of the operation under way and
// releases the locks that record names), then the chunks in the slot's two
// caches go back to the arena, then any arena lock word that names the slot
// is released (the arena's state changes by single stores), then the slot is
// freed, keeping its generation.
//
// Generations never come back while a word may name them: a slot's
// generation is 46 bits (the state word keeps it whole; a 64-bit lock word
// keeps all of it, 15 bits in the lower half and 31 in the upper), so a word
// left by a get that died holding its bucket lock names a generation that no
// later owner of the slot has, and is released as stale by its next waiter
// however many views have come and gone. The 32-bit arena lock word holds
// only the low 15 bits; recovery releases an arena lock word that names the
// recovered slot, so no arena word outlives its holder's recovery either.
//
// Fork (shm/fork.hpp). A child inherits neither the pin (MADV_DONTFORK) nor,
// after the fork handler has run, the recovery descriptor (closed in the
// child if it still names the map file: the parent may hold a dead slot's
// byte through it); a child that uses an inherited map object claims a slot
// of its own before its first operation. The liveness description's
// descriptor is open only inside a fork gate, so no child copies it.
//
// Many views in one process: each has its own description, and descriptions
// conflict with each other even in one process, so each view's liveness is
// its own, and one view may recover another view of the same process that
// leaked (its object freed without closing keeps its pin: it stays alive
// until the process ends).
//
// The slot's pid, start time and pid namespace are informational only (for
// `quillmap check`, which shows a stopped holder): nothing is decided by
// them. There is no registry lock: the header word that once was one is
// neither taken nor trusted.
//
// Where it lives: the 7 reserved bytes of the ArenaHeader (arena offset 57,
// zero in files that have no registry) hold the registry's file offset. The
// registry is mapped on its own (it lies past the arena, page aligned), so a
// reader that knows nothing of it sees a file of the usual format with some
// bytes past the arena's end. Files without one get one when opened (if the
// file system has room), or work as before: their lock words hold the plain
// held value and nothing is recovered.
//
// Holder ids (HolderId, 64 bits, never 0): bits 0-15 the slot index, bits
// 16-30 the low 15 bits of the generation (never all zero), bit 31 zero (an
// earlier version put a process id there, with this bit set, for locks taken
// before a slot: such a word is only released, never waited on), bit 32
// zero, bits 33-63 the rest of the generation. A 64-bit lock word held by id h
// reads h | 0x1_0000_0000; a 32-bit word reads the lower half of h. Since the
// low generation bits are never 0, an id is never 0 or 1 in either width, so
// the plain held values (holder unknown) stay distinguishable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "arena.hpp"
#include "file_identity.hpp"
#include "fork.hpp"
#include "guards.hpp"
#include "spin_lock.hpp"

namespace fennowick {

struct RegistryHeader {
  std::uint64_t magic;        // registry_magic
  std::uint32_t slot_count;   // registry_slots
  std::uint32_t slot_size;    // sizeof(RegistrySlot)
  std::uint64_t unused_lock;  // was a registry lock; neither taken nor trusted
  std::uint64_t user[8];      // the map's shared words about the registry (entry count base)
  std::uint8_t upper[128];    // bytes of the layers above, zero until one writes them
  std::uint8_t reserved[40];
};
static_assert(sizeof(RegistryHeader) == 256);
static_assert(offsetof(RegistryHeader, unused_lock) == 16);
static_assert(offsetof(RegistryHeader, user) == 24);
static_assert(offsetof(RegistryHeader, upper) == 88);
static_assert(offsetof(RegistryHeader, reserved) == 216);

struct RegistrySlot {
  std::uint64_t state;        // generation << 8 | slot_free / slot_live
  std::uint32_t pid;          // the owner's pid in its own namespace (informational)
  std::uint32_t reserved0;
  std::uint64_t start_time;   // the owner's start time, clock ticks since boot (informational)
  std::uint64_t pid_ns;       // inode of the owner's pid namespace (informational)
  std::uint64_t boot;         // hash of the boot id the owner ran under (informational)
  std::uint64_t caches[2];    // the view's two chunk caches: pack_cache(head, count)
  std::uint64_t reserved1;
  std::uint64_t user[24];     // the map's per-view record (operation under way, counts)
};
static_assert(sizeof(RegistrySlot) == 256);
static_assert(offsetof(RegistrySlot, state) == 0);
static_assert(offsetof(RegistrySlot, pid) == 8);
static_assert(offsetof(RegistrySlot, start_time) == 16);
static_assert(offsetof(RegistrySlot, pid_ns) == 24);
static_assert(offsetof(RegistrySlot, boot) == 32);
static_assert(offsetof(RegistrySlot, caches) == 40);
static_assert(offsetof(RegistrySlot, user) == 64);

inline constexpr std::uint64_t registry_magic = 0x3130474552514dull;  // "MQREG01"
inline constexpr std::uint32_t registry_slots = 255;
inline constexpr std::uint64_t registry_bytes = sizeof(RegistryHeader) + registry_slots * sizeof(RegistrySlot);
static_assert(registry_bytes == 65536);
inline constexpr std::uint64_t slot_free = 0, slot_live = 1;

// The file bytes whose open-file-description locks say which slots have a
// live owner: one per slot, from liveness_base.
inline constexpr std::uint64_t liveness_base = std::uint64_t{1} << 60;

// A cache of links as one word, so that it changes with a single store:
// the head link's offset (always 2 mod 8) in the upper 43 bits, the count in
// the lower 21.
inline constexpr std::uint64_t cache_count_bits = 21;
inline constexpr std::uint64_t cache_count_max = (std::uint64_t{1} << cache_count_bits) - 1;
constexpr std::uint64_t pack_cache(std::uint64_t head_off, std::uint64_t count) noexcept {
  return count == 0 ? 0 : ((head_off >> 3) << cache_count_bits) | count;
}
constexpr std::uint64_t cache_head(std::uint64_t w) noexcept { return ((w >> cache_count_bits) << 3) | 2; }
constexpr std::uint64_t cache_count(std::uint64_t w) noexcept { return w & cache_count_max; }

// Holder ids (see the top of this file).
inline constexpr std::uint64_t generation_bits = 46;
inline constexpr std::uint64_t max_generation = (std::uint64_t{1} << generation_bits) - 1;
inline constexpr std::uint64_t generation_low_mask = 0x7fff;  // what a 32-bit word keeps
inline constexpr std::uint64_t legacy_pid_flag = 0x80000000u;
constexpr std::uint32_t holder_slot(HolderId id) noexcept { return static_cast<std::uint32_t>(id & 0xffff); }
constexpr std::uint64_t holder_generation(HolderId id) noexcept {
  return ((id >> 16) & generation_low_mask) | ((id >> 33) << 15);
}
constexpr HolderId make_holder(std::uint64_t generation, std::uint32_t slot) noexcept {
  return ((generation >> 15) << 33) | ((generation & generation_low_mask) << 16) | slot;
}
// The generation after g: the low 15 bits are never all zero (so that no id
// reads 0 or 1 in a 32-bit word), and after the largest comes 1.
constexpr std::uint64_t next_generation(std::uint64_t g) noexcept {
  g = g >= max_generation ? 1 : g + 1;
  if ((g & generation_low_mask) == 0) ++g;
  return g;
}

// A slot's state word: its generation and whether a view holds it.
constexpr bool slot_is_live(std::uint64_t state) noexcept { return (state & 0xff) == slot_live; }
constexpr bool slot_state_valid(std::uint64_t state) noexcept {
  return (state & 0xff) <= slot_live && (state >> 8) <= max_generation;
}
constexpr std::uint64_t slot_generation(std::uint64_t state) noexcept { return (state >> 8) & max_generation; }
constexpr HolderId slot_holder(std::uint64_t state, std::uint32_t index) noexcept {
  return make_holder(slot_generation(state), index);
}

// The registry's file offset, from the ArenaHeader's reserved bytes (7 bytes,
// little-endian; 0: a file without a registry).
inline std::uint64_t registry_offset(const unsigned char *arena) noexcept {
  std::uint64_t at = 0;
  for (int i = 0; i < 7; ++i) at |= std::uint64_t{arena[offsetof(ArenaHeader, reserved) + i]} << (8 * i);
  return at;
}

// The identity of the calling process, read once (and again after fork);
// informational, for the slot.
struct ProcessIdentity {
  std::uint32_t pid;
  std::uint64_t start_time, pid_ns, boot;
};
const ProcessIdentity &this_process() noexcept;

// alive: its slot's byte is held and the slot has its generation; dead: the
// slot has its generation but nobody holds the byte; gone: the word is stale
// (the slot has moved on or is free); unknown: no registry or descriptor to
// ask (a tool reading a copy), or the plain held value.
enum class Liveness { alive, dead, unknown, gone };

// Open-file-description locks on slot bytes, through descriptor `fd`.
// Whether another description holds slot `index`'s byte (false also when the
// question cannot be asked: the caller sees errno).
bool slot_byte_held(int fd, std::uint32_t index) noexcept;
// Take (true) or fail to take slot `index`'s byte without waiting; give it back.
bool slot_byte_take(int fd, std::uint32_t index) noexcept;
void slot_byte_give(int fd, std::uint32_t index) noexcept;
// Whether any description holds a byte of any slot (a view is attached).
bool any_slot_byte_held(int fd) noexcept;

// Whether the holder `holder` of a lock word of `width` bytes (4 or 8) still
// lives, judged from the slots and the kernel's locks through `fd` (-1:
// unknown for every live slot). For tools that look at a file.
Liveness holder_liveness(int fd, const RegistrySlot *slots, HolderId holder, int width = 8);
const char *liveness_name(Liveness l) noexcept;
// The run state of a slot's process as /proc shows it ('R', 'S', 'T' for
// stopped, ...), when the slot's process is visible from here and is the one
// that claimed the slot; 0 otherwise. Informational only.
char slot_process_state(const RegistrySlot &slot) noexcept;

// A slot claimed by a tool (a check walking a live map under its locks): no
// caches and no record of its own, so that a dead tool's slot recovers to
// nothing. Claims only a free slot; holder() is 0 when none could be had.
class ToolSlot {
public:
  ToolSlot(int fd, RegistrySlot *slots) noexcept;
  ~ToolSlot();
  ToolSlot(const ToolSlot &) = delete;
  ToolSlot &operator=(const ToolSlot &) = delete;
  HolderId holder() const noexcept { return holder_; }

private:
  int fd_;
  RegistrySlot *slots_;
  std::uint32_t index_ = 0;
  HolderId holder_ = 0;
};

// One process's view of a registry. Not copyable; owned by a map view.
class Registry final : public HolderCheck {
public:
  // The map's recovery of one dead slot, run by the one recoverer before the
  // slot's caches go back: roll forward the slot's record and release the
  // locks it names. Must be idempotent.
  using MapRecovery = void (*)(void *context, HolderId holder, RegistrySlot &slot);

  Registry() = default;
  ~Registry();
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;

  // Lay out a new registry behind the arena of a file being created: grows
  // the file, reserves its blocks and records the offset in the arena header.
  // False (last-error text set) when the file cannot take it.
  static bool create(unsigned char *arena, int fd, std::uint64_t mapped) noexcept;
  // Map the registry of an open file (`fd` the view's descriptor of it,
  // `path` its name) and open the view's liveness descriptor. False when the file has none (made
  // before registries existed, and no room to add one); throws
  // std::runtime_error ("map file is damaged: ...") when it is damaged or
  // cannot be mapped.
  bool open(unsigned char *arena, int fd, const std::string &path);
  // Map the registry of a file this view may only read (PROT_READ), to read
  // the slots' entry counts: no liveness descriptor, no slot, nothing ever
  // written. False when the file has none, or one out of place or damaged
  // (the view then does without it).
  bool open_readonly(unsigned char *arena, int fd);
  bool present() const noexcept { return header_ != nullptr; }

  // Claim a slot for this view; throws std::runtime_error when all are in
  // use by live processes. Dead processes' slots are recovered on the way.
  void attach();
  // Give the slot back (the caches must already be empty). Idempotent.
  void detach() noexcept;
  // Detach, close the liveness descriptor and unmap; idempotent.
  void close() noexcept;
  // After fork, in the child: forget the parent's slot without touching it
  // (the fork handler has forgotten the parent's pin and recovery descriptor).
  void forget_after_fork() noexcept;

  HolderId holder() const noexcept { return holder_; }
  RegistrySlot *own_slot() const noexcept { return own_; }
  std::uint32_t own_index() const noexcept { return holder_slot(holder_); }
  RegistryHeader *header() const noexcept { return header_; }
  RegistrySlot *slot(std::uint32_t i) const noexcept { return slots_ + i; }
  void set_map_recovery(MapRecovery fn, void *context) noexcept {
    map_recovery_ = fn;
    map_context_ = context;
  }

  Liveness liveness(HolderId holder, int width = 8) const;
  // Recover every slot whose owner has died; returns how many.
  std::size_t reclaim_dead();
  // Recover the slot of `holder` if its owner is dead. True when the holder
  // is now gone (recovered here or by someone else before); false while
  // another recoverer works on it or its owner lives.
  bool recover_holder(HolderId holder);

  bool reclaim(void *word, int width, std::uint64_t seen, bool recover) override;

private:
  // With slot `index`'s byte held by this view's description: recover it if
  // its owner died (state still live). `as` is the id to take locks as.
  void recover_held_slot(std::uint32_t index, HolderId as);
  // Map the registry at `at` with `prot` and check its header and every
  // slot's state; throws std::runtime_error ("map file is damaged: ...").
  void map_checked(int fd, std::uint64_t at, int prot);
  void forget_in_child() noexcept;
  // The view's file as the region keeps it (a descriptor checked to name it).
  MapFileRef file_ref() const noexcept;
  [[noreturn]] void throw_open_failed(const char *what) const;
  // The recovery descriptor, opened again when user code closed or replaced
  // it; -1 (errno) when no descriptor of the map file can be had.
  int recovery_fd() const noexcept;
  // Take slot `index`'s byte through fd, which must still name the map file
  // afterwards.
  bool take_slot_byte(int fd, std::uint32_t index) noexcept;
  // The first free slot whose byte a new description of the map file takes,
  // pinned; empty when none.
  Mapping pin_free_slot(std::uint32_t &index);

  unsigned char *arena_ = nullptr;
  RegistryHeader *header_ = nullptr;
  RegistrySlot *slots_ = nullptr;
  Mapping mapping_;                  // the registry's pages
  RegistrySlot *own_ = nullptr;
  HolderId holder_ = 0;
  std::uint64_t epoch_ = 0;
  FileIdentity id_;                  // the map file's device and inode
  // The liveness pin: one page mapped through the description that holds
  // the own slot's byte (its descriptor closed at once), MADV_DONTFORK. The
  // kernel drops the byte when the description's last reference goes, and
  // the mapping is one: the byte is held exactly while this view is
  // attached and its process lives, whatever user code does to descriptors.
  Mapping pin_;
  // A description of the map file of the view's own, through which it asks
  // the kernel about others' bytes and takes dead slots' bytes to recover
  // them (so a byte it holds for a recovery reads as free through it: nested
  // recovery of the same slot goes on). Checked before every use.
  mutable std::atomic<int> rec_fd_{-1};
  std::string path_;  // the file's name, for when the descriptors are gone
  std::recursive_mutex recovering_;  // one recoverer among this view's threads (recovery may nest)
  MapRecovery map_recovery_ = nullptr;
  void *map_context_ = nullptr;
  ForkMember fork_member_{[](void *r) noexcept { static_cast<Registry *>(r)->forget_in_child(); }, this};
};

}  // namespace fennowick
