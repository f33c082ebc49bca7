#pragma once
// An in-process client connection to a test bus, with the test's own
// credentials (root): calls, signal subscriptions, and questions to the bus
// daemon. Used by the thread that opened it.

#include <sys/types.h>

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "deadline.h"
#include "method_call.h"
#include "sd_bus_holders.h"

namespace zat::test {

struct Signal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::string signature;
  nlohmann::json body = nlohmann::json::array();
};

class Connection {
 public:
  static std::expected<Connection, std::string> open(const std::string& address);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  const std::string& uniqueName() const { return uniqueName_; }
  sd_bus* bus() const { return bus_.get(); }

  CallResult call(const MethodCall& c);

  // Subscribes to signals matching a D-Bus match rule, e.g.
  // "type='signal',interface='org.varhok.Audit1.DAC',member='RuleStatusChanged'".
  // Matching signals queue up until a wait takes them.
  std::expected<void, std::string> addMatch(const std::string& rule);

  // Takes the first queued or arriving signal that satisfies the predicate;
  // nullopt at the deadline. Signals that do not satisfy it stay queued.
  std::optional<Signal> waitForSignal(const std::function<bool(const Signal&)>& accept,
                                      Deadline deadline);
  std::optional<Signal> waitForSignal(const std::string& member, Deadline deadline);
  // Reads what has arrived without waiting, and hands over the whole queue.
  std::vector<Signal> takeSignals();

  // The bus daemon's own answers.
  std::expected<bool, std::string> nameHasOwner(const std::string& name);
  std::expected<uid_t, std::string> unixUser(const std::string& name);
  std::expected<std::string, std::string> nameOwner(const std::string& name);

  // Waits until the name has an owner. `keepWaiting`, when given, is asked
  // between short waits; returning false gives up early (say, because the
  // process that should take the name has exited).
  bool waitForName(const std::string& name, Deadline deadline,
                   const std::function<bool()>& keepWaiting = {});

 private:
  struct State {
    std::deque<Signal> queue;
  };
  Connection() = default;
  void drain();  // processes everything the bus has for us, without waiting
  bool waitBus(Deadline deadline, int capMs);

  // Declared after the bus, so that they are released before it.
  BusPtr bus_;
  std::vector<SlotPtr> slots_;
  std::unique_ptr<State> state_;
  std::string uniqueName_;
};

// Opens a client connection as the calling process's user.
std::expected<BusPtr, std::string> openClientBus(const std::string& address);

}  // namespace zat::test
