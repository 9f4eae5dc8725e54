// Native int encodings of the serializers (int_codec.hpp).
#include "binding/int_codec.hpp"

#include <charconv>
#include <cstring>

namespace fennowick::py::int_codec {

namespace {

using u8 = unsigned char;
using u64 = std::uint64_t;

u64 be(const char *p, int n) noexcept {
  u64 v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<u8>(p[i]);
  return v;
}
void put_be(char *out, u64 v, int n) noexcept {
  for (int i = 0; i < n; ++i) out[i] = static_cast<char>((v >> (8 * (n - 1 - i))) & 0xff);
}

bool decode_pickle(const char *p, u64 n, std::int64_t &value) noexcept {
  if (n < 4 || static_cast<u8>(p[0]) != 0x80 || static_cast<u8>(p[1]) < 2 || static_cast<u8>(p[1]) > 5) return false;
  u64 at = 2;
  if (static_cast<u8>(p[at]) == 0x95) {  // FRAME: its length covers the rest
    if (n < at + 9 || load_le(p + at + 1, 8) != n - at - 9) return false;
    at += 9;
  }
  if (at >= n || p[n - 1] != '.') return false;
  const u64 body = n - 1 - at;  // opcode and argument
  switch (static_cast<u8>(p[at])) {
    case 'K':
      if (body != 2) return false;
      value = static_cast<u8>(p[at + 1]);
      return true;
    case 'M':
      if (body != 3) return false;
      value = static_cast<std::int64_t>(load_le(p + at + 1, 2));
      return true;
    case 'J':
      if (body != 5) return false;
      value = static_cast<std::int32_t>(static_cast<std::uint32_t>(load_le(p + at + 1, 4)));
      return true;
    case 0x8a: {  // LONG1: little-endian two's complement of 0..255 bytes
      if (body < 2) return false;
      const u64 len = static_cast<u8>(p[at + 1]);
      if (body != 2 + len || len > 8) return false;
      if (len == 0) {
        value = 0;
        return true;
      }
      u64 v = load_le(p + at + 2, static_cast<int>(len));
      if (len < 8 && (v >> (8 * len - 1)) & 1) v |= ~u64{0} << (8 * len);  // sign-extend
      value = static_cast<std::int64_t>(v);
      return true;
    }
    default:
      return false;
  }
}

int encode_pickle(int protocol, std::int64_t v, char *out) noexcept {
  char body[16];
  int b = 0;
  if (v >= 0 && v <= 0xff) {
    body[b++] = 'K';
    body[b++] = static_cast<char>(v);
  } else if (v >= 0 && v <= 0xffff) {
    body[b++] = 'M';
    store_le(body + b, static_cast<u64>(v), 2);
    b += 2;
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    body[b++] = 'J';
    store_le(body + b, static_cast<u64>(v), 4);
    b += 4;
  } else {
    // As the pickler: (bits of |v|) / 8 + 1 bytes, one fewer for a negative
    // number whose top byte would be a bare sign byte.
    const u64 mag = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
    int len = (64 - __builtin_clzll(mag)) / 8 + 1;
    char bytes[9];
    store_le(bytes, static_cast<u64>(v), 8);
    bytes[8] = v < 0 ? static_cast<char>(0xff) : 0;
    if (v < 0 && len > 1 && static_cast<u8>(bytes[len - 1]) == 0xff && (static_cast<u8>(bytes[len - 2]) & 0x80))
      --len;
    body[b++] = static_cast<char>(0x8a);
    body[b++] = static_cast<char>(len);
    std::memcpy(body + b, bytes, static_cast<std::size_t>(len));
    b += len;
  }
  body[b++] = '.';
  int n = 0;
  out[n++] = static_cast<char>(0x80);
  out[n++] = static_cast<char>(protocol);
  if (b >= 4) {  // a frame around a body of 4 bytes or more
    out[n++] = static_cast<char>(0x95);
    store_le(out + n, static_cast<u64>(b), 8);
    n += 8;
  }
  std::memcpy(out + n, body, static_cast<std::size_t>(b));
  return n + b;
}

bool decode_msgpack(const char *p, u64 n, std::int64_t &value) noexcept {
  if (n == 0) return false;
  const u8 t = static_cast<u8>(p[0]);
  if (t <= 0x7f || t >= 0xe0) {
    if (n != 1) return false;
    value = static_cast<std::int8_t>(t);
    if (t <= 0x7f) value = t;
    return true;
  }
  int len;
  bool is_signed;
  switch (t) {
    case 0xcc: len = 1, is_signed = false; break;
    case 0xcd: len = 2, is_signed = false; break;
    case 0xce: len = 4, is_signed = false; break;
    case 0xcf: len = 8, is_signed = false; break;
    case 0xd0: len = 1, is_signed = true; break;
    case 0xd1: len = 2, is_signed = true; break;
    case 0xd2: len = 4, is_signed = true; break;
    case 0xd3: len = 8, is_signed = true; break;
    default: return false;
  }
  if (n != static_cast<u64>(1 + len)) return false;
  u64 v = be(p + 1, len);
  if (is_signed) {
    if (len < 8 && (v >> (8 * len - 1)) & 1) v |= ~u64{0} << (8 * len);
  } else if (v > static_cast<u64>(INT64_MAX)) {
    return false;
  }
  value = static_cast<std::int64_t>(v);
  return true;
}

int encode_msgpack(std::int64_t v, char *out) noexcept {
  auto with = [out](u8 tag, u64 bits, int len) {
    out[0] = static_cast<char>(tag);
    put_be(out + 1, bits, len);
    return 1 + len;
  };
  if (v >= 0) {
    if (v < 128) {
      out[0] = static_cast<char>(v);
      return 1;
    }
    if (v < 0x100) return with(0xcc, static_cast<u64>(v), 1);
    if (v < 0x10000) return with(0xcd, static_cast<u64>(v), 2);
    if (v < 0x100000000LL) return with(0xce, static_cast<u64>(v), 4);
    return with(0xcf, static_cast<u64>(v), 8);
  }
  if (v >= -32) {
    out[0] = static_cast<char>(static_cast<std::int8_t>(v));
    return 1;
  }
  if (v >= -128) return with(0xd0, static_cast<u64>(v), 1);
  if (v >= -32768) return with(0xd1, static_cast<u64>(v), 2);
  if (v >= INT32_MIN) return with(0xd2, static_cast<u64>(v), 4);
  return with(0xd3, static_cast<u64>(v), 8);
}

bool decode_text(const char *p, u64 n, std::int64_t &value) noexcept {
  // Exactly what str(int) gives: an optional minus, digits, no leading zero.
  if (n == 0 || n > 20) return false;
  const u64 digits = p[0] == '-' ? 1 : 0;
  if (n == digits || (p[digits] == '0' && n > digits + 1) || (digits && p[1] == '0')) return false;
  const auto r = std::from_chars(p, p + n, value);
  return r.ec == std::errc() && r.ptr == p + n;
}

}  // namespace

bool decode(Kind kind, const char *p, std::uint64_t n, std::int64_t &value) noexcept {
  switch (kind) {
    case Kind::pickle4:
    case Kind::pickle5: return decode_pickle(p, n, value);
    case Kind::msgpack: return decode_msgpack(p, n, value);
    case Kind::text: return decode_text(p, n, value);
    default: return false;
  }
}

int encode(Kind kind, std::int64_t value, char *out) noexcept {
  switch (kind) {
    case Kind::pickle4: return encode_pickle(4, value, out);
    case Kind::pickle5: return encode_pickle(5, value, out);
    case Kind::msgpack: return encode_msgpack(value, out);
    case Kind::text: return static_cast<int>(std::to_chars(out, out + max_encoded, value).ptr - out);
    default: return -1;
  }
}

}  // namespace fennowick::py::int_codec
