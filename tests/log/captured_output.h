#pragma once
// A file in a private temporary folder that a backend or the fallback writer
// writes to through a descriptor, read back whole by the test.

#include <fcntl.h>

#include <string>

#include "temp_dir.h"
#include "utils/unique_fd.h"

namespace logging::test {

class CapturedOutput {
 public:
  CapturedOutput()
      : dir_("zat-log-test"), fd_(::open((dir_ / "output").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  int fd() const { return fd_.get(); }
  std::string text() const { return zat::test::readText(dir_ / "output"); }

 private:
  zat::test::TempDir dir_;
  utils::UniqueFd fd_;
};

}  // namespace logging::test
