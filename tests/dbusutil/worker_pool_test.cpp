// The worker pool on its own: blocking jobs do not hold up others, the
// thread cap holds, and a quiet pool gives back its threads and stacks.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dbusutil/worker_pool.h"
#include "deadline.h"

namespace {

using dbusutil::WorkerPool;
using zat::test::pollUntil;
using zat::test::within;

// A gate that blocked jobs wait at until the test opens it.
class Gate {
 public:
  void wait() { opened_.wait(); }
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// Writable anonymous mappings of exactly 1 MiB: the size of a worker's stack.
size_t stackSizedMappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  size_t n = 0;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, name;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in, name);
    if (perms != "rw-p" || inode != "0" || name.find_first_not_of(' ') != std::string::npos) continue;
    auto dash = range.find('-');
    auto lo = std::stoull(range.substr(0, dash), nullptr, 16);
    auto hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (hi - lo == 1024 * 1024) ++n;
  }
  return n;
}

// Writes `bytes` of the calling thread's stack, so that a stack set up
// wrongly (too small, or the wrong end given as its top) faults.
__attribute__((noinline)) int useStack(size_t bytes) {
  volatile char block[768 * 1024];
  for (size_t i = 0; i < bytes && i < sizeof block; i += 512) block[i] = static_cast<char>(i);
  return block[0];
}

TEST(WorkerPool, AJobThatBlocksDoesNotDelayTheNextOne) {
  Gate gate;  // outlives the pool, whose destructor waits for the blocked job
  WorkerPool pool(4);
  std::atomic<bool> secondRan{false};
  pool.Submit([&] { gate.wait(); });
  pool.Submit([&] { secondRan = true; });
  EXPECT_TRUE(pollUntil(within(), [&] { return secondRan.load(); }));
  gate.open();
}

TEST(WorkerPool, NeverRunsMoreThreadsThanItsCapAndRunsEveryQueuedJob) {
  Gate gate;
  WorkerPool pool(2);
  std::atomic<size_t> done{0}, running{0}, mostRunning{0};
  auto job = [&](bool blocks) {
    return [&, blocks] {
      size_t now = ++running;
      for (size_t seen = mostRunning; now > seen && !mostRunning.compare_exchange_weak(seen, now);) {
      }
      if (blocks) gate.wait();
      --running;
      ++done;
    };
  };
  pool.Submit(job(true));
  pool.Submit(job(true));
  for (int i = 0; i < 5; ++i) pool.Submit(job(false));
  EXPECT_TRUE(pollUntil(within(), [&] { return running.load() == 2; }));
  EXPECT_EQ(pool.ThreadCount(), 2u);
  EXPECT_EQ(done.load(), 0u) << "queued jobs ran although both threads were blocked";
  gate.open();
  EXPECT_TRUE(pollUntil(within(), [&] { return done.load() == 7; }));
  EXPECT_LE(mostRunning.load(), 2u);
}

TEST(WorkerPool, RetiredThreadsGiveBackTheirStacks) {
  const size_t before = stackSizedMappings();
  {
    Gate gate;
    WorkerPool pool(8, std::chrono::milliseconds(50));
    std::atomic<size_t> started{0}, done{0};
    for (int i = 0; i < 8; ++i)
      pool.Submit([&] {
        ++started;
        gate.wait();
        useStack(768 * 1024);
        ++done;
      });
    ASSERT_TRUE(pollUntil(within(), [&] { return started.load() == 8; }));
    EXPECT_EQ(pool.ThreadCount(), 8u);
    EXPECT_GE(stackSizedMappings(), before + 8);
    gate.open();
    ASSERT_TRUE(pollUntil(within(), [&] { return done.load() == 8 && pool.ThreadCount() == 0; }));
    // The last thread to retire is joined by the next one, or by the pool's end.
    EXPECT_TRUE(pollUntil(within(), [&] { return stackSizedMappings() <= before + 1; }));

    // A retired pool starts threads again when work comes.
    std::atomic<bool> ran{false};
    pool.Submit([&] { ran = true; });
    EXPECT_TRUE(pollUntil(within(), [&] { return ran.load(); }));
  }
  EXPECT_EQ(stackSizedMappings(), before);
}

}  // namespace
