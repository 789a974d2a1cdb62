#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "platform/attachments.h"
#include "platform/pixel_buffer.h"

namespace talvenor::platform {

// One delivered sample: for screen output, a frame with its status in the attachments.
// Valid only for the duration of the callback it is handed to.
class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;

  virtual bool isValid() const = 0;
  // The sample's attachments array, or nullptr when it has none; never created on demand.
  virtual const AttachmentValue::Array* sampleAttachmentsArray() const = 0;
  // The picture, or nullptr when the sample carries none. The returned pointer is a hold.
  virtual std::shared_ptr<PixelBuffer> imageBuffer() const = 0;
};

// A sample made of plain values, for services that build their samples in memory.
class BasicSampleBuffer final : public SampleBuffer {
 public:
  BasicSampleBuffer(bool valid, std::optional<AttachmentValue::Array> attachments,
                    std::shared_ptr<PixelBuffer> image)
      : valid_(valid), attachments_(std::move(attachments)), image_(std::move(image)) {}

  bool isValid() const override { return valid_; }
  const AttachmentValue::Array* sampleAttachmentsArray() const override {
    return attachments_ ? &*attachments_ : nullptr;
  }
  std::shared_ptr<PixelBuffer> imageBuffer() const override { return image_; }

 private:
  bool valid_;
  std::optional<AttachmentValue::Array> attachments_;
  std::shared_ptr<PixelBuffer> image_;
};

// The attachments of a screen sample with the given status, as services attach them.
inline AttachmentValue::Array frameStatusAttachments(FrameStatus status) {
  return {AttachmentValue::dictionary(
      {{std::string(frameInfoStatusKey), static_cast<std::int64_t>(status)}})};
}

}  // namespace talvenor::platform
