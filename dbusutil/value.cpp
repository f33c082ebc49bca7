/*
 * Converts Value trees to text and checks D-Bus object paths and signatures. ToString hands the
 * value to render, which recurses and picks a form from the signature: a variant prints its one
 * member, dict arrays print as map[k:v ...], structs print in braces and other containers in
 * brackets. IsValidSignature and SplitSignature both rest on completeTypeLength, which measures
 * the one complete type at the front of a string and returns 0 on any error, so each caller
 * advances by its result until the string is used up.
 */
#include "dbusutil/value.h"

#include <charconv>
#include <cstdio>

namespace dbusutil {

const Value::List& Value::members() const {
  // Non-list payloads get a reference to this function-local static, which lives for the whole
  // program, so callers can iterate or take size() without checking the alternative first.
  static const List kNone;
  const List* l = std::get_if<List>(&data_);
  return l ? *l : kNone;
}

namespace {

// Declared ahead because renderList and render call each other.
void render(const Value& v, std::string& out);

void renderList(const Value::List& items, std::string& out) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    render(items[i], out);
  }
  out += ']';
}

void render(const Value& v, std::string& out) {
  const std::string& sig = v.signature();
  // A default-constructed Value has an empty signature and prints as <nil> without visiting the
  // payload.
  if (sig.empty()) {
    out += "<nil>";
    return;
  }
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<X, double>) {
          char buf[64];
          // %g keeps six significant digits and switches to exponent form for large values, so 0.1
          // prints "0.1" and 1e20 prints "1e+20".
          std::snprintf(buf, sizeof buf, "%g", x);
          out += buf;
        } else if constexpr (std::is_same_v<X, Value::List>) {
          // A variant shows only its member, so a "v" wrapping int32 5 prints "5" with no wrapper.
          if (sig == "v" && x.size() == 1) {
            render(x[0], out);
          } else if (sig.starts_with("a{")) {
            out += "map[";
            for (size_t i = 0; i < x.size(); ++i) {
              if (i) out += ' ';
              if (x[i].members().size() == 2) {
                render(x[i].members()[0], out);
                out += ':';
                render(x[i].members()[1], out);
              }
            }
            out += ']';
          } else if (sig[0] == '(') {
            out += '{';
            for (size_t i = 0; i < x.size(); ++i) {
              if (i) out += ' ';
              render(x[i], out);
            }
            out += '}';
          } else {
            renderList(x, out);
          }
        } else {
          // The remaining alternatives are integers; std::to_string promotes uint8_t to int, so
          // the byte 65 prints "65".
          out += std::to_string(x);
        }
      },
      v.payload());
}

}  // namespace

std::string Value::ToString() const {
  std::string out;
  render(*this, out);
  return out;
}

bool IsValidObjectPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  // Starts true because the leading '/' is already checked, so "//x" fails at index 1 and "/a//b"
  // fails at the second slash of the pair.
  bool prevSlash = true;
  for (size_t i = 1; i < path.size(); ++i) {
    char c = path[i];
    if (c == '/') {
      if (prevSlash) return false;
      prevSlash = true;
      continue;
    }
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
    prevSlash = false;
  }
  return true;
}

namespace {

// Length of the single complete type at the start of sig, or 0 when invalid.
size_t completeTypeLength(std::string_view sig, int arrayDepth, int structDepth) {
  if (sig.empty()) return 0;
  switch (sig[0]) {
    case 'y': case 'b': case 'n': case 'q': case 'i': case 'u': case 'x': case 't': case 'd':
    case 's': case 'o': case 'g': case 'v': case 'h':
      return 1;
    case 'a': {
      // Array and struct nesting are counted separately; either one reaching 32 makes the whole
      // signature invalid.
      if (arrayDepth >= 32) return 0;
      if (sig.size() > 1 && sig[1] == '{') {
        // Dict entry: a basic key and one complete value type.
        if (sig.size() < 4) return 0;
        char k = sig[2];
        if (std::string_view("ybnqiuxtdsogh").find(k) == std::string_view::npos) return 0;
        // A dict entry counts as one array level and one struct level for the depth limits.
        size_t vl = completeTypeLength(sig.substr(3), arrayDepth + 1, structDepth + 1);
        // 3 + vl is where the closing brace must be: for "a{sv}", vl is 1, sig[4] is '}', and the
        // length is 5.
        if (vl == 0 || 3 + vl >= sig.size() || sig[3 + vl] != '}') return 0;
        return 4 + vl;
      }
      size_t el = completeTypeLength(sig.substr(1), arrayDepth + 1, structDepth);
      return el ? 1 + el : 0;
    }
    case '(': {
      if (structDepth >= 32) return 0;
      size_t pos = 1;
      size_t count = 0;
      while (pos < sig.size() && sig[pos] != ')') {
        size_t l = completeTypeLength(sig.substr(pos), arrayDepth, structDepth + 1);
        if (!l) return 0;
        pos += l;
        ++count;
      }
      // Rejects an empty "()" via count and a missing ')' via pos; for "(ii)x" pos stops at 3 and
      // the length is 4.
      if (pos >= sig.size() || count == 0) return 0;
      return pos + 1;
    }
    default:
      return 0;
  }
}

}  // namespace

bool IsValidSignature(std::string_view sig) {
  // Signatures longer than 255 characters are refused before any parsing.
  if (sig.size() > 255) return false;
  size_t pos = 0;
  while (pos < sig.size()) {
    size_t l = completeTypeLength(sig.substr(pos), 0, 0);
    if (!l) return false;
    pos += l;
  }
  return true;
}

std::vector<std::string> SplitSignature(std::string_view sig) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < sig.size()) {
    size_t l = completeTypeLength(sig.substr(pos), 0, 0);
    // One bad type empties the whole result instead of returning the types parsed so far; unlike
    // IsValidSignature there is no length limit.
    if (!l) return {};
    out.emplace_back(sig.substr(pos, l));
    pos += l;
  }
  return out;
}

}  // namespace dbusutil
