/*
 * These tests run ParseOptions over a table of argument lists. They compare the outcome kind, then
 * the log level for a run or the message for an error. They also pin the exact help text from
 * OptionList and the escaping done by `utils::Quote`, which the error messages and PrintTo rely
 * on.
 */
#include "src/dac_audit/options.h"
#include "utils/quote.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace dac_audit {
namespace {

using Kind = ParseOutcome::Kind;

// `level` is checked only for Run and `error` only for Error, so other cases fill them with 0 and
// "".
struct Case {
  std::vector<std::string> args;
  Kind kind;
  int64_t level;      // when Run
  std::string error;  // when Error
};

// Shows the arguments in test output instead of dumping the case's bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << "args:";
  // gtest finds PrintTo in the case's namespace, so a failing case lists its quoted arguments.
  for (const auto& a : c.args) *os << ' ' << utils::Quote(a);
}

class OptionParsing : public ::testing::TestWithParam<Case> {};

TEST_P(OptionParsing, GivesTheExpectedOutcome) {
  const Case& c = GetParam();
  ParseOutcome out = ParseOptions(c.args);
  // `ASSERT` stops a mismatched kind before its fields are read, and the parser's message is
  // printed to help.
  ASSERT_EQ(out.kind, c.kind) << out.error;
  if (c.kind == Kind::Run) {
    EXPECT_EQ(out.options.logLevel, c.level);
  }
  if (c.kind == Kind::Error) {
    EXPECT_EQ(out.error, c.error);
  }
}

// The default level is 4. The prefixes 0x/0X, 0o or a leading 0, and 0b choose the base: "0X1f" is
// 1*16+15=31 and "0o17" is 1*8+7=15. "08" is a bad octal value. A single underscore may separate
// digits. Values must fit in int64. Flag names are case-sensitive, and one or two dashes are
// accepted. -h with a false value does not ask for help.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionParsing,
    ::testing::Values(
        Case{{}, Kind::Run, 4, ""},
        Case{{"-logLevel", "5"}, Kind::Run, 5, ""},
        Case{{"-logLevel=6"}, Kind::Run, 6, ""},
        Case{{"--logLevel", "3"}, Kind::Run, 3, ""},
        Case{{"-logLevel=0x10"}, Kind::Run, 16, ""},
        Case{{"-logLevel=0X1f"}, Kind::Run, 31, ""},
        Case{{"-logLevel=0o17"}, Kind::Run, 15, ""},
        Case{{"-logLevel=017"}, Kind::Run, 15, ""},
        Case{{"-logLevel=0b101"}, Kind::Run, 5, ""},
        Case{{"-logLevel=0"}, Kind::Run, 0, ""},
        Case{{"-logLevel=-3"}, Kind::Run, -3, ""},
        Case{{"-logLevel", "-1"}, Kind::Run, -1, ""},
        Case{{"-logLevel=+9"}, Kind::Run, 9, ""},
        Case{{"-logLevel=1_000"}, Kind::Run, 1000, ""},
        Case{{"-logLevel=9223372036854775807"}, Kind::Run, 9223372036854775807LL, ""},
        Case{{"-logLevel=-9223372036854775808"}, Kind::Run, INT64_MIN, ""},
        Case{{"-h=false"}, Kind::Run, 4, ""},
        Case{{"-h=0", "-logLevel=2"}, Kind::Run, 2, ""},
        // Parsing stops at the first non-option, a lone dash, or after "--".
        Case{{"serve", "-x"}, Kind::Run, 4, ""},
        Case{{"-", "-x"}, Kind::Run, 4, ""},
        Case{{"--", "-x"}, Kind::Run, 4, ""},
        Case{{"-logLevel=5", "--", "-logLevel=x"}, Kind::Run, 5, ""},
        Case{{"-h"}, Kind::ShowHelp, 0, ""},
        Case{{"--h=true"}, Kind::ShowHelp, 0, ""},
        Case{{"-help"}, Kind::ShowHelp, 0, ""},
        Case{{"--help", "-x"}, Kind::ShowHelp, 0, ""},
        Case{{"-logLevel=abc"}, Kind::Error, 0, "invalid value \"abc\" for flag -logLevel: parse error"},
        Case{{"-logLevel", ""}, Kind::Error, 0, "invalid value \"\" for flag -logLevel: parse error"},
        Case{{"-logLevel=08"}, Kind::Error, 0, "invalid value \"08\" for flag -logLevel: parse error"},
        Case{{"-logLevel=1__0"}, Kind::Error, 0, "invalid value \"1__0\" for flag -logLevel: parse error"},
        Case{{"-logLevel=1.5"}, Kind::Error, 0, "invalid value \"1.5\" for flag -logLevel: parse error"},
        Case{{"-logLevel=a\tb"}, Kind::Error, 0, "invalid value \"a\\tb\" for flag -logLevel: parse error"},
        Case{{"-logLevel=9223372036854775808"}, Kind::Error, 0,
             "invalid value \"9223372036854775808\" for flag -logLevel: value out of range"},
        Case{{"-logLevel=0x8000000000000000"}, Kind::Error, 0,
             "invalid value \"0x8000000000000000\" for flag -logLevel: value out of range"},
        Case{{"-logLevel"}, Kind::Error, 0, "flag needs an argument: -logLevel"},
        Case{{"-x"}, Kind::Error, 0, "flag provided but not defined: -x"},
        Case{{"-loglevel=4"}, Kind::Error, 0, "flag provided but not defined: -loglevel"},
        Case{{"---h"}, Kind::Error, 0, "bad flag syntax: ---h"},
        Case{{"-=4"}, Kind::Error, 0, "bad flag syntax: -=4"},
        Case{{"--=4"}, Kind::Error, 0, "bad flag syntax: --=4"},
        Case{{"-h=maybe"}, Kind::Error, 0, "invalid boolean value \"maybe\" for -h: parse error"},
        // -h does not stop parsing: a later malformed value still fails.
        Case{{"-h", "-logLevel=x"}, Kind::Error, 0, "invalid value \"x\" for flag -logLevel: parse error"}));

TEST(OptionList, IsTheTwoEntriesInAlphabeticalOrderWithoutHeading) {
  // The -h entry sorts before -logLevel. Each description line is indented and starts with a tab,
  // and the default appears in parentheses.
  EXPECT_EQ(OptionList(),
            "  -h\tthis help\n"
            "  -logLevel int\n"
            "    \t-logLevel LOG_LEVEL\n"
            "    \tLevel Disable Fatal:1, Panic:2, Error:3, Warning:4, Info:5, Debug:6 (default 4)\n");
}

TEST(Quote, EscapesLikeADoubleQuotedLiteral) {
  // Quote, backslash and newline use their escapes. Control bytes and a lone invalid byte become
  // \x hex escapes. Valid multibyte UTF-8 is kept as is.
  EXPECT_EQ(utils::Quote("plain"), "\"plain\"");
  EXPECT_EQ(utils::Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(utils::Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(utils::Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(utils::Quote("新建"), "\"新建\"");
}

}  // namespace
}  // namespace dac_audit
