#ifndef SPARSE_MATMUL_COMPUTE_FLAG_BARRIER_H_
#define SPARSE_MATMUL_COMPUTE_FLAG_BARRIER_H_

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

namespace csrblocksparse {

// A barrier for a fixed group of threads, each of which announces its
// arrival in a flag of its own: arriving is one store to a line no other
// thread writes, and waiting reads the others' flags, so a round costs one
// transfer of each flag instead of every thread's update of one shared
// counter in turn. Besides the whole group meeting (Wait), one thread can
// wait for the others while they go on (Arrive, then WaitForOthers on that
// thread): a gather. A waiter spins a bounded number of turns, then yields
// its processor between looks, so a group with a preempted thread costs the
// machine little.
//
// Every thread of the group takes part in every round, in the same order of
// rounds; whatever a thread wrote before it arrives is visible to a thread
// that has waited for it. Rounds are counted per thread and compared with
// wrap-around.
class FlagBarrier {
 public:
  // Room for groups of up to `capacity` threads; a group of one to start.
  explicit FlagBarrier(int capacity)
      : capacity_(capacity < 1 ? 1 : capacity),
        flags_(new Flag[static_cast<unsigned>(capacity_)]) {}

  FlagBarrier(const FlagBarrier&) = delete;
  FlagBarrier& operator=(const FlagBarrier&) = delete;

  int num_threads() const { return num_threads_; }

  // A group of `num_threads` threads (clamped to 1 .. capacity), none of
  // which has arrived anywhere yet. Only while no thread of the group is in
  // a round.
  void set_num_threads(int num_threads) {
    num_threads_ = std::min(std::max(num_threads, 1), capacity_);
    for (int t = 0; t < capacity_; ++t) flags_[t].round.store(0, std::memory_order_relaxed);
  }

  // Thread tid arrives at its next round; returns that round.
  unsigned Arrive(int tid) {
    Flag& flag = flags_[tid];
    const unsigned round = flag.round.load(std::memory_order_relaxed) + 1u;
    flag.round.store(round, std::memory_order_release);
    return round;
  }

  // Waits until every other thread has arrived at `round` (or later).
  void WaitForOthers(int tid, unsigned round) const {
    for (int t = 0; t < num_threads_; ++t) {
      if (t == tid) continue;
      const std::atomic<unsigned>& other = flags_[t].round;
      if (Reached(other, round)) continue;
      const Clock::time_point stop_spinning = Clock::now() + kSpinTime;
      for (int turn = 1; !Reached(other, round); ++turn) {
        _mm_pause();
        // The clock is read only every 64 turns: a spin turn is a few cycles.
        if (turn % 64 == 0 && Clock::now() >= stop_spinning) {
          while (!Reached(other, round)) sched_yield();
          break;
        }
      }
    }
  }

  // The whole group meets: returns once every thread has arrived.
  void Wait(int tid) { WaitForOthers(tid, Arrive(tid)); }

  // How long a waiter spins before it yields: longer than a phase of a
  // generation step takes.
  static constexpr std::chrono::microseconds kSpinTime{50};

 private:
  using Clock = std::chrono::steady_clock;
  struct alignas(64) Flag {
    std::atomic<unsigned> round{0};
  };

  static bool Reached(const std::atomic<unsigned>& flag, unsigned round) {
    return static_cast<int>(flag.load(std::memory_order_acquire) - round) >= 0;
  }

  const int capacity_;
  int num_threads_ = 1;
  std::unique_ptr<Flag[]> flags_;
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_COMPUTE_FLAG_BARRIER_H_
