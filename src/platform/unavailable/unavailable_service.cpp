#include "platform/capture_service.h"
#include "platform/no_destructor.h"

namespace talvenor::platform {
namespace {

Error unavailable() { return Error{"No screen-capture service is available on this system."}; }

class UnavailableStream final : public Stream {
 public:
  Status addStreamOutput(StreamOutput& /*output*/, StreamOutputType /*type*/,
                         SerialQueue& /*sampleHandlerQueue*/) override {
    return unavailable();
  }
  void startCapture(std::function<void(Status)> completionHandler) override {
    completionHandler(unavailable());
  }
};

// Offers nothing, so the tool ends with an honest report where no backend exists yet.
class UnavailableService final : public CaptureService {
 public:
  void getShareableContent(ShareableContentOptions /*options*/,
                           ShareableContentCompletion completionHandler) override {
    completionHandler(std::nullopt, unavailable());
  }

  std::unique_ptr<Stream> makeStream(const ContentFilter& /*filter*/,
                                     const StreamConfiguration& /*configuration*/,
                                     StreamDelegate& /*delegate*/) override {
    return std::make_unique<UnavailableStream>();
  }
};

}  // namespace

CaptureService& defaultCaptureService() {
  static NoDestructor<UnavailableService> service;
  return *service;
}

}  // namespace talvenor::platform
