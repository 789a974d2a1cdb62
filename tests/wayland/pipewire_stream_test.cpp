// The portal backend's PipeWire stream against a real PipeWire daemon, fed by a video source node
// of the test's own: every RGB order, crops, damage, several buffers at once, a producer that goes
// away and one that changes its size.

#include "backends/wayland/portal/pipewire_stream.h"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipewire_server.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;
using base::UniqueFd;
using platform::frames::ByteOrder;
using platform::frames::Orientation;
using platform::frames::RowSpan;
using platform::portal::PipeWireStream;
using platform::portal::StreamPicture;

// Long enough for WirePlumber to start and link; a working stream takes far less.
constexpr auto deadline = 10s;
constexpr char timedOut[] = "timed out";

using Rows = std::optional<std::vector<RowSpan>>;

// What the producer writes at byte `channel` (its index in the format's name) of pixel (x, y)
// of picture `serial`: the four bytes of a pixel differ, and so do neighbours and pictures.
std::uint8_t sample(int serial, int x, int y, int channel) {
  return static_cast<std::uint8_t>(serial * 101 + x * 7 + y * 31 + channel * 64);
}

// Where B, G, R and the fourth byte sit in memory, read off the format's name ("BGRx": B first).
struct Layout {
  spa_video_format format;
  std::array<char, 4> bytes;
};
constexpr Layout layouts[] = {
    {SPA_VIDEO_FORMAT_BGRx, {'B', 'G', 'R', 'x'}}, {SPA_VIDEO_FORMAT_BGRA, {'B', 'G', 'R', 'A'}},
    {SPA_VIDEO_FORMAT_RGBx, {'R', 'G', 'B', 'x'}}, {SPA_VIDEO_FORMAT_RGBA, {'R', 'G', 'B', 'A'}},
    {SPA_VIDEO_FORMAT_xRGB, {'x', 'R', 'G', 'B'}}, {SPA_VIDEO_FORMAT_ARGB, {'A', 'R', 'G', 'B'}},
    {SPA_VIDEO_FORMAT_xBGR, {'x', 'B', 'G', 'R'}}, {SPA_VIDEO_FORMAT_ABGR, {'A', 'B', 'G', 'R'}},
};

// The channel a byte holds: 0 blue, 1 green, 2 red, 3 the unused or alpha byte.
int channelOf(char name) {
  switch (name) {
    case 'B':
      return 0;
    case 'G':
      return 1;
    case 'R':
      return 2;
    default:
      return 3;
  }
}

const Layout& layoutOf(spa_video_format format) {
  for (const Layout& layout : layouts) {
    if (layout.format == format) return layout;
  }
  return layouts[0];
}

spa_region box(int x, int y, int width, int height) {
  return {{x, y}, {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}};
}

// The producer: a video source node with one format, on its own thread loop, which sends a
// picture when told and waits until the graph has carried it to the consumer.
class VideoSource {
 public:
  struct Settings {
    spa_video_format format = SPA_VIDEO_FORMAT_BGRx;
    int width = 61;
    int height = 35;
    int rowPadding = 12;        // bytes after each row, so the stride is not 4 * width
    int spareBytes = 256;       // after the picture, room for a chunk offset
    bool damageMeta = true;     // offers VideoDamage metadata
    bool transformMeta = true;  // offers VideoTransform metadata
  };
  // One buffer's picture and metadata.
  struct Picture {
    int serial = 1;
    std::uint32_t offset = 0;        // of the picture in the buffer's memory
    std::optional<spa_region> crop;  // nullopt: the whole picture, as mutter sends
    std::vector<spa_region> damage;  // empty: the first box is empty
    std::uint32_t transform = SPA_META_TRANSFORMATION_None;  // how the picture is turned
  };

  static std::unique_ptr<VideoSource> start(UniqueFd remote, const Settings& settings,
                                            std::string* failure);
  explicit VideoSource(const Settings& settings) : settings_(settings) {}
  ~VideoSource() {
    // Stopped first: what follows runs with no callback in flight.
    if (loop_) pw_thread_loop_stop(loop_.get());
  }
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  std::uint32_t node() const { return node_; }
  // The stride of the pictures sent now.
  std::size_t pictureStride() {
    Locked locked(loop_.get());
    return stride();
  }
  bool streaming() {
    Locked locked(loop_.get());
    return readyToSend();
  }
  // Fills a free buffer with `picture`, queues it and drives one cycle of the graph, which hands
  // it to the consumer's stream (not yet to its application); false (with the reason in
  // `failure`) when there is no free buffer or the consumer does not take it.
  bool send(const Picture& picture, std::string* failure);
  // Asks for one more cycle of the graph: one asked for while the last still ran may not come,
  // which leaves a queued buffer in the producer.
  void kick() {
    Locked locked(loop_.get());
    pw_stream_trigger_process(stream_.get());
  }
  // Offers only `width` x `height` from now on: the link agrees on a format again.
  void resize(int width, int height);
  // The node goes away, the connection stays.
  void disconnect() {
    Locked locked(loop_.get());
    pw_stream_disconnect(stream_.get());
  }
  // The whole connection goes, the node with it.
  void closeConnection() {
    Locked locked(loop_.get());
    stream_.reset();
    core_.reset();
  }

 private:
  struct Locked {
    explicit Locked(pw_thread_loop* l) : loop(l) { pw_thread_loop_lock(loop); }
    ~Locked() { pw_thread_loop_unlock(loop); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    pw_thread_loop* loop;
  };
  struct LoopDeleter {
    void operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
  };
  struct ContextDeleter {
    void operator()(pw_context* context) const { pw_context_destroy(context); }
  };
  struct CoreDeleter {
    void operator()(pw_core* core) const { pw_core_disconnect(core); }
  };
  struct StreamDeleter {
    void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
  };

  const spa_pod* enumFormat(spa_pod_builder* builder) const;
  std::size_t stride() const { return std::size_t(width_) * 4 + std::size_t(settings_.rowPadding); }
  bool readyToSend() const {
    return state_ == PW_STREAM_STATE_STREAMING && buffers_ > 0 && width_ == settings_.width &&
           height_ == settings_.height;
  }
  // With the loop locked: waits until `done` holds or the deadline passes.
  bool waitUntil(const std::function<bool()>& done);
  void writePixels(std::uint8_t* at, int serial) const;
  bool awaitTaken(std::string* failure);
  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*);
  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);

  Settings settings_;
  std::unique_ptr<pw_thread_loop, LoopDeleter> loop_;  // first: goes last
  std::unique_ptr<pw_context, ContextDeleter> context_;
  std::unique_ptr<pw_core, CoreDeleter> core_;
  std::unique_ptr<pw_stream, StreamDeleter> stream_;
  spa_hook listener_{};
  pw_stream_events events_{};
  // Under the loop's lock.
  pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
  int width_ = 0;  // of the agreed format
  int height_ = 0;
  int buffers_ = 0;
  std::uint32_t node_ = SPA_ID_INVALID;
  spa_io_buffers* io_ = nullptr;  // the link's, shared with the consumer
};

std::unique_ptr<VideoSource> VideoSource::start(UniqueFd remote, const Settings& settings,
                                                std::string* failure) {
  auto source = std::make_unique<VideoSource>(settings);
  VideoSource& s = *source;
  s.loop_.reset(pw_thread_loop_new("test-source", nullptr));
  if (s.loop_) s.context_.reset(pw_context_new(pw_thread_loop_get_loop(s.loop_.get()), nullptr, 0));
  if (s.context_)
    s.core_.reset(pw_context_connect_fd(s.context_.get(), remote.release(), nullptr, 0));
  if (!s.core_) {
    *failure = "the source cannot connect to PipeWire";
    return nullptr;
  }
  s.stream_.reset(
      pw_stream_new(s.core_.get(), "talvenor-test-source",
                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE,
                                      "Video", PW_KEY_MEDIA_CATEGORY, "Source", nullptr)));
  if (!s.stream_) {
    *failure = "the source cannot make its stream";
    return nullptr;
  }
  s.events_.version = PW_VERSION_STREAM_EVENTS;
  s.events_.state_changed = &VideoSource::onStateChanged;
  s.events_.param_changed = &VideoSource::onParamChanged;
  s.events_.add_buffer = [](void* data, pw_buffer*) {
    ++static_cast<VideoSource*>(data)->buffers_;
  };
  s.events_.remove_buffer = [](void* data, pw_buffer*) {
    --static_cast<VideoSource*>(data)->buffers_;
  };
  s.events_.io_changed = [](void* data, std::uint32_t id, void* area, std::uint32_t) {
    if (id == SPA_IO_Buffers)
      static_cast<VideoSource*>(data)->io_ = static_cast<spa_io_buffers*>(area);
  };
  pw_stream_add_listener(s.stream_.get(), &s.listener_, &s.events_, &s);

  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[] = {s.enumFormat(&builder)};
  // The driver of its graph, as a compositor's screen cast is: a cycle runs when it says.
  if (pw_stream_connect(
          s.stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
          1) < 0 ||
      pw_thread_loop_start(s.loop_.get()) < 0) {
    *failure = "the source cannot connect its stream";
    return nullptr;
  }
  Locked locked(s.loop_.get());
  if (!s.waitUntil([&] { return pw_stream_get_node_id(s.stream_.get()) != SPA_ID_INVALID; })) {
    *failure = "the source's node got no id";
    return nullptr;
  }
  s.node_ = pw_stream_get_node_id(s.stream_.get());
  return source;
}

const spa_pod* VideoSource::enumFormat(spa_pod_builder* builder) const {
  const spa_rectangle size{static_cast<std::uint32_t>(settings_.width),
                           static_cast<std::uint32_t>(settings_.height)};
  const spa_fraction variable{0, 1};
  const spa_fraction most{60, 1};
  const spa_fraction least{1, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_Id(settings_.format), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most)));
}

void VideoSource::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* self = static_cast<VideoSource*>(data);
  self->state_ = state;
  pw_thread_loop_signal(self->loop_.get(), false);
}

void VideoSource::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* self = static_cast<VideoSource*>(data);
  if (id != SPA_PARAM_Format) return;
  spa_video_info_raw info{};
  if (!param || spa_format_video_raw_parse(param, &info) < 0) {
    self->width_ = self->height_ = 0;
    return;
  }
  self->width_ = static_cast<int>(info.size.width);
  self->height_ = static_cast<int>(info.size.height);
  const int stride = static_cast<int>(self->stride());
  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const int region = static_cast<int>(sizeof(spa_meta_region));
  std::vector<const spa_pod*> params{
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
          SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
          SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * self->height_ + self->settings_.spareBytes),
          SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
          SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
          SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
          SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header))))),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
          SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(region))),
  };
  if (self->settings_.damageMeta) {
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(region * 16, region, region * 16))));
  }
  if (self->settings_.transformMeta) {
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoTransform), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<int>(sizeof(spa_meta_videotransform))))));
  }
  pw_stream_update_params(self->stream_.get(), params.data(),
                          static_cast<std::uint32_t>(params.size()));
  pw_thread_loop_signal(self->loop_.get(), false);
}

bool VideoSource::waitUntil(const std::function<bool()>& done) {
  timespec until{};
  pw_thread_loop_get_time(loop_.get(), &until,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline).count());
  while (!done()) {
    if (pw_thread_loop_timed_wait_full(loop_.get(), &until) != 0) return done();
  }
  return true;
}

void VideoSource::writePixels(std::uint8_t* at, int serial) const {
  const Layout& layout = layoutOf(settings_.format);
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* row = at + std::size_t(y) * stride();
    for (int x = 0; x < width_; ++x) {
      for (int i = 0; i < 4; ++i) {
        row[x * 4 + i] = sample(serial, x, y, channelOf(layout.bytes[std::size_t(i)]));
      }
    }
  }
}

bool VideoSource::send(const Picture& picture, std::string* failure) {
  Locked locked(loop_.get());
  if (!waitUntil([&] { return readyToSend(); })) {
    *failure = "the source does not stream at its size";
    return false;
  }
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream_.get());
  if (!buffer) {
    *failure = "the source has no free buffer";
    return false;
  }
  spa_buffer* spa = buffer->buffer;
  spa_data& plane = spa->datas[0];
  const std::size_t size = stride() * std::size_t(height_);
  if (!plane.data || picture.offset + size > plane.maxsize) {
    pw_stream_queue_buffer(stream_.get(), buffer);
    *failure = "the source's buffer is not mapped or too small";
    return false;
  }
  writePixels(static_cast<std::uint8_t*>(plane.data) + picture.offset, picture.serial);
  plane.chunk->offset = picture.offset;
  plane.chunk->size = static_cast<std::uint32_t>(size);
  plane.chunk->stride = static_cast<std::int32_t>(stride());
  plane.chunk->flags = SPA_CHUNK_FLAG_NONE;
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)))) {
    *header = {};
    header->seq = static_cast<std::uint64_t>(picture.serial);
  }
  if (auto* crop = static_cast<spa_meta_region*>(
          spa_buffer_find_meta_data(spa, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
    crop->region = picture.crop.value_or(box(0, 0, width_, height_));
  }
  if (auto* transform = static_cast<spa_meta_videotransform*>(spa_buffer_find_meta_data(
          spa, SPA_META_VideoTransform, sizeof(spa_meta_videotransform)))) {
    transform->transform = picture.transform;
  }
  if (spa_meta* damage = spa_buffer_find_meta(spa, SPA_META_VideoDamage)) {
    std::size_t next = 0;
    spa_meta_region* entry = nullptr;
    spa_meta_for_each(entry, damage) {
      if (next < picture.damage.size()) {
        entry->region = picture.damage[next];
      } else {
        entry->region = box(0, 0, 0, 0);  // the end of the list
        break;
      }
      ++next;
    }
  }
  pw_stream_queue_buffer(stream_.get(), buffer);
  pw_stream_trigger_process(stream_.get());
  return awaitTaken(failure);
}

bool VideoSource::awaitTaken(std::string* failure) {
  if (!io_) {
    *failure = "the source has no link to send through";
    return false;
  }
  // The cycle starts on the data loop: once a call queued after it has run there, the buffer is
  // in the link, and the consumer has taken it when the link no longer says it holds one.
  pw_loop_invoke(pw_data_loop_get_loop(pw_context_get_data_loop(context_.get())), nullptr, 0,
                 nullptr, 0, true, nullptr);
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (__atomic_load_n(&io_->status, __ATOMIC_ACQUIRE) == SPA_STATUS_HAVE_DATA) {
    if (std::chrono::steady_clock::now() >= until) {
      *failure = "the consumer did not take the buffer";
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void VideoSource::resize(int width, int height) {
  Locked locked(loop_.get());
  settings_.width = width;
  settings_.height = height;
  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[] = {enumFormat(&builder)};
  pw_stream_update_params(stream_.get(), params, 1);
}

// What the consumer was handed: a copy, since the picture is gone by the next.
struct Seen {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  ByteOrder order;
  std::vector<std::uint8_t> pixels;  // `height` rows of 4 * `width` bytes
  Rows changed;
  int goneBefore = 0;  // how often the consumer had said a picture was gone
  Orientation orientation = Orientation::normal;
  Rows changedColumns;
};

// The consumer under test, with what it handed on.
class Receiver {
 public:
  bool connect(const PipeWireServer& server, std::uint32_t node, std::string* failure) {
    UniqueFd remote = server.connect(failure);
    if (!remote.valid()) return false;
    auto connected = PipeWireStream::connect(
        std::move(remote), node, 30, 1280, 720, [this](const StreamPicture& p) { take(p); },
        [this] { ++gone; });
    if (!connected.ok()) {
      *failure = connected.error().localizedDescription;
      return false;
    }
    stream = std::move(connected).value();
    return true;
  }
  // Iterates until `done` holds; false (with the reason) on an error or at the deadline.
  bool iterateUntil(const std::function<bool()>& done, std::string* failure,
                    std::chrono::milliseconds patience = deadline) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) {
        *failure = timedOut;
        return false;
      }
      if (base::Status iterated = stream->iterate(50); !iterated.ok()) {
        *failure = iterated.error().localizedDescription;
        return false;
      }
    }
    return true;
  }

  std::unique_ptr<PipeWireStream> stream;
  std::vector<Seen> pictures;
  int gone = 0;

 private:
  void take(const StreamPicture& picture) {
    Seen seen{picture.width, picture.height, picture.stride, picture.order, {}, std::nullopt};
    for (int y = 0; y < picture.height; ++y) {
      const std::uint8_t* row = picture.pixels + std::size_t(y) * picture.stride;
      seen.pixels.insert(seen.pixels.end(), row, row + std::size_t(picture.width) * 4);
    }
    if (picture.changed) {
      seen.changed = picture.changed->rows.spans();
      seen.changedColumns = picture.changed->columns.spans();
    }
    seen.orientation = picture.orientation;
    seen.goneBefore = gone;
    pictures.push_back(std::move(seen));
  }
};

// Every pixel of `seen`, read through its order, is what the producer wrote at (left + x,
// top + y) of picture `serial`.
void expectPixels(const Seen& seen, int serial, int left, int top) {
  const int channels[] = {seen.order.blue, seen.order.green, seen.order.red};
  for (int y = 0; y < seen.height; ++y) {
    for (int x = 0; x < seen.width; ++x) {
      const std::uint8_t* pixel = &seen.pixels[(std::size_t(y) * seen.width + x) * 4];
      for (int channel = 0; channel < 3; ++channel) {
        ASSERT_EQ(pixel[channels[channel]], sample(serial, left + x, top + y, channel))
            << "channel " << channel << " (0 blue, 1 green, 2 red) of pixel " << x << "," << y;
      }
    }
  }
}

class PipeWireStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PipeWireServer::installed()) GTEST_SKIP() << "pipewire or wireplumber is not installed";
    pw_init(nullptr, nullptr);
    std::string failure;
    server_ = PipeWireServer::start(&failure);
    ASSERT_TRUE(server_) << failure;
  }

  // A source with `settings`, a consumer linked to it, both streaming.
  void connect(const VideoSource::Settings& settings) {
    std::string failure;
    UniqueFd remote = server_->connect(&failure);
    ASSERT_TRUE(remote.valid()) << failure;
    source_ = VideoSource::start(std::move(remote), settings, &failure);
    ASSERT_TRUE(source_) << failure;
    receiver_ = std::make_unique<Receiver>();
    ASSERT_TRUE(receiver_->connect(*server_, source_->node(), &failure)) << failure;
    ASSERT_TRUE(receiver_->iterateUntil(
        [&] { return receiver_->stream->streaming() && source_->streaming(); }, &failure))
        << "not streaming: " << failure << "\n"
        << server_->log();
    // Each test starts after a first picture, which says nothing of what changed.
    ASSERT_NO_FATAL_FAILURE(deliverFirst({.serial = 0}));
    EXPECT_EQ(receiver_->pictures.back().changed, std::nullopt);
    receiver_->pictures.clear();
  }
  // The first buffer after a link agrees on a format does not always reach the consumer (a
  // cycle the producer drives before the link runs): `picture` is sent until it arrives.
  void deliverFirst(const VideoSource::Picture& picture) {
    std::string failure;
    const std::size_t before = receiver_->pictures.size();
    for (int tries = 0; tries < 20 && receiver_->pictures.size() == before; ++tries) {
      ASSERT_TRUE(source_->send(picture, &failure)) << failure;
      receiver_->iterateUntil([&] { return receiver_->pictures.size() > before; }, &failure, 500ms);
    }
    ASSERT_GT(receiver_->pictures.size(), before) << "no picture reached the consumer";
  }
  void disconnect() {
    receiver_.reset();
    source_.reset();
  }
  // Iterates the consumer until `done` holds, asking the producer for another cycle now and
  // then in case the one that carries its last buffer did not come.
  bool awaitPictures(const std::function<bool()>& done, std::string* failure) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!receiver_->iterateUntil(done, failure, 250ms)) {
      if (*failure != timedOut || std::chrono::steady_clock::now() >= until) return false;
      source_->kick();
    }
    return true;
  }
  // Sends `picture` and iterates until the consumer handed it on.
  void deliver(const VideoSource::Picture& picture) {
    std::string failure;
    ASSERT_TRUE(source_->send(picture, &failure)) << failure;
    const std::size_t before = receiver_->pictures.size();
    ASSERT_TRUE(awaitPictures([&] { return receiver_->pictures.size() > before; }, &failure))
        << failure;
  }

  std::unique_ptr<PipeWireServer> server_;
  std::unique_ptr<VideoSource> source_;  // before the receiver: goes after it
  std::unique_ptr<Receiver> receiver_;
};

TEST_F(PipeWireStreamTest, HandsOnEveryRgbOrderAsTheProducerWroteIt) {
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(std::string(layout.bytes.begin(), layout.bytes.end()));
    const VideoSource::Settings settings{.format = layout.format};
    ASSERT_NO_FATAL_FAILURE(connect(settings));
    ASSERT_NO_FATAL_FAILURE(deliver({.serial = 3}));
    ASSERT_EQ(receiver_->pictures.size(), 1u);
    const Seen& seen = receiver_->pictures.back();
    EXPECT_EQ(seen.width, settings.width);
    EXPECT_EQ(seen.height, settings.height);
    EXPECT_EQ(seen.stride, source_->pictureStride());
    expectPixels(seen, 3, 0, 0);
    disconnect();
  }
}

TEST_F(PipeWireStreamTest, HandsOnTheCroppedRectangle) {
  const struct {
    const char* description;
    spa_region crop;
    std::uint32_t offset;  // of the whole picture in its buffer
    spa_region expected;
  } cases[] = {
      {"inside", box(5, 3, 20, 10), 0, box(5, 3, 20, 10)},
      {"to the bottom right corner", box(41, 25, 20, 10), 0, box(41, 25, 20, 10)},
      {"one pixel", box(60, 34, 1, 1), 0, box(60, 34, 1, 1)},
      {"the whole picture", box(0, 0, 61, 35), 0, box(0, 0, 61, 35)},
      {"empty, which crops nothing", box(0, 0, 0, 0), 0, box(0, 0, 61, 35)},
      {"inside, the picture at an offset in its buffer", box(5, 3, 20, 10), 200, box(5, 3, 20, 10)},
  };
  ASSERT_NO_FATAL_FAILURE(connect({}));
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    ++serial;
    ASSERT_NO_FATAL_FAILURE(deliver({.serial = serial, .offset = c.offset, .crop = c.crop}));
    const Seen& seen = receiver_->pictures.back();
    EXPECT_EQ(seen.width, static_cast<int>(c.expected.size.width));
    EXPECT_EQ(seen.height, static_cast<int>(c.expected.size.height));
    EXPECT_EQ(seen.stride, source_->pictureStride());
    expectPixels(seen, serial, c.expected.position.x, c.expected.position.y);
  }
}

TEST_F(PipeWireStreamTest, ChangedRowsAreTheDamagedRowsFromTheCropsTop) {
  const struct {
    const char* description;
    std::optional<spa_region> crop;
    std::vector<spa_region> damage;
    Rows changed;
  } cases[] = {
      {"one box", std::nullopt, {box(2, 4, 10, 6)}, Rows{{{4, 10}}}},
      {"two boxes", std::nullopt, {box(2, 4, 10, 6), box(30, 20, 5, 3)}, Rows{{{4, 10}, {20, 23}}}},
      {"boxes side by side", std::nullopt, {box(0, 4, 10, 6), box(40, 6, 10, 8)}, Rows{{{4, 14}}}},
      {"an empty first box: not said", std::nullopt, {}, std::nullopt},
      {"a box in a crop", box(0, 5, 61, 20), {box(2, 8, 10, 4)}, Rows{{{3, 7}}}},
      {"a box partly above a crop", box(3, 5, 40, 20), {box(2, 2, 10, 6)}, Rows{{{0, 3}}}},
      {"a box partly below a crop", box(0, 5, 61, 20), {box(2, 22, 10, 6)}, Rows{{{17, 20}}}},
      {"a box below a crop", box(0, 5, 61, 20), {box(2, 28, 10, 3)}, Rows{std::vector<RowSpan>{}}},
  };
  ASSERT_NO_FATAL_FAILURE(connect({}));
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    ++serial;
    ASSERT_NO_FATAL_FAILURE(deliver({.serial = serial, .crop = c.crop, .damage = c.damage}));
    EXPECT_EQ(receiver_->pictures.back().changed, c.changed);
  }
}

// A turned picture's upright rows are its stored columns: those of the damage come too, from the
// crop's left.
TEST_F(PipeWireStreamTest, ChangedColumnsAreTheDamagedColumnsFromTheCropsLeft) {
  const struct {
    const char* description;
    std::optional<spa_region> crop;
    std::vector<spa_region> damage;
    Rows columns;
  } cases[] = {
      {"two boxes", std::nullopt, {box(2, 4, 10, 6), box(30, 20, 5, 3)}, Rows{{{2, 12}, {30, 35}}}},
      {"a box partly left of a crop", box(5, 0, 40, 35), {box(2, 2, 10, 6)}, Rows{{{0, 7}}}},
      {"a box right of a crop",
       box(5, 0, 40, 35),
       {box(50, 2, 5, 6)},
       Rows{std::vector<RowSpan>{}}},
  };
  ASSERT_NO_FATAL_FAILURE(connect({}));
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    ++serial;
    ASSERT_NO_FATAL_FAILURE(deliver({.serial = serial, .crop = c.crop, .damage = c.damage}));
    EXPECT_EQ(receiver_->pictures.back().changedColumns, c.columns);
  }
}

// A producer that sends turned pictures (a compositor that leaves the turn to its consumers)
// says how in each buffer's transform metadata; without it, pictures are upright.
TEST_F(PipeWireStreamTest, HandsOnHowTheProducerTurnedEachPicture) {
  const struct {
    const char* description;
    std::uint32_t transform;
    Orientation orientation;
  } cases[] = {
      {"none", SPA_META_TRANSFORMATION_None, Orientation::normal},
      {"90", SPA_META_TRANSFORMATION_90, Orientation::turned90},
      {"180", SPA_META_TRANSFORMATION_180, Orientation::turned180},
      {"270", SPA_META_TRANSFORMATION_270, Orientation::turned270},
      {"flipped", SPA_META_TRANSFORMATION_Flipped, Orientation::flipped},
      {"flipped 90", SPA_META_TRANSFORMATION_Flipped90, Orientation::flipped90},
      {"flipped 180", SPA_META_TRANSFORMATION_Flipped180, Orientation::flipped180},
      {"flipped 270", SPA_META_TRANSFORMATION_Flipped270, Orientation::flipped270},
      {"a number past the eight", 8, Orientation::normal},
  };
  ASSERT_NO_FATAL_FAILURE(connect({}));
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    ++serial;
    ASSERT_NO_FATAL_FAILURE(deliver({.serial = serial, .transform = c.transform}));
    const Seen& seen = receiver_->pictures.back();
    EXPECT_EQ(seen.orientation, c.orientation);
    // The picture itself as the producer stored it: the frame maker turns it.
    EXPECT_EQ(seen.width, 61);
    expectPixels(seen, serial, 0, 0);
  }
  disconnect();
  ASSERT_NO_FATAL_FAILURE(connect({.transformMeta = false}));
  ASSERT_NO_FATAL_FAILURE(deliver({.serial = 1, .transform = SPA_META_TRANSFORMATION_90}));
  EXPECT_EQ(receiver_->pictures.back().orientation, Orientation::normal);
}

TEST_F(PipeWireStreamTest, WithoutDamageMetadataWhatChangedIsNotSaid) {
  ASSERT_NO_FATAL_FAILURE(connect({.damageMeta = false}));
  // Written only if the metadata were there after all.
  ASSERT_NO_FATAL_FAILURE(deliver({.damage = {box(2, 4, 10, 6)}}));
  EXPECT_EQ(receiver_->pictures.back().changed, std::nullopt);
}

// A consumer late to dequeue never sees the buffers the producer got back meanwhile, and their
// damage with them: damage counts only while the header's sequence numbers follow one another.
TEST_F(PipeWireStreamTest, DamageCountsOnlyWhileNoBufferWentByUnseen) {
  const struct {
    const char* description;
    int nextSerial;  // after a picture with serial 1
    Rows changed;
  } cases[] = {
      {"the next one", 2, Rows{{{4, 10}}}},
      {"one went by unseen", 3, std::nullopt},
      {"the same one again", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    ASSERT_NO_FATAL_FAILURE(connect({}));
    ASSERT_NO_FATAL_FAILURE(deliver({.serial = 1, .damage = {box(0, 0, 5, 2)}}));
    ASSERT_NO_FATAL_FAILURE(deliver({.serial = c.nextSerial, .damage = {box(2, 4, 10, 6)}}));
    EXPECT_EQ(receiver_->pictures.back().changed, c.changed);
    expectPixels(receiver_->pictures.back(), c.nextSerial, 0, 0);
    disconnect();
  }
}

TEST_F(PipeWireStreamTest, IterateFailsOnceTheProducerIsGone) {
  const struct {
    const char* description;
    std::function<void(PipeWireServer&, VideoSource&)> end;
  } cases[] = {
      {"its stream disconnects", [](PipeWireServer&, VideoSource& s) { s.disconnect(); }},
      {"its connection closes", [](PipeWireServer&, VideoSource& s) { s.closeConnection(); }},
      {"PipeWire ends", [](PipeWireServer& server, VideoSource&) { server.stop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::string failure;
    server_ = PipeWireServer::start(&failure);
    ASSERT_TRUE(server_) << failure;
    ASSERT_NO_FATAL_FAILURE(connect({}));
    ASSERT_NO_FATAL_FAILURE(deliver({}));
    c.end(*server_, *source_);
    EXPECT_FALSE(receiver_->iterateUntil([] { return false; }, &failure));
    EXPECT_NE(failure, timedOut) << "iterate went on as if nothing happened";
    EXPECT_FALSE(failure.empty());
    disconnect();
  }
}

TEST_F(PipeWireStreamTest, ANewSizeTakesTheHeldPictureAwayAndTheNextHasIt) {
  const struct {
    const char* description;
    bool released;  // the first picture given back before the size changes
    int gone;
  } cases[] = {
      {"a picture held", false, 1},
      {"the picture given back", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    ASSERT_NO_FATAL_FAILURE(connect({}));
    ASSERT_NO_FATAL_FAILURE(deliver({.serial = 1}));
    if (c.released) receiver_->stream->release();
    source_->resize(40, 30);
    std::string failure;
    ASSERT_TRUE(receiver_->iterateUntil([&] { return source_->streaming(); }, &failure)) << failure;
    ASSERT_NO_FATAL_FAILURE(deliverFirst({.serial = 2}));
    const Seen& seen = receiver_->pictures.back();
    EXPECT_EQ(seen.goneBefore, c.gone);
    EXPECT_EQ(receiver_->gone, c.gone);
    EXPECT_EQ(seen.width, 40);
    EXPECT_EQ(seen.height, 30);
    EXPECT_EQ(seen.stride, source_->pictureStride());
    expectPixels(seen, 2, 0, 0);
    disconnect();
  }
}

}  // namespace
}  // namespace talvenor::testing
