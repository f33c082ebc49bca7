#pragma once
// A fresh directory under /tmp, removed with everything in it when the
// owner goes. Mode 0755, so that callers of other user ids can reach the
// bus socket and files the test puts there. One thread at a time.

#include <filesystem>
#include <string>
#include <string_view>

namespace zat::test {

class TempDir {
 public:
  // Stops the process with a message when no directory can be made: no test
  // can go on without one.
  explicit TempDir(std::string_view prefix = "zat-test");
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for test data; errors come back as text.
std::string readText(const std::filesystem::path& file);  // "" when unreadable
bool writeText(const std::filesystem::path& file, std::string_view text, int mode = 0644);

}  // namespace zat::test
