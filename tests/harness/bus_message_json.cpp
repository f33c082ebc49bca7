/*
 * Converts between JSON and sd-bus message bodies in both directions. appendJson splits a
 * signature into complete types with splitSignature, then appendOne recurses through each type,
 * using appendContainer for arrays, structures, dictionary entries and variants, and appendBasic
 * for the basic types. readJson walks a body back with readAll and readOne, peeking each type and
 * entering containers. Arrays, structures and entries become JSON arrays, dictionaries become JSON
 * objects keyed by text, and variants become {"sig", "value"} objects, so what readJson returns
 * can be given back to appendJson. Failures come back as std::expected error text.
 */
#include "bus_message_json.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace zat::test {
namespace {

using nlohmann::json;
using Result = std::expected<void, std::string>;

// End (exclusive) of the complete type starting at pos, or npos.
size_t completeTypeEnd(std::string_view sig, size_t pos) {
  // Running off the end, as in "a" or "(i", gives npos, and the caller rejects the signature.
  if (pos >= sig.size()) return std::string_view::npos;
  switch (sig[pos]) {
    // An array's complete type is 'a' plus the one complete type after it: in "aai" the recursion
    // runs twice and the type ends after 'i', at 3.
    case 'a':
      return completeTypeEnd(sig, pos + 1);
    case '(':
    // Member types are scanned until the matching close: for "(ib)" p goes 1, 2, 3, finds ')' at 3
    // and returns 4.
    case '{': {
      char close = sig[pos] == '(' ? ')' : '}';
      size_t p = pos + 1;
      while (p < sig.size() && sig[p] != close) {
        p = completeTypeEnd(sig, p);
        if (p == std::string_view::npos) return p;
      }
      return p < sig.size() ? p + 1 : std::string_view::npos;
    }
    default:
      // strchr would also match the terminating '\0', so that character is ruled out separately.
      return std::strchr("ybnqiuxtdsoghv", sig[pos]) != nullptr && sig[pos] != '\0'
                 ? pos + 1
                 : std::string_view::npos;
  }
}

// sd-bus returns negative errno values, so r is negated for strerror.
Result fail(int r, std::string_view what) {
  return std::unexpected(std::string(what) + ": " + std::strerror(-r));
}

Result appendOne(sd_bus_message* m, const std::string& type, const json& v);

// Dictionary keys arrive as object keys (text); turn them into the key type.
json keyFromText(char keyType, const std::string& text) {
  switch (keyType) {
    case 's':
    case 'o':
    case 'g':
      return text;
    case 'b':
      return text == "true";
    case 'd':
      return std::stod(text);
    default:
      return keyType == 't' || keyType == 'q' || keyType == 'u' || keyType == 'y'
                 ? json(std::stoull(text))
                 : json(std::stoll(text));
  }
}

// fill appends the members and returns a Result; if it fails, its error is returned unchanged.
Result appendContainer(sd_bus_message* m, char kind, const std::string& contents,
                       const auto& fill) {
  int r = sd_bus_message_open_container(m, kind, contents.c_str());
  if (r < 0) return fail(r, "open container " + contents);
  if (auto res = fill(); !res) return res;
  r = sd_bus_message_close_container(m);
  if (r < 0) return fail(r, "close container " + contents);
  return {};
}

// get<T> throws when the JSON kind does not fit, and appendJson catches that. Booleans are passed
// as int, the width sd-bus uses for 'b'. The default case covers s, o and g, which are passed as a
// C string rather than the address of a value.
Result appendBasic(sd_bus_message* m, char t, const json& v) {
  int r = 0;
  switch (t) {
    case 'y': { auto x = v.get<uint8_t>(); r = sd_bus_message_append_basic(m, t, &x); break; }
    case 'b': { int x = v.get<bool>() ? 1 : 0; r = sd_bus_message_append_basic(m, t, &x); break; }
    case 'n': { auto x = v.get<int16_t>(); r = sd_bus_message_append_basic(m, t, &x); break; }
    case 'q': { auto x = v.get<uint16_t>(); r = sd_bus_message_append_basic(m, t, &x); break; }
    case 'i':
    case 'h': { auto x = v.get<int32_t>(); r = sd_bus_message_append_basic(m, t, &x); break; }
    case 'u': { auto x = v.get<uint32_t>(); r = sd_bus_message_append_basic(m, t, &x); break; }
    case 'x': { auto x = v.get<int64_t>(); r = sd_bus_message_append_basic(m, t, &x); break; }
    case 't': { auto x = v.get<uint64_t>(); r = sd_bus_message_append_basic(m, t, &x); break; }
    case 'd': { auto x = v.get<double>(); r = sd_bus_message_append_basic(m, t, &x); break; }
    default: {
      const auto& s = v.get_ref<const std::string&>();
      r = sd_bus_message_append_basic(m, t, s.c_str());
    }
  }
  if (r < 0) return fail(r, std::string("append ") + t);
  return {};
}

// type is one complete type, as produced by splitSignature.
Result appendOne(sd_bus_message* m, const std::string& type, const json& v) {
  switch (type[0]) {
    case 'v': {
      if (!v.is_object() || !v.contains("sig") || !v.contains("value"))
        return std::unexpected("a variant is given as {\"sig\": ..., \"value\": ...}");
      std::string sig = v.at("sig").get<std::string>();
      return appendContainer(m, 'v', sig, [&] { return appendOne(m, sig, v.at("value")); });
    }
    case '(': {
      // The outer parentheses are stripped, and the JSON array must have one item per member:
      // "(is)" takes [1, "a"].
      std::string inner = type.substr(1, type.size() - 2);
      auto members = splitSignature(inner);
      if (!v.is_array() || v.size() != members.size())
        return std::unexpected("structure (" + inner + ") needs an array of " +
                               std::to_string(members.size()) + " values");
      return appendContainer(m, 'r', inner, [&]() -> Result {
        for (size_t i = 0; i < members.size(); ++i)
          if (auto r = appendOne(m, members[i], v[i]); !r) return r;
        return {};
      });
    }
    case 'a': {
      std::string elem = type.substr(1);
      if (elem[0] == '{') {
        // The braces are stripped, so "a{us}" gives inner "us" and kv ["u", "s"].
        std::string inner = elem.substr(1, elem.size() - 2);
        auto kv = splitSignature(inner);
        auto entry = [&](const json& key, const json& value) {
          return appendContainer(m, 'e', inner, [&]() -> Result {
            if (auto r = appendOne(m, kv[0], key); !r) return r;
            return appendOne(m, kv[1], value);
          });
        };
        return appendContainer(m, 'a', elem, [&]() -> Result {
          // A JSON object gives its keys as text, converted by keyFromText. Any other value is
          // read as a list of [key, value] pairs.
          if (v.is_object()) {
            for (const auto& [k, value] : v.items())
              if (auto r = entry(keyFromText(kv[0][0], k), value); !r) return r;
          } else {
            for (const auto& pair : v)
              if (auto r = entry(pair.at(0), pair.at(1)); !r) return r;
          }
          return {};
        });
      }
      // Plain arrays append each item with the element type, so an empty JSON array gives an empty
      // array of that type.
      if (!v.is_array()) return std::unexpected("array " + type + " needs a JSON array");
      return appendContainer(m, 'a', elem, [&]() -> Result {
        for (const auto& item : v)
          if (auto r = appendOne(m, elem, item); !r) return r;
        return {};
      });
    }
    default:
      return appendBasic(m, type[0], v);
  }
}

std::expected<json, std::string> readOne(sd_bus_message* m, char type, const char* contents);

// The union is large enough for any basic type, and sd-bus writes the member that matches t.
// Strings come back as a pointer into the message and are copied into a std::string before
// returning.
std::expected<json, std::string> readBasic(sd_bus_message* m, char t) {
  union {
    uint8_t y; int b; int16_t n; uint16_t q; int32_t i; uint32_t u;
    int64_t x; uint64_t tt; double d; const char* s;
  } v{};
  int r = sd_bus_message_read_basic(m, t, &v);
  if (r < 0) return std::unexpected(std::string("read ") + t + ": " + std::strerror(-r));
  switch (t) {
    case 'y': return json(v.y);
    case 'b': return json(v.b != 0);
    case 'n': return json(v.n);
    case 'q': return json(v.q);
    case 'i':
    case 'h': return json(v.i);
    case 'u': return json(v.u);
    case 'x': return json(v.x);
    case 't': return json(v.tt);
    case 'd': return json(v.d);
    default: return json(std::string(v.s));
  }
}

// Reads values until the current container ends.
std::expected<json, std::string> readAll(sd_bus_message* m) {
  json out = json::array();
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    // peek returns 0 when the current container ends, or when the body ends at top level.
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return std::unexpected(std::string("peek: ") + std::strerror(-r));
    if (r == 0) return out;
    auto v = readOne(m, type, contents);
    if (!v) return v;
    out.push_back(std::move(*v));
  }
}

// Text keys stay as they are and others are dumped, so 7 becomes "7" and true becomes "true".
// keyFromText reverses exactly these forms.
std::string keyText(const json& k) { return k.is_string() ? k.get<std::string>() : k.dump(); }

std::expected<json, std::string> readOne(sd_bus_message* m, char type, const char* contents) {
  // 'e' is reached only from the dictionary branch below, where each entry is read as a two-item
  // array.
  if (type != 'a' && type != 'r' && type != 'v' && type != 'e') return readBasic(m, type);
  std::string inner = contents ? contents : "";
  int r = sd_bus_message_enter_container(m, type, contents);
  if (r < 0) return std::unexpected("enter " + inner + ": " + std::strerror(-r));
  std::expected<json, std::string> value;
  if (type == 'v') {
    auto all = readAll(m);
    if (!all) return all;
    // An empty variant yields a null value.
    value = json{{"sig", inner}, {"value", all->empty() ? json() : (*all)[0]}};
  } else if (type == 'a' && inner[0] == '{') {
    json obj = json::object();
    char et = 0;
    const char* ec = nullptr;
    // A later entry with the same key text overwrites an earlier one.
    while ((r = sd_bus_message_peek_type(m, &et, &ec)) > 0) {
      auto entry = readOne(m, et, ec);
      if (!entry) return entry;
      obj[keyText((*entry)[0])] = (*entry)[1];
    }
    if (r < 0) return std::unexpected(std::string("peek: ") + std::strerror(-r));
    value = std::move(obj);
  } else {
    // Arrays, structures and dictionary entries all become JSON arrays, in message order.
    value = readAll(m);
  }
  if (!value) return value;
  // Leaving the container moves the read position past it, so the parent container can go on
  // reading.
  r = sd_bus_message_exit_container(m);
  if (r < 0) return std::unexpected("exit " + inner + ": " + std::strerror(-r));
  return value;
}

}  // namespace

// Returns an empty list both for malformed input and for an empty signature; appendJson tells
// these two cases apart.
std::vector<std::string> splitSignature(std::string_view signature) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < signature.size()) {
    size_t end = completeTypeEnd(signature, pos);
    if (end == std::string_view::npos) return {};
    out.emplace_back(signature.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::expected<void, std::string> appendJson(sd_bus_message* m, std::string_view signature,
                                            const json& values) {
  auto types = splitSignature(signature);
  if (types.empty() && !signature.empty())
    return std::unexpected("malformed signature \"" + std::string(signature) + "\"");
  // One JSON value is needed per complete type: "sa{sv}" takes two.
  if (!values.is_array() || values.size() != types.size())
    return std::unexpected("signature \"" + std::string(signature) + "\" needs " +
                           std::to_string(types.size()) + " values, got " + values.dump());
  // Catches exceptions thrown by nlohmann's get and by stoull, stoll or stod on dictionary keys.
  try {
    for (size_t i = 0; i < types.size(); ++i)
      if (auto r = appendOne(m, types[i], values[i]); !r) return r;
  } catch (const std::exception& e) {
    // A JSON value of the wrong kind for its type: a fault in the test.
    return std::unexpected(std::string("value does not fit signature \"") +
                           std::string(signature) + "\": " + e.what());
  }
  return {};
}

// Reads from the current read position to the end of the body, so a message that has already been
// partly read yields only the rest.
std::expected<json, std::string> readJson(sd_bus_message* m) { return readAll(m); }

}  // namespace zat::test
