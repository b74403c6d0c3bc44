// The whole system in a fresh state directory: dmisl, the service in debug mode on the
// built-in default machine, and dmictl as the manager. The substitutes' clock runs 1000 times
// faster, so a poll tick takes 60 ms.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/temporary_directory.h"

namespace e2e {

using ntorsa_testing::RunResult;

// Looks again every 50 ms until condition holds, for at most `patience` (the programs start
// slowly under the sanitizers), not counting the time the looks take; whether it held.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds patience = std::chrono::seconds(10));

class SystemUnderTest {
 public:
  SystemUnderTest();   // makes the state directory and sets the environment
  ~SystemUnderTest();  // stops whatever still runs and removes the state directory
  SystemUnderTest(const SystemUnderTest&) = delete;
  SystemUnderTest& operator=(const SystemUnderTest&) = delete;

  bool ok() const { return !state_.empty(); }
  const std::filesystem::path& state() const { return state_; }

  // dmisl in the foreground, ready once it lists its components.
  bool StartServiceLayer();
  int StopServiceLayer();

  // `ntorsa -debug`, ready once group 15 of `component` (the one it installs) answers.
  bool StartService(int component = 1);
  // Sends signal (SIGINT is the console's Ctrl+C) and waits for the end; the exit status.
  int StopService(int signal);
  // Whether a debug run was started and not yet stopped.
  bool has_service() const { return service_ != nullptr; }
  std::chrono::steady_clock::time_point service_started() const { return service_started_; }

  // dmictl with --json in front of arguments.
  RunResult Dmictl(std::vector<std::string> arguments) const;
  // dmictl without --json, for the texts a person reads.
  RunResult DmictlText(std::vector<std::string> arguments) const;
  // svcctl with --json in front of arguments; the service's own command line (ntorsa -install).
  RunResult Svcctl(std::vector<std::string> arguments) const;
  RunResult Ntorsa(std::vector<std::string> arguments) const;
  // The service as the service manager records it (svcctl query); null when that failed.
  nlohmann::json QueryService() const;
  // The process of the service that svcctl started, from the service database; 0 when none.
  int ManagedServicePid() const;
  // Marks the time the service was started through the service manager.
  void NoteServiceStarted() { service_started_ = std::chrono::steady_clock::now(); }

  // The value object of `dmictl get`; null when the get failed.
  nlohmann::json Get(int group, int key, int attribute) const;

  // The logs of dmisl and the service, for failure messages.
  std::string Logs() const;

 private:
  ntorsa_testing::TemporaryDirectory directory_{"e2e"};  // goes after the programs are stopped
  std::filesystem::path state_;
  std::unique_ptr<ntorsa_testing::BackgroundProgram> dmisl_;
  std::unique_ptr<ntorsa_testing::BackgroundProgram> service_;
  std::chrono::steady_clock::time_point service_started_;
};

}  // namespace e2e
