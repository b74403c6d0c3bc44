#include "tests/support/test_machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/state_directory_environment.h"

namespace {

// Every test binary gets a state directory of its own, so parallel runs never meet.
[[maybe_unused]] testing::Environment* const kStateDirectory =
    testing::AddGlobalTestEnvironment(new ntorsa_testing::StateDirectoryEnvironment("inventory"));

}  // namespace

TestMachine::TestMachine(std::string_view toml) {
  auto built = machine::MakeMachine(toml, "test.toml");
  if (!built) {
    ADD_FAILURE() << built.error();
    return;
  }
  machine_ = built.value();
  scope_ = std::make_unique<machine::ScopedMachine>(machine_);
}
