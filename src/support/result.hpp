/*
 * Holds either a T or a failure message in a std::variant, where index 0 is the value and index 1
 * the message. A function succeeds by returning a T, or anything T can be built from, and fails by
 * returning fail("..."). The Unexpected is unwrapped into a bare string when the Result is built.
 * Callers test has_value() or the bool conversion before calling value(), operator* or error(),
 * and each accessor asserts that state. Result<void> keeps a flag and a message instead of a
 * variant.
 */
#pragma once
// Value-or-message: the shape of std::expected<T, std::string>, which Debian 12's
// clang cannot compile with its libstdc++. The message is the user-facing text.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ovik {

// The failure side, as std::unexpected is to std::expected.
class Unexpected {
 public:
  explicit Unexpected(std::string message) : message_(std::move(message)) {}
  const std::string& error() const& { return message_; }
  std::string&& error() && { return std::move(message_); }

 private:
  std::string message_;
};

inline Unexpected fail(std::string message) {
  return Unexpected(std::move(message));
}

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Result and Unexpected are excluded so that copies and moves use the implicit constructors and
  // failures reach the Unexpected overload.
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, Unexpected>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Unexpected failure) : v_(std::in_place_index<1>, std::move(failure).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return checked(); }
  // The const accessors reuse checked() by casting away const; the object is only read through the
  // const reference returned.
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->checked(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked(); }

  const std::string& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  std::string&& error() && {
    assert(!has_value());
    return std::move(std::get<1>(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    // Returns a copy of the value, or the fallback converted to T when a message is held.
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  T& checked() {
    assert(has_value());
    return std::get<0>(v_);
  }
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unexpected failure) : failed_(true), message_(std::move(failure).error()) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  const std::string& error() const& {
    assert(!has_value());
    return message_;
  }
  std::string&& error() && {
    assert(!has_value());
    return std::move(message_);
  }

 private:
  // message_ is meaningful only while failed_ is true; a default-built Result<void> is a success.
  bool failed_ = false;
  std::string message_;
};

}  // namespace ovik
