/*
 * Recognises URI-shaped text and extracts its percent-decoded path. DecodeURI returns non-URI text
 * unchanged, rejects control characters and an invalid scheme, drops any query or fragment, checks
 * but discards the authority, then decodes what remains; any failure gives an empty string.
 */
#include "utils/uri.h"

#include <optional>

namespace utils {
namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two following characters, so a truncated escape at the end fails the whole
    // decode.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two hex digits form one byte, e.g. "%2F" gives 2*16+15 = 47, which is '/'.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

bool IsURI(std::string_view text) {
  const auto at = text.find("://");
  return at != std::string_view::npos && at != 0;
}

std::string DecodeURI(std::string_view text) {
  if (!IsURI(text)) return std::string(text);
  for (const char c : text) {
    // Control characters are never part of a valid URI.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  // IsURI guaranteed a "://", so this first colon exists and is taken as the scheme's end.
  const auto colon = text.find(':');
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return {};
  }
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    // The authority is only checked for valid escapes; its decoded value is not kept.
    if (!percentDecode(authority)) return {};
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto path = percentDecode(rest);
  return path ? *path : std::string();
}

}  // namespace utils
