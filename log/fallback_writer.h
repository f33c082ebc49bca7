#pragma once

// Reports the logger's own problems on standard error, each line prefixed
// with the reporting source file's base name and line ("logger.cpp:42: ").
// Thread use: any thread; each line is one write.

#include <unistd.h>

#include <source_location>
#include <string_view>

namespace logging {

class FallbackWriter {
 public:
  explicit FallbackWriter(int fd = STDERR_FILENO) noexcept : fd_(fd) {}
  // A line feed is added when `text` does not end with one.
  void Write(std::string_view text, std::source_location loc = std::source_location::current()) const;

 private:
  int fd_;
};

// Writes all of `data` with as few writes as the descriptor allows; errors are ignored.
void WriteWhole(int fd, std::string_view data);

}  // namespace logging
