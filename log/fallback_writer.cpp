/*
 * Writes the logger's own diagnostics straight to a descriptor, looping until every byte is out.
 */
#include "log/fallback_writer.h"

#include <cerrno>
#include <string>

#include "utils/file.h"

namespace logging {

// Retries after EINTR; any other error or a zero-byte write ends the loop silently, and the rest
// of the data is dropped.
void WriteWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FallbackWriter::Write(std::string_view text, std::source_location loc) const {
  std::string line(utils::BaseName(loc.file_name()));
  line += ':';
  line += std::to_string(loc.line());
  line += ": ";
  line += text;
  if (!line.ends_with('\n')) line += '\n';
  WriteWhole(fd_, line);
}

}  // namespace logging
