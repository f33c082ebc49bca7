/*
 * Checks BuildRestartConfig, the RestartConfig mutators and EncodeRestartConfig by their results.
 * The program path is made absolute against the given working directory, and the running program's
 * path is used when argv is empty or its first element is empty text. The environment becomes a
 * map split at the first '=', extra restart arguments are added only once, and the JSON keeps
 * field order and escapes markup characters.
 */
#include "log/restart_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logging {
namespace {

using Strings = std::vector<std::string>;

TEST(RestartConfig, MakesTheProgramPathAbsoluteAndKeepsTheArguments) {
  // The second field is passed as the working directory and must also come back as
  // RestartDirectory, or as empty text when absent; the last argument to BuildRestartConfig is the
  // running program's path.
  const struct {
    Strings argv;
    std::optional<std::string> cwd;
    Strings want;
  } cases[] = {
      {{"./bin/../zat-audit-dac", "-logLevel", "5", ""}, "/opt//dac", {"/opt/dac/zat-audit-dac", "-logLevel", "5", ""}},
      {{"//usr/./bin/../bin/zat-audit-dac"}, "/ignored", {"/usr/bin/zat-audit-dac"}},
      {{"/../../x"}, std::nullopt, {"/x"}},
      {{"relative", "-h"}, std::nullopt, {"", "-h"}},
  };
  for (const auto& c : cases) {
    const auto config = BuildRestartConfig("zat-audit-dac", c.argv, {}, c.cwd, "/proc/exe/path");
    // In the fourth case a relative program with no working directory leaves empty text in place
    // of the path, and the running program's path is not used because argv is not empty.
    EXPECT_EQ(config.RestartCommand, c.want) << c.argv.front();
    EXPECT_EQ(config.RestartDirectory, c.cwd.value_or(""));
    EXPECT_EQ(config.AppName, "zat-audit-dac");
    EXPECT_EQ(config.LogDetail, "");
  }
}

TEST(RestartConfig, UsesTheRunningProgramWhenStartedWithoutArguments) {
  // An empty argv falls back to the running program's path, and to an empty command when that path
  // is unknown; an argv holding only empty text counts as no arguments.
  EXPECT_EQ(BuildRestartConfig("n", {}, {}, "/", "/usr/sbin/zat-audit-dac").RestartCommand,
            Strings{"/usr/sbin/zat-audit-dac"});
  EXPECT_EQ(BuildRestartConfig("n", {}, {}, "/", std::nullopt).RestartCommand, Strings{});
  EXPECT_EQ(BuildRestartConfig("n", Strings{""}, {}, "/", "/usr/sbin/zat-audit-dac").RestartCommand,
            Strings{"/usr/sbin/zat-audit-dac"});
}

TEST(RestartConfig, TakesTheEnvironmentSplitAtTheFirstEqualsSign) {
  // Splitting at the first '=' keeps "a=b=c" whole, NO_EQUALS has no '=' and is dropped, and the
  // later DUP entry replaces the earlier one.
  const Strings env = {"PATH=/usr/bin", "OPTS=a=b=c", "EMPTY=", "NO_EQUALS", "DUP=first", "DUP=second"};
  const auto config = BuildRestartConfig("n", Strings{"/x"}, env, "/", std::nullopt);
  const std::map<std::string, std::string> want = {
      {"PATH", "/usr/bin"}, {"OPTS", "a=b=c"}, {"EMPTY", ""}, {"DUP", "second"}};
  EXPECT_EQ(config.RestartEnv, want);
}

TEST(RestartConfig, ExtraArgumentsAreAddedOnceAndThePathIsNotAnArgument) {
  RestartConfig config;
  // The path becomes element zero; each extra argument is skipped when it already appears among
  // the later elements, so the second "--restarted" and "5" are skipped, while the path text is
  // appended because element zero does not count.
  config.SetRestartCommand("/usr/bin/zat-audit-dac", {"-logLevel", "5"});
  config.AddExtArgForRestart("--restarted");
  config.AddExtArgForRestart("--restarted");
  config.AddExtArgForRestart("5");
  config.AddExtArgForRestart("/usr/bin/zat-audit-dac");
  EXPECT_EQ(config.RestartCommand,
            (Strings{"/usr/bin/zat-audit-dac", "-logLevel", "5", "--restarted", "/usr/bin/zat-audit-dac"}));

  RestartConfig empty;
  // On an empty command the first extra argument itself becomes element zero.
  empty.AddExtArgForRestart("--first");
  EXPECT_EQ(empty.RestartCommand, Strings{"--first"});
}

TEST(RestartConfig, EncodesCompactJsonInFieldOrderWithMarkupEscaped) {
  RestartConfig config;
  config.AppName = "zat<audit>&dac";
  config.RestartCommand = {"/usr/bin/zat-audit-dac", "say \"hi\"\\", "tab\there"};
  config.RestartEnv = {{"b", "1"}, {"B", "<x>"}, {"_", "&"}, {"\xc3\xa9t\xc3\xa9", "\x01"}, {"A", "\xff"}};
  config.RestartDirectory = "/work dir";
  config.LogDetail = "not ready";
  const auto json = EncodeRestartConfig(config);
  ASSERT_TRUE(json.has_value()) << json.error();
  EXPECT_EQ(*json,
            R"({"AppName":"zat\u003caudit\u003e\u0026dac",)"
            R"("RestartCommand":["/usr/bin/zat-audit-dac","say \"hi\"\\","tab\there"],)"
            R"("RestartEnv":{"A":"�","B":"\u003cx\u003e","_":"\u0026","b":"1","été":"\u0001"},)"
            R"("RestartDirectory":"/work dir","LogDetail":"not ready"})");

  // An empty config still writes every field, with empty texts, an empty array and an empty
  // object.
  const auto empty = EncodeRestartConfig(RestartConfig{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, R"({"AppName":"","RestartCommand":[],"RestartEnv":{},"RestartDirectory":"","LogDetail":""})");
}

}  // namespace
}  // namespace logging
