// The store's one result type: a value or an error, never an exception across the API.
#pragma once

#include <string>

#include "base/result.h"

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
using Result = ntorsa::Result<T, Error>;

}  // namespace sl
