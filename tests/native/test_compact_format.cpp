// The compact layout's formats: slot words, record headers read as untrusted
// bytes, size classes, canonical pickles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "map/compact/compact_format.hpp"

namespace {

using namespace fennowick::compact;

std::string hex(const char *h) {
  std::string out;
  for (std::size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return out;
}

TEST(CompactFormat, MagicSpellsTheLayout) {
  char m[8];
  std::memcpy(m, &compact_layout_magic, 8);
  EXPECT_EQ(std::string(m, 8), "Qmcpact1");
}

TEST(CompactFormat, SlotWordsKeepTagAndOffsetApart) {
  const std::uint64_t hash = 0xABCD'1234'5678'9ABCull;
  for (std::uint64_t off : {std::uint64_t{8}, std::uint64_t{4096}, max_arena_offset}) {
    const std::uint64_t w = record_slot(hash, off);
    EXPECT_EQ(slot_tag(w), 0xABCD);
    EXPECT_EQ(slot_offset(w), off);
    EXPECT_FALSE(slot_is_overflow(w));
    EXPECT_TRUE(slot_well_formed(w));
  }
  const std::uint64_t link = overflow_slot(64 * 1000);
  EXPECT_TRUE(slot_is_overflow(link));
  EXPECT_EQ(slot_offset(link), 64u * 1000);
  EXPECT_TRUE(slot_well_formed(link));
  // What this layout never writes: a record at offset 0, a tagged link.
  EXPECT_FALSE(slot_well_formed(std::uint64_t{0xABCD} << tag_shift));
  EXPECT_FALSE(slot_well_formed(link | (std::uint64_t{1} << tag_shift)));
}

struct HeaderCase {
  std::uint64_t key_len, value_len;
  bool extent, cache, is_long;
};

TEST(CompactFormat, RecordHeadersRoundTripInEveryShape) {
  const HeaderCase cases[] = {
      {5, 18, false, false, false},   // the small entry: 8 + 5 + 18 -> 32
      {63, 1023, false, false, false},
      {64, 1, false, false, true},    // key too long for the short form
      {1, 1024, false, false, true},  // value too long for it
      {7, 16, true, false, false},    // a value in an extent
      {5, 18, false, true, false},    // a cache record
      {300, 4096, false, true, true},
      {0, 0, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key_len << "/" << c.value_len);
    const std::uint64_t size = record_size(c.key_len, c.value_len, c.cache);
    std::vector<unsigned char> rec(size, 0xEE);
    const std::uint64_t key_at = write_record_header(rec.data(), 0x1122334455667788ull, form_raw,
                                                     form_pickle | form_p5, c.key_len, c.value_len, c.extent, c.cache);
    const auto v = read_record_header(rec.data(), rec.size());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->hash_lo, 0x55667788u);
    EXPECT_EQ(v->key_at, key_at);
    EXPECT_EQ(v->key_len, c.key_len);
    EXPECT_EQ(v->value_len, c.value_len);
    EXPECT_EQ(v->value_at, key_at + c.key_len);
    EXPECT_EQ(v->size, size);
    EXPECT_EQ(v->extent, c.extent);
    EXPECT_EQ(v->cache, c.cache);
    EXPECT_EQ(v->value_form, form_pickle | form_p5);
    EXPECT_EQ(size % 8, 0u);
    EXPECT_EQ((rec[5] & flag_long) != 0, c.is_long);
    // Cut short by a byte, the same record does not fit what may be read.
    EXPECT_FALSE(read_record_header(rec.data(), size - 1).has_value());
  }
  EXPECT_EQ(record_size(5, 18, false), 32u);
}

TEST(CompactFormat, HeadersThisLayoutNeverWritesAreRefused) {
  auto header = [](std::uint8_t flags, std::uint16_t lengths, std::uint32_t klen = 0, std::uint32_t vlen = 0) {
    std::vector<unsigned char> b(64, 0);
    RecordHeader h{1, 0, flags, lengths};
    std::memcpy(b.data(), &h, 8);
    LongLengths l{klen, vlen};
    std::memcpy(b.data() + 8, &l, 8);
    return b;
  };
  const std::vector<std::vector<unsigned char>> bad = {
      header(0x80, 0),                         // an unknown flag
      header(flag_long, 5),                    // long, with short lengths as well
      header(flag_long, 0, 3, 3),              // long for lengths that fit the short form
      header(flag_extent, 5 | (8 << 6)),       // an extent reference of 8 bytes
      header(flag_long, 0, 4, 5000),           // an inline value above the threshold
      header(flag_long, 0, 0xFFFFFFFF, 2000),  // a key longer than what may be read
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(read_record_header(bad[i].data(), bad[i].size()).has_value());
  }
  EXPECT_FALSE(read_record_header(bad[0].data(), 7).has_value());
}

TEST(CompactFormat, EveryRecordSizeHasTheSmallestClassThatHoldsIt) {
  std::uint64_t worst_small = 0;
  double worst_large = 0;
  for (std::uint64_t bytes = 1; bytes <= largest_record; ++bytes) {
    const unsigned c = class_of(bytes);
    ASSERT_LT(c, class_count) << bytes;
    ASSERT_GE(class_size(c), bytes) << bytes;
    if (c > 0) {
      ASSERT_LT(class_size(c - 1), bytes) << bytes;
    }
    if (bytes % 8 == 0 && bytes <= small_class_max && bytes >= 16) worst_small = std::max(worst_small, class_size(c) - bytes);
    if (bytes > small_class_max) worst_large = std::max(worst_large, double(class_size(c) - bytes) / double(bytes));
  }
  EXPECT_EQ(worst_small, 0u);  // an 8-aligned small record wastes nothing
  EXPECT_LT(worst_large, 0.25);
  for (unsigned c = 1; c < class_count; ++c) EXPECT_GT(class_size(c), class_size(c - 1));
}

TEST(CompactFormat, CanonicalPicklesRestoreToTheSameBytes) {
  // pickle.dumps(x, protocol=5) of 12345678, 7, b'\0' * 16, 'abc', None,
  // b'', (1, 2), and the same int at protocol 4.
  const char *pickles[] = {
      "80059506000000000000004a4e61bc002e",
      "80054b072e",
      "8005951400000000000000431000000000000000000000000000000000942e",
      "80059507000000000000008c03616263942e",
      "80054e2e",
      "80059504000000000000004300942e",
      "80059507000000000000004b014b0286942e",
      "80049506000000000000004a4e61bc002e",
  };
  const std::size_t expected_body[] = {5, 2, 18, 5, 1, 2, 5, 5};
  for (std::size_t i = 0; i < std::size(pickles); ++i) {
    SCOPED_TRACE(pickles[i]);
    const std::string p = hex(pickles[i]);
    const Canonical c = canonical(p);
    ASSERT_NE(c.form, form_raw);
    EXPECT_TRUE(form_valid(c.form));
    EXPECT_EQ(c.body.size(), expected_body[i]);
    ASSERT_EQ(restored_size(c.body.size(), c.form), p.size());
    std::string back(p.size(), '\0');
    auto *out = reinterpret_cast<unsigned char *>(back.data());
    restore_frame(out, c.body.size(), c.form);
    std::memcpy(out + prefix_size(c.form), c.body.data(), c.body.size());
    EXPECT_EQ(back, p);
  }
}

TEST(CompactFormat, StringsOfAnotherShapeAreKeptAsGiven) {
  const char *others[] = {
      "",
      "2e",
      "6162632e",                                  // not a pickle
      "80032e",                                    // protocol 3
      "80059507000000000000004a4e61bc002e",        // frame one byte too long
      "80059505000000000000004a4e61bc002e",        // one byte too short
      "8005954a2e",                                // unframed, but its body would begin with FRAME
      "80059506000000000000004a4e61bc0000",        // no STOP
  };
  for (const char *h : others) {
    SCOPED_TRACE(h);
    const std::string s = hex(h);
    const Canonical c = canonical(s);
    EXPECT_EQ(c.form, form_raw);
    EXPECT_EQ(c.body, s);
    EXPECT_EQ(restored_size(c.body.size(), c.form), s.size());
  }
  for (std::uint8_t f = 1; f < 8; ++f) EXPECT_FALSE(form_valid(f));
}

// Equal stored bytes for equal strings, and different ones for different
// strings: canonical() is one-to-one on every string of up to three bytes
// over an alphabet of the framing opcodes, plus longer framed ones.
TEST(CompactFormat, CanonicalFormIsOneToOne) {
  const unsigned char alphabet[] = {0x80, 0x05, 0x04, 0x95, 0x94, 0x2e, 0x4b, 0x00};
  std::vector<std::string> all;
  for (int len = 0; len <= 4; ++len) {
    std::vector<int> idx(static_cast<std::size_t>(len), 0);
    while (true) {
      std::string s;
      for (int i : idx) s.push_back(static_cast<char>(alphabet[i]));
      all.push_back(s);
      int k = len - 1;
      while (k >= 0 && ++idx[static_cast<std::size_t>(k)] == static_cast<int>(std::size(alphabet))) idx[static_cast<std::size_t>(k--)] = 0;
      if (k < 0) break;
    }
  }
  for (const std::string &s : all) {
    const Canonical c = canonical(s);
    std::string back(restored_size(c.body.size(), c.form), '\0');
    auto *out = reinterpret_cast<unsigned char *>(back.data());
    restore_frame(out, c.body.size(), c.form);
    std::memcpy(out + prefix_size(c.form), c.body.data(), c.body.size());
    ASSERT_EQ(back, s);
  }
}

}  // namespace
