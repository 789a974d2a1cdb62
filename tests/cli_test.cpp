// The command line as the parent sees it: standard output, standard error and exit status.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/synthetic_tool.h"
#include "support/tool_contract.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;

const std::string& invalid = contract::invalidArguments;
// The synthetic service offers no display with this identifier, so a request that passes the
// check ends with the missing-display report instead.
const std::string& accepted = contract::displayMissing;

struct CliCase {
  const char* description;
  std::vector<std::string> arguments;
  std::string out;
  std::string err;
  int status;
};

TEST(CommandLineFromOutsideTest, AnswersEachArgumentVector) {
  const std::string& version = contract::versionLine;
  const CliCase cases[] = {
      {"version", {"--version"}, version, "", 0},
      {"no arguments", {}, "", invalid, 1},
      {"version and more", {"--version", "x"}, "", invalid, 1},
      {"version in capitals", {"--VERSION"}, "", invalid, 1},
      {"short version", {"-v"}, "", invalid, 1},
      {"version abbreviated", {"--vers"}, "", invalid, 1},
      {"three arguments", {"1", "30", "1920"}, "", invalid, 1},
      {"plain request", {"1", "30", "1920", "1080"}, "", accepted, 1},
      {"plus signs", {"+1", "+30", "+1920", "+1080"}, "", accepted, 1},
      {"leading zeros", {"0001", "030", "01920", "001080"}, "", accepted, 1},
      {"minus zero display", {"-0", "60", "2", "2"}, "", accepted, 1},
      {"minus double zero display", {"-00", "60", "2", "2"}, "", accepted, 1},
      {"negative display", {"-1", "60", "2", "2"}, "", invalid, 1},
      {"highest display", {"4294967295", "60", "2", "2"}, "", accepted, 1},
      {"display past 32 bits", {"4294967296", "60", "2", "2"}, "", invalid, 1},
      {"25 fps", {"1", "25", "1920", "1080"}, "", invalid, 1},
      {"fps with a decimal point", {"1", "30.0", "1920", "1080"}, "", invalid, 1},
      {"fps after a blank", {"1", " 30", "1920", "1080"}, "", invalid, 1},
      {"fps before a blank", {"1", "30 ", "1920", "1080"}, "", invalid, 1},
      {"fps in other digits", {"1", "\xD9\xA3\xD9\xA0", "1920", "1080"}, "", invalid, 1},
      {"odd width", {"1", "30", "1921", "1080"}, "", invalid, 1},
      {"zero width", {"1", "30", "0", "1080"}, "", invalid, 1},
      {"negative width", {"1", "30", "-1920", "1080"}, "", invalid, 1},
      {"width above 8192", {"1", "30", "8194", "2"}, "", invalid, 1},
      {"smallest frame", {"1", "30", "2", "2"}, "", accepted, 1},
      {"widest frame", {"1", "30", "8192", "2"}, "", accepted, 1},
      {"48 MiB frame", {"1", "30", "8192", "4096"}, "", accepted, 1},
      {"just under 64 MiB", {"1", "30", "8192", "5460"}, "", accepted, 1},
      {"just over 64 MiB", {"1", "30", "8192", "5462"}, "", invalid, 1},
      {"square 8192", {"1", "30", "8192", "8192"}, "", invalid, 1},
      {"width past 64 bits", {"1", "30", "99999999999999999999", "1080"}, "", invalid, 1},
      {"empty display", {"", "30", "1920", "1080"}, "", invalid, 1},
      {"five arguments", {"1", "30", "1920", "1080", "1"}, "", invalid, 1},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.description);
    const RunResult run = runToEnd(TALVENOR_SYNTHETIC_TOOL, c.arguments, 10s,
                                   {.environment = syntheticScenario("no-displays")});
    ASSERT_TRUE(run.exit.has_value());
    ASSERT_TRUE(run.exit->exited);
    EXPECT_EQ(run.exit->exitCode, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// Built for a system without a backend, a valid request ends with the permission report and
// the README catalogue's one sentence; the command line is still checked first.
TEST(CommandLineFromOutsideTest, WithoutABackendEveryRequestEndsWithTheCataloguesLine) {
  const CliCase cases[] = {
      {"a request",
       {"1", "30", "1920", "1080"},
       "",
       contract::permissionDenied("No screen-capture service is available on this system."),
       1},
      {"invalid arguments", {"1", "25", "1920", "1080"}, "", invalid, 1},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.description);
    const RunResult run = runToEnd(TALVENOR_UNAVAILABLE_TOOL, c.arguments, 10s);
    ASSERT_TRUE(run.exit.has_value());
    ASSERT_TRUE(run.exit->exited);
    EXPECT_EQ(run.exit->exitCode, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(CommandLineFromOutsideTest, VersionLineReachesAFileWhole) {
  // Buffered output must still be flushed by the exit when it is not a terminal or pipe.
  const std::string path = ::testing::TempDir() + "version.txt";
  const RunResult run = runToEnd(TALVENOR_SYNTHETIC_TOOL, {"--version"}, 10s, {.stdoutPath = path});
  ASSERT_TRUE(run.exit && run.exit->exited);
  EXPECT_EQ(run.exit->exitCode, 0);
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  char buffer[64] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  EXPECT_EQ(std::string(buffer, n), contract::versionLine);
}

TEST(CommandLineFromOutsideTest, VersionLineThatCannotBeWrittenEndsWithOne) {
  struct Case {
    const char* description;
    std::string shellRedirection;  // applied to the tool by /bin/sh before it runs
    std::optional<std::string> stdoutPath;
  };
  const Case cases[] = {
      {"on /dev/full, the write fails with ENOSPC", "", "/dev/full"},
      {"closed", ">&-", std::nullopt},
      {"open for reading only, the write fails with EBADF", "1</dev/null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const RunResult run = runToEnd(
        "/bin/sh", {"-c", "exec \"$0\" --version " + c.shellRedirection, TALVENOR_SYNTHETIC_TOOL},
        10s, {.stdoutPath = c.stdoutPath});
    ASSERT_TRUE(run.exit && run.exit->exited);
    EXPECT_EQ(run.exit->exitCode, 1);
    // The version request has no message of its own; the status alone tells.
    EXPECT_EQ(run.err, "");
  }
}

TEST(CommandLineFromOutsideTest, ReportWithStandardErrorClosedStillEndsWithOne) {
  // The report goes nowhere else instead: not to standard output, nor to a descriptor that
  // took number 2.
  struct Case {
    const char* description;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"invalid arguments", {"1", "25", "64", "64"}},
      {"a failed start", {"1", "30", "64", "64"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::string> arguments = {"-c", R"(exec "$0" "$@" 2>&-)", TALVENOR_SYNTHETIC_TOOL};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult run =
        runToEnd("/bin/sh", arguments, 10s, {.environment = syntheticScenario("no-displays")});
    ASSERT_TRUE(run.exit && run.exit->exited);
    EXPECT_EQ(run.exit->exitCode, 1);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace talvenor::testing
