#include "backends/wayland/output_list.h"

#include <memory>
#include <utility>

#include "backends/wayland/connection.h"
#include "base/printable_text.h"

namespace talvenor::platform::wayland {
namespace {

// What the compositor told about one output.
struct OutputState {
  Owned<wl_output> output;
  Owned<zxdg_output_v1> xdgOutput;
  std::uint32_t globalName = 0;
  std::string outputName;  // wl_output 4
  std::string xdgName;     // xdg_output 2
  std::int32_t geometryX = 0;
  std::int32_t geometryY = 0;
  std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
  std::int32_t scale = 1;
  std::int32_t modeWidth = 0;
  std::int32_t modeHeight = 0;
  bool haveLogicalPosition = false;
  bool haveLogicalSize = false;
  std::int32_t logicalX = 0;
  std::int32_t logicalY = 0;
  std::int32_t logicalWidth = 0;
  std::int32_t logicalHeight = 0;
};

OutputState& state(void* data) { return *static_cast<OutputState*>(data); }

const wl_output_listener outputListener = {
    .geometry =
        [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
           std::int32_t, const char*, const char*, std::int32_t transform) {
          state(data).geometryX = x;
          state(data).geometryY = y;
          state(data).transform = transform;
        },
    .mode =
        [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
           std::int32_t) {
          if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
          state(data).modeWidth = width;
          state(data).modeHeight = height;
        },
    .done = [](void*, wl_output*) {},
    .scale = [](void* data, wl_output*, std::int32_t factor) { state(data).scale = factor; },
    .name = [](void* data, wl_output*, const char* name) { state(data).outputName = name; },
    .description = [](void*, wl_output*, const char*) {},
};

const zxdg_output_v1_listener xdgOutputListener = {
    .logical_position =
        [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
          state(data).logicalX = x;
          state(data).logicalY = y;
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

std::uint32_t nonNegative(std::int32_t value) {
  return value > 0 ? static_cast<std::uint32_t>(value) : 0;
}

OutputDescription describe(const OutputState& output) {
  // Without a connector name from either protocol the registry number stands in: unique, but
  // only while this compositor runs.
  std::string name = !output.outputName.empty() ? output.outputName
                     : !output.xdgName.empty()  ? output.xdgName
                                                : "output-" + std::to_string(output.globalName);
  const bool turned = (output.transform & 1) != 0;  // 90 or 270 degrees, flipped or not
  OutputDescription described;
  described.displayID = displayIdForName(name);
  described.name = printableText(name);
  described.globalName = output.globalName;
  described.pixelWidth = nonNegative(turned ? output.modeHeight : output.modeWidth);
  described.pixelHeight = nonNegative(turned ? output.modeWidth : output.modeHeight);
  if (output.haveLogicalPosition && output.haveLogicalSize) {
    described.x = output.logicalX;
    described.y = output.logicalY;
    described.width = nonNegative(output.logicalWidth);
    described.height = nonNegative(output.logicalHeight);
  } else {
    const std::uint32_t scale = output.scale > 0 ? static_cast<std::uint32_t>(output.scale) : 1;
    described.x = output.geometryX;
    described.y = output.geometryY;
    described.width = described.pixelWidth / scale;
    described.height = described.pixelHeight / scale;
  }
  return described;
}

}  // namespace

Result<std::vector<OutputDescription>> listOutputs(const SocketLocation& location,
                                                   const OutputQueryOptions& options) {
  Result<std::unique_ptr<Connection>> opened = Connection::open(location, options.replyDeadline);
  if (!opened.ok()) return std::move(opened).error();
  Connection& connection = **opened;

  // Declared before the outputs: the xdg_outputs it made go first, then it.
  Owned<zxdg_output_manager_v1> xdgManager;
  if (options.useXdgOutput) {
    if (const Global* global = connection.find(zxdg_output_manager_v1_interface.name)) {
      xdgManager =
          bind<zxdg_output_manager_v1>(connection, *global, &zxdg_output_manager_v1_interface, 3);
    }
  }
  std::vector<std::unique_ptr<OutputState>> states;
  for (const Global& global : connection.globals()) {
    if (global.interface != wl_output_interface.name) continue;
    auto output = std::make_unique<OutputState>();
    output->globalName = global.name;
    output->output = bind<wl_output>(connection, global, &wl_output_interface, 4);
    wl_output_add_listener(output->output.get(), &outputListener, output.get());
    if (xdgManager) {
      output->xdgOutput.reset(
          zxdg_output_manager_v1_get_xdg_output(xdgManager.get(), output->output.get()));
      zxdg_output_v1_add_listener(output->xdgOutput.get(), &xdgOutputListener, output.get());
    }
    states.push_back(std::move(output));
  }
  // Both protocols send their whole description in answer to the bind and the get.
  if (Status answered = connection.roundtrip(); !answered.ok()) return std::move(answered).error();

  std::vector<OutputDescription> outputs;
  for (const auto& output : states) outputs.push_back(describe(*output));
  return outputs;
}

std::uint32_t displayIdForName(std::string_view connectorName) {
  std::uint32_t hash = 2166136261u;
  for (const char c : connectorName) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash != 0 ? hash : zeroHashDisplayID;
}

}  // namespace talvenor::platform::wayland
