// NewLogger in a real process: the level from the process's own environment
// and marker file, and the report of a missing system log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "logging_program_run.h"

namespace logging {
namespace {

// Each test starts the logging program as a separate process inside a private mount namespace, so
// the machine's own /dev/log and /var/cache never reach the logger under test.
class NewLoggerInAProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bind mounts in the spawned process need root; without root the whole fixture is skipped, not
    // failed.
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    std::filesystem::create_directory(emptyCache);
    // The two caches differ only in the empty qom_debug file inside markedCache; the file's
    // presence is what changes the level, since its content is empty.
    std::filesystem::create_directory(markedCache);
    ASSERT_TRUE(zat::test::writeText(markedCache / "qom_debug", ""));
  }

  // Runs print-level under the name zat-audit-dac and returns standard output, for example
  // "level=5\n"; the sanitizer entries are appended so that only the given variables differ
  // between runs, and `err`, when given, receives standard error.
  std::string levelWith(std::vector<std::string> env, const std::filesystem::path& cache, std::string* err = nullptr) {
    for (auto& entry : zat::test::sanitizerEnvironment()) env.push_back(entry);
    const auto run = test::runLoggingProgram(dir, {test::loggingProgram(), "zat-audit-dac", "print-level"}, env,
                                             test::hermeticMounts(cache));
    EXPECT_EQ(run.status, zat::test::ExitStatus::exited(0)) << run.err;
    if (err != nullptr) *err = run.err;
    return run.out;
  }

  zat::test::TempDir dir;
  // Members are initialised in declaration order, so `dir` must stay declared before the two paths
  // built from it.
  std::filesystem::path emptyCache = dir / "cache";
  std::filesystem::path markedCache = dir / "marked-cache";
};

TEST_F(NewLoggerInAProcess, TakesItsLevelFromTheProcessEnvironmentAndMarkerFile) {
  // With no variables, the empty cache gives level 5 and the marker file alone gives 6;
  // QOM_DEBUG_LEVEL=error overrides the marker and gives 3; QOM_DEBUG set to empty text still
  // raises the level to 6.
  EXPECT_EQ(levelWith({}, emptyCache), "level=5\n");
  EXPECT_EQ(levelWith({}, markedCache), "level=6\n");
  EXPECT_EQ(levelWith({"QOM_DEBUG_LEVEL=error"}, markedCache), "level=3\n");
  EXPECT_EQ(levelWith({"QOM_DEBUG="}, emptyCache), "level=6\n");
  EXPECT_EQ(levelWith({"QOM_DEBUG_MATCH=audit-d"}, emptyCache), "level=6\n");
  EXPECT_EQ(levelWith({"QOM_DEBUG_MATCH=^dac", "QOM_DEBUG_LEVEL=debug"}, emptyCache), "level=0\n");
  std::string err;
  // A match pattern that cannot be compiled (an unbalanced parenthesis) does not stop the program:
  // it still exits 0, prints level 0, and reports the failure on standard error from
  // default_level.cpp.
  EXPECT_EQ(levelWith({"QOM_DEBUG_MATCH=(zat"}, emptyCache, &err), "level=0\n");
  EXPECT_TRUE(std::regex_search(err, std::regex(R"((?:^|\n)default_level\.cpp:[0-9]+: match variable \$QOM_DEBUG_MATCH failed missing \): \(zat\n)")))
      << err;
}

// hermeticMounts puts /dev/null over /dev/log, so the syslog backend reports itself unavailable
// and lines go to standard output; with the empty cache the level is 5, so the debug line is
// dropped.
TEST_F(NewLoggerInAProcess, ReportsAMissingSystemLogAndWritesToStandardOutput) {
  const auto run = test::runLoggingProgram(
      dir, {test::loggingProgram(), "zat-audit-dac", "info", "started", "debug", "hidden", "warning", "careful"},
      zat::test::sanitizerEnvironment(), test::hermeticMounts(emptyCache));
  EXPECT_EQ(run.status, zat::test::ExitStatus::exited(0)) << run.err;
  // regex_match must cover the whole text, so any extra output on standard error fails the check.
  EXPECT_TRUE(std::regex_match(run.err, std::regex(R"(backend_syslog\.cpp:[0-9]+: <info> syslog is not available: [^\n]+\n)")))
      << run.err;
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex(R"(<info> logging_program\.cpp:[0-9]+: started\n<warning> logging_program\.cpp:[0-9]+: careful\n)")))
      << run.out;
}

// The caller chain's library is loaded only when an Error line needs it; a
// machine without it still gets every line, only without the chain.
TEST_F(NewLoggerInAProcess, WritesErrorLinesWithoutTheirChainWhenTheDebugLibraryIsMissing) {
  // canonical follows symlinks so the later bind mount hides the real file; if the library is
  // absent, canonical throws and the test fails.
  const std::filesystem::path library = std::filesystem::canonical("/lib/x86_64-linux-gnu/libdw.so.1");
  const std::vector<std::string> argv = {test::loggingProgram(), "zat-audit-dac", "nested-error", "broken"};
  const std::string line = R"(<error> logging_program\.cpp:[0-9]+: broken\n)";

  const auto with = test::runLoggingProgram(dir, argv, zat::test::sanitizerEnvironment(), test::hermeticMounts(emptyCache));
  EXPECT_EQ(with.status, zat::test::ExitStatus::exited(0)) << with.err;
  // With the library present, the error line is followed by one or more "  ->  " caller lines;
  // nested-error ensures there is a helper frame below main.
  EXPECT_TRUE(std::regex_match(with.out, std::regex(line + R"((  ->  [^\n]+\n)+)"))) << with.out;

  auto mounts = test::hermeticMounts(emptyCache);
  // Mounting /dev/null over the library makes it unloadable for this run only, so only the bare
  // error line may appear.
  mounts.push_back({"/dev/null", library});
  const auto without = test::runLoggingProgram(dir, argv, zat::test::sanitizerEnvironment(), mounts);
  EXPECT_EQ(without.status, zat::test::ExitStatus::exited(0)) << without.err;
  EXPECT_TRUE(std::regex_match(without.out, std::regex(line))) << without.out;
}

}  // namespace
}  // namespace logging
