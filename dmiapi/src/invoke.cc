// DmiInvoke and DmiIndicate: the blocks the service hands over, read through their offsets
// and turned into requests to dmisl.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "dmiapi.h"
#include "dmiapi/src/ci_session.h"
#include "dmiapi/src/connection.h"
#include "dmiapi/src/indication_delivery.h"
#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/status.h"

namespace {

using nlohmann::json;
namespace ind = sl::blocks::indication;
using sl::wire::ReadWord;
using sl::wire::WriteWord;

// A command block states its own length; none we take is near this.
constexpr std::uint32_t kMaxCommandLength = 64 * 1024;

// Maps each management handle that dmisl gave out to the callback registered with it. A handle
// missing here is refused by the commands that look one up. The mutex is held just while the map
// is read or changed, never across a call to dmisl or a callback, so a callback may itself issue
// commands.
struct Management {
  std::mutex mutex;
  std::map<std::uint32_t, DmiCompletionCallback> callbacks;  // guarded by mutex
};

// Built on first use and never deleted, so no destructor at process exit can take the map from a
// thread still using it.
Management& Registrations() {
  static Management* management = new Management;
  return *management;
}

// The response buffer a block names, when it has room for `needed` bytes.
std::span<std::uint8_t> ResponseBuffer(std::span<const std::uint8_t> block, std::size_t needed,
                                       std::uint32_t* status) {
  // Callers must test `status`, which is 0 on success, before they use the span.
  void* address = DmiAddressOf(*ReadWord(block, command_head::kResponseBuffer));
  std::uint32_t length = *ReadWord(block, command_head::kResponseBufferLength);
  if (address == nullptr) {
    *status = sl::kStatusIllegalHandle;
    return {};
  }
  // `needed` is the end of the last field to be written, its offset plus 4 bytes. A word at offset
  // 0 needs 4, so a length of 3 is refused, and the later WriteWord stays inside the buffer.
  if (length < needed) {
    *status = sl::kStatusBufferFull;
    return {};
  }
  *status = 0;
  return {static_cast<std::uint8_t*>(address), length};
}

// Copies the pointer out under the lock, so the caller can still use it after another thread
// erases the entry. Null means the handle is not registered.
DmiCompletionCallback CallbackOf(std::uint32_t management_handle) {
  Management& management = Registrations();
  std::lock_guard lock(management.mutex);
  auto found = management.callbacks.find(management_handle);
  return found == management.callbacks.end() ? nullptr : found->second;
}

// Finishes a waiting command on the library thread: Status and the response first, then the
// completion callback, once.
void Complete(std::uint8_t* block_start, std::uint32_t status, std::span<std::uint8_t> response,
              std::vector<std::pair<std::size_t, std::uint32_t>> words,
              DmiCompletionCallback callback) {
  // The capture copies the pointers, spans and words but not the bytes behind them: the command
  // block and the response buffer must stay alive until the callback has run.
  dmiapi::PostCompletion([=] {
    std::span<std::uint8_t> block(block_start, command_head::kSize);
    for (const auto& [offset, value] : words) WriteWord(response, offset, value);
    WriteWord(block, command_head::kStatus, status);
    callback(block_start);
  });
}

// A return of 0 means only that the command was accepted; what dmisl answered arrives in the
// block's Status through the callback. The callback and the response buffer are checked before
// dmisl is called, so a block refused for either leaves no registration behind.
DMI_STATUS RegisterMgmt(std::span<std::uint8_t> block) {
  auto callback = reinterpret_cast<DmiCompletionCallback>(
      DmiAddressOf(*ReadWord(block, register_mgmt_block::kCompletionCallback)));
  if (callback == nullptr) return sl::kStatusIllegalHandle;
  std::uint32_t status = 0;
  std::span<std::uint8_t> response =
      ResponseBuffer(block, register_mgmt_block::kManagementHandleInResponse + 4, &status);
  if (status != 0) return status;
  json reply;
  status = dmiapi::CallServiceLayer({{"op", "register_mgmt"}}, &reply);
  // An unreachable dmisl is reported by the return value alone, and the callback does not run. Any
  // other failure goes the other way: 0 is returned and the callback sees the status.
  if (status == sl::kStatusUnreachable) return status;
  std::uint32_t handle = reply.value("handle", 0u);
  // Stored before the completion is posted, so a callback that uses its new handle at once finds
  // it registered.
  if (status == 0) {
    Management& management = Registrations();
    std::lock_guard lock(management.mutex);
    management.callbacks[handle] = callback;
  }
  Complete(block.data(), status, response,
           {{register_mgmt_block::kManagementHandleInResponse, handle}}, callback);
  return 0;
}

// The callback is fetched before the entry is erased, because the completion still needs it. Even
// an unreachable dmisl is reported through Status here, not by the return value.
DMI_STATUS UnregisterMgmt(std::span<std::uint8_t> block) {
  std::uint32_t handle = *ReadWord(block, command_head::kMgmtHandle);
  DmiCompletionCallback callback = CallbackOf(handle);
  if (callback == nullptr) return sl::kStatusIllegalHandle;
  json reply;
  std::uint32_t status =
      dmiapi::CallServiceLayer({{"op", "unregister_mgmt"}, {"handle", handle}}, &reply, false);
  {
    Management& management = Registrations();
    std::lock_guard lock(management.mutex);
    management.callbacks.erase(handle);
  }
  // The registration is gone on our side whatever dmisl says; the caller waits for this.
  Complete(block.data(), status, {}, {}, callback);
  return 0;
}

// Handle, class string and response buffer are all checked before dmisl is asked. A reply that
// names no component puts 0 in the response, so the caller has to look at Status first.
DMI_STATUS FindComponentByClass(std::span<std::uint8_t> block) {
  DmiCompletionCallback callback = CallbackOf(*ReadWord(block, command_head::kMgmtHandle));
  if (callback == nullptr) return sl::kStatusIllegalHandle;
  auto class_string = sl::wire::ReadCountedString(
      block, *ReadWord(block, find_component_block::kClassStringOffset));
  if (!class_string) return sl::kStatusIllFormed;
  std::uint32_t status = 0;
  std::span<std::uint8_t> response =
      ResponseBuffer(block, find_component_block::kComponentIdInResponse + 4, &status);
  if (status != 0) return status;
  json reply;
  status = dmiapi::CallServiceLayer({{"op", "find_component"}, {"class", *class_string}}, &reply);
  if (status == sl::kStatusUnreachable) return status;
  Complete(block.data(), status, response,
           {{find_component_block::kComponentIdInResponse, reply.value("component", 0u)}},
           callback);
  return 0;
}

// Finishes before it returns, with no callback or response buffer: the component id goes into the
// command block itself and the return value is dmisl's status. Exactly one file, given as a MIF
// path, is accepted.
DMI_STATUS InstallComponent(std::span<std::uint8_t> block) {
  if (*ReadWord(block, install_component_block::kFileCount) != 1 ||
      *ReadWord(block, install_component_block::kFileType) !=
          install_component_block::kMifPathFileType) {
    return sl::kStatusIllFormed;
  }
  auto path = sl::wire::ReadCountedString(
      block, *ReadWord(block, install_component_block::kFileDataOffset));
  if (!path) return sl::kStatusIllFormed;
  json reply;
  std::uint32_t status =
      dmiapi::CallServiceLayer({{"op", "install"}, {"windows_path", *path}}, &reply);
  // On failure the block's component id field is left as the caller set it.
  if (status == 0)
    WriteWord(block, install_component_block::kComponentId, reply.value("component", 0u));
  return status;
}

DMI_STATUS RegisterCi(std::span<std::uint8_t> block) {
  auto request_callback = reinterpret_cast<DmiRequestCallback>(
      DmiAddressOf(*ReadWord(block, register_ci_block::kRequestCallback)));
  if (request_callback == nullptr) return sl::kStatusIllegalHandle;
  std::uint32_t count = *ReadWord(block, register_ci_block::kGroupCount);
  // Dividing the room left avoids the overflow that multiplying a huge count could cause: room for
  // three and a half entries allows a count of 3. The subtraction cannot wrap, since DmiInvoke
  // refuses blocks shorter than kGroups.
  if (count > (block.size() - register_ci_block::kGroups) / register_ci_block::kGroupEntrySize) {
    return sl::kStatusIllFormed;
  }
  std::vector<std::uint32_t> groups;
  for (std::uint32_t i = 0; i < count; ++i) {
    groups.push_back(
        *ReadWord(block, register_ci_block::kGroups + i * register_ci_block::kGroupEntrySize));
  }
  std::uint32_t status = 0;
  // Checked before the session is made, so none is started whose handle could not be handed back.
  std::span<std::uint8_t> response =
      ResponseBuffer(block, register_ci_block::kCiHandleInResponse + 4, &status);
  if (status != 0) return status;
  std::uint32_t ci_handle = 0;
  status = dmiapi::RegisterCiSession(*ReadWord(block, register_ci_block::kComponentId), groups,
                                     request_callback, &ci_handle);
  // Written whatever the status; the handle stays 0 unless RegisterCiSession set it.
  WriteWord(response, register_ci_block::kCiHandleInResponse, ci_handle);
  return status;
}

DMI_STATUS UnregisterCi(std::span<std::uint8_t> block) {
  return dmiapi::UnregisterCiSession(*ReadWord(block, unregister_ci_block::kCiHandle));
}

}  // namespace

// The caller must provide at least command_head::kSize readable bytes, as the head is read before
// the stated length can be checked.
DMI_STATUS DmiInvoke(void* command_block) {
  if (command_block == nullptr) return sl::kStatusIllFormed;
  dmiapi::StartIndicationDelivery();  // what an earlier run left in the spool goes first
  auto* start = static_cast<std::uint8_t*>(command_block);
  std::span<std::uint8_t> head(start, command_head::kSize);
  std::uint32_t length = *ReadWord(head, command_head::kCommandLength);
  if (*ReadWord(head, command_head::kLevelCheck) != DMI_LEVEL_CHECK ||
      length < command_head::kSize || length > kMaxCommandLength) {
    return sl::kStatusIllFormed;
  }
  // From here on the handlers see the block only through this span, which ends at the length the
  // block states.
  std::span<std::uint8_t> block(start, length);
  // Every command reads fields up to offset 72 at least.
  if (length < command_head::kSize + 8) return sl::kStatusIllFormed;
  switch (*ReadWord(head, command_head::kCommand)) {
    case REGISTER_MGMT:
      return RegisterMgmt(block);
    case UNREGISTER_MGMT:
      return UnregisterMgmt(block);
    case FIND_COMPONENT_BY_CLASS:
      return FindComponentByClass(block);
    case INSTALL_COMPONENT:
      // Commands with fields past the common minimum get their own length check here, since the
      // handlers dereference ReadWord without testing it. The 4 takes in the whole word at
      // kFileDataOffset.
      return length < install_component_block::kFileDataOffset + 4 ? sl::kStatusIllFormed
                                                                   : InstallComponent(block);
    case REGISTER_CI:
      return length < register_ci_block::kGroups ? sl::kStatusIllFormed : RegisterCi(block);
    case UNREGISTER_CI:
      return UnregisterCi(block);
    default:
      return sl::kStatusIllegalCommand;
  }
}

// Checks the fixed head before it spans the stated length. When one of these checks refuses a
// block, its completion routine is not called and the block stays the caller's.
DMI_STATUS DmiIndicate(void* indication_block) {
  if (indication_block == nullptr) return sl::kStatusIllFormed;
  auto* start = static_cast<std::uint8_t*>(indication_block);
  std::span<const std::uint8_t> head(start, ind::kMinimumLength);
  std::uint32_t length = *ReadWord(head, ind::kLength);
  if (*ReadWord(head, ind::kLevelCheck) != DMI_INDICATION_LEVEL_CHECK ||
      length < ind::kMinimumLength || length > ind::kMaximumLength) {
    return sl::kStatusIllFormed;
  }
  auto completion = reinterpret_cast<DmiIndicationCompletion>(
      DmiAddressOf(*ReadWord(head, ind::kCompletionRoutine)));
  if (completion == nullptr) return sl::kStatusIllegalHandle;
  // Taken once it is on its way to dmisl or synced to the spool; released once dmisl has
  // stored it durably.
  return dmiapi::DeliverIndication({start, length}, [completion, start] { completion(start); });
}
