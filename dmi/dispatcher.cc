// The one-slot mailbox between the Service Layer's threads and the worker, and the dispatcher
// that answers what it holds.
//
// MailboxBusy is claimed by a test-and-set on a Service Layer thread and cleared (release) by
// the worker once the reply callback has returned. PendingRequest is written by the claimer
// before RequestEvent is set and read by the worker only after the event has fired.

#include <span>

#include "dmi/dmi_client.h"
#include "kernel/byte_fields.h"
#include "kernel/platform.h"
#include "kernel/service_state.h"

namespace {

constexpr DWORD kMailboxRetryMilliseconds = 50;
constexpr DWORD kBuildPollMilliseconds = 10;

std::uint32_t RouteToEngine(CiContext* context, std::uint8_t* request, std::uint32_t command) {
  switch (command) {
    case GET_ATTRIBUTE:
      return Platform().GetAttribute(context, request);
    case SET_ATTRIBUTE:
    case RESERVE_ATTRIBUTE:
    case RELEASE_ATTRIBUTE:
      return Platform().SetAttributes(context, request);
    case GET_ROW:
    case GET_FIRST_ROW:
    case GET_NEXT_ROW:
      return Platform().GetRowAttribute(context, request);
    default:
      return CI_STATUS_BAD_COMMAND;
  }
}

void Answer(ServiceState* state, std::uint8_t* request) {
  CiContext* context = &state->Contexts[1];
  // The Service Layer builds the envelope; one that is too short to hold its own reply
  // routine cannot be answered and is dropped rather than read past its end.
  if (Platform().DmiBlockExtent(request) < ci_request::kEnvelopeSize) return;
  const std::span<const std::uint8_t> envelope(request, ci_request::kEnvelopeSize);

  while (AtomicWord(context->BuildState).load(std::memory_order_acquire) == BUILD_IN_PROGRESS) {
    Platform().Sleep(kBuildPollMilliseconds);
  }
  std::uint32_t status;
  if (AtomicWord(context->BuildState).load(std::memory_order_acquire) == BUILD_FAILED) {
    status = CI_STATUS_NOT_READY;
  } else {
    status = RouteToEngine(context, request, GetWord(envelope, ci_request::kCommand));
  }

  const std::span<std::uint8_t> reply(state->Reply, CI_REPLY_SIZE);
  PutWord(reply, ci_reply::kLevelCheck, DMI_LEVEL_CHECK);
  PutWord(reply, ci_reply::kRequest, Platform().DmiHandleOf(request));
  PutWord(reply, ci_reply::kStatus, status);
  auto reply_callback = reinterpret_cast<DmiReplyCallback>(
      Platform().DmiAddressOf(GetWord(envelope, ci_request::kReplyCallback)));
  if (reply_callback != nullptr) reply_callback(state->Reply);
}

}  // namespace

std::uint32_t RequestCallback(void* request) {
  // The hold keeps the state alive while this thread waits for the mailbox, even when the
  // service stops meanwhile; a service that has begun its teardown takes no new request.
  ServiceState* state = HoldCurrentState();
  if (state == nullptr) return 0;
  bool claimed = false;
  for (;;) {
    std::uint32_t free_word = 0;
    if (AtomicWord(state->MailboxBusy)
            .compare_exchange_strong(free_word, 1, std::memory_order_acquire)) {
      claimed = true;
      break;
    }
    if (AtomicWord(state->Initialised).load() == 0) break;
    Platform().Sleep(kMailboxRetryMilliseconds);
  }
  if (claimed && AtomicWord(state->Initialised).load() != 0) {
    state->PendingRequest = static_cast<std::uint8_t*>(request);
    SetEvent(state->Events->RequestEvent);
  }
  LetGoState(state);
  return 0;
}

void DispatchRequest(ServiceState* state) {
  if (state->Initialised == 1 && state->PendingRequest != nullptr) {
    Answer(state, state->PendingRequest);
    state->PendingRequest = nullptr;
  }
  AtomicWord(state->MailboxBusy).store(0, std::memory_order_release);
}
