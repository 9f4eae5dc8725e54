// insert_if: the write decided under the bucket lock (store only if absent,
// only if present, only if the stored bytes equal the expected ones), alone
// and raced by processes that each count through compare-and-set loops; and
// remove_if_equal, the remove decided the same way; and each of them on a
// map filled to the brim, where a replace is built in the map's reserve.
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "map_fixture.hpp"

namespace fennowick::testing {
namespace {

using u64 = std::uint64_t;
using W = Map::WriteIf;
using O = Map::WriteOutcome;

class ConditionalWrite : public MapTest {};

struct Case {
  const char *name;
  std::optional<std::string> before;  // what the key holds first
  W when;
  std::string expected;
  O outcome;
};

// One chunk is 32 bytes: long values compare over several chunks, and differ
// only in their last byte.
const std::string long_value = value_of(1, 100), long_other = value_of(1, 99) + "#";

const Case cases[] = {
    {"add to absent", std::nullopt, W::absent, "", O::stored},
    {"add to present", "old", W::absent, "", O::key_present},
    {"replace absent", std::nullopt, W::present, "", O::key_absent},
    {"replace present", "old", W::present, "", O::stored},
    {"cas on absent", std::nullopt, W::equal, "old", O::key_absent},
    {"cas equal", "old", W::equal, "old", O::stored},
    {"cas other value", "old", W::equal, "olD", O::key_present},
    {"cas longer expected", "old", W::equal, "old!", O::key_present},
    {"cas empty equal", "", W::equal, "", O::stored},
    {"cas empty vs value", "", W::equal, "x", O::key_present},
    {"cas long equal", long_value, W::equal, long_value, O::stored},
    {"cas long differs at end", long_value, W::equal, long_other, O::key_present},
};

TEST_F(ConditionalWrite, DecidesOnWhatTheKeyHolds) {
  auto m = create();
  // Neighbours in the same bucket (hash 0 and 16 with 16 buckets) must be untouched.
  put(*m, "n1", "one", 16);
  put(*m, "n2", "two", 32);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    erase(*m, "k", 0);
    if (c.before) put(*m, "k", *c.before, 0);
    const u64 count = m->entry_count();
    std::optional<std::string> current;
    const O r = put_if(*m, "k", "new", 0, c.when, c.expected, &current);
    EXPECT_EQ(r, c.outcome);
    if (r == O::stored) {
      EXPECT_EQ(find(*m, "k", 0), std::optional<std::string>("new"));
      EXPECT_EQ(m->entry_count(), count + (c.before ? 0 : 1));
    } else {
      EXPECT_EQ(find(*m, "k", 0), c.before);
      EXPECT_EQ(m->entry_count(), count);
      EXPECT_EQ(current, r == O::key_present ? c.before : std::nullopt) << "the value it lost to";
    }
    EXPECT_EQ(find(*m, "n1", 16), std::optional<std::string>("one"));
    EXPECT_EQ(find(*m, "n2", 32), std::optional<std::string>("two"));
  }
}

struct RemoveCase {
  const char *name;
  std::optional<std::string> before;
  std::string expected;
  O outcome;
};

const RemoveCase remove_cases[] = {
    {"absent", std::nullopt, "old", O::key_absent},
    {"equal", "old", "old", O::stored},
    {"other value", "old", "olD", O::key_present},
    {"shorter expected", "old", "ol", O::key_present},
    {"empty equal", "", "", O::stored},
    {"long equal", long_value, long_value, O::stored},
    {"long differs at end", long_value, long_other, O::key_present},
};

TEST_F(ConditionalWrite, RemoveIfEqualTakesOnlyTheValueItWasGiven) {
  auto m = create();
  put(*m, "n1", "one", 16);
  for (const RemoveCase &c : remove_cases) {
    SCOPED_TRACE(c.name);
    erase(*m, "k", 0);
    if (c.before) put(*m, "k", *c.before, 0);
    const u64 count = m->entry_count();
    const O r = m->remove_if_equal(reinterpret_cast<const signed char *>("k"), 1, 0,
                                   reinterpret_cast<const signed char *>(c.expected.data()), c.expected.size());
    EXPECT_EQ(r, c.outcome);
    EXPECT_EQ(find(*m, "k", 0), r == O::stored ? std::nullopt : c.before);
    EXPECT_EQ(m->entry_count(), count - (r == O::stored ? 1 : 0));
    EXPECT_EQ(find(*m, "n1", 16), std::optional<std::string>("one"));
  }
}

// A decimal counter made under the lock: "+1", declining what is not digits.
std::int64_t add_one(void *, const char *stored, std::uint64_t length, bool present, char *out) noexcept {
  long long v = 0;
  if (present) {
    if (length == 0) return -1;
    for (std::uint64_t i = 0; i < length; ++i) {
      if (stored[i] < '0' || stored[i] > '9') return -1;
      v = v * 10 + (stored[i] - '0');
    }
  }
  const std::string s = std::to_string(v + 1);
  std::memcpy(out, s.data(), s.size());
  return static_cast<std::int64_t>(s.size());
}

O put_computed(Map &m, const std::string &k, long long h) {
  Map::Condition c{W::computed};
  c.compute = add_one;
  return m.insert_if(reinterpret_cast<const signed char *>(k.data()), nullptr, k.size(), 0, h, c);
}

TEST_F(ConditionalWrite, ComputedValuesAreMadeUnderTheLockOrDeclined) {
  auto m = create();
  put(*m, "n1", "one", 16);
  EXPECT_EQ(put_computed(*m, "k", 0), O::stored);  // absent: from nothing
  EXPECT_EQ(find(*m, "k", 0), std::optional<std::string>("1"));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(put_computed(*m, "k", 0), O::stored);
  EXPECT_EQ(find(*m, "k", 0), std::optional<std::string>("10"));
  EXPECT_EQ(m->entry_count(), 2u);
  put(*m, "k", "x", 0);
  EXPECT_EQ(put_computed(*m, "k", 0), O::declined);
  EXPECT_EQ(find(*m, "k", 0), std::optional<std::string>("x"));
  const std::string long_digits(Map::computed_max + 1, '1');
  put(*m, "k", long_digits, 0);
  EXPECT_EQ(put_computed(*m, "k", 0), O::declined) << "longer than computed_max: not read";
  EXPECT_EQ(find(*m, "k", 0), std::optional<std::string>(long_digits));
  EXPECT_EQ(find(*m, "n1", 16), std::optional<std::string>("one"));
  EXPECT_EQ(m->entry_count(), 2u);
}

// A map filled to the brim: no view, not even one just opened, can add an
// entry. A write that replaces a value by one no larger is then built in the
// map's reserve; it must say so as any other store does (the reserve path
// once left the outcome unset, so compare-and-set reported a refusal after
// storing, and a retry loop over it added for ever).
class FullMap : public ConditionalWrite {
protected:
  void SetUp() override {
    auto m = create({6, 1, 1ull << 20, 5});
    for (const auto &[k, v] : olds()) put(*m, k, v);
    m.reset();
    for (int round = 0; round < 50; ++round) {
      auto v = open_map(name_);
      int added = 0;
      try {
        for (;; ++added) put(*v, "fill-" + std::to_string(filled_ + added), value_of(filled_ + added, 64));
      } catch (const std::runtime_error &) {
      }
      filled_ += added;
      if (added == 0) break;
    }
    ASSERT_GT(filled_, 0);
    // The last chunks: a view that keeps what it takes in its cache (open
    // until the test ends) adds entries with empty values, one data chunk
    // each, until a hundred in a row fail (some only for want of a node).
    last_ = open_map(name_);
    for (int failed = 0, i = 0; failed < 100; ++i) {
      try {
        put(*last_, "last-" + std::to_string(i), "");
        ++filled_;
        failed = 0;
      } catch (const std::runtime_error &) {
        ++failed;
      }
    }
  }
  // Each case's key and the value it holds (two chunks of 32 bytes), one
  // counter for the computed update.
  static std::vector<std::pair<std::string, std::string>> olds() {
    std::vector<std::pair<std::string, std::string>> kv;
    for (int i = 0; i < 8; ++i) kv.emplace_back(key_of(i), value_of(i, 40));
    kv.emplace_back("counter", "41");
    return kv;
  }
  static u64 reserve_word(Map &m) {
    auto *w = reinterpret_cast<MapSharedWords *>(m.registry().header()->user);
    return std::atomic_ref<u64>(w->reserve).load();
  }
  int filled_ = 0;
  std::unique_ptr<Map> last_;
};

struct FullCase {
  const char *name;
  std::string key;
  std::optional<W> when;  // none: a plain insert
  std::string expected, value;
  O outcome;
  std::optional<std::string> after;  // what the key holds afterwards
};

const FullCase full_cases[] = {
    {"insert, same size", key_of(0), std::nullopt, "", value_of(100, 40), O::stored, value_of(100, 40)},
    {"insert, smaller", key_of(1), std::nullopt, "", "tiny", O::stored, "tiny"},
    {"if present", key_of(2), W::present, "", value_of(102, 40), O::stored, value_of(102, 40)},
    {"if equal", key_of(3), W::equal, value_of(3, 40), value_of(103, 40), O::stored, value_of(103, 40)},
    {"if equal, smaller", key_of(4), W::equal, value_of(4, 40), "sm", O::stored, "sm"},
    {"if equal, another value", key_of(5), W::equal, value_of(9, 40), value_of(105, 40), O::key_present,
     value_of(5, 40)},
    {"if absent, present", key_of(6), W::absent, "", value_of(106, 40), O::key_present, value_of(6, 40)},
    {"if present, absent", "absent", W::present, "", "x", O::key_absent, std::nullopt},
    {"computed (increment)", "counter", W::computed, "", "", O::stored, "42"},
};

TEST_F(FullMap, StoresThroughTheReserveAndSaysSo) {
  {
    auto v = open_map(name_);
    ASSERT_THROW(put(*v, "one-more", "x"), std::runtime_error) << "not full";
  }
  for (const FullCase &c : full_cases) {
    SCOPED_TRACE(c.name);
    auto v = open_map(name_);  // a fresh view: nothing in its caches
    const u64 reserve = reserve_word(*v), count = v->entry_count();
    std::optional<O> r;
    if (!c.when) put(*v, c.key, c.value);
    else if (*c.when == W::computed) r = put_computed(*v, c.key, hash_of(c.key));
    else r = put_if(*v, c.key, c.value, hash_of(c.key), *c.when, c.expected);
    if (r) {
      EXPECT_EQ(*r, c.outcome);
    }
    EXPECT_EQ(find(*v, c.key), c.after);
    EXPECT_EQ(v->entry_count(), count);
    // The reserve word names the chain the reserve took in exchange.
    if (c.outcome == O::stored) {
      EXPECT_NE(reserve_word(*v), reserve) << "stored, but not through the reserve";
    } else {
      EXPECT_EQ(reserve_word(*v), reserve);
    }
  }
  auto v = open_map(name_);
  for (const auto &[k, old] : olds()) {
    bool changed = false;
    for (const FullCase &c : full_cases) changed = changed || (c.key == k && c.outcome == O::stored);
    if (!changed) {
      EXPECT_EQ(find(*v, k), old) << k;
    }
  }
  EXPECT_EQ(v->entry_count(), olds().size() + filled_);
  EXPECT_THROW(put(*v, "one-more", "x"), std::runtime_error) << "still full";
}

// Counting by compare-and-set from several processes while the table grows
// under them (a small table that doubles several times): no increment is
// lost or doubled, and each add of a fresh key is won by exactly one.
TEST_F(ConditionalWrite, CompareAndSetCountersFromProcessesLoseNothing) {
  auto m = create({2, 64, 32ull << 20, 5});
  constexpr int processes = 4, rounds = 1600, keys = 40;
  const std::string name = name_;
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p)
    pids.push_back(spawn([&name, p] {
      auto v = open_map(name);
      int wins = 0;
      for (int i = 0; i < rounds; ++i) {
        const std::string k = key_of(i % keys);
        std::optional<std::string> cur = find(*v, k, hash_of(k));
        for (;;) {
          if (!cur) {
            if (put_if(*v, k, "1", hash_of(k), W::absent, {}, &cur) == O::stored) break;
            continue;  // someone added it first: cur holds theirs
          }
          const std::string next = std::to_string(std::stoll(*cur) + 1);
          const O r = put_if(*v, k, next, hash_of(k), W::equal, *cur, &cur);
          if (r == O::stored) break;
        }
        // The same count made under the lock, never refused.
        if (put_computed(*v, "computed", hash_of("computed")) != O::stored) return false;
        // A claim per round: one process wins each fresh key.
        if (put_if(*v, "claim-" + std::to_string(i), std::to_string(p), hash_of("claim-" + std::to_string(i)),
                   W::absent) == O::stored)
          ++wins;
        // Grow the table meanwhile.
        put(*v, "fill-" + std::to_string(p) + "-" + std::to_string(i), "x");
      }
      put(*v, "wins-" + std::to_string(p), std::to_string(wins));
      return true;
    }));
  for (pid_t pid : pids) expect_clean_exit(pid, 300);
  long long total = 0;
  for (int k = 0; k < keys; ++k) {
    auto got = find(*m, key_of(k), hash_of(key_of(k)));
    ASSERT_TRUE(got) << key_of(k);
    EXPECT_EQ(std::stoll(*got), processes * rounds / keys) << key_of(k);
    total += std::stoll(*got);
  }
  EXPECT_EQ(total, processes * rounds);
  for (int i = 0; i < rounds; ++i) {
    auto got = find(*m, "claim-" + std::to_string(i), hash_of("claim-" + std::to_string(i)));
    ASSERT_TRUE(got);
    EXPECT_LT(std::stoi(*got), processes);
  }
  EXPECT_EQ(find(*m, "computed", hash_of("computed")), std::optional<std::string>(std::to_string(processes * rounds)));
  EXPECT_EQ(find(*m, "computed", hash_of("computed")), std::optional<std::string>(std::to_string(processes * rounds)));
  int wins = 0;
  for (int p = 0; p < processes; ++p) wins += std::stoi(*find(*m, "wins-" + std::to_string(p), hash_of("wins-" + std::to_string(p))));
  EXPECT_EQ(wins, rounds) << "each claim won exactly once";
  EXPECT_EQ(m->entry_count(), static_cast<u64>(keys + rounds + processes * rounds + processes + 1));
  EXPECT_GT(m->bucket_chunks_in_use(), 1u);
}

}  // namespace
}  // namespace fennowick::testing
