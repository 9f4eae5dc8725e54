// Benchmarks of lookups that share keys: several processes reading the same
// few keys (the case where locked reads make every reader write the bucket's
// line), a get-heavy workload beside one writer that keeps replacing the hot
// keys, and the cost of moving one cache line between two cores.
//
// Written against the map's public interface only, so that the same file
// (with bench_common.hpp beside it) builds against an older tree for a
// side-by-side run (src/fennowick/bench/reads_side_by_side.py). Build and run:
//   cmake -S . -B build/native -G Ninja -DFENNOWICK_PYTHON=OFF -DFENNOWICK_BENCHMARKS=ON
//   cmake --build build/native --target bench_reads && build/native/bench_reads
// FENNOWICK_BENCH_QUICK=1 shrinks every size.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "map/string/string_map.hpp"
#include "shm/host.hpp"
#if __has_include("map/bucket_version.hpp")
#include "map/bucket_version.hpp"
#define FENNOWICK_HAS_READ_COUNTERS 1
#endif

namespace {

using namespace fennowick_bench;

void insert(Map &m, const Key &k, u64 v) {
  signed char b[16];
  std::memcpy(b, &v, 8);
  std::memcpy(b + 8, &v, 8);
  m.insert(k.bytes, b, 8, 16, k.hash);
}

// Memory shared with forked children.
struct Shared {
  std::atomic<u64> ready, go, stop;
  double start[8], end[8];
  u64 gets[8], attempts[8], retries[8], locked[8];
};
Shared *shared_block() {
  void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  return new (p) Shared{};
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu % static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))), &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Forks `procs` children that open the map, prepare, wait for one start
// signal, and run work(i, sh); returns wall time first start to last end.
double run_children(int procs, const std::string &name, Shared *sh,
                    const std::function<void(int, Map &, Shared *)> &work) {
  std::vector<pid_t> kids;
  for (int i = 0; i < procs; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(600);
      pin(i);
      std::string n = name;
      Map view(n, 2, 2, 2, 3);
      sh->ready.fetch_add(1);
      while (sh->go.load() == 0) {
      }
      sh->start[i] = now();
      work(i, view, sh);
      sh->end[i] = now();
#ifdef FENNOWICK_HAS_READ_COUNTERS
      sh->retries[i] = fennowick::bucket_version::read_counters.retries;
      sh->locked[i] = fennowick::bucket_version::read_counters.locked;
#endif
      _exit(0);
    }
    kids.push_back(pid);
  }
  while (sh->ready.load() < static_cast<u64>(procs)) usleep(100);
  sh->go.store(1);
  for (pid_t pid : kids) waitpid(pid, nullptr, 0);
  double first = sh->start[0], last = sh->end[0];
  for (int i = 1; i < procs; ++i) {
    first = std::min(first, sh->start[i]);
    last = std::max(last, sh->end[i]);
  }
  return last - first;
}

// 1 and 2 processes (each pinned to its own core) reading the same 16 keys
// of a warm map: gets per second of all readers together. With locked reads
// every get writes the bucket's lock word and scratch word, so the lines of
// the 16 buckets move between the cores on every get.
void BM_SameKeysProcesses(benchmark::State &state) {
  const u64 gets = quick() ? 200000 : 4000000;
  ScratchMap s(10, 4, 64ull << 20);
  for (u64 i = 0; i < 1024; ++i) insert(*s.map, key(i), i);
  double best[3] = {1e99, 1e99, 1e99};
  for (auto _ : state) {
    for (int rep = 0; rep < 3; ++rep)
      for (int procs : {1, 2}) {
        Shared *sh = shared_block();
        const double t = run_children(procs, s.name, sh, [&](int, Map &m, Shared *) {
          Key ks[16];
          for (u64 i = 0; i < 16; ++i) ks[i] = key(i * 37);
          for (u64 n = 0; n < gets; ++n) get(m, ks[n & 15]);
        });
        munmap(sh, sizeof(Shared));
        best[procs] = std::min(best[procs], t);
      }
    state.SetIterationTime(best[1] + best[2]);
  }
  const double one = gets / best[1], two = 2 * gets / best[2];
  state.counters["gets_per_s_1proc"] = one;
  state.counters["gets_per_s_2proc"] = two;
  state.counters["ratio_2_over_1"] = two / one;
}
BENCHMARK(BM_SameKeysProcesses)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One reader process doing gets of 16 hot keys (pinned to one core) while a
// writer process (on the other core) replaces one of them every
// `pause_ns` (0: back to back). Counters: the reader's gets per second, and
// (where the map counts them) attempts retried per get and gets answered
// under the lock.
void BM_HotKeysWithWriter(benchmark::State &state) {
  const u64 gets = quick() ? 200000 : 3000000;
  const u64 pause_ns = static_cast<u64>(state.range(0));
  ScratchMap s(10, 4, 64ull << 20);
  for (u64 i = 0; i < 1024; ++i) insert(*s.map, key(i), i);
  double rate = 0, retry_rate = 0, locked_rate = 0, writes = 0;
  for (auto _ : state) {
    Shared *sh = shared_block();
    const double t = run_children(2, s.name, sh, [&](int who, Map &m, Shared *shm) {
      Key ks[16];
      for (u64 i = 0; i < 16; ++i) ks[i] = key(i * 37);
      if (who == 0) {
        for (u64 n = 0; n < gets; ++n) get(m, ks[n & 15]);
        shm->stop.store(1);
        shm->gets[0] = gets;
      } else {
        u64 n = 0;
        while (shm->stop.load(std::memory_order_relaxed) == 0) {
          insert(m, ks[n & 15], n);
          ++n;
          if (pause_ns) {
            const double until = now() + pause_ns * 1e-9;
            while (now() < until) {
            }
          }
        }
        shm->gets[1] = n;
      }
    });
    const double reader_time = sh->end[0] - sh->start[0];
    rate = gets / reader_time;
    writes = sh->gets[1] / t;
    retry_rate = static_cast<double>(sh->retries[0]) / gets;
    locked_rate = static_cast<double>(sh->locked[0]) / gets;
    state.SetIterationTime(reader_time);
    munmap(sh, sizeof(Shared));
  }
  state.counters["reader_gets_per_s"] = rate;
  state.counters["writer_replaces_per_s"] = writes;
  state.counters["retries_per_get"] = retry_rate;
  state.counters["locked_per_get"] = locked_rate;
}
BENCHMARK(BM_HotKeysWithWriter)->Arg(0)->Arg(10000)->ArgName("writer_pause_ns")->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One cache line bounced between two processes pinned to two cores: each
// waits for the other's value and writes its own. Half a round trip is what
// one transfer of a line costs: the price every locked reader of a hot
// bucket pays on each get when another core touched the bucket last.
void BM_CacheLinePingPong(benchmark::State &state) {
  const u64 rounds = quick() ? 100000 : 2000000;
  double per_transfer = 0;
  for (auto _ : state) {
    Shared *sh = shared_block();
    auto *line = static_cast<std::atomic<u64> *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (line) std::atomic<u64>(0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 2; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        pin(i);
        sh->ready.fetch_add(1);
        while (sh->go.load() == 0) {
        }
        sh->start[i] = now();
        for (u64 r = 0; r < rounds; ++r) {
          const u64 mine = 2 * r + static_cast<u64>(i);
          while (line->load(std::memory_order_acquire) != mine) {
          }
          line->store(mine + 1, std::memory_order_release);
        }
        sh->end[i] = now();
        _exit(0);
      }
      kids.push_back(pid);
    }
    while (sh->ready.load() < 2) usleep(100);
    sh->go.store(1);
    for (pid_t pid : kids) waitpid(pid, nullptr, 0);
    const double t = std::max(sh->end[0], sh->end[1]) - std::min(sh->start[0], sh->start[1]);
    per_transfer = t / (2.0 * rounds);
    state.SetIterationTime(t);
    munmap(line, 4096);
    munmap(sh, sizeof(Shared));
  }
  state.counters["ns_per_transfer"] = per_transfer * 1e9;
}
BENCHMARK(BM_CacheLinePingPong)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
