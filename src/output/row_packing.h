#pragma once

// Packing rows of a picture back to back, as a packed frame holds them, with the caller's thread
// and a few helper threads (`frame-pack`) sharing out a large copy.

#include <cstdint>
#include <span>

namespace talvenor::output {

// How a large copy is shared out: into at most `parts` runs of whole rows, none of fewer than
// `leastPartBytes` bytes, which the caller and a few helper threads take in turn. Copied by one
// core, a frame near the size limit holds up the writer's queue between two writes; shared out,
// it ends sooner (bench/pack_bench). Parts smaller than the share of one thread keep a helper
// that is slow to wake, or preempted, from holding up the copy's end. Below a few megabytes the
// hand-over costs more than it saves.
struct CopySplit {
  int parts;
  std::int64_t leastPartBytes;
};
inline constexpr CopySplit defaultCopySplit{16, std::int64_t{2} << 20};

// Rows to pack: `rows` rows of `width` bytes each, read `stride` bytes apart from `source`, to go
// back to back at `destination`, which has room for width * rows bytes. The bytes past `width`
// in each source row are never read. `stride` >= `width`.
struct RowCopy {
  std::uint8_t* destination;
  const std::uint8_t* source;
  std::int64_t stride;
  std::int64_t width;
  std::int64_t rows;
};

// Makes every copy of `copies`, each split by `split` on its own, in one hand-over (a frame's
// two planes wake the helpers once); returns once every row is copied.
void packRows(std::span<const RowCopy> copies, CopySplit split = defaultCopySplit);

}  // namespace talvenor::output
