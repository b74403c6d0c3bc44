/*
 * Starts programs with fork and execve, without a shell, and reaps them. RunProgram collects
 * output through a pipe until every writer has closed it, then waits for the exit;
 * BackgroundProcess appends output to a log and keeps only the process id. Both resolve the
 * program and build the argument and environment arrays before fork, because the child may not
 * allocate memory between fork and exec. A process id is forgotten once reaped, since the kernel
 * may give the number to another process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace iscsi_test {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow the strings' own storage, so the vector passed in must outlive the result
// and stay unchanged until execve. The closing null is how execve finds the end.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The child's environment: ours, with the given NAME=value entries added or replaced.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& change : changes) {
      if (change.substr(0, change.find('=')) == name) replaced = true;
    }
    if (!replaced) result.push_back(text);
  }
  // With {"A=1", "B"}, the loop above drops any inherited A and B; here only A=1 is added, which
  // leaves B unset.
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

// Exit code 3 gives 3, and death by SIGKILL (9) gives 137.
int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(const std::vector<char*>& argv, const std::vector<char*>& envp,
                            int output_fd, int error_fd, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
  int null_fd = ::open("/dev/null", O_RDONLY);
  // Copies made by dup2 lack close-on-exec, so the standard descriptors survive execve while the
  // O_CLOEXEC originals close there.
  if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
  ::dup2(output_fd, STDOUT_FILENO);
  ::dup2(error_fd, STDERR_FILENO);
  // Signals the test holds back must not stay held in the child.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nor ignored: a test started in the background of a shell ignores SIGINT, and the service
  // stops on it as on a console's Ctrl+C.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // execve resets caught signals by itself but leaves ignored ones ignored, hence the explicit
  // reset.
  for (int signal_number : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) {
    ::sigaction(signal_number, &default_action, nullptr);
  }
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Appended last, so a program of the same name on PATH wins.
  path += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    // An empty entry, as in "/bin::/usr/bin", is skipped and not taken as the current folder.
    if (!folder.empty()) {
      std::string candidate = folder + "/" + name;
      struct stat status {};
      // A folder can pass the X_OK test too, so only regular files count.
      if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return "";
}

ProgramRun RunProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                      const std::vector<std::string>& environment, const std::string& error_file) {
  ProgramRun run;
  std::vector<std::string> args = arguments;
  // arguments must hold at least the program's name.
  args[0] = FindProgram(args[0]);
  if (args[0].empty()) {
    run.output = arguments[0] + ": not found";
    return run;
  }
  std::vector<std::string> env = Environment(environment);
  auto argv = Pointers(args);
  auto envp = Pointers(env);
  int pipe_fds[2];
  // Close-on-exec keeps stray copies of the write end out of executed programs, where they would
  // delay the end of file that ends the read loop.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  int error_fd = pipe_fds[1];
  if (!error_file.empty()) {
    error_fd = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (error_fd < 0) error_fd = pipe_fds[1];
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  // ExecChild never returns, so the rest runs in the parent. The parent must close its own write
  // end, or read would never report the end of the output.
  if (pid == 0) ExecChild(argv, envp, pipe_fds[1], error_fd, parent);
  ::close(pipe_fds[1]);
  if (error_fd != pipe_fds[1]) ::close(error_fd);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return run;
  }
  // Set once fork succeeds; an execve that fails shows as exit status 127.
  run.started = true;
  Clock::time_point deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    // Measured against a fixed deadline, so a program that keeps printing cannot extend its time.
    // Less than a millisecond left rounds down to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd descriptor{pipe_fds[0], POLLIN, 0};
    int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer has closed: the program (and its children) ended
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  if (run.timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // The output closed; the exit follows at once, except for a daemon left holding the pipe.
  for (int i = 0; i < 500; ++i) {
    // After SIGKILL the wait can block. Otherwise it polls up to 500 times, 10 ms apart, so a
    // program that closed its output but runs on gets about five seconds.
    pid_t done = ::waitpid(pid, &status, run.timed_out ? 0 : WNOHANG);
    if (done == pid) {
      run.exit_status = StatusOf(status);
      return run;
    }
    if (done < 0 && errno != EINTR) return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // Reported as a time-out even if the caller's own limit had not passed.
  run.timed_out = true;
  run.exit_status = StatusOf(status);
  return run;
}

bool BackgroundProcess::Start(const std::vector<std::string>& arguments,
                              const std::string& log_file,
                              const std::vector<std::string>& environment) {
  // An earlier child is ended and reaped first, as pid_ can hold only one.
  Stop();
  std::vector<std::string> args = arguments;
  args[0] = FindProgram(args[0]);
  if (args[0].empty()) return false;
  std::vector<std::string> env = Environment(environment);
  auto argv = Pointers(args);
  auto envp = Pointers(env);
  int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return false;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) ExecChild(argv, envp, log_fd, log_fd, parent);
  ::close(log_fd);
  if (pid < 0) return false;
  pid_ = pid;
  // True means that the fork worked; a failed execve shows later, when Running returns false.
  return true;
}

bool BackgroundProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    // This call reaped the child, so its exit status is gone and a later Stop returns -1.
    pid_ = -1;
    return false;
  }
  return done == 0;
}

void BackgroundProcess::Signal(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

int BackgroundProcess::Stop(std::chrono::milliseconds grace, int first_signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGCONT);  // a paused child could not act on the signal
  ::kill(pid_, first_signal);
  int status = 0;
  Clock::time_point deadline = Clock::now() + grace;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    // Checked after waitpid, so even a grace of zero looks once for an exit before SIGKILL.
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return StatusOf(status);
}

}  // namespace iscsi_test
