#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture_service.h"
#include "platform/dispatch.h"

namespace talvenor::testing {

class FakeStream;

// A capture service whose answers the test sets, recording what it was asked. Completions run
// on the caller's thread.
class FakeCaptureService final : public platform::CaptureService {
 public:
  void getShareableContent(platform::ShareableContentOptions options,
                           platform::ShareableContentCompletion completionHandler) override;
  std::unique_ptr<platform::Stream> makeStream(const platform::ContentFilter& filter,
                                               const platform::StreamConfiguration& configuration,
                                               platform::StreamDelegate& delegate) override;

  // Answers.
  std::vector<platform::Display> displays;
  std::optional<base::Error> queryError;
  bool answerWithNothing = false;  // neither content nor error
  std::optional<base::Error> addOutputError;
  std::optional<base::Error> startError;

  // Record.
  std::optional<platform::ShareableContentOptions> queryOptions;
  std::optional<platform::ContentFilter> filter;
  std::optional<platform::StreamConfiguration> configuration;
  FakeStream* stream = nullptr;  // the last stream made, owned by its caller
};

class FakeStream final : public platform::Stream {
 public:
  FakeStream(FakeCaptureService& service, platform::StreamDelegate& delegate)
      : service_(service), delegate_(delegate) {}
  ~FakeStream() override;

  base::Status addStreamOutput(platform::StreamOutput& output, platform::StreamOutputType type,
                               platform::SerialQueue& queue) override;
  void startCapture(std::function<void(base::Status)> completion) override;

  // Hands `sample` to the registered output on its queue.
  void deliver(std::shared_ptr<const platform::SampleBuffer> sample,
               platform::StreamOutputType type = platform::StreamOutputType::screen);
  // Waits until everything delivered so far has been handled on the sample queue.
  void drain();
  void stopWithError(const base::Error& error) { delegate_.streamDidStopWithError(*this, error); }

  platform::StreamOutput* output = nullptr;
  platform::SerialQueue* queue = nullptr;
  std::optional<platform::StreamOutputType> outputType;
  int startCalls = 0;

 private:
  FakeCaptureService& service_;
  platform::StreamDelegate& delegate_;
};

}  // namespace talvenor::testing
