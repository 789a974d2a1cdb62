#pragma once

// The screen-cast portal's permission, given or refused without a person, on a MutterServer
// started with `.portals = true`.
//
// Granting: grantMonitor() writes the record a user's "Share" would leave in the portal's
// permission store, and returns its restore token. A client that then asks the portal for a
// monitor with that token (SelectSources with restore_token, persist_mode 2) gets that monitor
// at Start, with no dialog:
//
//   auto token = grantMonitor(*mutter, "Meta-1", &failure);
//   ASSERT_TRUE(token) << failure;
//   ... run the tool with *token as its restore token ...
//
// Refusing: refuseDialog() waits for the source chooser a client without a token (or with a
// token the portal does not know) opens, and presses Escape on it, as a user would; the
// client's Start then ends with response 1 (cancelled).
//
//   ... start the tool without a token ...
//   ASSERT_TRUE(refuseDialog(*mutter, std::chrono::seconds(10), &failure)) << failure;
//   ... expect the tool's refusal ...
//
// Each call opens its own connection to the server's bus, so it may run while the client (the
// tool, or a ScreenCastProbe) waits for the portal.

#include <chrono>
#include <optional>
#include <string>

#include "mutter_server.h"

namespace talvenor::testing {

// The restore token of a fresh grant of monitor `connector` ("Meta-0", "Meta-1", ...) to
// unsandboxed callers; nullopt (with the reason in `failure`) when mutter has no such monitor
// or the permission store refuses. About 3-4 ms: mutter's GetCurrentState and the store's Set
// (the store already runs: the portal starts it). A Start with the token then takes about 30 ms.
//
// The record is what the portal itself writes after a user's "Share": in table "screencast",
// id the token, permissions {"": ["yes"]}, data ("GNOME", 1, <(created, last used,
// [(0, 1 (monitor), <"vendor:product:serial">)])>), the monitor matched by mutter's EDID-like
// triple (for virtual monitors "MetaVendor:MetaVirtualMonitor:0x01"), not by connector.
//
// A token is spent by the session that uses it: the portal deletes the record when that session
// selects sources, and writes it again under the same token (Start's restore_token) when the
// session asked for persist_mode 2 and got to Start. So with persist_mode 2 a token serves any
// number of sessions one after another; a client that ends between SelectSources and Start, or
// asks without persist_mode 2, leaves no grant behind.
std::optional<std::string> grantMonitor(const MutterServer& server, const std::string& connector,
                                        std::string* failure);

// Waits until the portal's source chooser is open, that is until a Start the portal handed to
// its GNOME backend waits for its answer (a restored Start counts too, for the few milliseconds
// until it is answered); false (with the reason in `failure`) when none opens within `timeout`.
// Polls every 20 ms.
bool waitForDialog(const MutterServer& server, std::chrono::milliseconds timeout,
                   std::string* failure);

// Waits for the source chooser, then presses and releases Escape on mutter's virtual keyboard
// until the chooser is gone (a press before it has the keyboard focus goes nowhere): the Start
// it answers ends with response 1, as when a user presses Escape or Cancel. False (with the
// reason in `failure`) when no chooser opens, or it stays open, within `timeout`. About 0.15 s
// from the chooser's request (0.35 s for the first chooser of a server: GTK warms up).
//
// Do not end a client while its chooser is open: xdg-desktop-portal-gnome 43 dies when a
// session closes under its dialog (the bus starts it again at the next portal call, which then
// takes about 0.1 s more).
bool refuseDialog(const MutterServer& server, std::chrono::milliseconds timeout,
                  std::string* failure);

}  // namespace talvenor::testing
