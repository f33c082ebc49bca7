#include "test_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "process_spawn.h"
#include "utils/unique_fd.h"

#ifndef ZAT_DBUS_POLICY_PATH
#error "ZAT_DBUS_POLICY_PATH must name the project's bus policy file"
#endif

namespace zat::test {
namespace {

// Bus name that configText always opens through policyOwnAndSend: root may own it and anyone may
// send to it.
constexpr const char* kStandInName = "com.varhok.daemon.SecurityEnhance";

// The essential rules of the distribution's system bus: connect freely,
// own and call nothing unless a policy file opens it, replies and signals
// flow, everyone talks to the bus daemon itself.
std::string configText(const std::filesystem::path& socket, const std::string& extraPolicy) {
  // The project policy file and the appended policies come after the default context, so they can
  // open what it denies. The extra policy text is pasted in unchecked, so malformed XML only shows
  // up when the daemon fails to start and logs why.
  return std::string(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)") + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
  </policy>
  <policy user="root">
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Monitoring"/>
  </policy>
  <include>)" + std::string(ZAT_DBUS_POLICY_PATH) + R"(</include>
)" + policyOwnAndSend(kStandInName) + extraPolicy + R"(
</busconfig>
)";
}

}  // namespace

// Inserts `name` into the XML as given, e.g. "a.b" yields a root policy allowing own="a.b" and a
// default policy allowing send_destination="a.b".
std::string policyOwnAndSend(const std::string& name) {
  return "  <policy user=\"root\">\n    <allow own=\"" + name +
         "\"/>\n  </policy>\n  <policy context=\"default\">\n    <allow send_destination=\"" +
         name + "\"/>\n  </policy>\n";
}

std::expected<std::unique_ptr<TestBus>, std::string> TestBus::start(const std::string& extraPolicy,
                                                                   Deadline ready) {
  // Built with new because the constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<TestBus> bus(new TestBus());
  // The users come first: their bus-side mounts are needed when the daemon is spawned.
  auto users = TestUsers::create();
  if (!users) return std::unexpected(users.error());
  bus->users_.emplace(std::move(*users));
  if (!writeText(bus->configPath(), configText(bus->socketPath(), extraPolicy)))
    return std::unexpected("cannot write " + bus->configPath().string());

  // Both ends close on any early return through UniqueFd, and O_CLOEXEC keeps them out of other
  // children.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  utils::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  SpawnRequest req;
  // --print-address names the write end's descriptor number, which is why req.passFd below names
  // the same descriptor.
  req.argv = {"/usr/bin/dbus-daemon", "--config-file=" + bus->configPath().string(), "--nofork",
               "--nopidfile", "--nosyslog", "--print-address=" + std::to_string(writeEnd.get())};
  req.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  req.stderrFile = bus->dir_ / "bus.log";
  req.passFd = writeEnd.get();
  req.bindMounts = bus->users_->busBindMounts();
  auto pid = spawnProcess(req);
  if (!pid) return std::unexpected("dbus-daemon: " + pid.error());
  bus->pid_ = *pid;
  // Drops the parent's copy of the write end, so a daemon that exits before printing gives
  // end-of-file (n == 0) rather than a wait until the deadline.
  writeEnd.reset();

  // Ready once it has printed its address: it listens from then on.
  std::string printed;
  // The address can arrive in several pieces, so reads go on until a newline has been seen.
  while (printed.find('\n') == std::string::npos) {
    pollfd p{readEnd.get(), POLLIN, 0};
    // r == 0 means the deadline passed; r < 0 (poll failed) ends the start the same way.
    int r = ::poll(&p, 1, msLeft(ready));
    if (r <= 0) return std::unexpected("dbus-daemon did not print its address in time: " + bus->logText());
    char buf[512];
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    // An interrupted read is retried; the deadline still bounds the loop through poll.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("dbus-daemon ended before it was ready: " + bus->logText());
    printed.append(buf, static_cast<size_t>(n));
  }
  // Keeps the text before the first newline, e.g. "unix:path=/tmp/.../bus_socket,guid=...".
  bus->address_ = printed.substr(0, printed.find('\n'));
  return bus;
}

TestBus::~TestBus() {
  // pid_ stays -1 when start() returned early, so a partly built bus stops nothing.
  if (pid_ > 0) stopProcess(pid_, std::chrono::seconds(5));
}

// Empty when the log cannot be read.
std::string TestBus::logText() const { return readText(dir_ / "bus.log"); }

}  // namespace zat::test
