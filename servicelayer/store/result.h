// The store's one result type: a value or an error, never an exception across the API.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace sl {

// What the caller can do about an error.
enum class ErrorKind {
  kInvalidInput,  // the input (a MIF file, an argument) is wrong: fix it and retry
  kLimit,         // the input is larger than the store accepts
  kNotFound,      // no such component or event: not a fault of the store
  kStorage,       // the database could not be read or written (disk, permissions, corruption)
};

struct Error {
  ErrorKind kind = ErrorKind::kInvalidInput;
  std::string file;  // the MIF or database file concerned, empty when none
  int line = 0;      // 1-based line in `file`, 0 when not a position in a text
  std::string message;

  // "file:line: message", "file: message" or "message", as much as is known.
  std::string ToString() const;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT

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

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// A result that carries no value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace sl
