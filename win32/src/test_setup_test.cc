// Every win32 test process gets its own state directory and a fast clock, before any call
// reads them (both settings are read once per process).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/state_directory_environment.h"

namespace {

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new ntorsa_testing::StateDirectoryEnvironment("win32", {{"NTORSA_CLOCK_SCALE", "1000"}}));

}  // namespace
