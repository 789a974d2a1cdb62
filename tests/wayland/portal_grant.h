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
// Sharing in the dialog: grantDialog() presses the keys a user would to share the first monitor
// the chooser lists, with "Remember this selection" on as the chooser opens; the client's Start
// then gives that monitor and a restore token the portal made.
//
// Each call opens its own connection to the server's bus, so it may run while the client (the
// tool, or a ScreenCastProbe) waits for the portal.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "monitor_grant.h"
#include "mutter_server.h"

namespace talvenor::testing {

// grantMonitor() on the server's bus (monitor_grant.h says what it writes and how long a token
// serves).
inline std::optional<std::string> grantMonitor(const MutterServer& server,
                                               const std::string& connector, std::string* failure) {
  return grantMonitor(server.busAddress(), connector, failure);
}

// Whether `token` has the form of the restore tokens xdg-desktop-portal 1.16 hands out (GLib's
// UUID text: lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12, joined by dashes).
bool hasPortalTokenForm(std::string_view token);

// Waits until the portal's source chooser is open, that is until a Start the portal handed to
// its GNOME backend waits for its answer (a restored Start counts too, for the few milliseconds
// until it is answered); false (with the reason in `failure`) when none opens within `timeout`.
// Polls every 20 ms.
bool waitForDialog(const MutterServer& server, std::chrono::milliseconds timeout,
                   std::string* failure);

// Waits until no source chooser is open (none of the portal's requests waits on its GNOME
// backend, which may also have gone down with its chooser); false (with the reason in
// `failure`) when one is still open after `timeout`.
bool waitForNoDialog(const MutterServer& server, std::chrono::milliseconds timeout,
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

// Waits for the source chooser, then shares the first monitor it lists (Meta-0: mutter lists its
// virtual monitors in order) by keys, as a user would: Tab from "Remember this selection" (left
// on) into the list, Home to its first monitor, which selects it, then Alt+S, the Share button's
// mnemonic, all pressed again until the chooser is gone (a press it misses goes nowhere). The
// Start it answers ends with response 0 and a restore token of the portal's own.
// False (with the reason in `failure`) when no chooser opens, or it stays open, within
// `timeout`.
bool grantDialog(const MutterServer& server, std::chrono::milliseconds timeout,
                 std::string* failure);

// The unique name of the xdg-desktop-portal-gnome process on the bus ("" when none runs), or
// nullopt (with the reason in `failure`) when the bus cannot be asked.
std::optional<std::string> gnomePortalOwner(const MutterServer& server, std::string* failure);

// Waits until the xdg-desktop-portal-gnome process named `owner` has left the bus, as version 43
// does when a client goes away under its dialog (the bus may have started another meanwhile);
// false (with the reason in `failure`) when it is still there after `timeout`. Polls every 20 ms.
bool waitForGnomePortalExit(const MutterServer& server, const std::string& owner,
                            std::chrono::milliseconds timeout, std::string* failure);

}  // namespace talvenor::testing
