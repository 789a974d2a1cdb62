#include "output/row_packing.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/no_destructor.h"

namespace talvenor::output {
namespace {

// Threads that help the caller with a split copy. Beyond four participants a frame's copy gains
// little on this kind of machine and takes cores from the capture and the X server.
constexpr int helperCount = 3;

void copyRows(std::uint8_t* destination, const std::uint8_t* source, std::int64_t stride,
              std::int64_t width, std::int64_t rows) {
  if (stride == width) {
    // Rows already back to back: one bulk copy.
    std::memcpy(destination, source, static_cast<std::size_t>(width * rows));
    return;
  }
  for (std::int64_t r = 0; r < rows; ++r) {
    std::memcpy(destination + r * width, source + r * stride, static_cast<std::size_t>(width));
  }
}

// Copies in parts. Whoever runs `work` takes parts until none is left, the caller too, so the
// copy never waits for a helper to wake; a helper that comes late finds nothing to take and
// touches no buffer. Shared, since such a helper may hold it after the caller returned.
class SplitCopy {
 public:
  SplitCopy(std::span<const RowCopy> copies, CopySplit split) {
    for (const RowCopy& copy : copies) {
      if (copy.width <= 0 || copy.rows <= 0) continue;
      const std::int64_t fit =
          copy.width * copy.rows / std::max<std::int64_t>(split.leastPartBytes, 1);
      const std::int64_t parts =
          std::max<std::int64_t>(1, std::min({std::int64_t{split.parts}, fit, copy.rows}));
      for (std::int64_t part = 0; part < parts; ++part) {
        const std::int64_t first = copy.rows * part / parts;
        const std::int64_t end = copy.rows * (part + 1) / parts;
        parts_.push_back({copy.destination + first * copy.width, copy.source + first * copy.stride,
                          copy.stride, copy.width, end - first});
      }
    }
  }

  std::size_t parts() const { return parts_.size(); }

  void work() {
    std::size_t copied = 0;
    for (std::size_t part; (part = next_.fetch_add(1, std::memory_order_relaxed)) < parts_.size();
         ++copied) {
      const RowCopy& p = parts_[part];
      copyRows(p.destination, p.source, p.stride, p.width, p.rows);
    }
    if (copied == 0) return;
    // Release: the rows copied here are seen by the caller once it sees the count.
    if (finished_.fetch_add(copied, std::memory_order_acq_rel) + copied == parts_.size()) {
      finished_.notify_all();
    }
  }

  void waitForAll() {
    for (std::size_t seen; (seen = finished_.load(std::memory_order_acquire)) != parts_.size();) {
      finished_.wait(seen, std::memory_order_acquire);
    }
  }

 private:
  std::vector<RowCopy> parts_;  // fixed once made
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> finished_{0};
};

// The helpers, started with the first split copy and kept for the process (a frame's copy
// comes every few tens of milliseconds). One copy at a time: the tool has one frame queue, and
// another caller meanwhile copies alone.
class CopyHelpers {
 public:
  CopyHelpers() {
    for (int i = 0; i < helperCount; ++i) {
      try {
        std::thread([this] { serve(); }).detach();
        ++started_;
      } catch (const std::system_error&) {
        break;  // fewer helpers, or none: the caller copies the rest itself
      }
    }
  }

  // Copies with the helpers when they are free; false when they are not (nothing copied).
  bool share(const std::shared_ptr<SplitCopy>& copy) {
    {
      const std::lock_guard lock(mutex_);
      if (started_ == 0 || job_) return false;
      job_ = copy;
      ++generation_;
    }
    wake_.notify_all();
    copy->work();
    copy->waitForAll();
    const std::lock_guard lock(mutex_);
    job_.reset();
    return true;
  }

 private:
  [[noreturn]] void serve() {
    // Named, so a profile or top shows where the copy's time goes.
    ::pthread_setname_np(::pthread_self(), "frame-pack");
    std::uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<SplitCopy> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        job = job_;
      }
      if (job) job->work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  int started_ = 0;
  std::shared_ptr<SplitCopy> job_;  // guarded by mutex_; the copy being shared, if any
  std::uint64_t generation_ = 0;    // guarded by mutex_; counts the copies shared
};

CopyHelpers& copyHelpers() {
  static base::NoDestructor<CopyHelpers> helpers;
  return *helpers;
}

}  // namespace

void packRows(std::span<const RowCopy> copies, CopySplit split) {
  const auto copy = std::make_shared<SplitCopy>(copies, split);
  if (copy->parts() >= 2 && copyHelpers().share(copy)) return;
  copy->work();
}

}  // namespace talvenor::output
