// The machine description loader on arbitrary text: parse, then build the machine (registry,
// DOS devices, ports), never reaching a device.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "machine/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto description = machine::ParseMachine(text, "fuzz.toml");
  if (!description) return 0;
  // iSCSI units would reach out to their targets when used; building them only records
  // where they are.
  auto built = machine::Machine::Build(std::move(description).value());
  if (built) {
    for (const auto& device : built.value()->dos_devices()) (void)device.target.size();
  }
  return 0;
}
