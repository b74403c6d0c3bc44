// A test process's own state directory: made before the first test, set as NTORSA_STATE_DIR
// together with any further settings (the platform reads each of them once per process), and
// removed when the process's tests are done. A death test's child finds its parent's
// directory already set and leaves it to the parent.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temporary_directory.h"

namespace ntorsa_testing {

class StateDirectoryEnvironment : public ::testing::Environment {
 public:
  using Settings = std::vector<std::pair<std::string, std::string>>;

  // The directory is /tmp/ntorsa-<name>-test-XXXXXX. A setting with an empty value is unset.
  explicit StateDirectoryEnvironment(std::string name, Settings settings = {})
      : name_(std::move(name) + "-test"), settings_(std::move(settings)) {}

  // Made here rather than at start-up, so that listing the tests leaves nothing behind.
  void SetUp() override {
    for (const auto& [variable, value] : settings_) {
      if (value.empty()) {
        ::unsetenv(variable.c_str());
      } else {
        ::setenv(variable.c_str(), value.c_str(), 1);
      }
    }
    const char* inherited = std::getenv("NTORSA_STATE_DIR");
    if (inherited != nullptr && std::string(inherited).rfind("/tmp/ntorsa-" + name_ + "-", 0) == 0) {
      return;
    }
    directory_ = std::make_unique<TemporaryDirectory>(name_);
    ::setenv("NTORSA_STATE_DIR", directory_->path().c_str(), 1);
  }

  void TearDown() override { directory_.reset(); }

  std::string directory() const { return directory_ ? directory_->path().string() : ""; }

 private:
  std::string name_;
  Settings settings_;
  std::unique_ptr<TemporaryDirectory> directory_;
};

}  // namespace ntorsa_testing
