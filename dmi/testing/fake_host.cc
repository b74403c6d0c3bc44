/*
 * Replaces entries in the platform's function table with scripted doubles, so the service code
 * runs without a real service manager, event log or Service Layer. Constructing a FakeHost
 * publishes it in a process-wide pointer and binds its table; the static functions then find the
 * object through that pointer, log the call and answer from its public fields. One mutex guards
 * the log, the records and the progress flags, and one condition variable wakes the waits built on
 * them. Many script fields are read without that mutex, so set them before the code under test
 * starts its threads. Destruction opens the gates and waits for threads before the object goes.
 */
#include "dmi/testing/fake_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <span>

#include "ci/instance_registry.h"
#include "dmi/command_blocks.h"
#include "kernel/byte_fields.h"
#include "kernel/scsi_table.h"
#include "tests/support/fake_platform.h"
#include "tests/support/state_directory_environment.h"

namespace {

// The table holds plain function pointers with no context argument, so the fakes reach their state
// through this pointer. It is atomic because worker and completion threads load it too.
std::atomic<FakeHost*> current_fake{nullptr};
// Kept apart from FakeHost::mutex_ because the set belongs to the process, not to one fake:
// LocalFree can recognize a text without looking at the current FakeHost.
std::mutex fake_texts_lock;
// Message texts that FormatMessage allocated with malloc and that LocalFree has not yet given
// back.
std::set<void*> fake_texts;

// Status handles and service-manager handles the fakes hand out; never dereferenced.
SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x51);
// Must differ from kServiceHandle: CloseServiceHandle compares against this value to log which of
// the two was closed.
SC_HANDLE const kManagerHandle = reinterpret_cast<SC_HANDLE>(0x10);
SC_HANDLE const kServiceHandle = reinterpret_cast<SC_HANDLE>(0x20);
HANDLE const kEventSource = reinterpret_cast<HANDLE>(0x5e);

// Upper bound for the waits below. They return as soon as their condition holds, so a passing test
// does not pay for it; a stuck one gives up after this time instead of hanging.
constexpr auto kPatience = std::chrono::seconds(20);

}  // namespace

// Needs a FakeHost to have been constructed, since the pointer is dereferenced without a check.
FakeHost& Fake() { return *current_fake.load(); }

// Static members, so their addresses fit the platform table; FakeHost names this struct a friend,
// which lets them reach its mutex and records.
struct FakePlatformCalls {
  static void* Allocate(std::size_t size) {
    FakeHost& f = Fake();
    std::lock_guard<std::mutex> hold(f.mutex_);
    // Failed calls use up a number as well. With fail_allocation = 2, the log shows #1 with its
    // size, then "Allocate #2 failed", and the next success is #3.
    const int number = ++f.allocation_count_;
    if (number == f.fail_allocation) {
      f.log_.push_back("Allocate #" + std::to_string(number) + " failed");
      return nullptr;
    }
    void* memory = std::malloc(size);
    // Remembers the number so that the matching Release can log it, which lets a test check the
    // order of releases. Doing this under the same lock as malloc keeps a reused address from
    // being confused with its earlier owner.
    f.allocations_[memory] = number;
    f.log_.push_back("Allocate #" + std::to_string(number) + " " + std::to_string(size));
    return memory;
  }
  static void Release(void* memory) {
    FakeHost& f = Fake();
    {
      std::lock_guard<std::mutex> hold(f.mutex_);
      // A pointer that is not in the map, null included, is logged as "Release #?".
      auto found = f.allocations_.find(memory);
      f.log_.push_back("Release #" + (found == f.allocations_.end()
                                          ? std::string("?")
                                          : std::to_string(found->second)));
      if (found != f.allocations_.end()) f.allocations_.erase(found);
      std::free(memory);
      // Wakes WaitForAllReleased, whose condition is that the map is empty.
      f.changed_.notify_all();
    }
  }
  static HANDLE CreateSemaphore(LPSECURITY_ATTRIBUTES a, LONG initial, LONG maximum, LPCSTR n) {
    FakeHost& f = Fake();
    {
      std::lock_guard<std::mutex> hold(f.mutex_);
      const int number = ++f.semaphore_count_;
      // Logged before the refusal is decided, so a refused attempt still shows up in the sequence.
      f.log_.push_back("CreateSemaphore " + std::to_string(initial) + " " +
                       std::to_string(maximum));
      if (number == f.fail_semaphore) return nullptr;
    }
    return ::CreateSemaphoreA(a, initial, maximum, n);
  }
  static HANDLE CreateThread(LPSECURITY_ATTRIBUTES a, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                             LPVOID parameter, DWORD flags, LPDWORD id) {
    FakeHost& f = Fake();
    f.Log("CreateThread " + std::to_string(stack));
    if (f.fail_thread) return nullptr;
    {
      std::lock_guard<std::mutex> hold(f.mutex_);
      // Counted before the thread exists. Counting afterwards would let a quick thread take the
      // count down first, and WaitForThreadsEnded could see 0 while a thread was still about to be
      // counted.
      ++f.threads_running_;
    }
    // Owned by RunThread once the thread starts; if creation fails, RunThread will not run, so the
    // record is deleted here and the count is taken back.
    auto* started = new StartedThread{start, parameter};
    HANDLE thread = ::CreateThread(a, stack, RunThread, started, flags, id);
    if (thread == nullptr) {
      delete started;
      std::lock_guard<std::mutex> hold(f.mutex_);
      --f.threads_running_;
    }
    return thread;
  }
  // Carries the caller's routine and argument through the single LPVOID that a thread start
  // allows.
  struct StartedThread {
    LPTHREAD_START_ROUTINE Start;
    LPVOID Parameter;
  };
  // Wraps the caller's routine so that its return can be counted and logged, then passes its
  // result on as the thread's exit code.
  static DWORD RunThread(LPVOID parameter) {
    auto* started = static_cast<StartedThread*>(parameter);
    const DWORD result = started->Start(started->Parameter);
    delete started;
    FakeHost& f = Fake();
    {
      std::lock_guard<std::mutex> hold(f.mutex_);
      --f.threads_running_;
      f.log_.push_back("thread ended");
      // Under the lock: the waiter may destroy the fake as soon as it sees the count.
      f.changed_.notify_all();
    }
    return result;
  }
  // Pauses of 10 and 50 are counted, others are logged, and in each case the thread really sleeps
  // for the time asked.
  static void Sleep(DWORD milliseconds) {
    // The pauses between looks at a busy word are not part of any sequence worth checking.
    FakeHost& f = Fake();
    if (milliseconds == 10) {
      ++f.build_waits;
    } else if (milliseconds == 50) {
      ++f.mailbox_waits;
    } else {
      f.Log("Sleep " + std::to_string(milliseconds));
    }
    ::Sleep(milliseconds);
  }
  // Answers from the messages map when it has the code and otherwise passes the call to Windows.
  // For a scripted text it treats buffer as the address of a pointer to fill in, as
  // FORMAT_MESSAGE_ALLOCATE_BUFFER defines it, without looking at flags, so callers must use that
  // form.
  static DWORD FormatMessage(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPSTR buffer,
                             DWORD size, void* arguments) {
    FakeHost& f = Fake();
    auto text = f.messages.find(id);
    if (text == f.messages.end()) {
      return ::FormatMessageA(flags, source, id, language, buffer, size, arguments);
    }
    // An empty scripted text plays a failed lookup: 0 is returned and the caller's pointer is left
    // as it was.
    if (text->second.empty()) return 0;
    // One byte more than the text, for the terminator; the returned length leaves it out. A
    // six-character text takes 7 bytes and returns 6.
    char* copy = static_cast<char*>(std::malloc(text->second.size() + 1));
    std::memcpy(copy, text->second.c_str(), text->second.size() + 1);
    {
      std::lock_guard<std::mutex> hold(fake_texts_lock);
      // Marks the copy as malloc memory, so that LocalFree below does not pass it to the Windows
      // heap functions.
      fake_texts.insert(copy);
    }
    *reinterpret_cast<char**>(buffer) = copy;
    return static_cast<DWORD>(text->second.size());
  }
  static HLOCAL LocalFree(HLOCAL memory) {
    {
      std::lock_guard<std::mutex> hold(fake_texts_lock);
      // Erasing doubles as the test for ownership: a nonzero count means the text came from
      // FormatMessage above and must go back through free. Other memory goes to the real
      // LocalFree.
      if (fake_texts.erase(memory) != 0) {
        std::free(memory);
        return nullptr;
      }
    }
    return ::LocalFree(memory);
  }
  // With module_length set, plays a path too long for the buffer. For a length of 300 and a buffer
  // of 260, it writes 259 letters and a terminator, sets ERROR_INSUFFICIENT_BUFFER and returns
  // 260, the buffer size, which is how Windows reports truncation.
  static DWORD GetModuleFileName(HMODULE module, LPSTR name, DWORD size) {
    FakeHost& f = Fake();
    if (f.module_length == 0) return ::GetModuleFileNameA(module, name, size);
    const DWORD length = std::min(f.module_length, size);
    std::memset(name, 'a', length);
    if (length > 0) name[length - 1] = '\0';
    if (f.module_length >= size) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return length;
  }

  static SC_HANDLE OpenSCManager(LPCSTR, LPCSTR, DWORD access) {
    FakeHost& f = Fake();
    f.Log("OpenSCManager " + std::to_string(access));
    if (!f.scm_open) {
      SetLastError(f.scm_error);
      return nullptr;
    }
    return kManagerHandle;
  }
  static SC_HANDLE CreateService(SC_HANDLE, LPCSTR name, LPCSTR display, DWORD access, DWORD type,
                                 DWORD start, DWORD error_control, LPCSTR path, LPCSTR group,
                                 LPDWORD tag, LPCSTR dependencies, LPCSTR account,
                                 LPCSTR password) {
    FakeHost& f = Fake();
    // Stored before the outcome is decided, so a test can read the path even when creation is
    // scripted to fail.
    f.installed_path = path;
    // Puts the arguments into one line, numbers in decimal, so a test can compare the whole call
    // at once. Dependencies read "empty" just for a non-null empty string; a null pointer reads
    // "other".
    f.Log(std::string("CreateService ") + name + "|" + display + "|" + std::to_string(access) +
          "|" + std::to_string(type) + "|" + std::to_string(start) + "|" +
          std::to_string(error_control) + "|group " + (group ? "set" : "none") + "|tag " +
          (tag ? "set" : "none") + "|dependencies " +
          (dependencies && dependencies[0] == '\0' ? "empty" : "other") + "|account " +
          (account ? "set" : "none") + "|password " + (password ? "set" : "none"));
    if (!f.create_succeeds) {
      SetLastError(f.create_error);
      return nullptr;
    }
    return kServiceHandle;
  }
  static SC_HANDLE OpenService(SC_HANDLE, LPCSTR name, DWORD access) {
    FakeHost& f = Fake();
    f.Log(std::string("OpenService ") + name + " " + std::to_string(access));
    if (!f.service_exists) {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return nullptr;
    }
    return kServiceHandle;
  }
  static BOOL ControlService(SC_HANDLE, DWORD control, LPSERVICE_STATUS status) {
    FakeHost& f = Fake();
    f.Log("ControlService " + std::to_string(control));
    if (!f.stop_accepted) {
      SetLastError(ERROR_SERVICE_NOT_ACTIVE);
      return FALSE;
    }
    // Fills in just the state; the other fields of the caller's structure stay as they were.
    status->dwCurrentState = SERVICE_STOP_PENDING;
    return TRUE;
  }
  static BOOL QueryServiceStatus(SC_HANDLE, LPSERVICE_STATUS status) {
    FakeHost& f = Fake();
    f.Log("QueryServiceStatus");
    // The answer when no states are scripted, so a stop then appears finished at the first look.
    DWORD state = SERVICE_STOPPED;
    {
      std::lock_guard<std::mutex> hold(f.mutex_);
      if (!f.query_states.empty()) {
        // The index is capped at the last element. With two scripted states, calls one and two
        // take elements 0 and 1, and a third call, with index 2, is capped to 1 and gets the
        // second state again.
        state = f.query_states[std::min(f.query_index_, f.query_states.size() - 1)];
        ++f.query_index_;
      }
    }
    // A scripted 0 stands for a query that fails, since it is not one of the service states
    // Windows defines.
    if (state == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    status->dwCurrentState = state;
    return TRUE;
  }
  static BOOL DeleteService(SC_HANDLE) {
    FakeHost& f = Fake();
    f.Log("DeleteService");
    if (!f.delete_succeeds) {
      SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
      return FALSE;
    }
    return TRUE;
  }
  static BOOL CloseServiceHandle(SC_HANDLE handle) {
    Fake().Log(handle == kManagerHandle ? "CloseServiceHandle manager"
                                        : "CloseServiceHandle service");
    return TRUE;
  }

  // Reads the first two table entries and logs whether the second is the null terminator. It does
  // not run the service's main routine; it returns the scripted result at once.
  static BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYA* table) {
    FakeHost& f = Fake();
    f.Log(std::string("StartServiceCtrlDispatcher ") + table[0].lpServiceName +
          (table[1].lpServiceName == nullptr && table[1].lpServiceProc == nullptr ? " ended"
                                                                                  : " open"));
    SetLastError(f.dispatcher_error);
    return f.dispatcher_result;
  }
  static SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(LPCSTR name, LPHANDLER_FUNCTION h) {
    FakeHost& f = Fake();
    f.Log(std::string("RegisterServiceCtrlHandler ") + name);
    if (f.refuse_handler_registration) {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return nullptr;
    }
    // Kept so that a test can send controls to the service by calling it directly. A refused
    // registration leaves the earlier value in place.
    f.control_handler = h;
    return kStatusHandle;
  }
  static BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    FakeHost& f = Fake();
    {
      std::lock_guard<std::mutex> hold(f.mutex_);
      // The number this report would get if accepted. Refused reports are not stored, so a retry
      // gets the same number: with refuse_report = 2, the second report fails, the field becomes
      // -1, and the retry is accepted as number 2.
      const int number = static_cast<int>(f.reports_.size()) + 1;
      if (handle != kStatusHandle || number == f.refuse_report) {
        f.refuse_report = -1;  // only once
        SetLastError(f.refuse_error);
        return FALSE;
      }
      f.reports_.push_back(*status);
      // Wakes WaitForReport, which counts the stored reports again.
      f.changed_.notify_all();
    }
    return TRUE;
  }
  static HANDLE RegisterEventSource(LPCSTR server, LPCSTR source) {
    Fake().Log(std::string("RegisterEventSource ") + (server ? server : "local") + " " + source);
    return kEventSource;
  }
  static BOOL ReportEvent(HANDLE, WORD type, WORD category, DWORD id, PSID user, WORD count,
                          DWORD data_size, LPCSTR* strings, LPVOID data) {
    FakeHost& f = Fake();
    FakeHost::EventEntry entry{type, {}};
    // Copies the strings, because the caller's pointers need not stay valid after the call.
    for (WORD i = 0; i < count; ++i) entry.Strings.emplace_back(strings[i]);
    f.Log("ReportEvent " + std::to_string(category) + " " + std::to_string(id) +
          (user ? " user" : "") + (data_size || data ? " data" : ""));
    std::lock_guard<std::mutex> hold(f.mutex_);
    f.events_.push_back(entry);
    return TRUE;
  }
  static BOOL DeregisterEventSource(HANDLE) {
    Fake().Log("DeregisterEventSource");
    return TRUE;
  }

  // Runs on a completion thread and plays the library finishing a command. Status and the response
  // value are written before the callback, because the callback is what tells the service that
  // they are ready to read. The mutex is not held here, so the callback may make calls that log.
  // The command block must stay alive until this returns.
  static void Complete(FakeHost* f, std::uint8_t* block, std::uint32_t status,
                       std::size_t response_offset, bool write_response, std::uint32_t value) {
    PutWord({block, COMMAND_BUFFER_SIZE}, command_head::kStatus, status);
    if (write_response) {
      auto* response = static_cast<std::uint8_t*>(
          f->AddressOf(GetWord({block, COMMAND_BUFFER_SIZE}, command_head::kResponseBuffer)));
      // A response handle that leads to no address is skipped; the status is still written and the
      // callback still made.
      if (response != nullptr) PutWord({response, RESPONSE_BUFFER_SIZE}, response_offset, value);
    }
    auto completion = reinterpret_cast<DmiCompletionCallback>(f->AddressOf(f->completion_handle_));
    if (completion != nullptr) completion(nullptr);
  }
  // Records the command, then answers it in one of two ways: REGISTER_MGMT, UNREGISTER_MGMT and
  // FIND_COMPONENT_BY_CLASS finish on a thread of their own through Complete, while
  // INSTALL_COMPONENT and REGISTER_CI have their value in place on return.
  static DMI_STATUS DmiInvoke(void* command_block) {
    FakeHost& f = Fake();
    auto* block = static_cast<std::uint8_t*>(command_block);
    const std::span<std::uint8_t> buffer(block, COMMAND_BUFFER_SIZE);
    const std::uint32_t command = GetWord(buffer, command_head::kCommand);
    CommandAnswer answer;
    {
      std::lock_guard<std::mutex> hold(f.mutex_);
      FakeHost::SentBlock sent{command, {}};
      // Copied before the answer is written, so sent() shows what the service passed in and not
      // the results.
      std::copy(buffer.begin(), buffer.end(), sent.Buffer.begin());
      f.sent_.push_back(sent);
      f.log_.push_back("DmiInvoke " + std::to_string(command));
      // A command with no scripted answer gets a default one of zeros: accepted, status 0, value
      // 0.
      answer = f.answers[command];
    }
    // A refused command is already in sent() and the log, but gets no value and no completion.
    if (answer.Invoke != 0) return answer.Invoke;
    // Starts the completion thread under the lock that guards completions_. The answer's fields
    // are copied into the thread, so it does not depend on this function's locals after the
    // return.
    auto later = [&](std::size_t offset, bool write) {
      std::lock_guard<std::mutex> hold(f.mutex_);
      f.completions_.emplace_back(Complete, &f, block, answer.Status, offset, write, answer.Value);
    };
    switch (command) {
      case REGISTER_MGMT:
        // Stored before the thread starts, because Complete looks the callback up through it, for
        // this command and for later ones.
        f.completion_handle_ = GetWord(buffer, register_mgmt_block::kCompletionCallback);
        later(register_mgmt_block::kManagementHandleInResponse, true);
        break;
      case UNREGISTER_MGMT:
        later(0, false);
        break;
      case FIND_COMPONENT_BY_CLASS:
        later(find_component_block::kComponentIdInResponse, true);
        break;
      case INSTALL_COMPONENT:
        // The component id goes into the command block itself, whereas REGISTER_CI below puts its
        // handle into the separate response buffer.
        PutWord(buffer, install_component_block::kComponentId, answer.Value);
        break;
      case REGISTER_CI: {
        auto* response =
            static_cast<std::uint8_t*>(f.AddressOf(GetWord(buffer, command_head::kResponseBuffer)));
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
  static std::uint32_t DmiHandleOf(const void* address) { return Fake().HandleOf(address); }
  static void* DmiAddressOf(std::uint32_t handle) { return Fake().AddressOf(handle); }
  static std::uint32_t DmiBlockExtent(const void* pointer) { return Fake().Extent(pointer); }

  // Shared by the three engine entries: logs the name with the word at offset 4 of the request,
  // then lets on_engine act on the request before the scripted status is returned. The request
  // must have at least 8 readable bytes. The mutex is free while the hook runs, so the hook may
  // use the log.
  static std::uint32_t Engine(const char* name, std::uint8_t* request) {
    FakeHost& f = Fake();
    f.Log(std::string(name) + " " + std::to_string(GetWord({request, 8}, 4)));
    if (f.on_engine) f.on_engine(request);
    return f.engine_status;
  }
  static std::uint32_t GetAttribute(CiContext*, std::uint8_t* r) {
    return Engine("GetAttribute", r);
  }
  static std::uint32_t GetRowAttribute(CiContext*, std::uint8_t* r) {
    return Engine("GetRowAttribute", r);
  }
  static std::uint32_t SetAttributes(CiContext*, std::uint8_t* r) {
    return Engine("SetAttributes", r);
  }

  static std::uint32_t BuildInstanceRegistry(CiContext* context) {
    FakeHost& f = Fake();
    f.Log("BuildInstanceRegistry");
    {
      std::unique_lock<std::mutex> hold(f.mutex_);
      // Set before the gate, so WaitForBuildStarted can return while the build is still held; a
      // test can then act in the middle of a build.
      f.build_started_ = true;
      f.changed_.notify_all();
      // Waiting releases the mutex, so other fakes can go on logging while the build is held. The
      // gate is not closed again, so later builds pass straight through.
      if (f.hold_build) f.changed_.wait(hold, [&] { return f.gate_open_; });
    }
    // What a real build touches: the records, the SCSI table and the monitor list.
    context->Instances->Controllers.LastId = 1;
    context->RowCache->CachedGroup = 0;
    context->ScsiTable->NumberOfAdapters = 0;
    AtomicMonitorList(*context).store(nullptr, std::memory_order_release);
    return f.build_result;
  }
  static void FreeInstanceRegistry(CiContext* context) {
    Fake().Log("FreeInstanceRegistry");
    // Undoes the LastId that BuildInstanceRegistry set, leaving no controllers recorded.
    context->Instances->Controllers.LastId = 0;
  }
  static void PollPredictiveFailure(CiContext*) {
    FakeHost& f = Fake();
    std::unique_lock<std::mutex> hold(f.mutex_);
    f.log_.push_back("PollPredictiveFailure");
    f.poll_started_ = true;
    // Taken before the gate, so time spent held there does not shift the poll's own entry.
    f.poll_times_.push_back(GetTickCount64());
    f.changed_.notify_all();
    // Once opened, the gate stays open, so later polls do not stop here.
    if (f.hold_poll) f.changed_.wait(hold, [&] { return f.poll_gate_open_; });
  }
  static std::uint32_t StartAlertBridge() {
    FakeHost& f = Fake();
    f.Log("StartAlertBridge");
    std::lock_guard<std::mutex> hold(f.mutex_);
    // Set whatever alert_result says: it marks that the step was reached, not that it succeeded.
    f.inventory_done_ = true;
    f.changed_.notify_all();
    return f.alert_result;
  }
  static void StopAlertBridge() { Fake().Log("StopAlertBridge"); }
};

FakeHost::FakeHost() {
  // Starts from the base table, so entries not replaced below keep their base behavior.
  calls_ = BasePlatform();
  calls_.Allocate = FakePlatformCalls::Allocate;
  calls_.Release = FakePlatformCalls::Release;
  calls_.CreateSemaphoreA = FakePlatformCalls::CreateSemaphore;
  calls_.CreateThread = FakePlatformCalls::CreateThread;
  calls_.Sleep = FakePlatformCalls::Sleep;
  calls_.FormatMessageA = FakePlatformCalls::FormatMessage;
  calls_.LocalFree = FakePlatformCalls::LocalFree;
  calls_.GetModuleFileNameA = FakePlatformCalls::GetModuleFileName;
  calls_.OpenSCManagerA = FakePlatformCalls::OpenSCManager;
  calls_.CreateServiceA = FakePlatformCalls::CreateService;
  calls_.OpenServiceA = FakePlatformCalls::OpenService;
  calls_.ControlService = FakePlatformCalls::ControlService;
  calls_.QueryServiceStatus = FakePlatformCalls::QueryServiceStatus;
  calls_.DeleteService = FakePlatformCalls::DeleteService;
  calls_.CloseServiceHandle = FakePlatformCalls::CloseServiceHandle;
  calls_.StartServiceCtrlDispatcherA = FakePlatformCalls::StartServiceCtrlDispatcher;
  calls_.RegisterServiceCtrlHandlerA = FakePlatformCalls::RegisterServiceCtrlHandler;
  calls_.SetServiceStatus = FakePlatformCalls::SetServiceStatus;
  calls_.RegisterEventSourceA = FakePlatformCalls::RegisterEventSource;
  calls_.ReportEventA = FakePlatformCalls::ReportEvent;
  calls_.DeregisterEventSource = FakePlatformCalls::DeregisterEventSource;
  calls_.DmiInvoke = FakePlatformCalls::DmiInvoke;
  calls_.DmiHandleOf = FakePlatformCalls::DmiHandleOf;
  calls_.DmiAddressOf = FakePlatformCalls::DmiAddressOf;
  calls_.DmiBlockExtent = FakePlatformCalls::DmiBlockExtent;
  static const int tables = 0;  // stands for the constant tables, never read by the fakes
  // The tables get a non-null address of the wrong type, enough to show that a pointer is present;
  // reading through it would not yield a descriptor.
  calls_.GroupTable = reinterpret_cast<const GroupDescriptor*>(&tables);
  calls_.KeyedGroups = reinterpret_cast<const std::uint32_t*>(&tables);
  calls_.SettableTable = reinterpret_cast<const SettableAttribute*>(&tables);
  calls_.GetAttribute = FakePlatformCalls::GetAttribute;
  calls_.GetRowAttribute = FakePlatformCalls::GetRowAttribute;
  calls_.SetAttributes = FakePlatformCalls::SetAttributes;
  calls_.BuildInstanceRegistry = FakePlatformCalls::BuildInstanceRegistry;
  calls_.FreeInstanceRegistry = FakePlatformCalls::FreeInstanceRegistry;
  calls_.PollPredictiveFailure = FakePlatformCalls::PollPredictiveFailure;
  calls_.StartAlertBridge = FakePlatformCalls::StartAlertBridge;
  calls_.StopAlertBridge = FakePlatformCalls::StopAlertBridge;

  // Each answer is the Invoke result, the Status and the Value. Here registration is accepted,
  // completes with status 0 and hands out management handle 77; a test can overwrite an entry
  // before the command is sent.
  answers[REGISTER_MGMT] = {0, 0, 77};
  answers[FIND_COMPONENT_BY_CLASS] = {0, 0, 5};
  answers[INSTALL_COMPONENT] = {0, 0, 6};
  answers[REGISTER_CI] = {0, 0, 99};
  // Published before the table is bound, so a call arriving through the new table already finds
  // this object.
  current_fake.store(this);
  BindPlatform(&calls_);
}

// The order matters. Threads held at a gate cannot end until it opens, so both gates open first;
// the wait then lets worker threads finish with the object, and joining the completions keeps a
// joinable std::thread from being destroyed, which would terminate the process. The handles are
// forgotten last, when the completions no longer look them up.
FakeHost::~FakeHost() {
  OpenBuildGate();
  OpenPollGate();
  WaitForThreadsEnded();
  JoinCompletions();
  for (const void* address : named_) FakeForgetBlock(address);
}

// Returns a copy, so the caller can look through it while other threads go on logging.
std::vector<std::string> FakeHost::log() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return log_;
}
// Takes the mutex itself, so fakes that already hold it append to log_ directly; calling this from
// there would lock a non-recursive mutex twice.
void FakeHost::Log(std::string entry) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    log_.push_back(std::move(entry));
    changed_.notify_all();
  }
}
void FakeHost::ClearLog() {
  std::lock_guard<std::mutex> hold(mutex_);
  log_.clear();
}
// Matches a whole entry, not a part of it: "Release #1" does not match "Release #12".
bool FakeHost::Logged(const std::string& entry) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::find(log_.begin(), log_.end(), entry) != log_.end();
}
std::vector<FakeHost::SentBlock> FakeHost::sent() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return sent_;
}
// The handle table is the fake platform's; what this host named is forgotten with it.
std::uint32_t FakeHost::HandleOf(const void* address) {
  // Null gets handle 0 and is not remembered, so the destructor has nothing to forget for it.
  if (address == nullptr) return 0;
  Remember(address);
  return FakeHandleOf(address);
}
void* FakeHost::AddressOf(std::uint32_t handle) { return FakeAddressOf(handle); }
void FakeHost::SetExtent(const void* block, std::uint32_t size) {
  Remember(block);
  FakeSetExtent(block, size);
}
std::uint32_t FakeHost::Extent(const void* pointer) { return FakeBlockExtent(pointer); }
// Collects the addresses whose handles the destructor drops. It is a set, so naming a block twice
// leads to one removal.
void FakeHost::Remember(const void* address) {
  std::lock_guard<std::mutex> hold(mutex_);
  named_.insert(address);
}
void FakeHost::JoinCompletions() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Takes the threads out under the lock but joins them without it. A completion callback may
    // log and so need the mutex; joining while holding it would deadlock. Threads started after
    // the swap are left for the next call.
    threads.swap(completions_);
  }
  for (std::thread& thread : threads) thread.join();
}
void FakeHost::OpenBuildGate() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
}
void FakeHost::OpenPollGate() {
  std::lock_guard<std::mutex> hold(mutex_);
  poll_gate_open_ = true;
  changed_.notify_all();
}
std::vector<ULONGLONG> FakeHost::poll_times() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return poll_times_;
}

// Returns false if no poll came in time. The flag is not reset, so after the first poll this
// returns true at once.
bool FakeHost::WaitForPollStarted() {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, kPatience, [&] { return poll_started_; });
}
// Returns nothing, so a timeout looks the same as success; a test that depends on the build having
// started needs a check of its own.
void FakeHost::WaitForBuildStarted() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait_for(hold, kPatience, [&] { return build_started_; });
}
void FakeHost::WaitForInventoryDone() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait_for(hold, kPatience, [&] { return inventory_done_; });
}
// Also true at once when nothing has been allocated yet, so call it after the code under test has
// made its allocations.
bool FakeHost::WaitForAllReleased() {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, kPatience, [&] { return allocations_.empty(); });
}
bool FakeHost::WaitForReport(DWORD state, int occurrence) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, kPatience, [&] {
    // Counts from the first accepted report, not from the moment of the call, so a state already
    // reported counts. To wait for a second report of a state, pass occurrence 2.
    return std::count_if(reports_.begin(), reports_.end(), [&](const SERVICE_STATUS& s) {
             return s.dwCurrentState == state;
           }) >= occurrence;
  });
}
bool FakeHost::WaitForThreadsEnded() {
  std::unique_lock<std::mutex> hold(mutex_);
  // Covers threads started through the platform's CreateThread; completion threads are not in this
  // count and are waited for by JoinCompletions.
  return changed_.wait_for(hold, kPatience, [&] { return threads_running_ == 0; });
}
std::vector<SERVICE_STATUS> FakeHost::reports() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return reports_;
}
std::vector<FakeHost::EventEntry> FakeHost::events() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

namespace {

// One state directory and a fast clock per test process, set before any call reads them (both
// are read once per process), and removed when the process's tests are done.
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new ntorsa_testing::StateDirectoryEnvironment("host", {{"NTORSA_CLOCK_SCALE", "1000"}}));

}  // namespace

// Does no work at run time, because the environment was registered during static initialization.
// Calling it gives a test a reference to this object file, which makes a linker pull it in from a
// static library.
void UseFreshStateDirectory() { (void)environment; }
