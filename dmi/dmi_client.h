// The service's side of the DMI Service Layer: the command blocks, the mailbox and the
// dispatcher.
#pragma once

#include <cstdint>

struct ServiceState;

std::uint32_t RegisterManagement(ServiceState* state, std::uint32_t* management_handle);
std::uint32_t UnregisterManagement(ServiceState* state, std::uint32_t management_handle);
std::uint32_t FindComponent(ServiceState* state, const char* class_string,
                            std::uint32_t management_handle, std::uint32_t* component_id);
std::uint32_t FindOrInstallComponent(ServiceState* state, const char* mif_file_name,
                                     const char* class_string, std::uint32_t management_handle,
                                     std::uint32_t* component_id);
std::uint32_t RegisterCi(std::uint32_t component_id, std::uint32_t group_count,
                         std::uint32_t (*request_callback)(void*));
std::uint32_t UnregisterCi(std::uint32_t ci_handle);

std::uint32_t RequestCallback(void* request);
void DispatchRequest(ServiceState* state);
