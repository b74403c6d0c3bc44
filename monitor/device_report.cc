// The one thing the poll says about a device beyond its events: that it has stopped answering
// REQUEST SENSE (it vanished, its target went away) or answers again.
#include <cstdio>

#include "ci/instance_registry.h"
#include "kernel/platform.h"
#include "kernel/scsi_table.h"
#include "kernel/service_names.h"
#include "kernel/service_state.h"
#include "monitor/monitor.h"
#include "windows.h"

namespace {

// The Windows name of the device behind a registry object, or "" when the table has none.
const char* DeviceNameOf(const CiContext* context, const RegistryObject* device) {
  const SCSITable* table = context->ScsiTable;
  if (table == nullptr || device->AdapterIndex >= MAX_SCSI_PORTS) return "";
  const AdapterEntry* adapter = table->AdapterTree[device->AdapterIndex];
  if (adapter == nullptr || device->DeviceIndex >= MAX_DEVICES_PER_ADAPTER) return "";
  return adapter->DeviceTable[device->DeviceIndex].DeviceName;
}

}  // namespace

void ReportDeviceAnswer(const CiContext* context, const RegistryObject* device, bool answers) {
  char text[200];
  std::snprintf(text, sizeof text,
                answers ? "Storage device %u (%.64s) answers REQUEST SENSE again."
                        : "Storage device %u (%.64s) does not answer REQUEST SENSE; failure "
                          "prediction cannot see it until it answers again.",
                static_cast<unsigned>(device->Id), DeviceNameOf(context, device));
  if (DebugMode) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  const ServicePlatform& platform = Platform();
  HANDLE source = platform.RegisterEventSourceA(nullptr, SERVICE_NAME);
  if (source == nullptr) return;
  LPCSTR strings[1] = {text};
  platform.ReportEventA(source, answers ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_WARNING_TYPE, 0, 0,
                        nullptr, 1, 0, strings, nullptr);
  platform.DeregisterEventSource(source);
}
