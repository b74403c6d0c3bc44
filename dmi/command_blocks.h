// The six DmiCommandBlocks the service sends, laid out byte by byte in CommandBuffer. Each
// builder writes exactly the fields its block defines and leaves the rest of the buffer alone,
// so the blocks that are not cleared first keep what the buffer held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Command codes.
constexpr std::uint32_t REGISTER_MGMT = 256;
constexpr std::uint32_t UNREGISTER_MGMT = 257;
constexpr std::uint32_t FIND_COMPONENT_BY_CLASS = 514;
constexpr std::uint32_t REGISTER_CI = 1024;
constexpr std::uint32_t UNREGISTER_CI = 1025;
constexpr std::uint32_t INSTALL_COMPONENT = 1026;

// Find statuses.
constexpr std::uint32_t FIND_STATUS_FOUND = 0;
constexpr std::uint32_t FIND_STATUS_FOUND_TOO = 1;
constexpr std::uint32_t FIND_STATUS_NO_COMPONENT = 258;

// The head every block shares.
namespace command_head {
constexpr std::size_t kLevelCheck = 0;
constexpr std::size_t kCommand = 4;
constexpr std::size_t kCommandLength = 8;
constexpr std::size_t kMgmtHandle = 12;
constexpr std::size_t kCommandHandle = 16;
constexpr std::size_t kResponseBufferLength = 28;
constexpr std::size_t kResponseBuffer = 32;
constexpr std::size_t kRequestCount = 36;
constexpr std::size_t kStatus = 44;
constexpr std::size_t kSize = 64;
}  // namespace command_head

namespace register_mgmt_block {
constexpr std::size_t kCompletionCallback = 64;
constexpr std::size_t kNoOpCallback = 68;
constexpr std::size_t kSize = 72;
constexpr std::size_t kManagementHandleInResponse = 8;
}  // namespace register_mgmt_block

namespace find_component_block {
constexpr std::size_t kComponentId = 64;
constexpr std::size_t kClassStringOffset = 68;
constexpr std::size_t kCleared = 80;
constexpr std::size_t kClassString = 80;  // CountedString: count, characters, NUL
constexpr std::size_t kComponentIdInResponse = 0;
}  // namespace find_component_block

namespace install_component_block {
constexpr std::size_t kComponentId = 64;
constexpr std::size_t kFileCount = 68;
constexpr std::size_t kFileType = 72;
constexpr std::size_t kFileDataOffset = 76;
constexpr std::size_t kCleared = 80;
constexpr std::size_t kFileData = 80;  // CountedString: the MIF path
constexpr std::uint32_t kMifPathFileType = 2;
}  // namespace install_component_block

namespace register_ci_block {
constexpr std::size_t kComponentId = 64;
constexpr std::size_t kRequestCallback = 68;
constexpr std::size_t kSecondCallback = 72;
constexpr std::size_t kGroupCount = 76;
constexpr std::size_t kGroups = 80;  // GroupId, then 0, for each group
constexpr std::size_t kGroupEntrySize = 8;
constexpr std::size_t kFixedSize = 88;
constexpr std::size_t kCiHandleInResponse = 8;
}  // namespace register_ci_block

namespace unregister_ci_block {
constexpr std::size_t kCiHandle = 64;
constexpr std::size_t kSize = 88;
}  // namespace unregister_ci_block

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
