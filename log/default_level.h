#pragma once

// The level a new logger starts with, from QOM_DEBUG_LEVEL, QOM_DEBUG,
// QOM_DEBUG_MATCH and the debug marker file.
// Thread use: any thread.

#include <span>
#include <string>
#include <string_view>

#include "log/fallback_writer.h"
#include "log/priority.h"

namespace logging {

Priority DefaultLevel(std::string_view name, std::span<const std::string> env, const std::string& markerPath,
                      const FallbackWriter& fallback);

}  // namespace logging
