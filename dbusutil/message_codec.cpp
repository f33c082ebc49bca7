/*
 * Converts between Value trees and sd-bus message bodies. AppendValue dispatches on the first
 * character of a Value's signature. Basic types are appended directly from the matching payload
 * alternative, and containers are opened with their inner signature and filled by recursion over
 * the Value's members. readValue does the reverse: it peeks the next type, rebuilds each
 * container's signature from its contents, and draws on a shared budget that caps how many Values
 * one call may produce. ReadValue and ReadBody each start a fresh budget; ReadBody also rewinds
 * and reads to the end of the whole message.
 */
#include "dbusutil/message_codec.h"

#include <cerrno>
#include <cstddef>
#include <string>

namespace dbusutil {

// The fixed-size basic types and the C++ types that hold them, for X(code, type).
#define ZAT_FIXED_TYPES(X) \
  X('y', uint8_t)          \
  X('n', int16_t)          \
  X('q', uint16_t)         \
  X('i', int32_t)          \
  X('u', uint32_t)         \
  X('x', int64_t)          \
  X('t', uint64_t)         \
  X('d', double)

int AppendValue(sd_bus_message* m, const Value& v) {
  const std::string& sig = v.signature();
  if (sig.empty()) return -EINVAL;
  const char t = sig[0];
  const auto& p = v.payload();
  switch (t) {
    case 'b': {
      const bool* b = std::get_if<bool>(&p);
      if (!b) return -EINVAL;
      // sd-bus reads a boolean through an int pointer, so the bool is widened first.
      int x = *b ? 1 : 0;
      return sd_bus_message_append_basic(m, t, &x);
    }
// Each fixed type must hold exactly its own C++ type in the payload; for example, an 'i' Value
// holding an int64_t is rejected with -EINVAL.
#define ZAT_BASIC(ch, T)                                   \
  case ch: {                                               \
    const T* x = std::get_if<T>(&p);                       \
    if (!x) return -EINVAL;                                \
    return sd_bus_message_append_basic(m, ch, x);          \
  }
      ZAT_FIXED_TYPES(ZAT_BASIC)
#undef ZAT_BASIC
    case 's':
    case 'o':
    case 'g': {
      const std::string* s = std::get_if<std::string>(&p);
      if (!s) return -EINVAL;
      // String-like types are passed as the character pointer itself, not a pointer to it.
      return sd_bus_message_append_basic(m, t, s->c_str());
    }
    default:
      break;
  }
  const auto& items = v.members();
  char container = 0;
  std::string contents;
  if (t == 'a') {
    container = 'a';
    // Contents is the signature inside the container: "a{sv}" opens an array of "{sv}", "(si)"
    // opens struct "si", and "{sv}" opens dict entry "sv". A variant takes its one member's
    // signature.
    contents = sig.substr(1);
  } else if (t == 'v') {
    if (items.size() != 1) return -EINVAL;
    container = 'v';
    contents = items[0].signature();
  } else if (t == '(') {
    container = 'r';
    contents = sig.substr(1, sig.size() - 2);
  } else if (t == '{') {
    container = 'e';
    contents = sig.substr(1, sig.size() - 2);
  } else {
    return -EINVAL;
  }
  int r = sd_bus_message_open_container(m, container, contents.c_str());
  if (r < 0) return r;
  // Members are appended in order, and the first failing member's negative errno is returned
  // unchanged.
  for (const auto& item : items) {
    r = AppendValue(m, item);
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

int AppendValues(sd_bus_message* m, const std::vector<Value>& values) {
  for (const auto& v : values) {
    int r = AppendValue(m, v);
    if (r < 0) return r;
  }
  return 0;
}

namespace {

// How many values one body may decode to. Every element becomes a Value of
// some 80 bytes, so a 32 MiB array of bytes would take gigabytes and hold the
// bus thread for seconds; no call this framework serves comes near the limit.
constexpr std::size_t kMaxValuesPerBody = 65536;

std::expected<Value, int> readValue(sd_bus_message* m, std::size_t& budget);

}  // namespace

std::expected<Value, int> ReadValue(sd_bus_message* m) {
  // Each call gets a fresh budget, so the cap applies to this one value and everything nested in
  // it.
  std::size_t budget = kMaxValuesPerBody;
  return readValue(m, budget);
}

namespace {

std::expected<Value, int> readValue(sd_bus_message* m, std::size_t& budget) {
  // Every value, container or not, costs one unit before it is read: an array of three bytes uses
  // four.
  if (budget == 0) return std::unexpected(-E2BIG);
  --budget;
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return std::unexpected(r);
  // Peek returns 0 when the current container or message has no more values.
  if (r == 0) return std::unexpected(-ENXIO);
  switch (type) {
    case 'b': {
      int x = 0;
      r = sd_bus_message_read_basic(m, type, &x);
      if (r < 0) return std::unexpected(r);
      return Value("b", x != 0);
    }
#define ZAT_BASIC(ch, T)                                      \
  case ch: {                                                  \
    T x{};                                                    \
    r = sd_bus_message_read_basic(m, ch, &x);                 \
    if (r < 0) return std::unexpected(r);                     \
    return Value(std::string(1, ch), Value::Payload(std::in_place_type<T>, x)); \
  }
      ZAT_FIXED_TYPES(ZAT_BASIC)
#undef ZAT_BASIC
    case 's':
    case 'o':
    case 'g': {
      const char* s = nullptr;
      r = sd_bus_message_read_basic(m, type, &s);
      if (r < 0) return std::unexpected(r);
      // A null string pointer is stored as an empty string.
      return Value(std::string(1, type), std::string(s ? s : ""));
    }
    case 'a':
    case 'v':
    case 'r':
    case 'e': {
      // The inner signature from the peek is kept as a string to rebuild the container's own
      // signature after exit.
      std::string inner = contents ? contents : "";
      r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) return std::unexpected(r);
      Value::List items;
      for (;;) {
        // With 0, at_end checks only the current container, so the loop stops at this container's
        // end.
        r = sd_bus_message_at_end(m, 0);
        if (r < 0) return std::unexpected(r);
        if (r > 0) break;
        auto item = readValue(m, budget);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
      }
      r = sd_bus_message_exit_container(m);
      if (r < 0) return std::unexpected(r);
      std::string sig;
      switch (type) {
        // Array signatures are "a" plus the element, structs go in parentheses and dict entries in
        // braces; a variant is just "v" because its member carries its own signature.
        case 'a': sig = "a" + inner; break;
        case 'v': sig = "v"; break;
        case 'r': sig = "(" + inner + ")"; break;
        default: sig = "{" + inner + "}"; break;
      }
      // A variant must decode to exactly one value.
      if (type == 'v' && items.size() != 1) return std::unexpected(-EBADMSG);
      return Value(std::move(sig), std::move(items));
    }
    default:
      // Unix file descriptors and unknown types have no place in this framework.
      return std::unexpected(-EOPNOTSUPP);
  }
}

}  // namespace

std::expected<std::vector<Value>, int> ReadBody(sd_bus_message* m) {
  std::size_t budget = kMaxValuesPerBody;
  // Rewinding the whole message lets the body be read from its start even if it was read before.
  int r = sd_bus_message_rewind(m, 1);
  if (r < 0) return std::unexpected(r);
  std::vector<Value> out;
  for (;;) {
    // With 1, at_end tests the end of the whole message rather than the current container.
    r = sd_bus_message_at_end(m, 1);
    if (r < 0) return std::unexpected(r);
    if (r > 0) break;
    // All top-level values draw on one budget, so the cap covers the whole body.
    auto v = readValue(m, budget);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

#undef ZAT_FIXED_TYPES

}  // namespace dbusutil
