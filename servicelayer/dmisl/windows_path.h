// Windows paths that clients name (the MIF of INSTALL_COMPONENT), on the host.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace sl::dmisl {

// Through the machine's drive map; never outside a drive's folder. nullopt when refused.
std::optional<std::filesystem::path> ResolveClientPath(std::string_view windows_path);

}  // namespace sl::dmisl
