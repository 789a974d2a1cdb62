#include "backends/wayland/portal/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/printable_text.h"
#include "platform/descriptions.h"

namespace talvenor::platform::portal {

using base::Error;
using base::MappedRange;
using base::Mapping;
using base::okStatus;
using base::printableText;
using base::Result;
using base::ScopedHandle;
using base::Status;
using base::UniqueFd;
namespace {

// Buffers the producer may fill while one is held here: the compositor skips a frame when it
// has none free.
constexpr int bufferCount = 4;
constexpr int fewestBuffers = 2;
constexpr int mostBuffers = 8;
// Damage boxes asked for with each buffer; more than that and the producer says "all".
constexpr int damageBoxes = 16;
constexpr std::int32_t largestSide = 32767;

// The 32-bit RGB orders, named as PipeWire names them: by their bytes in memory.
struct FormatOrder {
  spa_video_format format;
  frames::ByteOrder order;
};
constexpr FormatOrder formatOrders[] = {
    {SPA_VIDEO_FORMAT_BGRx, {0, 1, 2}}, {SPA_VIDEO_FORMAT_BGRA, {0, 1, 2}},
    {SPA_VIDEO_FORMAT_RGBx, {2, 1, 0}}, {SPA_VIDEO_FORMAT_RGBA, {2, 1, 0}},
    {SPA_VIDEO_FORMAT_xRGB, {3, 2, 1}}, {SPA_VIDEO_FORMAT_ARGB, {3, 2, 1}},
    {SPA_VIDEO_FORMAT_xBGR, {1, 2, 3}}, {SPA_VIDEO_FORMAT_ABGR, {1, 2, 3}},
};

const frames::ByteOrder* orderOf(std::uint32_t format) {
  for (const FormatOrder& entry : formatOrders) {
    if (entry.format == format) return &entry.order;
  }
  return nullptr;
}

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::string resultText(int result) { return spa_strerror(result); }

struct LoopTraits {
  static pw_loop* invalidValue() noexcept { return nullptr; }
  static void free(pw_loop* loop) noexcept { pw_loop_destroy(loop); }
};
struct ContextTraits {
  static pw_context* invalidValue() noexcept { return nullptr; }
  static void free(pw_context* context) noexcept { pw_context_destroy(context); }
};
struct CoreTraits {
  static pw_core* invalidValue() noexcept { return nullptr; }
  static void free(pw_core* core) noexcept { pw_core_disconnect(core); }
};
struct StreamTraits {
  static pw_stream* invalidValue() noexcept { return nullptr; }
  static void free(pw_stream* stream) noexcept { pw_stream_destroy(stream); }
};

}  // namespace

class PipeWireStream::Impl {
 public:
  Impl(PictureHandler onPicture, std::function<void()> onPictureGone)
      : onPicture_(std::move(onPicture)), onPictureGone_(std::move(onPictureGone)) {}
  ~Impl() {
    // The stream goes before the core, the core before the context and the loop (declared
    // first, so destroyed last).
    if (stream_.valid()) giveBack();
    // Destroying a stream still calls its listener (a last process, state changes), with the
    // owner already cleared: the listener goes first.
    if (stream_.valid()) spa_hook_remove(&streamListener_);
    stream_.reset();
    if (registry_) {
      spa_hook_remove(&registryListener_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_.valid()) spa_hook_remove(&coreListener_);
    core_.reset();
    context_.reset();
    for (spa_source* source : watches_) pw_loop_destroy_source(loop_.get(), source);
    if (entered_) pw_loop_leave(loop_.get());
  }

  Status connect(UniqueFd remote, std::uint32_t node, int framesPerSecond, int width, int height);
  void watch(int fd, std::function<void()> onReadable);
  Status iterate(int timeoutMs);
  bool streaming() const { return streaming_; }
  bool ended() const { return ended_; }
  void release();

 private:
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
  static void onProcess(void* data);
  static void onRemoveBuffer(void* data, pw_buffer* buffer);
  static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
  static void onGlobalRemoved(void* data, std::uint32_t id);

  void takeFormat(const spa_pod* param);
  void takeNewest();
  // The held buffer back to the producer, its memory unmapped.
  void giveBack();
  // Where a buffer's picture memory can be read: a MemPtr buffer's own pointer, or a MemFd
  // buffer mapped into heldMapping_; null when it has none.
  const std::uint8_t* readable(const spa_data& plane);
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }
  void end(std::string why) {
    if (error_.empty()) ended_ = true;
    fail(std::move(why));
  }

  ScopedHandle<pw_loop*, LoopTraits> loop_;  // first: goes last
  ScopedHandle<pw_context*, ContextTraits> context_;
  ScopedHandle<pw_core*, CoreTraits> core_;
  ScopedHandle<pw_stream*, StreamTraits> stream_;
  pw_registry* registry_ = nullptr;  // watched for the node's end; destroyed before the core
  spa_hook registryListener_{};
  pw_registry_events registryEvents_{};
  std::uint32_t node_ = SPA_ID_INVALID;
  spa_hook coreListener_{};
  spa_hook streamListener_{};
  pw_core_events coreEvents_{};
  pw_stream_events streamEvents_{};
  bool entered_ = false;
  std::vector<spa_source*> watches_;
  std::vector<std::unique_ptr<std::function<void()>>> watchHandlers_;

  PictureHandler onPicture_;
  std::function<void()> onPictureGone_;
  std::optional<spa_video_info_raw> format_;
  const frames::ByteOrder* order_ = nullptr;
  bool streaming_ = false;
  bool connected_ = false;
  pw_buffer* held_ = nullptr;  // the latest picture's buffer, until released or replaced
  // The held buffer's memory. Only the held buffer is mapped, and only while it is held: mapping
  // every buffer for its whole life would keep all the producer's pictures resident here.
  Mapping heldMapping_;
  // Since the last picture handed on: the area the buffers' damage named, and whether a change
  // went by that no damage described.
  frames::Damage changedSincePicture_;
  bool unknownChange_ = true;
  std::optional<std::uint64_t> lastSequence_;  // of the last buffer dequeued
  frames::Damage changed_;                     // the latest picture's, in its own pixels
  std::string error_;
  bool ended_ = false;  // error_ is the stream's end
};

Status PipeWireStream::Impl::connect(UniqueFd remote, std::uint32_t node, int framesPerSecond,
                                     int width, int height) {
  initialiseOnce();
  loop_.reset(pw_loop_new(nullptr));
  if (!loop_.valid()) return Error{"PipeWire could not be set up: " + resultText(-errno) + "."};
  pw_loop_enter(loop_.get());
  entered_ = true;
  context_.reset(pw_context_new(loop_.get(), nullptr, 0));
  if (!context_.valid()) return Error{"PipeWire could not be set up: " + resultText(-errno) + "."};
  // The core owns the descriptor from here on, also when it fails.
  core_.reset(pw_context_connect_fd(context_.get(), remote.release(), nullptr, 0));
  if (!core_.valid()) {
    return Error{"Could not connect to PipeWire through the desktop portal: " + resultText(-errno) +
                 "."};
  }
  coreEvents_.version = PW_VERSION_CORE_EVENTS;
  coreEvents_.error = &Impl::onCoreError;
  pw_core_add_listener(core_.get(), &coreListener_, &coreEvents_, this);
  // The stream only pauses when the node it reads goes away (the compositor gone, the monitor
  // removed): the registry says so.
  node_ = node;
  registry_ = pw_core_get_registry(core_.get(), PW_VERSION_REGISTRY, 0);
  if (!registry_) return Error{"Could not watch PipeWire's objects: " + resultText(-errno) + "."};
  registryEvents_.version = PW_VERSION_REGISTRY_EVENTS;
  registryEvents_.global_remove = &Impl::onGlobalRemoved;
  pw_registry_add_listener(registry_, &registryListener_, &registryEvents_, this);

  stream_.reset(pw_stream_new(core_.get(), "talvenor-screen-capture",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
  if (!stream_.valid()) {
    return Error{"Could not make a PipeWire stream: " + resultText(-errno) + "."};
  }
  streamEvents_.version = PW_VERSION_STREAM_EVENTS;
  streamEvents_.state_changed = &Impl::onStateChanged;
  streamEvents_.param_changed = &Impl::onParamChanged;
  streamEvents_.process = &Impl::onProcess;
  streamEvents_.remove_buffer = &Impl::onRemoveBuffer;
  pw_stream_add_listener(stream_.get(), &streamListener_, &streamEvents_, this);

  // Every 32-bit RGB order, any size (the display's preferred), a variable rate of at most the
  // one asked for. No modifiers are offered, so the producer has to share plain memory.
  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_rectangle preferred{static_cast<std::uint32_t>(std::clamp(width, 1, largestSide)),
                                static_cast<std::uint32_t>(std::clamp(height, 1, largestSide))};
  const spa_rectangle smallest{1, 1};
  const spa_rectangle largest{largestSide, largestSide};
  const spa_fraction variable{0, 1};
  const spa_fraction most{static_cast<std::uint32_t>(framesPerSecond), 1};
  const spa_fraction least{1, 1};
  spa_pod_frame frame{};
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(
      &builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                             SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&preferred, &smallest, &largest),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most), 0);
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame))};
  const int r =
      pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, node,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT), params, 1);
  if (r < 0)
    return Error{"Could not connect to the screen's PipeWire stream: " + resultText(r) + "."};
  connected_ = true;
  return okStatus();
}

void PipeWireStream::Impl::watch(int fd, std::function<void()> onReadable) {
  auto handler = std::make_unique<std::function<void()>>(std::move(onReadable));
  spa_source* source = pw_loop_add_io(
      loop_.get(), fd, SPA_IO_IN | SPA_IO_ERR | SPA_IO_HUP, false,
      [](void* data, int, std::uint32_t) { (*static_cast<std::function<void()>*>(data))(); },
      handler.get());
  if (!source) return;
  watches_.push_back(source);
  watchHandlers_.push_back(std::move(handler));
}

Status PipeWireStream::Impl::iterate(int timeoutMs) {
  if (error_.empty()) {
    const int r = pw_loop_iterate(loop_.get(), timeoutMs);
    if (r < 0 && r != -EINTR) fail("The PipeWire loop failed (" + resultText(r) + ").");
  }
  if (!error_.empty()) return Error{error_};
  return okStatus();
}

void PipeWireStream::Impl::release() { giveBack(); }

void PipeWireStream::Impl::giveBack() {
  heldMapping_.reset();
  if (held_) pw_stream_queue_buffer(stream_.get(), held_);
  held_ = nullptr;
}

const std::uint8_t* PipeWireStream::Impl::readable(const spa_data& plane) {
  if (plane.type == SPA_DATA_MemPtr) return static_cast<const std::uint8_t*>(plane.data);
  if (plane.type != SPA_DATA_MemFd || plane.fd < 0 || plane.maxsize == 0) return nullptr;
  // mmap takes a page-aligned offset; the buffer may start anywhere in the descriptor.
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t start = plane.mapoffset - plane.mapoffset % page;
  const auto lead = static_cast<std::size_t>(plane.mapoffset - start);
  const std::size_t length = lead + plane.maxsize;
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, static_cast<int>(plane.fd),
                         static_cast<off_t>(start));
  if (address == MAP_FAILED) {
    fail("a picture's memory could not be mapped (" + std::string(std::strerror(errno)) + ")");
    return nullptr;
  }
  heldMapping_.reset(MappedRange{address, length});
  return static_cast<const std::uint8_t*>(address) + lead;
}

void PipeWireStream::Impl::onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                          const char* error) {
  auto* self = static_cast<Impl*>(data);
  switch (state) {
    case PW_STREAM_STATE_ERROR:
      self->fail("The PipeWire stream failed (" +
                 clause(printableText(error ? error : "no reason given")) + ").");
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      if (self->connected_) self->end("The PipeWire stream ended.");
      break;
    case PW_STREAM_STATE_STREAMING:
      self->streaming_ = true;
      break;
    default:
      break;
  }
}

void PipeWireStream::Impl::onCoreError(void* data, std::uint32_t id, int, int res,
                                       const char* message) {
  auto* self = static_cast<Impl*>(data);
  // Errors of other objects (a node's, say) come to the stream as its own state.
  if (id != PW_ID_CORE) return;
  if (res == -EPIPE) {
    self->fail("The connection to PipeWire was lost.");
  } else {
    self->fail("PipeWire reported an error (" +
               clause(printableText(message ? message : resultText(res).c_str())) + ").");
  }
}

void PipeWireStream::Impl::onGlobalRemoved(void* data, std::uint32_t id) {
  auto* self = static_cast<Impl*>(data);
  if (id == self->node_) self->end("The screen's PipeWire stream went away.");
}

void PipeWireStream::Impl::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  if (id == SPA_PARAM_Format && param) static_cast<Impl*>(data)->takeFormat(param);
}

void PipeWireStream::Impl::takeFormat(const spa_pod* param) {
  std::uint32_t mediaType = 0;
  std::uint32_t mediaSubtype = 0;
  spa_video_info_raw info{};
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
    return fail("The PipeWire stream agreed on a format that is not raw video.");
  }
  order_ = orderOf(info.format);
  if (!order_ || info.size.width < 1 || info.size.height < 1) {
    return fail("The PipeWire stream agreed on a format that is not 32-bit RGB.");
  }
  // A new format: the held buffer goes back, and its picture with it.
  unknownChange_ = true;
  if (held_) {
    giveBack();
    onPictureGone_();
  }
  format_ = info;

  // Shared memory only; header, crop, transform and damage metadata with each buffer.
  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[5];
  spa_pod_frame frame{};
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_add(&builder, SPA_PARAM_BUFFERS_buffers,
                      SPA_POD_CHOICE_RANGE_Int(bufferCount, fewestBuffers, mostBuffers),
                      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
                      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)), 0);
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
  const struct {
    spa_meta_type type;
    int size;
  } metas[] = {
      {SPA_META_Header, static_cast<int>(sizeof(spa_meta_header))},
      {SPA_META_VideoCrop, static_cast<int>(sizeof(spa_meta_region))},
      {SPA_META_VideoTransform, static_cast<int>(sizeof(spa_meta_videotransform))},
  };
  std::size_t count = 1;
  for (const auto& meta : metas) {
    params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(meta.type), SPA_PARAM_META_size, SPA_POD_Int(meta.size)));
  }
  const int region = static_cast<int>(sizeof(spa_meta_region));
  params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(region * damageBoxes, region, region * damageBoxes)));
  pw_stream_update_params(stream_.get(), params, static_cast<std::uint32_t>(count));
}

void PipeWireStream::Impl::onProcess(void* data) { static_cast<Impl*>(data)->takeNewest(); }

void PipeWireStream::Impl::onRemoveBuffer(void* data, pw_buffer* buffer) {
  auto* self = static_cast<Impl*>(data);
  if (buffer != self->held_) return;
  // Its memory goes away on return: the picture in it must not be read again.
  self->heldMapping_.reset();
  self->held_ = nullptr;
  self->unknownChange_ = true;
  self->onPictureGone_();
}

// Takes the newest buffer that holds a picture; the rest go back at once. What changed is what
// any buffer since the last picture handed on changed, as far as their damage tells it: only
// while the header's sequence numbers show that no buffer went by unseen (a consumer that is
// late to dequeue never sees the buffers the producer got back meanwhile), and never for the
// first picture.
void PipeWireStream::Impl::takeNewest() {
  pw_stream* stream = stream_.get();
  pw_buffer* newest = nullptr;
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
    spa_buffer* spa = buffer->buffer;
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)));
    if (!header || !lastSequence_ || header->seq != *lastSequence_ + 1) unknownChange_ = true;
    lastSequence_ = header ? std::optional(header->seq) : std::nullopt;
    const bool corrupted = (spa->n_datas >= 1 && spa->datas[0].chunk &&
                            (spa->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) ||
                           (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0);
    const bool empty = spa->n_datas < 1 || !spa->datas[0].chunk || spa->datas[0].chunk->size == 0 ||
                       (spa->datas[0].type != SPA_DATA_MemFd && !spa->datas[0].data);
    if (corrupted || empty || !format_) {
      // No picture in it: a damaged buffer (whose change is then unknown), or only metadata
      // (a pointer's move, say).
      if (corrupted || !format_) unknownChange_ = true;
      pw_stream_queue_buffer(stream, buffer);
      continue;
    }
    const spa_meta* damage = spa_buffer_find_meta(spa, SPA_META_VideoDamage);
    bool described = false;
    if (damage) {
      spa_meta_region* box = nullptr;
      spa_meta_for_each(box, damage) {
        if (!spa_meta_region_is_valid(box)) break;
        described = true;
        const auto clamped = [](std::int64_t value) {
          return static_cast<int>(std::clamp<std::int64_t>(value, 0, largestSide));
        };
        const spa_region& r = box->region;
        const int x = clamped(r.position.x);
        const int y = clamped(r.position.y);
        changedSincePicture_.add(x, y, clamped(std::int64_t{r.position.x} + r.size.width) - x,
                                 clamped(std::int64_t{r.position.y} + r.size.height) - y);
      }
    }
    if (!described) unknownChange_ = true;
    if (newest) pw_stream_queue_buffer(stream, newest);
    newest = buffer;
  }
  if (!newest) return;
  giveBack();
  held_ = newest;

  spa_buffer* spa = newest->buffer;
  const spa_data& plane = spa->datas[0];
  const std::uint8_t* memory = readable(plane);
  if (!memory) {
    giveBack();
    onPictureGone_();
    return fail("the PipeWire stream sent a picture whose memory cannot be read");
  }
  int width = static_cast<int>(format_->size.width);
  int height = static_cast<int>(format_->size.height);
  const std::size_t stride = plane.chunk->stride > 0 ? static_cast<std::size_t>(plane.chunk->stride)
                                                     : static_cast<std::size_t>(width) * 4;
  std::size_t offset = plane.chunk->offset % std::max<std::uint32_t>(plane.maxsize, 1);
  int left = 0;
  int top = 0;
  if (const auto* crop = static_cast<const spa_meta_region*>(
          spa_buffer_find_meta_data(spa, SPA_META_VideoCrop, sizeof(spa_meta_region)));
      crop && spa_meta_region_is_valid(crop)) {
    const spa_region& r = crop->region;
    if (r.position.x >= 0 && r.position.y >= 0 &&
        std::int64_t{r.position.x} + r.size.width <= width &&
        std::int64_t{r.position.y} + r.size.height <= height) {
      offset += static_cast<std::size_t>(r.position.y) * stride +
                static_cast<std::size_t>(r.position.x) * 4;
      left = r.position.x;
      top = r.position.y;
      width = static_cast<int>(r.size.width);
      height = static_cast<int>(r.size.height);
    }
  }
  // The picture must lie wholly in the buffer's memory.
  const std::size_t needed = offset + (static_cast<std::size_t>(height) - 1) * stride +
                             static_cast<std::size_t>(width) * 4;
  if (stride < static_cast<std::size_t>(width) * 4 || needed > plane.maxsize) {
    giveBack();
    onPictureGone_();
    return fail("The PipeWire stream sent a picture larger than its buffer.");
  }
  const frames::Damage* changed = nullptr;
  if (!unknownChange_) {
    // Damage is in the buffer's pixels; the picture's start at the crop's top left.
    changed_.clear();
    const auto shifted = [](const frames::RowSet& lines, int by, int limit, frames::RowSet& out) {
      for (const frames::RowSpan& span : lines.spans()) {
        out.add({std::clamp(span.first - by, 0, limit), std::clamp(span.end - by, 0, limit)});
      }
    };
    shifted(changedSincePicture_.rows, top, height, changed_.rows);
    shifted(changedSincePicture_.columns, left, width, changed_.columns);
    changed = &changed_;
  }
  // The transform the producer applied to the picture: undone by the frame maker.
  const auto* transform = static_cast<const spa_meta_videotransform*>(
      spa_buffer_find_meta_data(spa, SPA_META_VideoTransform, sizeof(spa_meta_videotransform)));
  unknownChange_ = false;
  changedSincePicture_.clear();
  onPicture_(StreamPicture{.pixels = memory + offset,
                           .stride = stride,
                           .width = width,
                           .height = height,
                           .order = *order_,
                           .orientation = transform
                                              ? frames::orientationFromWayland(transform->transform)
                                              : frames::Orientation::normal,
                           .changed = changed});
}

PipeWireStream::PipeWireStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWireStream::~PipeWireStream() = default;

Result<std::unique_ptr<PipeWireStream>> PipeWireStream::connect(
    UniqueFd remote, std::uint32_t node, int framesPerSecond, int width, int height,
    PictureHandler onPicture, std::function<void()> onPictureGone) {
  auto impl = std::make_unique<Impl>(std::move(onPicture), std::move(onPictureGone));
  if (Status connected = impl->connect(std::move(remote), node, framesPerSecond, width, height);
      !connected.ok()) {
    return connected.error();
  }
  return std::make_unique<PipeWireStream>(std::move(impl));
}

void PipeWireStream::watch(int fd, std::function<void()> onReadable) {
  impl_->watch(fd, std::move(onReadable));
}
Status PipeWireStream::iterate(int timeoutMs) { return impl_->iterate(timeoutMs); }
bool PipeWireStream::streaming() const { return impl_->streaming(); }
bool PipeWireStream::ended() const { return impl_->ended(); }
void PipeWireStream::release() { impl_->release(); }

}  // namespace talvenor::platform::portal
