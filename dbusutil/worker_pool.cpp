#include "dbusutil/worker_pool.h"

#include <pthread.h>

namespace dbusutil {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable allGone;
  std::deque<Job> jobs;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
  std::chrono::milliseconds idleTimeout{0};
};

namespace {
// Method calls run shallow code; a small stack keeps a flood's footprint low.
constexpr size_t kStackSize = 1024 * 1024;
}  // namespace

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>()), max_(maxThreads ? maxThreads : 1) {
  state_->idleTimeout = idleTimeout;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lk(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
  state_->allGone.wait(lk, [&] { return state_->threads == 0; });
}

size_t WorkerPool::ThreadCount() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

void WorkerPool::Submit(Job job) {
  std::lock_guard lk(state_->mu);
  state_->jobs.push_back(std::move(job));
  // Every queued job needs an idle thread of its own; start one when short.
  if (state_->jobs.size() > state_->idle && state_->threads < max_) {
    if (spawnLocked()) return;
  }
  state_->wake.notify_one();
}

bool WorkerPool::spawnLocked() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::shared_ptr<State>(state_);
  pthread_t t;
  int r = pthread_create(&t, &attr, &WorkerPool::threadMain, arg);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete arg;
    return false;  // an existing thread will take the job later
  }
  ++state_->threads;
  return true;
}

void* WorkerPool::threadMain(void* arg) {
  std::shared_ptr<State> st = std::move(*static_cast<std::shared_ptr<State>*>(arg));
  delete static_cast<std::shared_ptr<State>*>(arg);
  std::unique_lock lk(st->mu);
  for (;;) {
    if (!st->jobs.empty()) {
      Job job = std::move(st->jobs.front());
      st->jobs.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // release what the job holds before going idle
      lk.lock();
      continue;
    }
    if (st->stopping) break;
    ++st->idle;
    bool woke = st->wake.wait_for(lk, st->idleTimeout, [&] { return !st->jobs.empty() || st->stopping; });
    --st->idle;
    if (!woke) break;  // idle too long: retire
  }
  --st->threads;
  if (st->threads == 0) st->allGone.notify_all();
  return nullptr;
}

}  // namespace dbusutil
