#pragma once

// The desktop portal's grants, kept between runs: the restore token of the last screen-cast
// session of each display, so that the portal's dialog is answered once per monitor. The
// platform layer's own state, in the user's state folder ($XDG_STATE_HOME, else
// ~/.local/state), in a folder of the tool's, one file a display, readable by the user alone,
// and beside it a lock file a display that one start at a time holds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/scoped_handle.h"

namespace talvenor::platform::portal {

// A display's kept grant taken by one start: the portal spends a token when a session selects
// sources and writes it again at Start, so two starts that used one token at once would leave one
// of them without its grant. Released (the flock ends with the descriptor) when destroyed.
class TokenLock {
 public:
  TokenLock() = default;  // holds nothing: there is nowhere to keep grants
  explicit TokenLock(base::UniqueFd file) : file_(std::move(file)) {}
  bool held() const { return file_.valid(); }

 private:
  base::UniqueFd file_;
};

class RestoreTokens {
 public:
  // Where the environment says the user's state goes; no folder (nothing kept) when neither
  // XDG_STATE_HOME nor HOME gives an absolute path.
  static RestoreTokens fromEnvironment();
  // Kept in `folder` itself, for tests.
  explicit RestoreTokens(std::optional<std::string> folder) : folder_(std::move(folder)) {}

  // Waits, at most `limit`, until no other start holds the display's grant, and takes it. An
  // error when `stopRequested` is set first (`wakeFd`, when not -1, becomes readable then) or
  // the limit passes; a lock that holds nothing when there is no folder, or no lock file can be
  // made there (no token can be kept there either).
  base::Result<TokenLock> lock(std::uint32_t displayID, const std::atomic<bool>& stopRequested,
                               int wakeFd, std::chrono::milliseconds limit) const;
  // The token kept for the display, if one is kept and it has the portal's form: anything else
  // in the file (or a file that is not a regular file of the user's) counts as none.
  std::optional<std::string> load(std::uint32_t displayID) const;
  // Replaces the display's token, atomically; the folder is made (0700) as needed and the file
  // is 0600. An error names the file.
  base::Status store(std::uint32_t displayID, std::string_view token) const;
  // Drops the display's token; nothing when there is none.
  void forget(std::uint32_t displayID) const;

  const std::optional<std::string>& folder() const { return folder_; }

 private:
  std::optional<std::string> pathFor(std::uint32_t displayID, const char* suffix) const;

  std::optional<std::string> folder_;
};

// Whether `token` has the form of the portal's restore tokens, the only one worth sending and
// keeping: a UUID in its 36-character text form, lowercase. xdg-desktop-portal makes its tokens
// with GLib's g_uuid_string_random and refuses any text that is not a UUID at SelectSources.
bool isPortalToken(std::string_view token);

}  // namespace talvenor::platform::portal
