#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "log/priority.h"

namespace logging {

enum class BackendKind { Console, Syslog };

// Errors of backends are plain texts ("unknown log level", a platform error).
using BackendResult = std::expected<void, std::string>;

// One destination of finished messages.
// Thread use: log() may be called from any thread at the same time; close()
// only while no other thread logs (during start-up or shut-down).
class Backend {
 public:
  virtual ~Backend() = default;
  virtual BackendKind Kind() const noexcept = 0;
  // Releases the backend's resources.
  virtual BackendResult close() = 0;
  // Writes one finished message (position, text and caller chain) as a whole.
  virtual BackendResult log(Priority level, std::string_view message) = 0;
};

}  // namespace logging
