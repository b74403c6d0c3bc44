#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "machine/machine.h"

namespace machine {
namespace {

TEST(DefaultMachine, ExampleFileIsTheEmbeddedText) {
  std::ifstream in(std::string(NTORSA_MACHINE_EXAMPLES) + "/default.toml", std::ios::binary);
  ASSERT_TRUE(in);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), DefaultMachineText());
}

TEST(DefaultMachine, Builds) {
  auto machine = MakeMachine(DefaultMachineText(), "default.toml");
  ASSERT_TRUE(machine.ok()) << machine.error();
}

TEST(Examples, EveryExampleBuilds) {
  for (const char* name : {"default.toml", "small.toml", "faults.toml"}) {
    auto description = LoadMachineFile(std::string(NTORSA_MACHINE_EXAMPLES) + "/" + name);
    ASSERT_TRUE(description.ok()) << description.error();
    auto machine = Machine::Build(std::move(description).value());
    EXPECT_TRUE(machine.ok()) << name << ": " << machine.error();
  }
}

}  // namespace
}  // namespace machine
