// Byte locks of the backing file that die with their holder (byte_lock.hpp
// has the rule).
#include "shm/byte_lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace fennowick {

namespace {

// The descriptors this process holds locks through, so that a forked child
// can close its copies. Lock-free slots: a fork may come while another thread
// is between any two instructions.
constexpr int max_held = 4096;
std::atomic<int> held_fds[max_held];
std::atomic<std::uint64_t> epoch{1};

// Entered around open-and-note; fork's prepare handler waits until no thread
// is inside and keeps new ones out until the fork is done. Atomics, not a
// pthread lock: the child goes on with the words as the fork left them.
std::atomic<int> forks_under_way{0}, inside_gate{0};

void enter_gate() noexcept {
  for (;;) {
    while (forks_under_way.load(std::memory_order_seq_cst) != 0) sched_yield();
    inside_gate.fetch_add(1, std::memory_order_seq_cst);
    if (forks_under_way.load(std::memory_order_seq_cst) == 0) return;
    inside_gate.fetch_sub(1, std::memory_order_seq_cst);
  }
}
void leave_gate() noexcept { inside_gate.fetch_sub(1, std::memory_order_seq_cst); }

void before_fork() noexcept {
  forks_under_way.fetch_add(1, std::memory_order_seq_cst);
  while (inside_gate.load(std::memory_order_seq_cst) != 0) sched_yield();
}
void after_fork_parent() noexcept { forks_under_way.fetch_sub(1, std::memory_order_seq_cst); }
void after_fork_child() noexcept {
  forks_under_way.store(0, std::memory_order_seq_cst);
  inside_gate.store(0, std::memory_order_seq_cst);
  epoch.fetch_add(1, std::memory_order_relaxed);
  for (auto &slot : held_fds) {
    const int fd = slot.exchange(-1, std::memory_order_relaxed);
    if (fd >= 0) ::close(fd);
  }
}

struct Setup {
  Setup() {
    for (auto &slot : held_fds) slot.store(-1, std::memory_order_relaxed);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  }
};
Setup &setup() {
  static Setup s;
  return s;
}

bool note(int fd) noexcept {
  for (auto &slot : held_fds) {
    int expected = -1;
    if (slot.load(std::memory_order_relaxed) == -1 && slot.compare_exchange_strong(expected, fd)) return true;
  }
  return false;
}

void forget(int fd) noexcept {
  for (auto &slot : held_fds) {
    int expected = fd;
    if (slot.load(std::memory_order_relaxed) == fd && slot.compare_exchange_strong(expected, -1)) return;
  }
}

struct flock one_byte(short type, std::uint64_t offset) noexcept {
  struct flock f {};
  f.l_type = type;
  f.l_whence = SEEK_SET;
  f.l_start = static_cast<off_t>(offset);
  f.l_len = 1;
  f.l_pid = 0;  // required for the OFD commands
  return f;
}

int reopen(int file_fd) noexcept {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file_fd);
  int fd;
  do fd = ::open(path, O_RDWR | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::uint64_t byte_lock_epoch() noexcept {
  setup();
  return epoch.load(std::memory_order_relaxed);
}

ByteLockTry byte_lock_try(int file_fd, std::uint64_t offset, int *held) noexcept {
  setup();
  enter_gate();
  const int fd = reopen(file_fd);
  if (fd < 0) {
    const int e = errno;
    leave_gate();
    errno = e;
    return ByteLockTry::failed;
  }
  if (!note(fd)) {
    ::close(fd);
    leave_gate();
    errno = EMFILE;
    return ByteLockTry::failed;
  }
  leave_gate();
  struct flock f = one_byte(F_WRLCK, offset);
  int rc;
  do rc = ::fcntl(fd, F_OFD_SETLK, &f);
  while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    *held = fd;
    return ByteLockTry::acquired;
  }
  const int e = errno;
  forget(fd);
  ::close(fd);
  if (e == EAGAIN || e == EACCES) return ByteLockTry::busy;
  errno = e;
  return ByteLockTry::failed;
}

void byte_lock_release(int held, std::uint64_t at_epoch) noexcept {
  if (held < 0 || at_epoch != epoch.load(std::memory_order_relaxed)) return;
  // Unlocked explicitly first: a child forked a moment ago may not yet have
  // closed its copy of the descriptor, and the lock belongs to the
  // description they share, not to a descriptor.
  struct flock f = one_byte(F_UNLCK, 0);
  f.l_start = 0;
  f.l_len = 0;  // every byte this description holds: it holds one
  ::fcntl(held, F_OFD_SETLK, &f);
  forget(held);
  ::close(held);
}

int byte_lock_probe(int file_fd, std::uint64_t offset) noexcept {
  // A fresh description: F_OFD_GETLK reports conflicts with any other one,
  // including those of this process.
  const int fd = reopen(file_fd);
  if (fd < 0) return -1;
  struct flock f = one_byte(F_WRLCK, offset);
  const int rc = ::fcntl(fd, F_OFD_GETLK, &f);
  const int e = errno;
  ::close(fd);
  if (rc < 0) {
    errno = e;
    return -1;
  }
  return f.l_type != F_UNLCK ? 1 : 0;
}

}  // namespace fennowick
