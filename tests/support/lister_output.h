#pragma once

// Reading what talvenor-list-displays prints, for the tests of every backend: its plain lines'
// identifiers, and its JSON read back by jq (a JSON parser of its own, not ours) into the plain
// format, so one comparison checks both formats against each other.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace talvenor::testing {

// The displayID at the start of each line of the plain format.
inline std::vector<std::uint32_t> listedIdentifiers(const std::string& plain) {
  std::vector<std::uint32_t> identifiers;
  std::istringstream lines(plain);
  for (std::string line; std::getline(lines, line);) {
    identifiers.push_back(static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 10)));
  }
  return identifiers;
}

// The JSON listing as jq reads it, each object written as the plain format's line. nullopt,
// with jq's reason in `failure`, when the text is not JSON, not an array of objects, or an
// object lacks a member, has one more, or has one of another type.
inline std::optional<std::string> plainFromJson(const std::string& json, std::string* failure) {
  char path[] = "/tmp/talvenor-lister-json-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    *failure = "no temporary file";
    return std::nullopt;
  }
  ::close(fd);
  std::ofstream(path, std::ios::binary) << json;
  constexpr const char* filter = R"jq(
    if type != "array" then error("not an array") else .[] end
    | if type != "object" then error("not an object: \(.)")
      elif (keys | sort) != ["height", "id", "name", "primary", "width", "x", "y"]
        then error("members \(keys)")
      elif ([.id, .width, .height, .x, .y] | map(type) | unique) != ["number"]
        then error("a number is not: \(.)")
      elif (.name | type) != "string" then error("name is no string: \(.)")
      elif (.primary | type) != "boolean" then error("primary is no boolean: \(.)")
      else "\(.id) \(.width)x\(.height)+\(.x)+\(.y) \(.name)\(if .primary then " primary" else "" end)"
      end)jq";
  const RunResult run = runToEnd("/usr/bin/jq", {"-r", filter, path}, std::chrono::seconds(10));
  ::unlink(path);
  if (!run.exit || !run.exit->exited || run.exit->exitCode != 0) {
    *failure = "jq refused the listing: " + run.err;
    return std::nullopt;
  }
  return run.out;
}

// The lister run with --json in the same session as `plain` was printed: it ends with 0 and
// nothing on standard error, and its JSON says what the plain lines say.
inline void expectJsonListsTheSame(const std::string& lister, const std::string& plain,
                                   const ChildOptions& session) {
  const RunResult json = runToEnd(lister, {"--json"}, std::chrono::seconds(10), session);
  ASSERT_TRUE(json.exit);
  EXPECT_EQ(json.exit->exitCode, 0) << json.err;
  EXPECT_EQ(json.err, "");
  std::string failure;
  EXPECT_EQ(plainFromJson(json.out, &failure), plain) << failure << "\n" << json.out;
}

}  // namespace talvenor::testing
