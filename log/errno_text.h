#pragma once

// Texts of the logger's own failed system calls, "connect /dev/log: No such
// file or directory", for the messages that report them.
// Thread use: pure function.

#include <cstring>
#include <string>
#include <string_view>

namespace logging {

inline std::string ErrnoText(std::string_view what, std::string_view path, int error) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(error);
  return text;
}

}  // namespace logging
