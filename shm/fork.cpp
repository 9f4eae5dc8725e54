// The one fork handler of shm/ (fork.hpp has the rules).
#include "fork.hpp"

#include <pthread.h>
#include <sched.h>

#include <mutex>

namespace fennowick {

namespace {

std::atomic<int> forks_under_way{0}, inside_gate{0};

}  // namespace

struct ForkList {
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }
  static ForkMember *&head() {
    static ForkMember *h = nullptr;
    return h;
  }
  static void prepare() noexcept {
    mutex().lock();
    forks_under_way.fetch_add(1, std::memory_order_seq_cst);
    while (inside_gate.load(std::memory_order_seq_cst) != 0) sched_yield();
  }
  static void parent() noexcept {
    forks_under_way.fetch_sub(1, std::memory_order_seq_cst);
    mutex().unlock();
  }
  static void child() noexcept {
    forks_under_way.store(0, std::memory_order_seq_cst);
    inside_gate.store(0, std::memory_order_seq_cst);
    fork_epoch_counter.fetch_add(1, std::memory_order_relaxed);
    for (ForkMember *m = head(); m; m = m->next_) m->forget_(m->owner_);
    mutex().unlock();
  }
  static void install() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(prepare, parent, child); });
  }
};

ForkMember::ForkMember(Forget forget, void *owner) noexcept : forget_(forget), owner_(owner) {
  ForkList::install();
  std::lock_guard<std::mutex> g(ForkList::mutex());
  next_ = ForkList::head();
  if (next_) next_->prev_ = this;
  ForkList::head() = this;
}

ForkMember::~ForkMember() {
  std::lock_guard<std::mutex> g(ForkList::mutex());
  if (prev_) prev_->next_ = next_;
  else ForkList::head() = next_;
  if (next_) next_->prev_ = prev_;
}

// Installed when the library loads: a process that forks before it makes
// its first member still counts its children.
namespace {
const bool installed = (ForkList::install(), true);
}

std::atomic<std::uint64_t> fork_epoch_counter{0};

ForkGate::ForkGate() noexcept {
  ForkList::install();
  for (;;) {
    while (forks_under_way.load(std::memory_order_seq_cst) != 0) sched_yield();
    inside_gate.fetch_add(1, std::memory_order_seq_cst);
    if (forks_under_way.load(std::memory_order_seq_cst) == 0) return;
    inside_gate.fetch_sub(1, std::memory_order_seq_cst);
  }
}

ForkGate::~ForkGate() { inside_gate.fetch_sub(1, std::memory_order_seq_cst); }

}  // namespace fennowick
