// A value, or the error that says why there is none: how the substitutes and the tools report
// failure inside, never by throwing. Each keeps its own error type (the machine a text, the
// store an Error with its kind and place, the manager library a Service Layer status) and
// names its Result as an alias of this one.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace ntorsa {

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  // Implicit from an error as well, where the error type cannot be taken for the value.
  template <class F = E>
  requires(!std::is_same_v<T, F>) Result(E error)
      : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  static Result Failure(E error) { return Result(FailureTag{}, std::move(error)); }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(state_); }

 private:
  struct FailureTag {};
  Result(FailureTag, E error) : state_(std::in_place_index<1>, std::move(error)) {}
  std::variant<T, E> state_;
};

// A result that carries no value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), ok_(false) {}  // NOLINT
  static Result Failure(E error) { return Result(std::move(error)); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const { return error_; }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace ntorsa
