// Every win32 test process gets its own state directory and a fast clock, before any call
// reads them (both settings are read once per process).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class Win32TestEnvironment : public ::testing::Environment {
 public:
  // Made here rather than at start-up, so that listing the tests leaves nothing behind. A death
  // test's child inherits its parent's directory and leaves it to the parent.
  void SetUp() override {
    const char* inherited = std::getenv("NTORSA_STATE_DIR");
    if (inherited != nullptr && std::string(inherited).rfind("/tmp/ntorsa-win32-test-", 0) == 0) {
      ::setenv("NTORSA_CLOCK_SCALE", "1000", 1);
      return;
    }
    char pattern[] = "/tmp/ntorsa-win32-test-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) directory_ = made;
    ::setenv("NTORSA_STATE_DIR", directory_.c_str(), 1);
    ::setenv("NTORSA_CLOCK_SCALE", "1000", 1);
  }
  void TearDown() override {
    std::error_code error;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, error);
  }

 private:
  std::string directory_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new Win32TestEnvironment);

}  // namespace
