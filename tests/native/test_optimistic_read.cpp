// Lookups and walks without locks: they write nothing, writers change the
// bucket versions around every change, and readers racing writers (replaces
// of long and short values, removes, re-inserts, doublings, killed writers)
// never return a torn or never-stored value, nor miss a key that is present
// throughout.
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "map/bucket_version.hpp"
#include "map_fixture.hpp"

namespace fennowick {
namespace {

using namespace fennowick::testing;
using u64 = std::uint64_t;

// A value that carries its own check: key, length, a sequence number, a
// filler, and an FNV checksum of all that at the end. Lengths vary from a
// few bytes to several chunks, so replaces swap short and long chains.
std::string checked_value(const std::string &key, u64 seq) {
  const std::size_t fill = (seq * 2654435761u) % 3 == 0 ? 700 + seq % 300 : seq % 40;
  std::string v = key + "#" + std::to_string(seq) + "#";
  v.append(fill, static_cast<char>('a' + seq % 26));
  u64 h = 1469598103934665603ull;
  for (unsigned char c : v) h = (h ^ c) * 1099511628211ull;
  v.append(reinterpret_cast<const char *>(&h), sizeof h);
  return v;
}
bool value_ok(const std::string &key, const std::string &v) {
  if (v.size() < key.size() + 10 || v.compare(0, key.size() + 1, key + "#") != 0) return false;
  u64 h = 1469598103934665603ull;
  for (std::size_t i = 0; i < v.size() - 8; ++i) h = (h ^ static_cast<unsigned char>(v[i])) * 1099511628211ull;
  u64 stored;
  std::memcpy(&stored, v.data() + v.size() - 8, 8);
  return h == stored;
}

std::vector<unsigned char> file_bytes(Map &m) {
  const MapShape s = m.shape();
  return std::vector<unsigned char>(m.arena_base(), m.arena_base() + s.arena_size);
}

class OptimisticRead : public MapTest {};

TEST_F(OptimisticRead, LookupsAndWalksWriteNothing) {
  auto m = create({4, 64, 8ull << 20, 5});
  for (u64 i = 0; i < 3000; ++i) put(*m, key_of(i), value_of(i, i % 3 ? 10 : 100));  // several doublings
  const std::vector<unsigned char> before = file_bytes(*m);
  for (int round = 0; round < 3; ++round) {
    for (u64 i = 0; i < 4000; ++i) {
      const auto v = find(*m, key_of(i));
      if (i < 3000) {
        ASSERT_TRUE(v.has_value()) << i;
        ASSERT_EQ(*v, value_of(i, i % 3 ? 10 : 100));
      } else {
        ASSERT_FALSE(v.has_value());
      }
    }
    EXPECT_EQ(scan(*m).size(), 3000u);
    (void)m->shape();
    (void)m->entry_count();
  }
  EXPECT_TRUE(file_bytes(*m) == before) << "a lookup or a walk changed the file";
}

// Lookups copy values out by fixed-size moves that may overlap; every length
// around the move widths and the chunk sizes comes back byte for byte, by
// get and by a walk, for each usual data unit.
TEST_F(OptimisticRead, ValuesOfEveryLengthComeBackWhole) {
  for (const unsigned exponent : {4u, 5u, 6u, 7u}) {
    SCOPED_TRACE("chunk_size_exponent " + std::to_string(exponent));
    auto m = create({4, 64, 8ull << 20, static_cast<unsigned char>(exponent)});
    auto value = [](u64 len) {
      std::string v(len, '\0');
      for (u64 i = 0; i < len; ++i) v[i] = static_cast<char>(i * 7 + len);
      return v;
    };
    for (u64 len = 0; len <= 300; ++len) put(*m, "k" + std::to_string(len), value(len));
    for (u64 len = 0; len <= 300; ++len) {
      const auto v = find(*m, "k" + std::to_string(len));
      ASSERT_TRUE(v.has_value()) << len;
      ASSERT_EQ(*v, value(len)) << len;
    }
    u64 seen = 0, cursor = 0;
    std::vector<Map::ScannedEntry> bucket;
    do {
      cursor = m->scan_bucket(cursor, true, bucket);
      for (const auto &e : bucket) {
        ASSERT_EQ(e.value, value(std::stoull(e.key.substr(1)))) << e.key;
        ++seen;
      }
    } while (cursor != 0);
    EXPECT_EQ(seen, 301u);
  }
}

TEST_F(OptimisticRead, EveryWriteMovesTheBucketToANewStableVersion) {
  auto m = create({0, 4, 8ull << 20, 5});  // one bucket: every key in it
  Bucket *b = bucket_of(*m, 0);
  auto version = [&] { return bucket_version::word_of(*b).load(); };
  EXPECT_EQ(version(), 0u) << "a fresh bucket";
  std::vector<u64> seen{version()};
  auto changed = [&](const char *what) {
    const u64 v = version();
    EXPECT_TRUE(bucket_version::stable(v) && (v >> 63) == 1) << what << ": " << std::hex << v;
    for (u64 old : seen) EXPECT_NE(v, old) << what << " reused a version";
    seen.push_back(v);
  };
  put(*m, "a", "1", 0);
  changed("insert into the empty bucket");
  put(*m, "b", "2", 0);
  changed("append");
  put(*m, "a", std::string(300, 'x'), 0);
  changed("replace");
  EXPECT_TRUE(erase(*m, "a", 0));
  changed("remove");
  const u64 v = version();
  EXPECT_EQ(find(*m, "b", 0), "2");
  EXPECT_FALSE(find(*m, "zz", 0).has_value());
  EXPECT_EQ(version(), v) << "a miss or a lookup changes no version";

  // An address an older writer stored: readers take the lock, which leaves a
  // fresh version behind (larger than any reached by counting).
  bucket_version::word_of(*b).store(0x7f12345000ull);
  EXPECT_EQ(find(*m, "b", 0), "2");
  EXPECT_TRUE(bucket_version::stable(version()) && (version() >> 63) == 1);
  EXPECT_GT(version(), v);
  // A version a dead writer left changing, its lock free again: readers get
  // their answer through the lock, which settles it.
  bucket_version::word_of(*b).store(version() | 1);
  EXPECT_EQ(find(*m, "b", 0), "2");
  EXPECT_TRUE(bucket_version::stable(version()));
}

// A reader that sees garbage under a version that then changes retries; the
// same garbage under an unchanged version is damage, which the lock reports.
TEST_F(OptimisticRead, DamageIsReportedOnlyUnderTheLock) {
  auto m = create({0, 4, 8ull << 20, 5});
  put(*m, "a", "x", 0);
  Bucket *b = bucket_of(*m, 0);
  const u64 links = b->entries.links;
  b->entries.links = u64{1} << 60;  // counts the arena could never hold
  EXPECT_THROW(find(*m, "a", 0), std::runtime_error);
  EXPECT_EQ(b->lock, 0u);
  b->entries.links = links;
  EXPECT_EQ(find(*m, "a", 0), "x");
}

// Threads of one process (one mapping: ThreadSanitizer judges it): writers
// replace values long and short, remove and re-insert, and grow the table;
// readers check every value they get. Keys of the "stable" set are never
// removed: a reader must always find them.
void race(Map &m, int seconds_x10) {
  constexpr int stable_keys = 64, churn_keys = 256;
  for (int i = 0; i < stable_keys; ++i) put(m, "s" + std::to_string(i), checked_value("s" + std::to_string(i), 0));
  std::atomic<bool> stop{false};
  std::atomic<u64> bad{0}, absent{0}, reads{0};
  std::string failure;  // the first error a writer met (it stops the run)
  std::mutex failure_lock;
  std::vector<std::thread> ts;
  for (int w = 0; w < 2; ++w)
    ts.emplace_back([&, w] {
      std::mt19937_64 rng(w + 1);
      u64 seq = 1;
      while (!stop.load(std::memory_order_relaxed)) try {
        const int k = static_cast<int>(rng() % (stable_keys + churn_keys));
        if (k < stable_keys) {
          const std::string key = "s" + std::to_string(k);
          put(m, key, checked_value(key, seq++));
        } else {
          const std::string key = "c" + std::to_string(k) + "-" + std::to_string(w);
          if (rng() % 3 == 0) erase(m, key);
          else put(m, key, checked_value(key, seq++));
          // a growing tail of keys: the table keeps doubling under the readers
          // (named by seq modulo 20,000, so that a long run replaces them
          // instead of filling the arena)
          if (rng() % 4 == 0)
            put(m, "g" + std::to_string(w) + "-" + std::to_string(seq % 20000), checked_value("g", seq));
        }
        ++seq;
      } catch (const std::exception &e) {
        const std::lock_guard<std::mutex> g(failure_lock);
        if (failure.empty()) failure = e.what();
        stop = true;
      }
    });
  for (int r = 0; r < 2; ++r)
    ts.emplace_back([&, r] {
      std::mt19937_64 rng(100 + r);
      while (!stop.load(std::memory_order_relaxed)) {
        const int k = static_cast<int>(rng() % (stable_keys + churn_keys));
        const std::string key = k < stable_keys ? "s" + std::to_string(k)
                                                : "c" + std::to_string(k) + "-" + std::to_string(rng() % 2);
        const auto v = find(m, key);
        reads.fetch_add(1, std::memory_order_relaxed);
        if (!v) {
          if (k < stable_keys) absent.fetch_add(1);
          continue;
        }
        if (!value_ok(key, *v)) bad.fetch_add(1);
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100 * seconds_x10));
  stop = true;
  for (auto &t : ts) t.join();
  EXPECT_EQ(failure, "") << "a writer failed";
  EXPECT_EQ(bad.load(), 0u) << "torn or never-stored values";
  EXPECT_EQ(absent.load(), 0u) << "keys present throughout reported absent";
  EXPECT_GT(reads.load(), 1000u);
  EXPECT_GT(m.bucket_chunks_in_use(), 1u) << "the table never doubled under the readers";
}

TEST_F(OptimisticRead, ThreadsReadWhileOthersWrite) {
  auto m = create({2, 4096, 256ull << 20, 5});
  const char *long_run = std::getenv("FENNOWICK_TORTURE_SECONDS");
  race(*m, long_run ? std::atoi(long_run) * 10 : 20);
}

// Processes: writers in children that are SIGKILLed at random moments (in
// the middle of replaces, removes, moves), readers in another child checking
// every value. A killed writer's bucket is recovered through the readers'
// locked fallback or the next writer.
TEST_F(OptimisticRead, ReadersSurviveWritersKilledAtRandom) {
  auto m = create({2, 4096, 256ull << 20, 5});
  const std::string name = name_;
  constexpr int stable_keys = 64;
  for (int i = 0; i < stable_keys; ++i) put(*m, "s" + std::to_string(i), checked_value("s" + std::to_string(i), 0));
  const char *long_run = std::getenv("FENNOWICK_TORTURE_SECONDS");
  const int seconds = long_run ? std::atoi(long_run) : 3;
  auto *result = static_cast<std::atomic<u64> *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(result, MAP_FAILED);
  new (result) std::atomic<u64>[3]{};  // bad, absent, reads
  const pid_t reader = spawn(
      [&] {
        auto v = open_map(name);
        std::mt19937_64 rng(7);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
          const int k = static_cast<int>(rng() % stable_keys);
          const std::string key = "s" + std::to_string(k);
          const auto got = find(*v, key);
          result[2].fetch_add(1);
          if (!got) result[1].fetch_add(1);
          else if (!value_ok(key, *got)) result[0].fetch_add(1);
        }
        return true;
      },
      seconds + 60);
  std::mt19937_64 rng(11);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int killed = 0;
  for (u64 round = 1; std::chrono::steady_clock::now() < end; ++round) {
    const pid_t writer = fork();
    if (writer == 0) {
      alarm(30);
      auto v = open_map(name);
      std::mt19937_64 wr(round);
      for (u64 seq = round << 32;; ++seq) {
        const int k = static_cast<int>(wr() % stable_keys);
        const std::string key = "s" + std::to_string(k);
        put(*v, key, checked_value(key, seq));
        const std::string extra = "x" + std::to_string(wr() % 5000);
        if (wr() % 2) put(*v, extra, checked_value(extra, seq));
        else erase(*v, extra);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    kill(writer, SIGKILL);
    int status = 0;
    waitpid(writer, &status, 0);
    ++killed;
  }
  expect_clean_exit(reader, seconds + 90);
  EXPECT_GT(killed, 3);
  EXPECT_EQ(result[0].load(), 0u) << "torn or never-stored values";
  EXPECT_EQ(result[1].load(), 0u) << "keys present throughout reported absent";
  EXPECT_GT(result[2].load(), 100u);
  for (int i = 0; i < stable_keys; ++i) {
    const std::string key = "s" + std::to_string(i);
    const auto got = find(*m, key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_TRUE(value_ok(key, *got)) << key;
  }
  munmap(result, 4096);
}

}  // namespace
}  // namespace fennowick

namespace fennowick {
namespace {

using namespace fennowick::testing;

// A read-only view maps the file PROT_READ: it reads through its own lookups
// and walks while another view writes, refuses every write with its own
// error, and leaves the file's bytes as they were.
TEST_F(OptimisticRead, ReadOnlyViewReadsAndRefusesWrites) {
  auto m = create({4, 64, 8ull << 20, 5});
  for (std::uint64_t i = 0; i < 500; ++i) put(*m, key_of(i), value_of(i));
  std::string name = name_;
  const std::vector<unsigned char> before = file_bytes(*m);
  Map ro(name, read_only);
  EXPECT_TRUE(ro.read_only());
  EXPECT_EQ(find(ro, key_of(7)), value_of(7));
  EXPECT_FALSE(find(ro, "nope").has_value());
  EXPECT_EQ(scan(ro).size(), 500u);
  EXPECT_TRUE(file_bytes(*m) == before) << "opening and reading read-only wrote the file";
  EXPECT_THROW(put(ro, "k", "v"), read_only_view_error);
  EXPECT_THROW(erase(ro, key_of(7)), read_only_view_error);
  EXPECT_THROW(ro.clear(), read_only_view_error);
  EXPECT_THROW(ro.join_for_target_as_view(1000), read_only_view_error);
  // The writer's changes, doublings included, are seen by the reader.
  for (std::uint64_t i = 500; i < 3000; ++i) put(*m, key_of(i), value_of(i));
  put(*m, key_of(7), "changed");
  EXPECT_EQ(find(ro, key_of(7)), "changed");
  EXPECT_EQ(find(ro, key_of(2999)), value_of(2999));
  EXPECT_EQ(scan(ro).size(), 3000u);
  // A bucket left changing by a dead writer: the read-only view cannot
  // recover it and says so after a while instead of waiting for ever.
  Bucket *b = bucket_of(*m, 0);
  const u64 v = bucket_version::word_of(*b).load();
  bucket_version::word_of(*b).store(v | 1);
  const u64 hash = 0;  // bucket 0
  EXPECT_THROW(find(ro, "any", static_cast<long long>(hash)), std::runtime_error);
  bucket_version::word_of(*b).store(v);
  std::string empty;
  EXPECT_THROW(Map(empty, read_only), std::invalid_argument);
}

}  // namespace
}  // namespace fennowick
