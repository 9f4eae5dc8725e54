// The compact table: what it stores against a reference map, overflow
// chains, reuse of freed room, damage refused, views of one file, and
// lock-free readers beside writers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "map/compact/compact_table.hpp"
#include "map/string/string_map.hpp"
#include "shm/errors.hpp"
#include "shm_test_support.hpp"

namespace {

using namespace fennowick;
using namespace fennowick::compact;
using u64 = std::uint64_t;

u64 mix(u64 x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
u64 hash_of(std::string_view s) {
  u64 h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return mix(h);
}

// A pickle of protocol 4 or 5 around `body`, with or without FRAME and MEMOIZE.
std::string pickle(std::string_view body, int proto, bool framed, bool memo) {
  std::string s{'\x80', static_cast<char>(proto)};
  if (framed) {
    const u64 frame = body.size() + (memo ? 1 : 0) + 1;
    s.push_back('\x95');
    s.append(reinterpret_cast<const char *>(&frame), 8);
  }
  s.append(body);
  if (memo) s.push_back('\x94');
  s.push_back('.');
  return s;
}

ErrorKind kind_thrown(const std::function<void()> &f) {
  try {
    f();
  } catch (const std::exception &e) {
    return kind_of(e);
  }
  return ErrorKind::unknown;
}

class CompactTableTest : public ::testing::Test {
protected:
  CompactTable &make(unsigned bucket_bits, u64 arena_bytes = 64 << 20) {
    std::string name;
    tables_.push_back(std::make_unique<CompactTable>(name, CompactTable::Shape{bucket_bits, arena_bytes}));
    paths_.push_back(name);
    return *tables_.back();
  }
  CompactTable &view_of(const CompactTable &t) {
    tables_.push_back(std::make_unique<CompactTable>(t.path()));
    return *tables_.back();
  }
  void TearDown() override {
    tables_.clear();
    for (const auto &p : paths_) ::unlink(p.c_str());
  }
  static void put(CompactTable &t, const std::string &k, const std::string &v) { t.insert(k, v, hash_of(k)); }
  static std::optional<std::string> got(CompactTable &t, const std::string &k) {
    std::string out;
    if (!t.get(k, hash_of(k), out)) return std::nullopt;
    return out;
  }

  std::vector<std::unique_ptr<CompactTable>> tables_;
  std::vector<std::string> paths_;
};

// ---- against a reference ---------------------------------------------------------

// Keys raw and pickled; values of 0..4096 bytes, raw or pickled, mostly small.
struct Gen {
  std::mt19937_64 rng;
  std::string key(int id) {
    const std::string body = "k" + std::to_string(id);
    switch (id % 4) {
      case 0: return body;
      case 1: return pickle(body, 4, true, true);
      case 2: return pickle(body, 5, false, false);
      default: return pickle("\x8c\x03" + body, 4, true, false);
    }
  }
  std::string value() {
    const u64 r = rng();
    const std::size_t len = (r & 7) == 0 ? rng() % 4097 : rng() % 40;
    std::string v(len, '\0');
    for (auto &c : v) c = static_cast<char>(rng());
    if ((r >> 8) % 3 == 0 && len + 13 <= 4096) return pickle(v, 4 + static_cast<int>((r >> 12) & 1), (r >> 13) & 1, (r >> 14) & 1);
    return v;
  }
};

struct RandomCase {
  u64 seed;
  unsigned bucket_bits;  // 0 and 2: long overflow chains; 10: mostly one line per bucket
  int keys;
};

TEST_F(CompactTableTest, RandomOperationsMatchAReferenceMap) {
  const RandomCase cases[] = {{1, 0, 60}, {2, 2, 300}, {3, 10, 2000}, {4, 4, 500}, {5, 8, 3000}};
  for (const RandomCase &c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    CompactTable &t = make(c.bucket_bits);
    std::unordered_map<std::string, std::string> ref;
    Gen g{std::mt19937_64(c.seed)};
    for (int op = 0; op < 20000; ++op) {
      const std::string k = g.key(static_cast<int>(g.rng() % c.keys));
      switch (g.rng() % 4) {
        case 0:
        case 1: {
          const std::string v = g.value();
          const auto stored = t.insert(k, v, hash_of(k));
          ASSERT_EQ(stored == CompactTable::Stored::replaced, ref.count(k) == 1) << "op " << op;
          ref[k] = v;
          break;
        }
        case 2:
          ASSERT_EQ(t.remove(k, hash_of(k)), ref.erase(k) == 1) << "op " << op;
          break;
        default: {
          const auto v = got(t, k);
          const auto it = ref.find(k);
          ASSERT_EQ(v.has_value(), it != ref.end()) << "op " << op;
          if (v) {
            ASSERT_EQ(*v, it->second) << "op " << op;
          }
        }
      }
      ASSERT_EQ(t.size(), ref.size());
    }
    // Another view of the file sees the same contents.
    CompactTable &other = view_of(t);
    EXPECT_EQ(other.size(), ref.size());
    for (const auto &[k, v] : ref) ASSERT_EQ(got(other, k), v);
  }
}

TEST_F(CompactTableTest, PickledStringsComeBackAsGiven) {
  CompactTable &t = make(4);
  const std::string frame_off = [] {  // a FRAME whose length does not cover the rest: kept as given
    std::string s = pickle("abc", 4, true, false);
    s[3] ^= 1;
    return s;
  }();
  const std::string shapes[] = {pickle("K\x05", 4, true, true), pickle("K\x05", 4, true, false),
                                pickle("K\x05", 5, false, true), pickle("", 5, false, false),
                                pickle("\x95 body", 4, false, false),  // unframed body that looks framed
                                frame_off, std::string("\x80\x04.", 3), std::string("\x80\x03K\x05.", 5),
                                std::string(), std::string(1, '\0')};
  for (const std::string &k : shapes) put(t, k, k + "|value");
  for (const std::string &k : shapes) {
    EXPECT_EQ(got(t, k), k + "|value");
    EXPECT_EQ(got(t, k + "x"), std::nullopt);
  }
  // Distinct byte strings stay distinct keys, whatever their canonical bodies.
  EXPECT_EQ(t.size(), std::size(shapes));
}

TEST_F(CompactTableTest, OverflowChainsGrowShrinkAndAreReused) {
  CompactTable &t = make(0);  // one bucket: every key beyond the fifth goes to a block
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("key" + std::to_string(i));
  for (const auto &k : keys) put(t, k, "v" + k);
  const u64 used = t.arena_used();
  std::mt19937_64 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> order = keys;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE(t.remove(order[i], hash_of(order[i])));
      ASSERT_EQ(got(t, order[i]), std::nullopt);
      for (std::size_t j = i + 1; j < order.size(); ++j) ASSERT_EQ(got(t, order[j]), "v" + order[j]);
    }
    EXPECT_EQ(t.size(), 0u);
    for (const auto &k : keys) put(t, k, "v" + k);
    EXPECT_EQ(t.arena_used(), used) << "round " << round << ": blocks and records freed were not reused";
  }
}

TEST_F(CompactTableTest, ChurnReusesReleasedRecords) {
  CompactTable &t = make(9);
  std::mt19937_64 rng(11);
  auto value = [&] { return std::string(8 + rng() % 193, static_cast<char>('a' + rng() % 26)); };
  std::vector<std::string> live;
  for (int i = 0; i < 1000; ++i) {
    live.push_back("live" + std::to_string(i));
    put(t, live.back(), value());
  }
  const u64 after_fill = t.arena_used();
  u64 after_half = 0;
  int next = 1000;
  for (int op = 0; op < 100000; ++op) {
    std::string &k = live[rng() % live.size()];
    ASSERT_TRUE(t.remove(k, hash_of(k)));
    k = "live" + std::to_string(next++);
    put(t, k, value());
    if (op == 50000) after_half = t.arena_used();
  }
  EXPECT_EQ(t.size(), 1000u);
  // Without reuse the churn would carve 100,000 records (about 12 MB); the
  // free lists keep it to the pages that the classes' high-water marks need,
  // and once those are reached nothing more.
  EXPECT_LT(t.arena_used() - after_fill, 48 * class_page_size);
  EXPECT_LE(t.arena_used() - after_half, 2 * class_page_size);
}

// ---- refusals ----------------------------------------------------------------

TEST_F(CompactTableTest, EntriesThatNeedExtentsAreRefusedAndChangeNothing) {
  CompactTable &t = make(4);
  put(t, "k", "v");
  const std::string big(extent_threshold + 1, 'x'), long_key(largest_record, 'k');
  EXPECT_EQ(kind_thrown([&] { put(t, "k", big); }), ErrorKind::bad_argument);
  EXPECT_EQ(kind_thrown([&] { put(t, long_key, "v"); }), ErrorKind::bad_argument);
  EXPECT_EQ(got(t, "k"), "v");
  EXPECT_EQ(t.size(), 1u);
  // A pickle whose canonical body fits is stored although its bytes are longer.
  const std::string framed = pickle(std::string(extent_threshold - 2, 'p'), 4, true, true);
  ASSERT_GT(framed.size(), extent_threshold);
  put(t, "k", framed);
  EXPECT_EQ(got(t, "k"), framed);
}

TEST_F(CompactTableTest, AFullArenaIsReportedAndTheTableStaysWhole) {
  CompactTable &t = make(4, 2 << 20);
  std::unordered_map<std::string, std::string> ref;
  ErrorKind kind = ErrorKind::unknown;
  for (int i = 0; kind == ErrorKind::unknown && i < 100000; ++i) {
    const std::string k = "k" + std::to_string(i), v(i % 3000, static_cast<char>(i));
    kind = kind_thrown([&] { put(t, k, v); });
    if (kind == ErrorKind::unknown) ref[k] = v;
  }
  EXPECT_EQ(kind, ErrorKind::arena_full);
  EXPECT_EQ(t.size(), ref.size());
  for (const auto &[k, v] : ref) ASSERT_EQ(got(t, k), v);
  // Room freed by removes is used again.
  auto it = ref.begin();
  ASSERT_TRUE(t.remove(it->first, hash_of(it->first)));
  put(t, it->first, it->second);
  EXPECT_EQ(got(t, it->first), it->second);
}

// Damage to what a slot word or a record header says is reported by every
// operation on its key, and nothing it names is followed. (Other keys pass
// over the slot by its tag without reading the record, as they should.)
TEST_F(CompactTableTest, DamagedSlotsAndHeadersAreReportedNotFollowed) {
  struct Damage {
    const char *what;
    std::function<void(CompactTable &, u64 slot_at, u64 record)> apply;
  };
  const Damage damages[] = {
      {"slot beyond the arena",
       [](CompactTable &t, u64 at, u64) {
         u64 w;
         std::memcpy(&w, t.arena() + at, 8);
         w = (w & ~slot_offset_mask) | (slot_offset_mask >> 1);
         std::memcpy(t.arena() + at, &w, 8);
       }},
      {"slot off a record boundary",
       [](CompactTable &t, u64 at, u64) {
         u64 w;
         std::memcpy(&w, t.arena() + at, 8);
         std::memcpy(t.arena() + at, &(w += 1), 8);
       }},
      {"slot at the pool's header",
       [](CompactTable &t, u64 at, u64) {
         u64 w;
         std::memcpy(&w, t.arena() + at, 8);
         w = (w & ~slot_offset_mask) | (t.pool().offset() >> 3);
         std::memcpy(t.arena() + at, &w, 8);
       }},
      {"overflow link with a tag",
       [](CompactTable &t, u64 at, u64) {
         u64 w;
         std::memcpy(&w, t.arena() + at, 8);
         std::memcpy(t.arena() + at, &(w |= slot_overflow_bit), 8);
       }},
      {"header with an unknown flag", [](CompactTable &t, u64, u64 r) { t.arena()[r + 5] |= 0x80; }},
      {"header longer than its class",
       [](CompactTable &t, u64, u64 r) {
         const std::uint16_t lengths = 63 | (1000 << 6);
         std::memcpy(t.arena() + r + 6, &lengths, 2);
       }},
      {"key form never written", [](CompactTable &t, u64, u64 r) { t.arena()[r + 4] = 3; }},
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    CompactTable &t = make(0);
    for (const char *k : {"a", "b", "c"}) put(t, k, std::string("value of ") + k);
    // "b" is in slot 1 of the only bucket.
    const u64 slot_at = t.bucket_offset(0) + offsetof(CompactBucket, slots) + 8;
    u64 w;
    std::memcpy(&w, t.arena() + slot_at, 8);
    ASSERT_EQ(slot_tag(w), tag_of(hash_of("b")));
    d.apply(t, slot_at, slot_offset(w));
    std::string out;
    EXPECT_EQ(kind_thrown([&] { t.get("b", hash_of("b"), out); }), ErrorKind::damaged);
    EXPECT_EQ(kind_thrown([&] { put(t, "b", "new"); }), ErrorKind::damaged);
    EXPECT_EQ(kind_thrown([&] { t.remove("b", hash_of("b")); }), ErrorKind::damaged);
    EXPECT_EQ(t.size(), 3u);
  }
}

// Overflow links that go round are damage: a walk that never ends is
// refused by the count of entries, on both paths.
TEST_F(CompactTableTest, ACycleOfOverflowBlocksIsDamage) {
  CompactTable &t = make(0);
  for (int i = 0; i < 18; ++i) put(t, "k" + std::to_string(i), "v");  // 4 in the bucket, two full blocks
  auto word = [&](u64 at) {
    u64 w;
    std::memcpy(&w, t.arena() + at, 8);
    return w;
  };
  const u64 link1 = word(t.bucket_offset(0) + offsetof(CompactBucket, slots) + 8 * (bucket_slots - 1));
  ASSERT_TRUE(slot_is_overflow(link1));
  const u64 link2 = word(slot_offset(link1) + 8 * overflow_slots);
  ASSERT_TRUE(slot_is_overflow(link2));
  ASSERT_EQ(word(slot_offset(link2) + 8 * overflow_slots), 0u);
  std::memcpy(t.arena() + slot_offset(link2) + 8 * overflow_slots, &link1, 8);
  std::string out;
  EXPECT_EQ(kind_thrown([&] { t.get("absent", hash_of("absent"), out); }), ErrorKind::damaged);
  EXPECT_EQ(kind_thrown([&] { put(t, "new", "v"); }), ErrorKind::damaged);
  EXPECT_EQ(kind_thrown([&] { t.remove("k0", hash_of("k0")); }), ErrorKind::damaged);
}

TEST_F(CompactTableTest, FilesOfOtherLayoutsAreRefusedEachWay) {
  CompactTable &t = make(4);
  put(t, "k", "v");
  // A classic opener refuses a compact file rather than read it as its own.
  std::string name = t.path();
  EXPECT_EQ(kind_thrown([&] { ConcurrentHashMap_string<1> classic(name, 4, 4, 1 << 20, 4); }), ErrorKind::not_a_map);
  // And a compact opener refuses a classic file.
  std::string classic_name;
  {
    ConcurrentHashMap_string<1> classic(classic_name, 4, 4, 1 << 20, 4);
    paths_.push_back(classic_name);
  }
  EXPECT_EQ(kind_thrown([&] { CompactTable other(classic_name); }), ErrorKind::not_a_map);
  EXPECT_EQ(got(view_of(t), "k"), "v");
}

// Processes that open the file each through a view of their own write into
// one table: each child's inserts and removes are all there, whole.
TEST_F(CompactTableTest, ProcessesShareOneTable) {
  CompactTable &t = make(6);
  constexpr int children = 2, per_child = 3000;
  auto key = [](int c, int i) { return "c" + std::to_string(c) + "-" + std::to_string(i); };
  std::vector<pid_t> pids;
  for (int c = 0; c < children; ++c)
    pids.push_back(shm_testing::fork_child([&, c] {
      CompactTable mine(t.path());
      for (int i = 0; i < per_child; ++i) mine.insert(key(c, i), std::string(i % 300, static_cast<char>(c)), hash_of(key(c, i)));
      for (int i = 0; i < per_child; i += 3)
        if (!mine.remove(key(c, i), hash_of(key(c, i)))) return 1;
      return 0;
    }));
  for (pid_t pid : pids) EXPECT_EQ(shm_testing::wait_child(pid, 60), "exit 0");
  EXPECT_EQ(t.size(), static_cast<u64>(children * (per_child - per_child / 3)));
  for (int c = 0; c < children; ++c)
    for (int i = 0; i < per_child; ++i) {
      const auto v = got(t, key(c, i));
      if (i % 3 == 0) ASSERT_EQ(v, std::nullopt) << key(c, i);
      else ASSERT_EQ(v, std::string(i % 300, static_cast<char>(c))) << key(c, i);
    }
}

// A child that uses the view it inherited takes a slot of its own: its
// locks name another holder than the parent's, and what it writes is there.
TEST_F(CompactTableTest, AForkedChildUsesItsInheritedViewUnderItsOwnSlot) {
  CompactTable &t = make(4);
  t.insert("parent", "p", hash_of("parent"));
  const HolderId parent = t.holder();
  const pid_t pid = shm_testing::fork_child([&] {
    t.insert("child", "c", hash_of("child"));
    return t.holder() != 0 && t.holder() != parent ? 0 : 1;
  });
  EXPECT_EQ(shm_testing::wait_child(pid, 30), "exit 0");
  EXPECT_EQ(got(t, "child"), "c");
  EXPECT_EQ(t.size(), 2u);
  t.insert("after", "a", hash_of("after"));
  EXPECT_EQ(t.holder(), parent);
}

// A writer killed (SIGKILL) while it holds a bucket's lock: a writer of the
// same bucket waits, finds it dead and recovers it; the table's count and
// entries are whole.
TEST_F(CompactTableTest, AWriterKilledHoldingABucketIsRecoveredByItsWaiter) {
  CompactTable &t = make(0);  // one bucket: every key meets the dead lock
  t.insert("a", "1", hash_of("a"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = shm_testing::fork_child([&] {
    CompactTable mine(t.path());
    // Holds the lock as a writer does, then stops for ever.
    auto &b = *reinterpret_cast<CompactBucket *>(mine.arena() + mine.bucket_offset(0));
    spin_lock(b.lock, LockWait{.holder = mine.holder()});
    const char c = 'x';
    if (write(ready[1], &c, 1) != 1) return 1;
    pause();
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(shm_testing::wait_child(pid, 30), std::string("signal ") + strsignal(SIGKILL));
  close(ready[0]);
  close(ready[1]);
  t.insert("b", "2", hash_of("b"));
  EXPECT_TRUE(t.remove("a", hash_of("a")));
  EXPECT_EQ(got(t, "b"), "2");
  EXPECT_EQ(t.size(), 1u);
}

// ---- threads -------------------------------------------------------------------

// A value that says whose it is: (key, version) repeated, cut to a length
// that changes with the version, so that a torn copy shows as a word of
// another key or version, or a length that does not match.
std::string stamped(u64 key, u64 version) {
  const std::size_t words = 2 * (1 + mix(key * 131 + version) % 100);
  std::string v(words * 8, '\0');
  for (std::size_t i = 0; i < words; i += 2) {
    std::memcpy(v.data() + 8 * i, &key, 8);
    std::memcpy(v.data() + 8 * i + 8, &version, 8);
  }
  return v;
}

TEST_F(CompactTableTest, ThreadReadersNeverSeeATornValue) {
  CompactTable &t = make(2);  // four buckets: writers keep moving records through overflow blocks
  constexpr u64 keys = 48;
  constexpr int writers = 2, readers = 2, writes = 20000;
  auto key = [](u64 k) { return "key" + std::to_string(k); };
  for (u64 k = 0; k < keys; ++k) t.insert(key(k), stamped(k, 0), hash_of(key(k)));
  std::atomic<int> writers_left{writers};
  std::atomic<u64> failures{0}, hits{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(100 + w);
      std::vector<u64> version(keys, 0);
      for (int i = 0; i < writes; ++i) {
        const u64 k = (rng() % (keys / writers)) * writers + w;  // each writer owns its keys
        if (rng() % 8 == 0) t.remove(key(k), hash_of(key(k)));
        else t.insert(key(k), stamped(k, ++version[k]), hash_of(key(k)));
      }
      writers_left.fetch_sub(1);
    });
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(200 + r);
      std::vector<u64> seen(keys, 0);
      std::string out;
      while (writers_left.load() > 0) {
        const u64 k = rng() % keys;
        if (!t.get(key(k), hash_of(key(k)), out)) continue;
        hits.fetch_add(1, std::memory_order_relaxed);
        u64 version = 0;
        if (out.size() >= 16) std::memcpy(&version, out.data() + 8, 8);
        // Versions of one key only grow: a reader never goes back in time.
        if (out != stamped(k, version) || version < seen[k]) failures.fetch_add(1);
        seen[k] = version;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(hits.load(), 0u);
}

}  // namespace
