/*
 * Runs the whole system for tests and gives them the means to question it. Start brings up the
 * service layer and the service, holds the predicting disk, makes the tokens and then launches
 * dmiweb, whose port StartWeb reads from the program's log. Get and Patch use that port, so Start
 * has to succeed first. ParseMetrics and PromtoolCheck stand apart from the running system and
 * judge a metrics text, the first with a strict parser of its own, the second with the promtool
 * program.
 */
#include "tools/dmiweb/testing/web_under_test.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace dmiweb_testing {
namespace {

// A file that cannot be opened reads as empty, so StartWeb can poll a log that is not there yet.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

WebUnderTest::WebUnderTest() = default;

WebUnderTest::~WebUnderTest() {
  // Runs before the members are destroyed, so the dmiweb programs are told to end while system_
  // still exists.
  for (auto& web : webs_) web->Stop(SIGTERM, 5);
}

bool WebUnderTest::Start(std::vector<std::string> arguments) {
  if (!system_.ok() || !system_.StartServiceLayer() || !system_.StartService()) return false;
  // Hold the predicting disk: its next poll a million ticks away.
  if (system_.Dmictl({"set", "1", "15", std::to_string(kPredictingDevice), "4", "1000000"})
          .exit_status != 0) {
    return false;
  }
  // Gives an empty string when the program fails, which the check below turns into a failed Start.
  auto token = [&](const char* rights) {
    auto made = ntorsa_testing::RunProgram({DMIWEB, "token", "add", rights});
    return made.exit_status == 0 ? FirstLine(made.out) : std::string();
  };
  read_token_ = token("read");
  write_token_ = token("write");
  if (read_token_.empty() || write_token_.empty()) return false;
  std::string log;
  port_ = StartWeb(std::move(arguments), &log);
  return port_ > 0;
}

int WebUnderTest::StartWeb(std::vector<std::string> arguments, std::string* log) {
  // Port 0 lets the system choose a free port, so several programs can run side by side; the real
  // number is known only from the log.
  std::vector<std::string> argv = {DMIWEB, "--port", "0"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The number goes up with each launch, so no two programs share a log, and Logs finds them again
  // by counting from 1 to logs_.
  auto path = system_.state() / ("dmiweb-" + std::to_string(++logs_) + ".log");
  webs_.push_back(std::make_unique<ntorsa_testing::BackgroundProgram>(argv, path));
  // The slash after the digits matters: the log is read while it is being written, and without it
  // a line cut off at ":431" would pass for port 431 when 43121 was meant.
  static const std::regex kListening("listening on https?://[^:]+:([0-9]+)/");
  int port = 0;
  // dmiweb listens once its first walk is done, which at 512 disks on a crowded machine takes
  // longer than ten seconds.
  e2e::WaitFor(
      [&] {
        std::smatch match;
        *log = ReadFile(path);
        if (std::regex_search(*log, match, kListening)) port = std::stoi(match[1]);
        // Also ends the wait when the program has exited, so a failed start returns 0 at once and
        // not after two minutes.
        return port > 0 || !webs_.back()->running();
      },
      std::chrono::minutes(2));
  return port;
}

std::string WebUnderTest::Logs() const {
  std::string out = system_.Logs();
  for (int i = 1; i <= logs_; ++i) {
    auto path = system_.state() / ("dmiweb-" + std::to_string(i) + ".log");
    out += "--- " + path.filename().string() + "\n" + ReadFile(path);
  }
  return out;
}

std::unique_ptr<httplib::Client> WebUnderTest::Client() const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client->set_read_timeout(20, 0);
  client->set_connection_timeout(5, 0);
  client->set_tcp_nodelay(true);
  return client;
}

// Returns -1 when no HTTP answer came, which no status can be mistaken for. An empty token sends
// no Authorization header, for tests of unauthorized requests. A body that is not JSON becomes a
// discarded value and does not throw.
int WebUnderTest::Get(const std::string& path, const std::string& token, json* body,
                      httplib::Headers* headers) const {
  httplib::Headers request;
  if (!token.empty()) request.emplace("Authorization", "Bearer " + token);
  auto result = Client()->Get(path.c_str(), request);
  if (!result) return -1;
  if (body) *body = json::parse(result->body, nullptr, false);
  if (headers) *headers = result->headers;
  return result->status;
}

// The body is sent as it stands, so a test can also send malformed JSON.
int WebUnderTest::Patch(const std::string& path, const std::string& token, const std::string& body,
                        json* answer) const {
  httplib::Headers request;
  if (!token.empty()) request.emplace("Authorization", "Bearer " + token);
  auto result = Client()->Patch(path.c_str(), request, body, "application/json");
  if (!result) return -1;
  if (answer) *answer = json::parse(result->body, nullptr, false);
  return result->status;
}

// A missing label and one with an empty value give the same answer.
std::string Sample::Label(const std::string& label) const {
  for (const auto& [name, value] : labels) {
    if (name == label) return value;
  }
  return std::string();
}

// Example: in `up{id="3"} 41` the brace at index 2 ends the name, the label gives id and 3, the
// scan stops at the closing brace at 9, and after the space at 10 the value is 41. Samples are
// appended without clearing the vector, and those of earlier lines stay in it when a later line
// fails. An empty text is valid and has no samples.
bool ParseMetrics(const std::string& text, std::vector<Sample>* samples, std::string* why) {
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  std::size_t position = 0;
  int line_number = 0;
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    if (end == std::string::npos) {
      *why = "the last line has no line feed";
      return false;
    }
    std::string line = text.substr(position, end - position);
    position = end + 1;
    ++line_number;
    auto fail = [&](const std::string& what) {
      *why = "line " + std::to_string(line_number) + ": " + what + ": " + line;
      return false;
    };
    // Comment lines, HELP and TYPE among them, are skipped unchecked; PromtoolCheck is there for
    // those.
    if (line.empty() || line[0] == '#') continue;
    Sample sample;
    std::size_t i = line.find_first_of("{ ");
    if (i == std::string::npos) return fail("no value");
    sample.name = line.substr(0, i);
    if (!std::regex_match(sample.name, kName)) return fail("bad metric name");
    if (line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::size_t equals = line.find('=', i);
        if (equals == std::string::npos || equals + 1 >= line.size() || line[equals + 1] != '"') {
          return fail("bad label");
        }
        std::string name = line.substr(i, equals - i);
        std::string value;
        std::size_t j = equals + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          // The escaped character is consumed here, so an escaped quote does not end the value:
          // `a\"b` becomes `a"b`.
          if (line[j] == '\\') {
            if (++j >= line.size()) return fail("escape at the end");
            char c = line[j];
            if (c == 'n') {
              value += '\n';
            } else if (c == '\\' || c == '"') {
              value += c;
            } else {
              return fail("unknown escape");
            }
          } else {
            value += line[j];
          }
        }
        if (j >= line.size()) return fail("unterminated label value");
        sample.labels.emplace_back(name, value);
        i = j + 1;
        // The comma may also stand before the closing brace, as the format allows.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return fail("unterminated labels");
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return fail("no space before the value");
    char* number_end = nullptr;
    std::string number = line.substr(i + 1);
    sample.value = std::strtod(number.c_str(), &number_end);
    // strtod must have used the whole rest of the line, so a time stamp after the value is
    // refused. The test for empty is needed because strtod then stops at the terminator and looks
    // successful.
    if (number.empty() || *number_end != '\0') return fail("bad value");
    samples->push_back(std::move(sample));
  }
  return true;
}

ntorsa_testing::RunResult PromtoolCheck(const std::string& text) {
  // A writable array, because mkstemp puts the real name in place of the X's.
  char path[] = "/tmp/ntorsa-dmiweb-metrics-XXXXXX";
  int fd = ::mkstemp(path);
  ntorsa_testing::RunResult result;
  if (fd < 0) return result;
  // A short write counts as a failure: promtool is then not run on half a text, and the result
  // stays as default-constructed.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (written) {
    result = ntorsa_testing::RunProgram(
        {"/bin/sh", "-c", std::string("promtool check metrics < ") + path}, 30);
  }
  ::unlink(path);
  return result;
}

}  // namespace dmiweb_testing
