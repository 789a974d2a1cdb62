#include "backends/wayland/wayland_capture_service.h"

#include <utility>

#include "backends/wayland/output_list.h"
#include "backends/wayland/screencopy/screencopy_stream.h"
#include "base/no_destructor.h"
#if TALVENOR_HAS_PORTAL
#include "backends/wayland/portal/portal_capture.h"
#endif

namespace talvenor::platform::wayland {

using base::Error;
using base::NoDestructor;
namespace {

#if !TALVENOR_HAS_PORTAL
// A build without the portal meets a compositor that copies no screens for its clients.
Error noScreencopy() {
  return Error{"The compositor offers no screen copies, and this build has no desktop portal."};
}

#endif

class WaylandCaptureService final : public CaptureService {
 public:
  explicit WaylandCaptureService(SocketLocation location) : location_(std::move(location)) {}

  // Answers on the caller's thread: a few round trips on a connection of its own, each waited
  // for at most the reply deadline.
  void getShareableContent(ShareableContentOptions /*options*/,
                           ShareableContentCompletion completionHandler) override {
    // The lister's own list: the identifiers it prints are the ones a stream finds.
    auto listed = listedDisplays(location_);
    if (!listed.ok()) return completionHandler(std::nullopt, std::move(listed).error());
    completionHandler(shareableContentOf(*listed), std::nullopt);
  }

  // Each monitor directly where the compositor copies screens for its clients (the wlroots
  // desktops); elsewhere (GNOME, KDE) through the desktop portal, which asks the user.
  std::unique_ptr<Stream> makeStream(const ContentFilter& filter,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override {
    if (offersScreencopy(location_)) {
      return wayland::makeStream(location_, filter, configuration, delegate);
    }
#if TALVENOR_HAS_PORTAL
    return portal::makeStream(location_, filter, configuration, delegate);
#else
    return failedStream(noScreencopy());
#endif
  }

 private:
  SocketLocation location_;
};

}  // namespace

std::unique_ptr<CaptureService> makeCaptureService(SocketLocation location) {
  return std::make_unique<WaylandCaptureService>(std::move(location));
}

CaptureService& sharedCaptureService() {
  static NoDestructor<WaylandCaptureService> service(SocketLocation::fromEnvironment());
  return *service;
}

bool offersScreencopy(const SocketLocation& location) {
  auto opened = Connection::open(location);
  if (!opened.ok()) return false;
  const Global* manager = (*opened)->find(zwlr_screencopy_manager_v1_interface.name);
  return manager && manager->version >= screencopyVersion && (*opened)->find(wl_shm_interface.name);
}

}  // namespace talvenor::platform::wayland
