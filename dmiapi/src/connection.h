// The process's connection to dmisl for management commands and indications, and the
// library thread that finishes the commands that complete later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "servicelayer/wire/client.h"

namespace dmiapi {

// A new connection to dmisl, starting it when nothing answers (unless
// NTORSA_DMISL_AUTOSTART=0). On failure null, and one line on standard error says why.
std::unique_ptr<sl::wire::Client> ConnectToServiceLayer(bool may_start = true);

// Sends one request on the shared connection (made on first use, made again after a failure)
// and returns its reply's status; `reply` receives the whole reply. A failure to reach dmisl
// gives kStatusUnreachable. `may_start` false: never start dmisl for this request.
std::uint32_t CallServiceLayer(const nlohmann::json& request, nlohmann::json* reply,
                               bool may_start = true);

// Runs `work` on the library's completion thread, after everything posted before it.
void PostCompletion(std::function<void()> work);

}  // namespace dmiapi
