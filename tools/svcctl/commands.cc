/*
 * Carries out the service commands through the win32 calls and prints the outcome as text or, in
 * JSON mode, as one document with a format version. Commands on a single service open it through
 * Opened, which closes the handles on every way out; Start and Stop can then poll with
 * WaitWhilePending. Statuses leave through PrintStatus, while failures go through Fail or
 * UsageFailure to Report, which writes to the error stream in both modes. The commands return 0
 * for success, 1 for a failed operation and 2 for an argument that cannot be used.
 */
#include "commands.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "servicelayer/wire/status.h"
#include "settings/clock_scale.h"
#include "settings/json_text.h"
#include "settings/state_directory.h"
#include "settings/state_file.h"

namespace svcctl {
namespace {

using nlohmann::json;

struct Named {
  DWORD value;
  const char* name;
};

constexpr Named kStates[] = {
    {SERVICE_STOPPED, "stopped"},
    {SERVICE_START_PENDING, "start-pending"},
    {SERVICE_STOP_PENDING, "stop-pending"},
    {SERVICE_RUNNING, "running"},
    {SERVICE_CONTINUE_PENDING, "continue-pending"},
    {SERVICE_PAUSE_PENDING, "pause-pending"},
    {SERVICE_PAUSED, "paused"},
};

// These are bits of a mask, tested one by one in AcceptedNames. A bit without a row here gets no
// name, but the status output shows the whole mask beside the names.
constexpr Named kAccepted[] = {
    {SERVICE_ACCEPT_STOP, "stop"},
    {SERVICE_ACCEPT_PAUSE_CONTINUE, "pause-continue"},
    {SERVICE_ACCEPT_SHUTDOWN, "shutdown"},
};

// Read in both directions: List turns a value into its word, and Create turns the word into its
// value. No value here is 0, which Create uses for a word it did not find.
constexpr Named kStartTypes[] = {
    {SERVICE_AUTO_START, "auto"}, {SERVICE_DEMAND_START, "demand"}, {SERVICE_DISABLED, "disabled"}};

// Compared as whole values, not as bits: EVENTLOG_SUCCESS is 0 and could not be found with a mask.
constexpr Named kEventTypes[] = {
    {EVENTLOG_SUCCESS, "success"},
    {EVENTLOG_ERROR_TYPE, "error"},
    {EVENTLOG_WARNING_TYPE, "warning"},
    {EVENTLOG_INFORMATION_TYPE, "information"},
    {EVENTLOG_AUDIT_SUCCESS, "audit-success"},
    {EVENTLOG_AUDIT_FAILURE, "audit-failure"},
};

// Gives the first row with exactly this value. For an unlisted value the answer is "unknown"; the
// JSON for states and event types carries the number too, so nothing is lost there.
template <std::size_t N>
std::string NameOf(const Named (&table)[N], DWORD value) {
  for (const Named& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return "unknown";
}

std::vector<std::string> AcceptedNames(DWORD mask) {
  std::vector<std::string> names;
  for (const Named& entry : kAccepted) {
    if (mask & entry.value) names.emplace_back(entry.name);
  }
  return names;
}

std::string SystemText(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the buffer and stores its address in
  // text, hence the cast of a pointer to a pointer. The buffer must go back through LocalFree once
  // it is copied.
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  // Empty means the system has no text for the code; ErrorText tests for this and falls back to
  // the number.
  if (length == 0) return "";
  std::string copy(text, length);
  LocalFree(text);
  while (!copy.empty() && (copy.back() == '\n' || copy.back() == '\r')) copy.pop_back();
  return copy;
}

// Takes milliseconds since 1970 and writes UTC: 1500 becomes 1970-01-01T00:00:01.500Z. The years
// in tm count from 1900 and the months from 0, hence the additions.
std::string IsoTime(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// A code of the service's own (bit 29 set), as a service reports a failed start-up.
constexpr DWORD kOwnCode = 0x20000000;

// How many lines of a stopped service's standard error query shows.
constexpr std::size_t kOutputTailLines = 10;

std::string Hex(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", code);
  return text;
}

// What the start-up codes of the one service this manager is shipped with mean, as its
// documentation gives them; other codes it reports are Service Layer statuses passed on.
struct OwnCode {
  // Compared without regard to case, since the name may come as the user typed it.
  const char* service;
  // Kept without bit 29: the exit code 0x20000001 is listed as 1.
  DWORD code;
  const char* meaning;
};

constexpr OwnCode kOwnCodes[] = {
    {"VarNtOrsaService", 1,
     "start-up failed: no command buffer, or the component was neither found nor installed"},
    {"VarNtOrsaService", 2, "start-up failed: no response buffer"},
    {"VarNtOrsaService", 3, "start-up failed: no instance record for the registered component"},
    {"VarNtOrsaService", 4, "start-up failed: no row cache for the registered component"},
    {"VarNtOrsaService", 5, "start-up failed: no instance record for the first context"},
    {"VarNtOrsaService", 6, "start-up failed: no row cache for the first context"},
    {"VarNtOrsaService", 7, "start-up failed: the completion semaphore could not be made"},
    {"VarNtOrsaService", 8, "start-up failed: the spare semaphore could not be made"},
    {"VarNtOrsaService", 9, "start-up failed: the inventory thread did not start"},
};

// What an exit code means: the system's text; for a code of the service's own (bit 29) its
// number, with the service's meaning of it or the Service Layer status it passes on.
std::string ExitCodeMeaning(DWORD code, const std::string& service = "") {
  if ((code & kOwnCode) == 0) return SystemText(code);
  // For example, 0x20000007 gives 7, which for VarNtOrsaService adds the text about the completion
  // semaphore.
  DWORD own = code & ~kOwnCode;
  std::string text = "the service's own code " + std::to_string(own);
  for (const OwnCode& entry : kOwnCodes) {
    // The service must match as well, because another service may use the same number for
    // something else. The default empty name matches no row, so the meaning is left out.
    if (entry.code == own && ::strcasecmp(entry.service, service.c_str()) == 0) {
      return text + ", " + entry.meaning;
    }
  }
  std::string_view status = sl::StatusName(own);
  // Small numbers are not looked up as Service Layer statuses: 0x20000005 from some other service
  // stays "the service's own code 5".
  if (own >= 0x100 && status != "unknown status") {
    text += ", Service Layer status " + Hex(own) + ": " + std::string(status);
  }
  return text;
}

// Wrap only the outermost object in this, just before it is printed: the version belongs to the
// document, not to the objects nested in it.
json Document(json body) {
  body["format_version"] = kFormatVersion;
  return body;
}

// The last lines a run wrote to the standard error log, from where the run began.
std::vector<std::string> OutputTail(std::uint64_t offset) {
  std::string why;
  int fd = ntorsa::settings::OpenStateFile(win32::ServiceOutputPath(), O_RDONLY, 0600, &why);
  // A log that cannot be opened counts as no output, since the tail only adds to a status that is
  // shown anyway.
  if (fd < 0) return {};
  constexpr off_t kMostRead = 16384;
  off_t end = ::lseek(fd, 0, SEEK_END);
  // Starts at the run's first byte or 16384 bytes before the end, whichever is later. With an end
  // of 50000, an offset of 1000 gives 33616 and an offset of 40000 stays 40000. In a short file
  // the second value is negative and the offset wins.
  off_t begin = std::max<off_t>(static_cast<off_t>(offset), end - kMostRead);
  std::string text;
  // False when the run wrote nothing, and also when the log is now shorter than the recorded
  // offset.
  if (end > begin) {
    text.resize(static_cast<std::size_t>(end - begin));
    ssize_t got = ::pread(fd, text.data(), text.size(), begin);
    // Cut to what was really read, so a short read leaves no zero bytes in the text; a failed one
    // leaves it empty.
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t newline = text.find('\n', start);
    // The last line may lack its newline; it then runs to the end of the text, and the next start
    // lies past the end and stops the loop.
    if (newline == std::string::npos) newline = text.size();
    lines.push_back(text.substr(start, newline - start));
    start = newline + 1;
  }
  // The first line may have been cut by the read's limit.
  if (begin > static_cast<off_t>(offset) && !lines.empty()) lines.erase(lines.begin());
  // Done after the possibly cut line is gone, so the ten lines kept are whole at their start.
  if (lines.size() > kOutputTailLines) lines.erase(lines.begin(), lines.end() - kOutputTailLines);
  return lines;
}

// Matches names without regard to case and returns a copy, which outlives the list. A list that
// cannot be read looks the same as a missing service; callers use the entry only for added detail,
// so neither stops them.
std::optional<win32::ServiceEntry> FindEntry(const std::string& name) {
  std::vector<win32::ServiceEntry> services;
  if (win32::ListServices(&services) != ERROR_SUCCESS) return std::nullopt;
  for (const auto& service : services) {
    if (::strcasecmp(service.name.c_str(), name.c_str()) == 0) return service;
  }
  return std::nullopt;
}

// One failure: its message as a line on the error stream, and in JSON mode the error object
// every program writes: the Windows error as its status (null when none is concerned), the
// error's text, and the message.
void Report(const Output& output, const json& code, const std::string& message) {
  output.err << "svcctl: " << message << "\n";
  if (!output.json) return;
  // No service name is passed on, so a code of the service's own appears here with its number but
  // without the table's meaning.
  json text = code.is_null() ? json(nullptr) : json(ExitCodeMeaning(code.get<DWORD>()));
  output.out << ntorsa::settings::JsonText(
                    Document(json{{"status", code}, {"status_name", text}, {"error", message}}), 2)
             << "\n";
}

// "The data is not valid" from the service manager most often means a damaged database file,
// which the Windows text does not name.
std::string DamagedDatabaseHint() {
  const std::filesystem::path path = ntorsa::settings::StateDirectory() / "services.json";
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A hint is given only for a file that opens, has content and does not parse. If it is missing,
  // empty or valid JSON, the error has some other cause and the message stays as it is.
  if (!file.is_open() || text.empty() || json::accept(text)) return "";
  return "; the service database " + path.string() +
         " is not valid JSON: repair it, or move it aside to start with no services";
}

// Returns the exit status itself, so a command can end with "return Fail(...)". The error code is
// passed in rather than fetched here, because the work of building the message may change the last
// error.
int Fail(const Output& output, const std::string& what, DWORD code) {
  Report(output, code,
         what + ": " + ErrorText(code) + (code == ERROR_INVALID_DATA ? DamagedDatabaseHint() : ""));
  return 1;
}

// A service's stopped report often still names the controls it took while running; the
// record keeps the report as it came, but a stopped service takes none.
DWORD ControlsAccepted(const SERVICE_STATUS& status) {
  return status.dwCurrentState == SERVICE_STOPPED ? 0 : status.dwControlsAccepted;
}

// Masks the controls itself because List hands in statuses as recorded. PrintStatus has masked its
// copy already, and doing it twice changes nothing.
json StatusJson(const std::string& name, const SERVICE_STATUS& status) {
  return json{{"name", name},
              {"type", status.dwServiceType},
              {"state", NameOf(kStates, status.dwCurrentState)},
              {"state_code", status.dwCurrentState},
              {"controls_accepted", AcceptedNames(ControlsAccepted(status))},
              {"controls_accepted_mask", ControlsAccepted(status)},
              {"checkpoint", status.dwCheckPoint},
              {"wait_hint_ms", status.dwWaitHint},
              {"win32_exit_code", status.dwWin32ExitCode},
              {"win32_exit_text", ExitCodeMeaning(status.dwWin32ExitCode, name)},
              {"service_exit_code", status.dwServiceSpecificExitCode}};
}

// For a stopped service: what its last run reported before it stopped and what it wrote on
// its standard error, as a status view of a system manager shows them.
struct LastRun {
  // Empty while the service is not stopped, and also when no record of it was found; output is
  // then empty as well.
  std::optional<win32::ServiceEntry> entry;
  std::vector<std::string> output;
};

LastRun LastRunOf(const std::string& name, const SERVICE_STATUS& status) {
  LastRun run;
  // Returns early so that a service in any other state costs no database or log read.
  if (status.dwCurrentState != SERVICE_STOPPED) return run;
  run.entry = FindEntry(name);
  // The offset marks where this run's output begins in the log, which keeps the lines of earlier
  // runs out of the tail.
  if (run.entry) run.output = OutputTail(run.entry->output_offset);
  return run;
}

json LastRunJson(const LastRun& run) {
  json failure = nullptr;
  // A time of 0 stands for no recorded failure. The key is still written, as null, so a reader of
  // the JSON need not test whether it exists.
  if (run.entry && run.entry->last_failure_time_ms != 0) {
    const SERVICE_STATUS& reported = run.entry->last_failure;
    failure = json{{"state", NameOf(kStates, reported.dwCurrentState)},
                   {"state_code", reported.dwCurrentState},
                   {"win32_exit_code", reported.dwWin32ExitCode},
                   {"win32_exit_text", ExitCodeMeaning(reported.dwWin32ExitCode, run.entry->name)},
                   {"service_exit_code", reported.dwServiceSpecificExitCode},
                   {"time", IsoTime(run.entry->last_failure_time_ms)},
                   {"time_ms", run.entry->last_failure_time_ms}};
  }
  return json{{"last_failure", failure},
              {"output_tail", run.output},
              {"output_path", win32::ServiceOutputPath().string()}};
}

// The text form of LastRunJson. It prints nothing for an empty LastRun, so PrintStatus can call it
// in every case.
void PrintLastRun(const Output& output, const LastRun& run) {
  if (run.entry && run.entry->last_failure_time_ms != 0) {
    const SERVICE_STATUS& reported = run.entry->last_failure;
    output.out << "  last failure       " << NameOf(kStates, reported.dwCurrentState)
               << " with win32 exit code " << Hex(reported.dwWin32ExitCode) << " ("
               << ExitCodeMeaning(reported.dwWin32ExitCode, run.entry->name)
               << "), service exit code " << reported.dwServiceSpecificExitCode << ", at "
               << IsoTime(run.entry->last_failure_time_ms) << "\n";
  }
  if (!run.output.empty()) {
    output.out << "  standard error (last lines of " << win32::ServiceOutputPath().string()
               << "):\n";
    for (const std::string& line : run.output) output.out << "    " << line << "\n";
  }
}

void PrintStatus(const Output& output, const std::string& name, const SERVICE_STATUS& reported,
                 const LastRun& run = {}) {
  // Works on a copy, as the caller's status must keep the controls as they were reported.
  SERVICE_STATUS status = reported;
  status.dwControlsAccepted = ControlsAccepted(reported);
  if (output.json) {
    json document = StatusJson(name, status);
    // The keys of the last run are merged into the top level, and only for a stopped service whose
    // record was found. Readers cannot count on them in every status document.
    if (status.dwCurrentState == SERVICE_STOPPED && run.entry) document.update(LastRunJson(run));
    output.out << ntorsa::settings::JsonText(Document(document), 2) << "\n";
    return;
  }
  std::string accepted;
  for (const std::string& control : AcceptedNames(status.dwControlsAccepted)) {
    accepted += (accepted.empty() ? "" : ", ") + control;
  }
  std::string exit_text = ExitCodeMeaning(status.dwWin32ExitCode, name);
  // A code of the service's own is printed in both forms, because decimal hides bit 29: 536870913
  // (0x20000001).
  output.out << name << "\n"
             << "  state              " << NameOf(kStates, status.dwCurrentState) << " ("
             << status.dwCurrentState << ")\n"
             << "  controls accepted  " << (accepted.empty() ? "none" : accepted) << " ("
             << Hex(status.dwControlsAccepted) << ")\n"
             << "  checkpoint         " << status.dwCheckPoint << "\n"
             << "  wait hint          " << status.dwWaitHint << " ms\n"
             << "  win32 exit code    " << status.dwWin32ExitCode
             << ((status.dwWin32ExitCode & kOwnCode) ? " (" + Hex(status.dwWin32ExitCode) + ")"
                                                     : "")
             << (exit_text.empty() ? "" : "  " + exit_text) << "\n"
             << "  service exit code  " << status.dwServiceSpecificExitCode << "\n";
  PrintLastRun(output, run);
}

// The manager and one service, closed when the command ends.
class Opened {
 public:
  // The service handle is closed before the manager it came from. Either may still be null when
  // Open failed halfway or opened only the manager.
  ~Opened() {
    if (service_) CloseServiceHandle(service_);
    if (manager_) CloseServiceHandle(manager_);
  }
  // ERROR_SUCCESS, or the error of the call that failed, named in *what.
  DWORD Open(const std::string& name, DWORD access, std::string* what) {
    // The right to create is asked for by every command, since Create works through this same
    // manager handle.
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (manager_ == nullptr) {
      *what = "open the service manager (" +
              (ntorsa::settings::StateDirectory() / "services.json").string() + ")";
      return GetLastError();
    }
    // An empty name opens the manager alone; Create needs this, as its service does not exist yet.
    if (name.empty()) return ERROR_SUCCESS;
    service_ = OpenServiceA(manager_, name.c_str(), access);
    if (service_ == nullptr) {
      *what = "open service " + name;
      return GetLastError();
    }
    return ERROR_SUCCESS;
  }
  SC_HANDLE manager() const { return manager_; }
  SC_HANDLE service() const { return service_; }
  // Hands over ownership: the destructor closes this handle, so the caller must not. It does not
  // close a handle held before, so use it only when Open was given an empty name.
  void set_service(SC_HANDLE service) { service_ = service; }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// Polls until the service leaves the pending state; the service's own wait hint bounds each
// wait, and a pending state whose checkpoint stops moving for that long ends the wait.
DWORD WaitWhilePending(SC_HANDLE service, DWORD pending, SERVICE_STATUS* status) {
  // The caller must have filled in *status, whose state and checkpoint are the starting point, and
  // must have opened the service with SERVICE_QUERY_STATUS.
  auto last_progress = std::chrono::steady_clock::now();
  DWORD last_checkpoint = status->dwCheckPoint;
  while (status->dwCurrentState == pending) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!QueryServiceStatus(service, status)) return GetLastError();
    auto now = std::chrono::steady_clock::now();
    // Each new checkpoint restarts the clock, so a slow service that keeps reporting progress is
    // waited for without a total limit.
    if (status->dwCheckPoint != last_checkpoint) {
      last_checkpoint = status->dwCheckPoint;
      last_progress = now;
    }
    // A hint below one second counts as one second. The fixed 10 seconds are added outside the
    // scaling: with durations left unscaled, a hint of 3000 allows 13 seconds without progress and
    // a hint of 0 allows 11.
    auto hint = std::chrono::milliseconds(std::max<DWORD>(status->dwWaitHint, 1000));
    if (now - last_progress > std::chrono::seconds(10) + ntorsa::settings::ScaledDuration(hint)) {
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
  }
  // Success says only that the pending state ended, not which state came after; Start checks that
  // for itself.
  return ERROR_SUCCESS;
}

}  // namespace

int UsageFailure(const Output& output, const std::string& message) {
  // No Windows error is concerned, so the JSON status is null; the 2 sets a wrong argument apart
  // from an operation that failed.
  Report(output, nullptr, message);
  return 2;
}

int RefuseStateDirectory(const Output& output, const std::string& refusal) {
  // The refusal is printed as it came, and the access error appears only as the status in JSON.
  Report(output, ERROR_ACCESS_DENIED, refusal);
  return 1;
}

// The decimal number always closes the text. A service's own code 2 comes out as "error
// 0x20000002, the service's own code 2 (536870914)".
std::string ErrorText(DWORD code) {
  std::string text = SystemText(code);
  if (text.empty()) {
    // Codes of the service's own (bit 29) have no system text; their hexadecimal form shows
    // the bit.
    text = "error " + Hex(code);
    if (code & kOwnCode) text += ", " + ExitCodeMeaning(code);
  }
  return text + " (" + std::to_string(code) + ")";
}

int Start(const Output& output, const std::string& name, const std::vector<std::string>& args,
          bool wait) {
  Opened opened;
  std::string what;
  // The query right is needed besides the start right, for the status read after the start and for
  // the polling. A nonzero result is the error, as ERROR_SUCCESS is 0.
  if (DWORD error = opened.Open(name, SERVICE_START | SERVICE_QUERY_STATUS, &what)) {
    return Fail(output, what, error);
  }
  // The pointers borrow the strings in args, which outlive the call, so nothing is copied.
  std::vector<LPCSTR> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  if (!StartServiceA(opened.service(), static_cast<DWORD>(argv.size()), argv.data())) {
    // Saved at once, because the FindEntry call below may set the last error anew.
    DWORD error = GetLastError();
    // A program that cannot be run is named, so "cannot be found" says what was not found.
    std::string what = "start " + name;
    if (std::optional<win32::ServiceEntry> entry = FindEntry(name)) {
      what += " (program " + entry->binary_path + ")";
    }
    return Fail(output, what, error);
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(opened.service(), &status)) {
    return Fail(output, "query " + name, GetLastError());
  }
  // Without the wait the status may still read start-pending, and the command succeeds all the
  // same.
  if (wait) {
    if (DWORD error = WaitWhilePending(opened.service(), SERVICE_START_PENDING, &status)) {
      return Fail(output, "wait for " + name + " to start", error);
    }
    // The wait ends on any state other than start-pending, so a service that stopped during its
    // start-up arrives here and must be turned into a failure.
    if (status.dwCurrentState != SERVICE_RUNNING) {
      // With --json the failure is the one document; people get the status view first.
      if (!output.json) PrintStatus(output, name, status, LastRunOf(name, status));
      // The service's own exit code becomes the status of the JSON error, while the command still
      // returns 1.
      Report(output, status.dwWin32ExitCode,
             name + " did not start: it is " + NameOf(kStates, status.dwCurrentState) +
                 ", win32 exit code " + ErrorText(status.dwWin32ExitCode) + ", service exit code " +
                 std::to_string(status.dwServiceSpecificExitCode));
      return 1;
    }
  }
  PrintStatus(output, name, status);
  return 0;
}

int Stop(const Output& output, const std::string& name, bool wait) {
  Opened opened;
  std::string what;
  // SERVICE_QUERY_STATUS is there for the polling; the stop itself needs only SERVICE_STOP.
  if (DWORD error = opened.Open(name, SERVICE_STOP | SERVICE_QUERY_STATUS, &what)) {
    return Fail(output, what, error);
  }
  SERVICE_STATUS status{};
  // The control call fills in the status, and the wait starts from it. Without the wait this is
  // the status printed, often stop-pending.
  if (!ControlService(opened.service(), SERVICE_CONTROL_STOP, &status)) {
    return Fail(output, "stop " + name, GetLastError());
  }
  if (wait) {
    if (DWORD error = WaitWhilePending(opened.service(), SERVICE_STOP_PENDING, &status)) {
      return Fail(output, "wait for " + name + " to stop", error);
    }
  }
  PrintStatus(output, name, status);
  return 0;
}

int Interrogate(const Output& output, const std::string& name) {
  Opened opened;
  std::string what;
  // The status comes back from the control call itself, so the interrogate right is enough and no
  // query follows.
  if (DWORD error = opened.Open(name, SERVICE_INTERROGATE, &what)) return Fail(output, what, error);
  SERVICE_STATUS status{};
  if (!ControlService(opened.service(), SERVICE_CONTROL_INTERROGATE, &status)) {
    return Fail(output, "interrogate " + name, GetLastError());
  }
  PrintStatus(output, name, status);
  return 0;
}

// Sends no control to the service, unlike Interrogate. For a stopped service it adds the last
// failure and the end of its error output.
int Query(const Output& output, const std::string& name) {
  Opened opened;
  std::string what;
  if (DWORD error = opened.Open(name, SERVICE_QUERY_STATUS, &what))
    return Fail(output, what, error);
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(opened.service(), &status)) {
    return Fail(output, "query " + name, GetLastError());
  }
  PrintStatus(output, name, status, LastRunOf(name, status));
  return 0;
}

// Works from the recorded list alone and opens no service. With no services the JSON has an empty
// array and the text form prints nothing.
int List(const Output& output) {
  std::vector<win32::ServiceEntry> services;
  if (DWORD error = win32::ListServices(&services)) return Fail(output, "list services", error);
  if (output.json) {
    json list = json::array();
    for (const auto& service : services) {
      json entry = StatusJson(service.name, service.status);
      entry["display_name"] = service.display_name;
      entry["binary_path"] = service.binary_path;
      entry["start_type"] = NameOf(kStartTypes, service.start_type);
      entry["marked_for_delete"] = service.marked_for_delete;
      entry["pid"] = service.pid;
      entry["status_time"] = IsoTime(service.status_time_ms);
      entry["status_time_ms"] = service.status_time_ms;
      list.push_back(entry);
    }
    output.out << ntorsa::settings::JsonText(Document(json{{"services", list}}), 2) << "\n";
    return 0;
  }
  for (const auto& service : services) {
    output.out << service.name << "  " << NameOf(kStates, service.status.dwCurrentState);
    // A pid of 0 means there is no process to show; the text leaves it out, while the JSON keeps
    // the 0.
    if (service.pid != 0) output.out << "  pid " << service.pid;
    if (service.marked_for_delete) output.out << "  (marked for deletion)";
    output.out << "  \"" << service.display_name << "\"  " << service.binary_path << "\n";
  }
  return 0;
}

int ShowEventLog(const Output& output, const std::optional<std::string>& source,
                 const std::optional<std::string>& since) {
  std::optional<std::int64_t> since_ms;
  if (since) {
    // An age such as 10m is counted back from this moment, so the clock is read once, before the
    // log.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    since_ms = ParseSince(*since, now);
    if (!since_ms) {
      // Refused before the log is opened, so a bad time is reported as such even when the log
      // cannot be read.
      return UsageFailure(output, "--since " + *since +
                                      ": not a time (use @SECONDS, YYYY-MM-DD[THH:MM[:SS]], or "
                                      "an age like 10m)");
    }
  }
  std::vector<win32::EventLogEntry> entries;
  if (DWORD error = win32::ReadEventLog(&entries)) {
    return Fail(
        output,
        "read the event log " + (ntorsa::settings::StateDirectory() / "eventlog.jsonl").string(),
        error);
  }
  json list = json::array();
  for (const auto& entry : entries) {
    // The source must match exactly, letter case included, unlike service names elsewhere in these
    // commands.
    if (source && entry.source != *source) continue;
    // An entry made exactly at the given time is kept.
    if (since_ms && entry.time_ms < *since_ms) continue;
    if (output.json) {
      list.push_back(json{{"time", IsoTime(entry.time_ms)},
                          {"time_ms", entry.time_ms},
                          {"source", entry.source},
                          {"type", NameOf(kEventTypes, entry.type)},
                          {"type_code", entry.type},
                          {"category", entry.category},
                          {"event_id", entry.event_id},
                          {"strings", entry.strings},
                          {"data", entry.data_hex}});
      // JSON entries are gathered and printed as one document after the loop; text entries go out
      // as they are met.
      continue;
    }
    output.out << IsoTime(entry.time_ms) << "  " << NameOf(kEventTypes, entry.type) << "  "
               << entry.source << "  category " << entry.category << "  event " << entry.event_id
               << "\n";
    for (const std::string& text : entry.strings) output.out << "    " << text << "\n";
    if (!entry.data_hex.empty()) output.out << "    data " << entry.data_hex << "\n";
  }
  if (output.json)
    output.out << ntorsa::settings::JsonText(Document(json{{"entries", list}}), 2) << "\n";
  return 0;
}

// The service manager starts the program from its own working folder, not the caller's, so
// a relative program is made absolute here, against the folder it was named in. What follows
// the program (its arguments) is kept as given.
std::string WithAbsoluteProgram(const std::string& command_line) {
  const bool quoted = !command_line.empty() && command_line[0] == '"';
  // An unquoted program ends at the first space, so a path with a space in it must come quoted.
  // Without a space, end is npos and the whole line is the program.
  const std::size_t end = quoted ? command_line.find('"', 1) : command_line.find(' ');
  if (quoted && end == std::string::npos) return command_line;  // the manager refuses it
  const std::string program =
      quoted ? command_line.substr(1, end - 1) : command_line.substr(0, end);
  // A bare name such as svc counts as relative too: it is joined to the current folder, not
  // searched for in PATH.
  if (program.empty() || program[0] == '/') return command_line;
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  if (error) return command_line;
  // Dots are removed in the text alone, without following links: ../bin/svc named in /opt/app
  // becomes /opt/bin/svc.
  const std::string absolute = (here / program).lexically_normal().string();
  // Begins after the closing quote or at the space itself, so the gap before the arguments is kept
  // and need not be added again.
  const std::string rest =
      end == std::string::npos ? std::string() : command_line.substr(quoted ? end + 1 : end);
  // The folder may bring in a space the caller never typed. Named in /srv/my app, svc -v becomes
  // "/srv/my app/svc" -v; without the quotes the program would seem to end after /srv/my.
  if (quoted || absolute.find(' ') != std::string::npos) return '"' + absolute + '"' + rest;
  return absolute + rest;
}

int Create(const Output& output, const std::string& name, const std::string& binary_path,
           const std::string& display_name, const std::string& start_type) {
  DWORD start = 0;
  for (const Named& entry : kStartTypes) {
    if (start_type == entry.name) start = entry.value;
  }
  // Still 0 when no word matched. The test comes before the manager is opened, so a bad word
  // changes nothing.
  if (start == 0) {
    return UsageFailure(output, "--start " + start_type + ": use auto, demand or disabled");
  }
  Opened opened;
  std::string what;
  if (DWORD error = opened.Open("", 0, &what)) return Fail(output, what, error);
  SC_HANDLE service = CreateServiceA(
      opened.manager(), name.c_str(), display_name.empty() ? nullptr : display_name.c_str(),
      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
      WithAbsoluteProgram(binary_path).c_str(), nullptr, nullptr, "\0", nullptr, nullptr);
  if (service == nullptr) return Fail(output, "create " + name, GetLastError());
  // From here the handle is closed with the manager when the command ends.
  opened.set_service(service);
  SERVICE_STATUS status{};
  QueryServiceStatus(service, &status);
  PrintStatus(output, name, status);
  return 0;
}

int Delete(const Output& output, const std::string& name) {
  Opened opened;
  std::string what;
  if (DWORD error = opened.Open(name, DELETE | SERVICE_QUERY_STATUS, &what)) {
    return Fail(output, what, error);
  }
  if (!DeleteService(opened.service())) return Fail(output, "delete " + name, GetLastError());
  SERVICE_STATUS status{};
  QueryServiceStatus(opened.service(), &status);
  // A service that is not stopped stays until it stops, so it is reported as marked and not as
  // deleted; in the JSON the two flags are always opposites. The query works after the deletion
  // because the handle is still open.
  bool pending = status.dwCurrentState != SERVICE_STOPPED;
  if (output.json) {
    output.out << ntorsa::settings::JsonText(
                      Document(json{
                          {"name", name}, {"deleted", !pending}, {"marked_for_delete", pending}}),
                      2)
               << "\n";
  } else {
    output.out << name
               << (pending ? " is marked for deletion; it goes when it stops.\n" : " deleted.\n");
  }
  return 0;
}

}  // namespace svcctl
