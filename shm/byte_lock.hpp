// Locks on single bytes of an open file that die with their holder: the
// primitive under quillmap's per-key lock (binding/key_lock.cpp).
//
// The rule. A lock is a write lock of the kernel's open-file-description
// kind (fcntl F_OFD_SETLK) on one byte of the map's backing file, taken
// through a descriptor opened for that one acquisition and closed to release
// it. The descriptor is opened from the map's saved descriptor or its path
// and is checked to be the map file (file_identity.hpp) before anything is
// locked through it: a number that user code closed, or onto which it dup2'ed
// another file, never leads a lock into another file (where every byte is
// free, and two holders of one key would each think themselves alone).
// Because the kernel owns the lock:
//  - it ends when its holder ends, in any way (exit, SIGKILL, a crash): the
//    kernel closes the descriptor and the next try succeeds at once. Nothing
//    in the shared file records it, so nothing has to be recovered;
//  - two acquisitions conflict whatever process or thread makes them, since
//    each has its own open file description (threads of one process exclude
//    each other, and a second acquisition by the same thread waits too: the
//    lock is not reentrant);
//  - a child made by fork() would share the description and keep the lock
//    alive after its parent died: the fork handler (fork.hpp) closes, in the
//    child, every descriptor this process holds a lock through, and a fork
//    gate keeps a fork out of the window between opening a descriptor and
//    noting it (the descriptors are O_CLOEXEC for exec). A release unlocks the byte before
//    it closes the descriptor, so that it takes effect at once even while a
//    child just forked still has its copy open; only the child's own
//    handler, never its code, closes that copy.
// The bytes lie at and beyond key_lock_base (2^62), far past the end of any
// map file: the kernel takes locks beyond the end of a file and they take no
// space; other uses of byte locks on the file stay below that offset. A lock
// is advisory: it excludes other holders of the same byte, never a plain
// read or write of the map.
#pragma once

#include <cstdint>

#include "file_identity.hpp"
#include "fork.hpp"

namespace fennowick {

inline constexpr std::uint64_t key_lock_base = std::uint64_t{1} << 62;
inline constexpr std::uint64_t key_lock_span = std::uint64_t{1} << 61;

// The byte that stands for a 64-bit key hash.
constexpr std::uint64_t key_lock_offset(std::uint64_t hash) noexcept { return key_lock_base + hash % key_lock_span; }

// The kernel's lock on `len` bytes from `offset`, held by the open file
// description `fd` belongs to (every other description conflicts, in this
// process or another). Also the primitive of the registry's liveness bytes.
// Take without waiting: false when another description holds a byte (errno
// EAGAIN) or on error (errno).
bool ofd_try_lock(int fd, std::uint64_t offset, std::uint64_t len) noexcept;
// Take, waiting for the holders to let go (EINTR retried).
bool ofd_wait_lock(int fd, std::uint64_t offset, std::uint64_t len) noexcept;
void ofd_unlock(int fd, std::uint64_t offset, std::uint64_t len) noexcept;
// Whether a description other than fd's holds a byte of the range: 1 yes,
// 0 no, -1 failed (errno).
int ofd_probe(int fd, std::uint64_t offset, std::uint64_t len) noexcept;

// Outcome of one try: acquired (the descriptor that holds it is in *held),
// busy (someone holds it), or failed (errno says why; nothing held; ESTALE:
// neither the saved descriptor nor the path leads to the map file any more).
enum class ByteLockTry { acquired, busy, failed };

// Try once to lock `offset` of the map file `file` stands for, through a
// fresh description of it (file_identity.hpp: reopened through
// /proc/self/fd while the number still names the file, else by its path).
ByteLockTry byte_lock_try(const MapFileRef &file, std::uint64_t offset, int *held) noexcept;

// Release: close the descriptor that holds the lock. Does nothing for a
// descriptor that a fork() into this process closed (epoch differs), nor for
// a number that no longer names the map file `id` (user code closed it, which
// let the lock go, and the number may be another file's now).
void byte_lock_release(int held, const FileIdentity &id, std::uint64_t epoch) noexcept;

// The epoch of this process: changes in a child made by fork().
inline std::uint64_t byte_lock_epoch() noexcept { return fork_epoch(); }

// Whether some holder holds `offset` of the map file: 1 yes, 0 no, -1
// failed (errno).
int byte_lock_probe(const MapFileRef &file, std::uint64_t offset) noexcept;

}  // namespace fennowick
