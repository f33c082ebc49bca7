#pragma once
// Owners of sd-bus objects for the test clients. sd-bus objects are not
// thread-safe: each holder is used by the thread that made it.

#include <systemd/sd-bus.h>

#include <memory>

namespace zat::test {

struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};

using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Frees the name and message of an sd_bus_error on every path.
class ScopedBusError {
 public:
  ScopedBusError() = default;
  ScopedBusError(const ScopedBusError&) = delete;
  ScopedBusError& operator=(const ScopedBusError&) = delete;
  ~ScopedBusError() { sd_bus_error_free(&e_); }
  sd_bus_error* get() { return &e_; }
  const sd_bus_error* operator->() const { return &e_; }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

}  // namespace zat::test
