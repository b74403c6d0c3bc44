// Tells dmisl how many alerts this library could not keep, so that managers show them beside
// the indications lost (`dmictl health`, dmiweb's metrics). Plain socket calls, nothing more:
// the library is loaded and unloaded, and keeps nothing of the Service Layer's client in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace amslib {

// One `lost` request to the dmisl of `state_directory`: `sender`'s alerts lost so far (a
// total, so telling it again counts nothing twice). True once dmisl answered within `wait`;
// false, with `why`, when it is not there or does not answer.
bool TellLostAlerts(const std::filesystem::path& state_directory, const std::string& sender,
                    std::uint64_t alerts, std::chrono::milliseconds wait, std::string* why);

}  // namespace amslib
