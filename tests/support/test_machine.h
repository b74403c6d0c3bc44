// Test support: a small machine put in place for one test, and a fresh state directory for
// the test binary.
#pragma once

#include <memory>
#include <string_view>

#include "machine/machine.h"

// Builds the machine from an inline description and makes it the process's machine until
// the object goes out of scope. A bad description fails the test with the parser's message.
class TestMachine {
 public:
  explicit TestMachine(std::string_view toml);
  bool ok() const { return machine_ != nullptr; }
  machine::Machine& get() { return *machine_; }

 private:
  std::shared_ptr<machine::Machine> machine_;
  std::unique_ptr<machine::ScopedMachine> scope_;
};
