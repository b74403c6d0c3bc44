// The service's side of the DMI Service Layer: the command blocks, the mailbox and the
// dispatcher. Every call out (DmiInvoke, the handle table, the engine) goes through Platform()
// (kernel/platform.h), which must be bound before any of these runs.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/ci_protocol.h"

struct ServiceState;

// The component this service instruments and the file it is installed from.
constexpr const char* COMPONENT_CLASS = "Varnell|VarOrsaMassStorageSystem|002";
constexpr const char* MIF_FILE_NAME = "varorsa.mif";

// The answer when a block would not fit in CommandBuffer (a MIF path longer than 171
// characters); nothing is sent. It follows the start-up result codes 1 to 9.
constexpr std::uint32_t COMMAND_BLOCK_TOO_LONG = 10;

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

// "WIN32DMIPATH" + "\mifs\backup\" + file name, or "c:\dmi\varnell\" + file name when unset.
std::string MifPath(const char* mif_file_name);

// The routines handed to the Service Layer.
std::uint32_t CompletionCallback(void* unused);
std::uint32_t NoOpCallback(void* unused);
std::uint32_t CiNoOpCallback();

std::uint32_t RequestCallback(void* request);
void DispatchRequest(ServiceState* state);

