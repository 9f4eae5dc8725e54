// Integers in the bytes the serializers store, read and written natively, so
// that increment() can add to a stored int under the bucket lock in one step
// (no interpreter there: the map calls the encoder while it holds the lock).
//
// Each kind reproduces exactly the bytes its serializer's dumps gives for an
// int of 64 bits, and reads exactly those: pickle (protocols 4 and 5:
// BININT1/BININT2/BININT, else LONG1, in a frame when the body has 4 bytes or
// more), msgpack (the smallest of fixint, uint8..64, int8..64) and the
// decimal text of json, orjson and msgspec. Anything else (a float, a bool, a
// wider int, another encoding) is declined, and the caller goes the general
// way. Which kind a serializer is, if any, is found by probing its dumps
// (atomic_ops.cpp): the native bytes must equal dumps's for every boundary
// of every encoding, or the fast way is not taken.
#pragma once

#include <cstdint>

namespace fennowick::py::int_codec {

// Unsigned little-endian words of n bytes (n <= 8), as the pickle opcodes
// carry their lengths and integers.
inline std::uint64_t load_le(const char *p, int n) noexcept {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
inline void store_le(char *out, std::uint64_t v, int n) noexcept {
  for (int i = 0; i < n; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

enum class Kind : std::uint8_t { none, pickle4, pickle5, msgpack, text };
inline constexpr Kind kinds[] = {Kind::pickle4, Kind::pickle5, Kind::msgpack, Kind::text};
inline constexpr int max_encoded = 24;

// True with the value when `p[0..n)` is an int of this kind within 64 bits.
bool decode(Kind kind, const char *p, std::uint64_t n, std::int64_t &value) noexcept;
// The bytes of `value` (at most max_encoded) written to out; their count.
int encode(Kind kind, std::int64_t value, char *out) noexcept;

}  // namespace fennowick::py::int_codec
