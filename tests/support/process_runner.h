// Running the real programs from a test: one command to its end, or one in the background.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ntorsa_testing {

struct RunResult {
  int exit_status = -1;  // -1: did not end normally
  std::string out;
  std::string err;
};

// Runs argv with the test's environment; a command still running after timeout_seconds is
// killed.
RunResult RunProgram(const std::vector<std::string>& argv, int timeout_seconds = 30);

class BackgroundProgram {
 public:
  // Starts argv with its standard output and error going to log.
  BackgroundProgram(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool running();
  pid_t pid() const { return pid_; }
  // Sends signal and waits up to timeout_seconds for the end, then kills; the exit status.
  int Stop(int signal, int timeout_seconds = 20);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace ntorsa_testing
