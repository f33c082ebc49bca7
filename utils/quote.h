// Quoting of a text the way %q shows it: double quotes, backslash escapes
// for control characters and invalid bytes, printable characters as they are.
// Thread use: pure function.
#pragma once

#include <string>
#include <string_view>

namespace utils {

std::string Quote(std::string_view s);

}  // namespace utils
