/*
 * Runs the decimal parser and the argument checker over tables of texts and expected outcomes.
 * parseDecimal reads every text twice, as an unsigned 32-bit and as a signed 64-bit number,
 * because sign and range depend on the type asked for. checkArguments gets a whole argument vector
 * with the program name in front, and its variant must hold either a CaptureRequest with the four
 * values or InvalidArguments. No process is started here.
 */
#include "process/command_line.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace talvenor {
namespace {

// The rule is one optional sign, then at least one ASCII digit and nothing after it. Range is
// judged by value, not by length: 34 characters of zeros and 42 still give 42, while 4294967296 is
// refused at 32 bits and read at 64. An unsigned type takes "-0", whose value fits, but not "-7".
TEST(ParseDecimalTest, FollowsTheDecimalRule) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> asUnsigned;
    std::optional<std::int64_t> asSigned;
  };
  constexpr auto none = std::nullopt;
  const Case cases[] = {
      {"", none, none},
      {"+", none, none},
      {"-", none, none},
      {"0", 0u, 0},
      {"-0", 0u, 0},
      {"-000", 0u, 0},
      {"+7", 7u, 7},
      {"-7", none, -7},
      {"0000000000000000000000000000000042", 42u, 42},
      {"4294967295", 4294967295u, 4294967295},
      {"4294967296", none, 4294967296},
      {"9223372036854775807", none, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", none, none},
      {"-9223372036854775808", none, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", none, none},
      {"99999999999999999999", none, none},
      {"184467440737095516160", none, none},  // wraps to 0 in 64 bits if unchecked
      {"+-1", none, none},
      {"--1", none, none},
      {" 1", none, none},
      {"1 ", none, none},
      {"1\n", none, none},
      {"\t1", none, none},
      {"1,000", none, none},
      {"1_000", none, none},
      {"1.0", none, none},
      {"1e3", none, none},
      {"0x1F", none, none},
      {"\xD9\xA3", none, none},      // ARABIC-INDIC DIGIT THREE
      {"\xEF\xBC\x93", none, none},  // FULLWIDTH DIGIT THREE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(parseDecimal<std::uint32_t>(c.text), c.asUnsigned);
    EXPECT_EQ(parseDecimal<std::int64_t>(c.text), c.asSigned);
  }
  // The explicit length keeps the NUL in the text; built from a plain C string, the view would end
  // before it and read as a valid 1.
  EXPECT_EQ(parseDecimal<std::int64_t>(std::string_view("1\0", 2)), std::nullopt);
}

TEST(CheckArgumentsTest, ReadsTheFourValues) {
  struct Case {
    std::vector<std::string> arguments;
    CaptureRequest expected;
  };
  // A frame takes width * height * 3 / 2 bytes. 6188x7230 gives 67,108,860, four bytes under 64
  // MiB.
  const Case cases[] = {
      {{"1", "30", "1920", "1080"}, {1, 30, 1920, 1080}},
      {{"+1", "+30", "+1920", "+1080"}, {1, 30, 1920, 1080}},
      {{"0001", "030", "01920", "001080"}, {1, 30, 1920, 1080}},
      {{"-0", "60", "2", "2"}, {0, 60, 2, 2}},
      {{"-00", "60", "2", "2"}, {0, 60, 2, 2}},
      {{"4294967295", "60", "2", "2"}, {4294967295u, 60, 2, 2}},
      {{"1", "30", "8192", "2"}, {1, 30, 8192, 2}},
      {{"1", "30", "8192", "4096"}, {1, 30, 8192, 4096}},
      {{"1", "30", "8192", "5460"}, {1, 30, 8192, 5460}},
      {{"1", "30", "6188", "7230"}, {1, 30, 6188, 7230}},  // the largest accepted area
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"talvenor-screen-capture"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1] + " " + c.arguments[2] + " " +
                 c.arguments[3]);
    const CommandLine outcome = checkArguments(arguments);
    // Must stop the test on failure, since std::get on another alternative would throw.
    ASSERT_TRUE(std::holds_alternative<CaptureRequest>(outcome));
    const auto& request = std::get<CaptureRequest>(outcome);
    EXPECT_EQ(request.displayID, c.expected.displayID);
    EXPECT_EQ(request.fps, c.expected.fps);
    EXPECT_EQ(request.width, c.expected.width);
    EXPECT_EQ(request.height, c.expected.height);
  }
}

TEST(CheckArgumentsTest, RejectsBadFrameSizes) {
  // 6190x7230 is one even step wider than the largest accepted area: 67,130,550 bytes, past 64
  // MiB.
  const std::vector<std::vector<std::string>> rejected = {
      {"1", "30", "1921", "1080"},
      {"1", "30", "1920", "1081"},
      {"1", "30", "0", "1080"},
      {"1", "30", "-1920", "1080"},
      {"1", "30", "8194", "2"},
      {"1", "30", "2", "8194"},
      {"1", "30", "8192", "5462"},
      {"1", "30", "8192", "8192"},
      {"1", "30", "6190", "7230"},
      {"1", "30", "1", "2"},
      {"1", "30", "-9223372036854775808", "2"},
      {"1", "-30", "2", "2"},
      {"1", "0", "2", "2"},
      {"1", "-0", "2", "2"},
  };
  for (const auto& values : rejected) {
    std::vector<std::string> arguments = {"talvenor-screen-capture"};
    arguments.insert(arguments.end(), values.begin(), values.end());
    SCOPED_TRACE(values[1] + " " + values[2] + " " + values[3]);
    EXPECT_TRUE(std::holds_alternative<InvalidArguments>(checkArguments(arguments)));
  }
}

}  // namespace
}  // namespace talvenor
