// Moves Values into and out of sd-bus messages.
// Thread use: bus thread only (sd-bus messages are not thread-safe).
#pragma once

#include <systemd/sd-bus.h>

#include <expected>
#include <vector>

#include "dbusutil/value.h"

namespace dbusutil {

// Appends one value; returns a negative errno on failure.
int AppendValue(sd_bus_message* m, const Value& v);
int AppendValues(sd_bus_message* m, const std::vector<Value>& values);

// Reads the next complete value; negative errno on failure, -ENXIO at the end,
// -E2BIG when it holds more than 65,536 values in all.
std::expected<Value, int> ReadValue(sd_bus_message* m);
// Reads the whole body of a message (rewinding it first); -E2BIG when the
// body holds more than 65,536 values in all.
std::expected<std::vector<Value>, int> ReadBody(sd_bus_message* m);

}  // namespace dbusutil
