// Error values of the framework.
//
// Error: a failure returned to the caller of a framework operation. The
// framework's own errors are plain texts (name empty); errors that come from
// the bus keep their D-Bus error name and message.
//
// BusError: the last result of every exported method; absent on success, else
// an error reply with exactly this name and body.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbusutil/value.h"

namespace dbusutil {

struct Error {
  std::string name;     // D-Bus error name, empty for the framework's own texts
  std::string message;  // the text the caller sees

  static Error Text(std::string text) { return Error{{}, std::move(text)}; }
  const std::string& Text() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error::Text(std::move(text))); }

struct DBusError {
  std::string name;
  std::vector<Value> body;
  bool operator==(const DBusError&) const = default;
};

using BusError = std::optional<DBusError>;

// Builds an error reply from a name and any mappable body values.
template <class... A>
BusError MakeBusError(std::string name, const A&... body) {
  return DBusError{std::move(name), std::vector<Value>{ToValue(body)...}};
}

// Standard error names used by the framework's own replies.
inline constexpr const char* kErrInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kErrUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* kErrUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kErrUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr const char* kErrFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kErrLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

}  // namespace dbusutil
