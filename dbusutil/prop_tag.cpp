#include "dbusutil/prop_tag.h"

#include <cstdio>

#include "dbusutil/debug_log.h"

namespace dbusutil {

std::string String(AccessType a) {
  switch (a) {
    case kAccessRead: return "read";
    case kAccessWrite: return "write";
    case kAccessReadWrite: return "readwrite";
  }
  return "invalid(" + std::to_string(static_cast<unsigned>(a)) + ")";
}

std::string String(EmitType e) {
  switch (e) {
    case kEmitFalse: return "false";
    case kEmitTrue: return "true";
    case kEmitInvalidates: return "invalidates";
  }
  return "invalid(" + std::to_string(static_cast<unsigned>(e)) + ")";
}

namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0.
size_t utf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    size_t n = utf8Length(s);
    if (n > 1) {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    s.remove_prefix(1);
  }
  out += '"';
  return out;
}

std::pair<AccessType, EmitType> parsePropTag(std::string_view tag) {
  AccessType access = kAccessRead;
  EmitType emit = kEmitTrue;
  size_t start = 0;
  for (;;) {
    const size_t comma = tag.find(',', start);
    const std::string_view item = tag.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.starts_with("access:")) {
      const std::string_view w = item.substr(7);
      if (w == "r" || w == "read") access = kAccessRead;
      else if (w == "w" || w == "write") access = kAccessWrite;
      else if (w == "rw" || w == "readwrite") access = kAccessReadWrite;
      else FatalProgrammingError("invalid access " + Quote(w));
    } else if (item.starts_with("emit:")) {
      const std::string_view w = item.substr(5);
      if (w == "false") emit = kEmitFalse;
      else if (w == "true") emit = kEmitTrue;
      else if (w == "invalidates") emit = kEmitInvalidates;
      else FatalProgrammingError("invalid emit " + Quote(w));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {access, emit};
}

}  // namespace dbusutil
