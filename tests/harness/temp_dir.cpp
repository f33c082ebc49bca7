/*
 * Makes a fresh directory under /tmp for each TempDir and deletes it with everything inside when
 * the TempDir is destroyed. Moving a TempDir hands over that deletion. readText and writeText read
 * and write whole files.
 */
#include "temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zat::test {

TempDir::TempDir(std::string_view prefix) {
  // For example, the prefix "zat-proc" gives "/tmp/zat-proc-XXXXXX", and mkdtemp replaces the Xs.
  std::string templ = "/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp writes into its argument, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp creates the directory with mode 0700. Changing it to 0755 lets other users read and
  // enter it.
  if (::mkdtemp(buf.data()) == nullptr || ::chmod(buf.data(), 0755) != 0) {
    std::fprintf(stderr, "TempDir: cannot make %s: %s\n", templ.c_str(), std::strerror(errno));
    // A constructor cannot return an error, so failure ends the test run.
    std::abort();
  }
  path_ = buf.data();
}

// The moved-from path is cleared, so its destructor removes nothing.
TempDir::TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool writeText(const std::filesystem::path& file, std::string_view text, int mode) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so the loop cannot spin forever.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // fchmod sets the mode exactly. open's mode is reduced by the umask and is ignored for a file
  // that already exists.
  ok = (::fchmod(fd, static_cast<mode_t>(mode)) == 0) && ok;
  return (::close(fd) == 0) && ok;
}

}  // namespace zat::test
