// The caller chain's debug information, and the library that reads it, are
// let go once a chain is resolved: they are several times the size of a small
// daemon, and a cached chain never needs them again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "log/caller_chain.h"

namespace logging {
namespace {

// Mappings of the running program's own file: the loader's segments, and
// any mapping of the whole file made to read its debug sections.
size_t mappingsOfProgram() {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() > exe.size() && line.compare(line.size() - exe.size(), exe.size(), exe) == 0) ++n;
  }
  return n;
}

// Whether the debug-information library is mapped into this process.
bool debugLibraryMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libdw") != std::string::npos) return true;
  }
  return false;
}

TEST(CallerChain, ResolvingAChainLeavesNoDebugInformationMapped) {
  const size_t before = mappingsOfProgram();
  ASSERT_GT(before, 0u);
  EXPECT_FALSE(debugLibraryMapped()) << "before any chain";
  for (int round = 0; round < 2; ++round) {  // the second from the cache
    const auto frames = CallerFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().file.ends_with("caller_chain_test.cpp")) << frames.front().file;
    EXPECT_EQ(mappingsOfProgram(), before) << "round " << round;
    EXPECT_FALSE(debugLibraryMapped()) << "round " << round;
  }
}

}  // namespace
}  // namespace logging
