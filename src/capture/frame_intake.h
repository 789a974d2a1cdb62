#pragma once

// Reading one delivered sample: its status, its picture's geometry, and its two planes packed.

#include <cstdint>
#include <string_view>
#include <variant>

#include "output/packed_frame.h"
#include "platform/capture_service.h"

namespace talvenor::capture {

// A sample the tool cannot go on from. Each has its own message for the user.
enum class FrameFault {
  unsupportedStatus,
  interrupted,
  unexpectedFormat,
  invalidPlaneDimensions,
};

// The message of a fault, without the final line feed.
std::string_view faultMessage(FrameFault fault);

// A sample that is passed over in silence: the latest frame stays as it was.
struct FrameIgnored {};

using FrameIntake = std::variant<output::PackedFrame, FrameIgnored, FrameFault>;

// Checks one sample against the requested `width` and `height` and packs it. The pixel buffer
// is unlocked again on every outcome except a fault: the process is about to end then.
FrameIntake takeFrame(const platform::SampleBuffer& sampleBuffer, platform::StreamOutputType type,
                      std::int64_t width, std::int64_t height);

}  // namespace talvenor::capture
