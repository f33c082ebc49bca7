#include "src/dac_audit/bus_text.h"

#include <cstdint>

namespace dac_audit {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One step through the text: how many bytes were looked at, and whether they
// form a character that D-Bus accepts.
struct Step {
  size_t length;
  bool accepted;
};

bool isNoncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

Step step(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  if (lead == 0) return {1, false};
  if (lead < 0x80) return {1, true};
  size_t need;
  char32_t c;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {1, false};
  }
  size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const uint8_t b = byte(i + k);
    const bool inRange = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!inRange) return {k, false};
    c = (c << 6) | (b & 0x3F);
  }
  if (k <= need) return {k, false};  // cut off at the end
  return {k, !isNoncharacter(c)};
}

}  // namespace

bool IsBusText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Step st = step(text, i);
    if (!st.accepted) return false;
    i += st.length;
  }
  return true;
}

std::string ToBusText(std::string text) {
  if (IsBusText(text)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const Step st = step(text, i);
    if (st.accepted)
      out.append(text, i, st.length);
    else
      out += kReplacement;
    i += st.length;
  }
  return out;
}

}  // namespace dac_audit
