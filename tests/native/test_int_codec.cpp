// The native int encodings against bytes that pickle.dumps (protocol 4) and
// msgpack.packb gave, at the boundaries of every form; text as str(int).
// (The extension also probes its serializer's dumps before it uses a kind.)
#include <gtest/gtest.h>

#include <string>

#include "binding/int_codec.hpp"

namespace fennowick::testing {
namespace {

using namespace py::int_codec;

struct Vector {
  std::int64_t value;
  const char *pickle4, *msgpack;
};

const Vector vectors[] = {
    {0LL, "80044b002e", "00"},
    {255LL, "80044bff2e", "ccff"},
    {256LL, "80049504000000000000004d00012e", "cd0100"},
    {65535LL, "80049504000000000000004dffff2e", "cdffff"},
    {65536LL, "80049506000000000000004a000001002e", "ce00010000"},
    {-1LL, "80049506000000000000004affffffff2e", "ff"},
    {2147483647LL, "80049506000000000000004affffff7f2e", "ce7fffffff"},
    {2147483648LL, "80049508000000000000008a0500000080002e", "ce80000000"},
    {-2147483648LL, "80049506000000000000004a000000802e", "d280000000"},
    {-2147483649LL, "80049508000000000000008a05ffffff7fff2e", "d3ffffffff7fffffff"},
    {1099511627776LL, "80049509000000000000008a060000000000012e", "cf0000010000000000"},
    {-1099511627776LL, "80049509000000000000008a060000000000ff2e", "d3ffffff0000000000"},
    {9223372036854775807LL, "8004950b000000000000008a08ffffffffffffff7f2e", "cf7fffffffffffffff"},
    {INT64_MIN, "8004950b000000000000008a0800000000000000802e", "d38000000000000000"},
    {-129LL, "80049506000000000000004a7fffffff2e", "d1ff7f"},
    {-128LL, "80049506000000000000004a80ffffff2e", "d080"},
    {-32LL, "80049506000000000000004ae0ffffff2e", "e0"},
    {-33LL, "80049506000000000000004adfffffff2e", "d0df"},
    {127LL, "80044b7f2e", "7f"},
    {128LL, "80044b802e", "cc80"},
};

std::string hex(const char *p, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += digits[static_cast<unsigned char>(p[i]) >> 4];
    s += digits[static_cast<unsigned char>(p[i]) & 15];
  }
  return s;
}

std::string unhex(const std::string &h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

TEST(IntCodec, EncodesAndDecodesAsTheSerializersDo) {
  for (const Vector &v : vectors) {
    SCOPED_TRACE(v.value);
    for (auto [kind, expected] : {std::pair{Kind::pickle4, v.pickle4}, std::pair{Kind::msgpack, v.msgpack}}) {
      char out[max_encoded];
      const int n = encode(kind, v.value, out);
      EXPECT_EQ(hex(out, n), expected);
      const std::string bytes = unhex(expected);
      std::int64_t back = 0;
      ASSERT_TRUE(decode(kind, bytes.data(), bytes.size(), back));
      EXPECT_EQ(back, v.value);
    }
    char out[max_encoded];
    const int n = encode(Kind::text, v.value, out);
    EXPECT_EQ(std::string(out, n), std::to_string(v.value));
  }
}

TEST(IntCodec, DeclinesWhatIsNoIntOfItsKind) {
  std::int64_t v;
  const std::pair<Kind, std::string> others[] = {
      {Kind::pickle4, unhex("8004882e")},  // True: NEWTRUE
      {Kind::pickle4, unhex("80049505000000000000004b012e")},  // a frame whose length is wrong
      {Kind::pickle4, unhex("8004950a000000000000004740000000000000002e")},  // 2.0
      {Kind::pickle4, unhex("8004950b000000000000008a0900000000000000802e")},  // past 64 bits
      {Kind::msgpack, unhex("c3")},  // true
      {Kind::msgpack, unhex("cb4000000000000000")},  // 2.0
      {Kind::msgpack, unhex("cfffffffffffffffff")},  // 2**64 - 1
      {Kind::msgpack, unhex("cd01")},  // cut short
      {Kind::text, "1.0"}, {Kind::text, "01"}, {Kind::text, "-0"}, {Kind::text, "true"}, {Kind::text, ""},
      {Kind::text, "-"}, {Kind::text, "99999999999999999999"}, {Kind::text, " 1"},
  };
  for (const auto &[kind, bytes] : others) EXPECT_FALSE(decode(kind, bytes.data(), bytes.size(), v)) << bytes;
}

}  // namespace
}  // namespace fennowick::testing
