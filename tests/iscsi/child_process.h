// Programs the iSCSI tests run: tgtd, tgtadm, tgtimg and the service's own executables. Every
// child is started without a shell, waited for with a time-out and killed by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace iscsi_test {

struct ProgramRun {
  bool started = false;
  bool timed_out = false;
  int exit_status = -1;  // the exit code, or 128 + signal
  std::string output;    // standard output and standard error together
};

// Runs a program to its end, at most for timeout; a program still running then is killed.
// environment: NAME=value entries set for the child; NAME alone removes the variable.
// With error_file, standard error goes there instead of into output.
ProgramRun RunProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                      const std::vector<std::string>& environment = {},
                      const std::string& error_file = "");

// The full path of a program found on PATH or in /usr/sbin and /sbin; empty when none.
std::string FindProgram(const std::string& name);

// A child running in the background, its output going to log_file. When this process dies,
// the kernel kills the child too (PR_SET_PDEATHSIG), so a crashed test leaves nothing behind.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess() { Stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool Start(const std::vector<std::string>& arguments, const std::string& log_file,
             const std::vector<std::string>& environment = {});
  bool Running();
  // SIGTERM, and SIGKILL when it has not ended within grace; then reaped. Returns the exit
  // status as RunProgram counts it.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5), int first_signal = 15);
  void Signal(int signal_number);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace iscsi_test
