#pragma once

// The tests' own small client of the screen-cast portal (org.freedesktop.portal.ScreenCast), on
// its own connection to the harness's bus: it asks for one monitor the way the tool does and
// reports what the portal answered, so tests can check grants and refusals from outside the tool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_connection.h"

namespace talvenor::testing {

struct PortalStream {
  std::uint32_t node = 0;  // the PipeWire node
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
};

// A Request's Response signal.
struct PortalResponse {
  std::uint32_t code = 2;             // 0 granted, 1 cancelled by the user, 2 ended some other way
  std::vector<PortalStream> streams;  // Start's
  std::string restoreToken;           // Start's, when the portal gave one
};

class ScreenCastProbe {
 public:
  // Null (with the reason in `failure`) when the bus cannot be reached.
  static std::unique_ptr<ScreenCastProbe> open(const std::string& busAddress, std::string* failure);
  explicit ScreenCastProbe(std::unique_ptr<BusConnection> bus) : bus_(std::move(bus)) {}
  // Closes the session, if one was made. Not while the portal's chooser is open for it:
  // xdg-desktop-portal-gnome 43 dies when a session closes under its dialog.
  ~ScreenCastProbe();
  ScreenCastProbe(const ScreenCastProbe&) = delete;
  ScreenCastProbe& operator=(const ScreenCastProbe&) = delete;

  // CreateSession, then SelectSources for one monitor, cursor hidden, persist_mode 2 (until
  // revoked), with `restoreToken` when set. The first nonzero Response, or SelectSources'; nullopt
  // (with the reason in `failure`) when a call fails or a Response takes longer than `timeout`.
  std::optional<PortalResponse> selectMonitor(const std::optional<std::string>& restoreToken,
                                              std::chrono::milliseconds timeout,
                                              std::string* failure);
  // Start, in two halves so that something can answer the portal's dialog in between: the call
  // (which returns at once), then the wait for its Response.
  bool sendStart(std::string* failure);
  std::optional<PortalResponse> awaitStart(std::chrono::milliseconds timeout, std::string* failure);

 private:
  // What the Response match fills in.
  struct Pending {
    BusSlot match;
    std::string path;  // the Request's
    std::optional<PortalResponse> response;
    std::string sessionHandle;  // CreateSession's
    std::string parseFailure;
  };
  // A new handle token, with the match for its Request's Response in `pending_`.
  std::optional<std::string> expectResponse(std::string* failure);
  // Sends `request` (its options already carrying the handle token); false (with the reason in
  // `failure`) when the call fails or the portal made its Request somewhere else.
  bool send(sd_bus_message* request, std::string* failure);
  // send(), then the wait for the Response.
  std::optional<PortalResponse> callAndAwait(sd_bus_message* request,
                                             std::chrono::milliseconds timeout,
                                             std::string* failure);
  std::optional<PortalResponse> awaitResponse(std::chrono::milliseconds timeout,
                                              std::string* failure);

  std::unique_ptr<BusConnection> bus_;
  Pending pending_;
  std::string sessionPath_;
  unsigned nextToken_ = 0;
};

}  // namespace talvenor::testing
