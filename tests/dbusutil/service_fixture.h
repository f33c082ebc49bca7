#pragma once
// A bus service of the framework under test, served in this process on a
// private test bus, and a client of the test's own to look at it from
// outside. Each test gets its own bus. Used by the test's thread; the
// service itself may be used from any thread.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "dbusutil/service.h"
#include "deadline.h"
#include "method_call.h"
#include "process_spawn.h"
#include "test_bus.h"

namespace zat::test {

// The name the in-process service takes on the test bus.
inline constexpr const char* kServiceName = "org.varhok.DbusutilTest";

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Exports values at a path; the test fails when the framework refuses.
  void exportAt(const std::string& path, std::vector<std::shared_ptr<dbusutil::Implementer>> values);

  // Calls on the service's name, made by the test's client connection.
  CallResult callService(const std::string& path, const std::string& interface, const std::string& member,
                         const std::string& signature = "", std::vector<nlohmann::json> args = {});
  CallResult get(const std::string& path, const std::string& interface, const std::string& name);
  CallResult getAll(const std::string& path, const std::string& interface);
  CallResult set(const std::string& path, const std::string& interface, const std::string& name,
                 const std::string& signature, nlohmann::json value);
  // The document that Introspect answers; empty with a test failure when the
  // call fails.
  std::string introspect(const std::string& path);

  // Subscribes the client to PropertiesChanged of the service, and waits
  // for the next one (nullopt at the deadline).
  void watchPropertiesChanged();
  std::optional<Signal> nextPropertiesChanged(Deadline deadline = within());
  // Sends a marker signal from the service and waits for it: every signal
  // the service sent before it has then arrived, so what is queued ahead of
  // it is all there is.
  std::vector<Signal> signalsBeforeMarker();

  std::unique_ptr<TestBus> bus_;
  std::shared_ptr<dbusutil::Service> service_;
  std::optional<Connection> client_;
};

// An external program's run, for the clients no one here wrote.
struct ToolRun {
  std::optional<ExitStatus> status;
  std::string out;
  std::string err;
  bool succeeded() const { return status && *status == ExitStatus::exited(0); }
};
ToolRun runTool(const std::vector<std::string>& argv, Deadline deadline = within());

// True when `text` is `head`, then the items in some order, then `tail`.
bool isInAnyOrder(const std::string& text, const std::string& head, std::vector<std::string> items,
                  const std::string& tail);

}  // namespace zat::test
