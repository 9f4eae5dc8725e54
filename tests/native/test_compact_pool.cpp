// The compact layout's record pool: records per size class, reused once
// released, shared by every view of a file, and every offset it reads from
// the file checked before it is followed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "map/compact/record_pool.hpp"
#include "shm/errors.hpp"
#include "shm_test_support.hpp"

namespace {

using namespace fennowick;
using namespace fennowick::compact;
using shm_testing::View;

class CompactPool : public shm_testing::RegionTest {
protected:
  View make(std::uint64_t arena_bytes) {
    View v = create(arena_bytes, 0);
    EXPECT_TRUE(v) << (last_error() ? last_error() : "");
    return v;
  }
  static RecordPool pool_of(const View &v, std::uint64_t at) { return RecordPool(v.base, v.arena_size(), at); }
  static ErrorKind kind_thrown(const std::function<void()> &f) {
    try {
      f();
    } catch (const std::exception &e) {
      return kind_of(e);
    }
    return ErrorKind::unknown;
  }
};

// Sizes at the edges of classes: the smallest, the last 8-byte step, the
// first quarter step, the largest.
const std::uint64_t sizes[] = {1, 16, 17, 31, 256, 257, 1000, 4096, largest_record};

TEST_F(CompactPool, RecordsFitTheirClassDoNotOverlapAndAreReusedByTheirClass) {
  View v = make(16 << 20);
  RecordPool pool = pool_of(v, RecordPool::create(v.base));
  for (std::uint64_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    const unsigned c = class_of(bytes);
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 40; ++i) {
      const std::uint64_t r = pool.allocate(bytes);
      EXPECT_EQ(r % 8, 0u);
      EXPECT_TRUE(pool.valid_record(r, c));
      std::memset(v.base + r, 0xA5, class_size(c));  // the whole class size is the caller's
      got.push_back(r);
    }
    std::set<std::uint64_t> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), got.size());
    // Released records come back to the same class, and no fresh room is taken for them.
    for (std::uint64_t r : got) pool.release(r, bytes);
    const std::uint64_t bump = v.bump();
    std::set<std::uint64_t> again;
    for (std::size_t i = 0; i < got.size(); ++i) again.insert(pool.allocate(bytes));
    EXPECT_EQ(again, distinct);
    EXPECT_EQ(v.bump(), bump);
  }
}

TEST_F(CompactPool, PagesStartOnTheirBoundaryAndHoldOneClass) {
  View v = make(16 << 20);
  RecordPool pool = pool_of(v, RecordPool::create(v.base));
  const std::uint64_t a = pool.allocate(24), b = pool.allocate(100), c = pool.allocate(24);
  EXPECT_EQ(a & ~(class_page_size - 1), c & ~(class_page_size - 1));
  EXPECT_NE(a & ~(class_page_size - 1), b & ~(class_page_size - 1));
  EXPECT_FALSE(pool.valid_record(b, class_of(24)));
  EXPECT_EQ(pool.pages(), 2u);
  // A full page is followed by a fresh one of the class.
  const std::uint64_t per_page = (class_page_size - page_header_size) / class_size(class_of(24));
  for (std::uint64_t i = 2; i < per_page + 1; ++i) pool.allocate(24);
  EXPECT_EQ(pool.pages(), 3u);
  // Records begin on cache lines: a 64-byte one is one line, a 32-byte one half of one.
  for (std::uint64_t bytes : {64, 32}) {
    const std::uint64_t r = pool.allocate(bytes), s = pool.allocate(bytes);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.base + r) % bytes, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.base + s) % bytes, 0u);
  }
}

TEST_F(CompactPool, TwoViewsOfOneFileShareThePool) {
  View a = make(16 << 20);
  const std::uint64_t at = RecordPool::create(a.base);
  View b = open(a.path);
  ASSERT_TRUE(b);
  RecordPool pa = pool_of(a, at), pb = pool_of(b, at);
  const std::uint64_t r = pa.allocate(40);
  std::memcpy(a.base + r, "written by a", 12);
  EXPECT_EQ(std::memcmp(b.base + r, "written by a", 12), 0);
  const std::uint64_t s = pb.allocate(40);
  EXPECT_NE(s, r);  // b carves after a, from the page a made
  EXPECT_EQ(pb.pages(), 1u);
  pa.release(r, 40);
  EXPECT_EQ(pb.allocate(40), r);
}

TEST_F(CompactPool, RefusesRecordsOutsideTheClasses) {
  View v = make(1 << 20);
  RecordPool pool = pool_of(v, RecordPool::create(v.base));
  for (std::uint64_t bytes : {std::uint64_t{0}, largest_record + 1, std::uint64_t{1} << 40})
    EXPECT_EQ(kind_thrown([&] { pool.allocate(bytes); }), ErrorKind::bad_argument) << bytes;
}

TEST_F(CompactPool, DamagedOffsetsAreRefusedNotFollowed) {
  View v = make(16 << 20);
  const std::uint64_t at = RecordPool::create(v.base);
  RecordPool pool = pool_of(v, at);
  const unsigned c = class_of(48);
  const std::uint64_t r1 = pool.allocate(48), r2 = pool.allocate(48), other = pool.allocate(300);
  pool.release(r1, 48);
  pool.release(r2, 48);
  auto &head = reinterpret_cast<PoolHeader *>(v.base + at)->cls[c].free_head;
  const std::uint64_t good = head;
  struct Case {
    const char *what;
    std::uint64_t head;
  };
  const Case cases[] = {
      {"misaligned", good + 4},
      {"inside the record before", good + 8},
      {"beyond the arena", v.arena_size() + 64},
      {"far beyond the arena", ~std::uint64_t{0} - 7},
      {"in a page of another class", other},
      {"in the pool's own header", at},
      {"in a page's header", good & ~(class_page_size - 1)},
  };
  for (const Case &k : cases) {
    head = k.head;
    EXPECT_EQ(kind_thrown([&] { pool.allocate(48); }), ErrorKind::damaged) << k.what;
    EXPECT_EQ(head, k.head) << k.what << ": a refused pop changes nothing";
  }
  // A link behind a good head is checked as well.
  head = good;
  std::memcpy(v.base + good, &other, 8);
  EXPECT_EQ(kind_thrown([&] { pool.allocate(48); }), ErrorKind::damaged);
  // What is not a record of its class is not taken back.
  EXPECT_EQ(kind_thrown([&] { pool.release(other, 48); }), ErrorKind::damaged);
  EXPECT_EQ(kind_thrown([&] { pool.release(other + 4, 300); }), ErrorKind::damaged);
  // A pool header that is not one is refused when the view is made.
  EXPECT_EQ(kind_thrown([&] { pool_of(v, at + 8); }), ErrorKind::damaged);
  EXPECT_EQ(kind_thrown([&] { pool_of(v, v.arena_size()); }), ErrorKind::damaged);
}

TEST_F(CompactPool, RunningOutIsArenaFullAndBreaksNothing) {
  View v = make(1 << 20);
  RecordPool pool = pool_of(v, RecordPool::create(v.base));
  std::vector<std::uint64_t> held;
  ErrorKind kind = ErrorKind::unknown;
  for (int i = 0; i < 10000 && kind == ErrorKind::unknown; ++i) {
    try {
      const std::uint64_t r = pool.allocate(4000);
      std::memset(v.base + r, static_cast<int>(held.size() & 0xff), 4000);
      held.push_back(r);
    } catch (const std::exception &e) {
      kind = kind_of(e);
    }
  }
  EXPECT_EQ(kind, ErrorKind::arena_full);
  ASSERT_GT(held.size(), 100u);
  for (std::size_t i = 0; i < held.size(); ++i)
    ASSERT_EQ(v.base[held[i] + 3999], static_cast<unsigned char>(i & 0xff)) << "record " << i << " overwritten";
  // Room given back is used again, by the class that gave it.
  pool.release(held.back(), 4000);
  EXPECT_EQ(pool.allocate(4000), held.back());
  EXPECT_EQ(kind_thrown([&] { pool.allocate(4000); }), ErrorKind::arena_full);
}

}  // namespace
