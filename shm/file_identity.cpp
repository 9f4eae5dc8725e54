// Descriptors checked against the file they were opened for (file_identity.hpp).
#include "file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace fennowick {

bool identity_of(int fd, FileIdentity &out) noexcept {
  struct stat st;
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  if (::fstat(fd, &st) != 0) return false;
  out = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

bool names_file(int fd, const FileIdentity &id) noexcept {
  FileIdentity now;
  const int saved = errno;
  const bool same = identity_of(fd, now) && now == id;
  errno = saved;
  return same;
}

namespace {

// Opens `path` and keeps the result only if it is the file `id`.
int open_checked(const char *path, int flags, const FileIdentity &id) noexcept {
  int fd;
  // O_NONBLOCK and O_NOCTTY: a name that now leads to a FIFO or a terminal
  // must not block or become the process's terminal before it is refused.
  do fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (names_file(fd, id)) return fd;
  ::close(fd);
  errno = ESTALE;
  return -1;
}

}  // namespace

int reopen_map_file(const MapFileRef &f, int flags) noexcept {
  int first_error = 0;
  // Through the number only while it names the file: /proc/self/fd/N of a
  // number that now names a socket or a terminal is not opened at all.
  if (f.fd_checked || names_file(f.fd, f.id)) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f.fd);
    const int fd = open_checked(proc, flags, f.id);
    if (fd >= 0) return fd;
    first_error = errno;
  }
  if (f.path != nullptr && *f.path != 0) {
    const int fd = open_checked(f.path, flags, f.id);
    if (fd >= 0) return fd;
    // No descriptor free, say: the more telling of the two failures.
    if (first_error == 0 || errno == EMFILE || errno == ENFILE) first_error = errno;
  }
  errno = first_error == 0 || first_error == ENOENT ? ESTALE : first_error;
  return -1;
}

}  // namespace fennowick
