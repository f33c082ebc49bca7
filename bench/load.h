// Client load on a bus: client threads, each with its own connection, keep
// a few calls in flight (pipelined) and count the replies; and one client
// that times calls made one at a time. Free functions; each client's
// connection lives on the client's own thread.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace zat::bench {

struct Endpoint {
  std::string destination;
  std::string path;
  std::string interface;
};

// Makes call number `seq` of a client. Called concurrently by the clients,
// so it must only read shared data.
using CallFactory = std::function<int(sd_bus* bus, uint64_t seq, sd_bus_message** out)>;

// A call without arguments, or with one string argument.
CallFactory plainCall(Endpoint ep, std::string member);
CallFactory stringCall(Endpoint ep, std::string member, std::string arg);

struct LoadOptions {
  size_t clients = 1;
  size_t depth = 4;  // calls each client keeps in flight
  // Either a time window (calls answered inside it are counted) ...
  std::chrono::milliseconds duration{2000};
  // ... or, when non-zero, a number of calls to make in all, however long it takes.
  uint64_t totalCalls = 0;
  // Whose CPU time over the window is reported (0: nobody's).
  pid_t cpuPid = 0;
  pid_t busPid = 0;
};

struct LoadResult {
  uint64_t replies = 0;  // answered calls, errors included
  uint64_t errors = 0;   // error replies and failed sends
  std::string firstError;
  double seconds = 0;
  double cpuSeconds = 0;     // of cpuPid over the window
  double busCpuSeconds = 0;  // of busPid over the window
  double callsPerSecond() const { return seconds > 0 ? static_cast<double>(replies) / seconds : 0; }
  double cpuMicrosPerCall() const { return replies ? cpuSeconds * 1e6 / static_cast<double>(replies) : 0; }
  double busCpuMicrosPerCall() const { return replies ? busCpuSeconds * 1e6 / static_cast<double>(replies) : 0; }
};

std::expected<LoadResult, std::string> runLoad(const std::string& address, const LoadOptions& options,
                                               const CallFactory& factory);

// One client, one call at a time: each round trip in microseconds. Error
// replies count as failures of the measurement.
std::expected<std::vector<double>, std::string> measureLatencies(const std::string& address, size_t count,
                                                                 const CallFactory& factory);

}  // namespace zat::bench
