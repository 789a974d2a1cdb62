#pragma once

// The desktop portal's grants, kept between runs: the restore token of the last screen-cast
// session of each display, so that the portal's dialog is answered once per monitor. The
// platform layer's own state, in the user's state folder ($XDG_STATE_HOME, else
// ~/.local/state), in a folder of the tool's, one file a display, readable by the user alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace talvenor::platform::portal {

class RestoreTokens {
 public:
  // Where the environment says the user's state goes; no folder (nothing kept) when neither
  // XDG_STATE_HOME nor HOME gives an absolute path.
  static RestoreTokens fromEnvironment();
  // Kept in `folder` itself, for tests.
  explicit RestoreTokens(std::optional<std::string> folder) : folder_(std::move(folder)) {}

  // The token kept for the display, if one is kept and it reads as a token: anything else in
  // the file (or a file that is not a regular file of the user's) counts as none.
  std::optional<std::string> load(std::uint32_t displayID) const;
  // Replaces the display's token, atomically; the folder is made (0700) as needed and the file
  // is 0600. An error names the file.
  Status store(std::uint32_t displayID, std::string_view token) const;
  // Drops the display's token; nothing when there is none.
  void forget(std::uint32_t displayID) const;

  const std::optional<std::string>& folder() const { return folder_; }

 private:
  std::optional<std::string> pathFor(std::uint32_t displayID) const;

  std::optional<std::string> folder_;
};

// Whether `token` may be sent to the portal and kept: 1 to 256 bytes of printable ASCII. The
// portal's own are UUIDs.
bool isPlausibleToken(std::string_view token);

}  // namespace talvenor::platform::portal
