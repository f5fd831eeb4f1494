#include "sparse_matmul/compute/yielding_barrier.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sparse_matmul/compute/waitable_word.h"

namespace csrblocksparse {
namespace {

// Each thread writes its slot of the round and waits at the barrier;
// afterwards it reads every slot of the round. A thread that left a round
// early, or a write the barrier did not make visible, shows up as a slot
// still 0. Eight threads: more than a small machine's processors, which
// the barrier must survive by yielding.
TEST(YieldingBarrierTest, EveryWriteBeforeARoundIsSeenAfterIt) {
  for (const int threads : {2, 3, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    constexpr int kRounds = 300;
    YieldingBarrier barrier(threads);
    std::vector<std::vector<int>> slots(kRounds, std::vector<int>(threads, 0));
    std::vector<int> bad_round(threads, -1);
    std::vector<std::thread> group;
    for (int t = 0; t < threads; ++t) {
      group.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          slots[round][t] = round + 1;
          barrier.barrier();
          for (int s = 0; s < threads && bad_round[t] < 0; ++s) {
            if (slots[round][s] != round + 1) bad_round[t] = round;
          }
        }
      });
    }
    for (std::thread& thread : group) thread.join();
    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ(bad_round[t], -1) << "thread " << t;
    }
    EXPECT_EQ(barrier.generation(), kRounds);
  }
}

TEST(YieldingBarrierTest, AloneReturnsAtOnceAndTheGroupCanChange) {
  YieldingBarrier barrier(1);
  barrier.barrier();
  EXPECT_EQ(barrier.generation(), 0);
  barrier.set_num_threads(2);
  std::thread other([&] { barrier.barrier(); });
  barrier.barrier();
  other.join();
  EXPECT_EQ(barrier.generation(), 1);
}

// A waiter that has long gone to sleep is woken by Publish and sees what
// was written before it.
TEST(WaitableWordTest, WakesASleepingWaiter) {
  WaitableWord word(5);
  int payload = 0;
  int seen = 0;
  int payload_seen = 0;
  std::thread waiter([&] {
    seen = word.WaitWhileEquals(5);
    payload_seen = payload;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  payload = 42;
  word.Publish(6);
  waiter.join();
  EXPECT_EQ(seen, 6);
  EXPECT_EQ(payload_seen, 42);
  EXPECT_EQ(word.WaitWhileEquals(5), 6) << "a changed value returns at once";
}

}  // namespace
}  // namespace csrblocksparse
