/*
 * Checks how the default level is chosen from an environment list, the marker file's presence and
 * a name-matching pattern, and that an ordinary choice writes nothing to the fallback writer. The
 * table sets the precedence. A valid QOM_DEBUG_LEVEL word overrides both the QOM_DEBUG switch and
 * the marker, while any other value falls back to info. A QOM_DEBUG_MATCH pattern that does not
 * match the name disables logging whatever else is set; a match turns on debug only when no level
 * word is given.
 */
#include "log/default_level.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_output.h"
#include "temp_dir.h"

namespace logging {
namespace {

// One table row: the environment entries, whether the marker path passed exists, and the expected
// level.
struct LevelCase {
  const char* what;
  std::vector<std::string> env;
  bool marker;
  Priority want;
};

TEST(DefaultLevel, FollowsTheEnvironmentAndTheMarkerFile) {
  const LevelCase cases[] = {
      {"nothing set", {"HOME=/root"}, false, LevelInfo},
      {"level word debug", {"QOM_DEBUG_LEVEL=debug"}, false, LevelDebug},
      {"level word warning", {"QOM_DEBUG_LEVEL=warning"}, false, LevelWarning},
      {"level word error", {"QOM_DEBUG_LEVEL=error"}, false, LevelError},
      {"level word fatal", {"QOM_DEBUG_LEVEL=fatal"}, false, LevelFatal},
      {"level word disable", {"QOM_DEBUG_LEVEL=disable"}, false, LevelDisable},
      {"panic is not a level word", {"QOM_DEBUG_LEVEL=panic"}, false, LevelInfo},
      {"words are case-sensitive", {"QOM_DEBUG_LEVEL=Debug"}, false, LevelInfo},
      {"numbers are not level words", {"QOM_DEBUG_LEVEL=6"}, false, LevelInfo},
      {"empty level word", {"QOM_DEBUG_LEVEL="}, false, LevelInfo},
      {"debug switch with empty value", {"QOM_DEBUG="}, false, LevelDebug},
      {"debug switch yields to the level word", {"QOM_DEBUG=1", "QOM_DEBUG_LEVEL=error"}, false, LevelError},
      {"a name that only starts like the switch", {"QOM_DEBUGX=1"}, false, LevelInfo},
      {"marker file", {}, true, LevelDebug},
      {"marker file yields to the level word", {"QOM_DEBUG_LEVEL=warning"}, true, LevelWarning},
      {"match on part of the name", {"QOM_DEBUG_MATCH=audit"}, false, LevelDebug},
      {"match keeps the level word", {"QOM_DEBUG_MATCH=^zat-", "QOM_DEBUG_LEVEL=warning"}, false, LevelWarning},
      {"no match disables", {"QOM_DEBUG_MATCH=^audit$", "QOM_DEBUG_LEVEL=debug"}, false, LevelDisable},
      {"no match disables despite the marker", {"QOM_DEBUG_MATCH=other"}, true, LevelDisable},
  };
  // All rows share one marker file; rows without a marker pass a path that is never created.
  zat::test::TempDir dir;
  const std::string marker = dir / "qom_debug";
  ASSERT_TRUE(zat::test::writeText(marker, ""));
  const std::string noMarker = dir / "absent";
  for (const auto& c : cases) {
    // Each row gets a fresh capture, so a report written for one case cannot be blamed on another.
    test::CapturedOutput fallback;
    EXPECT_EQ(DefaultLevel("zat-audit-dac", c.env, c.marker ? marker : noMarker, FallbackWriter(fallback.fd())), c.want)
        << c.what;
    EXPECT_EQ(fallback.text(), "") << c.what;
  }
}

// An unbalanced parenthesis makes the pattern fail to compile. The level is disabled even though
// the level word asks for debug, and the report names the variable, the reason and the pattern.
TEST(DefaultLevel, ReportsAMatchPatternThatDoesNotCompileAndDisables) {
  test::CapturedOutput fallback;
  const std::vector<std::string> env = {"QOM_DEBUG_MATCH=zat-(audit", "QOM_DEBUG_LEVEL=debug"};
  EXPECT_EQ(DefaultLevel("zat-audit-dac", env, "/nonexistent/qom_debug", FallbackWriter(fallback.fd())), LevelDisable);
  EXPECT_TRUE(fallback.text().starts_with("default_level.cpp:")) << fallback.text();
  EXPECT_NE(fallback.text().find(": match variable $QOM_DEBUG_MATCH failed missing ): zat-(audit\n"), std::string::npos)
      << fallback.text();
}

}  // namespace
}  // namespace logging
