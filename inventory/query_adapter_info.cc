// The adapter information query: one miniport request per adapter that has devices.
#include "inventory/adapter_query.h"
#include "inventory/discovery.h"
#include "windows.h"

namespace aq = adapter_query;

namespace {

// True when the driver answered; info then holds its reply.
bool QueryOneAdapter(AdapterEntry* adapter) {
  HANDLE port = CreateFileA(ScsiPortPath(adapter->PortNumber).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return false;
  AdapterQueryRequest request;
  BuildAdapterQuery(request);
  DWORD returned = 0;
  const BOOL answered =
      DeviceIoControl(port, IOCTL_SCSI_MINIPORT, request.data(), aq::kHeaderLength, request.data(),
                      static_cast<DWORD>(request.size()), &returned, nullptr);
  CloseHandle(port);
  if (!answered) return false;
  CopyAdapterReply(request, adapter->AdapterInfo);
  return true;
}

}  // namespace

std::uint32_t QueryAdapterInfo(SCSITable* pSCSITable) {
  // Every adapter is asked even after one fails, and any failure fails the query: the result
  // must not depend on which adapter happens to come last.
  std::uint32_t result = DISCOVERY_OK;
  for (int i = 0; i < pSCSITable->NumberOfAdapters; ++i) {
    AdapterEntry* adapter = pSCSITable->AdapterTree[i];
    if (adapter->NumberOfDevices == 0) continue;
    if (!QueryOneAdapter(adapter)) result = DISCOVERY_ADAPTER_QUERY_FAILED;
  }
  return result;
}
