#include "capture/screen_capture.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "capture/frame_intake.h"
#include "output/frame_writer.h"

namespace talvenor {

using base::Error;
using base::Status;
using platform::StreamOutputType;

ScreenCapture::ScreenCapture(std::int64_t frameWidth, std::int64_t frameHeight,
                             platform::CaptureService& captureService,
                             ProcessEndings processEndings)
    : width(frameWidth),
      height(frameHeight),
      queue("com.talvenor.screen-capture.video.screen-frames"),
      service(captureService),
      endings(processEndings) {}

// The stream goes first, so no delivery starts once the rest is being taken apart.
ScreenCapture::~ScreenCapture() = default;

void ScreenCapture::start(std::uint32_t displayID, std::int64_t fps, StartCompletion completion) {
  service.getShareableContent(
      {.excludingDesktopWindows = false, .onScreenWindowsOnly = false},
      [self = shared_from_this(), displayID, fps, completion = std::move(completion)](
          std::optional<platform::ShareableContent> content, std::optional<Error> error) mutable {
        if (error) return completion(std::move(*error));
        if (!content) {
          return completion(Error{"The screen-capture service listed no displays."});
        }
        self->openStream(*content, displayID, fps, std::move(completion));
      });
}

void ScreenCapture::openStream(const platform::ShareableContent& content, std::uint32_t displayID,
                               std::int64_t fps, StartCompletion completion) {
  const auto display =
      std::find_if(content.displays.begin(), content.displays.end(),
                   [displayID](const platform::Display& d) { return d.displayID == displayID; });
  if (display == content.displays.end()) {
    return endings.fail("The selected monitor is no longer available.");
  }

  const platform::ContentFilter filter(*display, /*excludingWindows=*/{});
  platform::StreamConfiguration configuration;
  configuration.setWidth(width);
  configuration.setHeight(height);
  configuration.setMinimumFrameInterval({.value = 1, .timescale = static_cast<std::int32_t>(fps)});
  configuration.setQueueDepth(3);
  configuration.setShowsCursor(false);
  configuration.setCapturesAudio(false);
  configuration.setPixelFormat(platform::pixelFormat420v);
  configuration.setColorSpaceName(platform::colorSpaceITUR709);

  const std::lock_guard lock(streamLock);
  if (stopped) return;
  stream = service.makeStream(filter, configuration, *this);
  if (Status added = stream->addStreamOutput(*this, StreamOutputType::screen, queue); !added.ok()) {
    return completion(std::move(added));
  }
  stream->startCapture(
      [self = shared_from_this(), fps, completion = std::move(completion)](Status started) {
        if (!started.ok()) return completion(std::move(started));
        self->armPacingTimer(fps);
        completion(base::okStatus());
      });
}

void ScreenCapture::stop() {
  std::unique_ptr<platform::Stream> going;
  {
    const std::lock_guard lock(streamLock);
    stopped = true;
    going = std::move(stream);
  }
  // Destroying the stream stops its capture and waits for it.
  going.reset();
}

void ScreenCapture::armPacingTimer(std::int64_t fps) {
  auto pacing = std::make_unique<platform::TimerSource>(queue);
  // The deadline is already past at resume, so the first tick comes at once.
  const platform::DispatchTime firstDeadline = platform::DispatchClock::now();
  const std::chrono::nanoseconds interval(1'000'000'000 / fps);
  pacing->schedule(firstDeadline, interval, /*leeway=*/std::chrono::nanoseconds(0));
  pacing->setEventHandler([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->writeLatest();
  });
  timer = std::move(pacing);
  timer->resume();
}

void ScreenCapture::streamDidOutputSampleBuffer(platform::Stream& /*stream*/,
                                                const platform::SampleBuffer& sampleBuffer,
                                                StreamOutputType type) {
  const auto intake = capture::takeFrame(sampleBuffer, type, width, height, spare);
  if (std::holds_alternative<capture::FramePacked>(intake)) {
    if (!latest) latest.emplace();
    std::swap(*latest, spare);
  } else if (const auto* fault = std::get_if<capture::FrameFault>(&intake)) {
    endings.fail(capture::faultMessage(*fault));
  }
}

void ScreenCapture::streamDidStopWithError(platform::Stream& /*stream*/, const Error& error) {
  endings.fail("Screen capture stopped: " + error.localizedDescription);
}

void ScreenCapture::writeLatest() {
  if (!latest) return;
  switch (output::writeFrameToStandardOutput(*latest)) {
    case output::WriteOutcome::written:
      return;
    case output::WriteOutcome::readerGone:
      // The parent closing its end is how it stops the tool: no failure.
      return endings.end(0);
    case output::WriteOutcome::failed:
      return endings.end(1);
  }
}

}  // namespace talvenor
