// The shared wording of stop descriptions: a reason from anywhere becomes part of one sentence
// with one full stop, and the display is named as the lister names it.

#include "platform/descriptions.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenor::platform {
namespace {

TEST(Descriptions, AReasonEndsTheSentenceWithOneFullStopHoweverItEnded) {
  const struct {
    const char* description;
    std::string reason;
    std::string stopped;  // the whole description of a stop for that reason
  } cases[] = {
      {"our own sentence", "The connection to PipeWire was lost.",
       "The connection to PipeWire was lost while capturing the display \"Meta-0\" (3715253869)."},
      {"a clause without a full stop", "The PipeWire stream ended",
       "The PipeWire stream ended while capturing the display \"Meta-0\" (3715253869)."},
      {"a library's text with blanks after its full stop", "Connection reset. \t",
       "Connection reset while capturing the display \"Meta-0\" (3715253869)."},
      {"a full stop already doubled", "Broken pipe..",
       "Broken pipe while capturing the display \"Meta-0\" (3715253869)."},
      {"full stops inside stay", "The bus named org.freedesktop.portal.Desktop went away.",
       "The bus named org.freedesktop.portal.Desktop went away while capturing the display "
       "\"Meta-0\" (3715253869)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(captureStopped(c.reason, "Meta-0", 3715253869u).localizedDescription, c.stopped);
  }
}

TEST(Descriptions, TheDisplayIsNamedAsTheListerNamesIt) {
  EXPECT_EQ(displayName("DP-1", 66), "the display \"DP-1\" (66)");
  // The largest identifier in decimal, as the lister prints it.
  EXPECT_EQ(displayGone("HEADLESS-2", 4294967295u).localizedDescription,
            "The display \"HEADLESS-2\" (4294967295) was disconnected or switched off.");
}

TEST(Descriptions, HexadecimalShowsLowerCaseDigitsWithZerosInFrontOnlyWhenAsked) {
  const struct {
    const char* description;
    std::uint32_t value;
    int minimumDigits;
    const char* text;
  } cases[] = {
      {"a mask, as short as it is", 0xf800, 1, "0xf800"},
      {"zero keeps one digit", 0, 1, "0x0"},
      {"the largest value", 0xffffffff, 1, "0xffffffff"},
      {"a format code of one byte shows all four", 0x1, 8, "0x00000001"},
      {"a format code that fills its digits", 0x42475241, 8, "0x42475241"},
      {"a value longer than asked is whole", 0x3ff00000, 4, "0x3ff00000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(hexadecimal(c.value, c.minimumDigits), c.text);
  }
}

}  // namespace
}  // namespace talvenor::platform
