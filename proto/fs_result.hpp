// A value or a typed error: what the file-system message codecs and the blob transfer
// engine return when the caller must learn which of several documented faults happened
// (a `kv::Error` carries texts only).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kv::proto {

template <class T, class E>
class [[nodiscard]] Checked {
  static_assert(!std::is_same_v<T, E>, "a value and its error need distinct types");

 public:
  Checked(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Checked(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or the error.
template <class E>
class [[nodiscard]] Checked<void, E> {
 public:
  Checked() = default;
  Checked(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace kv::proto
