/*
 * Queries the environment, either the process's environ or a caller-supplied list of NAME=value
 * entries, using one shared name matcher; it also reads the host name.
 */
#include "utils/os.h"

#include <unistd.h>

#include <climits>

extern char** environ;

namespace utils {
namespace {

bool entryNames(std::string_view entry, std::string_view name) {
  // '=' must follow the name directly, so "PATH" matches "PATH=x" but not "PATHS=x" or a bare
  // "PATH".
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

Environment Environ() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  return env;
}

bool IsEnvExists(std::string_view name) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (entryNames(*entry, name)) return true;
  }
  return false;
}

bool IsEnvExists(std::string_view name, std::span<const std::string> env) {
  for (const auto& entry : env) {
    if (entryNames(entry, name)) return true;
  }
  return false;
}

std::optional<std::string> LookupEnv(std::string_view name, std::span<const std::string> env) {
  for (const auto& entry : env) {
    // Takes the text after '=', so "A=" gives an empty but present value.
    if (entryNames(entry, name)) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::string Hostname() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer keeps a final NUL even if the name is truncated.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

}  // namespace utils
