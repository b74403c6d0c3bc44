// Console control events from signals: SIGINT is Ctrl+C, SIGQUIT Ctrl+Break, SIGHUP the close
// event and SIGTERM shut-down. The signal handler only writes the signal's number to a pipe; a
// thread of ours reads it and runs the handlers on a fresh thread per event, as Windows does.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/base.h"

namespace {

struct SignalEvent {
  int signal_number;
  DWORD ctrl_type;
};

constexpr SignalEvent kSignalEvents[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
    {SIGTERM, CTRL_SHUTDOWN_EVENT},
};

struct Handlers {
  std::mutex mutex;
  std::vector<PHANDLER_ROUTINE> routines;  // the last added is called first
  bool ignore_ctrl_c = false;
};

Handlers& TheHandlers() {
  static Handlers* handlers = new Handlers;  // never destroyed: events may come during exit
  return *handlers;
}

int signal_pipe[2] = {-1, -1};

void OnSignal(int signal_number) {
  int saved_errno = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  // A full pipe loses the signal; a backlog of 64 KiB unhandled events is lost anyway.
  [[maybe_unused]] ssize_t written = ::write(signal_pipe[1], &byte, 1);
  errno = saved_errno;
}

// What Windows does when no handler takes an event: the process ends, here by the signal
// itself, so that the parent sees why.
[[noreturn]] void DefaultHandling(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

void DispatchEvent(int signal_number, DWORD ctrl_type, std::vector<PHANDLER_ROUTINE> routines) {
  for (PHANDLER_ROUTINE routine : routines) {
    if (routine(ctrl_type)) return;
  }
  DefaultHandling(signal_number);
}

// Events are taken in the order the signals came: the handlers an event meets, and whether
// Ctrl+C is off, are decided here before its thread starts.
void ReadSignals() {
  for (;;) {
    unsigned char byte;
    ssize_t got = ::read(signal_pipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (const SignalEvent& event : kSignalEvents) {
      if (event.signal_number != byte) continue;
      std::vector<PHANDLER_ROUTINE> routines;
      {
        Handlers& handlers = TheHandlers();
        std::lock_guard<std::mutex> guard(handlers.mutex);
        if (event.ctrl_type == CTRL_C_EVENT && handlers.ignore_ctrl_c) break;
        routines.assign(handlers.routines.rbegin(), handlers.routines.rend());
      }
      std::thread(DispatchEvent, event.signal_number, event.ctrl_type, std::move(routines))
          .detach();
    }
  }
}

// Installed on the first call only, so a program that never asks keeps the host's defaults.
bool InstallSignalHandlers() {
  static const bool installed = [] {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return false;
    ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread(ReadSignals).detach();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const SignalEvent& event : kSignalEvents) {
      struct sigaction previous {};
      ::sigaction(event.signal_number, nullptr, &previous);
      if (previous.sa_handler == SIG_IGN) {
        // A process started with a signal ignored (a background job, nohup) keeps it so, as a
        // Windows process started with Ctrl+C disabled does; only Ctrl+C can be switched back
        // on, with a null handler.
        if (event.ctrl_type != CTRL_C_EVENT) continue;
        TheHandlers().ignore_ctrl_c = true;
      }
      ::sigaction(event.signal_number, &action, nullptr);
    }
    return true;
  }();
  return installed;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (!InstallSignalHandlers()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  Handlers& handlers = TheHandlers();
  std::lock_guard<std::mutex> guard(handlers.mutex);
  if (handler == nullptr) {
    // A null handler switches the process's own handling of Ctrl+C off or back on.
    handlers.ignore_ctrl_c = add != FALSE;
    return TRUE;
  }
  if (add) {
    handlers.routines.push_back(handler);
    return TRUE;
  }
  auto it = std::find(handlers.routines.rbegin(), handlers.routines.rend(), handler);
  if (it == handlers.routines.rend()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  handlers.routines.erase(std::next(it).base());
  return TRUE;
}
