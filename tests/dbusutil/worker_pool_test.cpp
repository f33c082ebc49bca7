// The worker pool on its own: blocking jobs do not hold up others, the
// thread cap holds, and a quiet pool gives back its threads and stacks.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dbusutil/worker_pool.h"
#include "deadline.h"

namespace {

using dbusutil::WorkerPool;
using zat::test::pollUntil;
using zat::test::within;

// A gate that blocked jobs wait at until the test opens it, or until it
// goes: declared after the pool, it opens before the pool waits for its
// jobs, so a failed assertion cannot leave the test hanging.
class Gate {
 public:
  ~Gate() {
    if (!opened_) open();
  }
  // A copy of the future keeps the shared state alive while the gate goes.
  void wait() { std::shared_future<void>(future_).wait(); }
  void open() {
    opened_ = true;
    promise_.set_value();
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  bool opened_ = false;
};

struct Mapping {
  uintptr_t start = 0, end = 0;
  bool operator<(const Mapping& o) const { return start < o.start; }
};

// The writable anonymous mapping that holds `address`, if any.
std::optional<Mapping> anonymousMappingOf(const void* address) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode;
    in >> range >> perms >> offset >> dev >> inode;
    const auto dash = range.find('-');
    const Mapping m{std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16)};
    if (a >= m.start && a < m.end) {
      if (perms != "rw-p" || inode != "0") return std::nullopt;
      return m;
    }
  }
  return std::nullopt;
}

// How many of the mappings are still there, exactly as they were.
size_t stillMapped(const std::set<Mapping>& stacks) {
  size_t n = 0;
  for (const auto& m : stacks) {
    auto now = anonymousMappingOf(reinterpret_cast<const void*>(m.start));
    if (now && now->start == m.start && now->end == m.end) ++n;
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
  std::atomic<bool> secondRan{false};
  WorkerPool pool(4);
  Gate gate;
  pool.Submit([&] { gate.wait(); });
  pool.Submit([&] { secondRan = true; });
  EXPECT_TRUE(pollUntil(within(), [&] { return secondRan.load(); }));
  gate.open();
}

TEST(WorkerPool, NeverRunsMoreThreadsThanItsCapAndRunsEveryQueuedJob) {
  std::atomic<size_t> done{0}, running{0}, mostRunning{0};
  WorkerPool pool(2);
  Gate gate;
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
  std::mutex mu;
  std::set<Mapping> stacks;
  std::atomic<size_t> started{0}, done{0};
  {
    WorkerPool pool(8, std::chrono::milliseconds(50));
    Gate gate;
    for (int i = 0; i < 8; ++i)
      pool.Submit([&] {
        int local = 0;
        if (auto m = anonymousMappingOf(&local)) {
          std::lock_guard lk(mu);
          stacks.insert(*m);
        }
        ++started;
        gate.wait();
        useStack(768 * 1024);
        ++done;
      });
    ASSERT_TRUE(pollUntil(within(), [&] { return started.load() == 8; }));
    EXPECT_EQ(pool.ThreadCount(), 8u);
    ASSERT_EQ(stacks.size(), 8u) << "each worker runs on a stack of its own";
    gate.open();
    ASSERT_TRUE(pollUntil(within(), [&] { return done.load() == 8 && pool.ThreadCount() == 0; }));
    // The last thread to retire is joined by the next one, or by the pool's end.
    EXPECT_TRUE(pollUntil(within(), [&] { return stillMapped(stacks) <= 1; }));

    // A retired pool starts threads again when work comes.
    std::atomic<bool> ran{false};
    pool.Submit([&] { ran = true; });
    EXPECT_TRUE(pollUntil(within(), [&] { return ran.load(); }));
  }
  EXPECT_EQ(stillMapped(stacks), 0u);
}

}  // namespace
