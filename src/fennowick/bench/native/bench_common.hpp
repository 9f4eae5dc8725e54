// What the native map benchmarks share: the quick switch, 8-byte keys hashed
// outside the timed loops, a get that frees what it was given, a wall clock,
// and a map in a backing file that is removed with it. Written against the
// map's public interface only, so that bench_reads (with this header beside
// it) builds against an older tree too (src/fennowick/bench/reads_side_by_side.py).
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "map/string/string_map.hpp"
#include "shm/host.hpp"

namespace fennowick_bench {

using Map = fennowick::ConcurrentHashMap_string<1>;
using u64 = std::uint64_t;

// FENNOWICK_BENCH_QUICK=1 shrinks every size (a smoke run that keeps the
// programs from rotting; its numbers mean little).
inline bool quick() {
  static const bool q = [] {
    const char *v = std::getenv("FENNOWICK_BENCH_QUICK");
    return v && *v && *v != '0';
  }();
  return q;
}

inline u64 mix(u64 x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

struct Key {
  signed char bytes[8];
  long long hash;
};
inline Key key(u64 i) {
  Key k;
  std::memcpy(k.bytes, &i, 8);
  k.hash = static_cast<long long>(mix(i));
  return k;
}

inline bool get(Map &m, const Key &k) {
  char *buf = nullptr;
  long long len = 0;
  if (!m.get(k.bytes, 8, k.hash, buf, len)) return false;
  benchmark::DoNotOptimize(buf[0]);
  fennowick::host::mem_free(buf);
  return true;
}

inline double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// A map in a backing file that is removed with it.
struct ScratchMap {
  std::string name;
  std::unique_ptr<Map> map;
  // 16-byte data chunks unless data_exp says otherwise
  ScratchMap(unsigned char bucket_exp, unsigned long long chunks, unsigned long long size,
             unsigned char data_exp = 4) {
    map = std::make_unique<Map>(name, bucket_exp, chunks, size, data_exp);
  }
  ~ScratchMap() {
    map.reset();
    std::remove(name.c_str());
  }
};

}  // namespace fennowick_bench
