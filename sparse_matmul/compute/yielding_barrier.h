#ifndef SPARSE_MATMUL_COMPUTE_YIELDING_BARRIER_H_
#define SPARSE_MATMUL_COMPUTE_YIELDING_BARRIER_H_

#include <atomic>
#include <chrono>

#include "sparse_matmul/compute/waitable_word.h"

namespace csrblocksparse {

// A barrier for a fixed group of threads, like SpinBarrier, whose waiters
// spin only briefly, then yield and then sleep (WaitableWord): a group with
// more threads than free processors, or one waiting long, neither stalls
// nor burns the processors. It serves any number of consecutive rounds;
// whatever a thread wrote before a round's barrier is visible to every
// thread of the group after it.
class YieldingBarrier {
 public:
  // Waiters yield until `yield_until` after they arrive (WaitWhileEquals).
  explicit YieldingBarrier(
      int num_threads,
      std::chrono::microseconds yield_until = WaitableWord::kShortYield)
      : num_threads_(num_threads), yield_until_(yield_until), arrived_(0) {}

  YieldingBarrier(const YieldingBarrier&) = delete;
  YieldingBarrier& operator=(const YieldingBarrier&) = delete;

  int num_threads() const { return num_threads_.load(std::memory_order_relaxed); }

  // Changes the group's size. Only between rounds, while no thread has
  // arrived at the next one (threads still returning from the last round
  // may do so).
  void set_num_threads(int num_threads) {
    num_threads_.store(num_threads, std::memory_order_relaxed);
  }

  // Returns once all num_threads threads have called it for this round.
  void barrier() {
    const int num_threads = this->num_threads();
    if (num_threads <= 1) return;
    // As in SpinBarrier: the round is read before the arrival is announced,
    // and the count is reset before the round advances.
    const int round = generation_.load();
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) == num_threads - 1) {
      arrived_.store(0, std::memory_order_relaxed);
      generation_.Publish(static_cast<int>(static_cast<unsigned>(round) + 1u));
      return;
    }
    generation_.WaitWhileEquals(round, yield_until_);
  }

  // Number of completed rounds (wrapping around).
  int generation() const { return generation_.load(); }

 private:
  std::atomic<int> num_threads_;
  const std::chrono::microseconds yield_until_;
  // Arrivals and the round on lines of their own: waiters read the round
  // while others announce their arrival.
  alignas(64) std::atomic<int> arrived_;
  alignas(64) WaitableWord generation_;
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_COMPUTE_YIELDING_BARRIER_H_
