#pragma once

// The values a sample buffer's attachments array can hold. The service may put anything there,
// so readers check each value's kind before they use it.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvenor::platform {

struct AttachmentEntry;

class AttachmentValue {
 public:
  using Array = std::vector<AttachmentValue>;
  // Key and value pairs in the order the service gave them; keys may be of any kind.
  using Dictionary = std::vector<AttachmentEntry>;
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Dictionary>;

  AttachmentValue() = default;
  // Defined below, once AttachmentEntry is complete: building the variant needs the
  // dictionary's element type whole (clang with libstdc++ checks it at this point).
  AttachmentValue(bool value);
  AttachmentValue(std::int64_t value);
  AttachmentValue(int value);
  AttachmentValue(double value);
  AttachmentValue(std::string value);
  AttachmentValue(const char* value);
  AttachmentValue(Array value);
  AttachmentValue(Dictionary value);

  static AttachmentValue dictionary(std::initializer_list<AttachmentEntry> entries);

  const Storage& storage() const { return storage_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&storage_);
  }

 private:
  Storage storage_;
};

struct AttachmentEntry {
  AttachmentValue key;
  AttachmentValue value;
};

inline AttachmentValue::AttachmentValue(bool value) : storage_(value) {}
inline AttachmentValue::AttachmentValue(std::int64_t value) : storage_(value) {}
inline AttachmentValue::AttachmentValue(int value) : storage_(std::int64_t{value}) {}
inline AttachmentValue::AttachmentValue(double value) : storage_(value) {}
inline AttachmentValue::AttachmentValue(std::string value) : storage_(std::move(value)) {}
inline AttachmentValue::AttachmentValue(const char* value) : storage_(std::string(value)) {}
inline AttachmentValue::AttachmentValue(Array value) : storage_(std::move(value)) {}
inline AttachmentValue::AttachmentValue(Dictionary value) : storage_(std::move(value)) {}

inline AttachmentValue AttachmentValue::dictionary(std::initializer_list<AttachmentEntry> entries) {
  return {Dictionary(entries)};
}

// Key of a frame's status in the first attachments dictionary of a screen sample.
inline constexpr std::string_view frameInfoStatusKey = "SCStreamFrameInfoStatus";

// Values of the frame status.
enum class FrameStatus : std::int64_t {
  complete = 0,
  idle = 1,
  blank = 2,
  suspended = 3,
  started = 4,
  stopped = 5,
};

}  // namespace talvenor::platform
