/*
 * Keeps one short text token per display in a file under the user's state folder, and treats
 * whatever it cannot vouch for as no token at all. The folder is settled once, from the
 * environment, and each operation derives its file path from it; without a folder, loading finds
 * nothing while storing and forgetting do nothing. The same plausibility check guards both
 * directions, so a token that was stored also passes when read back. Nothing here takes a lock:
 * the capture start holds the display's lock from load until store or forget.
 */
#include "platform/portal/restore_tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/printable_text.h"
#include "platform/scoped_handle.h"

namespace talvenor::platform::portal {
namespace {

constexpr char toolFolder[] = "talvenor-screen-capture";
constexpr std::size_t longestToken = 256;

std::optional<std::string> absolutePath(const char* value) {
  // The base-directory rules: a relative path is invalid and ignored.
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Makes the folder `path` and any missing folder above it, each 0700 as the base-directory
// rules ask; true when it is a folder now.
bool ensureFolders(const std::string& path) {
  // Searching from index 1 skips the root slash. For "/a/b" the prefixes are "/a", then "/a/b"
  // once no slash is left and substr takes the whole path.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // EEXIST also comes back for a plain file of that name, so only this check proves that the path
  // ends in a folder.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string describeFailure(const std::string& what, const std::string& path, int error) {
  return "Could not " + what + " " + printableText(path) + ": " + std::strerror(error) + ".";
}

}  // namespace

bool isPlausibleToken(std::string_view token) {
  if (token.empty() || token.size() > longestToken) return false;
  for (const char c : token) {
    // Space and control characters fall below the range, so a token never contains the newline
    // that ends its line in the file.
    if (c < 0x21 || c > 0x7e) return false;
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

std::optional<std::string> RestoreTokens::pathFor(std::uint32_t displayID) const {
  if (!folder_) return std::nullopt;
  return *folder_ + "/screencast-" + std::to_string(displayID) + ".token";
}

std::optional<std::string> RestoreTokens::load(std::uint32_t displayID) const {
  const auto path = pathFor(displayID);
  if (!path) return std::nullopt;
  // Not through a link, and only a small regular file of this user's: someone else's file is
  // never sent to the portal as ours.
  UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid() || status.st_size > static_cast<off_t>(longestToken + 1)) {
    return std::nullopt;
  }
  // One byte more than the largest accepted file (256 plus a newline): if the file grows after
  // fstat, a full 258 bytes leave at least 257 after the newline is cut, and the token is refused.
  char text[longestToken + 2];
  std::size_t length = 0;
  while (length < sizeof text) {
    const ssize_t got = ::read(file.get(), text + length, sizeof text - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  std::string_view token(text, length);
  if (!token.empty() && token.back() == '\n') token.remove_suffix(1);
  if (!isPlausibleToken(token)) return std::nullopt;
  return std::string(token);
}

Status RestoreTokens::store(std::uint32_t displayID, std::string_view token) const {
  const auto path = pathFor(displayID);
  if (!path) return okStatus();  // nowhere to keep it: the dialog comes again next time
  if (!isPlausibleToken(token))
    return Error{"The desktop portal gave a restore token that cannot be kept."};
  if (!ensureFolders(*folder_)) return Error{describeFailure("make the folder", *folder_, errno)};

  // In the same folder as the target, since rename cannot cross file systems. A leftover from an
  // interrupted store is removed first, or O_EXCL would refuse to create the file.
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
      // A write that returns 0 sets no errno, so EIO stands in.
      const int error = put < 0 ? errno : EIO;
      ::unlink(temporary.c_str());
      return Error{describeFailure("write", temporary, error)};
    }
    written += static_cast<std::size_t>(put);
  }
  // Synced before the rename, so the final name does not come to stand for contents not yet on
  // disk.
  if (::fsync(file.get()) != 0 || ::rename(temporary.c_str(), path->c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return Error{describeFailure("keep", *path, error)};
  }
  return okStatus();
}

void RestoreTokens::forget(std::uint32_t displayID) const {
  if (const auto path = pathFor(displayID)) ::unlink(path->c_str());
}

}  // namespace talvenor::platform::portal
