// One pass of the predictive-failure poll over the context's monitor list.
#include <atomic>

#include "ci/instance_registry.h"
#include "kernel/platform.h"
#include "kernel/service_state.h"
#include "monitor/monitor.h"

namespace {

constexpr std::uint32_t kStateOn = 1;
constexpr std::uint32_t kModeTest = 2;
constexpr std::uint32_t kStatusNoFailure = 4;
constexpr std::uint32_t kStatusFailurePredicted = 5;
constexpr std::uint32_t kSeverityTest = 16;
constexpr std::uint32_t kSeverityPredicted = 32;

// Additional sense code 5Dh: failure-prediction threshold exceeded; qualifier FFh says the
// device reports it falsely, as a test.
constexpr std::uint8_t kSenseCodeFailurePrediction = 0x5D;
constexpr std::uint8_t kQualifierThresholdExceeded = 0x00;
constexpr std::uint8_t kQualifierFalseReport = 0xFF;

// The severity of the event an answer calls for, or 0 for none. Only sense key 0 with no flag
// bits counts: a prediction that arrives with another sense key is not taken as one.
std::uint32_t SeverityOf(const std::uint8_t answer[3]) {
  if (answer[0] != 0x00 || answer[1] != kSenseCodeFailurePrediction) return 0;
  if (answer[2] == kQualifierFalseReport) return kSeverityTest;
  if (answer[2] == kQualifierThresholdExceeded) return kSeverityPredicted;
  return 0;
}

// A device that stops answering is reported once, and once more when it answers again.
void NoteWhetherAnswered(const CiContext* context, MonitorEntry* entry, bool answered) {
  const std::uint32_t unanswered = answered ? 0 : 1;
  if (entry->Unanswered == unanswered) return;
  entry->Unanswered = unanswered;
  ReportDeviceAnswer(context, entry->Device, answered);
}

void PollEntry(CiContext* context, MonitorEntry* entry, const ServicePlatform& platform) {
  if (entry->State != kStateOn) return;
  if (entry->Countdown != 1) {
    // Wraps like the 32-bit word it is rather than overflowing.
    entry->Countdown = static_cast<std::int32_t>(static_cast<std::uint32_t>(entry->Countdown) - 1);
    return;
  }
  entry->Countdown = entry->Interval;

  RegistryObject* device = entry->Device;
  std::uint8_t answer[3] = {0, 0, 0};
  std::uint32_t result = platform.RequestDeviceSense(context->ScsiTable, device->AdapterIndex,
                                                     device->DeviceIndex, answer);
  if ((entry->Mode & kModeTest) != 0) {
    answer[0] = 0x00;
    answer[1] = kSenseCodeFailurePrediction;
    answer[2] = kQualifierFalseReport;
  }
  NoteWhetherAnswered(context, entry, result == 0);
  if (result != 0) return;

  std::uint32_t severity = SeverityOf(answer);
  if (severity == 0) {
    entry->Status = kStatusNoFailure;
    return;
  }
  entry->Status = kStatusFailurePredicted;
  // Without storage for the block the finding is dropped; the status above still shows it and
  // the next poll of the device reports it again.
  std::uint8_t* block = BuildEventIndication(context, device->Id, severity);
  if (block != nullptr) SendEventIndication(block);
}

}  // namespace

void PollPredictiveFailure(CiContext* context) {
  const ServicePlatform& platform = Platform();
  platform.TakeLock(context);
  // The inventory thread may still be linking entries at the head.
  MonitorEntry* entry = AtomicMonitorList(*context).load(std::memory_order_acquire);
  for (; entry != nullptr; entry = entry->Next) PollEntry(context, entry, platform);
  platform.ReleaseLock(context);
}
