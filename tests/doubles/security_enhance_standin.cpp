// Stands in for the security-enhancement service on a test bus. It owns
// "com.varhok.daemon.SecurityEnhance" on the bus named by
// DBUS_SYSTEM_BUS_ADDRESS and answers Status and GetSEUserByName as the
// control file <control dir>/control.json says, read afresh at every call:
//   {"statusMode": "reply" | "fail" | "wrong-shape-int" | "wrong-shape-two-strings" | "hold",
//    "statusText": "open",
//    "seUserMode": "reply" | "fail" | "one-string" | "hold",
//    "seUsers": {"login": ["seuser", "level"]},
//    "defaultSEUser": ["user_u", "s0"]}
// Every call is appended to <control dir>/calls.jsonl before it is answered.
// Held calls are answered (in "reply" fashion when still in "hold" mode)
// when a byte arrives on the FIFO <control dir>/release.
//
// Usage: security_enhance_standin <control dir>

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

constexpr const char* kName = "com.varhok.daemon.SecurityEnhance";
constexpr const char* kPath = "/com/varhok/daemon/SecurityEnhance";
constexpr const char* kInterface = "com.varhok.daemon.SecurityEnhance";
constexpr const char* kFailure = "com.varhok.daemon.SecurityEnhance.Error.Failed";

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct EventUnref {
  void operator()(sd_event* e) const { sd_event_unref(e); }
};
struct FdCloser {
  void operator()(int* fd) const {
    ::close(*fd);
    delete fd;
  }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct StandIn {
  std::string dir;
  std::vector<MessagePtr> held;
};

json readControl(const StandIn& s) {
  std::ifstream in(s.dir + "/control.json");
  std::stringstream text;
  text << in.rdbuf();
  auto j = json::parse(text.str(), nullptr, false);
  return j.is_object() ? j : json::object();
}

void record(const StandIn& s, const json& entry) {
  std::string line = entry.dump() + "\n";
  int fd = ::open((s.dir + "/calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

int replyStatus(sd_bus_message* m, const json& control) {
  std::string mode = control.value("statusMode", "reply");
  if (mode == "fail")
    return sd_bus_reply_method_errorf(m, kFailure, "status is not available");
  if (mode == "wrong-shape-int") return sd_bus_reply_method_return(m, "i", 1);
  std::string text = control.value("statusText", "close");
  if (mode == "wrong-shape-two-strings")
    return sd_bus_reply_method_return(m, "ss", text.c_str(), text.c_str());
  return sd_bus_reply_method_return(m, "s", text.c_str());
}

int replySEUser(sd_bus_message* m, const json& control) {
  const char* login = nullptr;
  sd_bus_message_rewind(m, 1);
  if (sd_bus_message_read(m, "s", &login) < 0) login = "";
  std::string mode = control.value("seUserMode", "reply");
  if (mode == "fail") return sd_bus_reply_method_errorf(m, kFailure, "no SE user for %s", login);
  json entry = control.value("defaultSEUser", json::array({"user_u", "s0"}));
  if (auto users = control.value("seUsers", json::object()); users.contains(login))
    entry = users[login];
  std::string seuser = entry.at(0).get<std::string>();
  std::string level = entry.at(1).get<std::string>();
  if (mode == "one-string") return sd_bus_reply_method_return(m, "s", seuser.c_str());
  return sd_bus_reply_method_return(m, "ss", seuser.c_str(), level.c_str());
}

int answer(sd_bus_message* m, const json& control) {
  return std::strcmp(sd_bus_message_get_member(m), "Status") == 0 ? replyStatus(m, control)
                                                                  : replySEUser(m, control);
}

bool holds(sd_bus_message* m, const json& control) {
  const char* key = std::strcmp(sd_bus_message_get_member(m), "Status") == 0 ? "statusMode" : "seUserMode";
  return control.value(key, "reply") == "hold";
}

// A plain object callback rather than a vtable, because sd-bus checks
// replies against a vtable's signatures and the wrong-shape modes must be
// able to break them.
int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
  if (!sd_bus_message_is_method_call(m, kInterface, "Status") &&
      !sd_bus_message_is_method_call(m, kInterface, "GetSEUserByName"))
    return 0;  // sd-bus answers unknown methods itself
  auto* s = static_cast<StandIn*>(userdata);
  json entry = {{"member", sd_bus_message_get_member(m)},
                {"sender", sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : ""}};
  if (std::strcmp(sd_bus_message_get_member(m), "GetSEUserByName") == 0) {
    const char* login = nullptr;
    if (sd_bus_message_read(m, "s", &login) >= 0) entry["login"] = login;
  }
  record(*s, entry);
  json control = readControl(*s);
  if (holds(m, control)) {
    s->held.emplace_back(sd_bus_message_ref(m));
    return 1;
  }
  try {
    return answer(m, control);
  } catch (const std::exception& e) {
    return sd_bus_reply_method_errorf(m, kFailure, "bad control file: %s", e.what());
  }
}

int onRelease(sd_event_source*, int fd, uint32_t, void* userdata) {
  auto* s = static_cast<StandIn*>(userdata);
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  json control = readControl(*s);
  for (auto& m : s->held) {
    try {
      answer(m.get(), control);
    } catch (const std::exception& e) {
      sd_bus_reply_method_errorf(m.get(), kFailure, "bad control file: %s", e.what());
    }
  }
  s->held.clear();
  return 0;
}

int fail(const char* what, int r) {
  std::fprintf(stderr, "security_enhance_standin: %s: %s\n", what, std::strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <control dir>\n", argv[0]);
    return 2;
  }
  StandIn s{argv[1], {}};
  std::string fifo = s.dir + "/release";
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) return fail("mkfifo", -errno);
  // Read and write, so the FIFO never reports hang-up between releases.
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("open release FIFO", -errno);
  std::unique_ptr<int, FdCloser> releaseFd(new int(fd));

  sd_event* rawEvent = nullptr;
  sd_bus* rawBus = nullptr;
  int r = sd_event_default(&rawEvent);
  if (r < 0) return fail("sd_event_default", r);
  std::unique_ptr<sd_event, EventUnref> event(rawEvent);
  if ((r = sd_bus_open_system(&rawBus)) < 0) return fail("connect to DBUS_SYSTEM_BUS_ADDRESS", r);
  std::unique_ptr<sd_bus, BusCloser> bus(rawBus);
  if ((r = sd_bus_add_object(bus.get(), nullptr, kPath, onCall, &s)) < 0)
    return fail("add object", r);
  if ((r = sd_event_add_io(event.get(), nullptr, *releaseFd, EPOLLIN, onRelease, &s)) < 0)
    return fail("watch release FIFO", r);
  if ((r = sd_bus_attach_event(bus.get(), event.get(), 0)) < 0) return fail("attach bus", r);
  sd_bus_set_exit_on_disconnect(bus.get(), 1);
  if ((r = sd_bus_request_name(bus.get(), kName, 0)) < 0) return fail("request name", r);
  // Runs until killed; returning means the bus went away.
  r = sd_event_loop(event.get());
  return r < 0 ? fail("event loop", r) : 0;
}
