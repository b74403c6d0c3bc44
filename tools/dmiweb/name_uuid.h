// Name-based UUIDs (version 5, SHA-1) in dmiweb's own namespace: the same name gives the same
// UUID on every run and every host, so identifiers made from stable facts stay stable.
#pragma once

#include <string>
#include <string_view>

namespace dmiweb {

// "xxxxxxxx-xxxx-5xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string NameUuid(std::string_view name);

// The service's UUID: NameUuid of "service:" and this host's /etc/machine-id, or of
// "host:" and the host name where the machine id cannot be read.
std::string HostServiceUuid();

}  // namespace dmiweb
