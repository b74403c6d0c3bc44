// The service manager from both sides and the event log, answering from the record's settings;
// system messages and the executable's path where a test gives its own.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "tests/support/fake_platform_calls.h"

using fake_platform_calls::Fake;
using fake_platform_calls::kPatience;

namespace {

// Status handles and service-manager handles the fakes hand out; never dereferenced.
SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x51);
// Differs from kServiceHandle so that the log of FakeCloseServiceHandle can tell which of the two
// was closed.
SC_HANDLE const kManagerHandle = reinterpret_cast<SC_HANDLE>(0x10);
SC_HANDLE const kServiceHandle = reinterpret_cast<SC_HANDLE>(0x20);
HANDLE const kEventSource = reinterpret_cast<HANDLE>(0x5e);

// The texts handed out in place of the platform's, freed by LocalFree.
std::mutex fake_texts_lock;
// Membership decides how a text is freed: those listed came from malloc, others belong to the
// platform's LocalFree.
std::set<void*> fake_texts;

// A code without a scripted text goes to the real function with its arguments unchanged. A
// scripted one is handed over as FORMAT_MESSAGE_ALLOCATE_BUFFER does it: buffer is really the
// address of a char pointer, which receives new storage the caller releases through LocalFree.
DWORD FakeFormatMessage(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPSTR buffer,
                        DWORD size, void* arguments) {
  std::string text;
  {
    std::lock_guard<std::mutex> hold(Fake().guard);
    auto found = Fake().messages.find(id);
    if (found == Fake().messages.end()) {
      return ::FormatMessageA(flags, source, id, language, buffer, size, arguments);
    }
    text = found->second;
  }
  // An empty text plays a failed lookup: 0 is returned and the caller's pointer is not written.
  if (text.empty()) return 0;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  // The terminator is copied but not counted in the result: "abc" takes 4 bytes and returns 3.
  std::memcpy(copy, text.c_str(), text.size() + 1);
  {
    std::lock_guard<std::mutex> hold(fake_texts_lock);
    fake_texts.insert(copy);
  }
  *reinterpret_cast<char**>(buffer) = copy;
  return static_cast<DWORD>(text.size());
}

HLOCAL FakeLocalFree(HLOCAL memory) {
  {
    std::lock_guard<std::mutex> hold(fake_texts_lock);
    // Erasing and testing in one step means a text is freed here once; a null or a real system
    // text is not in the set and goes on to the platform.
    if (fake_texts.erase(memory) != 0) {
      std::free(memory);
      return nullptr;
    }
  }
  return ::LocalFree(memory);
}

DWORD FakeGetModuleFileName(HMODULE module, LPSTR name, DWORD size) {
  const DWORD wanted = Fake().module_length;
  if (wanted == 0) return ::GetModuleFileNameA(module, name, size);
  // Plays a path too long for the buffer: with module_length 300 and size 260, the name becomes
  // 259 letters and a terminator, the last error is ERROR_INSUFFICIENT_BUFFER and 260 is returned.
  const DWORD length = std::min(wanted, size);
  std::memset(name, 'a', length);
  if (length > 0) name[length - 1] = '\0';
  if (wanted >= size) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return length;
}

SC_HANDLE FakeOpenSCManager(LPCSTR, LPCSTR, DWORD access) {
  FakePlatform& f = Fake();
  f.Log("OpenSCManager " + std::to_string(access));
  if (!f.scm_open) {
    // Set after the Log call, whose own work could otherwise disturb the thread's last error
    // before the caller reads it.
    SetLastError(f.scm_error);
    return nullptr;
  }
  return kManagerHandle;
}

// Flattens the arguments into one log line so that a test can compare them in a single check.
// Pointers that are expected to be null show as "none"; dependencies shows "empty" only for a
// non-null empty string, and "other" for null or anything longer.
SC_HANDLE FakeCreateService(SC_HANDLE, LPCSTR name, LPCSTR display, DWORD access, DWORD type,
                            DWORD start, DWORD error_control, LPCSTR path, LPCSTR group,
                            LPDWORD tag, LPCSTR dependencies, LPCSTR account, LPCSTR password) {
  FakePlatform& f = Fake();
  {
    // The guard covers just this assignment, because Log below takes it again. The path is kept
    // even when creation is then refused.
    std::lock_guard<std::mutex> hold(f.guard);
    f.installed_path = path;
  }
  f.Log(std::string("CreateService ") + name + "|" + display + "|" + std::to_string(access) + "|" +
        std::to_string(type) + "|" + std::to_string(start) + "|" + std::to_string(error_control) +
        "|group " + (group ? "set" : "none") + "|tag " + (tag ? "set" : "none") + "|dependencies " +
        (dependencies && dependencies[0] == '\0' ? "empty" : "other") + "|account " +
        (account ? "set" : "none") + "|password " + (password ? "set" : "none"));
  if (!f.create_succeeds) {
    SetLastError(f.create_error);
    return nullptr;
  }
  return kServiceHandle;
}

SC_HANDLE FakeOpenService(SC_HANDLE, LPCSTR name, DWORD access) {
  FakePlatform& f = Fake();
  f.Log(std::string("OpenService ") + name + " " + std::to_string(access));
  if (!f.service_exists) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return kServiceHandle;
}

// Fills in only the current state and leaves the other fields of status as they were. Accepting a
// control does not affect what later queries answer; those follow query_states.
BOOL FakeControlService(SC_HANDLE, DWORD control, LPSERVICE_STATUS status) {
  FakePlatform& f = Fake();
  f.Log("ControlService " + std::to_string(control));
  if (!f.stop_accepted) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  status->dwCurrentState = SERVICE_STOP_PENDING;
  return TRUE;
}

BOOL FakeQueryServiceStatus(SC_HANDLE, LPSERVICE_STATUS status) {
  FakePlatform& f = Fake();
  f.Log("QueryServiceStatus");
  DWORD state = SERVICE_STOPPED;
  {
    std::lock_guard<std::mutex> hold(f.guard);
    if (!f.query_states.empty()) {
      // With two states listed, the first query takes index 0, the second index 1, and the third
      // min(2, 1) = 1, so the last state repeats. An empty list answers SERVICE_STOPPED at once,
      // which ends a wait for the stop without a pause.
      state = f.query_states[std::min(f.query_index, f.query_states.size() - 1)];
      ++f.query_index;
    }
  }
  // A scripted 0 stands for a failed query, so a list can let some queries succeed before one
  // fails.
  if (state == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  status->dwCurrentState = state;
  return TRUE;
}

BOOL FakeDeleteService(SC_HANDLE) {
  FakePlatform& f = Fake();
  f.Log("DeleteService");
  if (!f.delete_succeeds) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  return TRUE;
}

// Any handle other than the manager's is logged as the service's.
BOOL FakeCloseServiceHandle(SC_HANDLE handle) {
  Fake().Log(handle == kManagerHandle ? "CloseServiceHandle manager"
                                      : "CloseServiceHandle service");
  return TRUE;
}

// Returns at once without running the service's main function. It reads the second table entry
// too, so the table needs at least two; the log says "ended" when that one is the null terminator.
BOOL FakeStartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYA* table) {
  FakePlatform& f = Fake();
  f.Log(std::string("StartServiceCtrlDispatcher ") + table[0].lpServiceName +
        (table[1].lpServiceName == nullptr && table[1].lpServiceProc == nullptr ? " ended"
                                                                                : " open"));
  SetLastError(f.dispatcher_error);
  return f.dispatcher_result;
}

SERVICE_STATUS_HANDLE FakeRegisterServiceCtrlHandler(LPCSTR name, LPHANDLER_FUNCTION handler) {
  FakePlatform& f = Fake();
  f.Log(std::string("RegisterServiceCtrlHandler ") + name);
  if (f.refuse_handler_registration) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  // Kept so that a test can send controls to the service by calling it directly.
  f.control_handler = handler;
  return kStatusHandle;
}

BOOL FakeSetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  FakePlatform& f = Fake();
  std::lock_guard<std::mutex> hold(f.guard);
  // Counts accepted reports only. With refuse_report at 2 the first report is stored and the
  // second refused; the next attempt is number 2 again but passes, because the setting is now -1.
  // A wrong status handle is refused too and also clears the setting.
  const int number = static_cast<int>(f.status_reports.size()) + 1;
  if (handle != kStatusHandle || number == f.refuse_report) {
    f.refuse_report = -1;  // only once
    SetLastError(f.refuse_error);
    return FALSE;
  }
  f.status_reports.push_back(*status);
  // Wakes WaitForReport, which counts the stored reports again; a refused report is not stored and
  // wakes nobody.
  f.changed.notify_all();
  return TRUE;
}

HANDLE FakeRegisterEventSource(LPCSTR server, LPCSTR source) {
  Fake().Log(std::string("RegisterEventSource ") + (server ? server : "local") + " " + source);
  return kEventSource;
}

BOOL FakeReportEvent(HANDLE, WORD type, WORD category, DWORD id, PSID user, WORD count,
                     DWORD data_size, LPCSTR* strings, LPVOID data) {
  FakePlatform& f = Fake();
  FakePlatform::EventEntry entry{type, {}};
  // The strings are copied because the caller's pointers need not outlive the call. They and the
  // type go into the entry, while the log line carries category, id and whether a user or data was
  // given.
  for (WORD i = 0; i < count; ++i) entry.Strings.emplace_back(strings[i]);
  f.Log("ReportEvent " + std::to_string(category) + " " + std::to_string(id) +
        (user ? " user" : "") + (data_size || data ? " data" : ""));
  // Taken only after Log has returned, since Log locks the same guard.
  std::lock_guard<std::mutex> hold(f.guard);
  f.event_entries.push_back(entry);
  return TRUE;
}

BOOL FakeDeregisterEventSource(HANDLE) {
  Fake().Log("DeregisterEventSource");
  return TRUE;
}

}  // namespace

std::vector<SERVICE_STATUS> FakePlatform::reports() const {
  std::lock_guard<std::mutex> hold(guard);
  return status_reports;
}

std::vector<FakePlatform::EventEntry> FakePlatform::events() const {
  std::lock_guard<std::mutex> hold(guard);
  return event_entries;
}

// Counts all reports of this state since the record began, not just new ones, so a second
// SERVICE_RUNNING needs occurrence 2. It returns at once if enough are already there, and false
// when kPatience runs out.
bool FakePlatform::WaitForReport(DWORD state, int occurrence) {
  std::unique_lock<std::mutex> hold(guard);
  return changed.wait_for(hold, kPatience, [&] {
    return std::count_if(status_reports.begin(), status_reports.end(),
                         [&](const SERVICE_STATUS& s) { return s.dwCurrentState == state; }) >=
           occurrence;
  });
}

void fake_platform_calls::BindServiceManager(ServicePlatform& platform) {
  // This and LocalFree belong together: a scripted text comes from malloc and must not reach the
  // real LocalFree.
  platform.FormatMessageA = FakeFormatMessage;
  platform.LocalFree = FakeLocalFree;
  platform.GetModuleFileNameA = FakeGetModuleFileName;
  platform.OpenSCManagerA = FakeOpenSCManager;
  platform.CreateServiceA = FakeCreateService;
  platform.OpenServiceA = FakeOpenService;
  platform.ControlService = FakeControlService;
  platform.QueryServiceStatus = FakeQueryServiceStatus;
  platform.DeleteService = FakeDeleteService;
  platform.CloseServiceHandle = FakeCloseServiceHandle;
  platform.StartServiceCtrlDispatcherA = FakeStartServiceCtrlDispatcher;
  platform.RegisterServiceCtrlHandlerA = FakeRegisterServiceCtrlHandler;
  platform.SetServiceStatus = FakeSetServiceStatus;
  platform.RegisterEventSourceA = FakeRegisterEventSource;
  platform.ReportEventA = FakeReportEvent;
  platform.DeregisterEventSource = FakeDeregisterEventSource;
}
