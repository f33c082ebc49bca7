/*
 * Reads process figures from the files under /proc/<pid>: CPU ticks from stat, fields from status,
 * descriptors from fd and resident memory per mapping from smaps. The single readers return
 * nullopt when a file cannot be read; snapshot combines them and fails if any required figure is
 * missing. fdTargets and rssByMapping produce before/after collections, which addedTargets and
 * largestGrowth turn into text. PeakSampler polls snapshot on its own thread and keeps maxima
 * under a mutex until stop joins that thread.
 */
#include "proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace zat::bench {

namespace {

std::string procPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The value of one "Name:   value kB" line of /proc/<pid>/status.
std::optional<size_t> statusField(pid_t pid, const std::string& field) {
  std::ifstream in(procPath(pid, "status"));
  if (!in) return std::nullopt;
  std::string line;
  const std::string prefix = field + ":";
  while (std::getline(in, line)) {
    // stoull skips the leading blanks and stops at " kB", so "VmRSS:    5120 kB" gives 5120. If
    // the field is absent, the result is nullopt.
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream in(procPath(pid, "stat"));
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // The command name may hold blanks and parentheses; fields resume after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // +2 skips the ')' and the blank after it, so the stream begins at field 3.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  unsigned long long utime = 0, stime = 0;
  // If the line has fewer fields, utime and stime stay 0 instead of failing.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Ticks divided by ticks per second: 250 ticks at 100 Hz give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<size_t> rssKiB(pid_t pid) { return statusField(pid, "VmRSS"); }
std::optional<size_t> threadCount(pid_t pid) { return statusField(pid, "Threads"); }

std::optional<size_t> fdCount(pid_t pid) {
  DIR* dir = ::opendir(procPath(pid, "fd").c_str());
  if (!dir) return std::nullopt;
  size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and "..", so only descriptor entries are counted.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

std::multiset<std::string> fdTargets(pid_t pid) {
  std::multiset<std::string> out;
  const std::string dir = procPath(pid, "fd");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // Sockets and pipes differ only by inode; their kind is what matters here.
    std::string t = ec ? std::string("?") : target.string();
    // For example, "socket:[123]" becomes "socket", so sockets compare equal whatever their inode.
    if (auto bracket = t.find(":["); bracket != std::string::npos) t = t.substr(0, bracket);
    out.insert(t);
  }
  return out;
}

std::string addedTargets(const std::multiset<std::string>& before, const std::multiset<std::string>& after) {
  std::multiset<std::string> added;
  // Multiset difference keeps counts: two "socket" after and one before leave one "socket" added.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(added, added.end()));
  std::string text;
  for (const auto& t : added) text += (text.empty() ? "" : ", ") + t;
  return text.empty() ? "none" : text;
}

std::map<std::string, size_t> rssByMapping(pid_t pid) {
  std::map<std::string, size_t> out;
  std::ifstream in(procPath(pid, "smaps"));
  std::string line, kind;
  while (std::getline(in, line)) {
    // A mapping's header: "start-end perms offset dev inode [name]".
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream h(line);
      std::string range, perms, offset, dev, inode, name;
      h >> range >> perms >> offset >> dev >> inode;
      std::getline(h >> std::ws, name);
      if (name.empty()) {
        auto dash = range.find('-');
        unsigned long long lo = std::stoull(range.substr(0, dash), nullptr, 16);
        unsigned long long hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        // Example: range 7f0000000000-7f0000101000 spans 0x101000 bytes, which is 1028 KiB, giving
        // "anon 1028 KiB rw-p"; mappings of equal size and permissions share one key.
        name = "anon " + std::to_string((hi - lo) / 1024) + " KiB " + perms;
      }
      kind = name;
      continue;
    }
    // Adds to the kind of the latest header, so several mappings of the same kind are summed.
    if (line.rfind("Rss:", 0) == 0) out[kind] += std::stoull(line.substr(4));
  }
  return out;
}

std::string largestGrowth(const std::map<std::string, size_t>& before, const std::map<std::string, size_t>& after,
                          size_t count) {
  std::vector<std::pair<long long, std::string>> growth;
  for (const auto& [name, kib] : after) {
    auto it = before.find(name);
    long long d = static_cast<long long>(kib) - (it == before.end() ? 0 : static_cast<long long>(it->second));
    if (d != 0) growth.emplace_back(d, name);
  }
  for (const auto& [name, kib] : before)
    if (!after.contains(name)) growth.emplace_back(-static_cast<long long>(kib), name);
  // Largest gain first. Losses sort last and print with their own minus sign, for example "[heap]:
  // +50 KiB; anon 1028 KiB rw-p: -1028 KiB".
  std::sort(growth.begin(), growth.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text;
  for (size_t i = 0; i < growth.size() && i < count; ++i)
    text += (i ? "; " : "") + growth[i].second + ": " + (growth[i].first > 0 ? "+" : "") +
            std::to_string(growth[i].first) + " KiB";
  return text;
}

std::optional<ProcSnapshot> snapshot(pid_t pid) {
  ProcSnapshot s;
  auto cpu = cpuSeconds(pid);
  auto rss = rssKiB(pid);
  auto anon = statusField(pid, "RssAnon");
  auto threads = threadCount(pid);
  auto fds = fdCount(pid);
  if (!cpu || !rss || !threads || !fds) return std::nullopt;
  s.cpuSeconds = *cpu;
  s.rssKiB = *rss;
  // A missing RssAnon does not fail the snapshot; it reads as 0.
  s.rssAnonKiB = anon.value_or(0);
  s.threads = *threads;
  s.fds = *fds;
  return s;
}

PeakSampler::PeakSampler(pid_t pid, std::chrono::milliseconds interval)
    : thread_([this, pid, interval] { run(pid, interval); }) {}

PeakSampler::~PeakSampler() { stop(); }

void PeakSampler::run(pid_t pid, std::chrono::milliseconds interval) {
  while (!stop_.load()) {
    if (auto s = snapshot(pid)) {
      std::lock_guard lk(mu_);
      // CPU time only grows, so the latest reading is kept rather than a maximum.
      peak_.cpuSeconds = s->cpuSeconds;
      peak_.rssKiB = std::max(peak_.rssKiB, s->rssKiB);
      peak_.rssAnonKiB = std::max(peak_.rssAnonKiB, s->rssAnonKiB);
      peak_.threads = std::max(peak_.threads, s->threads);
      peak_.fds = std::max(peak_.fds, s->fds);
    }
    std::this_thread::sleep_for(interval);
  }
}

// stop may take up to one interval while run sleeps. A second call finds the thread no longer
// joinable and returns the same peaks.
ProcSnapshot PeakSampler::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  return peak_;
}

}  // namespace zat::bench
