// What a child made by fork() must forget: the one place of shm/ that knows.
//
// A child gets a copy of the parent's memory and descriptors, not of its
// threads or of its place in the map: the parent's chunk caches, registry
// slot and kernel locks are the parent's. Every object of shm/ that holds
// such a thing has a ForkMember (a member, so that the owner keeps its
// layout): it is listed while it lives, and one handler, installed once per
// process, calls each member's forget function on its owner in the child
// before any code of the child runs. The list's mutex is held across the
// fork (prepare takes it, parent and child let it go), so the child sees
// the list whole.
//
// fork_epoch() changes in every child: a view compares it with the epoch it
// attached at to notice it was forked and must claim a slot of its own.
//
// ForkGate keeps a fork out of a short window in which a descriptor that
// carries a lock (or is about to be pinned) is open but not yet noted
// anywhere a child's forget_in_child() would find it: prepare waits until no
// thread is inside a gate and keeps new ones out until the fork is done.
// Atomics, not a pthread lock: the child goes on with the words as the fork
// left them. A window must be short and never wait on anything (it holds
// every forking thread).
//
// A process forked without the C library's fork (a raw clone) is outside
// these rules; exec closes the descriptors (all are O_CLOEXEC) and drops the
// mappings.
#pragma once

#include <atomic>
#include <cstdint>

namespace fennowick {

class ForkMember {
public:
  // `forget(owner)` runs in the child, with the list's mutex held: only
  // async-signal-safe work (close, stores), no allocation, no lock.
  using Forget = void (*)(void *owner) noexcept;
  ForkMember(Forget forget, void *owner) noexcept;
  ~ForkMember();
  ForkMember(const ForkMember &) = delete;
  ForkMember &operator=(const ForkMember &) = delete;

private:
  friend struct ForkList;
  Forget forget_;
  void *owner_;
  ForkMember *prev_ = nullptr, *next_ = nullptr;
};

// Raised in every child after fork (0 in a process never forked). Read on
// every map operation: inline, one relaxed load.
extern std::atomic<std::uint64_t> fork_epoch_counter;
inline std::uint64_t fork_epoch() noexcept { return fork_epoch_counter.load(std::memory_order_relaxed); }

class ForkGate {
public:
  ForkGate() noexcept;
  ~ForkGate();
  ForkGate(const ForkGate &) = delete;
  ForkGate &operator=(const ForkGate &) = delete;
};

}  // namespace fennowick
