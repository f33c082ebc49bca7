#pragma once
// Many calls made as one user over one connection: a forked child drops to
// the user's uid and gid, connects to the bus, keeps up to `depth` calls in
// flight, and reports every answer through a pipe. Calls sent with "no reply
// expected" count as answered ok when sent. Several batches may run side by
// side; each is used by the thread that started it.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "deadline.h"
#include "method_call.h"
#include "utils/unique_fd.h"

namespace zat::test {

class Batch {
 public:
  // Forks the caller and returns at once; the calls run in the child.
  static std::expected<Batch, std::string> start(const Who& who, const std::string& busAddress,
                                                 std::vector<MethodCall> calls, size_t depth);
  Batch(Batch&&) noexcept;
  Batch& operator=(Batch&&) = delete;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();

  // One result per call, in the order of the calls; the harness's own
  // failures (no connection, a call that could not be built, a child that
  // died) come back with errorName kHarnessError.
  std::vector<CallResult> results(Deadline deadline);

 private:
  Batch() = default;
  pid_t pid_ = -1;
  size_t count_ = 0;
  utils::UniqueFd results_;
};

}  // namespace zat::test
