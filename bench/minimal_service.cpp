// The reference the daemon is measured against: the least a service can do
// on the same bus. One fixed object, answered by sd-bus's own vtable dispatch
// on one thread that owns the connection (the main thread only waits, as in
// the daemon). GetFilterKeys replies the same two strings as the daemon;
// GetRule takes a string and replies a constant bool, without any file or
// key work.
//
// The bus is taken from DBUS_SYSTEM_BUS_ADDRESS; the name it owns is
// "org.varhok.Bench.Minimal". Runs until killed or disconnected.
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace {

constexpr const char* kName = "org.varhok.Bench.Minimal";
constexpr const char* kPath = "/org/varhok/Bench/Minimal";
constexpr const char* kInterface = "org.varhok.Bench.Minimal";

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct EventUnref {
  void operator()(sd_event* e) const { sd_event_unref(e); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};

int getFilterKeys(sd_bus_message* m, void*, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> holder(reply, &sd_bus_message_unref);
  r = sd_bus_message_append(reply, "as", 2, "varhok_dac_access_control_modify", "pvewco_wqv_bnu_abzh");
  if (r < 0) return r;
  return sd_bus_send(nullptr, reply, nullptr);
}

int getRule(sd_bus_message* m, void*, sd_bus_error*) {
  const char* key = nullptr;
  int r = sd_bus_message_read(m, "s", &key);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "b", 1);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetFilterKeys", "", "as", getFilterKeys, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetRule", "s", "b", getRule, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int fail(const char* what, int r) {
  std::fprintf(stderr, "minimal_service: %s: %s\n", what, std::strerror(-r));
  return 1;
}

int serve() {
  sd_bus* rawBus = nullptr;
  int r = sd_bus_open_system(&rawBus);
  if (r < 0) return fail("connect", r);
  std::unique_ptr<sd_bus, BusUnref> bus(rawBus);
  sd_event* rawEvent = nullptr;
  if ((r = sd_event_new(&rawEvent)) < 0) return fail("event loop", r);
  std::unique_ptr<sd_event, EventUnref> event(rawEvent);
  if ((r = sd_bus_attach_event(bus.get(), event.get(), SD_EVENT_PRIORITY_NORMAL)) < 0) return fail("attach", r);
  if ((r = sd_bus_set_exit_on_disconnect(bus.get(), 1)) < 0) return fail("exit on disconnect", r);
  sd_bus_slot* rawSlot = nullptr;
  if ((r = sd_bus_add_object_vtable(bus.get(), &rawSlot, kPath, kInterface, kVtable, nullptr)) < 0)
    return fail("object", r);
  std::unique_ptr<sd_bus_slot, SlotUnref> slot(rawSlot);
  if ((r = sd_bus_request_name(bus.get(), kName, 0)) < 0) return fail("name", r);
  return sd_event_loop(event.get()) < 0 ? 1 : 0;
}

}  // namespace

int main() {
  int status = 0;
  std::thread busThread([&status] { status = serve(); });
  busThread.join();
  return status;
}
