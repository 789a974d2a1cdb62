/*
 * Stands in for a capture service: it stores each request, then answers from the fields the test
 * has set. makeStream hands ownership to the caller and keeps a plain pointer, through which the
 * test delivers samples on the queue registered by addStreamOutput. That registration must succeed
 * before deliver or drain is called.
 */
#include "fake/fake_capture_service.h"

#include <future>

namespace talvenor::testing {

void FakeCaptureService::getShareableContent(platform::ShareableContentOptions options,
                                             platform::ShareableContentCompletion completion) {
  queryOptions = options;
  // Takes precedence over queryError when both are set.
  if (answerWithNothing) return completion(std::nullopt, std::nullopt);
  if (queryError) return completion(std::nullopt, queryError);
  completion(platform::ShareableContent{displays}, std::nullopt);
}

std::unique_ptr<platform::Stream> FakeCaptureService::makeStream(
    const platform::ContentFilter& contentFilter,
    const platform::StreamConfiguration& streamConfiguration, platform::StreamDelegate& delegate) {
  filter = contentFilter;
  configuration = streamConfiguration;
  auto made = std::make_unique<FakeStream>(*this, delegate);
  stream = made.get();
  return made;
}

FakeStream::~FakeStream() {
  // A later stream may have replaced this one, and its pointer must stay.
  if (service_.stream == this) service_.stream = nullptr;
}

base::Status FakeStream::addStreamOutput(platform::StreamOutput& streamOutput,
                                         platform::StreamOutputType type,
                                         platform::SerialQueue& sampleQueue) {
  if (service_.addOutputError) return *service_.addOutputError;
  output = &streamOutput;
  outputType = type;
  queue = &sampleQueue;
  return base::okStatus();
}

void FakeStream::startCapture(std::function<void(base::Status)> completion) {
  ++startCalls;
  if (service_.startError) return completion(*service_.startError);
  completion(base::okStatus());
}

void FakeStream::deliver(std::shared_ptr<const platform::SampleBuffer> sample,
                         platform::StreamOutputType type) {
  // The task shares ownership of the sample but not of the stream, which must outlive it; drain
  // before destroying it.
  queue->async([this, sample = std::move(sample), type] {
    output->streamDidOutputSampleBuffer(*this, *sample, type);
  });
}

void FakeStream::drain() {
  std::promise<void> done;
  // The queue is serial, so this marker runs after all earlier deliveries. Called from the queue
  // itself, the wait would never end.
  queue->async([&done] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace talvenor::testing
