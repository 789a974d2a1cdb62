#pragma once

// Owners for the handles the X11 backend holds: XCB replies and errors, the connection, file
// descriptors and memory mappings. Internal to the backend.

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace talvenor::platform::x11 {

struct FreeDeleter {
  void operator()(void* pointer) const noexcept { std::free(pointer); }
};

// An XCB reply or error, which XCB allocates with malloc.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;
using ErrorReply = Reply<xcb_generic_error_t>;

// Waits for the reply to `cookie`; null on an X error or a broken connection. The error, when
// the caller wants it, goes to `error`.
template <class T, class Cookie>
Reply<T> waitReply(T* (*replyFunction)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                   xcb_connection_t* connection, Cookie cookie, ErrorReply* error = nullptr) {
  xcb_generic_error_t* raw = nullptr;
  Reply<T> reply(replyFunction(connection, cookie, &raw));
  ErrorReply owned(raw);
  if (error) *error = std::move(owned);
  return reply;
}

struct ConnectionDeleter {
  void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// A file descriptor; closed once, never retried after EINTR.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A mapping made with mmap.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* address, std::size_t size) : address_(address), size_(size) {}
  Mapping(Mapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      reset();
      address_ = std::exchange(other.address_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Mapping() { reset(); }

  std::uint8_t* data() const { return static_cast<std::uint8_t*>(address_); }
  std::size_t size() const { return size_; }
  void reset() noexcept {
    if (address_) ::munmap(address_, size_);
    address_ = nullptr;
    size_ = 0;
  }

 private:
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

// An object we made on the X server (a damage, a region), destroyed there with its owner.
template <class Id, xcb_void_cookie_t (*destroy)(xcb_connection_t*, Id)>
class ServerObject {
 public:
  ServerObject(xcb_connection_t* connection, Id id) : connection_(connection), id_(id) {}
  ~ServerObject() { destroy(connection_, id_); }
  ServerObject(const ServerObject&) = delete;
  ServerObject& operator=(const ServerObject&) = delete;
  Id get() const { return id_; }

 private:
  xcb_connection_t* connection_;
  Id id_;
};

}  // namespace talvenor::platform::x11
