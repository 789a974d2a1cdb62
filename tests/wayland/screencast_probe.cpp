/*
 * Plays the part of an application that asks the desktop portal for a screen cast, over an sd-bus
 * connection to a given address. For each request expectResponse first subscribes to the Response
 * signal, then send makes the call and checks the returned handle, and awaitResponse runs the bus
 * until the signal has come. All requests share pending_, so only one can be under way at a time.
 * selectMonitor has to succeed in making a session before sendStart, and awaitStart then collects
 * the answer; the destructor closes the session.
 */
#include "screencast_probe.h"

#include <algorithm>
#include <utility>

namespace talvenor::testing {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* screenCast = "org.freedesktop.portal.ScreenCast";

constexpr std::uint32_t monitorSource = 1;
constexpr std::uint32_t cursorHidden = 1;
// Asks the portal for a grant that outlives the session, for which Start's results can carry a
// restore_token.
constexpr std::uint32_t persistUntilRevoked = 2;

// The portal names a request after its caller's unique name: ":1.42" becomes "1_42".
std::string requestPath(const std::string& uniqueName, const std::string& token) {
  // Without a colon rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept. For
  // ":1.42" and the token "talvenor_probe3" the path ends in "/request/1_42/talvenor_probe3".
  std::string sender = uniqueName.substr(uniqueName.rfind(':') + 1);
  // D-Bus object paths allow no dots.
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(portalPath) + "/request/" + sender + "/" + token;
}

// Reads an "(ii)" variant.
bool readPair(sd_bus_message* m, std::int32_t* a, std::int32_t* b) {
  return sd_bus_message_read(m, "v", "(ii)", a, b) >= 0;
}

// Reads Start's "streams", a(ua{sv}), from inside its variant.
bool readStreams(sd_bus_message* m, std::vector<PortalStream>* streams) {
  if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") < 0) return false;
  if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") < 0) return false;
  for (;;) {
    // A result of 0 means the array has no more entries, a negative one that the message does not
    // have this form. The inner loop over the properties tells its end the same way.
    const int entered = sd_bus_message_enter_container(m, 'r', "ua{sv}");
    if (entered < 0) return false;
    if (entered == 0) break;
    // Made anew for each entry, so a stream without a position or size keeps the defaults and does
    // not inherit the values of the one before.
    PortalStream stream;
    if (sd_bus_message_read(m, "u", &stream.node) < 0) return false;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
    for (;;) {
      const int entry = sd_bus_message_enter_container(m, 'e', "sv");
      if (entry < 0) return false;
      if (entry == 0) break;
      const char* key = nullptr;
      if (sd_bus_message_read(m, "s", &key) < 0) return false;
      const std::string name = key;
      bool ok = true;
      if (name == "position") {
        ok = readPair(m, &stream.x, &stream.y);
      } else if (name == "size") {
        ok = readPair(m, &stream.width, &stream.height);
      } else {
        // An unknown property still has to be read past: sd-bus refuses to leave a container with
        // unread contents.
        ok = sd_bus_message_skip(m, "v") >= 0;
      }
      if (!ok || sd_bus_message_exit_container(m) < 0) return false;
    }
    // Leaves the property array first and then the struct, the reverse of the order they were
    // entered in. The return below does the same for the stream array and its variant.
    if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) {
      return false;
    }
    streams->push_back(stream);
  }
  return sd_bus_message_exit_container(m) >= 0 && sd_bus_message_exit_container(m) >= 0;
}

// The Response signal's (u response, a{sv} results); CreateSession's session handle aside.
bool readResponse(sd_bus_message* m, PortalResponse* response, std::string* sessionHandle) {
  // The fields have to be read in the order of the signature, so the code comes before the
  // results.
  if (sd_bus_message_read(m, "u", &response->code) < 0) return false;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  for (;;) {
    const int entry = sd_bus_message_enter_container(m, 'e', "sv");
    if (entry < 0) return false;
    if (entry == 0) break;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return false;
    const std::string name = key;
    const char* text = nullptr;
    bool ok = true;
    if (name == "streams") {
      ok = readStreams(m, &response->streams);
    } else if (name == "restore_token" || name == "session_handle") {
      ok = sd_bus_message_read(m, "v", "s", &text) >= 0;
      // text points into the message, which sd-bus owns, so it is copied into the chosen string
      // while the message is still there.
      if (ok) (name == "restore_token" ? response->restoreToken : *sessionHandle) = text;
    } else {
      ok = sd_bus_message_skip(m, "v") >= 0;
    }
    if (!ok || sd_bus_message_exit_container(m) < 0) return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// Appends one {sv} entry with a string value.
int appendString(sd_bus_message* m, const char* key, const std::string& value) {
  return sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
}

}  // namespace

std::unique_ptr<ScreenCastProbe> ScreenCastProbe::open(const std::string& busAddress,
                                                       std::string* failure) {
  auto bus = BusConnection::open(busAddress, failure);
  if (!bus) return nullptr;
  return std::make_unique<ScreenCastProbe>(std::move(bus));
}

ScreenCastProbe::~ScreenCastProbe() {
  if (sessionPath_.empty()) return;
  std::string ignored;
  // A destructor has nobody to report a failure to, so the outcome is dropped. bus_ is still
  // usable here, as members are destroyed only after this body.
  bus_->call(portalName, sessionPath_.c_str(), "org.freedesktop.portal.Session", "Close", &ignored);
}

// Prepares pending_ for one request and returns the handle_token to send with it. This has to come
// before the call itself, because the Response may arrive as soon as the portal has the request,
// and a signal nobody has subscribed to is lost.
std::optional<std::string> ScreenCastProbe::expectResponse(std::string* failure) {
  // The running number gives every request its own path, so a late Response to an earlier one is
  // not taken for this one's.
  const std::string token = "talvenor_probe" + std::to_string(nextToken_++);
  const std::string path = requestPath(bus_->uniqueName(), token);
  pending_.path = path;
  pending_.response.reset();
  pending_.parseFailure.clear();
  // sd-bus takes a plain function pointer, so the lambda captures nothing and gets pending_
  // through userdata. The subscription keeps that address, so pending_ must stay where it is as
  // long as the match is held.
  auto callback = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    auto* pending = static_cast<Pending*>(userdata);
    PortalResponse response;
    if (readResponse(m, &response, &pending->sessionHandle)) {
      pending->response = std::move(response);
    } else {
      pending->parseFailure = "a Response the probe cannot read";
      // An empty response is stored even so, because awaitResponse waits for a value; without it
      // an unreadable signal would look like a timeout. parseFailure tells the two apart.
      pending->response = PortalResponse{};
    }
    return 0;
  };
  sd_bus_slot* slot = nullptr;
  // No sender in the match: sd-bus would compare it with the signal's unique sender name.
  if (const int r =
          sd_bus_match_signal(bus_->get(), &slot, nullptr, path.c_str(),
                              "org.freedesktop.portal.Request", "Response", callback, &pending_);
      r < 0) {
    *failure = "cannot watch " + path + " for its Response";
    return std::nullopt;
  }
  // Taking the new slot also drops the match of an earlier request, if one is still held.
  pending_.match.reset(slot);
  return token;
}

bool ScreenCastProbe::send(sd_bus_message* request, std::string* failure) {
  const BusMessage reply = bus_->call(request, failure);
  if (!reply) return false;
  const char* handle = nullptr;
  // The subscription is on the path worked out beforehand. If the portal put the Request anywhere
  // else, its Response would never be seen, so this fails at once instead of running into the
  // timeout.
  if (sd_bus_message_read(reply.get(), "o", &handle) < 0 || pending_.path != handle) {
    *failure = std::string("the portal made the Request of ") + sd_bus_message_get_member(request) +
               " elsewhere than " + pending_.path;
    return false;
  }
  return true;
}

std::optional<PortalResponse> ScreenCastProbe::callAndAwait(sd_bus_message* request,
                                                            std::chrono::milliseconds timeout,
                                                            std::string* failure) {
  if (!send(request, failure)) return std::nullopt;
  return awaitResponse(timeout, failure);
}

std::optional<PortalResponse> ScreenCastProbe::awaitResponse(std::chrono::milliseconds timeout,
                                                             std::string* failure) {
  if (!bus_->processUntil(
          timeout, [&] { return pending_.response.has_value(); }, failure)) {
    *failure = "no Response from the portal: " + *failure;
    return std::nullopt;
  }
  // Dropped only once a Response is in. After a timeout the match stays until the next
  // expectResponse, so waiting again can still pick up a late answer.
  pending_.match.reset();
  if (!pending_.parseFailure.empty()) {
    *failure = pending_.parseFailure;
    return std::nullopt;
  }
  // A plain move would leave the optional engaged, and the next wait would end at once with a
  // moved-from response; exchange empties it.
  return std::exchange(pending_.response, std::nullopt);
}

// Makes two requests in turn, CreateSession and SelectSources, and timeout applies to the wait for
// each Response, so the two waits together can take twice as long. nullopt means that the exchange
// itself failed, with the reason in failure; a refusal by the portal comes back as a response with
// a code other than 0.
std::optional<PortalResponse> ScreenCastProbe::selectMonitor(
    const std::optional<std::string>& restoreToken, std::chrono::milliseconds timeout,
    std::string* failure) {
  auto token = expectResponse(failure);
  if (!token) return std::nullopt;
  BusMessage create = bus_->newCall(portalName, portalPath, screenCast, "CreateSession", failure);
  if (!create) return std::nullopt;
  // The same token can name both objects, since the portal keeps requests and sessions under
  // different paths.
  if (sd_bus_message_open_container(create.get(), 'a', "{sv}") < 0 ||
      appendString(create.get(), "handle_token", *token) < 0 ||
      appendString(create.get(), "session_handle_token", *token) < 0 ||
      sd_bus_message_close_container(create.get()) < 0) {
    *failure = "cannot build CreateSession";
    return std::nullopt;
  }
  auto created = callAndAwait(create.get(), timeout, failure);
  // Passes on either a failed exchange or the portal's refusal. sessionPath_ is set only past this
  // point, so a refused CreateSession does not put a new session there.
  if (!created || created->code != 0) return created;
  sessionPath_ = pending_.sessionHandle;

  // SelectSources is a request of its own and needs a new token and a new subscription; the first
  // was dropped when its Response came.
  token = expectResponse(failure);
  if (!token) return std::nullopt;
  BusMessage select = bus_->newCall(portalName, portalPath, screenCast, "SelectSources", failure);
  if (!select) return std::nullopt;
  // From here each step runs only while r is not negative, so the first error is kept and one
  // check at the end covers them all.
  int r = sd_bus_message_append(select.get(), "o", sessionPath_.c_str());
  if (r >= 0) r = sd_bus_message_open_container(select.get(), 'a', "{sv}");
  if (r >= 0) r = appendString(select.get(), "handle_token", *token);
  if (r >= 0) {
    // Each {sv} takes three arguments: the key, the signature of its value and the value. The
    // compiler does not check these, so their types have to match the signatures; "b" is read as
    // an int.
    r = sd_bus_message_append(select.get(), "{sv}{sv}{sv}{sv}", "types", "u", monitorSource,
                              "multiple", "b", 0, "cursor_mode", "u", cursorHidden, "persist_mode",
                              "u", persistUntilRevoked);
  }
  // The key is left out when there is no token, rather than sent with an empty value.
  if (r >= 0 && restoreToken) r = appendString(select.get(), "restore_token", *restoreToken);
  if (r >= 0) r = sd_bus_message_close_container(select.get());
  if (r < 0) {
    *failure = "cannot build SelectSources";
    return std::nullopt;
  }
  return callAndAwait(select.get(), timeout, failure);
}

// Returns as soon as the portal has taken the request, without waiting for its Response, so the
// caller can act in between. No other request may be made before awaitStart, as it would overwrite
// pending_.
bool ScreenCastProbe::sendStart(std::string* failure) {
  if (sessionPath_.empty()) {
    *failure = "Start before a session was made";
    return false;
  }
  const auto token = expectResponse(failure);
  if (!token) return false;
  BusMessage start = bus_->newCall(portalName, portalPath, screenCast, "Start", failure);
  if (!start) return false;
  int r = sd_bus_message_append(start.get(), "os", sessionPath_.c_str(), "");
  if (r >= 0) r = sd_bus_message_open_container(start.get(), 'a', "{sv}");
  if (r >= 0) r = appendString(start.get(), "handle_token", *token);
  if (r >= 0) r = sd_bus_message_close_container(start.get());
  if (r < 0) {
    *failure = "cannot build Start";
    return false;
  }
  return send(start.get(), failure);
}

std::optional<PortalResponse> ScreenCastProbe::awaitStart(std::chrono::milliseconds timeout,
                                                          std::string* failure) {
  // Relies on the subscription that sendStart left in pending_. Without one no Response can
  // arrive, and the call ends only at the timeout or on a bus failure.
  return awaitResponse(timeout, failure);
}

}  // namespace talvenor::testing
