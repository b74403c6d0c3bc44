// dmiweb in front of the whole real system: dmisl, the service in debug mode on the built-in
// default machine (clock 1000 times faster), and dmiweb itself as a program on a free port of
// 127.0.0.1, with one read and one write token.
#pragma once

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/system_under_test.h"
#include "tests/support/process_runner.h"

namespace dmiweb_testing {

using nlohmann::json;

// The device of the default machine that predicts its failure once it is polled.
inline constexpr int kPredictingDevice = 1;

class WebUnderTest {
 public:
  WebUnderTest();
  ~WebUnderTest();

  // Starts dmisl and the service, stops the predicting disk's polls (so it predicts only when
  // a test lets it), makes the tokens and starts dmiweb with `arguments` added.
  bool Start(std::vector<std::string> arguments = {});
  // Starts (another) dmiweb; its port, or 0 with its output in `log` when it did not listen.
  int StartWeb(std::vector<std::string> arguments, std::string* log);

  e2e::SystemUnderTest& system() { return system_; }
  int port() const { return port_; }
  // The process of the dmiweb that Start started.
  pid_t pid() const { return webs_.empty() ? -1 : webs_.front()->pid(); }
  const std::string& read_token() const { return read_token_; }
  const std::string& write_token() const { return write_token_; }
  std::string Logs() const;

  std::unique_ptr<httplib::Client> Client() const;
  // GET with a token; the status, and the body parsed when it is JSON.
  int Get(const std::string& path, const std::string& token, json* body = nullptr,
          httplib::Headers* headers = nullptr) const;
  int Patch(const std::string& path, const std::string& token, const std::string& body,
            json* answer = nullptr) const;

 private:
  e2e::SystemUnderTest system_;
  std::vector<std::unique_ptr<ntorsa_testing::BackgroundProgram>> webs_;
  int port_ = 0;
  std::string read_token_, write_token_;
  int logs_ = 0;
};

// The samples of a Prometheus text body, with label values unescaped; false with why when a
// line does not follow the format.
struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  std::string Label(const std::string& label) const;
};
bool ParseMetrics(const std::string& text, std::vector<Sample>* samples, std::string* why);

// `promtool check metrics` on the text: its exit status and what it said.
ntorsa_testing::RunResult PromtoolCheck(const std::string& text);

}  // namespace dmiweb_testing
