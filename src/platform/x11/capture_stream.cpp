/*
 * Runs a screen capture on a thread of its own and hands its frames and its outcome to the
 * caller's objects. startCapture checks the configuration, then starts the capture thread, which
 * opens a CaptureSession within a time limit, reports the start and runs the session until it
 * ends. Frames go to the queue given with the output, completions and the stop error to a queue
 * the stream owns. Both paths share StreamState, whose lock and `alive` flag decide whether a
 * callback may still run. An output must be added before startCapture, and a stream that has
 * started cannot be started again.
 */
#include "platform/x11/capture_stream.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/bounded_call.h"
#include "platform/dispatch.h"
#include "platform/no_destructor.h"
#include "platform/sample_buffer.h"
#include "platform/x11/capture_session.h"
#include "platform/x11/server_connection.h"
#include "platform/x11/xcb_owners.h"

namespace talvenor::platform::x11 {
namespace {

using Completion = std::function<void(Status)>;

// FrameConverter::create has the same upper bound for output sides. The error texts in settingsFor
// spell out this limit and the next one as digits, so they have to change together.
constexpr std::int64_t largestSide = 8192;
constexpr std::int64_t largestQueueDepth = 8;
// Integer division: 16,666,666 ns, a fraction of a nanosecond short of a sixtieth of a second.
constexpr std::chrono::nanoseconds defaultFrameInterval{1'000'000'000 / 60};

// What a stream shares with its capture thread and with the deliveries it has queued. Every
// callback runs under `callbacks` and only while `alive`; the destructor clears `alive` under
// the same lock, so once it returns no callback runs or starts.
struct StreamState {
  std::recursive_mutex callbacks;  // recursive: a callback may destroy its own stream
  bool alive = true;
  std::atomic<bool> stopRequested{false};
  std::stop_source stopSource;  // also ends the wait for a start that has not answered
  UniqueFd wake;                // an eventfd the capture thread's wait also watches
  // These pointers are borrowed. Callbacks use `stream`, `delegate` and `output` only under the
  // lock with `alive` set; the capture thread uses `queue` and `callbackQueue` without it, so both
  // must last until the destructor has joined that thread.
  Stream* stream = nullptr;
  StreamDelegate* delegate = nullptr;
  StreamOutput* output = nullptr;  // set before the capture thread starts, then fixed
  SerialQueue* queue = nullptr;
  SerialQueue* callbackQueue = nullptr;  // the stream's own, for completions and the stop
};

// Completions and the stop notification go through one serial queue of the stream's, so a stop
// is never told before the start's completion.
void postCallback(std::shared_ptr<StreamState> state, std::function<void()> callback) {
  // Fetched before the capture below moves `state` away. The closure then owns a reference to the
  // state, so the mutex it has locked outlives a stream destroyed by its own callback.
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
  // Keeps a reference to the attachments, not a copy, so the array must outlive the sample; the
  // statics in attachmentsOf do.
  StatusSample(const AttachmentValue::Array& attachments, std::shared_ptr<PixelBuffer> image)
      : attachments_(attachments), image_(std::move(image)) {}
  bool isValid() const override { return true; }
  const AttachmentValue::Array* sampleAttachmentsArray() const override { return &attachments_; }
  std::shared_ptr<PixelBuffer> imageBuffer() const override { return image_; }

 private:
  const AttachmentValue::Array& attachments_;
  std::shared_ptr<PixelBuffer> image_;
};

// Reads the code from its highest byte down: 0x34323076 gives 0x34, 0x32, 0x30, 0x76, which is
// "420v". One unprintable byte makes the whole result empty, which pixelFormatName takes as "show
// the number only".
std::string fourCharacterCode(std::uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char character = static_cast<char>((code >> shift) & 0xff);
    // A byte of 0x80 or more fails either way: it is negative where char is signed and above 0x7e
    // where it is not.
    if (character < 0x20 || character > 0x7e) return {};
    text += character;
  }
  return text;
}

std::string pixelFormatName(std::uint32_t format) {
  char hexadecimal[16];
  std::snprintf(hexadecimal, sizeof hexadecimal, "0x%08x", format);
  const std::string code = fourCharacterCode(format);
  return code.empty() ? hexadecimal : "'" + code + "' (" + hexadecimal + ")";
}

// A time of 1/30 gives 33,333,333 ns, the fraction cut off. The cap of an hour keeps the product
// at 3.6e12, well inside 64 bits, and the floor of 1 ns keeps a tiny interval from being cut to
// zero.
std::chrono::nanoseconds frameIntervalOf(MediaTime interval) {
  // Zero or an invalid time asks for no minimum: the display's usual refresh then.
  if (interval.value <= 0 || interval.timescale <= 0) return defaultFrameInterval;
  const double seconds = static_cast<double>(interval.value) / interval.timescale;
  const double clamped = std::min(seconds, 3600.0);
  return std::max(std::chrono::nanoseconds(1),
                  std::chrono::nanoseconds(static_cast<std::int64_t>(clamped * 1e9)));
}

// The settings of a capture, or the first value this service cannot honour.
Result<CaptureSettings> settingsFor(const ContentFilter& filter,
                                    const StreamConfiguration& configuration, GrabMethod method) {
  // The checks run in order and the first that fails decides the message, so a configuration with
  // several unsupported values reports them one at a time.
  if (configuration.pixelFormat() != pixelFormat420v) {
    return Error{"The X11 capture service delivers only pixel format '420v', not " +
                 pixelFormatName(configuration.pixelFormat()) + "."};
  }
  if (configuration.colorSpaceName() != colorSpaceITUR709) {
    return Error{"The X11 capture service delivers only the colour space " +
                 std::string(colorSpaceITUR709) + ", not \"" + configuration.colorSpaceName() +
                 "\"."};
  }
  if (configuration.capturesAudio()) {
    return Error{"The X11 capture service cannot capture audio; set capturesAudio to false."};
  }
  const std::int64_t width = configuration.width();
  const std::int64_t height = configuration.height();
  // Sides must be even because 4:2:0 chroma has one Cb, Cr pair for each 2x2 block of pixels.
  if (width < 2 || height < 2 || width > largestSide || height > largestSide || width % 2 != 0 ||
      height % 2 != 0) {
    return Error{
        "The X11 capture service delivers frames with even sides from 2 to 8192 pixels, "
        "not " +
        std::to_string(width) + "x" + std::to_string(height) + "."};
  }
  if (configuration.queueDepth() < 1 || configuration.queueDepth() > largestQueueDepth) {
    return Error{"The X11 capture service keeps a queue of 1 to 8 frames, not " +
                 std::to_string(configuration.queueDepth()) + "."};
  }
  if (!filter.excludedWindows().empty()) {
    return Error{"The X11 capture service cannot leave windows out of a capture."};
  }
  // The range checks above make the casts lossless: both sides fit an int, and a negative depth,
  // which would wrap to a huge size_t, has been turned away.
  return CaptureSettings{
      .displayID = filter.display().displayID,
      .outputWidth = static_cast<int>(width),
      .outputHeight = static_cast<int>(height),
      .minimumFrameInterval = frameIntervalOf(configuration.minimumFrameInterval()),
      .queueDepth = static_cast<std::size_t>(configuration.queueDepth()),
      .showsCursor = configuration.showsCursor(),
      .grabMethod = method,
  };
}

// Called on the capture thread, it only queues. `alive` is tested when the closure runs, not here,
// so frames still queued when the stream is destroyed are dropped, and the closure's own
// references keep state and image until then.
void deliverSample(const std::shared_ptr<StreamState>& state, FrameStatus status,
                   std::shared_ptr<PixelBuffer> image) {
  state->queue->async([state, status, image = std::move(image)] {
    const std::lock_guard lock(state->callbacks);
    if (!state->alive) return;
    // The sample lives on this stack frame, so an output may use it only during the call; to keep
    // the picture longer it can hold the shared imageBuffer().
    const StatusSample sample(attachmentsOf(status), image);
    state->output->streamDidOutputSampleBuffer(*state->stream, sample, StreamOutputType::screen);
  });
}

// The references are to copies std::thread made for this thread, not to the stream's members. Each
// path posts the completion once, with an error or with ok, except when the opening was cancelled.
void runCaptureThread(const std::shared_ptr<StreamState>& state,
                      const std::optional<std::string>& displayName,
                      const CaptureSettings& settings,
                      const std::shared_ptr<Completion>& completion) {
  // Named, so a profile or top shows where the capture's time goes.
  ::pthread_setname_np(::pthread_self(), "x11-capture");
  // Opening waits on the server, which may never answer: it runs on a thread of its own, with
  // its own copies, so a stream can give up on it at startLimit or when it is destroyed.
  auto bounded = callWithin(
      DispatchClock::now() + startLimit,
      [displayName, settings] { return CaptureSession::open(displayName, settings); },
      state->stopSource.get_token());
  // Only the destructor requests this stop, after clearing `alive`, so a completion posted here
  // would be dropped anyway.
  if (bounded.outcome == CallOutcome::cancelled) return;
  if (bounded.outcome != CallOutcome::finished) {
    Error error = bounded.outcome == CallOutcome::timedOut
                      ? startTimedOut(displayName)
                      : Error{"The capture could not start its thread."};
    postCallback(state, [completion, error = std::move(error)] { (*completion)(error); });
    return;
  }
  Result<std::unique_ptr<CaptureSession>>& opened = *bounded.value;
  if (!opened.ok()) {
    postCallback(state, [completion, error = std::move(opened).error()] { (*completion)(error); });
    return;
  }
  std::unique_ptr<CaptureSession> session = std::move(opened).value();
  // Posted before run, so a stop error, on the same serial queue, comes after it. Frames travel on
  // the output's queue and have no fixed order against this completion.
  postCallback(state, [completion] { (*completion)(okStatus()); });

  const FrameSink sink = [&state](FrameStatus status, std::shared_ptr<PixelBuffer> image) {
    deliverSample(state, status, std::move(image));
  };
  Status stopped = session->run(sink, state->wake.get(), state->stopRequested);
  session.reset();  // the X resources go before anyone hears of the stop
  // An ok end is not reported; the delegate hears only of a capture that ended with an error.
  if (stopped.ok()) return;
  postCallback(state, [state, error = std::move(stopped).error()] {
    state->delegate->streamDidStopWithError(*state->stream, error);
  });
}

class X11Stream final : public Stream {
 public:
  X11Stream(std::optional<std::string> displayName, GrabMethod method, const ContentFilter& filter,
            const StreamConfiguration& configuration, StreamDelegate& delegate)
      : displayName_(std::move(displayName)),
        method_(method),
        filter_(filter),
        configuration_(configuration),
        state_(std::make_shared<StreamState>()) {
    state_->stream = this;
    state_->delegate = &delegate;
    state_->callbackQueue = &callbacks_;
  }

  ~X11Stream() override {
    {
      // Waits for a callback running on another thread to finish. The lock covers just the flag,
      // because closures still queued must take it themselves to see that they are cancelled.
      const std::lock_guard lock(state_->callbacks);
      state_->alive = false;
    }
    // The flag is set before the eventfd is written, so a capture thread woken by the write finds
    // it set. The stop source covers the earlier phase, when the thread is still waiting for the
    // session to open.
    state_->stopRequested.store(true, std::memory_order_release);
    state_->stopSource.request_stop();
    if (state_->wake.valid()) {
      const std::uint64_t one = 1;
      // An eventfd takes an eight-byte count, hence the 64-bit value. Only an interrupted write is
      // tried again.
      while (::write(state_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
    if (thread_.joinable()) thread_.join();
  }

  X11Stream(const X11Stream&) = delete;
  X11Stream& operator=(const X11Stream&) = delete;

  Status addStreamOutput(StreamOutput& output, StreamOutputType type,
                         SerialQueue& sampleHandlerQueue) override {
    if (type != StreamOutputType::screen) {
      return Error{"The X11 capture service has screen output only; it cannot deliver " +
                   std::string(type == StreamOutputType::audio ? "audio" : "microphone") +
                   " samples."};
    }
    // An output is set once and not replaced, and startCapture refuses to run without one, so the
    // capture thread can read both pointers without the lock.
    if (state_->output) return Error{"The stream already has a screen output."};
    state_->output = &output;
    state_->queue = &sampleHandlerQueue;
    return okStatus();
  }

  // Every failure reaches the completion handler through the callback queue, not from inside this
  // call. A start refused by the checks leaves started_ false, so it can be tried again, for
  // instance after adding the missing output.
  void startCapture(Completion completionHandler) override {
    // Shared because both the new thread and `fail` need it: if the thread cannot be created, the
    // catch below still has the handler to call.
    auto completion = std::make_shared<Completion>(std::move(completionHandler));
    const auto fail = [&](Error error) {
      postCallback(state_, [completion, error = std::move(error)] { (*completion)(error); });
    };
    if (started_) return fail(Error{"Capture has already been started on this stream."});
    Result<CaptureSettings> settings = settingsFor(filter_, configuration_, method_);
    if (!settings.ok()) return fail(std::move(settings).error());
    if (!state_->output) return fail(Error{"The stream has no screen output to deliver to."});
    // Non-blocking, so the destructor's write cannot hang; close-on-exec, so a program started by
    // this process does not inherit the descriptor.
    state_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state_->wake.valid()) return fail(Error{"The capture could not set up its wake-up."});
    // Set before the thread is tried, so a failure to create it also uses up the stream's one
    // start.
    started_ = true;
    try {
      thread_ = std::thread(runCaptureThread, state_, displayName_, *settings, completion);
    } catch (const std::system_error&) {
      fail(Error{"The capture could not start its thread."});
    }
  }

 private:
  std::optional<std::string> displayName_;
  GrabMethod method_;
  ContentFilter filter_;
  StreamConfiguration configuration_;
  // Shared with queued closures, which may outlive the stream and still need the lock and the
  // flag.
  std::shared_ptr<StreamState> state_;
  SerialQueue callbacks_{"com.talvenor.screen-capture.x11.stream-callbacks"};
  bool started_ = false;
  std::thread thread_;  // joined by the destructor, before the queue above goes
};

}  // namespace

// Checks nothing itself: an unsupported configuration shows up only in the completion of
// startCapture. The delegate is kept by address and must outlive the stream.
std::unique_ptr<Stream> makeStream(std::optional<std::string> displayName, GrabMethod method,
                                   const ContentFilter& filter,
                                   const StreamConfiguration& configuration,
                                   StreamDelegate& delegate) {
  return std::make_unique<X11Stream>(std::move(displayName), method, filter, configuration,
                                     delegate);
}

}  // namespace talvenor::platform::x11
