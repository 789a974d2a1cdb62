#include "backends/x11/x11_capture_service.h"

#include <utility>

#include "backends/x11/display_list.h"
#include "backends/x11/grab_method.h"
#include "backends/x11/x11_stream.h"
#include "base/no_destructor.h"

namespace talvenor::platform::x11 {

using base::NoDestructor;
namespace {

class X11CaptureService final : public CaptureService {
 public:
  X11CaptureService(std::optional<std::string> displayName, GrabMethod method)
      : displayName_(std::move(displayName)), method_(method) {}

  // Answers on the caller's thread: the query is a few round trips on a connection of its own,
  // waited for at most the start's limit.
  void getShareableContent(ShareableContentOptions /*options*/,
                           ShareableContentCompletion completionHandler) override {
    // The lister's own list: the identifiers it prints are the ones a stream finds.
    auto listed = listedDisplays(displayName_);
    if (!listed.ok()) return completionHandler(std::nullopt, std::move(listed).error());
    completionHandler(shareableContentOf(*listed), std::nullopt);
  }

  std::unique_ptr<Stream> makeStream(const ContentFilter& filter,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override {
    return x11::makeStream(displayName_, method_, filter, configuration, delegate);
  }

 private:
  std::optional<std::string> displayName_;
  GrabMethod method_;
};

}  // namespace

std::unique_ptr<CaptureService> makeCaptureService(std::optional<std::string> displayName) {
  return makeCaptureService(std::move(displayName), GrabMethod::automatic);
}

std::unique_ptr<CaptureService> makeCaptureService(std::optional<std::string> displayName,
                                                   GrabMethod method) {
  return std::make_unique<X11CaptureService>(std::move(displayName), method);
}

CaptureService& sharedCaptureService() {
  static NoDestructor<X11CaptureService> service(std::nullopt, GrabMethod::automatic);
  return *service;
}

}  // namespace talvenor::platform::x11
