/*
 * Runs the system under test, snmptrapd, snmpd and dmisnmp as separate processes on loopback, and
 * queries them through the net-snmp command line tools. Start brings them up in dependency order.
 * StartSnmpd and StartDmisnmp each poll with snmpget until their process really answers. The
 * processes meet through the shared directory, which holds the generated configuration, the AgentX
 * socket and the logs, and through the two chosen UDP ports. Query methods return raw tool output,
 * which ParseBindings turns into a map from OID to typed value.
 */
#include "tests/snmp/snmp_world.h"

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/free_port.h"

namespace snmp_testing {
namespace {

namespace fs = std::filesystem;
using ntorsa_testing::BackgroundProgram;
using ntorsa_testing::RunProgram;

constexpr const char* kSnmpd = "/usr/sbin/snmpd";
constexpr const char* kSnmptrapd = "/usr/sbin/snmptrapd";

// A file that cannot be opened reads as an empty string, so Logs() and TrapLog() work before a
// program has written anything.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return out.good();
}

// A STRING: "..." value with \" and \\ undone; false when the quotes do not close at the end.
bool Unquote(const std::string& text, std::string* out) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  out->clear();
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    // A backslash is dropped and the character after it kept: "a\"b" in quotes yields a"b. The
    // bound stops the closing quote from being taken as the escaped character, so a lone backslash
    // just before it is kept.
    if (text[i] == '\\' && i + 2 < text.size()) ++i;
    out->push_back(text[i]);
  }
  return true;
}

// Pairs are split on whitespace, so 48 69 becomes the two octets of Hi. A token that is not two
// characters long fails the parse.
bool Unhex(const std::string& text, std::string* out) {
  std::istringstream in(text);
  std::string pair;
  out->clear();
  while (in >> pair) {
    if (pair.size() != 2) return false;
    out->push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  }
  return true;
}

}  // namespace

// Bindings are added to whatever `out` already holds, and a repeated OID keeps the last value. On
// false, the bindings read before the bad line remain in the map.
bool ParseBindings(const std::string& text, Walk* out) {
  // A long hexadecimal string goes on over further lines that do not start with an OID.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // The joining space keeps the last hex pair of one line apart from the first of the next, as
    // Unhex needs. A first line without a leading dot has nothing to continue and is parsed as a
    // binding.
    if (line[0] != '.' && !lines.empty()) {
      lines.back() += " " + line;
    } else {
      lines.push_back(line);
    }
  }
  for (const std::string& line : lines) {
    // The first separator ends the OID, so a string value containing " = " stays whole. For
    // ".1.3.1 = INTEGER: 5" the OID is .1.3.1, the type INTEGER and the value 5.
    auto equals = line.find(" = ");
    if (equals == std::string::npos) return false;
    std::string oid = line.substr(0, equals);
    std::string rest = line.substr(equals + 3);
    SnmpValue value;
    // An empty string is printed without a type prefix, so it would fail the colon search below.
    if (rest == "\"\"") {
      value.type = "STRING";
    } else {
      auto colon = rest.find(": ");
      // Replies such as "No Such Object available on this agent at this OID" carry no type and end
      // here.
      if (colon == std::string::npos) return false;
      value.type = rest.substr(0, colon);
      std::string body = rest.substr(colon + 2);
      if (value.type == "STRING") {
        if (!Unquote(body, &value.value)) return false;
      } else if (value.type == "Hex-STRING") {
        value.type = "STRING";
        if (!Unhex(body, &value.value)) return false;
      } else {
        value.value = body;
      }
    }
    (*out)[oid] = value;
  }
  return true;
}

std::string SkipReason() {
  if (NTORSA_SANITIZED) {
    return "snmpd integration tests run in the release configuration only (NTORSA_SANITIZE is "
           "set: net-snmp under the sanitizers is noisy)";
  }
  for (const char* program : {kSnmpd, kSnmptrapd}) {
    if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
  }
  if (RunProgram({"/usr/bin/snmpbulkwalk", "-V"}, 5).exit_status != 0)
    return "the snmp tools are missing";
  return "";
}

// The variables are set in the test process itself, so constructing a second world redirects them
// to that world's directory.
SnmpWorld::SnmpWorld(Options options) : options_(options) {
  directory_ = system_.state() / "snmp";
  std::error_code error;
  fs::create_directories(directory_, error);
  ::setenv("MIBS", "", 1);
  ::setenv("SNMP_PERSISTENT_DIR", directory_.c_str(), 1);
  ::setenv("SNMPCONFPATH", directory_.c_str(), 1);  // no ~/.snmp or /etc/snmp files
}

// Stops in reverse of the start order: the subagent before its master, and the trap sink last, so
// traps sent during shutdown still have a receiver. The member system_ is destroyed after this
// body has run.
SnmpWorld::~SnmpWorld() {
  StopDmisnmp();
  StopSnmpd();
  if (snmptrapd_) snmptrapd_->Stop(SIGTERM, 5);
}

std::string SnmpWorld::agent() const { return "127.0.0.1:" + std::to_string(port_); }

bool SnmpWorld::StartSnmpd() {
  // The port is chosen once and kept, so agent() stays valid across StopSnmpd and a new
  // StartSnmpd.
  if (port_ == 0) port_ = ntorsa::testing::FreeLoopbackPort(SOCK_DGRAM);
  // trap_port_ must be set before this text is built. Both users share one secret and differ only
  // in rwuser against rouser, while the community may only read.
  std::string config = "agentaddress udp:127.0.0.1:" + std::to_string(port_) + "\n" +
                       "rocommunity public 127.0.0.1\n"
                       "master agentx\n"
                       "agentXSocket " +
                       (directory_ / "agentx.sock").string() + "\n" +
                       "agentxTimeout 10\n"
                       "agentxRetries 0\n"
                       "dontLogTCPWrappersConnects yes\n"
                       "trap2sink 127.0.0.1:" +
                       std::to_string(trap_port_) + " public\n" + "createUser " + kWriter +
                       " SHA \"" + kWriterSecret + "\" AES \"" + kWriterSecret + "\"\n" +
                       "createUser " + kReader + " SHA \"" + kWriterSecret + "\" AES \"" +
                       kWriterSecret + "\"\n" + "rwuser " + kWriter + " priv " + kRoot + "\n" +
                       "rouser " + kReader + " priv " + kRoot + "\n";
  if (!WriteFile(directory_ / "snmpd.conf", config)) return false;
  snmpd_ = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{kSnmpd, "-f", "-C", "-I", "-smux,mteTrigger,mteTriggerConf", "-c",
                               (directory_ / "snmpd.conf").string(), "-Lf",
                               (directory_ / "snmpd.log").string(), "-p",
                               (directory_ / "snmpd.pid").string()},
      directory_ / "snmpd.out");
  // sysUpTime is served by snmpd itself, so this succeeds with no subagent connected.
  return e2e::WaitFor([&] {
    return RunProgram({"/usr/bin/snmpget", "-v2c", "-c", "public", "-t", "1", "-r", "0", agent(),
                       ".1.3.6.1.2.1.1.3.0"},
                      5)
               .exit_status == 0;
  });
}

void SnmpWorld::StopSnmpd() {
  if (snmpd_) snmpd_->Stop(SIGTERM, 5);
  snmpd_.reset();
}

bool SnmpWorld::StartDmisnmp() {
  std::vector<std::string> argv = {DMISNMP,
                                   "--agentx-socket",
                                   (directory_ / "agentx.sock").string(),
                                   "--ping-interval",
                                   "1",
                                   "--cache-ms",
                                   "300"};
  if (options_.allow_sets) argv.push_back("--allow-sets");
  argv.insert(argv.end(), options_.dmisnmp_arguments.begin(), options_.dmisnmp_arguments.end());
  dmisnmp_ = std::make_unique<BackgroundProgram>(argv, directory_ / "dmisnmp.log");
  // The exit status is not enough: a v2c snmpget also exits with 0 when the object does not exist.
  // Only a STRING in the output shows that dmisnmp has registered its subtree and answers.
  return e2e::WaitFor([&] {
    return RunProgram({"/usr/bin/snmpget", "-v2c", "-c", "public", "-t", "1", "-r", "0", agent(),
                       std::string(kRoot) + ".1.1.2.1"},
                      5)
               .out.find("STRING") != std::string::npos;
  });
}

void SnmpWorld::StopDmisnmp() {
  if (dmisnmp_) dmisnmp_->Stop(SIGTERM, 5);
  dmisnmp_.reset();
}

// Each failure uses the comma operator to fill `why` and then return false.
bool SnmpWorld::Start(std::string* why) {
  if (!system_.ok()) return *why = "no state directory", false;
  if (!system_.StartServiceLayer()) return *why = "dmisl did not start\n" + Logs(), false;
  if (!system_.StartService()) return *why = "the service did not start\n" + Logs(), false;
  // Chosen before snmptrapd and snmpd start, since one listens on this port and the other has it
  // written into its configuration.
  trap_port_ = ntorsa::testing::FreeLoopbackPort(SOCK_DGRAM);
  // Without this setting snmptrapd drops notifications from communities it has not been told to
  // accept.
  if (!WriteFile(directory_ / "snmptrapd.conf", "disableAuthorization yes\n")) return false;
  snmptrapd_ = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{
          kSnmptrapd, "-f", "-C", "-c", (directory_ / "snmptrapd.conf").string(), "-On", "-Lf",
          (directory_ / "traps.log").string(), "-p", (directory_ / "snmptrapd.pid").string(),
          "udp:127.0.0.1:" + std::to_string(trap_port_)},
      directory_ / "snmptrapd.out");
  if (!StartSnmpd()) return *why = "snmpd did not start\n" + Logs(), false;
  if (!StartDmisnmp()) return *why = "dmisnmp did not answer\n" + Logs(), false;
  return true;
}

RunResult SnmpWorld::BulkWalk(const std::string& oid) const {
  // With no retries a lost or late answer shows up as a failure. -On prints numeric OIDs with a
  // leading dot, which ParseBindings relies on to find the start of a binding.
  return RunProgram({"/usr/bin/snmpbulkwalk", "-v2c", "-c", "public", "-On", "-Cr50", "-t", "20",
                     "-r", "0", agent(), oid},
                    60);
}

RunResult SnmpWorld::Get(const std::vector<std::string>& oids) const {
  std::vector<std::string> argv = {
      "/usr/bin/snmpget", "-v2c", "-c", "public", "-On", "-t", "10", "-r", "0", agent()};
  argv.insert(argv.end(), oids.begin(), oids.end());
  return RunProgram(argv, 30);
}

namespace {
// Reader and writer authenticate with the same secret, so a different outcome between them comes
// from snmpd's access rules and not from their credentials.
RunResult SetAsUser(const std::string& agent, const char* user, const std::string& oid,
                    const std::string& type, const std::string& value) {
  return RunProgram({"/usr/bin/snmpset",
                     "-v3",
                     "-l",
                     "authPriv",
                     "-u",
                     user,
                     "-a",
                     "SHA",
                     "-A",
                     kWriterSecret,
                     "-x",
                     "AES",
                     "-X",
                     kWriterSecret,
                     "-On",
                     "-t",
                     "10",
                     "-r",
                     "0",
                     agent,
                     oid,
                     type,
                     value},
                    30);
}
}  // namespace

RunResult SnmpWorld::SetAsWriter(const std::string& oid, const std::string& type,
                                 const std::string& value) const {
  return SetAsUser(agent(), kWriter, oid, type, value);
}

RunResult SnmpWorld::SetAsReader(const std::string& oid, const std::string& type,
                                 const std::string& value) const {
  return SetAsUser(agent(), kReader, oid, type, value);
}

RunResult SnmpWorld::SetWithCommunity(const std::string& oid, const std::string& type,
                                      const std::string& value) const {
  return RunProgram({"/usr/bin/snmpset", "-v2c", "-c", "public", "-On", "-t", "10", "-r", "0",
                     agent(), oid, type, value},
                    30);
}

std::string SnmpWorld::WriteMib(const fs::path& file) const {
  if (RunProgram({DMISNMP, "mib", "--output", file.string()}, 30).exit_status != 0) return "";
  return ReadFile(file);
}

std::string SnmpWorld::TrapLog() const { return ReadFile(directory_ / "traps.log"); }

std::string SnmpWorld::Logs() const {
  return system_.Logs() + "--- snmpd.log\n" + ReadFile(directory_ / "snmpd.log") +
         "--- dmisnmp.log\n" + ReadFile(directory_ / "dmisnmp.log") + "--- traps.log\n" + TrapLog();
}

}  // namespace snmp_testing
