/*
 * Starts a service program through two forks and tells the caller whether its exec worked. The
 * caller prepares arguments, environment, descriptors and two pipes, then forks a middle process
 * that opens a new session, forks the service process and exits at once, so the service is no
 * child of the caller. One pipe carries back the service's process id, the other the errno of a
 * failed exec. The caller must close its own write ends before it reads, since end of file on the
 * second pipe is what signals success.
 */
#include "scm_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errno_map.h"
#include "scm_control.h"
#include "settings/state_directory.h"
#include "settings/state_file.h"

extern char** environ;

namespace win32 {

namespace {

// The check for '=' after the name keeps a longer variable that merely begins with one of these
// names from being taken for ours.
bool IsOurVariable(const char* entry) {
  for (const char* name : {kChannelVariable, kServiceNameVariable, kReadyFdVariable}) {
    std::size_t length = std::strlen(name);
    if (std::strncmp(entry, name, length) == 0 && entry[length] == '=') return true;
  }
  return false;
}

// Returns the bytes read before end of file or an error, so a short count, 0 included, means no
// whole value arrived. An interrupted read is repeated.
ssize_t ReadFully(int fd, void* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd, static_cast<char*>(buffer) + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

DWORD SpawnService(const std::vector<std::string>& words, const std::string& service_name,
                   const std::filesystem::path& channel, int ready_fd, pid_t* pid) {
  // Everything the children need is built here: after fork only async-signal-safe calls.
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> ours = {std::string(kChannelVariable) + "=" + channel.string(),
                                   std::string(kServiceNameVariable) + "=" + service_name,
                                   std::string(kReadyFdVariable) + "=" + std::to_string(ready_fd)};
  // The caller's own copies of the three variables are left out, so a service that starts another
  // one does not hand on its own channel, name or descriptor number.
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!IsOurVariable(*entry)) envp.push_back(*entry);
  }
  for (std::string& variable : ours) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::filesystem::path output = ServiceOutputPath();
  std::string output_refusal;  // a refused log leaves the service's standard error on /dev/null
  int output_fd = ntorsa::settings::OpenStateFile(output, O_WRONLY | O_CREAT | O_APPEND, 0600,
                                                  &output_refusal);
  int pid_pipe[2];   // the middle process tells the service's id
  int exec_pipe[2];  // the service process tells why its exec failed; closes on success
  if (null_fd < 0 || ::pipe2(pid_pipe, O_CLOEXEC) != 0) {
    DWORD error = ErrorFromErrno(errno);
    if (null_fd >= 0) ::close(null_fd);
    if (output_fd >= 0) ::close(output_fd);
    return error;
  }
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    DWORD error = ErrorFromErrno(errno);
    ::close(null_fd);
    if (output_fd >= 0) ::close(output_fd);
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return error;
  }
  const char* program = argv[0];
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();  // no terminal's Ctrl+C reaches the service
    pid_t service = ::fork();
    if (service == 0) {
      // The signal mask survives both fork and exec, so signals the caller had blocked would stay
      // blocked in the service.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(output_fd >= 0 ? output_fd : null_fd, 2);
      // Only the ready descriptor passes to the service; nothing else the caller had open.
      ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      ::fcntl(ready_fd, F_SETFD, 0);
      ::execve(program, argv.data(), envp.data());
      int error = errno;
      [[maybe_unused]] ssize_t wrote = ::write(exec_pipe[1], &error, sizeof error);
      ::_exit(127);
    }
    [[maybe_unused]] ssize_t wrote = ::write(pid_pipe[1], &service, sizeof service);
    ::_exit(service > 0 ? 0 : 1);
  }
  ::close(null_fd);
  if (output_fd >= 0) ::close(output_fd);
  ::close(pid_pipe[1]);
  ::close(exec_pipe[1]);
  if (middle < 0) {
    DWORD error = ErrorFromErrno(errno);
    ::close(pid_pipe[0]);
    ::close(exec_pipe[0]);
    return error;
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_t service = -1;
  bool have_pid = ReadFully(pid_pipe[0], &service, sizeof service) == sizeof service;
  ::close(pid_pipe[0]);
  int exec_error = 0;
  // A successful exec closes the last write end and this reads 0 bytes; a missing program sends
  // ENOENT as a whole int.
  bool exec_failed = ReadFully(exec_pipe[0], &exec_error, sizeof exec_error) == sizeof exec_error;
  ::close(exec_pipe[0]);
  // A failed second fork sends -1 as the id, which arrives whole but names no process.
  if (!have_pid || service <= 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (exec_failed) return ErrorFromErrno(exec_error);
  *pid = service;
  return ERROR_SUCCESS;
}

}  // namespace win32
