// The lister's two formats and its command line, on displays made up for the purpose: names
// with what a server could send, and both kinds of display.

#include "tools/display_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace talvenor::tools {
namespace {

using platform::ListedDisplay;

TEST(ListerJsonString, EscapesWhatWouldEndOrBreakTheString) {
  struct Case {
    const char* description;
    std::string text;
    std::string expected;
  };
  // The NUL case gives its length, 2, because a string built from the bare literal would stop at
  // the NUL and be empty. The backslash case holds a backslash and the letter n, so only the
  // backslash is doubled.
  const std::vector<Case> cases = {
      {"plain", "HDMI-1", "\"HDMI-1\""},
      {"empty", "", "\"\""},
      {"a quote", "say \"hi\"", R"("say \"hi\"")"},
      {"a backslash, as printable text writes a line feed", "a\\nb", R"("a\\nb")"},
      {"a raw line feed and tab", "a\nb\tc", R"("a\u000ab\u0009c")"},
      {"NUL and the other ends of the C0 range", std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"DEL", "x\x7fy", R"("x\u007fy")"},
      {"non-ASCII UTF-8, unchanged", "\xc3\xa9\xe7\x94\xbb", "\"\xc3\xa9\xe7\x94\xbb\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(jsonString(c.text), c.expected);
  }
}

TEST(ListerFormats, PlainAndJsonCarryTheSameDisplays) {
  // The second id is the largest 32-bit unsigned value, which would print as -1 if it passed
  // through a signed int. Its primary flag is left to the default, expected to be false.
  const std::vector<ListedDisplay> displays = {
      {.displayID = 66,
       .name = "DP-1",
       .x = 0,
       .y = 0,
       .width = 2560,
       .height = 1440,
       .primary = true},
      {.displayID = 4294967295u,
       .name = "a \"b\"",
       .x = 2560,
       .y = 360,
       .width = 1920,
       .height = 1080},
  };
  // The plain format keeps the quotes in a name as they are and marks only the primary display, by
  // a last word.
  EXPECT_EQ(plainListing(displays),
            "66 2560x1440+0+0 DP-1 primary\n"
            "4294967295 1920x1080+2560+360 a \"b\"\n");
  EXPECT_EQ(jsonListing(displays),
            "[\n"
            "  {\"id\": 66, \"name\": \"DP-1\", \"width\": 2560, \"height\": 1440, \"x\": 0, "
            "\"y\": 0, \"primary\": true},\n"
            "  {\"id\": 4294967295, \"name\": \"a \\\"b\\\"\", \"width\": 1920, \"height\": 1080, "
            "\"x\": 2560, \"y\": 360, \"primary\": false}\n"
            "]\n");
  // With no displays the plain listing has not even a line feed, while the JSON one is still a
  // complete array.
  EXPECT_EQ(plainListing({}), "");
  EXPECT_EQ(jsonListing({}), "[]\n");
}

TEST(ListerCommandLine, AcceptsNothingButItsOptionsAlone) {
  struct Case {
    const char* description;
    std::vector<std::string> arguments;  // after the program name
    ListerCommandLine expected;
  };
  const std::vector<Case> cases = {
      {"none: the plain list", {}, ListRequest{}},
      {"--json", {"--json"}, ListRequest{.format = ListFormat::json}},
      {"--help", {"--help"}, ListerHelpRequest{}},
      {"--version", {"--version"}, ListerVersionRequest{}},
      {"an unknown option", {"--all"}, InvalidListerArguments{}},
      {"a display number", {"66"}, InvalidListerArguments{}},
      {"an empty argument", {""}, InvalidListerArguments{}},
      {"an option twice", {"--json", "--json"}, InvalidListerArguments{}},
      {"two options", {"--json", "--help"}, InvalidListerArguments{}},
      {"a prefix of an option", {"--js"}, InvalidListerArguments{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The program name comes first, as in argv, so the case without arguments still passes one
    // element.
    std::vector<std::string> arguments = {"talvenor-list-displays"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ListerCommandLine parsed = checkListerArguments(arguments);
    // The index says which alternative is held. Asserting it ends the test before std::get could
    // throw on a different one.
    ASSERT_EQ(parsed.index(), c.expected.index());
    if (const auto* request = std::get_if<ListRequest>(&parsed)) {
      EXPECT_EQ(request->format, std::get<ListRequest>(c.expected).format);
    }
  }
}

}  // namespace
}  // namespace talvenor::tools
