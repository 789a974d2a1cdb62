#include "backends/wayland/portal/restore_tokens.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/printable_text.h"
#include "base/scoped_handle.h"
#include "platform/wait.h"

namespace talvenor::platform::portal {

using base::Error;
using base::okStatus;
using base::printableText;
using base::Result;
using base::Status;
using base::UniqueFd;
namespace {

constexpr char toolFolder[] = "talvenor-screen-capture";
constexpr char tokenSuffix[] = ".token";
constexpr char lockSuffix[] = ".lock";
// The text form of a UUID: 8-4-4-4-12 hexadecimal digits.
constexpr std::size_t tokenLength = 36;
// Between tries for a lock another start holds: it holds it for a few portal round trips.
constexpr std::chrono::milliseconds lockRetry{10};

std::optional<std::string> absolutePath(const char* value) {
  // The base-directory rules: a relative path is invalid and ignored.
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Makes the folder `path` and any missing folder above it, each 0700 as the base-directory
// rules ask; true when it is a folder now.
bool ensureFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string describeFailure(const std::string& what, const std::string& path, int error) {
  return "Could not " + what + " " + printableText(path) + ": " + std::strerror(error) + ".";
}

}  // namespace

bool isPortalToken(std::string_view token) {
  if (token.size() != tokenLength) return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

RestoreTokens RestoreTokens::fromEnvironment() {
  if (auto state = absolutePath(std::getenv("XDG_STATE_HOME"))) {
    return RestoreTokens(*state + "/" + toolFolder);
  }
  if (auto home = absolutePath(std::getenv("HOME"))) {
    return RestoreTokens(*home + "/.local/state/" + toolFolder);
  }
  return RestoreTokens(std::nullopt);
}

std::optional<std::string> RestoreTokens::pathFor(std::uint32_t displayID,
                                                  const char* suffix) const {
  if (!folder_) return std::nullopt;
  return *folder_ + "/screencast-" + std::to_string(displayID) + suffix;
}

Result<TokenLock> RestoreTokens::lock(std::uint32_t displayID,
                                      const std::atomic<bool>& stopRequested, int wakeFd,
                                      std::chrono::milliseconds limit) const {
  const auto path = pathFor(displayID, lockSuffix);
  if (!path || !ensureFolders(*folder_)) return TokenLock();
  // The lock file stays: removing it would let a later start lock a new file while an earlier
  // one still holds the old.
  UniqueFd file(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return TokenLock();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return TokenLock(std::move(file));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return TokenLock();  // a file system without locks
    if (stopRequested.load(std::memory_order_acquire)) {
      return Error{"The screen cast was stopped before it started."};
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return Error{"Another start of this display's capture held its kept grant for more than " +
                   std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
                   " seconds."};
    }
    // Another start holds it; a stop request ends the wait at once.
    pollfd wake[] = {{wakeFd, POLLIN, 0}};
    const auto wait = std::min<std::chrono::steady_clock::duration>(left, lockRetry);
    static_cast<void>(waitForDescriptors(wake, DispatchClock::now() + wait));
  }
}

std::optional<std::string> RestoreTokens::load(std::uint32_t displayID) const {
  const auto path = pathFor(displayID, tokenSuffix);
  if (!path) return std::nullopt;
  // Not through a link, and only a small regular file of this user's: someone else's file is
  // never sent to the portal as ours.
  UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid() || status.st_size > static_cast<off_t>(tokenLength + 1)) {
    return std::nullopt;
  }
  char text[tokenLength + 2];
  std::size_t length = 0;
  while (length < sizeof text) {
    const ssize_t got = ::read(file.get(), text + length, sizeof text - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  std::string_view token(text, length);
  if (!token.empty() && token.back() == '\n') token.remove_suffix(1);
  if (!isPortalToken(token)) return std::nullopt;
  return std::string(token);
}

Status RestoreTokens::store(std::uint32_t displayID, std::string_view token) const {
  const auto path = pathFor(displayID, tokenSuffix);
  if (!path) return okStatus();  // nowhere to keep it: the dialog comes again next time
  if (!isPortalToken(token))
    return Error{"The desktop portal gave a restore token that cannot be kept."};
  if (!ensureFolders(*folder_)) return Error{describeFailure("make the folder", *folder_, errno)};

  const std::string temporary = *path + ".new";
  ::unlink(temporary.c_str());
  UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return Error{describeFailure("create", temporary, errno)};
  std::string line(token);
  line += '\n';
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t put = ::write(file.get(), line.data() + written, line.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      const int error = put < 0 ? errno : EIO;
      ::unlink(temporary.c_str());
      return Error{describeFailure("write", temporary, error)};
    }
    written += static_cast<std::size_t>(put);
  }
  if (::fsync(file.get()) != 0 || ::rename(temporary.c_str(), path->c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return Error{describeFailure("keep", *path, error)};
  }
  return okStatus();
}

void RestoreTokens::forget(std::uint32_t displayID) const {
  if (const auto path = pathFor(displayID, tokenSuffix)) ::unlink(path->c_str());
}

}  // namespace talvenor::platform::portal
