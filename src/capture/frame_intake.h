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

// The sample's planes were packed into the frame given to takeFrame.
struct FramePacked {};

// A sample that is passed over in silence: the latest frame stays as it was.
struct FrameIgnored {};

using FrameIntake = std::variant<FramePacked, FrameIgnored, FrameFault>;

// Checks one sample against the requested `width` and `height` and packs it into `frame`,
// keeping the storage `frame` already has (a frame near the size limit is 64 MB, whose pages
// would otherwise be faulted in afresh for every frame). After FramePacked, `frame` holds exactly
// the packed sample; after any other outcome it holds nothing to show (perhaps part of this
// sample). The pixel buffer is unlocked again on every outcome except a fault: the process is
// about to end then.
FrameIntake takeFrame(const platform::SampleBuffer& sampleBuffer, platform::StreamOutputType type,
                      std::int64_t width, std::int64_t height, output::PackedFrame& frame);

}  // namespace talvenor::capture
