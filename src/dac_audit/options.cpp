/*
 * Parses the daemon's command line into a ParseOutcome and renders the option list shown for help
 * and errors. ParseOptions walks the arguments left to right and splits each flag into a name and
 * an optional "=value". A -logLevel value goes through parseInt, which accepts decimal, base
 * prefixes and underscores between digits; an -h value goes through parseBool. The first error
 * returns at once with a one-line message. -help returns ShowHelp at once, while -h only marks
 * help and takes effect after the whole list has parsed cleanly.
 */
#include "src/dac_audit/options.h"

#include "utils/quote.h"

#include <cstdio>
#include <limits>
#include <optional>

namespace dac_audit {

namespace {

// OptionList indents each line of this text under the flag.
constexpr const char* kLogLevelUsage =
    "-logLevel LOG_LEVEL\nLevel Disable Fatal:1, Panic:2, Error:3, Warning:4, Info:5, Debug:6";

enum class IntError { None, Syntax, Range };

// Underscores may only separate digits (after an optional base prefix).
bool underscoresOk(const std::string& s) {
  // saw holds the class of the previous character: '^' at the start, '0' after a digit or base
  // prefix, '_' after an underscore, '!' after anything else; an underscore passes only when saw
  // is '0' and a digit follows it, so "1__2", "_1" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  std::string_view v = s;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  bool hex = false;
  if (v.size() >= 2 && v[0] == '0') {
    // OR with 0x20 folds ASCII upper case to lower, so 0X, 0O and 0B are matched too.
    char b = static_cast<char>(v[1] | 0x20);
    if (b == 'x' || b == 'o' || b == 'b') {
      hex = b == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < v.size(); ++i) {
    char c = v[i];
    char lc = static_cast<char>(c | 0x20);
    // Only a hex number counts a-f as digits here; any other letter sets '!', so an underscore
    // next to it is rejected.
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Integer syntax with base prefixes 0x, 0o, 0b and a leading 0 for octal.
IntError parseInt(const std::string& text, int64_t& out) {
  if (text.empty()) return IntError::Syntax;
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntError::Syntax;
  unsigned base = 10;
  bool prefixed = false;
  if (s[0] == '0') {
    // A prefix needs at least one digit after it: "0x" alone falls to the octal branch, where 'x'
    // then fails as an octal digit.
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // A leading 0 without a letter means octal: "017" is 15, "0" alone is 0, and "09" fails
      // because 9 is not below base 8.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
      if (s.empty()) {
        out = 0;
        return IntError::None;
      }
    }
  }
  (void)prefixed;
  // The largest magnitude the sign allows: 2^63 for negatives, so the minimum int64 parses, and
  // 2^63-1 otherwise.
  const uint64_t cutoff = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  size_t digits = 0;
  for (char c : s) {
    unsigned d;
    // Underscores are skipped during conversion; their placement is checked afterwards against the
    // whole text by underscoresOk.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return IntError::Syntax;
    }
    if (d >= base) return IntError::Syntax;
    ++digits;
    // After an overflow the rest is still scanned, so a later bad digit or misplaced underscore
    // reports Syntax rather than Range.
    if (overflow) continue;
    // Detects that n * base + d would wrap uint64 before computing it.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
    if (n > cutoff) overflow = true;
  }
  if (digits == 0) return IntError::Syntax;
  if (underscores && !underscoresOk(text)) return IntError::Syntax;
  if (overflow) return IntError::Range;
  // 0 - n in unsigned arithmetic yields the two's-complement pattern, so n = 2^63 with a minus
  // sign becomes the minimum int64.
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return IntError::None;
}

// Only these exact spellings are accepted, case-sensitively: "yes" or "tRUE" are errors.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string OptionList() {
  std::string out = "  -h\tthis help\n";
  out += "  -logLevel int\n    \t";
  for (const char* p = kLogLevelUsage; *p; ++p) {
    if (*p == '\n') {
      out += "\n    \t";
    } else {
      out += *p;
    }
  }
  out += " (default 4)\n";
  return out;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
  ParseOutcome res;
  // fail sets the error and returns a copy of res, so callers can write return fail(...).
  auto fail = [&](std::string line) {
    res.kind = ParseOutcome::Kind::Error;
    res.error = std::move(line);
    return res;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument not starting with '-' ends option parsing; it and everything
    // after it stay unparsed.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(minuses);
    // Rejects forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // -h takes a value only after '='; a following argument is never consumed.
    if (name == "h") {
      if (hasValue) {
        auto b = parseBool(value);
        if (!b) return fail("invalid boolean value " + utils::Quote(value) + " for -" + name + ": parse error");
        res.options.help = *b;
      } else {
        res.options.help = true;
      }
    } else if (name == "logLevel") {
      if (!hasValue) {
        // Without '=', the next argument is the value even if it starts with '-', so "-logLevel
        // -3" sets -3.
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      int64_t n = 0;
      switch (parseInt(value, n)) {
        case IntError::Syntax:
          return fail("invalid value " + utils::Quote(value) + " for flag -" + name + ": parse error");
        case IntError::Range:
          return fail("invalid value " + utils::Quote(value) + " for flag -" + name + ": value out of range");
        case IntError::None:
          res.options.logLevel = n;
      }
    } else if (name == "help") {
      // Returns at once, so an earlier -h=false does not matter and later arguments, even invalid
      // ones, are never checked.
      res.kind = ParseOutcome::Kind::ShowHelp;
      return res;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  // The last -h or -h=value seen decides, and only once every argument has parsed.
  if (res.options.help) res.kind = ParseOutcome::Kind::ShowHelp;
  return res;
}

}  // namespace dac_audit
