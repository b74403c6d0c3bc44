/*
 * Keeps one session for all callers and connects only when none is held, so `error` is written
 * only on a failed connect.
 */
#include "tools/dmisnmp/connection.h"

namespace dmisnmp {

ntorsa::manager::Session* Connection::Get(ntorsa::manager::Error* error) {
  if (session_ != nullptr) return session_.get();
  auto connected = ntorsa::manager::Session::Connect(options_);
  if (!connected) {
    *error = connected.error();
    return nullptr;
  }
  session_ = std::move(*connected);
  return session_.get();
}

}  // namespace dmisnmp
