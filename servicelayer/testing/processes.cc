/*
 * Runs sibling programs as child processes and talks to them over three pipes. Spawn returns a
 * Child that owns the parent's pipe ends; ReadLine takes its output line by line, and Wait reaps
 * it and closes whatever is still open. RunTool joins these steps for a program that needs no
 * input. ServiceLayerDaemon keeps one dmisl running for its own lifetime, in a directory that
 * outlives the process.
 */
#include "servicelayer/testing/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace sl::testing {

namespace fs = std::filesystem;

fs::path Program(const std::string& name) {
  return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

Child Spawn(const std::vector<std::string>& arguments) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of this child and later ones; the copies dup2 makes
  // on 0, 1 and 2 lose the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::string program = Program(arguments[0]).string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  // All copies exist before a pointer into them is taken: growing this vector afterwards could
  // move short strings and leave argv dangling.
  std::vector<std::string> copies(arguments.begin() + 1, arguments.end());
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Child child;
  if (int error = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
      error != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(error));
    child.pid = kNoChild;
  }
  // The child's ends are closed here next, since a writing end left open in the parent would keep
  // reads from ever seeing the end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Bytes after the newline stay in `buffered` for the next call: a chunk "found 1\nreg" returns
// "found 1" and keeps "reg". The 20 s cover the whole call, not each read.
std::string ReadLine(Child& child) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (auto newline = child.buffered.find('\n'); newline != std::string::npos) {
      std::string line = child.buffered.substr(0, newline);
      child.buffered.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{child.out, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return "";
    char chunk[4096];
    ssize_t got = ::read(child.out, chunk, sizeof chunk);
    if (got <= 0) return "";
    child.buffered.append(chunk, static_cast<std::size_t>(got));
  }
}

// Waits before closing the pipes, so a child that runs until its input ends needs that end, or a
// signal, first.
int Wait(Child& child) {
  int status = 0;
  const bool waited = child.pid != kNoChild && ::waitpid(child.pid, &status, 0) == child.pid;
  for (int* fd : {&child.in, &child.out, &child.err}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  child.pid = kNoChild;
  if (!waited) return -1;
  // An exit with 3 gives 3; an end by SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ToolRun RunTool(const std::vector<std::string>& arguments) {
  Child child = Spawn(arguments);
  ::close(child.in);
  child.in = -1;
  ToolRun run;
  std::vector<pollfd> fds = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // Both streams are polled together so that a child filling one pipe is not stuck while the
    // other is read. The 20 s limit silence, not the whole run.
    if (::poll(fds.data(), fds.size(), 20000) <= 0) break;
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got <= 0) {
        // poll ignores a negative descriptor, so a finished stream drops out; Wait still closes
        // the real one, held in `child`.
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(got));
    }
  }
  run.code = Wait(child);
  return run;
}

}  // namespace sl::testing

namespace sl::testing {

ServiceLayerDaemon::ServiceLayerDaemon(const std::string& prefix)
    : directory(prefix), state(directory.path()) {
  ::setenv("NTORSA_STATE_DIR", state.c_str(), 1);
  ::setenv("NTORSA_DMISL_AUTOSTART", "0", 1);
  process = Spawn({"dmisl"});
  // The socket's appearance shows that dmisl is up; 2000 turns of 5 ms wait about 10 s at most.
  for (int i = 0; i < 2000 && !std::filesystem::exists(state / "dmisl.sock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Members are destroyed after this body, so dmisl has ended before its directory is removed.
ServiceLayerDaemon::~ServiceLayerDaemon() {
  ::kill(process.pid, SIGTERM);
  Wait(process);
}

}  // namespace sl::testing
