/*
 * Builds each command in the state's one CommandBuffer, sends it with DmiInvoke and reads the
 * outcome back from the command or response buffer. Management registration and the component
 * search also wait on CompletionSemaphore, which CompletionCallback releases; installing a
 * component and the two CI calls use what the buffers hold as soon as DmiInvoke returns. Since the
 * buffers are shared, one command must be finished and its results read before the next is built.
 * The CI calls and the callback find the state through CurrentState, the others are handed it.
 */
#include "dmi/dmi_client.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "dmi/command_blocks.h"
#include "kernel/byte_fields.h"
#include "kernel/platform.h"
#include "kernel/service_state.h"

namespace {

std::span<std::uint8_t> Command(ServiceState* state) {
  return {state->CommandBuffer, COMMAND_BUFFER_SIZE};
}
std::span<std::uint8_t> Response(ServiceState* state) {
  return {state->ResponseBuffer, RESPONSE_BUFFER_SIZE};
}
// Blocks carry 32-bit handles instead of addresses, so the response buffer is named by its handle.
std::uint32_t ResponseHandle(ServiceState* state) {
  return Platform().DmiHandleOf(state->ResponseBuffer);
}

// Sends the block in CommandBuffer and, once accepted, waits for the Service Layer's
// CompletionCallback. Nothing is waited for when DmiInvoke refuses.
std::uint32_t InvokeAndWait(ServiceState* state) {
  const std::uint32_t accepted = Platform().DmiInvoke(state->CommandBuffer);
  if (accepted != 0) return accepted;
  WaitForSingleObject(state->CompletionSemaphore, INFINITE);
  return 0;
}

// Deduces the signature, so callbacks with and without a parameter can both be turned into
// handles.
template <class R, class... A>
std::uint32_t HandleOfFunction(R (*function)(A...)) {
  return Platform().DmiHandleOf(reinterpret_cast<const void*>(function));
}

// The status is written back into the command block itself, so it means something only after
// InvokeAndWait has returned 0 and before the next block is built.
std::uint32_t FinalStatus(ServiceState* state) {
  return GetWord(Command(state), command_head::kStatus);
}

}  // namespace

std::uint32_t CompletionCallback(void*) {
  ServiceState* state = std::atomic_ref<ServiceState*>(CurrentState).load();
  // With no current state there is no semaphore to release, and the completion is dropped.
  if (state != nullptr) ReleaseSemaphore(state->CompletionSemaphore, 1, nullptr);
  return 0;
}

std::uint32_t NoOpCallback(void*) { return 0; }
std::uint32_t CiNoOpCallback() { return 0; }

std::uint32_t RegisterManagement(ServiceState* state, std::uint32_t* management_handle) {
  BuildRegisterManagement(Command(state),
                          {ResponseHandle(state), HandleOfFunction(CompletionCallback),
                           HandleOfFunction(NoOpCallback)});
  if (const std::uint32_t refused = InvokeAndWait(state); refused != 0) return refused;
  const std::uint32_t status = FinalStatus(state);
  if (status == 0) {
    *management_handle = GetWord(Response(state), register_mgmt_block::kManagementHandleInResponse);
  }
  return status;
}

std::uint32_t UnregisterManagement(ServiceState* state, std::uint32_t management_handle) {
  BuildUnregisterManagement(Command(state), ResponseHandle(state), management_handle);
  // Only a refusal by DmiInvoke is reported; the block's final status is not looked at.
  return InvokeAndWait(state);
}

std::uint32_t FindComponent(ServiceState* state, const char* class_string,
                            std::uint32_t management_handle, std::uint32_t* component_id) {
  if (!BuildFindComponent(Command(state), ResponseHandle(state), management_handle, class_string)) {
    return COMMAND_BLOCK_TOO_LONG;
  }
  if (const std::uint32_t refused = InvokeAndWait(state); refused != 0) return refused;
  const std::uint32_t status = FinalStatus(state);
  // Two status values count as found and both become 0, so callers need to test for only one. On
  // any other status component_id is left untouched.
  if (status != FIND_STATUS_FOUND && status != FIND_STATUS_FOUND_TOO) return status;
  *component_id = GetWord(Response(state), find_component_block::kComponentIdInResponse);
  return 0;
}

std::string MifPath(const char* mif_file_name) {
  // A variable that is set but empty still counts as set, giving a path that starts with "\mifs".
  if (const char* root = std::getenv("WIN32DMIPATH"); root != nullptr) {
    return std::string(root) + "\\mifs\\backup\\" + mif_file_name;
  }
  return std::string("c:\\dmi\\varnell\\") + mif_file_name;
}

std::uint32_t FindOrInstallComponent(ServiceState* state, const char* mif_file_name,
                                     const char* class_string, std::uint32_t management_handle,
                                     std::uint32_t* component_id) {
  const std::uint32_t found = FindComponent(state, class_string, management_handle, component_id);
  // Success and unrelated errors both end here; only the no-component answer, whether from
  // DmiInvoke or from the block's status, leads to an install.
  if (found != FIND_STATUS_NO_COMPONENT) return found;

  const std::string path = MifPath(mif_file_name);
  if (path.size() > MAX_MIF_PATH || !BuildInstallComponent(Command(state), path)) {
    return COMMAND_BLOCK_TOO_LONG;
  }
  const std::uint32_t result = Platform().DmiInvoke(state->CommandBuffer);
  if (result == 0) *component_id = GetWord(Command(state), install_component_block::kComponentId);
  return result;
}

std::uint32_t RegisterCi(std::uint32_t component_id, std::uint32_t group_count,
                         std::uint32_t (*request_callback)(void*)) {
  // CurrentState must already be set, as its buffers are used at once.
  ServiceState* state = std::atomic_ref<ServiceState*>(CurrentState).load();
  if (!BuildRegisterCi(Command(state), ResponseHandle(state), component_id, group_count,
                       HandleOfFunction(request_callback), HandleOfFunction(CiNoOpCallback))) {
    return COMMAND_BLOCK_TOO_LONG;
  }
  const std::uint32_t result = Platform().DmiInvoke(state->CommandBuffer);
  // Kept whatever the result: teardown hands it back only when a component id was set.
  state->Contexts[1].CiHandle = GetWord(Response(state), register_ci_block::kCiHandleInResponse);
  return result;
}

std::uint32_t UnregisterCi(std::uint32_t ci_handle) {
  ServiceState* state = std::atomic_ref<ServiceState*>(CurrentState).load();
  BuildUnregisterCi(Command(state), ResponseHandle(state), ci_handle);
  return Platform().DmiInvoke(state->CommandBuffer);
}
