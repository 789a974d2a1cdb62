#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backends/x11/grab_method.h"
#include "platform/capture_service.h"

namespace talvenor::platform::x11 {

// A stream of the X server `displayName` (nullopt: libxcb's rules). Its capture runs on a thread
// of its own from startCapture to its destruction. Samples reach the output on its queue;
// completions and the stop notification run, in that order, on a serial queue of the stream's.
std::unique_ptr<Stream> makeStream(std::optional<std::string> displayName, GrabMethod method,
                                   const ContentFilter& filter,
                                   const StreamConfiguration& configuration,
                                   StreamDelegate& delegate);

}  // namespace talvenor::platform::x11
