// Byte locks of a file that die with their holder: exclusion between
// acquisitions of one process and of others, release by close, the end of a
// SIGKILLed holder, and a fork child that must not keep its parent's lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shm/byte_lock.hpp"

namespace fennowick::testing {
namespace {

class ByteLock : public ::testing::Test {
protected:
  void SetUp() override {
    char path[] = "/tmp/byte-lock-XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    path_ = path;
    ASSERT_EQ(write(fd_, "0123456789", 10), 10);
    ASSERT_TRUE(identity_of(fd_, id_));
  }
  MapFileRef file() const { return MapFileRef{fd_, id_, path_.c_str()}; }
  void release(int held) const { byte_lock_release(held, id_, byte_lock_epoch()); }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd_ = -1;
  std::string path_;
  FileIdentity id_;
};

const std::uint64_t at = key_lock_offset(0x1234567890abcdefull);

TEST_F(ByteLock, ExcludesEveryOtherAcquisitionUntilReleased) {
  int held = -1, other = -1;
  ASSERT_EQ(byte_lock_try(file(), at, &held), ByteLockTry::acquired);
  // Another acquisition of this process (another thread, or this one again) waits.
  EXPECT_EQ(byte_lock_try(file(), at, &other), ByteLockTry::busy);
  EXPECT_EQ(byte_lock_probe(file(), at), 1);
  // Other bytes are free; the file does not grow.
  ASSERT_EQ(byte_lock_try(file(), at + 1, &other), ByteLockTry::acquired);
  release(other);
  struct stat st {};
  fstat(fd_, &st);
  EXPECT_EQ(st.st_size, 10);
  release(held);
  EXPECT_EQ(byte_lock_probe(file(), at), 0);
  ASSERT_EQ(byte_lock_try(file(), at, &held), ByteLockTry::acquired);
  release(held);
  // The highest byte of the span is a valid offset too.
  ASSERT_EQ(byte_lock_try(file(), key_lock_offset(~std::uint64_t{0}), &held), ByteLockTry::acquired);
  release(held);
}

// User code closed the map's descriptor and another file took its number:
// the lock is taken in the map file, found again by its path, or not at all.
TEST_F(ByteLock, AReplacedDescriptorNeverLeadsTheLockIntoAnotherFile) {
  char other_path[] = "/tmp/byte-lock-other-XXXXXX";
  const int other = mkstemp(other_path);
  ASSERT_GE(other, 0);
  ASSERT_EQ(dup2(other, fd_), fd_);
  int held = -1;
  ASSERT_EQ(byte_lock_try(file(), at, &held), ByteLockTry::acquired);
  const int fresh = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(ofd_probe(fresh, at, 1), 1) << "held in the map file";
  EXPECT_EQ(ofd_probe(other, at, 1), 0) << "nothing held in the other file";
  int second = -1;
  EXPECT_EQ(byte_lock_try(file(), at, &second), ByteLockTry::busy);
  release(held);
  close(fresh);
  // Neither the number nor the name leads to the map file: an error.
  const std::string moved = path_ + ".moved";
  ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
  EXPECT_EQ(byte_lock_try(file(), at, &held), ByteLockTry::failed);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_EQ(rename(moved.c_str(), path_.c_str()), 0);
  close(other);
  unlink(other_path);
}

// Waits up to `ms` for the lock; returns how long it took, or -1.
long long wait_for(const MapFileRef &file, std::uint64_t offset, int ms, int *held) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (byte_lock_try(file, offset, held) == ByteLockTry::acquired)
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(ms)) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

TEST_F(ByteLock, AHolderKilledInsideLetsTheNextWaiterInAtOnce) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    int held = -1;
    if (byte_lock_try(file(), at, &held) != ByteLockTry::acquired) _exit(1);
    char c = 'x';
    if (write(pipefd[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  int held = -1;
  EXPECT_EQ(byte_lock_try(file(), at, &held), ByteLockTry::busy);
  kill(pid, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  const long long waited = wait_for(file(), at, 5000, &held);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
  ASSERT_GE(waited, 0) << "lock not free 5 s after its holder was killed";
  EXPECT_LT(ms, 100);
  release(held);
  waitpid(pid, nullptr, 0);
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST_F(ByteLock, AForkChildDoesNotKeepItsParentsLockAlive) {
  int held = -1;
  ASSERT_EQ(byte_lock_try(file(), at, &held), ByteLockTry::acquired);
  const std::uint64_t epoch = byte_lock_epoch();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    // The child's release of the inherited lock is a no-op; the descriptor
    // was closed by the fork handler.
    byte_lock_release(held, id_, epoch);
    char c = byte_lock_epoch() != epoch ? 'y' : 'n';
    if (write(pipefd[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  // Still held by the parent ...
  int other = -1;
  EXPECT_EQ(byte_lock_try(file(), at, &other), ByteLockTry::busy);
  // ... and free once the parent releases, with the child still alive.
  byte_lock_release(held, id_, epoch);
  EXPECT_EQ(byte_lock_try(file(), at, &other), ByteLockTry::acquired);
  release(other);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(pipefd[0]);
  close(pipefd[1]);
}

}  // namespace
}  // namespace fennowick::testing
