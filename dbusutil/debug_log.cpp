/*
 * Writes debug lines and fatal messages to standard error, each line with a single write() call;
 * debug output is enabled only when DEBUG_DBUSUTIL equals "1" at the first check.
 */
#include "dbusutil/debug_log.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace dbusutil {

bool DebugEnabled() {
  // The function-local static reads the environment once; later changes to the variable are
  // ignored.
  static const bool enabled = [] {
    const char* v = std::getenv("DEBUG_DBUSUTIL");
    return v && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

void DebugLog(std::string_view message, std::source_location loc) {
  if (!DebugEnabled()) return;
  std::string_view file = loc.file_name();
  // Keeps only the base name, so "a/b/connection.cpp" becomes "connection.cpp".
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = "[dbusutil]";
  line += file;
  line += ':';
  line += std::to_string(loc.line());
  line += ": ";
  line += message;
  line += '\n';
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

void FatalProgrammingError(std::string_view message) {
  std::string line(message);
  line += '\n';
  (void)!write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace dbusutil
