#pragma once

// File and path helpers.
// Thread use: any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace utils {

// True when the status of the path (a URI is first decoded) can be read.
bool IsFileExist(std::string_view path);

// Lexical clean-up: repeated slashes, "." and ".." elements resolved; "" gives ".".
std::string CleanPath(std::string_view path);

// An absolute, cleaned form of `path`; relative paths are joined to `cwd`.
// Nothing when the path is relative and `cwd` is unknown.
std::optional<std::string> AbsPath(std::string_view path, const std::optional<std::string>& cwd);

// The last element of a path: "a/b.cpp" gives "b.cpp".
std::string_view BaseName(std::string_view path);

// The current working directory, nothing when it cannot be read.
std::optional<std::string> Getwd();

// The whole content of a file.
std::expected<std::string, std::error_code> ReadFile(const std::string& path);

}  // namespace utils
