// Cleanup holders for the sd-bus and sd-event objects the framework keeps.
// Thread use: a holder is used by the thread that owns the object it holds
// (for bus objects, the bus thread).
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>
#include <utility>

namespace dbusutil {

struct BusUnref { void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); } };
struct MessageUnref { void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); } };
struct SlotUnref { void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); } };
struct EventUnref { void operator()(sd_event* e) const { sd_event_unref(e); } };
struct EventSourceUnref { void operator()(sd_event_source* s) const { sd_event_source_disable_unref(s); } };

using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using EventPtr = std::unique_ptr<sd_event, EventUnref>;
using EventSourcePtr = std::unique_ptr<sd_event_source, EventSourceUnref>;

// Takes a new reference to a message the caller does not own.
inline MessagePtr RefMessage(sd_bus_message* m) { return MessagePtr(sd_bus_message_ref(m)); }

// sd_bus_error that frees itself.
class ErrorHolder {
 public:
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder() { sd_bus_error_free(&err_); }
  sd_bus_error* get() { return &err_; }
  const sd_bus_error* operator->() const { return &err_; }

 private:
  sd_bus_error err_ = SD_BUS_ERROR_NULL;
};

}  // namespace dbusutil
