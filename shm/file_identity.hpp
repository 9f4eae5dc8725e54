// A descriptor number is a claim; the file's device and inode are the proof.
//
// User code may close any descriptor of its process (daemonizing code closes
// them all), dup2 another file onto one, or reopen files in a forked child so
// that they take the old numbers. Every use of a saved number in shm/
// therefore goes through a MapFileRef: the number, the identity (st_dev,
// st_ino) the file had when it was opened, and its path. A number that no
// longer names that file is never used (never locked through, never
// fallocated, never closed): the file is opened again, through
// /proc/self/fd/N while N still names it, else by its path, and what was
// opened is checked to be the same file; failing that, the caller fails with
// errno ESTALE ("the map file's descriptor was closed or replaced and its
// name no longer leads to it").
//
// Checked before and after a use where the use cannot be undone: another
// thread of the process could replace the number between the check and the
// call, which no check can rule out; the one after tells a caller that the
// result may concern another file.
#pragma once

#include "shm/errors.hpp"

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace fennowick {

struct FileIdentity {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const FileIdentity &) const = default;
};

// The identity of what `fd` names; false (errno) when it cannot be told.
bool identity_of(int fd, FileIdentity &out) noexcept;
// Whether `fd` names the file `id` now.
bool names_file(int fd, const FileIdentity &id) noexcept;

struct MapFileRef {
  int fd = -1;                 // the number saved when the file was opened
  FileIdentity id;             // what it named then
  const char *path = nullptr;  // the file's name (may be empty or gone)
  bool fd_checked = false;     // fd was found to name the file just now: not looked at again before reopening
};

// A new open file description of the file `f` stands for (O_CLOEXEC added to
// `flags`), checked to be that file; -1 with errno otherwise (ESTALE when
// neither the number nor the path leads to it any more).
int reopen_map_file(const MapFileRef &f, int flags) noexcept;

// A descriptor of the map file could not be had: errno, the file's path, and
// which open failed.
class file_open_error : public KindedError<std::runtime_error> {
public:
  file_open_error(int err, std::string path, const std::string &what)
      : KindedError<std::runtime_error>(ErrorKind::mapping, what, err, std::move(path)) {}
};

}  // namespace fennowick
