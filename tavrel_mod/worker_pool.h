// Threads that live as long as their owner and run one piece of work
// together with the calling thread, fork-join style.
#ifndef TAVREL_MOD_WORKER_POOL_H_
#define TAVREL_MOD_WORKER_POOL_H_

#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "sparse_matmul/compute/waitable_word.h"
#include "sparse_matmul/compute/yielding_barrier.h"

namespace tavrel {

// Between runs the workers wait on a WaitableWord: they spin and yield for
// a moment after a run (so that runs in quick succession start at once) and
// then sleep, so an idle pool costs no processor time. A process forked
// from the pool's owner has none of its threads: the pool there starts
// workers of its own at its first run.
class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The number of threads a run uses, the caller's included (1: no workers).
  int num_threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Starts or ends workers so that runs use `num_threads` threads (at least
  // 1). Throws std::system_error, leaving the pool as it was, when a thread
  // cannot be started. Not while a run is going on.
  void Resize(int num_threads);

  // Runs work(tid) for tid 0 .. num_threads() - 1, tid 0 on the calling
  // thread, and returns when every call has returned. `work` must not throw.
  void Run(const std::function<void(int)>& work);

 private:
  // A worker waits for the job number to change, then ends if its tid is
  // not below active_, or runs work_ and meets the others at done_.
  void WorkerLoop(int tid, int job);
  // In a child process: forgets the parent's workers and starts as many.
  void RestartAfterFork();
  void Start(int num_threads);

  std::vector<std::thread> workers_;
  pid_t process_ = getpid();  // the process the workers run in
  csrblocksparse::WaitableWord job_;
  const std::function<void(int)>* work_ = nullptr;
  std::atomic<int> active_{1};
  csrblocksparse::YieldingBarrier done_{1};
};

}  // namespace tavrel

#endif  // TAVREL_MOD_WORKER_POOL_H_
