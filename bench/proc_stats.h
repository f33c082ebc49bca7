// What the kernel reports about a running process, read from /proc: CPU
// time of all its threads, resident memory, thread and descriptor counts.
// Free functions and a sampler object; the sampler is used by the thread
// that made it (its own thread only reads /proc).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zat::bench {

struct ProcSnapshot {
  double cpuSeconds = 0;  // utime + stime of every thread
  size_t rssKiB = 0;      // VmRSS
  size_t rssAnonKiB = 0;  // RssAnon
  size_t threads = 0;
  size_t fds = 0;
};

// nullopt once the process is gone.
std::optional<ProcSnapshot> snapshot(pid_t pid);
std::optional<double> cpuSeconds(pid_t pid);
std::optional<size_t> rssKiB(pid_t pid);
std::optional<size_t> threadCount(pid_t pid);
std::optional<size_t> fdCount(pid_t pid);

// What each open descriptor points at (readlink of /proc/<pid>/fd/N).
std::multiset<std::string> fdTargets(pid_t pid);
// The targets in `after` that are not in `before`, as text ("none" when none).
std::string addedTargets(const std::multiset<std::string>& before, const std::multiset<std::string>& after);

// Resident KiB per kind of mapping, from /proc/<pid>/smaps: files by path,
// named regions ("[heap]", "[stack]") by name, and anonymous regions by
// their size ("anon 1028 KiB": thread stacks and malloc arenas show up as
// groups of equal size).
std::map<std::string, size_t> rssByMapping(pid_t pid);
// The kinds whose resident size grew most from `before` to `after`, as text.
std::string largestGrowth(const std::map<std::string, size_t>& before, const std::map<std::string, size_t>& after,
                          size_t count);

// Polls a process every `interval` on its own thread and keeps the highest
// resident size, thread count and descriptor count seen.
class PeakSampler {
 public:
  PeakSampler(pid_t pid, std::chrono::milliseconds interval);
  ~PeakSampler();
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  // Stops sampling (idempotent) and returns the peaks.
  ProcSnapshot stop();

 private:
  void run(pid_t pid, std::chrono::milliseconds interval);
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  ProcSnapshot peak_;
  std::thread thread_;
};

}  // namespace zat::bench
