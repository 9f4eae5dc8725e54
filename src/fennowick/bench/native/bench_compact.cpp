// The compact table beside the classic map, in one run: arena bytes per
// entry after a fill, and the time of an insert, a get and a replace.
//
// Build and run:
//   cmake -S . -B build/native -G Ninja -DFENNOWICK_PYTHON=OFF -DFENNOWICK_BENCHMARKS=ON
//   cmake --build build/native --target bench_compact && build/native/bench_compact
// FENNOWICK_BENCH_QUICK=1 shrinks every size (bench_common.hpp).
//
// Entries: 8-byte keys, 16-byte values, hashed outside the timed loops; one
// million of them (20,000 quick). Bytes per entry are the arena's bump
// (everything carved: tables, buckets, records, the pool's pages) over the
// entries. The compact table is made at its load rule (four entries per
// bucket, 2^18 buckets for a million) since it has no expansion yet; the
// classic map starts at 2^16 buckets and doubles as it fills, as it does in
// use. Gets copy the value into memory of the caller's (the classic map's
// sink form), so neither side pays for an allocation.
//
// Measured (build/native/bench_compact, RelWithDebInfo, the 2-core machine
// shared with other work, two runs): compact 52.0 arena bytes per entry
// (16.8 of buckets, 32 of record, about 3 of overflow blocks) against the
// classic map's 289.0; insert 200 ns against 1,080-1,180; get 244-261 ns
// against 1,000-1,110; replace 480-555 ns against 1,450-1,920. With 2^17
// buckets (7.6 entries per bucket) the compact table took 47.8 bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "map/compact/compact_table.hpp"
#include "map/string/string_map.hpp"

namespace {

using namespace fennowick_bench;
using fennowick::compact::CompactTable;

u64 entries() { return quick() ? 20000 : 1000000; }

struct Value {
  signed char bytes[16];
};
Value value(u64 i) {
  Value v;
  const u64 a = mix(i ^ 0x55), b = ~i;
  std::memcpy(v.bytes, &a, 8);
  std::memcpy(v.bytes + 8, &b, 8);
  return v;
}
std::string_view sv(const signed char *p, std::size_t n) { return {reinterpret_cast<const char *>(p), n}; }

// ---- the two layouts behind one face ----

struct Compact {
  std::string name;
  std::unique_ptr<CompactTable> t;
  Compact() {
    const unsigned bits = static_cast<unsigned>(std::bit_width(entries() / 4 - 1));  // at most 4 per bucket
    t = std::make_unique<CompactTable>(name, CompactTable::Shape{bits, u64{1} << 30});
  }
  ~Compact() {
    t.reset();
    std::remove(name.c_str());
  }
  void insert(const Key &k, const Value &v) { t->insert(sv(k.bytes, 8), sv(v.bytes, 16), static_cast<u64>(k.hash)); }
  bool get(const Key &k) {
    static thread_local std::string out;
    const bool hit = t->get(sv(k.bytes, 8), static_cast<u64>(k.hash), out);
    benchmark::DoNotOptimize(out.data());
    return hit;
  }
  u64 used() const { return t->arena_used(); }
};

struct Classic {
  ScratchMap m{16, 1 << 12, u64{4} << 30};
  void insert(const Key &k, const Value &v) { m.map->insert(k.bytes, v.bytes, 8, 16, k.hash); }
  bool get(const Key &k) {
    static thread_local char buf[64];
    auto sink = [](void *, std::uint64_t n) noexcept -> char * { return n <= sizeof buf ? buf : nullptr; };
    const bool hit = m.map->get(k.bytes, 8, k.hash, sink, nullptr);
    benchmark::DoNotOptimize(buf);
    return hit;
  }
  u64 used() const { return m.map->shape().arena_used; }
};

const std::vector<Key> &shuffled_keys() {
  static const std::vector<Key> keys = [] {
    std::vector<Key> ks;
    for (u64 i = 0; i < entries(); ++i) ks.push_back(key(i));
    std::shuffle(ks.begin(), ks.end(), std::mt19937_64(42));
    return ks;
  }();
  return keys;
}

template <class Layout> void fill(Layout &l) {
  for (u64 i = 0; i < entries(); ++i) l.insert(key(i), value(i));
}

// A filled map per layout, kept for the get and replace benchmarks.
template <class Layout> Layout &filled() {
  static Layout *l = [] {
    auto *made = new Layout;
    fill(*made);
    return made;
  }();
  return *l;
}

// ---- benchmarks ----

template <class Layout> void BM_Fill(benchmark::State &state) {
  for (auto _ : state) {
    Layout l;
    const double t0 = now();
    fill(l);
    const double t1 = now();
    state.counters["bytes_per_entry"] = static_cast<double>(l.used()) / static_cast<double>(entries());
    state.counters["insert_ns"] = (t1 - t0) * 1e9 / static_cast<double>(entries());
    state.counters["arena_MiB"] = static_cast<double>(l.used()) / (1 << 20);
  }
}

template <class Layout> void BM_Get(benchmark::State &state) {
  Layout &l = filled<Layout>();
  const auto &keys = shuffled_keys();
  std::size_t i = 0, misses = 0;
  for (auto _ : state) {
    misses += !l.get(keys[i]);
    if (++i == keys.size()) i = 0;
  }
  if (misses) state.SkipWithError("a stored key was not found");
}

template <class Layout> void BM_Replace(benchmark::State &state) {
  Layout &l = filled<Layout>();
  const auto &keys = shuffled_keys();
  std::size_t i = 0;
  u64 round = 1;
  for (auto _ : state) {
    l.insert(keys[i], value(round + i));
    if (++i == keys.size()) i = 0, ++round;
  }
}

BENCHMARK(BM_Fill<Compact>)->Name("Fill/compact")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fill<Classic>)->Name("Fill/classic")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get<Compact>)->Name("Get/compact");
BENCHMARK(BM_Get<Classic>)->Name("Get/classic");
BENCHMARK(BM_Replace<Compact>)->Name("Replace/compact");
BENCHMARK(BM_Replace<Classic>)->Name("Replace/classic");

}  // namespace
