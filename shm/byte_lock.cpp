// Byte locks of the backing file that die with their holder (byte_lock.hpp
// has the rule).
#include "shm/byte_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "shm/guards.hpp"

namespace fennowick {

namespace {

struct flock range(short type, std::uint64_t offset, std::uint64_t len) noexcept {
  struct flock f {};
  f.l_type = type;
  f.l_whence = SEEK_SET;
  f.l_start = static_cast<off_t>(offset);
  f.l_len = static_cast<off_t>(len);
  f.l_pid = 0;  // required for the OFD commands
  return f;
}

int lock_call(int fd, int cmd, struct flock &f) noexcept {
  int rc;
  do rc = ::fcntl(fd, cmd, &f);
  while (rc < 0 && errno == EINTR);
  return rc;
}

// The descriptors this process holds key locks through, so that a forked
// child can close its copies. Lock-free slots: a fork may come while another
// thread is between any two instructions.
constexpr int max_held = 4096;

struct HeldLocks {
  std::atomic<int> fds[max_held];
  ForkMember fork_member{[](void *h) noexcept { static_cast<HeldLocks *>(h)->forget_in_child(); }, this};
  HeldLocks() noexcept {
    for (auto &slot : fds) slot.store(-1, std::memory_order_relaxed);
  }
  void forget_in_child() noexcept {
    for (auto &slot : fds) {
      const int fd = slot.exchange(-1, std::memory_order_relaxed);
      if (fd >= 0) ::close(fd);
    }
  }
  bool note(int fd) noexcept {
    for (auto &slot : fds) {
      int expected = -1;
      if (slot.load(std::memory_order_relaxed) == -1 && slot.compare_exchange_strong(expected, fd)) return true;
    }
    return false;
  }
  void forget(int fd) noexcept {
    for (auto &slot : fds) {
      int expected = fd;
      if (slot.load(std::memory_order_relaxed) == fd && slot.compare_exchange_strong(expected, -1)) return;
    }
  }
};

HeldLocks &held_locks() {
  static HeldLocks h;
  return h;
}

}  // namespace

bool ofd_try_lock(int fd, std::uint64_t offset, std::uint64_t len) noexcept {
  struct flock f = range(F_WRLCK, offset, len);
  return fd >= 0 && lock_call(fd, F_OFD_SETLK, f) == 0;
}

bool ofd_wait_lock(int fd, std::uint64_t offset, std::uint64_t len) noexcept {
  struct flock f = range(F_WRLCK, offset, len);
  return fd >= 0 && lock_call(fd, F_OFD_SETLKW, f) == 0;
}

void ofd_unlock(int fd, std::uint64_t offset, std::uint64_t len) noexcept {
  struct flock f = range(F_UNLCK, offset, len);
  if (fd >= 0) lock_call(fd, F_OFD_SETLK, f);
}

int ofd_probe(int fd, std::uint64_t offset, std::uint64_t len) noexcept {
  struct flock f = range(F_WRLCK, offset, len);
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (lock_call(fd, F_OFD_GETLK, f) != 0) return -1;
  return f.l_type != F_UNLCK ? 1 : 0;
}

ByteLockTry byte_lock_try(const MapFileRef &file, std::uint64_t offset, int *held) noexcept {
  HeldLocks &locks = held_locks();
  UniqueFd fd;
  {
    ForkGate gate;  // no child may copy the descriptor before it is noted
    fd.reset(reopen_map_file(file, O_RDWR));
    if (!fd) return ByteLockTry::failed;
    if (!locks.note(fd.get())) {
      errno = EMFILE;
      return ByteLockTry::failed;
    }
  }
  if (ofd_try_lock(fd.get(), offset, 1)) {
    *held = fd.release();
    return ByteLockTry::acquired;
  }
  const int e = errno;
  locks.forget(fd.get());
  fd.reset();
  if (e == EAGAIN || e == EACCES) return ByteLockTry::busy;
  errno = e;
  return ByteLockTry::failed;
}

void byte_lock_release(int held, const FileIdentity &id, std::uint64_t at_epoch) noexcept {
  if (held < 0 || at_epoch != fork_epoch()) return;
  if (!names_file(held, id)) {
    held_locks().forget(held);
    return;
  }
  // Unlocked explicitly first: a child forked a moment ago may not yet have
  // closed its copy of the descriptor, and the lock belongs to the
  // description they share, not to a descriptor. Every byte this
  // description holds: it holds one.
  ofd_unlock(held, 0, 0);
  held_locks().forget(held);
  ::close(held);
}

int byte_lock_probe(const MapFileRef &file, std::uint64_t offset) noexcept {
  // A fresh description: F_OFD_GETLK reports conflicts with any other one,
  // including those of this process.
  UniqueFd fd(reopen_map_file(file, O_RDWR));
  if (!fd) return -1;
  return ofd_probe(fd.get(), offset, 1);
}

}  // namespace fennowick
