// An elastic pool of threads for method calls that may block.
//
// A job goes to an idle thread when there is one; otherwise a new thread is
// started, so a call that blocks on an external program never delays another
// call. Threads are capped against floods (further jobs wait in order) and an
// idle thread retires after a while, so a quiet daemon keeps few threads.
//
// The pool owns its threads' stacks: a retired thread is joined by the next
// thread to retire (or by the destructor) and its stack unmapped, so a flood
// leaves no cached stacks behind once the pool is quiet again.
//
// Thread use: Submit may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace dbusutil {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(size_t maxThreads = 128, std::chrono::milliseconds idleTimeout = std::chrono::seconds(10));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for running jobs to finish and all threads to end.
  ~WorkerPool();

  void Submit(Job job);

  size_t ThreadCount() const;
  size_t MaxThreads() const { return max_; }

 private:
  struct State;
  struct Start;
  static void* threadMain(void* arg);
  bool spawnLocked();

  std::shared_ptr<State> state_;
  size_t max_;
};

}  // namespace dbusutil
