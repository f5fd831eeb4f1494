#include "sparse_matmul/compute/spin_barrier.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace csrblocksparse {
namespace {

TEST(SpinBarrierTest, AloneReturnsAtOnce) {
  for (const int num_threads : {1, 0}) {
    SpinBarrier barrier(num_threads);
    const int generation = barrier.generation();
    for (int round = 0; round < 3; ++round) barrier.barrier();
    EXPECT_EQ(barrier.generation(), generation) << "num_threads=" << num_threads;
    EXPECT_EQ(barrier.arrived(), 0) << "num_threads=" << num_threads;
  }
}

// Each thread writes its slot of the round, with no synchronisation of its
// own, and waits at the barrier; afterwards it reads every slot of the round.
// A thread that left a round before all had arrived, or a write not made
// visible by the barrier, shows up as a slot still 0.
TEST(SpinBarrierTest, EveryWriteBeforeARoundIsSeenAfterIt) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 1000;
  SpinBarrier barrier(kThreads);
  const int start_generation = barrier.generation();
  std::vector<std::vector<int>> slots(kRounds, std::vector<int>(kThreads, 0));
  // First round and slot each thread found unwritten, or -1.
  std::vector<int> bad_round(kThreads, -1), bad_slot(kThreads, -1);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        slots[round][t] = round + 1;
        barrier.barrier();
        for (int s = 0; s < kThreads && bad_round[t] < 0; ++s) {
          if (slots[round][s] != round + 1) {
            bad_round[t] = round;
            bad_slot[t] = s;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(bad_round[t], -1) << "thread " << t << " found slot "
                                << bad_slot[t] << " unwritten after round "
                                << bad_round[t];
  }
  EXPECT_EQ(barrier.generation(), start_generation + kRounds);
  EXPECT_EQ(barrier.arrived(), 0);
}

}  // namespace
}  // namespace csrblocksparse
