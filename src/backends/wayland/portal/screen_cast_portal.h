#pragma once

// The desktop portal's screen cast (org.freedesktop.portal.ScreenCast) on the session bus,
// through sd-bus: a session of one monitor without the pointer, kept until revoked, whose
// PipeWire node the caller then reads. Internal to the backend.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/scoped_handle.h"

struct sd_bus;
struct sd_bus_message;

namespace talvenor::platform::portal {

// What the portal's Start gave: the stream of the chosen monitor.
struct PortalStream {
  std::uint32_t node = 0;  // the PipeWire node
  // The monitor's rectangle in the compositor's logical space, where the portal tells it.
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::string> restoreToken;  // to start the next session without a dialog
};

struct BusTraits {
  static sd_bus* invalidValue() noexcept { return nullptr; }
  static void free(sd_bus* bus) noexcept;
};
using BusConnection = base::ScopedHandle<sd_bus*, BusTraits>;

// What a wait for the portal watches besides the bus: a stop makes it end at once.
struct StopSignal {
  const std::atomic<bool>* requested = nullptr;
  int wakeFd = -1;  // readable once a stop is requested
};

class ScreenCastSession {
 public:
  // Connects to the session bus and creates a screen-cast session. Errors say what failed, in
  // the bus's or the portal's own words where it gave some.
  static base::Result<std::unique_ptr<ScreenCastSession>> create(StopSignal stop);
  ~ScreenCastSession();  // closes the portal's session
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  // Chooses one monitor, by `restoreToken` when given (the portal shows its dialog when the
  // token no longer holds), and starts. A refusal in the dialog is an error. With `answerWithin`
  // the portal must answer each request within it, so no dialog is waited for: an error past it.
  base::Result<PortalStream> start(const std::optional<std::string>& restoreToken,
                                   std::optional<std::chrono::seconds> answerWithin = std::nullopt);
  // A connection to PipeWire that reaches the session's stream.
  base::Result<base::UniqueFd> openPipeWireRemote();

  // For a capture loop: the bus connection to poll, and its messages handled; closed() once the
  // portal has closed the session (the user revoked it, the monitor went away).
  int busFd() const;
  base::Status processMessages();
  bool closed() const { return closed_; }

  // Whether the portal has answered SelectSources (and so has taken the restore token).
  bool sourcesSelected() const { return sourcesSelected_; }
  // Whether a wait ended because a stop was requested.
  bool stopRequested() const { return stop_.requested->load(std::memory_order_acquire); }

  struct Key {
    explicit Key() = default;
  };
  ScreenCastSession(Key, BusConnection bus, StopSignal stop);

  struct MessageTraits {
    static sd_bus_message* invalidValue() noexcept { return nullptr; }
    static void free(sd_bus_message* message) noexcept;
  };

 private:
  class Request;
  // `refused` tells whether the portal answered that it could not make the session.
  base::Status createSession(bool* refused);
  // Asks the portal to close the session, if there is one; no answer awaited.
  void closeSession();
  // Sends the method call (`step` in descriptions) and waits, at most the reply limit, for its
  // reply. An error reply is worded by `failed` from its reason (the D-Bus error's name and
  // message); a wait that ends otherwise (a stop, the limit, the portal gone) says so itself.
  base::Result<base::ScopedHandle<sd_bus_message*, MessageTraits>> callMethod(
      sd_bus_message* call, const std::string& step,
      const std::function<base::Error(const std::string& why)>& failed);
  base::Result<std::uint32_t> readVersion();
  // Follows the portal's name on the bus: the process that answered leaving it ends any wait.
  base::Status watchPortalName();
  // Handles the bus's messages until `done`, a stop, the portal's session closed or its process
  // gone (both named with `step`), or `limit` passed (then `late`).
  base::Status waitFor(const std::function<bool()>& done, std::optional<std::chrono::seconds> limit,
                       const std::string& step, const base::Error& late);
  static base::Error portalSilent(const std::string& step, std::chrono::seconds limit);
  static base::Error portalLeft(const std::string& step);
  std::string nextToken();

  BusConnection bus_;
  StopSignal stop_;
  std::string sender_;  // the unique name, as request paths spell it
  std::string sessionHandle_;
  std::uint32_t version_ = 0;
  bool closed_ = false;
  bool sourcesSelected_ = false;
  std::string portalOwner_;  // the unique name that answered first
  bool portalGone_ = false;  // that process has left the bus
  struct SlotHolder;
  std::unique_ptr<SlotHolder> closedWatch_;
  std::unique_ptr<SlotHolder> nameWatch_;
  unsigned tokens_ = 0;
};

}  // namespace talvenor::platform::portal
