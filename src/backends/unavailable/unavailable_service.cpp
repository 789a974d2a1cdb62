#include "backends/unavailable/unavailable_service.h"

#include "base/no_destructor.h"

namespace talvenor::platform::unavailable {

using base::Error;
using base::NoDestructor;
namespace {

// Offers nothing, so the tool ends with an honest report where no backend exists yet.
class UnavailableService final : public CaptureService {
 public:
  void getShareableContent(ShareableContentOptions /*options*/,
                           ShareableContentCompletion completionHandler) override {
    completionHandler(std::nullopt, reason());
  }

  std::unique_ptr<Stream> makeStream(const ContentFilter& /*filter*/,
                                     const StreamConfiguration& /*configuration*/,
                                     StreamDelegate& /*delegate*/) override {
    return failedStream(reason());
  }
};

}  // namespace

Error reason() { return Error{"No screen-capture service is available on this system."}; }

CaptureService& sharedCaptureService() {
  static NoDestructor<UnavailableService> service;
  return *service;
}

}  // namespace talvenor::platform::unavailable
