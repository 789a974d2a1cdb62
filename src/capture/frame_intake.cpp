#include "capture/frame_intake.h"

#include <optional>

#include "output/row_packing.h"

namespace talvenor::capture {
namespace {

using platform::AttachmentValue;
using platform::LockFlags;
using platform::PixelBuffer;

// The frame status from the first attachments dictionary, or nullopt when the sample does not
// carry one that can be read: every element must be a dictionary keyed by text.
std::optional<std::int64_t> frameStatus(const AttachmentValue::Array& attachments) {
  for (const AttachmentValue& element : attachments) {
    const auto* dictionary = element.as<AttachmentValue::Dictionary>();
    if (!dictionary) return std::nullopt;
    for (const auto& entry : *dictionary) {
      if (!entry.key.as<std::string>()) return std::nullopt;
    }
  }
  if (attachments.empty()) return std::nullopt;
  for (const auto& entry : *attachments.front().as<AttachmentValue::Dictionary>()) {
    if (*entry.key.as<std::string>() != platform::frameInfoStatusKey) continue;
    const auto* status = entry.value.as<std::int64_t>();
    if (!status) return std::nullopt;
    return *status;
  }
  return std::nullopt;
}

enum class PlaneResult { packed, noAddress, invalid };

// The copy that packs one plane to `destination`, once the plane is checked.
PlaneResult planeCopy(const PixelBuffer& image, std::size_t plane, std::int64_t width,
                      std::int64_t rows, std::uint8_t* destination, output::RowCopy& copy) {
  const std::uint8_t* base = image.baseAddressOfPlane(plane);
  if (!base) return PlaneResult::noAddress;
  const auto stride = static_cast<std::int64_t>(image.bytesPerRowOfPlane(plane));
  if (stride < width) return PlaneResult::invalid;
  if (static_cast<std::int64_t>(image.heightOfPlane(plane)) != rows) return PlaneResult::invalid;
  copy = {destination, base, stride, width, rows};
  return PlaneResult::packed;
}

}  // namespace

std::string_view faultMessage(FrameFault fault) {
  switch (fault) {
    case FrameFault::unsupportedStatus:
      return "Screen sharing returned an unsupported frame status.";
    case FrameFault::interrupted:
      return "Screen sharing was interrupted. Captured footage is preserved.";
    case FrameFault::unexpectedFormat:
      return "Screen capture returned an unexpected frame format. Choose the monitor again.";
    case FrameFault::invalidPlaneDimensions:
      return "Screen capture returned invalid plane dimensions.";
  }
  return {};
}

FrameIntake takeFrame(const platform::SampleBuffer& sampleBuffer, platform::StreamOutputType type,
                      std::int64_t width, std::int64_t height, output::PackedFrame& frame) {
  if (type != platform::StreamOutputType::screen) return FrameIgnored{};
  if (!sampleBuffer.isValid()) return FrameIgnored{};
  const AttachmentValue::Array* attachments = sampleBuffer.sampleAttachmentsArray();
  if (!attachments) return FrameIgnored{};
  const std::optional<std::int64_t> status = frameStatus(*attachments);
  if (!status) return FrameIgnored{};

  // Negative values wrap above 5, so they count as unsupported too.
  if (static_cast<std::uint64_t>(*status) > 5) return FrameFault::unsupportedStatus;
  const auto decided = static_cast<platform::FrameStatus>(*status);
  if (decided == platform::FrameStatus::idle || decided == platform::FrameStatus::started) {
    return FrameIgnored{};
  }
  if (decided != platform::FrameStatus::complete) return FrameFault::interrupted;

  const std::shared_ptr<PixelBuffer> image = sampleBuffer.imageBuffer();
  if (!image) return FrameIgnored{};
  if (static_cast<std::int64_t>(image->width()) != width ||
      static_cast<std::int64_t>(image->height()) != height ||
      image->pixelFormatType() != platform::pixelFormat420v || image->planeCount() != 2) {
    return FrameFault::unexpectedFormat;
  }

  if (image->lockBaseAddress(LockFlags::readOnly) != platform::returnSuccess) {
    return FrameIgnored{};
  }
  // Storage of the same size, as every frame after the first two brings, is written over as it
  // is; a shrinking resize keeps the capacity.
  frame.resize(static_cast<std::size_t>(output::packedFrameSize(width, height)));
  std::uint8_t* const planeStarts[] = {frame.data(), frame.data() + width * height};
  output::RowCopy copies[2];
  for (const auto& [plane, rows] : {std::pair<std::size_t, std::int64_t>{0, height},
                                    std::pair<std::size_t, std::int64_t>{1, height / 2}}) {
    switch (planeCopy(*image, plane, width, rows, planeStarts[plane], copies[plane])) {
      case PlaneResult::packed:
        break;
      case PlaneResult::noAddress:
        image->unlockBaseAddress(LockFlags::readOnly);
        return FrameIgnored{};
      case PlaneResult::invalid:
        return FrameFault::invalidPlaneDimensions;
    }
  }
  // Both planes in one go: the helpers of a large copy are woken once.
  output::packRows(copies);
  image->unlockBaseAddress(LockFlags::readOnly);
  return FramePacked{};
}

}  // namespace talvenor::capture
