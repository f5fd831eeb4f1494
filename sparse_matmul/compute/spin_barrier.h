#ifndef SPARSE_MATMUL_COMPUTE_SPIN_BARRIER_H_
#define SPARSE_MATMUL_COMPUTE_SPIN_BARRIER_H_

#include <atomic>

namespace csrblocksparse {

// A busy-wait barrier for a fixed group of threads. It serves any number of
// consecutive rounds; every thread of the group calls barrier() the same
// number of times. Whatever a thread wrote before a round's barrier is
// visible to every thread of the group after it.
class SpinBarrier {
 public:
  explicit SpinBarrier(int num_threads)
      : num_threads_(num_threads), arrived_(0), generation_(0) {}

  SpinBarrier(const SpinBarrier&) = delete;
  SpinBarrier& operator=(const SpinBarrier&) = delete;

  // Returns once all num_threads threads have called it for this round.
  // Waits by spinning only: no pause, no yield, no sleep, no time-out.
  void barrier() {
    if (num_threads_ <= 1) return;
    // Read the generation before announcing the arrival, so the change made
    // by the last thread cannot be missed. The release half of the
    // read-modify-write below keeps this read ahead of it.
    const int generation = generation_.load(std::memory_order_acquire);
    const int arrived = arrived_.fetch_add(1, std::memory_order_acq_rel);
    if (arrived == num_threads_ - 1) {
      // Reset the count before advancing the generation: released threads
      // may enter the next round at once. The release store publishes the
      // reset and every write the group made before the barrier.
      // The generation wraps around after 2^32 rounds instead of overflowing.
      arrived_.store(0, std::memory_order_relaxed);
      generation_.store(
          static_cast<int>(static_cast<unsigned>(generation) + 1u),
          std::memory_order_release);
      return;
    }
    while (generation_.load(std::memory_order_acquire) == generation) {
    }
  }

  // Number of completed rounds.
  int generation() const { return generation_.load(std::memory_order_acquire); }
  // Threads waiting in the current round; 0 between rounds.
  int arrived() const { return arrived_.load(std::memory_order_acquire); }

 private:
  const int num_threads_;
  std::atomic<int> arrived_;
  std::atomic<int> generation_;
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_COMPUTE_SPIN_BARRIER_H_
