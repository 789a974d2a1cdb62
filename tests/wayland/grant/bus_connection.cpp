#include "bus_connection.h"

#include <cstring>

namespace talvenor::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int result) { return std::strerror(result < 0 ? -result : result); }

}  // namespace

std::string BusError::describe(const std::string& what, int result) const {
  if (sd_bus_error_is_set(&error)) {
    return what + ": " + error.name + ": " + (error.message ? error.message : "");
  }
  return what + ": " + errnoText(result);
}

std::unique_ptr<BusConnection> BusConnection::open(const std::string& address,
                                                   std::string* failure) {
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_new(&raw); r < 0) {
    *failure = "sd_bus_new: " + errnoText(r);
    return nullptr;
  }
  auto connection = std::make_unique<BusConnection>(raw);
  int r = sd_bus_set_address(raw, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) {
    *failure = "cannot connect to the bus at " + address + ": " + errnoText(r);
    return nullptr;
  }
  return connection;
}

std::string BusConnection::uniqueName() const {
  const char* name = nullptr;
  if (sd_bus_get_unique_name(bus_.get(), &name) < 0 || !name) return {};
  return name;
}

bool BusConnection::processUntil(std::chrono::milliseconds timeout,
                                 const std::function<bool()>& done, std::string* failure) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    const int processed = sd_bus_process(bus_.get(), nullptr);
    if (processed < 0) {
      *failure = "the bus connection failed: " + errnoText(processed);
      return false;
    }
    if (processed > 0) continue;  // more may be queued
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      *failure = "timed out after " + std::to_string(timeout.count()) + " ms";
      return false;
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    if (const int r = sd_bus_wait(bus_.get(), static_cast<uint64_t>(micros)); r < 0) {
      *failure = "waiting on the bus failed: " + errnoText(r);
      return false;
    }
  }
}

BusMessage BusConnection::newCall(const char* destination, const char* path, const char* interface,
                                  const char* member, std::string* failure) {
  sd_bus_message* raw = nullptr;
  if (const int r =
          sd_bus_message_new_method_call(bus_.get(), &raw, destination, path, interface, member);
      r < 0) {
    *failure = std::string("cannot make a call to ") + member + ": " + errnoText(r);
    return nullptr;
  }
  return BusMessage(raw);
}

BusMessage BusConnection::call(sd_bus_message* request, std::string* failure) {
  BusError error;
  sd_bus_message* reply = nullptr;
  if (const int r = sd_bus_call(bus_.get(), request, 0, &error.error, &reply); r < 0) {
    *failure = error.describe(sd_bus_message_get_member(request), r);
    return nullptr;
  }
  return BusMessage(reply);
}

BusMessage BusConnection::call(const char* destination, const char* path, const char* interface,
                               const char* member, std::string* failure) {
  BusMessage request = newCall(destination, path, interface, member, failure);
  return request ? call(request.get(), failure) : nullptr;
}

}  // namespace talvenor::testing
