// The framework's own debug log: lines "[dbusutil]FILE:LINE: message" on
// standard error when DEBUG_DBUSUTIL is exactly "1" at start, else nothing.
// Thread use: any thread.
#pragma once

#include <source_location>
#include <string_view>

namespace dbusutil {

bool DebugEnabled();
void DebugLog(std::string_view message, std::source_location loc = std::source_location::current());

// A fault in the program's own declarations: print the message and stop.
[[noreturn]] void FatalProgrammingError(std::string_view message);

}  // namespace dbusutil
