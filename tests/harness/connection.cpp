/*
 * Wraps an sd-bus client connection for tests: synchronous calls, signal subscriptions and
 * questions to the bus daemon. Match handlers get a pointer to the heap-held State, whose address
 * does not change when the Connection is moved. Every wait first pumps the bus with
 * sd_bus_process, which runs those handlers and fills the queue, then scans the queue, then sleeps
 * on the bus.
 */
#include "connection.h"

#include <poll.h>

#include <cstring>

#include "bus_message_json.h"

namespace zat::test {
namespace {

std::string errText(std::string_view what, int r) {
  // sd-bus returns negative errno values, hence the negation: -13 reads as strerror(13).
  return std::string(what) + ": " + std::strerror(-r);
}

MethodCall busDaemonCall(std::string member, std::string signature,
                         std::vector<nlohmann::json> args) {
  MethodCall c;
  c.destination = "org.freedesktop.DBus";
  c.path = "/org/freedesktop/DBus";
  c.interface = "org.freedesktop.DBus";
  c.member = std::move(member);
  c.signature = std::move(signature);
  c.args = std::move(args);
  return c;
}

}  // namespace

// Each step stops at the first failure, and BusPtr frees the half-made bus. The bus-client flag
// makes sd_bus_start register with the daemon, which gives the connection its unique name.
std::expected<BusPtr, std::string> openClientBus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return std::unexpected(errText("sd_bus_new", r));
  BusPtr bus(raw);
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0)
    return std::unexpected(errText("sd_bus_set_address " + address, r));
  if ((r = sd_bus_set_bus_client(bus.get(), 1)) < 0)
    return std::unexpected(errText("sd_bus_set_bus_client", r));
  if ((r = sd_bus_start(bus.get())) < 0)
    return std::unexpected(errText("connect to " + address, r));
  return bus;
}

std::expected<Connection, std::string> Connection::open(const std::string& address) {
  auto bus = openClientBus(address);
  if (!bus) return std::unexpected(bus.error());
  Connection c;
  c.bus_ = std::move(*bus);
  // Allocated before any match is added, because handlers keep this pointer.
  c.state_ = std::make_unique<State>();
  const char* unique = nullptr;
  int r = sd_bus_get_unique_name(c.bus_.get(), &unique);
  if (r < 0) return std::unexpected(errText("unique name", r));
  c.uniqueName_ = unique;
  return c;
}

Connection::~Connection() {
  slots_.clear();
}

// With noReply the result is ok with no reply body as soon as the message is sent and flushed.
CallResult Connection::call(const MethodCall& c) {
  auto msg = newCallMessage(bus_.get(), c);
  if (!msg) return harnessFailure(msg.error());
  MessagePtr m(*msg);
  if (c.noReply) {
    int r = sd_bus_send(bus_.get(), m.get(), nullptr);
    if (r < 0) return harnessFailure(errText("send", r));
    sd_bus_flush(bus_.get());
    CallResult ok;
    ok.ok = true;
    return ok;
  }
  ScopedBusError error;
  sd_bus_message* reply = nullptr;
  auto usec = static_cast<uint64_t>(c.timeout.count()) * 1000;
  int r = sd_bus_call(bus_.get(), m.get(), usec, error.get(), &reply);
  // With no reply message the result comes from the sd_bus_error and return code; otherwise the
  // reply decides, and replyHolder frees it on return.
  if (r < 0 && reply == nullptr) return resultFromError(error.get(), r);
  MessagePtr replyHolder(reply);
  return resultFromReply(reply);
}

std::expected<void, std::string> Connection::addMatch(const std::string& rule) {
  sd_bus_slot* slot = nullptr;
  // Turns each matching message into a Signal; absent header fields become empty strings, and a
  // body readJson cannot read leaves the empty array.
  auto handler = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    auto* state = static_cast<State*>(userdata);
    Signal s;
    auto str = [](const char* p) { return std::string(p ? p : ""); };
    s.sender = str(sd_bus_message_get_sender(m));
    s.path = str(sd_bus_message_get_path(m));
    s.interface = str(sd_bus_message_get_interface(m));
    s.member = str(sd_bus_message_get_member(m));
    s.signature = str(sd_bus_message_get_signature(m, 1));
    if (auto body = readJson(m)) s.body = std::move(*body);
    state->queue.push_back(std::move(s));
    return 0;
  };
  // The slot stays in slots_ until destruction, so the subscription lasts as long as the
  // Connection.
  int r = sd_bus_add_match(bus_.get(), &slot, rule.c_str(), handler, state_.get());
  if (r < 0) return std::unexpected(errText("add match " + rule, r));
  slots_.emplace_back(slot);
  return {};
}

void Connection::drain() {
  // sd_bus_process returns a positive value while it did work; the loop stops at zero or on error.
  while (sd_bus_process(bus_.get(), nullptr) > 0) {
  }
}

// False once the deadline has passed; otherwise sleeps at most the remaining time, capped by capMs
// when it is not negative: 300 ms left with a cap of 50 sleeps 50 ms. True is returned even if the
// wait times out or fails.
bool Connection::waitBus(Deadline deadline, int capMs) {
  int left = msLeft(deadline);
  if (left <= 0) return false;
  if (capMs >= 0 && capMs < left) left = capMs;
  sd_bus_wait(bus_.get(), static_cast<uint64_t>(left) * 1000);
  return true;
}

std::optional<Signal> Connection::waitForSignal(const std::function<bool(const Signal&)>& accept,
                                                Deadline deadline) {
  for (;;) {
    drain();
    auto& q = state_->queue;
    // Scans in arrival order, so the oldest accepted signal is taken.
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (accept(*it)) {
        Signal s = std::move(*it);
        q.erase(it);
        return s;
      }
    }
    if (!waitBus(deadline, -1)) return std::nullopt;
  }
}

std::optional<Signal> Connection::waitForSignal(const std::string& member, Deadline deadline) {
  return waitForSignal([&](const Signal& s) { return s.member == member; }, deadline);
}

std::vector<Signal> Connection::takeSignals() {
  drain();
  std::vector<Signal> out(std::make_move_iterator(state_->queue.begin()),
                          std::make_move_iterator(state_->queue.end()));
  state_->queue.clear();
  return out;
}

std::expected<bool, std::string> Connection::nameHasOwner(const std::string& name) {
  auto r = call(busDaemonCall("NameHasOwner", "s", {name}));
  if (!r.ok) return std::unexpected(r.errorName + ": " + r.errorMessage);
  // at(0) throws if the reply body is empty.
  return r.reply.at(0).get<bool>();
}

std::expected<uid_t, std::string> Connection::unixUser(const std::string& name) {
  auto r = call(busDaemonCall("GetConnectionUnixUser", "s", {name}));
  if (!r.ok) return std::unexpected(r.errorName + ": " + r.errorMessage);
  return r.reply.at(0).get<uid_t>();
}

std::expected<std::string, std::string> Connection::nameOwner(const std::string& name) {
  auto r = call(busDaemonCall("GetNameOwner", "s", {name}));
  if (!r.ok) return std::unexpected(r.errorName + ": " + r.errorMessage);
  return r.reply.at(0).get<std::string>();
}

bool Connection::waitForName(const std::string& name, Deadline deadline,
                             const std::function<bool()>& keepWaiting) {
  // Subscribe first, then ask: an owner that appears in between is not missed.
  std::string rule =
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='" + name + "'";
  // Each call adds one more match, which stays until the Connection is destroyed; its signals keep
  // queueing.
  if (!addMatch(rule)) return false;
  if (auto has = nameHasOwner(name); has && *has) return true;
  auto owned = [&](const Signal& s) {
    return s.member == "NameOwnerChanged" && s.body.size() == 3 && s.body[0] == name &&
           s.body[2] != "";
  };
  for (;;) {
    if (keepWaiting && !keepWaiting()) return false;
    // Short slices, so that keepWaiting is asked now and then.
    auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
    if (waitForSignal(owned, slice)) return true;
    if (Clock::now() >= deadline) {
      // One last question to the daemon covers an owner whose signal was not seen.
      auto has = nameHasOwner(name);
      return has && *has;
    }
  }
}

}  // namespace zat::test
