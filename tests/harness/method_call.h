#pragma once
// What a test asks of a bus peer and what comes back, as plain values that
// can cross a pipe from a forked caller. Values; any thread.

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zat::test {

// The daemon's fixed names.
inline constexpr const char* kDacBusName = "org.varhok.Audit1.DAC";
inline constexpr const char* kDacPath = "/org/varhok/Audit1/DAC";
inline constexpr const char* kDacInterface = "org.varhok.Audit1.DAC";

// Who makes a call: the uid and gid the caller process runs with. Root
// keeps the test's own credentials; anyone else drops all supplementary
// groups and takes exactly this gid and uid.
struct Who {
  uid_t uid = 0;
  gid_t gid = 0;
  static Who root() { return {}; }
  bool isRoot() const { return uid == 0 && gid == 0; }
};

struct MethodCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::string signature;                // of the arguments, e.g. "sb"
  std::vector<nlohmann::json> args;     // one per complete type, see bus_message_json.h
  bool noReply = false;                 // sent with "no reply expected"; the result is ok at once
  std::chrono::milliseconds timeout{25000};
};

// A call of the daemon's own interface.
MethodCall dacCall(std::string member, std::string signature = "",
                   std::vector<nlohmann::json> args = {});

struct CallResult {
  bool ok = false;
  std::string errorName;     // set when !ok
  std::string errorMessage;  // sd-bus's message of the error: the first string of its body
  // The body of the reply, or of the error reply, decoded by its signature.
  nlohmann::json reply = nlohmann::json::array();
  std::string replySignature;
};

// The harness's own failures (could not connect, malformed arguments) come
// back as a CallResult with this error name, so they are never mistaken for
// an answer of the peer.
inline constexpr const char* kHarnessError = "zat.test.HarnessError";
CallResult harnessFailure(std::string message);

void to_json(nlohmann::json& j, const CallResult& r);
void from_json(const nlohmann::json& j, CallResult& r);

// Builds the call message on a bus.
std::expected<sd_bus_message*, std::string> newCallMessage(sd_bus* bus, const MethodCall& c);
// Decodes a method return or an error message.
CallResult resultFromReply(sd_bus_message* reply);
// A failure that sd-bus reports without a reply message (timeout, disconnect).
CallResult resultFromError(const sd_bus_error* error, int r);

}  // namespace zat::test
