// DmiInvoke as the Service Layer answers the six commands: each block is recorded as it came,
// answered from the record's script, and the commands that complete later get their Status and
// response written on a thread of their own, which then calls the completion routine.
#include <algorithm>
#include <span>
#include <string>

#include "kernel/byte_fields.h"
#include "tests/support/fake_platform_calls.h"

using fake_platform_calls::Fake;

namespace {

// Runs on a completion thread without the record's guard, so the routine it calls may use the
// platform freely. Status and response are written before that call, because the routine may read
// them; the block must stay valid until then.
void Complete(FakePlatform* fake, std::uint8_t* block, std::uint32_t status,
              std::size_t response_offset, bool write_response, std::uint32_t value) {
  PutWord({block, COMMAND_BUFFER_SIZE}, command_head::kStatus, status);
  if (write_response) {
    auto* response = static_cast<std::uint8_t*>(
        FakeAddressOf(GetWord({block, COMMAND_BUFFER_SIZE}, command_head::kResponseBuffer)));
    if (response != nullptr) PutWord({response, RESPONSE_BUFFER_SIZE}, response_offset, value);
  }
  // Looked up only now; a handle of 0 or a forgotten one gives null and the callback is skipped.
  auto completion =
      reinterpret_cast<DmiCompletionCallback>(FakeAddressOf(fake->completion_handle.load()));
  if (completion != nullptr) completion(nullptr);
}

DMI_STATUS FakeDmiInvoke(void* command_block) {
  FakePlatform& fake = Fake();
  auto* block = static_cast<std::uint8_t*>(command_block);
  const std::span<std::uint8_t> buffer(block, COMMAND_BUFFER_SIZE);
  const std::uint32_t command = GetWord(buffer, command_head::kCommand);
  FakeCommandAnswer answer;
  {
    std::lock_guard<std::mutex> hold(fake.guard);
    FakePlatform::SentBlock sent{command, {}};
    // Copied before anything is written back, so the record keeps the request as the caller built
    // it.
    std::copy(buffer.begin(), buffer.end(), sent.Buffer.begin());
    fake.sent_blocks.push_back(sent);
    fake.log.push_back("DmiInvoke " + std::to_string(command));
    fake.changed.notify_all();
    // A command without a script gets a default answer here: all zeros, meaning success.
    answer = fake.answers[command];
  }
  // A refused command is recorded but has no other effect: no block is written, no completion
  // starts and no callback is stored.
  if (answer.Invoke != 0) return answer.Invoke;
  // Locks the guard, so it must run outside the scope above. The thread gets its own copies of
  // status, offset and value, which therefore outlive this call's answer.
  auto later = [&](std::size_t offset, bool write) {
    std::lock_guard<std::mutex> hold(fake.guard);
    fake.completions.emplace_back(Complete, &fake, block, answer.Status, offset, write,
                                  answer.Value);
  };
  switch (command) {
    case REGISTER_MGMT:
      // Stored before the thread starts, so this command's own completion already finds the
      // routine.
      fake.completion_handle.store(GetWord(buffer, register_mgmt_block::kCompletionCallback));
      later(register_mgmt_block::kManagementHandleInResponse, true);
      break;
    case UNREGISTER_MGMT:
      later(0, false);
      break;
    case FIND_COMPONENT_BY_CLASS:
      later(find_component_block::kComponentIdInResponse, true);
      break;
    case INSTALL_COMPONENT:
      // Finishes within the call: the component id goes straight into the caller's block, with no
      // thread and no callback.
      PutWord(buffer, install_component_block::kComponentId, answer.Value);
      break;
    case REGISTER_CI: {
      auto* response =
          static_cast<std::uint8_t*>(FakeAddressOf(GetWord(buffer, command_head::kResponseBuffer)));
      // Also finishes within the call, but answers in the response buffer; a handle that resolves
      // to nothing just skips the write.
      if (response != nullptr) {
        PutWord({response, RESPONSE_BUFFER_SIZE}, register_ci_block::kCiHandleInResponse,
                answer.Value);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace

std::vector<FakePlatform::SentBlock> FakePlatform::sent() const {
  std::lock_guard<std::mutex> hold(guard);
  return sent_blocks;
}

void FakePlatform::JoinCompletions() {
  std::vector<std::thread> threads;
  {
    // The threads are moved out under the guard and joined without it, since a completion routine
    // may need the guard to finish. One started after the swap is left for the next call.
    std::lock_guard<std::mutex> hold(guard);
    threads.swap(completions);
  }
  for (std::thread& thread : threads) thread.join();
}

void fake_platform_calls::BindServiceLayerCommands(ServicePlatform& platform) {
  platform.DmiInvoke = FakeDmiInvoke;
}
