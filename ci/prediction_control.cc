// The settable attributes of group 15: mode, prediction on or off, and the poll interval.
// The commits change MonitorEntry fields only under the context's Lock, which the poll holds
// during its walk.
#include "ci/engine.h"
#include "ci/providers.h"
#include "kernel/platform.h"
#include "kernel/service_state.h"

namespace {

// A cached group-15 row would show the old value; the next get rebuilds it.
void DropPredictionControlRow(CiContext* context) {
  if (context->RowCache != nullptr &&
      context->RowCache->CachedGroup == static_cast<std::uint32_t>(PREDICTION_CONTROL_GROUP)) {
    context->RowCache->CachedGroup = 0;
  }
}

const RegistryObject* DeviceOfRequest(CiContext* context, const SetRequest* request) {
  return FindObject(request->Key, context->Instances->Devices);
}

// Runs change on the device's entry under the Lock, when the device and its entry exist.
template <class Change>
std::uint32_t CommitToEntry(CiContext* context, const SetRequest* request, Change change) {
  TakeLock(context);
  if (MonitorEntry* entry = MonitorEntryOf(context, DeviceOfRequest(context, request))) {
    change(*entry, SetValue(request));
    DropPredictionControlRow(context);
  }
  ReleaseLock(context);
  return CI_STATUS_OK;
}

}  // namespace

std::uint32_t CheckPredictionSupport(CiContext* context, const SetRequest* request) {
  const RegistryObject* device = DeviceOfRequest(context, request);
  if (device == nullptr) return CI_STATUS_NO_SUCH_ROW;
  const MonitorEntry* entry = MonitorEntryOf(context, device);
  const std::uint32_t state = entry != nullptr ? entry->State : 3;
  return state == 0 || state == 1 ? CI_STATUS_OK : CI_STATUS_NOT_SETTABLE;
}

std::uint32_t ValidateMode(CiContext*, const SetRequest* request) {
  const std::int32_t value = SetValue(request);
  return value >= 0 && value <= 2 ? CI_STATUS_OK : CI_STATUS_NOT_SETTABLE;
}

std::uint32_t ValidateOnOff(CiContext*, const SetRequest* request) {
  const std::int32_t value = SetValue(request);
  return value == 0 || value == 1 ? CI_STATUS_OK : CI_STATUS_NOT_SETTABLE;
}

std::uint32_t ValidateInterval(CiContext*, const SetRequest* request) {
  return SetValue(request) != 0 ? CI_STATUS_OK : CI_STATUS_NOT_SETTABLE;
}

std::uint32_t CommitMode(CiContext* context, const SetRequest* request) {
  return CommitToEntry(context, request, [](MonitorEntry& entry, std::int32_t value) {
    entry.Mode = static_cast<std::uint32_t>(value);
  });
}

std::uint32_t CommitInterval(CiContext* context, const SetRequest* request) {
  // The device's next poll comes value ticks from now.
  return CommitToEntry(context, request, [](MonitorEntry& entry, std::int32_t value) {
    entry.Interval = value;
    entry.Countdown = value;
  });
}

std::uint32_t CommitPrediction(CiContext* context, const SetRequest* request) {
  const RegistryObject* device = DeviceOfRequest(context, request);
  if (device == nullptr) return CI_STATUS_NO_SUCH_ROW;
  const std::int32_t value = SetValue(request);
  // The device is switched before the lock is taken: the poll need not wait for SCSI commands.
  const std::uint32_t result = Platform().SetPrediction(
      context->ScsiTable, device->AdapterIndex, device->DeviceIndex, value);
  if (result != 0) return result;
  TakeLock(context);
  if (MonitorEntry* entry = MonitorEntryOf(context, device)) {
    entry->State = static_cast<std::uint32_t>(value);
  }
  ReleaseLock(context);
  DropPredictionControlRow(context);
  return CI_STATUS_OK;
}
