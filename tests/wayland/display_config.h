#pragma once

// mutter's monitor layout changed from outside, as GNOME's display settings change it: through
// org.gnome.Mutter.DisplayConfig on a MutterServer's bus.

#include <cstdint>
#include <string>
#include <vector>

#include "mutter_server.h"

namespace talvenor::testing {

// One logical monitor of a layout: one monitor, by connector, in the mode it has now.
struct LogicalMonitor {
  std::string connector;  // "Meta-0", ...
  std::int32_t x = 0;     // in the layout's pixels: logical ones with fractional scaling on
  std::int32_t y = 0;
  double scale = 1.0;
  bool primary = false;
};

// Applies `layout` with ApplyMonitorsConfig, as a temporary configuration (so no confirmation is
// asked); monitors it leaves out are switched off. mutter checks it first (adjacent monitors,
// scales the mode allows). False with mutter's answer in `failure` when mutter refuses it or
// has no such monitor. Returns once mutter has applied it.
bool applyMonitorsConfig(const MutterServer& server, const std::vector<LogicalMonitor>& layout,
                         std::string* failure);

}  // namespace talvenor::testing
