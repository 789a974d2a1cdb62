#pragma once

#include <new>
#include <utility>

namespace talvenor::base {

// Holds a process-wide object that is never destroyed. An `exit` raised on one thread runs
// static destructors while queues and timers may still be running on others; objects they use
// must outlive that, so they live here instead of in ordinary statics.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves the object alive

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace talvenor::base
