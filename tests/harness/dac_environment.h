#pragma once
// Everything a black-box test of the daemon needs, assembled once: a test
// bus, the security-enhancement stand-in (started), test users, test
// doubles for systemctl/augenrules/ausearch, and an empty directory
// mounted over /etc/audit/rules.d. startDaemon() runs the real daemon with
// all of these mounted in its private namespace. Used by the thread that
// made it.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "caller.h"
#include "connection.h"
#include "daemon_process.h"
#include "security_enhance_standin.h"
#include "test_bus.h"
#include "test_doubles.h"
#include "test_users.h"

namespace zat::test {

struct DacEnvironmentOptions {
  std::string extraPolicy;     // for the test bus
  bool startStandIn = true;    // false: the security-enhancement service is absent
};

class DacEnvironment {
 public:
  static std::expected<std::unique_ptr<DacEnvironment>, std::string> create(
      DacEnvironmentOptions options = {});

  // Runs the daemon and waits until it owns its name. The mounts: rules
  // directory, doubles, users, then `extraMounts` (later ones win).
  std::expected<void, std::string> startDaemon(std::vector<std::string> args = {"-logLevel", "6"},
                                               std::vector<BindMount> extraMounts = {},
                                               Deadline ready = within());
  void stopDaemon();

  TestBus& bus() { return *bus_; }
  SecurityEnhanceStandIn& securityEnhance() { return *standIn_; }
  TestDoubles& doubles() { return doubles_; }
  const TestUsers& users() const { return bus_->users(); }
  // The directory the daemon sees as /etc/audit/rules.d.
  const std::filesystem::path& rulesDir() const { return rulesDir_.path(); }
  std::filesystem::path rulesFile() const { return rulesDir_ / "varhok_dac.rules"; }
  DaemonProcess& daemon() { return *daemon_; }
  bool daemonRunning() const { return daemon_ != nullptr; }

  // A call of the daemon's interface as `who`.
  CallResult callDac(const Who& who, const std::string& member, const std::string& signature = "",
                     std::vector<nlohmann::json> args = {}, Deadline answered = within());
  // An in-process root connection to the test bus (for signals).
  std::expected<Connection, std::string> connect() { return Connection::open(bus_->address()); }

 private:
  DacEnvironment() = default;
  std::unique_ptr<TestBus> bus_;
  std::unique_ptr<SecurityEnhanceStandIn> standIn_;
  TestDoubles doubles_;
  TempDir rulesDir_{"zat-rules"};
  std::unique_ptr<DaemonProcess> daemon_;
};

}  // namespace zat::test
