#pragma once

// Process environment helpers.
// Thread use: any thread; reading the process environment races only with
// setenv/putenv, which this program calls only during start-up.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// "NAME=value" entries, as in environ.
using Environment = std::vector<std::string>;

// A copy of the process environment.
Environment Environ();

// True when some entry begins with `name` immediately followed by "=";
// a variable set to the empty text is present.
bool IsEnvExists(std::string_view name);
bool IsEnvExists(std::string_view name, std::span<const std::string> env);

// The value of the first entry for `name`, or nothing when absent.
std::optional<std::string> LookupEnv(std::string_view name, std::span<const std::string> env);

// The host name, empty when it cannot be read.
std::string Hostname();

}  // namespace utils
