// A directory of a test's own under /tmp, made on construction and removed with everything in it
// when the object goes. Every test that needs a folder of its own takes one of these.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace ntorsa_testing {

class TemporaryDirectory {
 public:
  // /tmp/ntorsa-<name>-XXXXXX; path() is empty when it could not be made.
  explicit TemporaryDirectory(const std::string& name) {
    std::string pattern = "/tmp/ntorsa-" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TemporaryDirectory() { Remove(); }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void Remove() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace ntorsa_testing
