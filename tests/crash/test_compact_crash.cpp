// The compact table's writers killed at every crash point: a child ends
// itself with _exit at the k-th point of one operation, for every k until the
// operation completes. After each death a survivor that had the file open
// before (and so meets the dead view's locks and waits on them) writes in the
// operation's bucket, then a view opened afterwards (which recovers every
// dead view as it attaches) checks the table: every other entry whole and
// unchanged, the operation's key holding its old value or its new one,
// size() exact, and every record and overflow block the pool has handed out
// named by exactly one slot (none lost, none named twice).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "map/compact/compact_table.hpp"
#include "shm/crash_point.hpp"

namespace fennowick::compact {
namespace {

namespace fs = std::filesystem;
using u64 = std::uint64_t;

// Four buckets; a key's hash puts it in bucket `b` with its own tag.
u64 hash_in(unsigned b, unsigned n) { return (u64{n + 1} << 48) | (u64{n} << 8) | b; }

struct Key {
  std::string key;
  u64 hash;
  std::string value;
};

// bucket 0: seven keys (four in the bucket, three in an overflow block);
// bucket 1: three; bucket 2: five (full, no block); bucket 3: five (four in
// the bucket and one alone in a block).
std::vector<Key> base_keys() {
  std::vector<Key> keys;
  const unsigned counts[4] = {7, 3, 5, 6};
  unsigned n = 0;
  for (unsigned b = 0; b < 4; ++b)
    for (unsigned i = 0; i < counts[b]; ++i, ++n)
      keys.push_back({"k" + std::to_string(n), hash_in(b, n), std::string(5 + n % 7, static_cast<char>('a' + n % 26))});
  keys.pop_back();  // bucket 3's sixth is inserted, then removed (its block keeps one entry)
  return keys;
}
const Key &key_named(const std::string &k) {
  static const std::vector<Key> keys = base_keys();
  for (const Key &x : keys)
    if (x.key == k) return x;
  throw std::logic_error("no key " + k);
}

struct Scenario {
  const char *name;
  std::string key;
  u64 hash;
  std::optional<std::string> after;  // the value it may hold instead of its old one (nullopt: absent)
  bool remove;
};

const std::string long_value(200, 'z');

const std::vector<Scenario> &scenarios() {
  static const std::vector<Scenario> s = {
      {"insert into a bucket's free slot", "new1", hash_in(1, 40), "fresh", false},
      {"replace by a longer value", "k7", key_named("k7").hash, long_value, false},
      {"remove the first of three (packing)", "k7", key_named("k7").hash, std::nullopt, true},
      {"insert into a full bucket (new block)", "new2", hash_in(2, 41), "fresh2", false},
      {"insert into a block's free slot", "new3", hash_in(0, 42), "fresh3", false},
      {"replace in an overflow block", "k5", key_named("k5").hash, long_value, false},
      {"remove in a block, not the last", "k4", key_named("k4").hash, std::nullopt, true},
      {"remove that empties a block", "k15", key_named("k15").hash, std::nullopt, true},
  };
  return s;
}

void run(CompactTable &t, const Scenario &sc) {
  if (sc.remove) {
    if (!t.remove(sc.key, sc.hash)) throw std::runtime_error("nothing removed");
  } else {
    t.insert(sc.key, *sc.after, sc.hash);
  }
}

class CompactCrashPoints : public ::testing::Test {
protected:
  void SetUp() override {
    std::string name;
    CompactTable t(name, CompactTable::Shape{.bucket_bits = 2, .arena_bytes = 1 << 22});
    std::vector<Key> keys = base_keys();
    for (const Key &k : keys) t.insert(k.key, k.value, k.hash);
    t.insert("k20", "gone", hash_in(3, 20));
    ASSERT_TRUE(t.remove("k20", hash_in(3, 20)));
    // Every class a scenario takes from has a page with room: no page is
    // carved while a child may die (carving is not under a note).
    t.insert("warm", long_value, hash_in(1, 60));
    t.insert("warm2", std::string(900, 'w'), hash_in(1, 61));
    ASSERT_TRUE(t.remove("warm", hash_in(1, 60)));
    ASSERT_TRUE(t.remove("warm2", hash_in(1, 61)));
    template_ = name;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(template_, ec);
    fs::remove(copy_, ec);
  }
  std::string fresh_copy() {
    copy_ = template_ + ".crash";
    std::error_code ec;
    fs::remove(copy_, ec);
    fs::copy_file(template_, copy_);
    return copy_;
  }
  std::string template_, copy_;
};

// Runs the scenario in a child armed to die at point k; true when it died.
bool run_child(const std::string &path, u64 k, const Scenario &sc) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    try {
      CompactTable t(path);
      crash_points::arm(k);
      run(t, sc);
      crash_points::arm(0);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  EXPECT_TRUE(code == 0 || code == crash_points::exit_code) << "child failed at point " << k;
  return code == crash_points::exit_code;
}

// What the survivors must find (see the top of the file).
void verify(CompactTable &before, const std::string &path, const Scenario &sc, u64 k) {
  SCOPED_TRACE(std::string(sc.name) + ", died at point " + std::to_string(k));
  // A write in the operation's bucket meets the dead view's lock, if it
  // held one, and recovers it.
  const u64 probe = (sc.hash & 3) | (u64{99} << 48);
  before.insert("probe", "p", probe);
  ASSERT_TRUE(before.remove("probe", probe));
  CompactTable t(path);  // recovers every dead view as it attaches
  std::map<std::string, std::string> present;
  std::vector<Key> keys = base_keys();
  keys.push_back({sc.key, sc.hash, ""});
  for (const Key &b : keys) {
    if (present.count(b.key)) continue;
    std::string got;
    const bool found = t.get(b.key, b.hash, got);
    const std::optional<std::string> value = found ? std::optional<std::string>(got) : std::nullopt;
    bool base = false;
    for (const Key &x : base_keys()) base |= x.key == b.key;
    if (b.key == sc.key) {
      const std::optional<std::string> old = base ? std::optional<std::string>(key_named(b.key).value) : std::nullopt;
      ASSERT_TRUE(value == old || value == sc.after) << "key " << b.key << " holds neither its old nor its new value";
    } else {
      ASSERT_EQ(value, std::optional<std::string>(b.value)) << "key " << b.key;
    }
    if (value) present[b.key] = *value;
  }
  EXPECT_EQ(t.size(), present.size()) << "size() not exact";
  EXPECT_EQ(before.size(), present.size()) << "size() not exact in the older view";
  const std::vector<u64> named = t.named_records(), used = t.pool().in_use();
  EXPECT_EQ(std::adjacent_find(named.begin(), named.end()), named.end()) << "a record named twice";
  EXPECT_EQ(named, used) << "records in use and records named differ (" << used.size() << " in use, "
                         << named.size() << " named)";
  // The table goes on working in every bucket.
  for (unsigned b = 0; b < 4; ++b) t.insert("more" + std::to_string(b), "m", hash_in(b, 80 + b));
  EXPECT_EQ(t.size(), present.size() + 4);
}

TEST_F(CompactCrashPoints, EveryWriteSurvivesDeathAtEveryPoint) {
  u64 total = 0;
  for (const Scenario &sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    u64 k = 1;
    for (;; ++k) {
      const std::string path = fresh_copy();
      CompactTable before(path);
      if (!run_child(path, k, sc)) break;
      verify(before, path, sc, k);
      if (::testing::Test::HasFailure()) return;
    }
    std::printf("compact: %-40s %3llu crash points\n", sc.name, static_cast<unsigned long long>(k - 1));
    std::fflush(stdout);
    EXPECT_GT(k, 5u) << "too few crash points reached";
    total += k - 1;
  }
  std::printf("compact: %-40s %3llu crash points\n", "all writes", static_cast<unsigned long long>(total));
}

}  // namespace
}  // namespace fennowick::compact
