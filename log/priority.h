#pragma once

namespace logging {

// A message carries one of 1..6; a logger's level may hold any integer, and a
// message is written when its level is at most the logger's level.
enum Priority : int {
  LevelDisable = 0,
  LevelFatal = 1,
  LevelPanic = 2,
  LevelError = 3,
  LevelWarning = 4,
  LevelInfo = 5,
  LevelDebug = 6,
};

}  // namespace logging
