// Copies of a chunk's payload or less: the map copies strings chunk by
// chunk, and a chunk holds 16 to 128 bytes, most values only a few dozen.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace fennowick {

// Past the moves below: a call, where the library picks its way by length.
[[gnu::noinline]] inline void copy_bytes_long(void *to, const void *from, std::size_t n) noexcept {
  std::memcpy(to, from, n);
}

// Two fixed-size moves that may overlap, a call past 64 bytes. Left to
// itself, GCC expands a memcpy whose length it can bound but not see (a
// piece of a chunk, a buffer on the stack) into `rep movsq`, whose start-up
// took as long as the rest of a lookup: a get of 1,024 hot keys ran in
// 110 ns instead of 55.
[[gnu::always_inline]] inline void copy_bytes(void *to, const void *from, std::size_t n) noexcept {
  auto *d = static_cast<unsigned char *>(to);
  const auto *s = static_cast<const unsigned char *>(from);
  auto two = [&](auto width) {
    constexpr std::size_t w = decltype(width)::value;
    __builtin_memcpy(d, s, w);
    __builtin_memcpy(d + n - w, s + n - w, w);
  };
  if (n > 64) copy_bytes_long(to, from, n);
  else if (n > 32) two(std::integral_constant<std::size_t, 32>{});
  else if (n > 16) two(std::integral_constant<std::size_t, 16>{});
  else if (n >= 8) two(std::integral_constant<std::size_t, 8>{});
  else if (n >= 4) two(std::integral_constant<std::size_t, 4>{});
  else if (n >= 2) two(std::integral_constant<std::size_t, 2>{});
  else if (n == 1) *d = *s;
}

}  // namespace fennowick
