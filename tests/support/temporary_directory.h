// A directory of a test's own under /tmp, made on construction and removed with everything in it
// when the object goes. Every test that needs a folder of its own takes one of these.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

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

  // A program the test started may still be removing files of its own as it ends (a service's
  // control socket), and remove_all gives up at the first entry that vanishes under it, leaving
  // the rest behind: a few more passes finish the job.
  void Remove() {
    for (int pass = 0; pass < 100 && !path_.empty(); ++pass) {
      std::error_code error;
      std::filesystem::remove_all(path_, error);
      if (!std::filesystem::exists(path_, error)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace ntorsa_testing
