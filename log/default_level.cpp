/*
 * Works out a new logger's starting level. QOM_DEBUG_LEVEL decides it when set; otherwise
 * QOM_DEBUG or the marker file give Debug, and Info is the default. QOM_DEBUG_MATCH then filters
 * on the logger's name.
 */
#include "log/default_level.h"

#include <re2/re2.h>

#include <optional>

#include "log/value_text.h"
#include "utils/file.h"
#include "utils/os.h"

namespace logging {
namespace {

constexpr std::string_view kLevelVariable = "QOM_DEBUG_LEVEL";
constexpr std::string_view kDebugVariable = "QOM_DEBUG";
constexpr std::string_view kMatchVariable = "QOM_DEBUG_MATCH";

// The words must match exactly and case matters: anything else, "DEBUG" or "warn" included, falls
// back to Info.
Priority levelFromWord(std::string_view word) {
  if (word == "debug") return LevelDebug;
  if (word == "info") return LevelInfo;
  if (word == "warning") return LevelWarning;
  if (word == "error") return LevelError;
  if (word == "fatal") return LevelFatal;
  if (word == "disable") return LevelDisable;
  return LevelInfo;
}

}  // namespace

Priority DefaultLevel(std::string_view name, std::span<const std::string> env, const std::string& markerPath,
                      const FallbackWriter& fallback) {
  Priority level = LevelInfo;
  const std::optional<std::string> levelWord = utils::LookupEnv(kLevelVariable, env);
  if (levelWord) level = levelFromWord(*levelWord);
  if (!levelWord && (utils::IsEnvExists(kDebugVariable, env) || utils::IsFileExist(markerPath))) {
    level = LevelDebug;
  }
  if (const auto pattern = utils::LookupEnv(kMatchVariable, env)) {
    const RE2 regex(*pattern, RE2::Quiet);
    if (!regex.ok()) {
      fallback.Write(Sprintf("match variable $%s failed %v\n", kMatchVariable, regex.error()));
      return LevelDisable;
    }
    // A partial match is enough. With QOM_DEBUG_MATCH=net, a logger named "netd" starts at Debug
    // (or at QOM_DEBUG_LEVEL's level when set), while "audiod" is disabled.
    if (!RE2::PartialMatch(name, regex)) return LevelDisable;
    if (!levelWord) level = LevelDebug;
  }
  return level;
}

}  // namespace logging
