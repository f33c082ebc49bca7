#pragma once
// A private dbus-daemon of the system type for one test binary or one test:
// EXTERNAL authentication, a default-deny policy like the real system bus,
// the project's own policy file, a policy for the security-enhancement
// stand-in, and whatever policy the test adds. Its socket lives in a fresh
// temporary directory. It runs in a private mount namespace that shows it
// the test users (it refuses connections from uids it cannot look up).
// Used by the thread that started it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "deadline.h"
#include "temp_dir.h"
#include "test_users.h"

namespace zat::test {

class TestBus {
 public:
  // `extraPolicy` is inserted into <busconfig> as it is, e.g. the result of
  // policyOwnAndSend() for a name the test itself exports.
  static std::expected<std::unique_ptr<TestBus>, std::string> start(
      const std::string& extraPolicy = "", Deadline ready = within());
  ~TestBus();
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  // The address printed by the bus ("unix:path=...,guid=..."), for
  // DBUS_SYSTEM_BUS_ADDRESS and for sd_bus_set_address.
  const std::string& address() const { return address_; }
  std::filesystem::path socketPath() const { return dir_ / "bus_socket"; }
  std::filesystem::path configPath() const { return dir_ / "bus.conf"; }
  pid_t pid() const { return pid_; }
  // What the bus daemon printed on standard error.
  std::string logText() const;
  // The test users this bus knows; the daemon should see the same.
  const TestUsers& users() const { return *users_; }

 private:
  TestBus() = default;
  TempDir dir_{"zat-bus"};
  std::optional<TestUsers> users_;
  std::string address_;
  pid_t pid_ = -1;
};

// Policy that lets root own `name` and everyone call it on any interface.
std::string policyOwnAndSend(const std::string& name);

}  // namespace zat::test
