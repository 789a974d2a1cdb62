#pragma once

// What an operation that can fail gives back, in the shape of Abseil's StatusOr: Result<T> holds
// either the value or an Error, Status (Result<void>) success or the Error. Both are
// [[nodiscard]], so a caller cannot drop a failure unseen. Asking a result for what it does not
// hold is a bug of ours, caught by TALVENOR_CHECK in every build, never an exception.
//
//   Result<Widget> made = makeWidget();
//   if (!made.ok()) return std::move(made).error();  // passes the Error on, as it came
//   use(*made);

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/check.h"
#include "base/error.h"

namespace talvenor::base {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "a Result holds a value or an Error");
  static_assert(!std::is_reference_v<T>, "a Result holds its value");

 public:
  // From a value, or anything a T is made from (a std::unique_ptr of a derived class, say).
  // NOLINTBEGIN(bugprone-forwarding-reference-overload): the requires clause keeps Result out
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, Error>)Result(U&& value)
      : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)
  Result(Error error) : storage_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return storage_.index() == 0; }

  // The value; only where ok().
  T& value() & {
    TALVENOR_CHECK(ok());
    return *std::get_if<0>(&storage_);
  }
  const T& value() const& {
    TALVENOR_CHECK(ok());
    return *std::get_if<0>(&storage_);
  }
  T&& value() && {
    TALVENOR_CHECK(ok());
    return std::move(*std::get_if<0>(&storage_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; only where !ok().
  const Error& error() const& {
    TALVENOR_CHECK(!ok());
    return *std::get_if<1>(&storage_);
  }
  Error&& error() && {
    TALVENOR_CHECK(!ok());
    return std::move(*std::get_if<1>(&storage_));
  }

 private:
  std::variant<T, Error> storage_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;  // success
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }

  // The error; only where !ok().
  const Error& error() const& {
    TALVENOR_CHECK(!ok());
    return *error_;
  }
  Error&& error() && {
    TALVENOR_CHECK(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

// The outcome of an operation that gives back nothing but whether it failed.
using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace talvenor::base
