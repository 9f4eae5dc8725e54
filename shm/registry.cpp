#include "registry.hpp"

#include "errors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "arena.hpp"
#include "byte_lock.hpp"
#include "offset.hpp"
#include "region.hpp"
#include "reserve.hpp"

namespace fennowick {

namespace {

using u64 = std::uint64_t;
template <class T> std::atomic_ref<T> word(T &w) { return std::atomic_ref<T>(w); }

std::mutex identity_mutex;
ProcessIdentity identity{};
u64 identity_epoch = ~u64{0};

// Field 22 of /proc/<pid>/stat (start time) and field 3 (state); false when
// the process does not exist.
bool read_stat(std::uint32_t pid, u64 &start, char &state) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The command name (field 2) may hold spaces and parentheses: fields are
  // counted from the last ')'.
  const char *p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  ++p;
  state = 0;
  int field = 2;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    ++field;
    if (field == 3) state = *p;
    if (field == 22) {
      start = std::strtoull(p, nullptr, 10);
      return true;
    }
    while (*p && *p != ' ') ++p;
  }
  return false;
}

u64 hash_text(const char *s) {
  u64 h = 1469598103934665603ull;
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
  return h ? h : 1;
}

u64 read_boot() {
  char buf[64] = {0};
  int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) buf[n] = 0;
  }
  return hash_text(buf);
}

u64 read_pid_ns() {
  struct stat st;
  if (::stat("/proc/self/ns/pid", &st) != 0) return 0;
  return static_cast<u64>(st.st_ino);
}

// Give a cache's links and their payloads back to the arena. The chain comes
// from the file: every link and payload is checked to be a chunk of its unit
// in the carved space before it is freed; a bad one ends the walk (what is
// left stays out of use until an offline repair).
void free_cache(unsigned char *arena, u64 packed) {
  const u64 n = cache_count(packed);
  if (n == 0) return;
  u64 bump;
  std::memcpy(&bump, arena + offsetof(ArenaHeader, bump), 8);
  auto chunk_ok = [&](u64 payload_off) {
    if (payload_off < arena_header_size + 2 || payload_off >= bump) return false;
    const std::uint8_t unit = arena[payload_off - 1];
    const std::uint8_t csize = arena[payload_off - 2];
    return unit != 0 && csize == chunk_size_for(unit) && payload_off - 2 + csize <= bump;
  };
  u64 link = cache_head(packed);
  for (u64 i = 0; i < n; ++i) {
    if (!chunk_ok(link) || arena[link - 1] != unit_link) return;
    const u64 payload = load<u64>(arena + link);
    const u64 next = load<u64>(arena + link + 8);
    if (!chunk_ok(payload)) return;
    arena_free_chunk(arena, arena + payload);
    arena_free_chunk(arena, arena + link);
    link = next;
  }
}

}  // namespace

bool slot_byte_held(int fd, std::uint32_t index) noexcept {
  // A question the kernel cannot answer never declares anyone dead.
  return ofd_probe(fd, liveness_base + index, 1) != 0;
}

bool slot_byte_take(int fd, std::uint32_t index) noexcept { return ofd_try_lock(fd, liveness_base + index, 1); }

void slot_byte_give(int fd, std::uint32_t index) noexcept { ofd_unlock(fd, liveness_base + index, 1); }

bool any_slot_byte_held(int fd) noexcept { return ofd_probe(fd, liveness_base, registry_slots) != 0; }

const ProcessIdentity &this_process() noexcept {
  std::lock_guard<std::mutex> g(identity_mutex);
  const u64 epoch = fork_epoch();
  if (identity_epoch != epoch) {
    ProcessIdentity id{};
    id.pid = static_cast<std::uint32_t>(::getpid());
    char state = 0;
    if (!read_stat(id.pid, id.start_time, state)) id.start_time = 0;
    id.pid_ns = read_pid_ns();
    id.boot = read_boot();
    identity = id;
    identity_epoch = epoch;
  }
  return identity;
}

Liveness holder_liveness(int fd, const RegistrySlot *slots, HolderId holder, int width) {
  if (holder == 0) return Liveness::unknown;
  // An earlier version's lock taken under a process id: only released.
  if (holder & legacy_pid_flag) return Liveness::gone;
  const std::uint32_t index = holder_slot(holder);
  if (slots == nullptr || index >= registry_slots) return Liveness::gone;
  const u64 state = std::atomic_ref<const u64>(slots[index].state).load(std::memory_order_seq_cst);
  const u64 mask = width == 4 ? generation_low_mask : max_generation;
  const bool named = slot_is_live(state) && (slot_generation(state) & mask) == (holder_generation(holder) & mask);
  if (!named) return Liveness::gone;
  if (fd < 0) return Liveness::unknown;
  return slot_byte_held(fd, index) ? Liveness::alive : Liveness::dead;
}

const char *liveness_name(Liveness l) noexcept {
  switch (l) {
    case Liveness::alive: return "alive";
    case Liveness::dead: return "dead";
    case Liveness::unknown: return "unknown";
    case Liveness::gone: return "gone";
  }
  return "unknown";
}

char slot_process_state(const RegistrySlot &slot) noexcept {
  const ProcessIdentity &me = this_process();
  if (slot.pid == 0 || slot.pid_ns != me.pid_ns || slot.boot != me.boot) return 0;
  u64 start = 0;
  char state = 0;
  if (!read_stat(slot.pid, start, state) || (slot.start_time != 0 && start != slot.start_time)) return 0;
  return state;
}

namespace {

// Marks slot `index` (whose byte the caller holds, and which is free) as
// owned by this process under a new generation; returns the holder id.
HolderId claim_free_slot(RegistrySlot &s, std::uint32_t index) {
  const ProcessIdentity &me = this_process();
  const u64 state = word(s.state).load(std::memory_order_seq_cst);
  const u64 gen = next_generation(slot_generation(state));
  s.pid = me.pid;
  s.start_time = me.start_time;
  s.pid_ns = me.pid_ns;
  s.boot = me.boot;
  word(s.caches[0]).store(0, std::memory_order_relaxed);
  word(s.caches[1]).store(0, std::memory_order_relaxed);
  word(s.state).store((gen << 8) | slot_live, std::memory_order_seq_cst);
  return make_holder(gen, index);
}

// A dead slot's byte taken for its recovery, given back when the recovery
// ends (or throws).
class SlotByte {
public:
  SlotByte(int fd, std::uint32_t index, const FileIdentity &id) noexcept : fd_(fd), index_(index), id_(id) {}
  ~SlotByte() {
    if (names_file(fd_, id_)) slot_byte_give(fd_, index_);
  }
  SlotByte(const SlotByte &) = delete;
  SlotByte &operator=(const SlotByte &) = delete;

private:
  int fd_;
  std::uint32_t index_;
  FileIdentity id_;
};

}  // namespace

ToolSlot::ToolSlot(int fd, RegistrySlot *slots) noexcept : fd_(fd), slots_(slots) {
  if (fd < 0 || slots == nullptr) return;
  for (std::uint32_t i = 0; i < registry_slots; ++i) {
    const u64 state = word(slots[i].state).load(std::memory_order_seq_cst);
    if (slot_is_live(state) || !slot_state_valid(state)) continue;
    if (!slot_byte_take(fd, i)) continue;
    // Taken: free still? (a view may have claimed it between the two looks)
    if (slot_is_live(word(slots[i].state).load(std::memory_order_seq_cst))) {
      slot_byte_give(fd, i);
      continue;
    }
    index_ = i;
    holder_ = claim_free_slot(slots[i], i);
    return;
  }
}

ToolSlot::~ToolSlot() {
  if (holder_ == 0) return;
  RegistrySlot &s = slots_[index_];
  const u64 state = word(s.state).load(std::memory_order_seq_cst);
  if (slot_is_live(state) && slot_holder(state, index_) == holder_)
    word(s.state).store(state & ~u64{0xff}, std::memory_order_seq_cst);
  slot_byte_give(fd_, index_);
}

Registry::~Registry() { close(); }

void Registry::close() noexcept {
  detach();
  const int fd = rec_fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0 && names_file(fd, id_)) ::close(fd);  // a number user code reused is not ours
  mapping_.reset();
  header_ = nullptr;
  slots_ = nullptr;
}

void Registry::forget_in_child() noexcept {
  // The pin is not in the child (MADV_DONTFORK): its address may be another
  // mapping's soon, so it is forgotten, never unmapped. The recovery
  // descriptor is the parent's description, which may hold a dead slot's
  // byte while the parent recovers it.
  pin_.release();
  const int fd = rec_fd_.exchange(-1, std::memory_order_relaxed);
  if (fd >= 0 && names_file(fd, id_)) ::close(fd);
}

bool Registry::create(unsigned char *arena, int fd, std::uint64_t mapped) noexcept {
  const u64 page = page_size();
  const u64 at = (mapped + page - 1) / page * page;
  if (::ftruncate(fd, static_cast<off_t>(at + registry_bytes)) != 0) {
    record_error(err_core | err_errno, "failed to make room for the process registry");
    return false;
  }
  int rc = ::posix_fallocate(fd, static_cast<off_t>(at), static_cast<off_t>(registry_bytes));
  if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) {
    errno = rc;
    record_error(err_core | err_errno, "no space for the process registry");
    return false;
  }
  void *m = ::mmap(nullptr, registry_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(at));
  if (m == MAP_FAILED) {
    record_error(err_core | err_errno, "failed to map the process registry");
    return false;
  }
  auto *h = static_cast<RegistryHeader *>(m);
  std::memset(m, 0, registry_bytes);
  h->slot_count = registry_slots;
  h->slot_size = sizeof(RegistrySlot);
  h->magic = registry_magic;
  ::munmap(m, registry_bytes);
  // Recorded last: a file whose creation stops before this has no registry.
  unsigned char *reserved = arena + offsetof(ArenaHeader, reserved);
  for (int i = 0; i < 7; ++i) reserved[i] = static_cast<unsigned char>(at >> (8 * i));
  return true;
}

MapFileRef Registry::file_ref() const noexcept {
  MapFileRef ref;
  if (!view_file(arena_, ref)) ref = MapFileRef{-1, id_, path_.c_str()};
  return ref;
}

[[noreturn]] void Registry::throw_open_failed(const char *what) const {
  const int e = errno;
  std::string text = std::string("cannot open a descriptor of the map file ") + what;
  if (e == EMFILE || e == ENFILE) text += ": no descriptor free";
  throw file_open_error(e, path_, text);
}

int Registry::recovery_fd() const noexcept {
  int fd = rec_fd_.load(std::memory_order_acquire);
  if (fd >= 0 && names_file(fd, id_)) return fd;
  // Never opened, or closed or replaced by user code: a description of the
  // map file of its own again (the old number is someone else's now).
  int fresh;
  {
    ForkGate gate;  // a child must not inherit it unnoticed
    fresh = reopen_map_file(file_ref(), O_RDWR);
    if (fresh < 0) return -1;
    if (!rec_fd_.compare_exchange_strong(fd, fresh, std::memory_order_acq_rel)) {
      ::close(fresh);
      return fd;  // another thread's, just published
    }
  }
  return fresh;
}

bool Registry::take_slot_byte(int fd, std::uint32_t index) noexcept {
  if (!slot_byte_take(fd, index)) return false;
  // Replaced between the check and the lock: what was locked is not known to
  // be the map file's byte, so nothing is recovered on its strength.
  return names_file(fd, id_);
}

Mapping Registry::pin_free_slot(std::uint32_t &index) {
  ForkGate gate;  // the description is copied by no child before it is closed
  UniqueFd own(reopen_map_file(file_ref(), O_RDWR));
  if (!own) throw_open_failed("for its liveness lock");
  for (std::uint32_t i = 0; i < registry_slots; ++i) {
    if (slot_is_live(word(slots_[i].state).load(std::memory_order_seq_cst)) || !slot_byte_take(own.get(), i))
      continue;
    // The mapping holds the description, and with it the lock, for as long
    // as the process keeps it: the descriptor may go (user code may close
    // every number) and the view stays alive.
    Mapping pin(::mmap(nullptr, page_size(), PROT_NONE, MAP_SHARED, own.get(), 0), page_size());
    if (!pin || ::madvise(pin.get(), pin.length(), MADV_DONTFORK) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot keep the view's liveness lock");
    index = i;
    return pin;
  }
  return Mapping();
}

bool Registry::open(unsigned char *arena, int fd, const std::string &path) {
  arena_ = arena;
  path_ = path;
  if (!identity_of(fd, id_)) throw std::system_error(errno, std::generic_category(), "cannot look at the map file");
  u64 at = registry_offset(arena);
  if (at == 0) {
    // A file made before registries existed gets one now, behind whatever
    // the file holds. The byte past the last slot's, held with a waiting
    // lock, makes concurrent openers agree on one; the kernel lets it go if
    // its holder dies.
    UniqueFd adding(reopen_map_file(file_ref(), O_RDWR));
    if (!adding) throw_open_failed("to add a process registry");
    if (!ofd_wait_lock(adding.get(), liveness_base + registry_slots, 1))
      throw std::system_error(errno, std::generic_category(), "cannot lock the map file to add a process registry");
    bool made = true;
    struct stat st;
    if (registry_offset(arena) == 0) {
      made = ::fstat(fd, &st) == 0 && create(arena, fd, static_cast<u64>(st.st_size));
    }
    ofd_unlock(adding.get(), liveness_base + registry_slots, 1);
    if (!made) return false;  // no room for it: the map works without recovery
    at = registry_offset(arena);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) throw map_error(ErrorKind::damaged, "map file is damaged: cannot read its size");
  u64 arena_size;
  std::memcpy(&arena_size, arena + offsetof(ArenaHeader, arena_size), 8);
  if (at % page_size() != 0 || at < region_header_size + arena_size ||
      static_cast<u64>(st.st_size) < registry_bytes || at > static_cast<u64>(st.st_size) - registry_bytes)
    throw map_error(ErrorKind::damaged, "map file is damaged: process registry out of place");
  map_checked(fd, at, PROT_READ | PROT_WRITE);
  return true;
}

bool Registry::open_readonly(unsigned char *arena, int fd) {
  arena_ = arena;
  if (!identity_of(fd, id_)) return false;
  const u64 at = registry_offset(arena);
  if (at == 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  u64 arena_size;
  std::memcpy(&arena_size, arena + offsetof(ArenaHeader, arena_size), 8);
  if (at % page_size() != 0 || at < region_header_size + arena_size ||
      static_cast<u64>(st.st_size) < registry_bytes || at > static_cast<u64>(st.st_size) - registry_bytes)
    return false;
  try {
    map_checked(fd, at, PROT_READ);
  } catch (const std::runtime_error &) {
    return false;  // damaged: the view reads the map without the slots' counts
  }
  return true;
}

void Registry::map_checked(int fd, u64 at, int prot) {
  Mapping m(::mmap(nullptr, registry_bytes, prot, MAP_SHARED, fd, static_cast<off_t>(at)), registry_bytes);
  if (!m) throw map_error(ErrorKind::mapping, "failed to map the process registry");
  auto *h = static_cast<RegistryHeader *>(m.get());
  const char *bad = nullptr;
  if (h->magic != registry_magic || h->slot_count != registry_slots || h->slot_size != sizeof(RegistrySlot))
    bad = "map file is damaged: process registry header invalid";
  auto *slots = reinterpret_cast<RegistrySlot *>(static_cast<unsigned char *>(m.get()) + sizeof(RegistryHeader));
  for (std::uint32_t i = 0; bad == nullptr && i < registry_slots; ++i)
    if (!slot_state_valid(word(slots[i].state).load(std::memory_order_relaxed)))
      bad = "map file is damaged: process registry slot state invalid";
  if (bad) throw map_error(ErrorKind::damaged, bad);
  mapping_ = std::move(m);
  header_ = h;
  slots_ = slots;
}

Liveness Registry::liveness(HolderId holder, int width) const {
  if (own_ != nullptr && holder != 0 && !(holder & legacy_pid_flag) && holder_slot(holder) == own_index()) {
    const u64 mask = width == 4 ? generation_low_mask : max_generation;
    return (holder_generation(holder) & mask) == (holder_generation(holder_) & mask) ? Liveness::alive
                                                                                       : Liveness::gone;
  }
  // Asked through a descriptor of the map file that holds no slot byte but
  // those this view recovers: through any other file every byte looks free.
  const int fd = recovery_fd();
  if (fd < 0) return holder_liveness(-1, slots_, holder, width);
  const Liveness l = holder_liveness(fd, slots_, holder, width);
  return l == Liveness::dead && !names_file(fd, id_) ? Liveness::unknown : l;
}

void Registry::recover_held_slot(std::uint32_t index, HolderId as) {
  RegistrySlot &s = slots_[index];
  const u64 state = word(s.state).load(std::memory_order_seq_cst);
  if (!slot_is_live(state)) return;
  if (!slot_state_valid(state)) throw_damaged("process registry slot state invalid");
  const HolderId holder = slot_holder(state, index);
  // Locks that recovery takes (the arena's, the expansion lock) name `as`.
  LockContextScope context(as, this);
  if (map_recovery_) map_recovery_(map_context_, holder, s);
  for (u64 &c : s.caches) {
    const u64 packed = word(c).load(std::memory_order_seq_cst);
    // Emptied before the chunks go: a recoverer that dies half-way leaks the
    // rest (offline repair finds them) rather than freeing any twice.
    word(c).store(0, std::memory_order_seq_cst);
    free_cache(arena_, packed);
  }
  // An arena lock word naming this slot is the dead owner's (or an earlier
  // owner's): nobody else takes locks as this slot while its byte is ours,
  // and this recoverer holds no arena lock here.
  std::uint32_t &arena_lock = arena_lock_word(arena_);
  std::uint32_t seen = word(arena_lock).load(std::memory_order_seq_cst);
  if (seen != 0 && seen != lock_values<std::uint32_t>::held && !(seen & legacy_pid_flag) && holder_slot(seen) == index)
    word(arena_lock).compare_exchange_strong(seen, 0, std::memory_order_seq_cst);
  word(s.state).store(state & ~u64{0xff}, std::memory_order_seq_cst);  // free, same generation
}

bool Registry::recover_holder(HolderId holder) {
  if (header_ == nullptr || holder == 0 || (holder & legacy_pid_flag)) return true;
  const std::uint32_t index = holder_slot(holder);
  if (index >= registry_slots) throw_damaged("lock word names no process registry slot");
  if (own_ != nullptr && index == own_index()) return liveness(holder) == Liveness::gone;
  std::unique_lock<std::recursive_mutex> g(recovering_, std::try_to_lock);
  if (!g.owns_lock()) return false;  // another thread of this view recovers
  const int fd = recovery_fd();
  if (fd < 0 || !take_slot_byte(fd, index)) return false;  // its owner, or a recoverer, lives
  SlotByte held(fd, index, id_);
  recover_held_slot(index, holder_ ? holder_ : holder);
  return true;
}

std::size_t Registry::reclaim_dead() {
  if (header_ == nullptr) return 0;
  std::size_t n = 0;
  std::lock_guard<std::recursive_mutex> g(recovering_);
  for (std::uint32_t i = 0; i < registry_slots; ++i) {
    if (own_ != nullptr && i == own_index()) continue;
    if (!slot_is_live(word(slots_[i].state).load(std::memory_order_seq_cst))) continue;
    const int fd = recovery_fd();
    if (fd < 0) return n;  // no descriptor of the map file to be had: nobody is judged
    if (!take_slot_byte(fd, i)) continue;
    SlotByte held(fd, i, id_);
    if (slot_is_live(word(slots_[i].state).load(std::memory_order_seq_cst))) {
      recover_held_slot(i, holder_ ? holder_ : slot_holder(slots_[i].state, i));
      ++n;
    }
  }
  return n;
}

bool Registry::reclaim(void *w, int width, std::uint64_t seen, bool recover) {
  const HolderId holder = width == 4 ? lock_values<std::uint32_t>::holder(static_cast<std::uint32_t>(seen))
                                     : lock_values<std::uint64_t>::holder(seen);
  if (holder == 0) return false;
  if (!(holder & legacy_pid_flag) && holder_slot(holder) >= registry_slots)
    throw_damaged("lock word names no process registry slot");
  const Liveness l = liveness(holder, width);
  if (l == Liveness::alive || l == Liveness::unknown) return false;
  if (l == Liveness::dead && recover && !recover_holder(holder)) return false;
  if (width == 4) {
    auto expected = static_cast<std::uint32_t>(seen);
    word(*static_cast<std::uint32_t *>(w)).compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
  } else {
    u64 expected = seen;
    word(*static_cast<u64 *>(w)).compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
  }
  return true;
}

void Registry::attach() {
  if (header_ == nullptr) return;
  std::lock_guard<std::recursive_mutex> g(recovering_);
  // A free slot; failing that, the slots of owners that died are recovered
  // first (through the recovery description, so that a recovery that waits
  // on a word the dead owner left finds it dead and nests), which frees them.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint32_t i = 0;
    Mapping pin = pin_free_slot(i);
    if (!pin) {
      if (attempt == 0) reclaim_dead();
      continue;
    }
    RegistrySlot &s = slots_[i];
    // Nobody marks a slot live without its byte, which is ours: still free.
    if (!slot_state_valid(word(s.state).load(std::memory_order_seq_cst)))
      throw_damaged("process registry slot state invalid");
    holder_ = claim_free_slot(s, i);
    pin_ = std::move(pin);
    own_ = &s;
    epoch_ = fork_epoch();
    // Others that died without closing are recovered while we are here:
    // this is how the space of ended pool workers comes back.
    LockContextScope context(holder_, this);
    reclaim_dead();
    return;
  }
  throw map_error(ErrorKind::too_many_views,
                  "too many processes have this map open (" + std::to_string(registry_slots) + ")");
}

void Registry::detach() noexcept {
  if (own_ == nullptr) return;
  if (epoch_ == fork_epoch()) {
    const u64 state = word(own_->state).load(std::memory_order_seq_cst);
    if (slot_is_live(state) && slot_holder(state, own_index()) == holder_)
      word(own_->state).store(state & ~u64{0xff}, std::memory_order_seq_cst);
    pin_.reset();  // the description's last reference: the kernel drops the byte
  }
  own_ = nullptr;
  holder_ = 0;
}

void Registry::forget_after_fork() noexcept {
  own_ = nullptr;
  holder_ = 0;
}

}  // namespace fennowick
