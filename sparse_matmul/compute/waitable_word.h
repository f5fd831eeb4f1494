#ifndef SPARSE_MATMUL_COMPUTE_WAITABLE_WORD_H_
#define SPARSE_MATMUL_COMPUTE_WAITABLE_WORD_H_

#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>

namespace csrblocksparse {

// A 32-bit value that threads wait on to change. A waiter spins for a few
// microseconds (a change usually comes that soon between threads that share
// one piece of work), then yields its processor for a while (so that more
// threads than processors still make progress, and a waiter stays ready to
// run), then sleeps in the kernel (so that an idle waiter costs nothing)
// until Publish wakes it. How long it yields is the caller's choice: short
// where a long wait means idleness, long where a wait is a step of work
// held up by a thread the machine has preempted, which waking from a sleep
// would delay further.
//
// Publish is a release store and the waits acquire: whatever the publishing
// thread wrote before Publish is visible to a thread once it sees the value.
class WaitableWord {
 public:
  explicit WaitableWord(int value = 0) : value_(value), sleepers_(0) {}

  WaitableWord(const WaitableWord&) = delete;
  WaitableWord& operator=(const WaitableWord&) = delete;

  int load() const { return value_.load(std::memory_order_acquire); }

  // Stores `value` and wakes every sleeping waiter.
  void Publish(int value) {
    // Sequentially consistent store and load, against the sleeper's
    // increment and load below: either the waiter sees the new value before
    // it sleeps, or this sees the waiter and wakes it.
    value_.store(value, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      syscall(SYS_futex, Address(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
    }
  }

  static constexpr std::chrono::microseconds kSpinTime{50};
  static constexpr std::chrono::microseconds kShortYield{2000};

  // Returns the value once it differs from `old`, yielding from kSpinTime
  // to `yield_until` after the start and sleeping after that.
  int WaitWhileEquals(int old,
                      std::chrono::microseconds yield_until = kShortYield) const {
    using Clock = std::chrono::steady_clock;
    int value = load();
    if (value != old) return value;
    const Clock::time_point start = Clock::now();
    const Clock::time_point stop_spinning = start + kSpinTime;
    const Clock::time_point stop_yielding = start + yield_until;
    for (int turn = 1;; ++turn) {
      _mm_pause();
      value = load();
      if (value != old) return value;
      // The clock is read only every 64 turns: a spin turn is a few cycles.
      if (turn % 64 == 0 && Clock::now() >= stop_spinning) break;
    }
    while (Clock::now() < stop_yielding) {
      sched_yield();
      value = load();
      if (value != old) return value;
    }
    for (;;) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      // FUTEX_WAIT sleeps only while the word still holds `old`, checked
      // atomically in the kernel, so a Publish in between is never missed.
      if (value_.load(std::memory_order_seq_cst) == old) {
        syscall(SYS_futex, Address(), FUTEX_WAIT_PRIVATE, old, nullptr,
                nullptr, 0);
      }
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      value = load();
      if (value != old) return value;
    }
  }

 private:
  int* Address() const {
    static_assert(sizeof(std::atomic<int>) == sizeof(int) &&
                      std::atomic<int>::is_always_lock_free,
                  "the futex is the atomic's own storage");
    return reinterpret_cast<int*>(const_cast<std::atomic<int>*>(&value_));
  }

  std::atomic<int> value_;
  mutable std::atomic<int> sleepers_;
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_COMPUTE_WAITABLE_WORD_H_
