// The crash-reporter hand-off of a real process that logs a fatal message,
// with a stand-in reporter mounted in place of the system's one inside a
// private mount namespace.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "logging_program_run.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

class CrashReporterHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mounting over /usr/bin needs root, so without it the suite is skipped rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    // create_directory makes only the last component, which is enough because every folder sits
    // directly in the fixture's existing temporary folder.
    for (const auto& folder : {bin, emptyBin, tmp, record, work, cache}) fs::create_directory(folder);
    fs::copy_file(ZAT_CRASH_REPORTER_STANDIN, bin / "varhok-crash-reporter");
  }

  // Runs the program with the stand-in over /usr/bin (or `usrBin` instead).
  test::ProgramRun run(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& usrBin) {
    auto mounts = test::hermeticMounts(cache);
    mounts.push_back({usrBin, "/usr/bin"});
    return test::runLoggingProgram(dir, std::move(argv), std::move(env), std::move(mounts), work);
  }
  test::ProgramRun run(std::vector<std::string> argv, std::vector<std::string> env) {
    return run(std::move(argv), std::move(env), bin);
  }

  std::vector<std::string> baseEnv() const {
    return {"CRASH_REPORTER_RECORD_DIR=" + record.string(), "TMPDIR=" + tmp.string()};
  }

  bool reporterRan() {
    return zat::test::pollUntil(zat::test::within(), [&] { return fs::exists(record / "done"); });
  }

  std::vector<fs::path> configFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(tmp)) files.push_back(entry.path());
    return files;
  }

  std::string recorded(const char* name) const { return zat::test::readText(record / name); }

  zat::test::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path emptyBin = dir / "empty-bin";
  fs::path tmp = dir / "tmp";
  fs::path record = dir / "record";
  fs::path work = dir / "work";
  fs::path cache = dir / "cache";
  // canonical gives an absolute path without links. That path is what the restart command must
  // carry, even when the program was started through a relative one.
  std::string program = fs::canonical(test::loggingProgram()).string();
};

TEST_F(CrashReporterHandOff, StartsTheReporterWithTheRestartDescriptionAndExitsWithOne) {
  // Started through a relative path, with an environment that needs escaping and sorting.
  const std::string relative = fs::relative(program, work).string();
  ASSERT_FALSE(relative.starts_with("/"));
  std::vector<std::string> env = baseEnv();
  for (const char* entry : {"b_lower=1", "OPTS=a=b", "MARKUP=<x>&\"y\"", "NO_EQUALS", "DUP=first", "DUP=second"}) {
    env.push_back(entry);
  }
  const auto result = run({relative, "zat-audit-dac", "keep-fd-open", "fatalf", "stopped: %s", "disk <full>"}, env);

  EXPECT_EQ(result.status, zat::test::ExitStatus::exited(1)) << result.err;
  ASSERT_TRUE(reporterRan()) << result.out << result.err;
  const auto files = configFiles();
  ASSERT_EQ(files.size(), 1U);
  const std::string configPath = files[0].string();
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("varhok_crash_reporter_config_[0-9]+")))
      << configPath;

  const std::string args = std::string("/usr/bin/varhok-crash-reporter") + '\0' + "--remove-config" + '\0' +
                           "--config" + '\0' + configPath + '\0';
  EXPECT_EQ(recorded("argv"), args);
  EXPECT_EQ(recorded("fds"), "0\n1\n2\n");
  EXPECT_EQ(recorded("config_mode"), "600");
  const std::string want =
      R"({"AppName":"zat-audit-dac",)"
      R"("RestartCommand":[")" + program + R"(","zat-audit-dac","keep-fd-open","fatalf","stopped: %s","disk \u003cfull\u003e"],)"
      R"("RestartEnv":{"CRASH_REPORTER_RECORD_DIR":")" + record.string() + R"(","DUP":"second",)"
      R"("MARKUP":"\u003cx\u003e\u0026\"y\"","OPTS":"a=b","TMPDIR":")" + tmp.string() + R"(","b_lower":"1"},)"
      R"("RestartDirectory":")" + work.string() + R"(","LogDetail":"not ready"})";
  EXPECT_EQ(recorded("config"), want);
  // The file is checked twice: once as the reporter read it, and once as it remains in tmp
  // afterwards.
  EXPECT_EQ(zat::test::readText(files[0]), want);

  // The fatal line may be followed by any number of caller-chain lines, with %s filled by "disk
  // <full>" left unescaped on the console. The info line recording the launch must come right
  // after.
  const std::string fatal = R"(<error> logging_program\.cpp:[0-9]+: stopped: disk <full>\n(  ->  [^\n]+\n)*)";
  const std::string launch = R"(<info> crash_reporter\.cpp:[0-9]+: launch varhok-crash-reporter: )" +
                             test::escapeRegex("/usr/bin/varhok-crash-reporter [/usr/bin/varhok-crash-reporter "
                                               "--remove-config --config " + configPath + "]\n");
  EXPECT_TRUE(std::regex_match(result.out, std::regex(fatal + launch))) << result.out;
}

TEST_F(CrashReporterHandOff, CarriesTheAdjustedRestartCommand) {
  // Of the many words given to restart-command, the configuration must hold exactly the five
  // listed below, in that order.
  const auto result = run({program, "zat-audit-dac", "restart-command", "/usr/sbin/zat-audit-dac", "2", "-logLevel", "5",
                           "ext", "--restarted", "ext", "--restarted", "ext", "5", "ext", "/usr/sbin/zat-audit-dac",
                           "fatal", "bye"},
                          baseEnv());
  EXPECT_EQ(result.status, zat::test::ExitStatus::exited(1)) << result.err;
  ASSERT_TRUE(reporterRan()) << result.out << result.err;
  // With exceptions off, bad JSON yields a discarded value, which the next line checks, instead of
  // a throw.
  const auto config = nlohmann::json::parse(recorded("config"), nullptr, false);
  ASSERT_FALSE(config.is_discarded()) << recorded("config");
  EXPECT_EQ(config["RestartCommand"], nlohmann::json::parse(R"(["/usr/sbin/zat-audit-dac","-logLevel","5","--restarted","/usr/sbin/zat-audit-dac"])"));
}

// At level 0 nothing is written to the console, yet a configuration file is still made and the
// reporter still runs.
TEST_F(CrashReporterHandOff, HappensAtLevelZeroWithoutWritingAnything) {
  const auto result = run({program, "zat-audit-dac", "level", "0", "fatal", "unseen"}, baseEnv());
  EXPECT_EQ(result.status, zat::test::ExitStatus::exited(1)) << result.err;
  ASSERT_TRUE(reporterRan()) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(configFiles().size(), 1U);
}

TEST_F(CrashReporterHandOff, UsesTheRunningProgramWhenStartedWithoutArguments) {
  std::vector<std::string> env = baseEnv();
  env.push_back("LOGGING_PROGRAM_SCRIPT=zat-audit-dac fatal no-arguments");
  const auto result = run({program, "zat-audit-dac", "exec-without-arguments"}, env);
  EXPECT_EQ(result.status, zat::test::ExitStatus::exited(1)) << result.err;
  ASSERT_TRUE(reporterRan()) << result.out << result.err;
  const auto config = nlohmann::json::parse(recorded("config"), nullptr, false);
  ASSERT_FALSE(config.is_discarded()) << recorded("config");
  // With no arguments, the restart command is only the running program's path, as a one-element
  // array.
  EXPECT_EQ(config["RestartCommand"], nlohmann::json::array({program}));
  EXPECT_NE(result.out.find(": no-arguments\n"), std::string::npos) << result.out;
}

TEST_F(CrashReporterHandOff, DoesNothingWhenNoReporterIsInstalled) {
  // emptyBin replaces /usr/bin, so no reporter exists. The program still exits with 1 but creates
  // no configuration file and logs only the fatal message.
  const auto result = run({program, "zat-audit-dac", "fatal", "alone"}, baseEnv(), emptyBin);
  EXPECT_EQ(result.status, zat::test::ExitStatus::exited(1)) << result.err;
  EXPECT_TRUE(configFiles().empty());
  EXPECT_TRUE(std::regex_match(result.out, std::regex(R"(<error> logging_program\.cpp:[0-9]+: alone\n(  ->  [^\n]+\n)*)")))
      << result.out;
}

TEST_F(CrashReporterHandOff, StartsNoReporterWithoutAWritableTemporaryFolder) {
  // TMPDIR names a folder that does not exist, so creating the file fails with "No such file or
  // directory". The error shows the file-name template with its "*", and the reporter is never
  // started.
  std::vector<std::string> env = {"CRASH_REPORTER_RECORD_DIR=" + record.string(), "TMPDIR=" + (dir / "missing").string()};
  const auto result = run({program, "zat-audit-dac", "fatal", "no room"}, env);
  EXPECT_EQ(result.status, zat::test::ExitStatus::exited(1)) << result.err;
  EXPECT_TRUE(std::regex_search(result.out, std::regex(R"((^|\n)<error> crash_reporter\.cpp:[0-9]+: create [^\n]*missing/varhok_crash_reporter_config_\*: No such file or directory\n)")))
      << result.out;
  EXPECT_EQ(result.out.find("launch varhok-crash-reporter"), std::string::npos) << result.out;
  EXPECT_FALSE(fs::exists(record / "argv"));
}

TEST_F(CrashReporterHandOff, ReportsAReporterThatCannotStartAndLeavesItsFile) {
  // With read permission only, starting the reporter fails with permission denied. The failure is
  // logged, and the configuration file made beforehand stays in tmp.
  fs::permissions(bin / "varhok-crash-reporter", fs::perms::owner_read);
  const auto result = run({program, "zat-audit-dac", "fatal", "stuck"}, baseEnv());
  EXPECT_EQ(result.status, zat::test::ExitStatus::exited(1)) << result.err;
  EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(\n<error> crash_reporter\.cpp:[0-9]+: launch varhok-crash-reporter failed: [^\n]*Permission denied\n)")))
      << result.out;
  EXPECT_EQ(configFiles().size(), 1U);
}

}  // namespace
}  // namespace logging
