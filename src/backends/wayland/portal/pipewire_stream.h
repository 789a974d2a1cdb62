#pragma once

// A PipeWire video stream of one node, read on the calling thread: 32-bit RGB pictures in
// shared memory (MemFd or MemPtr, never DMA-BUF), at most a given rate, each handed on with the
// area its damage metadata names where the producer sends some, and turned as its transform
// metadata says. Internal to the backend.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "base/scoped_handle.h"
#include "frames/orientation.h"
#include "frames/pixel_order.h"
#include "frames/row_set.h"

namespace talvenor::platform::portal {

// One picture of the stream, valid until the next picture or release().
struct StreamPicture {
  const std::uint8_t* pixels = nullptr;  // the top-left pixel of the picture (crop applied)
  std::size_t stride = 0;
  int width = 0;  // as stored: the upright picture's sides swapped when the orientation swaps them
  int height = 0;
  frames::ByteOrder order;
  frames::Orientation orientation = frames::Orientation::normal;
  // What changed since the picture before, in the stored picture's pixels; null when the
  // producer did not say.
  const frames::Damage* changed = nullptr;
};

class PipeWireStream {
 public:
  using PictureHandler = std::function<void(const StreamPicture& picture)>;

  // Connects through `remote` (a descriptor from the portal) to `node`, asking for at most
  // `framesPerSecond` pictures a second of the size `width` x `height` where the producer
  // can choose. Pictures go to `onPicture`, from iterate() only; `onPictureGone` is told when
  // the latest picture's memory goes away before its time (the producer took its buffers back).
  static base::Result<std::unique_ptr<PipeWireStream>> connect(base::UniqueFd remote,
                                                               std::uint32_t node,
                                                               int framesPerSecond, int width,
                                                               int height, PictureHandler onPicture,
                                                               std::function<void()> onPictureGone);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Calls `onReadable` from iterate() whenever `fd` is readable. `fd` must stay open while the
  // stream lives.
  void watch(int fd, std::function<void()> onReadable);

  // Handles what has arrived, waiting up to `timeoutMs` (-1: until something does). An error
  // once the stream cannot go on: PipeWire gone, the stream in error or ended.
  base::Status iterate(int timeoutMs);
  // Whether pictures flow: the format and the buffers are agreed.
  bool streaming() const;
  // Whether iterate()'s error is the stream's end rather than a fault: its node went away or
  // the producer ended it, with PipeWire itself still there.
  bool ended() const;
  // Gives the latest picture's buffer back to the producer.
  void release();

  class Impl;  // defined with the stream's code only
  explicit PipeWireStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::platform::portal
