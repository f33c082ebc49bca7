#include "dbusutil/worker_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace dbusutil {

namespace {

// Method calls run shallow code; a small stack keeps a flood's footprint low.
constexpr size_t kStackSize = 1024 * 1024;

// One thread's stack, mapped by the pool with a guard page below it.
struct Stack {
  void* base = nullptr;  // the guard page
  size_t length = 0;     // guard and stack

  static Stack map() {
    const size_t guard = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, guard + kStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return {};
    Stack s{p, guard + kStackSize};
    if (::mprotect(p, guard, PROT_NONE) != 0) {
      s.unmap();
      return {};
    }
    return s;
  }
  void* top() const { return static_cast<char*>(base) + (length - kStackSize); }
  void unmap() {
    if (base) ::munmap(base, length);
    base = nullptr;
  }
};

struct Retired {
  pthread_t thread;
  Stack stack;
};

void reap(std::vector<Retired>& retired) {
  for (auto& r : retired) {
    pthread_join(r.thread, nullptr);
    r.stack.unmap();
  }
  retired.clear();
}

}  // namespace

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable allGone;
  std::deque<Job> jobs;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
  std::chrono::milliseconds idleTimeout{0};
  // Threads that have left their loop and are ending; whoever retires next
  // (or the destructor) joins them and unmaps their stacks.
  std::vector<Retired> retired;
};

struct WorkerPool::Start {
  std::shared_ptr<State> state;
  Stack stack;
};

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>()), max_(maxThreads ? maxThreads : 1) {
  state_->idleTimeout = idleTimeout;
}

WorkerPool::~WorkerPool() {
  std::vector<Retired> last;
  {
    std::unique_lock lk(state_->mu);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->allGone.wait(lk, [&] { return state_->threads == 0; });
    last.swap(state_->retired);
  }
  reap(last);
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
  Stack stack = Stack::map();
  if (!stack.base) return false;  // an existing thread will take the job later
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    stack.unmap();
    return false;
  }
  pthread_attr_setstack(&attr, stack.top(), kStackSize);
  auto* start = new Start{state_, stack};
  pthread_t t;
  int r = pthread_create(&t, &attr, &WorkerPool::threadMain, start);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete start;
    stack.unmap();
    return false;
  }
  ++state_->threads;
  return true;
}

void* WorkerPool::threadMain(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  std::shared_ptr<State> st = std::move(start->state);
  const Stack stack = start->stack;
  start.reset();
  std::vector<Retired> earlier;
  {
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
    // Those that retired before this one are ending or gone, and none of
    // them waits for this one, so joining them here cannot deadlock.
    earlier.swap(st->retired);
    st->retired.push_back({pthread_self(), stack});
    --st->threads;
    if (st->threads == 0) st->allGone.notify_all();
  }
  reap(earlier);
  return nullptr;
}

}  // namespace dbusutil
