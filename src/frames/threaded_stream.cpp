#include "frames/threaded_stream.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/no_destructor.h"
#include "base/printable_text.h"
#include "base/scoped_handle.h"
#include "platform/descriptions.h"
#include "platform/dispatch.h"
#include "platform/sample_buffer.h"

namespace talvenor::platform::frames {

using base::Error;
using base::NoDestructor;
using base::okStatus;
using base::printableText;
using base::Result;
using base::Status;
using base::UniqueFd;
namespace {

using Completion = std::function<void(Status)>;

constexpr std::int64_t largestSide = 8192;
constexpr std::int64_t largestQueueDepth = 8;
constexpr std::chrono::nanoseconds defaultFrameInterval{1'000'000'000 / 60};

// A complete frame on its way to the output's queue; its image is null once taken or dropped.
struct WaitingFrame {
  std::shared_ptr<PixelBuffer> image;  // guarded by StreamState::waitingMutex
};

// What a stream shares with its capture thread and with the deliveries it has queued. Every
// callback runs under `callbacks` and only while `alive`; the destructor clears `alive` under
// the same lock, so once it returns no callback runs or starts.
struct StreamState {
  std::recursive_mutex callbacks;  // recursive: a callback may destroy its own stream
  bool alive = true;
  std::atomic<bool> stopRequested{false};
  std::stop_source stopSource;  // also ends a wait for a start that has not answered
  UniqueFd wake;                // an eventfd the capture thread's waits also watch
  Stream* stream = nullptr;
  StreamDelegate* delegate = nullptr;
  StreamOutput* output = nullptr;  // set before the capture thread starts, then fixed
  SerialQueue* queue = nullptr;
  SerialQueue* callbackQueue = nullptr;  // the stream's own, for completions and the stop
  // Complete frames queued on the output's queue and not yet taken, oldest first, and how many
  // may wait at once: all but one of the pool's buffers (the queue depth).
  std::mutex waitingMutex;
  std::deque<std::shared_ptr<WaitingFrame>> waiting;  // guarded by waitingMutex
  std::size_t waitingLimit = 1;                       // set before the capture thread starts
};

// Completions and the stop notification go through one serial queue of the stream's, so a stop
// is never told before the start's completion.
void postCallback(std::shared_ptr<StreamState> state, std::function<void()> callback) {
  SerialQueue& queue = *state->callbackQueue;
  queue.async([state = std::move(state), callback = std::move(callback)] {
    const std::lock_guard lock(state->callbacks);
    if (state->alive) callback();
  });
}

const AttachmentValue::Array& attachmentsOf(FrameStatus status) {
  // Built once, so a frame's sample costs no allocation.
  static NoDestructor<AttachmentValue::Array> complete(
      frameStatusAttachments(FrameStatus::complete));
  static NoDestructor<AttachmentValue::Array> started(frameStatusAttachments(FrameStatus::started));
  return status == FrameStatus::complete ? *complete : *started;
}

class StatusSample final : public SampleBuffer {
 public:
  StatusSample(const AttachmentValue::Array& attachments, std::shared_ptr<PixelBuffer> image)
      : attachments_(attachments), image_(std::move(image)) {}
  bool isValid() const override { return true; }
  const AttachmentValue::Array* sampleAttachmentsArray() const override { return &attachments_; }
  std::shared_ptr<PixelBuffer> imageBuffer() const override { return image_; }

 private:
  const AttachmentValue::Array& attachments_;
  std::shared_ptr<PixelBuffer> image_;
};

void handOver(const StreamState& state, FrameStatus status, std::shared_ptr<PixelBuffer> image) {
  const StatusSample sample(attachmentsOf(status), std::move(image));
  state.output->streamDidOutputSampleBuffer(*state.stream, sample, StreamOutputType::screen);
}

// Frames waiting on the output's queue never hold the pool's last buffer: when one more would,
// the oldest waiting frame is dropped and its buffer goes back at once. A handler that is held
// up (the writer blocked on a full pipe shares its queue) would otherwise keep every buffer in
// deliveries of old pictures, stall the capture for want of one, and hand those old pictures
// over first when it goes on; this way the capture goes on, and the newest frames are the ones
// that wait. Every sample keeps its place in line.
void deliverSample(const std::shared_ptr<StreamState>& state, FrameStatus status,
                   std::shared_ptr<PixelBuffer> image) {
  if (status != FrameStatus::complete) {
    state->queue->async([state, status, image = std::move(image)]() mutable {
      const std::lock_guard lock(state->callbacks);
      if (state->alive) handOver(*state, status, std::move(image));
    });
    return;
  }
  auto frame = std::make_shared<WaitingFrame>();
  frame->image = std::move(image);
  std::shared_ptr<PixelBuffer> dropped;  // released outside the lock, into the pool
  {
    const std::lock_guard lock(state->waitingMutex);
    if (state->waiting.size() >= state->waitingLimit) {
      dropped = std::move(state->waiting.front()->image);
      state->waiting.pop_front();
    }
    state->waiting.push_back(frame);
  }
  state->queue->async([state, frame = std::move(frame)] {
    std::shared_ptr<PixelBuffer> taken;
    {
      const std::lock_guard lock(state->waitingMutex);
      taken = std::move(frame->image);
      if (!state->waiting.empty() && state->waiting.front() == frame) state->waiting.pop_front();
    }
    if (!taken) return;  // dropped for a newer frame
    const std::lock_guard lock(state->callbacks);
    if (state->alive) handOver(*state, FrameStatus::complete, std::move(taken));
  });
}

std::string fourCharacterCode(std::uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char character = static_cast<char>((code >> shift) & 0xff);
    if (character < 0x20 || character > 0x7e) return {};
    text += character;
  }
  return text;
}

std::string pixelFormatName(std::uint32_t format) {
  const std::string digits = hexadecimal(format, 8);
  const std::string code = fourCharacterCode(format);
  return code.empty() ? digits : "'" + code + "' (" + digits + ")";
}

std::chrono::nanoseconds frameIntervalOf(MediaTime interval) {
  // Zero or an invalid time asks for no minimum: the display's usual refresh then.
  if (interval.value <= 0 || interval.timescale <= 0) return defaultFrameInterval;
  const double seconds = static_cast<double>(interval.value) / interval.timescale;
  const double clamped = std::min(seconds, 3600.0);
  return std::max(std::chrono::nanoseconds(1),
                  std::chrono::nanoseconds(static_cast<std::int64_t>(clamped * 1e9)));
}

class ThreadContext final : public CaptureThread {
 public:
  ThreadContext(std::shared_ptr<StreamState> state, std::shared_ptr<Completion> completion)
      : state_(std::move(state)),
        completion_(std::move(completion)),
        sink_([state = state_](FrameStatus status, std::shared_ptr<PixelBuffer> image) {
          deliverSample(state, status, std::move(image));
        }) {}

  void started(Status status) override {
    told_ = true;
    failed_ = !status.ok();
    postCallback(state_, [completion = completion_, status = std::move(status)]() mutable {
      (*completion)(std::move(status));
    });
  }
  const FrameSink& sink() const override { return sink_; }
  const std::atomic<bool>& stopRequested() const override { return state_->stopRequested; }
  int wakeFd() const override { return state_->wake.get(); }
  std::stop_token stopToken() const override { return state_->stopSource.get_token(); }

  bool toldStart() const { return told_; }
  bool startFailed() const { return failed_; }

 private:
  std::shared_ptr<StreamState> state_;
  std::shared_ptr<Completion> completion_;
  FrameSink sink_;
  bool told_ = false;
  bool failed_ = false;
};

void runCaptureThread(const std::shared_ptr<StreamState>& state, const std::string& threadName,
                      const CaptureWork& work, const StreamSettings& settings,
                      const std::shared_ptr<Completion>& completion) {
  // Named, so a profile or top shows where the capture's time goes.
  ::pthread_setname_np(::pthread_self(), threadName.c_str());
  ThreadContext context(state, completion);
  Status ended = work(settings, context);
  if (!context.toldStart()) {
    // Work that ends before it has started fails the start, unless the stream is going.
    if (state->stopRequested.load(std::memory_order_acquire)) return;
    context.started(ended.ok() ? Status(Error{"The capture ended before it started."})
                               : std::move(ended));
    return;
  }
  if (ended.ok() || context.startFailed()) return;
  postCallback(state, [state, error = std::move(ended).error()] {
    state->delegate->streamDidStopWithError(*state->stream, error);
  });
}

class ThreadedStream final : public Stream {
 public:
  ThreadedStream(ThreadedStreamNames names, ContentFilter filter, StreamConfiguration configuration,
                 StreamDelegate& delegate, CaptureWork work)
      : names_(std::move(names)),
        filter_(std::move(filter)),
        configuration_(std::move(configuration)),
        work_(std::move(work)),
        state_(std::make_shared<StreamState>()),
        callbacks_(names_.queueLabel) {
    state_->stream = this;
    state_->delegate = &delegate;
    state_->callbackQueue = &callbacks_;
  }

  ~ThreadedStream() override {
    {
      const std::lock_guard lock(state_->callbacks);
      state_->alive = false;
    }
    state_->stopRequested.store(true, std::memory_order_release);
    state_->stopSource.request_stop();
    if (state_->wake.valid()) {
      const std::uint64_t one = 1;
      while (::write(state_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
    if (thread_.joinable()) thread_.join();
  }

  ThreadedStream(const ThreadedStream&) = delete;
  ThreadedStream& operator=(const ThreadedStream&) = delete;

  Status addStreamOutput(StreamOutput& output, StreamOutputType type,
                         SerialQueue& sampleHandlerQueue) override {
    if (type != StreamOutputType::screen) {
      return Error{
          "The " + names_.service + " capture service has screen output only; it cannot deliver " +
          std::string(type == StreamOutputType::audio ? "audio" : "microphone") + " samples."};
    }
    if (state_->output) return Error{"The stream already has a screen output."};
    state_->output = &output;
    state_->queue = &sampleHandlerQueue;
    return okStatus();
  }

  void startCapture(Completion completionHandler) override {
    auto completion = std::make_shared<Completion>(std::move(completionHandler));
    const auto fail = [&](Error error) {
      postCallback(state_, [completion, error = std::move(error)] { (*completion)(error); });
    };
    if (started_) return fail(Error{"Capture has already been started on this stream."});
    Result<StreamSettings> settings = streamSettingsFor(names_.service, filter_, configuration_);
    if (!settings.ok()) return fail(std::move(settings).error());
    if (!state_->output) return fail(Error{"The stream has no screen output to deliver to."});
    state_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state_->wake.valid()) return fail(Error{"The capture could not set up its wake-up."});
    state_->waitingLimit = std::max<std::size_t>(1, settings->queueDepth - 1);
    started_ = true;
    try {
      thread_ = std::thread(runCaptureThread, state_, names_.thread, work_, *settings, completion);
    } catch (const std::system_error&) {
      fail(Error{"The capture could not start its thread."});
    }
  }

 private:
  ThreadedStreamNames names_;
  ContentFilter filter_;
  StreamConfiguration configuration_;
  CaptureWork work_;
  std::shared_ptr<StreamState> state_;
  SerialQueue callbacks_;
  bool started_ = false;
  std::thread thread_;  // joined by the destructor, before the queue above goes
};

}  // namespace

Result<StreamSettings> streamSettingsFor(const std::string& serviceName,
                                         const ContentFilter& filter,
                                         const StreamConfiguration& configuration) {
  const std::string service = "The " + serviceName + " capture service";
  if (configuration.pixelFormat() != pixelFormat420v) {
    return Error{service + " delivers only pixel format '420v', not " +
                 pixelFormatName(configuration.pixelFormat()) + "."};
  }
  if (configuration.colorSpaceName() != colorSpaceITUR709) {
    return Error{service + " delivers only the colour space " + std::string(colorSpaceITUR709) +
                 ", not \"" + printableText(configuration.colorSpaceName()) + "\"."};
  }
  if (configuration.capturesAudio()) {
    return Error{service + " cannot capture audio; set capturesAudio to false."};
  }
  const std::int64_t width = configuration.width();
  const std::int64_t height = configuration.height();
  if (width < 2 || height < 2 || width > largestSide || height > largestSide || width % 2 != 0 ||
      height % 2 != 0) {
    return Error{service + " delivers frames with even sides from 2 to 8192 pixels, not " +
                 std::to_string(width) + "x" + std::to_string(height) + "."};
  }
  if (configuration.queueDepth() < 1 || configuration.queueDepth() > largestQueueDepth) {
    return Error{service + " keeps a queue of 1 to 8 frames, not " +
                 std::to_string(configuration.queueDepth()) + "."};
  }
  if (!filter.excludedWindows().empty()) {
    return Error{service + " cannot leave windows out of a capture."};
  }
  return StreamSettings{
      .displayID = filter.display().displayID,
      .outputWidth = static_cast<int>(width),
      .outputHeight = static_cast<int>(height),
      .minimumFrameInterval = frameIntervalOf(configuration.minimumFrameInterval()),
      .queueDepth = static_cast<std::size_t>(configuration.queueDepth()),
      .showsCursor = configuration.showsCursor(),
  };
}

std::unique_ptr<Stream> makeThreadedStream(ThreadedStreamNames names, const ContentFilter& filter,
                                           const StreamConfiguration& configuration,
                                           StreamDelegate& delegate, CaptureWork work) {
  return std::make_unique<ThreadedStream>(std::move(names), filter, configuration, delegate,
                                          std::move(work));
}

}  // namespace talvenor::platform::frames
