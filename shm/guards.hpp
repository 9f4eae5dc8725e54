// Move-only owners of a descriptor and of a mapping, as Boost.Interprocess's
// mapped_region: the destructor closes or unmaps and never throws; release()
// hands the resource on to a caller that keeps it past the scope.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

namespace fennowick {

class UniqueFd {
public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

class Mapping {
public:
  Mapping() noexcept = default;
  // Takes over the result of mmap (MAP_FAILED makes an empty Mapping).
  Mapping(void *at, std::size_t length) noexcept
      : at_(at == MAP_FAILED ? nullptr : at), length_(at == MAP_FAILED ? 0 : length) {}
  Mapping(Mapping &&o) noexcept : at_(std::exchange(o.at_, nullptr)), length_(std::exchange(o.length_, 0)) {}
  Mapping &operator=(Mapping &&o) noexcept {
    if (this != &o) {
      reset();
      at_ = std::exchange(o.at_, nullptr);
      length_ = std::exchange(o.length_, 0);
    }
    return *this;
  }
  ~Mapping() { reset(); }
  void *get() const noexcept { return at_; }
  std::size_t length() const noexcept { return length_; }
  explicit operator bool() const noexcept { return at_ != nullptr; }
  void *release() noexcept {
    length_ = 0;
    return std::exchange(at_, nullptr);
  }
  void reset() noexcept {
    if (at_) ::munmap(at_, length_);
    at_ = nullptr;
    length_ = 0;
  }

private:
  void *at_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace fennowick
