/*
 * Collects what the compositor says about each output and turns it into descriptions and display
 * ids. Binding an OutputSet creates the proxies, attaches listeners that store raw event values in
 * a FollowedOutput, and waits one round trip for the answers. Interpretation happens only when a
 * description is asked for, so it reflects the events dispatched up to then. Ids are computed from
 * the connector name, which ties a listed display to a later lookup.
 */
#include "backends/wayland/output_list.h"

#include <memory>
#include <utility>

#include "backends/wayland/connection.h"
#include "base/printable_text.h"

namespace talvenor::platform::wayland {

using base::printableText;
using base::Result;
using base::Status;
namespace {

// The pointer is the one given when the listener was added. Each FollowedOutput has its own heap
// allocation, so it stays valid while the vector of outputs grows.
FollowedOutput& state(void* data) { return *static_cast<FollowedOutput*>(data); }

const wl_output_listener outputListener = {
    .geometry =
        [](void* data, wl_output* output, std::int32_t x, std::int32_t y, std::int32_t,
           std::int32_t, std::int32_t, const char*, const char*, std::int32_t transform) {
          state(data).geometryX = x;
          state(data).geometryY = y;
          state(data).pendingTransform = transform;
          // Before version 2 no done follows: the description holds as it comes.
          if (wl_output_get_version(output) < WL_OUTPUT_DONE_SINCE_VERSION) {
            state(data).transform = transform;
          }
        },
    .mode =
        [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
           std::int32_t) {
          // A compositor may also announce modes that are not in use; taking those would overwrite
          // the current size.
          if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
          state(data).modeWidth = width;
          state(data).modeHeight = height;
        },
    // A turn comes as geometry, mode and done together: it holds from the done on.
    .done = [](void* data, wl_output*) { state(data).transform = state(data).pendingTransform; },
    .scale = [](void* data, wl_output*, std::int32_t factor) { state(data).scale = factor; },
    .name = [](void* data, wl_output*, const char* name) { state(data).outputName = name; },
    .description = [](void*, wl_output*, const char*) {},
};

const zxdg_output_v1_listener xdgOutputListener = {
    .logical_position =
        [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
          state(data).logicalX = x;
          state(data).logicalY = y;
          // Position and size have flags of their own because zero is a valid coordinate and
          // cannot stand for "not received".
          state(data).haveLogicalPosition = true;
        },
    .logical_size =
        [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
          state(data).logicalWidth = width;
          state(data).logicalHeight = height;
          state(data).haveLogicalSize = true;
        },
    .done = [](void*, zxdg_output_v1*) {},
    .name = [](void* data, zxdg_output_v1*, const char* name) { state(data).xdgName = name; },
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

// The protocol's sizes are signed; a plain cast would turn -1 into 4294967295.
std::uint32_t nonNegative(std::int32_t value) {
  return value > 0 ? static_cast<std::uint32_t>(value) : 0;
}

}  // namespace

std::string FollowedOutput::connectorName() const {
  // Without a connector name from either protocol the registry number stands in: unique, but
  // only while this compositor runs.
  return !outputName.empty() ? outputName
         : !xdgName.empty()  ? xdgName
                             : "output-" + std::to_string(globalName);
}

OutputDescription FollowedOutput::describe() const {
  const std::string name = connectorName();
  // Odd transforms swap the sides, as the mode is given unrotated: 1920x1080 with transform 1 or 5
  // is described as 1080x1920.
  const bool turned = (transform & 1) != 0;  // 90 or 270 degrees, flipped or not
  OutputDescription described;
  // The id comes from the raw name, not the printable one, so that it matches what find computes.
  described.displayID = displayIdForName(name);
  described.name = printableText(name);
  described.globalName = globalName;
  described.pixelWidth = nonNegative(turned ? modeHeight : modeWidth);
  described.pixelHeight = nonNegative(turned ? modeWidth : modeHeight);
  // Logical values are used only as a complete pair and are not swapped, as xdg-output already
  // accounts for transform and scale.
  if (haveLogicalPosition && haveLogicalSize) {
    described.x = logicalX;
    described.y = logicalY;
    described.width = nonNegative(logicalWidth);
    described.height = nonNegative(logicalHeight);
  } else {
    // A scale of zero or less counts as 1, which avoids dividing by zero. For 3840x2160 at scale 2
    // the result is 1920x1080; fractions are dropped.
    const std::uint32_t factor = scale > 0 ? static_cast<std::uint32_t>(scale) : 1;
    described.x = geometryX;
    described.y = geometryY;
    described.width = described.pixelWidth / factor;
    described.height = described.pixelHeight / factor;
  }
  return described;
}

Result<std::unique_ptr<OutputSet>> OutputSet::bind(Connection& connection,
                                                   const OutputQueryOptions& options) {
  auto set = std::make_unique<OutputSet>();
  // The manager is bound before the loop because each output asks it for its xdg output. Without
  // it, describe falls back to geometry and scale.
  if (options.useXdgOutput) {
    if (const Global* global = connection.find(zxdg_output_manager_v1_interface.name)) {
      set->xdgManager_ = wayland::bind<zxdg_output_manager_v1>(
          connection, *global, &zxdg_output_manager_v1_interface, 3);
    }
  }
  for (const Global& global : connection.globals()) {
    if (global.interface != wl_output_interface.name) continue;
    auto output = std::make_unique<FollowedOutput>();
    output->globalName = global.name;
    output->output = wayland::bind<wl_output>(connection, global, &wl_output_interface, 4);
    // The listener has to be in place before the round trip below, since events dispatched without
    // one are lost.
    wl_output_add_listener(output->output.get(), &outputListener, output.get());
    if (set->xdgManager_) {
      output->xdgOutput.reset(
          zxdg_output_manager_v1_get_xdg_output(set->xdgManager_.get(), output->output.get()));
      zxdg_output_v1_add_listener(output->xdgOutput.get(), &xdgOutputListener, output.get());
    }
    set->outputs_.push_back(std::move(output));
  }
  // Both protocols send their whole description in answer to the bind and the get.
  if (Status answered = connection.roundtrip(); !answered.ok()) return std::move(answered).error();
  return set;
}

OutputSet::~OutputSet() = default;

std::vector<OutputDescription> OutputSet::describe() const {
  std::vector<OutputDescription> described;
  described.reserve(outputs_.size());
  for (const auto& output : outputs_) described.push_back(output->describe());
  return described;
}

// Hashes the current names on each call, and the first match wins. The pointer belongs to the set
// and must not outlive it.
const FollowedOutput* OutputSet::find(std::uint32_t displayID) const {
  for (const auto& output : outputs_) {
    if (displayIdForName(output->connectorName()) == displayID) return output.get();
  }
  return nullptr;
}

Result<std::vector<OutputDescription>> listOutputs(const SocketLocation& location,
                                                   const OutputQueryOptions& options) {
  Result<std::unique_ptr<Connection>> opened = Connection::open(location, options.replyDeadline);
  if (!opened.ok()) return std::move(opened).error();
  // Declared after the connection, so the set's proxies are released before the display they
  // belong to. The returned descriptions are values and outlive both.
  auto outputs = OutputSet::bind(**opened, options);
  if (!outputs.ok()) return std::move(outputs).error();
  return (*outputs)->describe();
}

Result<std::vector<ListedDisplay>> listedDisplays(const SocketLocation& location) {
  auto listed = listOutputs(location);
  if (!listed.ok()) return std::move(listed).error();
  std::vector<ListedDisplay> displays;
  displays.reserve(listed->size());
  for (const OutputDescription& output : *listed) {
    // Position is in the compositor's layout coordinates but size is in pixels, so on a scaled
    // output x plus width need not be where its neighbour starts.
    displays.push_back({.displayID = output.displayID,
                        .name = output.name,
                        .x = output.x,
                        .y = output.y,
                        .width = output.pixelWidth,
                        .height = output.pixelHeight});
  }
  return displays;
}

// Depends on nothing but the bytes of the name, so a connector keeps its id across runs.
// Multiplication wraps at 32 bits by the rules of unsigned arithmetic, and different names can in
// principle share an id.
std::uint32_t displayIdForName(std::string_view connectorName) {
  std::uint32_t hash = 2166136261u;
  for (const char c : connectorName) {
    // Without the cast, a byte above 127 would be sign-extended where char is signed, and the id
    // would differ between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  // Zero is replaced, so a result of 0 from the hash does not reach callers as an id.
  return hash != 0 ? hash : zeroHashDisplayID;
}

}  // namespace talvenor::platform::wayland
