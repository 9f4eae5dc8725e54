// Backing file and mapping on Linux: mkstemp-style exclusive creation in the
// temporary directory, ftruncate, mmap MAP_SHARED. The file stays sparse
// beyond what the arena has handed out; blocks are reserved as the bump grows
// (reserve.hpp), and creating or opening reserves the part in use before the
// first write, so that no store into the mapping can find the file system
// full.
#include "region.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "arena.hpp"
#include "offset.hpp"
#include "guards.hpp"
#include "reserve.hpp"

namespace fennowick {

namespace {

constexpr std::size_t error_capacity = 1024;
// Per thread: a failing call and the read of its text happen in one thread.
thread_local char error_text[error_capacity + 1] = {0};

std::atomic<std::uint64_t> cached_page_size{0};

void append(std::size_t &len, const char *text) noexcept {
  while (*text && len < error_capacity) error_text[len++] = *text++;
  error_text[len] = 0;
}

void record_errorf(int flags, const char *fmt, unsigned long value) noexcept {
  char text[256];
  std::snprintf(text, sizeof text, fmt, value);
  record_error(flags, text);
}

// The part of a file that must have its blocks before the first write: the
// headers and every granule the bump has entered.
std::uint64_t used_part(const unsigned char *arena) noexcept {
  std::uint64_t bump;
  std::memcpy(&bump, arena + offsetof(ArenaHeader, bump), sizeof bump);
  return region_header_size + round_up_granule(bump);
}

}  // namespace

[[noreturn]] void throw_damaged(const char *what) {
  throw map_error(ErrorKind::damaged, std::string("map file is damaged: ") + what);
}

thread_local int error_errno = 0;
thread_local ErrorKind error_kind = ErrorKind::unknown;

void record_error(int flags, const char *text) noexcept {
  int saved = errno;
  if (text == nullptr) {
    error_text[0] = 0;
    error_errno = 0;
    error_kind = ErrorKind::unknown;
    return;
  }
  if (flags & (err_alloc | err_core)) error_errno = 0, error_kind = ErrorKind::unknown;
  if (flags & err_not_a_map) error_kind = ErrorKind::not_a_map;
  if (flags & err_cut_short) error_kind = ErrorKind::cut_short;
  if (flags & err_no_space) error_kind = ErrorKind::file_space;
  if ((flags & err_errno) && saved != 0) error_errno = saved;
  std::size_t len = std::strlen(error_text);
  if (flags & err_alloc) {
    len = 0;
    error_text[0] = 0;
    append(len, "mm:alloc: ");
  } else if (flags & err_core) {
    len = 0;
    error_text[0] = 0;
    append(len, "mm:core: ");
  }
  append(len, text);
  if ((flags & err_errno) && saved != 0) {
    if (len <= error_capacity - 3) append(len, " (");
    append(len, std::strerror(saved));
    if (len <= error_capacity - 2) append(len, ")");
  }
  errno = saved;
}

const char *last_error() noexcept { return error_text[0] ? error_text : nullptr; }
int last_error_errno() noexcept { return error_text[0] ? error_errno : 0; }
ErrorKind last_error_kind() noexcept { return error_text[0] ? error_kind : ErrorKind::unknown; }

std::uint64_t page_size() noexcept {
  std::uint64_t p = cached_page_size.load(std::memory_order_relaxed);
  if (p == 0) {
    long v = sysconf(_SC_PAGESIZE);
    p = v > 0 ? static_cast<std::uint64_t>(v) : 4096;
    cached_page_size.exchange(p);
  }
  return p;
}

std::uint64_t mapped_size_for(std::uint64_t size) noexcept {
  std::uint64_t p = page_size();
  std::uint64_t t = size + region_overhead;
  return t % p == 0 ? t : (t / p + 1) * p;
}

const char *temporary_directory() noexcept {
  static std::string dir;
  static std::once_flag once;
  std::call_once(once, [] {
    // TMPDIR wins when set. Otherwise the memory file system: a map's pages
    // are memory that processes share, and on a disk the kernel would write
    // them back while the processes work. Then the temporary directory as
    // Python's tempfile chooses it.
    const char *candidates[] = {std::getenv("TMPDIR"), "/dev/shm", std::getenv("TEMP"), std::getenv("TMP"),
                                "/tmp", "/var/tmp", "/usr/tmp"};
    for (const char *c : candidates) {
      if (c == nullptr || *c == 0) continue;
      struct stat st;
      if (stat(c, &st) != 0 || !S_ISDIR(st.st_mode) || access(c, W_OK | X_OK) != 0) continue;
      char resolved[PATH_MAX];
      if (realpath(c, resolved) == nullptr) continue;
      dir = resolved;
      return;
    }
    char cwd[PATH_MAX];
    dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
  });
  return dir.c_str();
}

namespace {

// The text of a failed open: what was opened, and a plain word for the
// commonest cause nobody guesses from "failed to create memory file" (every
// descriptor of the process in use).
void record_open_error(const char *usual, const char *what, const char *file) noexcept {
  if (errno != EMFILE && errno != ENFILE) {
    record_error(err_core | err_errno, usual);
    return;
  }
  char text[PATH_MAX + 100];
  std::snprintf(text, sizeof text, "no descriptor free to %s%s", what, file);
  record_error(err_core | err_errno, text);
}

// Opens an existing map file with `flags` and checks that it is a regular
// file long enough for the headers; its size goes to `size`. Empty (the last
// error set, `open_text` when the open itself fails) otherwise.
UniqueFd open_existing(const char *name, int flags, const char *open_text, std::uint64_t &size) noexcept {
  UniqueFd fd(::open(name, flags | O_CLOEXEC));
  if (!fd) {
    record_open_error(open_text, "open ", name);
    return fd;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    record_error(err_core | err_errno, "failed to get file size");
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < region_overhead) {
    record_error(err_core | err_cut_short, "not a map file: too short for its headers");
    return UniqueFd();
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// The process's umask, read without changing it (/proc, Linux 4.7 on). The
// umask(2) round trip of the fallback changes it for a moment under every
// other thread: only where /proc does not say.
mode_t process_umask() noexcept {
  if (std::FILE *f = std::fopen("/proc/self/status", "re")) {
    char line[128];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// A file this call has created: removed again unless the call succeeds.
class CreatedFile {
public:
  CreatedFile() = default;
  CreatedFile(const CreatedFile &) = delete;
  CreatedFile &operator=(const CreatedFile &) = delete;
  ~CreatedFile() {
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }
  void set(std::string path) noexcept { path_ = std::move(path); }
  const std::string &path() const noexcept { return path_; }
  void keep() noexcept { kept_ = true; }

private:
  std::string path_;
  bool kept_ = false;
};

// A new file of `mapped` bytes in `dir` whose first granule has its blocks.
UniqueFd create_file(const char *dir, std::uint64_t size, std::uint64_t mapped, unsigned mode,
                     CreatedFile &created) noexcept {
  std::string path;
  try {
    path = std::string(dir) + "/mm" + std::to_string(getpid()) + "XXXXXX";
  } catch (...) {
    errno = ENOMEM;
    record_error(err_core | err_errno, "failed to generate memory file name");
    return UniqueFd();
  }
  UniqueFd fd(mkostemp(path.data(), O_CLOEXEC));  // O_EXCL, mode 0600
  if (!fd) {
    record_open_error("failed to generate memory file name", "create a map file in ", dir);
    return fd;
  }
  created.set(std::move(path));
  // The creator's mode as open(2) would apply it; before anyone can know
  // the name, so nobody opens it with the bits of mkostemp.
  if (fchmod(fd.get(), static_cast<mode_t>(mode & 07777) & ~process_umask()) != 0) {
    record_error(err_core | err_errno, "failed to set the mode of the memory file");
    return UniqueFd();
  }
  if (ftruncate(fd.get(), static_cast<off_t>(mapped)) != 0) {
    unsigned long e = static_cast<unsigned long>(errno);
    record_errorf(err_core | err_errno, "failed to write memory file, last error: %lu", e);
    return UniqueFd();
  }
  // The headers and the map's first structures are written right away:
  // reserve up to the end of the granule the initial bump lies in.
  const std::uint64_t first = region_header_size + round_up_granule(arena_header_size);
  if (!reserve_file_range(fd.get(), 0, first, mapped)) {
    char text[PATH_MAX + 200];
    std::snprintf(text, sizeof text, "no space for a map of %llu bytes in %s: its first %llu bytes cannot be reserved",
                  static_cast<unsigned long long>(size), dir, static_cast<unsigned long long>(std::min(first, mapped)));
    record_error(err_core | err_errno | err_no_space, text);
    return UniqueFd();
  }
  return fd;
}

Mapping map_file(int fd, std::uint64_t mapped, int prot) noexcept {
  Mapping view(mmap(nullptr, mapped, prot, MAP_SHARED, fd, 0), mapped);
  if (!view) {
    unsigned long e = static_cast<unsigned long>(errno);
    record_errorf(err_core | err_errno, "failed to open map view of file error: %lu", e);
  }
  return view;
}

// An opened file is checked before anything is written to it: it must be a
// region, and its part in use must have its blocks (a file copied sparse, or
// made by a build that did not reserve).
bool check_opened(int fd, unsigned char *base, std::uint64_t mapped, const char *name) noexcept {
  if (const char *why = arena_check(base, mapped)) {
    record_error(err_core | err_not_a_map, why);
    return false;
  }
  const std::uint64_t used = std::min(used_part(base), mapped);
  if (!reserve_file_range(fd, 0, used, mapped)) {
    char text[PATH_MAX + 200];
    std::snprintf(text, sizeof text, "no space to reserve the %llu bytes in use of map file %s",
                  static_cast<unsigned long long>(used), name);
    record_error(err_core | err_errno | err_no_space, text);
    return false;
  }
  return true;
}

// Create in `dir` (name null) or open `name`.
unsigned char *open_or_create(const char *dir, std::uint64_t size, const char *name, unsigned char unit,
                              file_handle_t &out_file, mapping_handle_t &out_mapping,
                              std::string *created_path, unsigned mode) noexcept {
  if (size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  const bool create = name == nullptr;
  std::uint64_t mapped = 0;
  UniqueFd fd;
  CreatedFile created;
  if (!create) {
    fd = open_existing(name, O_RDWR, "failed to create memory file", mapped);
    size = mapped;  // map what is there: opening never grows the file
  } else {
    mapped = mapped_size_for(size);
    if (mapped < size) {  // wrapped
      errno = EINVAL;
      record_error(err_core | err_errno, "failed to write memory file, last error: 22");
      return nullptr;
    }
    fd = create_file(dir, size, mapped, mode, created);
  }
  if (!fd) return nullptr;
  Mapping view = map_file(fd.get(), mapped, PROT_READ | PROT_WRITE);
  if (!view) return nullptr;
  auto *start = static_cast<unsigned char *>(view.get());
  unsigned char *base = start + region_header_size;
  if (!create && !check_opened(fd.get(), base, mapped, name)) return nullptr;
  try {
    if (created_path) *created_path = created.path();
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!register_reserve_file(base, fd.get(), mapped, create ? created.path().c_str() : name)) {
    record_error(err_core | err_errno, "failed to allocate space for the file table");
    return nullptr;
  }
  auto *header = reinterpret_cast<RegionHeader *>(start);
  header->mapped_size = mapped;
  header->requested_size = size + 64;
  if (create) {
    header->arena_lock = 0;
    arena_init(base, size, unit);
  }
  created.keep();
  view.release();
  out_file = fd.release();
  out_mapping = mapped;
  return base;
}

}  // namespace

unsigned char *region_open(std::uint64_t size, const char *name, unsigned char unit,
                           file_handle_t &out_file, mapping_handle_t &out_mapping,
                           std::string *created_path, unsigned mode) noexcept {
  // The directory is looked up only when it is needed: opening never asks.
  return open_or_create(name == nullptr && size != 0 ? temporary_directory() : nullptr, size, name, unit, out_file,
                        out_mapping, created_path, mode);
}

unsigned char *region_create_in(const char *dir, std::uint64_t size, unsigned char unit, file_handle_t &out_file,
                                mapping_handle_t &out_mapping, std::string *created_path, unsigned mode) noexcept {
  if (dir == nullptr) dir = temporary_directory();
  return open_or_create(dir, size, nullptr, unit, out_file, out_mapping, created_path, mode);
}

unsigned char *region_open_readonly(const char *name, file_handle_t &out_file, mapping_handle_t &out_mapping) noexcept {
  std::uint64_t mapped = 0;
  UniqueFd fd = open_existing(name, O_RDONLY, "failed to open the map file for reading", mapped);
  if (!fd) return nullptr;
  Mapping view = map_file(fd.get(), mapped, PROT_READ);
  if (!view) return nullptr;
  unsigned char *base = static_cast<unsigned char *>(view.get()) + region_header_size;
  if (const char *why = arena_check(base, mapped)) {
    record_error(err_core | err_not_a_map, why);
    return nullptr;
  }
  // Listed, never reserved through: so that its key locks find the file
  // again when user code has closed its descriptor.
  if (!register_reserve_file(base, fd.get(), mapped, name)) {
    record_error(err_core | err_errno, "failed to allocate space for the file table");
    return nullptr;
  }
  view.release();
  out_file = fd.release();
  out_mapping = mapped;
  return base;
}

void region_close(unsigned char *base, file_handle_t file, mapping_handle_t mapping) noexcept {
  if (base == nullptr) return;
  // A number user code closed, or gave to another file, is not ours to
  // close.
  const bool ours = may_close_descriptor(base, file);
  unregister_reserve_file(base);
  if (munmap(base - region_header_size, mapping) != 0) {
    record_errorf(err_core | err_errno, "failed to close map view error: %lu",
                  static_cast<unsigned long>(errno));
  }
  if (file != invalid_file && ours && ::close(file) != 0) {
    record_errorf(err_core | err_errno, "failed to close handle error: %lu",
                  static_cast<unsigned long>(errno));
  }
}

}  // namespace fennowick
