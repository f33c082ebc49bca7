/*
 * Renders typed values and builds messages. The Append functions receive values from Arg. Integers
 * go through appendInteger, which picks the verb and hands numeric formatting to snprintf through
 * a format string rebuilt from the Conversion. FormatValues parses each %-directive into a
 * Conversion and renders the next Arg with it. It writes missing or extra arguments, and a
 * trailing % with no verb, into the output text instead of failing. JoinValues renders each Arg
 * with a default Conversion.
 */
#include "log/value_text.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace logging {
namespace {

// printf conversion for one integer or float, honouring flags, width and precision.
void appendPrintf(std::string& out, const Conversion& conv, const char* length, char conversion, auto value) {
  // Example: minus, width 8, precision 3 and verb 'f' rebuild "%-8.3f". The zero flag is dropped
  // when minus is set.
  std::string format = "%";
  if (conv.minus) format += '-';
  if (conv.plus) format += '+';
  if (conv.space) format += ' ';
  if (conv.zero && !conv.minus) format += '0';
  if (conv.sharp) format += '#';
  if (conv.width >= 0) format += std::to_string(conv.width);
  if (conv.precision >= 0) format += '.' + std::to_string(conv.precision);
  format += length;
  format += conversion;
  char small[64];
  // Formats first into a 64-byte stack buffer. If snprintf reports a longer result (width 200,
  // say), it allocates n+1 bytes and formats again. A negative result appends nothing.
  const int n = std::snprintf(small, sizeof small, format.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::string large(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(large.data(), large.size(), format.c_str(), value);
  large.resize(static_cast<std::size_t>(n));
  out += large;
}

void appendBinary(std::string& out, unsigned long long value) {
  char digits[64];
  int n = 0;
  // Digits are collected least significant first and then reversed. The do/while makes 0 print as
  // "0". Example: 6 collects "011" and prints "110".
  do {
    digits[n++] = static_cast<char>('0' + (value & 1U));
    value >>= 1U;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

// Example: 0xE9 takes the two-byte branch and gives 0xC3 0xA9. Out-of-range values and surrogates
// are encoded as U+FFFD.
void appendUtf8(std::string& out, unsigned long long code) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Escapes quotes, backslashes, \n, \r and \t. Other control bytes and DEL become lowercase \xNN,
// for example 0x1b becomes "\x1b". Bytes of 0x80 and above pass through unchanged.
void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

bool isIntegerVerb(char verb) {
  return verb == 'd' || verb == 'i' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b' || verb == 'c' ||
         verb == 'q';
}

void appendInteger(std::string& out, bool negative, unsigned long long magnitude, const Conversion& conv) {
  // Non-integer verbs such as 'v', 's' or 'f' fall back to decimal.
  const char verb = isIntegerVerb(conv.verb) ? conv.verb : 'd';
  if (verb == 'c' || verb == 'q') {
    std::string text;
    // A negative value has no character, so it shows as U+FFFD. 'q' wraps the character in single
    // quotes.
    appendUtf8(text, negative ? 0xFFFD : magnitude);
    if (verb == 'q') {
      out += '\'';
      out += text;
      out += '\'';
    } else {
      out += text;
    }
    return;
  }
  if (verb == 'b') {
    // Binary ignores flags and precision here. Width is applied later by PadFrom.
    if (negative) out += '-';
    appendBinary(out, magnitude);
    return;
  }
  if (verb == 'd' || verb == 'i') {
    constexpr auto maxSigned = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (negative) {
      // -(magnitude - 1) - 1 also covers the most negative value.
      appendPrintf(out, conv, "ll", 'd', -static_cast<long long>(magnitude - 1) - 1);
    } else if (magnitude <= maxSigned) {
      appendPrintf(out, conv, "ll", 'd', static_cast<long long>(magnitude));
    } else {
      appendPrintf(out, conv, "ll", 'u', magnitude);
    }
    return;
  }
  // The sign is written before the digits of the magnitude, so -255 with %x gives "-ff".
  if (negative) out += '-';
  appendPrintf(out, conv, "ll", verb, magnitude);
}

}  // namespace

void AppendText(std::string& out, std::string_view text, const Conversion& conv) {
  // Precision counts bytes and is applied before quoting or hex. Example: "%.2s" of "hello" gives
  // "he".
  if (conv.precision >= 0 && static_cast<std::size_t>(conv.precision) < text.size()) {
    text = text.substr(0, static_cast<std::size_t>(conv.precision));
  }
  if (conv.verb == 'q') {
    appendQuoted(out, text);
  } else if (conv.verb == 'x' || conv.verb == 'X') {
    // Two hex digits per byte. Example: "Hi" with %x gives "4869".
    const char* hex = conv.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  } else {
    out += text;
  }
}

void AppendSigned(std::string& out, long long value, const Conversion& conv) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic gives the most negative value its magnitude without signed
  // overflow.
  const auto magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  appendInteger(out, negative, magnitude, conv);
}

void AppendUnsigned(std::string& out, unsigned long long value, const Conversion& conv) {
  appendInteger(out, false, value, conv);
}

void AppendFloat(std::string& out, double value, const Conversion& conv) {
  // Only these verbs use printf with flags and precision. Every other verb, 'v' included, uses the
  // shortest round-trip form, with only the plus flag applied, so 0.1 prints "0.1". Width is
  // applied later by PadFrom.
  switch (conv.verb) {
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      appendPrintf(out, conv, "", conv.verb, value);
      return;
    default: {
      // Shortest text that reads back as the same value.
      char buffer[64];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
      if (conv.plus && !(value < 0)) out += '+';
      out.append(buffer, result.ptr);
    }
  }
}

void AppendBool(std::string& out, bool value, const Conversion& /*conv*/) { out += value ? "true" : "false"; }

// Always lowercase hex with a 0x prefix, whatever the conv says.
void AppendPointer(std::string& out, const void* value, const Conversion& /*conv*/) {
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "0x%llx",
                              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(value)));
  if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
}

void AppendNil(std::string& out, const Conversion& /*conv*/) { out += "<nil>"; }

// Pads with spaces only. Example: width 5 turns "ab" into "   ab", or into "ab   " with minus.
void PadFrom(std::string& out, std::size_t start, const Conversion& conv) {
  if (conv.width < 0) return;
  const std::size_t length = out.size() - start;
  const auto width = static_cast<std::size_t>(conv.width);
  if (length >= width) return;
  if (conv.minus) {
    out.append(width - length, ' ');
  } else {
    out.insert(start, width - length, ' ');
  }
}

void JoinValues(std::string& out, std::span<const Arg> args) {
  // The default Conversion has verb 'v' and no width or precision, so nothing is padded or cut.
  const Conversion plain;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) out += ' ';
    args[i].Format(out, plain);
  }
}

void FormatValues(std::string& out, std::string_view format, std::span<const Arg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const auto percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    // Literal text up to the next % is copied as it is.
    out += format.substr(i, percent - i);
    i = percent + 1;
    Conversion conv;
    // Flags may come in any order and may repeat.
    for (; i < format.size(); ++i) {
      const char flag = format[i];
      if (flag == '-') {
        conv.minus = true;
      } else if (flag == '+') {
        conv.plus = true;
      } else if (flag == ' ') {
        conv.space = true;
      } else if (flag == '0') {
        conv.zero = true;
      } else if (flag == '#') {
        conv.sharp = true;
      } else {
        break;
      }
    }
    // Returns -1 when there is no digit. Reading stops once the value reaches 100000, which keeps
    // it within int.
    auto readNumber = [&]() {
      int value = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9' && value < 100000) {
        value = (value < 0 ? 0 : value * 10) + (format[i] - '0');
        ++i;
      }
      return value;
    };
    conv.width = readNumber();
    if (i < format.size() && format[i] == '.') {
      ++i;
      // "%.f" gives precision 0 rather than "none".
      conv.precision = std::max(readNumber(), 0);
    }
    // A format ending inside a directive, such as "abc%" or "%5", ends with "%!(NOVERB)".
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    conv.verb = format[i++];
    // "%%" uses no argument, and any flags or width before it are ignored.
    if (conv.verb == '%') {
      out += '%';
      continue;
    }
    // Example: "%d" with no arguments left gives "%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += conv.verb;
      out += "(MISSING)";
      continue;
    }
    args[next++].Format(out, conv);
  }
  // Unused arguments are listed in default form. Example: Sprintf("a", 1, "x") gives "a%!(EXTRA 1
  // x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    JoinValues(out, args.subspan(next));
    out += ')';
  }
}

}  // namespace logging
