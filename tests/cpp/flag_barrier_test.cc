#include "sparse_matmul/compute/flag_barrier.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace csrblocksparse {
namespace {

// Each thread writes its slot of the round, then meets the others (Wait) or,
// every third round, arrives and goes on while thread 0 alone waits for the
// others (a gather). Whoever waited reads every slot of the round; a thread
// that left a round early, or a write the barrier did not make visible,
// shows up as a slot still 0. Eight threads: more than a small machine's
// processors, which the barrier must survive by yielding.
TEST(FlagBarrierTest, WritesBeforeARoundAreSeenByWhoeverWaitedForIt) {
  for (const int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    constexpr int kRounds = 300;
    FlagBarrier barrier(8);
    barrier.set_num_threads(threads);
    std::vector<std::vector<int>> slots(kRounds, std::vector<int>(threads, 0));
    std::vector<int> bad_round(threads, -1);
    std::vector<std::thread> group;
    for (int t = 0; t < threads; ++t) {
      group.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          slots[round][t] = round + 1;
          const bool gather = round % 3 == 2;
          if (gather) {
            const unsigned arrived = barrier.Arrive(t);
            if (t != 0) continue;
            barrier.WaitForOthers(t, arrived);
          } else {
            barrier.Wait(t);
          }
          for (int s = 0; s < threads && bad_round[t] < 0; ++s) {
            if (slots[round][s] != round + 1) bad_round[t] = round;
          }
        }
      });
    }
    for (std::thread& thread : group) thread.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(bad_round[t], -1) << "thread " << t;
  }
}

// A thread that has not arrived holds the others: they stay in the round
// (spinning, then yielding) for as long as it is late.
TEST(FlagBarrierTest, NoThreadLeavesBeforeTheLastArrives) {
  FlagBarrier barrier(3);
  barrier.set_num_threads(3);
  std::atomic<bool> late_arrived{false};
  std::vector<int> left_early(3, 0);
  std::vector<std::thread> group;
  for (int t = 0; t < 2; ++t) {
    group.emplace_back([&, t] {
      barrier.Wait(t);
      left_early[t] = !late_arrived.load();
    });
  }
  // Longer than the spin: the waiters are yielding by then.
  std::this_thread::sleep_for(4 * FlagBarrier::kSpinTime);
  late_arrived = true;
  barrier.Wait(2);
  for (std::thread& thread : group) thread.join();
  EXPECT_EQ(left_early, std::vector<int>(3, 0));
}

}  // namespace
}  // namespace csrblocksparse
