/*
 * Rearranges mutter's monitors with two D-Bus calls on one connection: GetCurrentState is read for
 * its serial and the mode each connector runs in, and ApplyMonitorsConfig sends these back with
 * the new positions and scales. Both messages are walked container by container, so the order of
 * enter, read, skip and exit has to follow the type signatures exactly. After a negative sd-bus
 * result no further step is taken on the message, and `failure` gets the reason.
 */
#include "display_config.h"

#include <map>

#include "bus_connection.h"

namespace talvenor::testing {
namespace {

constexpr const char* displayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* displayConfigPath = "/org/gnome/Mutter/DisplayConfig";
// ApplyMonitorsConfig's methods: 0 verifies only, 1 applies until the next change, 2 also keeps
// it (and mutter then asks the user to confirm it).
constexpr std::uint32_t temporaryMethod = 1;

// GetCurrentState's serial, which ApplyMonitorsConfig must name, and each monitor's current
// mode by connector.
struct CurrentState {
  std::uint32_t serial = 0;
  std::map<std::string, std::string> currentModes;
};

// Whether the a{sv} at the read position holds "is-current" true.
bool isCurrent(sd_bus_message* m, int* r) {
  bool current = false;
  if ((*r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return false;
  // Entering gives a positive result for an entry, 0 at the end of the array and a negative error,
  // so the loop ends on the last two and *r tells which it was.
  while ((*r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((*r = sd_bus_message_read(m, "s", &key)) < 0) return false;
    if (std::string(key) == "is-current") {
      int value = 0;
      if ((*r = sd_bus_message_read(m, "v", "b", &value)) < 0) return false;
      current = value != 0;
    } else if ((*r = sd_bus_message_skip(m, "v")) < 0) {
      return false;
    }
    if ((*r = sd_bus_message_exit_container(m)) < 0) return false;
  }
  if (*r < 0) return false;
  *r = sd_bus_message_exit_container(m);
  return current;
}

// A monitor that is switched off has no current mode and so gets no entry, which
// applyMonitorsConfig() later reports as missing. The reply is read no further than the monitor
// list.
std::optional<CurrentState> currentState(BusConnection& bus, std::string* failure) {
  BusMessage state =
      bus.call(displayConfigName, displayConfigPath, displayConfigName, "GetCurrentState", failure);
  if (!state) return std::nullopt;
  sd_bus_message* m = state.get();
  CurrentState current;
  int r = sd_bus_message_read(m, "u", &current.serial);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}")) > 0) {
    const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
    if ((r = sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial)) < 0) break;
    const std::string name = connector;
    if ((r = sd_bus_message_enter_container(m, 'a', "(siiddada{sv})")) < 0) break;
    while ((r = sd_bus_message_enter_container(m, 'r', "siiddada{sv}")) > 0) {
      const char* mode = nullptr;
      std::int32_t width = 0, height = 0;
      double refresh = 0, preferredScale = 0;
      if ((r = sd_bus_message_read(m, "siidd", &mode, &width, &height, &refresh, &preferredScale)) <
              0 ||
          (r = sd_bus_message_skip(m, "ad")) < 0) {
        break;
      }
      const std::string modeId = mode;
      if (isCurrent(m, &r)) current.currentModes[name] = modeId;
      if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) break;
    }
    // Leaves the modes array, passes over the monitor's own properties and leaves its struct.
    // Leaving a container fails while data in it is unread, so the skip is needed.
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0 ||
        (r = sd_bus_message_skip(m, "a{sv}")) < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
      break;
    }
  }
  if (r < 0) {
    *failure = "GetCurrentState's reply is not what mutter 43 sends";
    return std::nullopt;
  }
  return current;
}

}  // namespace

bool applyMonitorsConfig(const MutterServer& server, const std::vector<LogicalMonitor>& layout,
                         std::string* failure) {
  auto bus = BusConnection::open(server.busAddress(), failure);
  if (!bus) return false;
  const auto state = currentState(*bus, failure);
  if (!state) return false;
  BusMessage call = bus->newCall(displayConfigName, displayConfigPath, displayConfigName,
                                 "ApplyMonitorsConfig", failure);
  if (!call) return false;
  sd_bus_message* m = call.get();
  // mutter turns down a serial that is no longer current, so the state is read afresh for each
  // layout.
  int r = sd_bus_message_append(m, "uu", state->serial, temporaryMethod);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iiduba(ssa{sv}))");
  for (const LogicalMonitor& logical : layout) {
    const auto mode = state->currentModes.find(logical.connector);
    // Gives up before the layout is sent, so the monitors stay as they were.
    if (mode == state->currentModes.end()) {
      *failure = "mutter has no monitor " + logical.connector + " in a current mode";
      return false;
    }
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiduba(ssa{sv})");
    if (r >= 0) {
      // sd-bus takes these as C varargs by signature: the scale must be a double and the boolean
      // an int. The 0u is the transform, meaning unrotated.
      r = sd_bus_message_append(m, "iidub", logical.x, logical.y, logical.scale, 0u,
                                logical.primary ? 1 : 0);
    }
    if (r >= 0) {
      // The 1 counts the monitors in the array, the last 0 the properties. {"Meta-0", 0, 0, 1.0,
      // true} thus becomes (0, 0, 1.0, 0, true, [("Meta-0", its mode, {})]).
      r = sd_bus_message_append(m, "a(ssa{sv})", 1, logical.connector.c_str(), mode->second.c_str(),
                                0);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
  if (r < 0) {
    *failure = "cannot build ApplyMonitorsConfig";
    return false;
  }
  std::string refused;
  if (!bus->call(m, &refused)) {
    *failure = "mutter refused the layout: " + refused;
    return false;
  }
  return true;
}

}  // namespace talvenor::testing
