// Programs of the bin folder run as child processes, for tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/temporary_directory.h"

namespace sl::testing {

// A program next to the running one.
std::filesystem::path Program(const std::string& name);

// The pid of a Child that has no process (never started, or already waited for): a value no
// process can have, so a signal aimed at it reaches nobody. -1 would reach every process the
// caller may signal (every one on the machine, as root) and 0 its whole process group.
inline constexpr pid_t kNoChild = std::numeric_limits<pid_t>::max();

struct Child {
  pid_t pid = kNoChild;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  int err = -1;
  std::string buffered;
};

// Starts a program of the bin folder with pipes for its standard streams; a program that
// cannot be started is named on standard error and leaves the pid at kNoChild.
Child Spawn(const std::vector<std::string>& arguments);

// The next line the child writes on its standard output, or "" after 20 s or at its end.
std::string ReadLine(Child& child);

// Waits for the child's end: its exit status, or 128 + the signal that ended it; -1 when there
// is no child.
int Wait(Child& child);

struct ToolRun {
  int code = 0;
  std::string out;
  std::string err;
};

// Runs a program to its end, with nothing on its standard input.
ToolRun RunTool(const std::vector<std::string>& arguments);

}  // namespace sl::testing

namespace sl::testing {

// dmisl serving a fresh state directory of its own (NTORSA_STATE_DIR is set to it, and
// NTORSA_DMISL_AUTOSTART to 0), for benchmarks; stopped and the directory removed at the end.
struct ServiceLayerDaemon {
  explicit ServiceLayerDaemon(const std::string& prefix);
  ~ServiceLayerDaemon();
  ServiceLayerDaemon(const ServiceLayerDaemon&) = delete;
  ServiceLayerDaemon& operator=(const ServiceLayerDaemon&) = delete;

  ntorsa_testing::TemporaryDirectory directory;
  std::filesystem::path state;
  Child process;
};

}  // namespace sl::testing
