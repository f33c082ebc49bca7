#include "test_doubles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace zat::test {
namespace {

constexpr const char* kPrograms[][2] = {{"systemctl", "/usr/bin/systemctl"},
                                        {"augenrules", "/usr/sbin/augenrules"},
                                        {"ausearch", "/usr/sbin/ausearch"}};

// Wakes every reader of the FIFO and removes it, so later invocations do not
// wait. Opened for reading and writing, it opens at once (Linux) and counts
// as a writer until it is closed: a reader whose open comes before the
// removal is let through, and one that comes after finds no FIFO. (A
// write-only open fails while no reader has opened yet, and a reader that
// opened just after that failure would have waited for ever.)
void releaseFifo(const std::filesystem::path& fifo) {
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  std::error_code ec;
  std::filesystem::remove(fifo, ec);
  if (fd >= 0) ::close(fd);
}

}  // namespace

TestDoubles::TestDoubles() {
  std::filesystem::create_directories(dir_ / "control");
  writeText(dir_ / "calls.jsonl", "");
  writeText(dir_ / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
}

TestDoubles::~TestDoubles() {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir_ / "control", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "hold") releaseFifo(it->path());
  }
}

std::pair<std::string, std::string> TestDoubles::environment() const {
  return {kDoubleDirVariable, dir().string()};
}

std::vector<BindMount> TestDoubles::bindMounts() const {
  std::vector<BindMount> out;
  for (const auto& [name, path] : kPrograms) out.push_back({ZAT_COMMAND_DOUBLE_PATH, path});
  return out;
}

std::filesystem::path TestDoubles::notExecutable() const { return dir_ / "not-executable"; }

std::filesystem::path TestDoubles::controlDir(const std::string& program,
                                              const std::string& firstArgument) const {
  auto d = dir_ / "control" / program;
  return firstArgument.empty() ? d : d / firstArgument;
}

void TestDoubles::set(const std::string& program, const DoubleBehaviour& b,
                      const std::string& firstArgument) {
  reset(program, firstArgument);
  auto d = controlDir(program, firstArgument);
  if (b.exitCode != 0) writeText(d / "exit", std::to_string(b.exitCode) + "\n");
  if (!b.stdoutText.empty()) writeText(d / "stdout", b.stdoutText);
  if (!b.stderrText.empty()) writeText(d / "stderr", b.stderrText);
  if (!b.signal.empty()) writeText(d / "signal", b.signal + "\n");
  if (b.hold) ::mkfifo((d / "hold").c_str(), 0644);
}

void TestDoubles::reset(const std::string& program, const std::string& firstArgument) {
  auto d = controlDir(program, firstArgument);
  std::filesystem::create_directories(d);
  release(program, firstArgument);
  std::error_code ec;
  for (const char* f : {"exit", "stdout", "stderr", "signal"}) std::filesystem::remove(d / f, ec);
}

void TestDoubles::release(const std::string& program, const std::string& firstArgument) {
  releaseFifo(controlDir(program, firstArgument) / "hold");
}

std::vector<Invocation> TestDoubles::invocations(const std::string& program) const {
  std::vector<Invocation> out;
  std::istringstream in(readText(dir_ / "calls.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line still being written
    Invocation inv;
    inv.program = j.value("program", "");
    if (!program.empty() && inv.program != program) continue;
    inv.argv = j.value("argv", std::vector<std::string>{});
    inv.stdinPath = j.value("stdin", "");
    inv.stdoutPath = j.value("stdout", "");
    inv.stderrPath = j.value("stderr", "");
    inv.cwd = j.value("cwd", "");
    out.push_back(std::move(inv));
  }
  return out;
}

bool TestDoubles::waitForInvocations(const std::string& program, size_t count,
                                     Deadline deadline) const {
  return pollUntil(deadline, [&] { return invocations(program).size() >= count; });
}

}  // namespace zat::test
