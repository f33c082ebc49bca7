/*
 * Quotes text in double quotes, keeping valid printable UTF-8 as it is and escaping the rest.
 * Quote walks the input one sequence at a time through utf8Len. An invalid byte is escaped alone
 * as \xNN, and decoding resumes at the next byte.
 */
#include "utils/quote.h"

#include <cstdint>
#include <cstdio>

namespace utils {

namespace {

// Decodes one UTF-8 sequence; returns its length, 0 when invalid.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  // The lead byte fixes the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4; any other lead, such as a continuation byte, is invalid.
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms are rejected: C0 80 decodes to 0, which is below kMin[2] = 0x80. Surrogates and
  // values above 0x10FFFF are rejected too.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = utf8Len(s, i, cp);
    if (len == 0) {
      // For example, a lone 0xff becomes \xff.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (len == 1) {
      char c = s[i];
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          // Other ASCII control bytes and DEL use \xNN; for example, 0x01 becomes \x01.
          if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            out += buf;
          } else {
            out += c;
          }
      }
    } else if (cp < 0xA0 || cp == 0xAD || (cp >= 0x2028 && cp <= 0x2029) || cp == 0xFEFF) {
      // Non-printing code points are shown as escapes.
      std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      // Copies the original bytes rather than re-encoding the code point.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace utils
