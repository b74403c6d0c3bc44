#include "inventory/test_machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// Every test binary gets a state directory of its own, so parallel runs never meet.
class FreshStateDirectory : public testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/ntorsa-inventory-XXXXXX";
    const char* directory = mkdtemp(pattern);
    ASSERT_NE(directory, nullptr);
    setenv("NTORSA_STATE_DIR", directory, 1);
  }
};

[[maybe_unused]] testing::Environment* const kStateDirectory =
    testing::AddGlobalTestEnvironment(new FreshStateDirectory);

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
