/*
 * Table-driven checks of ToBusText and IsBusText: each Case pairs an input with the text expected
 * after mending, and one parameterized test runs every case. Failures name the case by its
 * description through PrintTo rather than by its raw bytes.
 */
#include "src/dac_audit/bus_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace dac_audit {
namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  const char* what;
  std::string in;
  std::string out;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class BusText : public ::testing::TestWithParam<Case> {};

TEST_P(BusText, MendsOnlyWhatDBusWouldRefuse) {
  const Case& c = GetParam();
  EXPECT_EQ(ToBusText(c.in), c.out);
  // Text counts as valid exactly when mending leaves it unchanged, so the cases whose output
  // equals their input are the valid ones.
  EXPECT_EQ(IsBusText(c.in), c.in == c.out);
  // Mending must reach a fixed point: whatever ToBusText returns must itself pass IsBusText.
  EXPECT_TRUE(IsBusText(ToBusText(c.in)));
}

// Test names use the index, since the descriptions hold spaces that gtest does not accept in
// names.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusText,
    ::testing::Values(
        Case{"empty", "", ""}, Case{"ascii", "<no matches>\n", "<no matches>\n"},
        Case{"two to four byte characters", "é 新建文件 😀", "é 新建文件 😀"},
        Case{"last characters of the planes", "\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD"},
        Case{"stray bytes, each replaced", "a\xff\xfe" "b", "a" + R + R + "b"},
        Case{"lone continuation byte", "\x80x", R + "x"},
        Case{"sequence cut by an ASCII byte is one replacement", "\xe6\x96z", R + "z"},
        Case{"sequence cut off at the end", "ok\xf0\x9f\x98", "ok" + R},
        Case{"overlong encodings", "\xc0\xaf\xe0\x80\xaf", R + R + R + R + R},
        Case{"surrogate", "\xed\xa0\x80", R + R + R},
        Case{"beyond U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
        Case{"NUL", "a\0b"s, "a" + R + "b"},
        Case{"noncharacters", "\xef\xbf\xbe\xef\xb7\x90", R + R}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace dac_audit
