#include "tavrel_mod/worker_pool.h"

#include <system_error>

namespace tavrel {

WorkerPool::~WorkerPool() { Resize(1); }

void WorkerPool::Resize(int num_threads) {
  RestartAfterFork();
  const int current = this->num_threads();
  if (num_threads < 1) num_threads = 1;
  if (num_threads > current) {
    Start(num_threads);
    return;
  }
  if (num_threads == current) return;
  // Workers from tid num_threads on end at an empty job, which the others
  // run as usual; the barrier already counts only those that stay.
  active_.store(num_threads, std::memory_order_relaxed);
  done_.set_num_threads(num_threads);
  Run([](int) {});
  for (int tid = current - 1; tid >= num_threads; --tid) {
    workers_[tid - 1].join();
    workers_.pop_back();
  }
}

void WorkerPool::Start(int num_threads) {
  // New workers wait for the next job; none of them touches the barrier
  // before it.
  const int current = this->num_threads();
  const int job = job_.load();
  try {
    for (int tid = current; tid < num_threads; ++tid) {
      workers_.emplace_back([this, tid, job] { WorkerLoop(tid, job); });
    }
  } catch (...) {
    Resize(current);
    throw;
  }
  active_.store(num_threads, std::memory_order_relaxed);
  done_.set_num_threads(num_threads);
}

void WorkerPool::RestartAfterFork() {
  if (process_ == getpid()) return;
  process_ = getpid();
  const int threads = num_threads();
  // The parent's threads do not exist here; their handles are let go.
  for (std::thread& worker : workers_) {
    try {
      worker.detach();
    } catch (const std::system_error&) {
    }
  }
  workers_.clear();
  active_.store(1, std::memory_order_relaxed);
  done_.set_num_threads(1);
  Start(threads);
}

void WorkerPool::Run(const std::function<void(int)>& work) {
  RestartAfterFork();
  if (workers_.empty()) {
    work(0);
    return;
  }
  work_ = &work;
  job_.Publish(job_.load() + 1);
  work(0);
  // Every worker has returned from its work once the barrier lets the
  // caller go; none reads work_ again before the next job.
  done_.barrier();
}

void WorkerPool::WorkerLoop(int tid, int job) {
  for (;;) {
    // Everything written before the job was published is visible here.
    job = job_.WaitWhileEquals(job);
    if (tid >= active_.load(std::memory_order_relaxed)) return;
    (*work_)(tid);
    done_.barrier();
  }
}

}  // namespace tavrel
