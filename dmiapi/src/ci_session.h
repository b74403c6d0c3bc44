// A registered instrumentation: its own connection to dmisl, on which dmisl sends whole
// exchanges, and the library thread that runs them through the RequestCallback.
#pragma once

#include <cstdint>
#include <vector>

#include "dmiapi.h"

namespace dmiapi {

// REGISTER_CI: registers the groups and starts the session. The status; on 0, `ci_handle`.
std::uint32_t RegisterCiSession(std::uint32_t component_id,
                                const std::vector<std::uint32_t>& groups,
                                DmiRequestCallback request_callback, std::uint32_t* ci_handle);

// UNREGISTER_CI: ends the session; a request the instrumentation still holds stays valid.
std::uint32_t UnregisterCiSession(std::uint32_t ci_handle);

}  // namespace dmiapi
