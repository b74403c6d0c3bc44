// Test helper: a fresh temporary directory per test, removed afterwards.
#pragma once

#include <stdlib.h>

#include "tests/support/temporary_directory.h"

namespace sl::testing {

// The store's tests cannot go on without their folder.
class TempDir : public ntorsa_testing::TemporaryDirectory {
 public:
  TempDir() : TemporaryDirectory("store") {
    if (path().empty()) std::abort();
  }
};

}  // namespace sl::testing
