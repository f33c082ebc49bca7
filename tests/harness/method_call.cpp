/*
 * Turns MethodCall values into sd-bus method call messages and turns replies or sd-bus failures
 * into CallResult values. The to_json/from_json pair lets a CallResult cross a pipe from a forked
 * caller and be rebuilt on the other side.
 */
#include "method_call.h"

#include <cstring>

#include "bus_message_json.h"
#include "sd_bus_holders.h"

namespace zat::test {

MethodCall dacCall(std::string member, std::string signature, std::vector<nlohmann::json> args) {
  MethodCall c;
  c.destination = kDacBusName;
  c.path = kDacPath;
  c.interface = kDacInterface;
  c.member = std::move(member);
  c.signature = std::move(signature);
  c.args = std::move(args);
  return c;
}

CallResult harnessFailure(std::string message) {
  CallResult r;
  r.errorName = kHarnessError;
  r.errorMessage = std::move(message);
  return r;
}

// Writes the same five keys that from_json reads, so a result survives the round trip through a
// pipe.
void to_json(nlohmann::json& j, const CallResult& r) {
  j = {{"ok", r.ok},
       {"errorName", r.errorName},
       {"errorMessage", r.errorMessage},
       {"reply", r.reply},
       {"replySignature", r.replySignature}};
}

// at() throws if any of the five keys is missing.
void from_json(const nlohmann::json& j, CallResult& r) {
  r.ok = j.at("ok").get<bool>();
  r.errorName = j.at("errorName").get<std::string>();
  r.errorMessage = j.at("errorMessage").get<std::string>();
  r.reply = j.at("reply");
  r.replySignature = j.at("replySignature").get<std::string>();
}

std::expected<sd_bus_message*, std::string> newCallMessage(sd_bus* bus, const MethodCall& c) {
  sd_bus_message* raw = nullptr;
  // An empty destination or interface becomes a null pointer, which leaves that header unset.
  int r = sd_bus_message_new_method_call(bus, &raw, c.destination.empty() ? nullptr : c.destination.c_str(),
                                         c.path.c_str(),
                                         c.interface.empty() ? nullptr : c.interface.c_str(),
                                         c.member.c_str());
  if (r < 0) return std::unexpected(std::string("new method call: ") + std::strerror(-r));
  // The message is owned here until release(), so every early return unrefs it.
  MessagePtr m(raw);
  nlohmann::json args = nlohmann::json::array();
  for (const auto& a : c.args) args.push_back(a);
  if (auto ok = appendJson(m.get(), c.signature, args); !ok) return std::unexpected(ok.error());
  if (c.noReply) {
    r = sd_bus_message_set_expect_reply(m.get(), 0);
    if (r < 0) return std::unexpected(std::string("no-reply flag: ") + std::strerror(-r));
  }
  // The caller now owns the message reference.
  return m.release();
}

CallResult resultFromReply(sd_bus_message* reply) {
  CallResult out;
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  out.ok = e == nullptr;
  if (e) {
    out.errorName = e->name ? e->name : "";
    out.errorMessage = e->message ? e->message : "";
  }
  // The complete signature of the body, for example "s" for one string.
  const char* sig = sd_bus_message_get_signature(reply, 1);
  out.replySignature = sig ? sig : "";
  // Rewinding to the start of the body lets readJson decode every argument, even if the message
  // was read before.
  sd_bus_message_rewind(reply, 1);
  auto body = readJson(reply);
  // A body that cannot be decoded becomes a harness failure, and the peer's error name is not
  // kept.
  if (!body) return harnessFailure("cannot decode the reply: " + body.error());
  out.reply = std::move(*body);
  return out;
}

CallResult resultFromError(const sd_bus_error* error, int r) {
  CallResult out;
  // Without a set error, r alone explains the failure. For example, r = -110 gives "call failed:
  // Connection timed out" under kHarnessError.
  if (error && sd_bus_error_is_set(error)) {
    out.errorName = error->name;
    out.errorMessage = error->message ? error->message : "";
  } else {
    out.errorName = kHarnessError;
    out.errorMessage = std::string("call failed: ") + std::strerror(-r);
  }
  return out;
}

}  // namespace zat::test
