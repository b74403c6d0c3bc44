// The SMIv2 MIB module of what dmisnmp serves, written from the components' MIF models: the
// component table, one table per group of each component, the event objects and the
// notification. Descriptors come from the MIF's names ("Storage Devices" -> ...StorageDevices).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "servicelayer/manager/manager.h"

namespace dmisnmp {

inline constexpr const char* kModuleName = "VARNELL-NTORSA-DMI-MIB";

// `components` with their groups (Session::Component); the module's text.
std::string WriteMib(
    const std::vector<std::shared_ptr<const ntorsa::manager::ComponentInfo>>& components);

// "Supported, Switched On" -> "SupportedSwitchedOn": letters and digits, each word capitalised.
std::string DescriptorPart(const std::string& text);

}  // namespace dmisnmp
