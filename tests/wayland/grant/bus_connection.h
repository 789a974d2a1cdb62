#pragma once

// Connections of the tests and the bench tools to a private session bus (sd-bus), with owners for
// what sd-bus hands out, and a wait on incoming messages with a deadline.

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace talvenor::testing {

struct BusMessageUnref {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using BusMessage = std::unique_ptr<sd_bus_message, BusMessageUnref>;

struct BusSlotUnref {
  void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
// A match or a pending call: dropping it removes it.
using BusSlot = std::unique_ptr<sd_bus_slot, BusSlotUnref>;

// An sd_bus_error freed when it goes out of scope.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
  // "what: name: message" (or the errno text when there is no D-Bus error).
  std::string describe(const std::string& what, int result) const;
};

class BusConnection {
 public:
  // Null (with the reason in `failure`) when the bus at `address` cannot be reached.
  static std::unique_ptr<BusConnection> open(const std::string& address, std::string* failure);
  // Takes ownership of `bus`.
  explicit BusConnection(sd_bus* bus) : bus_(bus) {}

  sd_bus* get() const { return bus_.get(); }
  // This connection's unique name, ":1.N".
  std::string uniqueName() const;
  // Dispatches incoming messages (running match callbacks) until `done` returns true; false
  // (with the reason in `failure`) when `timeout` passes first or the connection fails.
  bool processUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done,
                    std::string* failure);

  // A method call to fill with sd_bus_message_append, then to pass to call(); null (with the
  // reason in `failure`) on error.
  BusMessage newCall(const char* destination, const char* path, const char* interface,
                     const char* member, std::string* failure);
  // Sends `request` and waits (sd-bus's default 25 s at most) for its reply; null (with the
  // D-Bus error in `failure`) when the call fails.
  BusMessage call(sd_bus_message* request, std::string* failure);
  // The same for a call without arguments.
  BusMessage call(const char* destination, const char* path, const char* interface,
                  const char* member, std::string* failure);

 private:
  struct Close {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
  };
  std::unique_ptr<sd_bus, Close> bus_;
};

}  // namespace talvenor::testing
