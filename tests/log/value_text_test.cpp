/*
 * Checks Sprint and Sprintf from log/value_text.h against exact expected texts. Sprint cases cover
 * the separator between values and the rendering of containers, maps, empty optionals and
 * pointers, numbers, error types and streamable types. Sprintf cases cover verbs, width,
 * precision, quoting, and the markers for missing, extra and unfinished arguments.
 */
#include "log/value_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace logging {
namespace {

// Known to Sprint only through its operator<<, so its text is exactly what that operator writes.
struct Streamed {
  int id;
};
std::ostream& operator<<(std::ostream& os, const Streamed& s) { return os << "streamed#" << s.id; }

// Has only message(), whose text Sprint is expected to print.
struct ErrorLike {
  std::string message() const { return "disk on fire"; }
};

TEST(ValueText, JoinsValuesWithExactlyOneSpace) {
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint("alone"), "alone");
  EXPECT_EQ(Sprint("two", "texts"), "two texts");
  // A text ending in a space followed by a number keeps both spaces.
  EXPECT_EQ(Sprint("GetRule res = ", 3), "GetRule res =  3");
  // A single space is placed between any two values, even when both are empty.
  EXPECT_EQ(Sprint("", ""), " ");
}

TEST(ValueText, RendersEachKindInItsDefaultForm) {
  const std::vector<std::string> words = {"a", "b", "c"};
  const std::map<std::string, int> counts = {{"y", 2}, {"x", 1}};
  const std::optional<int> none;
  const std::optional<int> some = 7;
  const std::unique_ptr<int> empty;
  const char* nullText = nullptr;
  EXPECT_EQ(Sprint(words), "[a b c]");
  EXPECT_EQ(Sprint(std::vector<std::vector<int>>{{1, 2}, {}}), "[[1 2] []]");
  // The map prints in key order, x before y, regardless of insertion order.
  EXPECT_EQ(Sprint(counts), "map[x:1 y:2]");
  // An empty optional, an empty unique_ptr, nullptr and a null char pointer all print as <nil>.
  EXPECT_EQ(Sprint(none, some, empty, nullptr, nullText), "<nil> 7 <nil> <nil> <nil>");
  // char prints as a character, while unsigned char prints as a number.
  EXPECT_EQ(Sprint(true, false, -42, 42U, 'c', static_cast<unsigned char>(200)), "true false -42 42 c 200");
  // Doubles use their shortest form, so 0.1 stays "0.1" and 1e21 switches to exponent notation.
  EXPECT_EQ(Sprint(1.5, 0.1, 1e21), "1.5 0.1 1e+21");
  EXPECT_EQ(Sprint(std::make_error_code(std::errc::permission_denied)), "Permission denied");
  EXPECT_EQ(Sprint(std::runtime_error("bad thing"), ErrorLike{}), "bad thing disk on fire");
  EXPECT_EQ(Sprint(Streamed{9}), "streamed#9");
  EXPECT_EQ(Sprint(std::filesystem::path("/etc/audit")), "/etc/audit");
  // An expected that holds an error prints the error text.
  EXPECT_EQ(Sprint(std::expected<int, std::string>(std::unexpected("failed"))), "failed");
  EXPECT_EQ(Sprint(std::string_view("view"), std::string("string")), "view string");
}

// Mismatched argument lists do not throw; they leave markers such as %!d(MISSING), %!(EXTRA extra)
// and %!(NOVERB) in place of the text.
TEST(ValueText, FormatsPrintfStyle) {
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {Sprintf("launch %s %v", "/usr/bin/x", std::vector<std::string>{"-a", "b"}), "launch /usr/bin/x [-a b]"},
      {Sprintf("%d items, %v", 3, true), "3 items, true"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
      {Sprintf("%x %X %o %b", 255, 255, 8, 5), "ff FF 10 101"},
      {Sprintf("%.2f %e", 3.14159, 1500.0), "3.14 1.500000e+03"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%6s|%-6s|%.2s", "ab", "ab", "abc"), "    ab|ab    |ab"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "extra"), "1%!(EXTRA extra)"},
      {Sprintf("%s", 12), "12"},
      {Sprintf("%d", -9223372036854775807LL - 1), "-9223372036854775808"},
      {Sprintf("%d", 18446744073709551615ULL), "18446744073709551615"},
      {Sprintf("tail %"), "tail %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace logging
