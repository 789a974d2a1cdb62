#include "backends/x11/server_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/printable_text.h"
#include "platform/dispatch.h"
#include "platform/wait.h"

namespace talvenor::platform::x11 {

using base::Error;
using base::okStatus;
using base::printableText;
using base::Result;
using base::Status;
using base::UniqueFd;
namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The display's name as descriptions show it: `displayName`, or DISPLAY, which libxcb reads
// when there is no name; nullopt when neither names one.
std::optional<std::string> displayLabel(const std::optional<std::string>& displayName) {
  if (displayName) return printableText(*displayName);
  const char* variable = std::getenv("DISPLAY");
  if (variable && *variable) return printableText(variable);
  return std::nullopt;
}

std::string seconds(std::chrono::seconds limit) {
  const auto count = limit.count();
  return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

// The authority file by libXau's rule: XAUTHORITY, else ~/.Xauthority.
std::optional<std::string> authorityFileName() {
  if (const char* variable = std::getenv("XAUTHORITY")) return std::string(variable);
  if (const char* home = std::getenv("HOME")) return std::string(home) + "/.Xauthority";
  return std::nullopt;
}

// An error when the authority file would keep libXau reading for ever. A regular file always
// ends; anything else (a device, a pipe) is read here first, for at most authorityLimit, so a
// file that never ends fails the start instead of spinning inside xcb_connect. Anything this
// read cannot open or read is left for libxcb to report as it does.
Status checkAuthorityFileEnds() {
  const std::optional<std::string> name = authorityFileName();
  if (!name) return okStatus();
  const UniqueFd file(::open(name->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return okStatus();
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || S_ISREG(status.st_mode)) return okStatus();
  const DispatchTime deadline = DispatchClock::now() + authorityLimit;
  char buffer[65536];
  while (DispatchClock::now() < deadline) {
    pollfd readable[] = {{.fd = file.get(), .events = POLLIN, .revents = 0}};
    const Result<int> ready = waitForDescriptors(readable, deadline);
    if (!ready.ok()) return okStatus();
    if (*ready == 0) continue;
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) return okStatus();  // it ends
    if (n < 0 && errno != EINTR && errno != EAGAIN) return okStatus();
  }
  return Error{"Reading the X authority file " + quoted(printableText(*name)) +
               " did not finish within " + seconds(authorityLimit) + "."};
}

Error connectFailure(const std::optional<std::string>& displayName, int reason) {
  const std::optional<std::string> tried = displayLabel(displayName);
  if (!tried) return Error{"Cannot connect to the X server: DISPLAY is not set."};
  switch (reason) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      return Error{"Cannot connect to the X server " + quoted(*tried) +
                   ": that is not a display name."};
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return Error{"Cannot connect to the X server " + quoted(*tried) +
                   ": the server has no such screen."};
    default:
      return Error{"Cannot connect to the X server " + quoted(*tried) + "."};
  }
}

struct RandrVersion {
  bool outputs = false;           // 1.2: outputs and CRTCs
  bool currentResources = false;  // 1.3: resources without probing, and the primary output
};

RandrVersion queryRandr(xcb_connection_t* connection) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_randr_id);
  if (!extension || !extension->present) return {};
  auto version = waitReply(xcb_randr_query_version_reply, connection,
                           xcb_randr_query_version(connection, 1, 6));
  if (!version) return {};
  const auto at = [&](std::uint32_t major, std::uint32_t minor) {
    return version->major_version > major ||
           (version->major_version == major && version->minor_version >= minor);
  };
  return {.outputs = at(1, 2), .currentResources = at(1, 3)};
}

// The outputs and configuration time of one screen's resources.
struct ScreenResources {
  std::vector<xcb_randr_output_t> outputs;
  xcb_timestamp_t configTimestamp = XCB_CURRENT_TIME;
};

std::optional<ScreenResources> queryResources(xcb_connection_t* connection, xcb_window_t root,
                                              const RandrVersion& randr) {
  if (randr.currentResources) {
    auto reply = waitReply(xcb_randr_get_screen_resources_current_reply, connection,
                           xcb_randr_get_screen_resources_current(connection, root));
    if (!reply) return std::nullopt;
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(reply.get());
    return ScreenResources{{outputs, outputs + reply->num_outputs}, reply->config_timestamp};
  }
  // RandR 1.2 has only the probing request, which can be slow on real hardware.
  auto reply = waitReply(xcb_randr_get_screen_resources_reply, connection,
                         xcb_randr_get_screen_resources(connection, root));
  if (!reply) return std::nullopt;
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_outputs(reply.get());
  return ScreenResources{{outputs, outputs + reply->num_outputs}, reply->config_timestamp};
}

// The CRTC rectangle of an output that is connected and driven by an active CRTC.
std::optional<OutputGeometry> activeCrtcGeometry(xcb_connection_t* connection,
                                                 const xcb_randr_get_output_info_reply_t& info,
                                                 xcb_timestamp_t configTimestamp) {
  if (info.connection != XCB_RANDR_CONNECTION_CONNECTED || info.crtc == XCB_NONE) {
    return std::nullopt;
  }
  auto crtc = waitReply(xcb_randr_get_crtc_info_reply, connection,
                        xcb_randr_get_crtc_info(connection, info.crtc, configTimestamp));
  if (!crtc || crtc->mode == XCB_NONE || crtc->width == 0 || crtc->height == 0) {
    return std::nullopt;
  }
  return OutputGeometry{crtc->x, crtc->y, crtc->width, crtc->height};
}

void appendOutputs(xcb_connection_t* connection, int screenIndex, xcb_window_t root,
                   const RandrVersion& randr, std::vector<DisplayDescription>& displays) {
  const std::optional<ScreenResources> resources = queryResources(connection, root, randr);
  if (!resources) return;

  xcb_randr_get_output_primary_cookie_t primaryCookie{};
  if (randr.currentResources) primaryCookie = xcb_randr_get_output_primary(connection, root);
  // Ask for every output at once: one round trip instead of one per output.
  std::vector<xcb_randr_get_output_info_cookie_t> cookies;
  cookies.reserve(resources->outputs.size());
  for (xcb_randr_output_t output : resources->outputs) {
    cookies.push_back(xcb_randr_get_output_info(connection, output, resources->configTimestamp));
  }
  xcb_randr_output_t primary = XCB_NONE;
  if (randr.currentResources) {
    auto reply = waitReply(xcb_randr_get_output_primary_reply, connection, primaryCookie);
    if (reply) primary = reply->output;
  }

  for (std::size_t i = 0; i < cookies.size(); ++i) {
    auto info = waitReply(xcb_randr_get_output_info_reply, connection, cookies[i]);
    if (!info) continue;
    const auto geometry = activeCrtcGeometry(connection, *info, resources->configTimestamp);
    if (!geometry) continue;
    const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
    displays.push_back({
        .displayID = resources->outputs[i],
        // The server names its outputs: any bytes at all.
        .name = printableText(std::string_view(
            name, static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())))),
        .primary = resources->outputs[i] == primary,
        .x = geometry->x,
        .y = geometry->y,
        .width = geometry->width,
        .height = geometry->height,
        .screen = screenIndex,
        .root = root,
        .output = resources->outputs[i],
    });
  }
}

std::optional<OutputGeometry> rootGeometry(xcb_connection_t* connection, xcb_window_t root) {
  // The setup's sizes date from the connection; RandR may have resized the screen since.
  auto geometry = waitReply(xcb_get_geometry_reply, connection, xcb_get_geometry(connection, root));
  if (!geometry) return std::nullopt;
  return OutputGeometry{0, 0, geometry->width, geometry->height};
}

}  // namespace

Error startTimedOut(const std::optional<std::string>& displayName) {
  const std::optional<std::string> label = displayLabel(displayName);
  return Error{"The X server " + (label ? quoted(*label) + " " : std::string()) +
               "did not answer within " + seconds(startLimit) + "."};
}

Result<ServerConnection> connectToServer(const std::optional<std::string>& displayName) {
  if (Status ends = checkAuthorityFileEnds(); !ends.ok()) return std::move(ends).error();
  int preferredScreen = 0;
  Connection connection(
      xcb_connect(displayName ? displayName->c_str() : nullptr, &preferredScreen));
  if (const int reason = xcb_connection_has_error(connection.get())) {
    return connectFailure(displayName, reason);
  }
  return ServerConnection{std::move(connection), displayLabel(displayName).value_or("")};
}

Error connectionLost(const std::string& label) {
  return Error{"The connection to the X server " + quoted(label) + " was lost."};
}

std::vector<DisplayDescription> queryDisplays(xcb_connection_t* connection) {
  const RandrVersion randr = queryRandr(connection);
  std::vector<DisplayDescription> displays;
  std::vector<xcb_window_t> roots;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem;
       xcb_screen_next(&it)) {
    roots.push_back(it.data->root);
    if (randr.outputs) {
      appendOutputs(connection, static_cast<int>(roots.size() - 1), it.data->root, randr, displays);
    }
  }
  if (!displays.empty()) return displays;

  // Without RandR, or with every output off, each screen is offered whole.
  for (std::size_t screen = 0; screen < roots.size(); ++screen) {
    const auto geometry = rootGeometry(connection, roots[screen]);
    if (!geometry) continue;
    displays.push_back({
        .displayID = roots[screen],
        .name = "screen" + std::to_string(screen),
        .primary = false,
        .x = 0,
        .y = 0,
        .width = geometry->width,
        .height = geometry->height,
        .screen = static_cast<int>(screen),
        .root = roots[screen],
        .output = XCB_NONE,
    });
  }
  return displays;
}

std::optional<OutputGeometry> currentGeometry(xcb_connection_t* connection,
                                              const DisplayDescription& display) {
  if (display.output == XCB_NONE) return rootGeometry(connection, display.root);
  // The newest configuration, whatever timestamp it has.
  auto info = waitReply(xcb_randr_get_output_info_reply, connection,
                        xcb_randr_get_output_info(connection, display.output, XCB_CURRENT_TIME));
  if (!info) return std::nullopt;  // BadOutput: the output itself is gone
  return activeCrtcGeometry(connection, *info, XCB_CURRENT_TIME);
}

}  // namespace talvenor::platform::x11
