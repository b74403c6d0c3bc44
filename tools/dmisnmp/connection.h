// dmisnmp's session with dmisl, made again after dmisl restarts: a request that finds the
// connection broken drops it, and the next one connects anew.
#pragma once

#include <filesystem>
#include <memory>

#include "servicelayer/manager/manager.h"

namespace dmisnmp {

class Connection {
 public:
  explicit Connection(ntorsa::manager::Session::Options options) : options_(std::move(options)) {}

  // The session, connected now when it was not; null, with `error`, when dmisl does not answer.
  ntorsa::manager::Session* Get(ntorsa::manager::Error* error);

  // After any failed call: a broken connection (status kUnreachable) is dropped.
  template <class T>
  const ntorsa::manager::Result<T>& Check(const ntorsa::manager::Result<T>& result) {
    if (!result.ok() && result.status() == ntorsa::manager::kUnreachable) session_.reset();
    return result;
  }
  void Drop() { session_.reset(); }
  bool connected() const { return session_ != nullptr; }

 private:
  ntorsa::manager::Session::Options options_;
  std::unique_ptr<ntorsa::manager::Session> session_;
};

}  // namespace dmisnmp
