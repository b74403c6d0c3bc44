// The six DmiCommandBlocks the service sends, laid out byte by byte in CommandBuffer (their
// fields' offsets are the DMI interface's, dmi_blocks.h). Each
// builder writes exactly the fields its block defines and leaves the rest of the buffer alone,
// so the blocks that are not cleared first keep what the buffer held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "dmi_blocks.h"

// Find statuses.
constexpr std::uint32_t FIND_STATUS_FOUND = 0;
constexpr std::uint32_t FIND_STATUS_FOUND_TOO = 1;
constexpr std::uint32_t FIND_STATUS_NO_COMPONENT = 258;

// The longest MIF path whose INSTALL_COMPONENT block, NUL included, fits in CommandBuffer.
constexpr std::size_t MAX_MIF_PATH = 171;

// The handles (DmiHandleOf values) that the blocks carry in their address fields.
struct ManagementCallbacks {
  std::uint32_t ResponseBuffer;
  std::uint32_t CompletionCallback;
  std::uint32_t NoOpCallback;
};

// Each returns false, writing nothing, when the block does not fit in the buffer.
bool BuildRegisterManagement(std::span<std::uint8_t> buffer, const ManagementCallbacks& handles);
bool BuildUnregisterManagement(std::span<std::uint8_t> buffer, std::uint32_t response_buffer,
                               std::uint32_t management_handle);
bool BuildFindComponent(std::span<std::uint8_t> buffer, std::uint32_t response_buffer,
                        std::uint32_t management_handle, std::string_view class_string);
bool BuildInstallComponent(std::span<std::uint8_t> buffer, std::string_view mif_path);
bool BuildRegisterCi(std::span<std::uint8_t> buffer, std::uint32_t response_buffer,
                     std::uint32_t component_id, std::uint32_t group_count,
                     std::uint32_t request_callback, std::uint32_t second_callback);
bool BuildUnregisterCi(std::span<std::uint8_t> buffer, std::uint32_t response_buffer,
                       std::uint32_t ci_handle);
