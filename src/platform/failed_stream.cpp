/*
 * Carries an error as a Stream: adding an output returns it and starting capture hands it over, so
 * a caller meets the failure on the usual path.
 */
#include <utility>

#include "platform/capture_service.h"

namespace talvenor::platform {
namespace {

class FailedStream final : public Stream {
 public:
  explicit FailedStream(base::Error reason) : reason_(std::move(reason)) {}

  base::Status addStreamOutput(StreamOutput& /*output*/, StreamOutputType /*type*/,
                               SerialQueue& /*sampleHandlerQueue*/) override {
    return reason_;
  }
  void startCapture(std::function<void(base::Status)> completionHandler) override {
    // Called inline, before startCapture returns, not from a queue.
    completionHandler(reason_);
  }

 private:
  base::Error reason_;
};

}  // namespace

std::unique_ptr<Stream> failedStream(base::Error reason) {
  return std::make_unique<FailedStream>(std::move(reason));
}

}  // namespace talvenor::platform
