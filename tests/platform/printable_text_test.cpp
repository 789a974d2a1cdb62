/*
 * Checks printableText in two ways: a table pairs inputs with their exact output, and a sweep over
 * all byte values looks only for control bytes left in the result.
 */
#include "base/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenor::platform {

using base::printableText;
namespace {

struct PrintableCase {
  std::string description;
  std::string text;
  std::string expected;
};

TEST(PrintableText, KeepsPrintableUtf8AndWritesOutTheRestVisibly) {
  // Some literals are split because a hex escape takes every hex digit after it: \xae followed by
  // abc would read as one number. The C0 row passes its length, since its leading NUL would
  // otherwise end the string.
  const std::vector<PrintableCase> cases = {
      {"empty", "", ""},
      {"plain ASCII, backslash and all", "HDMI-1 \\ 127.0.0.1:0", "HDMI-1 \\ 127.0.0.1:0"},
      {"a forged second line", ":1\nScreen capture stopped: forged",
       ":1\\nScreen capture stopped: forged"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"escape sequence", "\x1b[2J", "\\x1b[2J"},
      {"other C0 controls", std::string("\0\x01\x1f", 3), R"(\x00\x01\x1f)"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 controls, NEL and CSI", "a\xc2\x85z\xc2\x9b", "a\\u0085z\\u009b"},
      {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u2028z\\u2029"},
      {"bidirectional override and isolate",
       "\xe2\x80\xae"
       "abc\xe2\x81\xa6",
       "\\u202eabc\\u2066"},
      {"Latin accents",
       "\xc3\xa9"
       "cran",
       "\xc3\xa9"
       "cran"},
      {"CJK", "\xe7\x94\xbb\xe9\x9d\xa2", "\xe7\x94\xbb\xe9\x9d\xa2"},
      {"a four-byte character", "\xf0\x9f\x96\xa5", "\xf0\x9f\x96\xa5"},
      {"first printable after the C1 block", "\xc2\xa0", "\xc2\xa0"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three-byte NUL", "\xe0\x80\x80", R"(\xe0\x80\x80)"},
      {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"sequence cut short by the end", "a\xe7\x94", "a\\xe7\\x94"},
      {"sequence cut short by ASCII", "\xe7\x94z", "\\xe7\\x94z"},
      {"bytes no UTF-8 uses", "\xfe\xff", "\\xfe\\xff"},
  };
  for (const PrintableCase& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(printableText(c.text), c.expected);
  }
}

TEST(PrintableText, NoByteOfTheResultIsAControl) {
  std::string every;
  // In rising order no lead byte meets a continuation byte (c2 is followed by c3), so everything
  // from 0x80 up is malformed here.
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  // Unsigned, because a signed char from 0x80 up is negative and would fail the comparison with
  // 0x20.
  for (const unsigned char c : printableText(every)) {
    EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace talvenor::platform
