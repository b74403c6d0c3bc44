/*
 * Lays out the service's command blocks in a buffer the caller owns; nothing here sends them. Each
 * builder checks that the whole block fits before its first write, then fills the shared head
 * through PutHead and adds its own words. That check must stay first: it keeps a refused buffer
 * unchanged, and the later writes ignore PutWord's result or are not bounds-checked at all.
 */
#include "dmi/command_blocks.h"

#include <algorithm>
#include <cstring>

#include "kernel/byte_fields.h"
#include "kernel/service_state.h"

namespace {

// Builders fill this by position, so reordering the fields would silently swap words in every
// block.
struct HeadFields {
  std::uint32_t Command;
  std::uint32_t CommandLength;
  std::uint32_t MgmtHandle;
  std::uint32_t CommandHandle;
  std::uint32_t ResponseBufferLength;
  std::uint32_t ResponseBuffer;
  std::uint32_t RequestCount;
};

// Writes the head's named fields only; the reserved words keep what the buffer holds, which is
// 0 wherever the block was cleared first.
void PutHead(std::span<std::uint8_t> block, const HeadFields& head) {
  using namespace command_head;
  PutWord(block, kLevelCheck, DMI_LEVEL_CHECK);
  PutWord(block, kCommand, head.Command);
  PutWord(block, kCommandLength, head.CommandLength);
  PutWord(block, kMgmtHandle, head.MgmtHandle);
  PutWord(block, kCommandHandle, head.CommandHandle);
  PutWord(block, kResponseBufferLength, head.ResponseBufferLength);
  PutWord(block, kResponseBuffer, head.ResponseBuffer);
  PutWord(block, kRequestCount, head.RequestCount);
}

void Clear(std::span<std::uint8_t> block, std::size_t count) {
  // The smaller of the two sizes keeps the fill inside the block.
  std::fill_n(block.begin(), std::min(count, block.size()), std::uint8_t{0});
}

// Count, characters, NUL; the NUL is not counted.
void PutCountedString(std::span<std::uint8_t> block, std::size_t offset, std::string_view text) {
  PutWord(block, offset, static_cast<std::uint32_t>(text.size()));
  // This copy and the NUL after it are unchecked: the caller must have shown that offset + 4 +
  // text.size() is below the block's size.
  std::memcpy(block.data() + offset + 4, text.data(), text.size());
  block[offset + 4 + text.size()] = 0;
}

// Must stay below PutHead. Declared above it, this constant would hide the offset of the same name
// in command_head, and PutHead would write the length at the wrong place.
constexpr std::uint32_t kResponseBufferLength = RESPONSE_BUFFER_SIZE;

}  // namespace

bool BuildRegisterManagement(std::span<std::uint8_t> buffer, const ManagementCallbacks& handles) {
  using namespace register_mgmt_block;
  if (buffer.size() < kSize) return false;
  Clear(buffer, kSize);
  // The management handle is 0 because registration is what yields one; the unregister block
  // carries it.
  PutHead(buffer, {REGISTER_MGMT, kSize, 0, 1, kResponseBufferLength, handles.ResponseBuffer, 1});
  PutWord(buffer, kCompletionCallback, handles.CompletionCallback);
  PutWord(buffer, kNoOpCallback, handles.NoOpCallback);
  return true;
}

bool BuildUnregisterManagement(std::span<std::uint8_t> buffer, std::uint32_t response_buffer,
                               std::uint32_t management_handle) {
  using namespace register_mgmt_block;
  if (buffer.size() < kSize) return false;
  // Same layout as registration, but the two callback words are left at the 0 set here.
  Clear(buffer, kSize);
  PutHead(buffer, {UNREGISTER_MGMT, kSize, management_handle, 1, kResponseBufferLength,
                   response_buffer, 1});
  return true;
}

bool BuildFindComponent(std::span<std::uint8_t> buffer, std::uint32_t response_buffer,
                        std::uint32_t management_handle, std::string_view class_string) {
  using namespace find_component_block;
  // This is the index of the NUL and also the command length, which leaves the NUL out. Ten
  // characters give 80 + 4 + 10 = 94, so the buffer needs at least 95 bytes.
  const std::size_t end_of_string = kClassString + 4 + class_string.size();
  if (end_of_string >= buffer.size()) return false;
  Clear(buffer, kCleared);
  PutHead(buffer, {FIND_COMPONENT_BY_CLASS, static_cast<std::uint32_t>(end_of_string),
                   management_handle, 2, kResponseBufferLength, response_buffer, 1});
  PutWord(buffer, kComponentId, 0);
  PutWord(buffer, kClassStringOffset, kClassString);
  PutCountedString(buffer, kClassString, class_string);
  return true;
}

// Unlike the other five blocks, this one names no response buffer and has a request count of 0.
bool BuildInstallComponent(std::span<std::uint8_t> buffer, std::string_view mif_path) {
  using namespace install_component_block;
  const std::size_t end_of_path = kFileData + 4 + mif_path.size();
  // Equality fails too, since the NUL goes at end_of_path. A path of 171 characters puts it at
  // 255, which needs 256 bytes.
  if (end_of_path >= buffer.size()) return false;
  Clear(buffer, kCleared);
  // The length runs eight bytes past the path's last character, as the Service Layer expects.
  PutHead(buffer, {INSTALL_COMPONENT, static_cast<std::uint32_t>(end_of_path + 8), 0, 0, 0, 0, 0});
  PutWord(buffer, kComponentId, 0);
  PutWord(buffer, kFileCount, 1);
  PutWord(buffer, kFileType, kMifPathFileType);
  PutWord(buffer, kFileDataOffset, kFileData);
  PutCountedString(buffer, kFileData, mif_path);
  return true;
}

bool BuildRegisterCi(std::span<std::uint8_t> buffer, std::uint32_t response_buffer,
                     std::uint32_t component_id, std::uint32_t group_count,
                     std::uint32_t request_callback, std::uint32_t second_callback) {
  using namespace register_ci_block;
  // The fixed part reaches 8 bytes past the start of the group list, so the length exceeds the
  // last entry by 8: three groups give 112, while their entries end at 104.
  const std::size_t length = kFixedSize + kGroupEntrySize * std::size_t{group_count};
  if (length > buffer.size()) return false;
  PutHead(buffer, {REGISTER_CI, static_cast<std::uint32_t>(length), 0, 0, kResponseBufferLength,
                   response_buffer, 1});
  PutWord(buffer, kComponentId, component_id);
  PutWord(buffer, kRequestCallback, request_callback);
  PutWord(buffer, kSecondCallback, second_callback);
  PutWord(buffer, kGroupCount, group_count);
  for (std::uint32_t i = 0; i < group_count; ++i) {
    // Group ids run from 1 without gaps, so the third entry, at 80 + 16 = 96, holds 3.
    PutWord(buffer, kGroups + kGroupEntrySize * i, i + 1);
    PutWord(buffer, kGroups + kGroupEntrySize * i + 4, 0);
  }
  return true;
}

bool BuildUnregisterCi(std::span<std::uint8_t> buffer, std::uint32_t response_buffer,
                       std::uint32_t ci_handle) {
  using namespace unregister_ci_block;
  // The length is 88 though the last word written ends at 68; the buffer is not cleared, so the
  // bytes between keep their earlier contents.
  if (buffer.size() < kSize) return false;
  PutHead(buffer, {UNREGISTER_CI, kSize, 0, 0, kResponseBufferLength, response_buffer, 1});
  PutWord(buffer, kCiHandle, ci_handle);
  return true;
}
