#pragma once
// Control of the security-enhancement stand-in
// (tests/doubles/security_enhance_standin.cpp) on a test bus. The stand-in
// reads its behaviour from a control file at every call, so a test changes
// modes between calls without restarting it. Not started means the service
// is absent from the bus. Used by the thread that made it.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "deadline.h"
#include "temp_dir.h"

#ifndef ZAT_SE_STANDIN_PATH
#error "ZAT_SE_STANDIN_PATH must name the security_enhance_standin binary"
#endif

namespace zat::test {

inline constexpr const char* kSEBusName = "com.varhok.daemon.SecurityEnhance";
inline constexpr const char* kSEPath = "/com/varhok/daemon/SecurityEnhance";
inline constexpr const char* kSEInterface = "com.varhok.daemon.SecurityEnhance";

enum class StatusMode {
  Reply,                // one string: the status text
  Fail,                 // an error reply
  WrongShapeInt,        // one integer instead of a string
  WrongShapeTwoStrings, // two strings instead of one
  Hold,                 // no answer until releaseHeld()
};

enum class SEUserMode {
  Reply,      // two strings: SE user and level, from the map or the default
  Fail,       // an error reply
  OneString,  // only the SE user
  Hold,       // no answer until releaseHeld()
};

class SecurityEnhanceStandIn {
 public:
  // Initially: status "close" (mode off), no login mapped, every login
  // answered with the default SE user "user_u", level "s0".
  explicit SecurityEnhanceStandIn(std::string busAddress);
  ~SecurityEnhanceStandIn();

  std::expected<void, std::string> start(Deadline ready = within());
  void stop();
  bool running() const { return process_ != nullptr; }

  void setStatus(const std::string& text);  // also switches to StatusMode::Reply
  void setStatusMode(StatusMode mode);
  void setSEUserMode(SEUserMode mode);
  void mapUser(const std::string& login, const std::string& seuser, const std::string& level = "s0");
  void setDefaultSEUser(const std::string& seuser, const std::string& level = "s0");
  // Answers every held call by the current control; still-"hold" modes
  // answer as Reply would.
  void releaseHeld();

  // How many calls of the member ("Status", "GetSEUserByName") arrived.
  size_t calls(const std::string& member) const;
  // Logins asked for by GetSEUserByName, in order.
  std::vector<std::string> askedLogins() const;
  bool waitForCalls(const std::string& member, size_t count, Deadline deadline) const;

 private:
  void writeControl();
  std::vector<nlohmann::json> records() const;

  std::string busAddress_;
  TempDir dir_{"zat-se"};
  nlohmann::json control_;
  std::unique_ptr<DaemonProcess> process_;
};

}  // namespace zat::test
