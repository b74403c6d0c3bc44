/*
 * Picks one of four paths from the first argument and turns its outcome into the process's exit
 * status. ServiceEntry asks ChoosePath, then installs, removes, runs the worker in the console, or
 * hands the process to the service dispatcher. Install and remove print their own failures,
 * formatting the thread's last error into the shared ErrorText. That text has to be produced
 * before any further call that could replace the last error.
 */
#include "service/command_line.h"

#include <cstdio>
#include <cstring>

#include "kernel/platform.h"
#include "kernel/service_names.h"
#include "service/service_control.h"
#include "service/worker.h"

char ErrorText[ERROR_TEXT_SIZE];

namespace {

enum class Path { kInstall, kRemove, kDebug, kService };

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The whole word, ASCII letters folded: "-inst" and "-installx" name nothing.
bool SameWord(const char* text, const char* word) {
  for (; *text != '\0' && *word != '\0'; ++text, ++word) {
    if (FoldCase(*text) != FoldCase(*word)) return false;
  }
  // Both must end together: "inst" stops while "install" still has letters left, so it does not
  // match.
  return *text == '\0' && *word == '\0';
}

Path ChoosePath(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return Path::kService;
  const char* option = argv[1];
  if (option[0] != '-' && option[0] != '/') return Path::kService;
  // Only one prefix character is skipped, so "--install" is compared as "-install" and falls
  // through to the service path.
  ++option;
  if (SameWord(option, "install")) return Path::kInstall;
  if (SameWord(option, "remove")) return Path::kRemove;
  if (SameWord(option, "debug")) return Path::kDebug;
  return Path::kService;
}

const char* LastErrorText() { return FormatLastError(ErrorText, sizeof ErrorText); }

// The table's name field is a pointer to non-const char, so the name lives in a writable array
// rather than a literal.
char service_name_storage[] = "VarNtOrsaService";
// The pair of nulls marks the end of the table for the dispatcher.
const SERVICE_TABLE_ENTRYA service_table[] = {
    {service_name_storage, ServiceMain},
    {nullptr, nullptr},
};

int RunAsService() {
  std::printf("%s -install          to install the service\n", PROGRAM_NAME);
  std::printf("%s -remove           to remove the service\n", PROGRAM_NAME);
  std::printf("%s -debug <params>   to run as a console app for debugging\n", PROGRAM_NAME);
  std::printf("\nStartServiceCtrlDispatcher being called.\n");
  std::printf("This may take several seconds.  Please wait.\n");
  // The dispatcher keeps this thread until the service ends, so text left in the buffer would not
  // be seen before then.
  std::fflush(stdout);
  if (!Platform().StartServiceCtrlDispatcherA(service_table)) {
    ReportErrorEvent("StartServiceCtrlDispatcher failed.");
    return 1;
  }
  return 0;
}

}  // namespace

int ServiceEntry(int argc, char** argv) {
  switch (ChoosePath(argc, argv)) {
    case Path::kInstall:
      return InstallService() ? 0 : 1;
    case Path::kRemove:
      return RemoveService() ? 0 : 1;
    case Path::kDebug:
      // Set before the worker starts, so that its start-up already runs in debug mode.
      DebugMode = 1;
      RunDebug(argc, argv);
      return WorkerStartFailed() ? 1 : 0;
    case Path::kService:
      break;
  }
  return RunAsService();
}

bool InstallService() {
  char path[512];
  const DWORD length = Platform().GetModuleFileNameA(nullptr, path, sizeof path);
  // A full buffer means a truncated path, which would install an entry naming no program.
  if (length == 0 || length >= sizeof path) {
    // A length of 0 keeps the error the call set; a truncated path gets this one, so the message
    // does not show a stale code.
    if (length != 0) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    std::printf("Unable to install %s - %s\n", DISPLAY_NAME, LastErrorText());
    return false;
  }
  SC_HANDLE manager = Platform().OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    std::printf("OpenSCManager failed - %s\n", LastErrorText());
    return false;
  }
  bool done = false;
  SC_HANDLE service = Platform().CreateServiceA(
      manager, SERVICE_NAME, DISPLAY_NAME, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path, nullptr, nullptr, "", nullptr, nullptr);
  if (service != nullptr) {
    std::printf("%s installed.\n", DISPLAY_NAME);
    Platform().CloseServiceHandle(service);
    done = true;
  } else {
    // Printed before the manager handle is closed, since closing could replace the last error.
    std::printf("CreateService failed - %s\n", LastErrorText());
  }
  Platform().CloseServiceHandle(manager);
  return done;
}

bool RemoveService() {
  SC_HANDLE manager = Platform().OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    std::printf("OpenSCManager failed - %s\n", LastErrorText());
    return false;
  }
  SC_HANDLE service = Platform().OpenServiceA(manager, SERVICE_NAME, SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    std::printf("OpenService failed - %s\n", LastErrorText());
    Platform().CloseServiceHandle(manager);
    return false;
  }
  bool done = true;
  SERVICE_STATUS status{};
  // A service that is not running refuses the control, and removal goes straight to the deletion.
  if (Platform().ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    std::printf("Stopping %s.", DISPLAY_NAME);
    std::fflush(stdout);
    Platform().Sleep(1000);
    // Ends at the first state other than stop-pending, or when the query fails. Only
    // SERVICE_STOPPED counts as success afterwards.
    while (Platform().QueryServiceStatus(service, &status) &&
           status.dwCurrentState == SERVICE_STOP_PENDING) {
      std::printf(".");
      std::fflush(stdout);
      Platform().Sleep(1000);
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
      std::printf("\n%s stopped.\n", DISPLAY_NAME);
    } else {
      std::printf("\n%s failed to stop.\n", DISPLAY_NAME);
      done = false;
    }
  }
  // Tried even when the stop failed; done then stays false although the entry is removed.
  if (Platform().DeleteService(service)) {
    std::printf("%s removed.\n", DISPLAY_NAME);
  } else {
    std::printf("DeleteService failed - %s\n", LastErrorText());
    done = false;
  }
  Platform().CloseServiceHandle(service);
  Platform().CloseServiceHandle(manager);
  return done;
}

void RunDebug(int argc, char** argv) {
  std::printf("Debugging %s.\n", DISPLAY_NAME);
  std::fflush(stdout);
  // Registered before the worker runs, because RunWorker keeps this thread until the worker has
  // ended.
  SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
  RunWorker(static_cast<DWORD>(argc), argv);
}

BOOL ConsoleCtrlHandler(DWORD console_event) {
  switch (console_event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    // SIGTERM: a service manager or an administrator asks for a clean stop.
    case CTRL_SHUTDOWN_EVENT:
      std::printf("Stopping %s.\n", DISPLAY_NAME);
      std::fflush(stdout);
      SignalStop();
      return TRUE;
    default:
      // FALSE passes the event on to the next handler.
      return FALSE;
  }
}

char* FormatLastError(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  // Read first, before the calls below can change it.
  const DWORD code = GetLastError();
  char* text = nullptr;
  const DWORD length = Platform().FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  // Room is left for " (0x", eight hexadecimal digits, ")" and the NUL.
  if (length == 0 || text == nullptr || std::strlen(text) + 14 > size) {
    // The length tested still includes the CR LF. "Denied." with its line end is 9 characters, and
    // 9 + 14 = 23, so a 23-byte buffer takes it and a 22-byte one gets the empty string.
    buffer[0] = '\0';
  } else {
    std::size_t kept = std::strlen(text);
    kept = kept < 2 ? 0 : kept - 2;  // the CR LF every system text ends in
    text[kept] = '\0';
    std::snprintf(buffer, size, "%s (0x%x)", text, static_cast<unsigned>(code));
  }
  // The system allocated the text because of FORMAT_MESSAGE_ALLOCATE_BUFFER, so it is freed here,
  // after being copied.
  if (text != nullptr) Platform().LocalFree(text);
  return buffer;
}
