#pragma once
// Calls made as any user: a forked child drops to the given uid and gid,
// opens its own connection to the test bus, makes the call and reports the
// result through a pipe. The bus daemon thus sees the caller's real
// credentials, as it would for any other program. Used by the thread that
// made it.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "deadline.h"
#include "method_call.h"
#include "utils/unique_fd.h"

namespace zat::test {

// A call in flight in a child process that holds the caller's connection.
// The connection lives until leave() or destruction, so the caller can be
// made to leave the bus while its call is still being handled.
class PendingCall {
 public:
  PendingCall(PendingCall&&) noexcept;
  PendingCall& operator=(PendingCall&&) = delete;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall();

  // The caller's unique bus name.
  const std::string& uniqueName() const { return uniqueName_; }
  // The reply (or error reply); nullopt when none has come by the deadline.
  std::optional<CallResult> result(Deadline deadline);
  // Closes the caller's connection and ends the child, whether or not the
  // reply has come.
  void leave();

 private:
  friend std::expected<PendingCall, std::string> startCall(const Who&, const std::string&,
                                                           const MethodCall&, Deadline);
  PendingCall() = default;
  std::optional<std::string> readLine(Deadline deadline);

  pid_t pid_ = -1;
  utils::UniqueFd results_;  // the child's report, one JSON text per line
  utils::UniqueFd control_;  // closing it tells the child to leave
  std::string buffered_;
  std::string uniqueName_;
  std::optional<CallResult> result_;
};

// Connects as `who` and sends the call; returns once the call is on its way
// (the caller's unique name is known).
std::expected<PendingCall, std::string> startCall(const Who& who, const std::string& busAddress,
                                                  const MethodCall& c, Deadline connected = within());

// Makes the call as `who` and waits for its answer. The harness's own
// failures come back with errorName kHarnessError.
CallResult call(const Who& who, const std::string& busAddress, const MethodCall& c,
                Deadline answered = within());

}  // namespace zat::test
