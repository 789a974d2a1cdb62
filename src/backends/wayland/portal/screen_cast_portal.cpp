#include "backends/wayland/portal/screen_cast_portal.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <utility>

#include "base/printable_text.h"
#include "platform/descriptions.h"
#include "platform/wait.h"

namespace talvenor::platform::portal {

using base::Error;
using base::okStatus;
using base::printableText;
using base::Result;
using base::ScopedHandle;
using base::Status;
using base::UniqueFd;
namespace {

constexpr char portalName[] = "org.freedesktop.portal.Desktop";
constexpr char portalPath[] = "/org/freedesktop/portal/desktop";
constexpr char screenCastInterface[] = "org.freedesktop.portal.ScreenCast";
constexpr char requestInterface[] = "org.freedesktop.portal.Request";
constexpr char sessionInterface[] = "org.freedesktop.portal.Session";

// Limits a working desktop never comes near; past them the bus or the portal is stuck, and the
// start ends with a line instead of waiting for good. The bus answers its hello at once; the
// portal answers its methods at once, its first call too (the bus starts the portal for it),
// and answers the requests that show nothing (CreateSession, SelectSources) as quickly. Only
// Start waits for a person, in the dialog, and has no limit.
constexpr std::chrono::seconds helloLimit{5};
constexpr std::chrono::seconds replyLimit{10};
constexpr std::chrono::seconds responseLimit{10};
// Before the second CreateSession, when the portal refused the first: time for a backend that the
// bus has just started again to settle.
constexpr std::chrono::milliseconds restartPause{300};

// The portal's values.
constexpr std::uint32_t sourceTypeMonitor = 1;
constexpr std::uint32_t cursorModeHidden = 1;
constexpr std::uint32_t persistUntilRevoked = 2;
// Restore tokens and persist_mode came with version 4 of the interface.
constexpr std::uint32_t persistVersion = 4;

struct SlotTraits {
  static sd_bus_slot* invalidValue() noexcept { return nullptr; }
  static void free(sd_bus_slot* slot) noexcept { sd_bus_slot_unref(slot); }
};
using Slot = ScopedHandle<sd_bus_slot*, SlotTraits>;

using Message = ScopedHandle<sd_bus_message*, ScreenCastSession::MessageTraits>;

std::uint64_t monotonicUsec() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

std::string errnoText(int negative) { return std::strerror(negative < 0 ? -negative : negative); }

std::string seconds(std::chrono::seconds limit) {
  const auto count = limit.count();
  return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

// The session bus as sd-bus finds it: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
std::string sessionBusName() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return printableText(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    return printableText(std::string(runtime) + "/bus");
  }
  return "$XDG_RUNTIME_DIR/bus";
}

// A D-Bus error as the bus or the portal worded it, made one printable line.
std::string describe(const sd_bus_error* error) {
  if (!error || !sd_bus_error_is_set(error)) return "no reason given";
  std::string text = error->name ? error->name : "";
  if (error->message && *error->message) text += std::string(": ") + error->message;
  return printableText(text);
}

// Calls `visit(key)` for each entry of the a{sv} at the message's read position; `visit` reads
// the entry's variant or returns false to have it skipped.
int readDictionary(sd_bus_message* message, const std::function<bool(const std::string&)>& visit) {
  int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(message, "s", &key)) < 0) return r;
    if (!visit(key) && (r = sd_bus_message_skip(message, "v")) < 0) return r;
    if ((r = sd_bus_message_exit_container(message)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

// Reads a variant holding `expected` (a basic type's letter) into `out`; false when it holds
// another type, which is then left to be skipped.
template <class T>
bool readVariant(sd_bus_message* message, char expected, T* out) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(message, &type, &contents) < 0 || type != SD_BUS_TYPE_VARIANT ||
      !contents || contents[0] != expected || contents[1] != '\0') {
    return false;
  }
  const char signature[] = {expected, '\0'};
  return sd_bus_message_read(message, "v", signature, out) >= 0;
}

bool readPair(sd_bus_message* message, std::optional<std::int32_t>* first,
              std::optional<std::int32_t>* second) {
  std::int32_t a = 0;
  std::int32_t b = 0;
  if (sd_bus_message_read(message, "v", "(ii)", &a, &b) < 0) return false;
  *first = a;
  *second = b;
  return true;
}

// The streams of Start's results: a(ua{sv}). The first is the monitor asked for (multiple is
// false, so there is one).
int readStreams(sd_bus_message* message, std::optional<PortalStream>* stream) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(message, &type, &contents);
  if (r < 0) return r;
  if (type != SD_BUS_TYPE_VARIANT || !contents || std::strcmp(contents, "a(ua{sv})") != 0) {
    return -EBADMSG;
  }
  if ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "a(ua{sv})")) < 0 ||
      (r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "(ua{sv})")) < 0) {
    return r;
  }
  while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_STRUCT, "ua{sv}")) > 0) {
    PortalStream found;
    if ((r = sd_bus_message_read(message, "u", &found.node)) < 0) return r;
    r = readDictionary(message, [&](const std::string& key) {
      if (key == "position") return readPair(message, &found.x, &found.y);
      if (key == "size") return readPair(message, &found.width, &found.height);
      return false;
    });
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(message)) < 0) return r;
    if (!*stream) *stream = std::move(found);
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(message)) < 0) return r;
  return sd_bus_message_exit_container(message);
}

// The unique name as request and session paths spell it: ":1.42" is "1_42".
std::string senderPathElement(const char* uniqueName) {
  std::string element = uniqueName[0] == ':' ? uniqueName + 1 : uniqueName;
  for (char& c : element) {
    if (c == '.') c = '_';
  }
  return element;
}

}  // namespace

void BusTraits::free(sd_bus* bus) noexcept {
  // A flush first waits for the hello: on a bus that never answered it, that is for good.
  if (sd_bus_is_ready(bus) > 0) {
    sd_bus_flush_close_unref(bus);
  } else {
    sd_bus_close_unref(bus);
  }
}

void ScreenCastSession::MessageTraits::free(sd_bus_message* message) noexcept {
  sd_bus_message_unref(message);
}

struct ScreenCastSession::SlotHolder {
  Slot slot;
};

// A portal request: the method call that opens it, then the Response signal on its object,
// watched before the call goes out so that an answer cannot slip past.
class ScreenCastSession::Request {
 public:
  Request(ScreenCastSession& session, std::string token)
      : session_(session),
        path_(std::string(portalPath) + "/request/" + session.sender_ + "/" + token),
        token_(std::move(token)) {}

  const std::string& token() const { return token_; }

  // Sends `call` (built by the caller, with the request's handle_token in its options) and
  // waits for the Response: within `limit`, or with no deadline (nullopt) where a person may be
  // answering a dialog.
  Status send(const std::string& method, sd_bus_message* call,
              std::optional<std::chrono::seconds> limit) {
    sd_bus* bus = session_.bus_.get();
    sd_bus_slot* watch = nullptr;
    int r = sd_bus_match_signal_async(bus, &watch, nullptr, path_.c_str(), requestInterface,
                                      "Response", &Request::onResponse, nullptr, this);
    if (r < 0) return failure(method, "could not watch for its answer: " + errnoText(r));
    watch_.reset(watch);
    const std::string step = "ScreenCast." + method;
    // The reply's handle is the path asked for with handle_token.
    if (auto reply = session_.callMethod(
            call, step, [&](const std::string& why) { return failure(method, why); });
        !reply.ok()) {
      return reply.error();
    }
    if (Status waited = session_.waitFor([this] { return answered_ || !error_.empty(); }, limit,
                                         step, portalSilent(step, limit.value_or(responseLimit)));
        !waited.ok()) {
      return waited;
    }
    if (!error_.empty()) return failure(method, error_);
    switch (response_) {
      case 0:
        return okStatus();
      case 1:
        return Error{"The screen cast was cancelled in the desktop portal's dialog."};
      default:
        return Error{"The desktop portal refused the screen cast (" + method + " answered " +
                     std::to_string(response_) + ")."};
    }
  }

  // The Response's results, while the request lives: read them in `read`.
  sd_bus_message* results() const { return results_.get(); }
  // Whether the portal answered that it could not do what was asked (response 2).
  bool refused() const { return answered_ && response_ == 2; }

 private:
  static Error failure(const std::string& method, const std::string& why) {
    return Error{"The desktop portal's ScreenCast." + method + " failed: " + clause(why) + "."};
  }

  static int onResponse(sd_bus_message* signal, void* data, sd_bus_error*) {
    auto* self = static_cast<Request*>(data);
    std::uint32_t response = 2;
    if (sd_bus_message_read(signal, "u", &response) < 0) {
      self->error_ = "its answer could not be read";
      return 1;
    }
    self->response_ = response;
    self->results_.reset(sd_bus_message_ref(signal));
    self->answered_ = true;
    return 1;
  }

  ScreenCastSession& session_;
  std::string path_;
  std::string token_;
  Slot watch_;
  bool answered_ = false;
  std::uint32_t response_ = 2;
  std::string error_;
  Message results_;  // the Response signal, its read position after the response code
};

ScreenCastSession::ScreenCastSession(Key, BusConnection bus, StopSignal stop)
    : bus_(std::move(bus)), stop_(stop) {}

ScreenCastSession::~ScreenCastSession() { closeSession(); }

void ScreenCastSession::closeSession() {
  // A portal gone took its sessions along; a call to its name would only start another.
  if (!bus_.valid() || sessionHandle_.empty() || closed_ || portalGone_) return;
  // No answer awaited: the portal ends the session and its stream on this call.
  sd_bus_call_method_async(bus_.get(), nullptr, portalName, sessionHandle_.c_str(),
                           sessionInterface, "Close", nullptr, nullptr, "");
  sd_bus_flush(bus_.get());
  sessionHandle_.clear();
}

Result<std::unique_ptr<ScreenCastSession>> ScreenCastSession::create(StopSignal stop) {
  sd_bus* opened = nullptr;
  // DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
  if (const int r = sd_bus_open_user(&opened); r < 0) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return Error{"Could not reach the session bus for the desktop portal (" +
                 (address ? "DBUS_SESSION_BUS_ADDRESS " + printableText(address)
                          : std::string("$XDG_RUNTIME_DIR/bus")) +
                 "): " + errnoText(r) + "."};
  }
  auto session = std::make_unique<ScreenCastSession>(Key{}, BusConnection(opened), stop);
  // The open only sent the hello: its answer is awaited here, with a limit.
  if (Status hello = session->waitFor(
          [&] { return sd_bus_is_ready(session->bus_.get()) > 0; }, helloLimit, "the hello",
          Error{"The session bus at \"" + sessionBusName() + "\" did not answer within " +
                seconds(helloLimit) + "."});
      !hello.ok()) {
    return hello.error();
  }
  const char* unique = nullptr;
  if (const int r = sd_bus_get_unique_name(session->bus_.get(), &unique); r < 0) {
    return Error{"Could not join the session bus for the desktop portal: " + errnoText(r) + "."};
  }
  session->sender_ = senderPathElement(unique);
  if (Status watched = session->watchPortalName(); !watched.ok()) return watched.error();
  auto version = session->readVersion();
  if (!version.ok()) return std::move(version).error();
  session->version_ = *version;
  bool refused = false;
  if (Status created = session->createSession(&refused); !created.ok()) {
    // xdg-desktop-portal-gnome 43 dies when a client goes away under its dialog; the bus starts
    // it again at the portal's next call, which reaches it before it serves screen casts, so the
    // first CreateSession after that is refused. Once more, with whatever session the portal
    // may still hold for us closed first, and after a pause: asked at once, the new backend
    // often refuses again.
    if (!refused || session->stopRequested()) return created.error();
    session->closeSession();
    pollfd wake[] = {{stop.wakeFd, POLLIN, 0}};
    static_cast<void>(waitForDescriptors(wake, DispatchClock::now() + restartPause));
    if (session->stopRequested()) return created.error();
    if (Status again = session->createSession(&refused); !again.ok()) return again.error();
  }
  return session;
}

std::string ScreenCastSession::nextToken() {
  static std::random_device seed;
  static const unsigned salt = seed();
  return "talvenor_" + std::to_string(salt % 100000) + "_" + std::to_string(++tokens_);
}

Result<std::uint32_t> ScreenCastSession::readVersion() {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &call, portalName, portalPath,
                                         "org.freedesktop.DBus.Properties", "Get");
  Message owned(call);
  if (r >= 0) r = sd_bus_message_append(call, "ss", screenCastInterface, "version");
  if (r < 0)
    return Error{"Could not ask the desktop portal for screen casts: " + errnoText(r) + "."};
  auto reply = callMethod(call, "the question of its version", [](const std::string& why) {
    return Error{"The desktop portal offers no screen casts (" + clause(why) + ")."};
  });
  if (!reply.ok()) return std::move(reply).error();
  std::uint32_t version = 0;
  if (sd_bus_message_read(reply->get(), "v", "u", &version) < 0) {
    return Error{"The desktop portal offers no screen casts (its version could not be read)."};
  }
  return version;
}

Status ScreenCastSession::createSession(bool* refused) {
  Request request(*this, nextToken());
  const std::string sessionToken = nextToken();
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &call, portalName, portalPath,
                                         screenCastInterface, "CreateSession");
  Message owned(call);
  if (r >= 0) {
    r = sd_bus_message_append(call, "a{sv}", 2, "handle_token", "s", request.token().c_str(),
                              "session_handle_token", "s", sessionToken.c_str());
  }
  if (r < 0) return Error{"Could not ask the desktop portal for a session: " + errnoText(r) + "."};
  if (Status sent = request.send("CreateSession", call, responseLimit); !sent.ok()) {
    *refused = request.refused();
    // The session the portal would have made, by the path its token gives: closed, should the
    // portal keep it after all.
    if (*refused) {
      sessionHandle_ = std::string(portalPath) + "/session/" + sender_ + "/" + sessionToken;
    }
    return sent;
  }

  sd_bus_message* results = request.results();
  std::string handle;
  r = readDictionary(results, [&](const std::string& key) {
    if (key != "session_handle") return false;
    const char* text = nullptr;
    // A string by the documentation; an object path from some versions.
    if (readVariant(results, 's', &text) || readVariant(results, 'o', &text)) handle = text;
    return !handle.empty();
  });
  if (r < 0 || handle.empty()) {
    return Error{"The desktop portal's ScreenCast.CreateSession gave no session."};
  }
  sessionHandle_ = handle;
  sd_bus_slot* watch = nullptr;
  r = sd_bus_match_signal_async(
      bus_.get(), &watch, nullptr, sessionHandle_.c_str(), sessionInterface, "Closed",
      [](sd_bus_message*, void* data, sd_bus_error*) {
        static_cast<ScreenCastSession*>(data)->closed_ = true;
        return 1;
      },
      nullptr, this);
  if (r < 0) return Error{"Could not watch the desktop portal's session: " + errnoText(r) + "."};
  closedWatch_ = std::make_unique<SlotHolder>(SlotHolder{Slot(watch)});
  return okStatus();
}

Result<PortalStream> ScreenCastSession::start(const std::optional<std::string>& restoreToken,
                                              std::optional<std::chrono::seconds> answerWithin) {
  {
    Request request(*this, nextToken());
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &call, portalName, portalPath,
                                           screenCastInterface, "SelectSources");
    Message owned(call);
    if (r >= 0) r = sd_bus_message_append(call, "o", sessionHandle_.c_str());
    if (r >= 0) r = sd_bus_message_open_container(call, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r >= 0) {
      r = sd_bus_message_append(call, "{sv}{sv}{sv}{sv}", "handle_token", "s",
                                request.token().c_str(), "types", "u", sourceTypeMonitor,
                                "multiple", "b", 0, "cursor_mode", "u", cursorModeHidden);
    }
    if (r >= 0 && version_ >= persistVersion) {
      r = sd_bus_message_append(call, "{sv}", "persist_mode", "u", persistUntilRevoked);
      if (r >= 0 && restoreToken) {
        r = sd_bus_message_append(call, "{sv}", "restore_token", "s", restoreToken->c_str());
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r < 0)
      return Error{"Could not ask the desktop portal for a monitor: " + errnoText(r) + "."};
    if (Status sent = request.send("SelectSources", call, answerWithin.value_or(responseLimit));
        !sent.ok()) {
      return sent.error();
    }
    sourcesSelected_ = true;
  }

  Request request(*this, nextToken());
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &call, portalName, portalPath,
                                         screenCastInterface, "Start");
  Message owned(call);
  if (r >= 0) {
    r = sd_bus_message_append(call, "osa{sv}", sessionHandle_.c_str(), "", 1, "handle_token", "s",
                              request.token().c_str());
  }
  if (r < 0) return Error{"Could not ask the desktop portal to start: " + errnoText(r) + "."};
  // No limit unless asked for: a person may be choosing in the dialog.
  if (Status sent = request.send("Start", call, answerWithin); !sent.ok()) return sent.error();

  sd_bus_message* results = request.results();
  std::optional<PortalStream> stream;
  std::optional<std::string> token;
  r = readDictionary(results, [&](const std::string& key) {
    if (key == "streams") return readStreams(results, &stream) >= 0;
    if (key == "restore_token") {
      const char* text = nullptr;
      if (!readVariant(results, 's', &text)) return false;
      token = text;
      return true;
    }
    return false;
  });
  if (r < 0 || !stream) return Error{"The desktop portal's ScreenCast.Start gave no stream."};
  stream->restoreToken = std::move(token);
  return *std::move(stream);
}

Result<UniqueFd> ScreenCastSession::openPipeWireRemote() {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &call, portalName, portalPath,
                                         screenCastInterface, "OpenPipeWireRemote");
  Message owned(call);
  if (r >= 0) r = sd_bus_message_append(call, "oa{sv}", sessionHandle_.c_str(), 0);
  if (r < 0) return Error{"Could not ask the desktop portal for PipeWire: " + errnoText(r) + "."};
  const auto failed = [](const std::string& why) {
    return Error{"The desktop portal's ScreenCast.OpenPipeWireRemote failed: " + clause(why) + "."};
  };
  auto reply = callMethod(call, "ScreenCast.OpenPipeWireRemote", failed);
  if (!reply.ok()) return std::move(reply).error();
  int fd = -1;
  std::string why;
  if (sd_bus_message_read(reply->get(), "h", &fd) < 0 || fd < 0) {
    why = "it gave no descriptor";
  } else {
    // The message owns its descriptor: keep a copy of our own.
    UniqueFd kept(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (kept.valid()) return kept;
    why = "its descriptor could not be kept";
  }
  return failed(why);
}

Error ScreenCastSession::portalSilent(const std::string& step, std::chrono::seconds limit) {
  return Error{"The desktop portal did not answer " + step + " within " + seconds(limit) + "."};
}

Status ScreenCastSession::watchPortalName() {
  sd_bus_slot* watch = nullptr;
  const std::string match = std::string(
                                "type='signal',sender='org.freedesktop.DBus',path='/org/"
                                "freedesktop/DBus',interface='org.freedesktop.DBus',member='"
                                "NameOwnerChanged',arg0='") +
                            portalName + "'";
  const int r = sd_bus_add_match_async(
      bus_.get(), &watch, match.c_str(),
      [](sd_bus_message* signal, void* data, sd_bus_error*) {
        auto* self = static_cast<ScreenCastSession*>(data);
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
        // Only the loss of the process that answered counts: the bus may have started the
        // portal for the first call, after one that had gone before.
        if (!self->portalOwner_.empty() && self->portalOwner_ == oldOwner &&
            self->portalOwner_ != newOwner) {
          self->portalGone_ = true;
        }
        return 0;
      },
      nullptr, this);
  if (r < 0) return Error{"Could not watch the desktop portal on the bus: " + errnoText(r) + "."};
  nameWatch_ = std::make_unique<SlotHolder>(SlotHolder{Slot(watch)});
  return okStatus();
}

Result<ScopedHandle<sd_bus_message*, ScreenCastSession::MessageTraits>>
ScreenCastSession::callMethod(sd_bus_message* call, const std::string& step,
                              const std::function<Error(const std::string& why)>& failed) {
  struct Answer {
    bool done = false;
    Message reply;
  } answer;
  sd_bus_slot* pending = nullptr;
  const int r = sd_bus_call_async(
      bus_.get(), &pending, call,
      [](sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* got = static_cast<Answer*>(data);
        got->done = true;
        got->reply.reset(sd_bus_message_ref(reply));
        return 1;
      },
      // sd-bus's own limit after ours, so that the time-out is worded here.
      &answer,
      static_cast<std::uint64_t>((replyLimit + std::chrono::seconds(1)).count()) * 1'000'000);
  Slot slot(pending);
  if (r < 0) return failed("the call could not be sent: " + errnoText(r));
  if (Status waited =
          waitFor([&] { return answer.done; }, replyLimit, step, portalSilent(step, replyLimit));
      !waited.ok()) {
    return waited.error();
  }
  if (sd_bus_message_is_method_error(answer.reply.get(), nullptr)) {
    // The bus answers for a portal that went away meanwhile (no reply): said as such. The name's
    // change may be waiting right behind that answer.
    (void)processMessages();
    if (portalGone_) return portalLeft(step);
    return failed(describe(sd_bus_message_get_error(answer.reply.get())));
  }
  if (portalOwner_.empty()) {
    if (const char* sender = sd_bus_message_get_sender(answer.reply.get())) portalOwner_ = sender;
  }
  return std::move(answer.reply);
}

int ScreenCastSession::busFd() const { return sd_bus_get_fd(bus_.get()); }

Status ScreenCastSession::processMessages() {
  for (;;) {
    const int r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) {
      return Error{"The connection to the desktop portal's session bus was lost (" + errnoText(r) +
                   ")."};
    }
    if (r == 0) return okStatus();
  }
}

Error ScreenCastSession::portalLeft(const std::string& step) {
  return Error{"The desktop portal left the session bus during " + step + "."};
}

Status ScreenCastSession::waitFor(const std::function<bool()>& done,
                                  std::optional<std::chrono::seconds> limit,
                                  const std::string& step, const Error& late) {
  sd_bus* bus = bus_.get();
  // UINT64_MAX: no deadline.
  const std::uint64_t deadlineUsec =
      limit ? monotonicUsec() + static_cast<std::uint64_t>(limit->count()) * 1'000'000 : UINT64_MAX;
  for (;;) {
    if (stopRequested()) return Error{"The screen cast was stopped before it started."};
    if (Status processed = processMessages(); !processed.ok()) return processed;
    if (done()) return okStatus();
    if (portalGone_) return portalLeft(step);
    if (closed_) return Error{"The desktop portal closed the screen-cast session."};
    std::uint64_t until = deadlineUsec;
    std::uint64_t busTimeout = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &busTimeout) >= 0) until = std::min(until, busTimeout);
    const std::uint64_t now = monotonicUsec();
    if (deadlineUsec != UINT64_MAX && now >= deadlineUsec) return late;
    std::optional<DispatchTime> wakeAt;
    // sd-bus counts on CLOCK_MONOTONIC, as the dispatch clock does.
    if (until != UINT64_MAX) wakeAt = DispatchTime(std::chrono::microseconds(until));
    const int events = sd_bus_get_events(bus);
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events < 0 ? POLLIN : events), 0},
                     {stop_.wakeFd, POLLIN, 0}};
    if (const Result<int> waited = waitForDescriptors(fds, wakeAt); !waited.ok()) {
      return Error{"The desktop portal could not be waited for: " +
                   waited.error().localizedDescription + "."};
    }
  }
}

}  // namespace talvenor::platform::portal
