// Errors by kind.
//
// What went wrong is a kind, carried by the exception itself; the text is the
// system's fixed text for people and is never read by code. Every exception
// the core throws on purpose derives from a standard exception (the class a
// caller has always caught: std::invalid_argument for a refused parameter,
// std::bad_alloc for a file that cannot be made or mapped, std::runtime_error
// for the rest) and from KindOfError, which names the kind and, where the
// operating system said why, its errno and the file. A caller that must tell
// failures apart asks kind_of(e), never e.what(). The region and arena layer
// throw nothing: they return null with errno and a last-error text (and the
// region a kind, last_error_kind()), which the layer above turns into one of
// these.
#pragma once

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace fennowick {

enum class ErrorKind : unsigned char {
  unknown = 0,     // no kind: a standard exception from a library, say
  bad_argument,    // a parameter refused before any file is looked at
  not_found,       // a named file that cannot be looked at (stat failed)
  permission,      // a file this process may neither write nor read
  not_a_map,       // a file refused as a map: another kind, or its headers out of range
  cut_short,       // a file too short for a map's headers (an empty one too)
  damaged,         // a map whose own structures contradict each other
  arena_full,      // the arena has no room for what is asked
  file_space,      // the file system has no room for the blocks behind the arena
  mapping,         // a file that cannot be made, opened or mapped (errno says why)
  no_memory,       // this process's own memory ran out
  read_only,       // a write asked of a view that was opened read-only
  too_many_views,  // every slot of the process registry is taken
};

class KindOfError {
public:
  explicit KindOfError(ErrorKind kind, int error_number = 0, std::string path = {})
      : kind_(kind), err_(error_number), path_(std::move(path)) {}
  virtual ~KindOfError() = default;
  ErrorKind kind() const noexcept { return kind_; }
  int error_number() const noexcept { return err_; }  // 0: the operating system said nothing
  const std::string &path() const noexcept { return path_; }  // empty: no file concerned

private:
  ErrorKind kind_;
  int err_;
  std::string path_;
};

// A standard exception of class Std with a kind.
template <class Std> class KindedError : public Std, public KindOfError {
public:
  KindedError(ErrorKind kind, const std::string &text, int error_number = 0, std::string path = {})
      : Std(text), KindOfError(kind, error_number, std::move(path)) {}
};

using argument_error = KindedError<std::invalid_argument>;
using map_error = KindedError<std::runtime_error>;

// std::bad_alloc, which has no text of its own, with a kind and a text.
class memory_error : public std::bad_alloc, public KindOfError {
public:
  memory_error(ErrorKind kind, std::string text, int error_number = 0, std::string path = {})
      : KindOfError(kind, error_number, std::move(path)), text_(std::move(text)) {}
  const char *what() const noexcept override { return text_.c_str(); }

private:
  std::string text_;
};

inline const KindOfError *kind_info(const std::exception &e) noexcept {
  return dynamic_cast<const KindOfError *>(&e);
}
inline ErrorKind kind_of(const std::exception &e) noexcept {
  const KindOfError *k = kind_info(e);
  return k != nullptr ? k->kind() : ErrorKind::unknown;
}

// The kind of an arena allocation that returned null, from the errno the arena
// leaves (arena.cpp): ENOMEM no room, EFAULT a damaged free list, anything
// else the file system's refusal of the blocks.
constexpr ErrorKind arena_failure_kind(int err) noexcept {
  return err == EFAULT ? ErrorKind::damaged
         : err == ENOMEM || err == 0 ? ErrorKind::arena_full
                                     : ErrorKind::file_space;
}

}  // namespace fennowick
