/*
 * Path and file helpers over POSIX calls. They check existence after URI decoding, clean paths
 * lexically without touching the disk, and build absolute paths by joining to a given directory
 * and cleaning. They also split off base names, read the working directory with a growing buffer,
 * and read a whole file into memory. None of them keep shared state.
 */
#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "utils/unique_fd.h"
#include "utils/uri.h"

namespace utils {

bool IsFileExist(std::string_view path) {
  const std::string decoded = DecodeURI(path);
  struct stat st {};
  // Any stat failure, including denied access to a parent directory, reads as "does not exist".
  return ::stat(decoded.c_str(), &st) == 0;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Using <= takes the element after the last slash. For example, "/a/./b/../c" yields a, b, then
  // ".." removes b, then c, giving "/a/c".
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." removes the previous real element; with nothing to remove it is kept in relative paths
    // ("../x") and dropped at the root ("/../x" gives "/x").
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  // A relative path that cancels out, such as "a/..", gives ".".
  return out.empty() ? "." : out;
}

std::optional<std::string> AbsPath(std::string_view path, const std::optional<std::string>& cwd) {
  if (path.starts_with('/')) return CleanPath(path);
  if (!cwd) return std::nullopt;
  std::string joined = *cwd;
  joined += '/';
  joined += path;
  // For example, cwd "/opt//dac" and "./bin/../x" give "/opt/dac/x".
  return CleanPath(joined);
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  // A path ending in '/' gives empty text.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> Getwd() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    // ERANGE means the buffer was too small, so it doubles from 256; any other failure, such as a
    // removed directory, gives nothing.
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::string, std::error_code> ReadFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    // An interrupted read is retried; any other error drops the data read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace utils
