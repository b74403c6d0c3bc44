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

// What the children need, built before the fork: after it only async-signal-safe calls.
struct ChildImage {
  std::vector<char*> argv;
  std::vector<std::string> ours;  // the variables the manager sets; `envp` points into them
  std::vector<char*> envp;
};

void BuildImage(const std::vector<std::string>& words, const std::string& service_name,
                const std::filesystem::path& channel, int ready_fd, ChildImage* image) {
  for (const std::string& word : words) image->argv.push_back(const_cast<char*>(word.c_str()));
  image->argv.push_back(nullptr);
  image->ours = {std::string(kChannelVariable) + "=" + channel.string(),
                 std::string(kServiceNameVariable) + "=" + service_name,
                 std::string(kReadyFdVariable) + "=" + std::to_string(ready_fd)};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!IsOurVariable(*entry)) image->envp.push_back(*entry);
  }
  for (std::string& variable : image->ours) image->envp.push_back(variable.data());
  image->envp.push_back(nullptr);
}

// The middle process: a session of its own, so that no terminal's Ctrl+C reaches the service;
// it forks the service, tells its id on `pid_fd` and ends. The service gets /dev/null, its
// output file as standard error and the ready descriptor, nothing else the caller had open;
// when its exec fails, it tells why on `exec_fd`.
[[noreturn]] void RunMiddle(const ChildImage& image, int null_fd, int output_fd, int ready_fd,
                            int pid_fd, int exec_fd) {
  ::setsid();
  pid_t service = ::fork();
  if (service == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(output_fd >= 0 ? output_fd : null_fd, 2);
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::fcntl(ready_fd, F_SETFD, 0);
    ::execve(image.argv[0], image.argv.data(), image.envp.data());
    int error = errno;
    [[maybe_unused]] ssize_t wrote = ::write(exec_fd, &error, sizeof error);
    ::_exit(127);
  }
  [[maybe_unused]] ssize_t wrote = ::write(pid_fd, &service, sizeof service);
  ::_exit(service > 0 ? 0 : 1);
}

}  // namespace

DWORD SpawnService(const std::vector<std::string>& words, const std::string& service_name,
                   const std::filesystem::path& channel, int ready_fd, pid_t* pid) {
  ChildImage image;
  BuildImage(words, service_name, channel, ready_fd, &image);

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
  pid_t middle = ::fork();
  if (middle == 0) RunMiddle(image, null_fd, output_fd, ready_fd, pid_pipe[1], exec_pipe[1]);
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
  bool exec_failed = ReadFully(exec_pipe[0], &exec_error, sizeof exec_error) == sizeof exec_error;
  ::close(exec_pipe[0]);
  if (!have_pid || service <= 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (exec_failed) return ErrorFromErrno(exec_error);
  *pid = service;
  return ERROR_SUCCESS;
}

}  // namespace win32
