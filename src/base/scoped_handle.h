#pragma once

// One owner for every kind of handle a backend holds, in the shape of Chromium's ScopedGeneric:
// the handle's value and a traits type that says which value owns nothing and how to free one.
//
//   struct Traits {
//     static Value invalidValue();  // owns nothing; compared with ==
//     void free(Value value);       // noexcept; static, or using state the owner keeps
//   };

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace talvenor::base {

template <class Value, class Traits>
class ScopedHandle {
 public:
  using TraitsType = Traits;

  ScopedHandle() = default;
  explicit ScopedHandle(Value value, Traits traits = Traits()) noexcept
      : value_(value), traits_(std::move(traits)) {}
  ScopedHandle(ScopedHandle&& other) noexcept
      : value_(other.release()), traits_(std::move(other.traits_)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
      traits_ = std::move(other.traits_);
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(); }

  const Value& get() const noexcept { return value_; }
  bool valid() const noexcept { return !(value_ == Traits::invalidValue()); }

  // Frees what is owned now, then owns `value`; owning it already keeps it.
  void reset(Value value = Traits::invalidValue()) noexcept {
    if (value == value_) return;
    const Value old = std::exchange(value_, value);
    if (!(old == Traits::invalidValue())) traits_.free(old);
  }
  // Gives up ownership without freeing; the caller then frees the value.
  [[nodiscard]] Value release() noexcept { return std::exchange(value_, Traits::invalidValue()); }

 private:
  Value value_ = Traits::invalidValue();
  [[no_unique_address]] Traits traits_{};
};

// A file descriptor; closed once, never retried after EINTR (the descriptor is gone either way).
struct FdTraits {
  static int invalidValue() noexcept { return -1; }
  static void free(int fd) noexcept { ::close(fd); }
};
using UniqueFd = ScopedHandle<int, FdTraits>;

// A mapping made with mmap, which munmap needs the size of.
struct MappedRange {
  void* address = nullptr;
  std::size_t size = 0;
  friend bool operator==(const MappedRange&, const MappedRange&) = default;
};
struct MappingTraits {
  static MappedRange invalidValue() noexcept { return {}; }
  static void free(MappedRange range) noexcept { ::munmap(range.address, range.size); }
};
using Mapping = ScopedHandle<MappedRange, MappingTraits>;

}  // namespace talvenor::base
