// The whole system as an SNMP manager meets it: dmisl and the service on the default machine
// (tests/e2e's SystemUnderTest), a private snmpd on 127.0.0.1 with its AgentX socket in the
// test's directory, snmptrapd on loopback as its trap sink, and dmisnmp between snmpd and
// dmisl. Ports are free UDP ports chosen at start; the net-snmp clients load no MIB files.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/system_under_test.h"
#include "tests/support/process_runner.h"

namespace snmp_testing {

using ntorsa_testing::RunResult;

inline constexpr const char* kRoot = ".1.3.6.1.4.1.99999.2";
// The maker's component, at its class's place whatever its id.
inline constexpr const char* kMassStorage = ".1.3.6.1.4.1.99999.2.6.1";
// The SNMPv3 user that snmpd grants write access below the root (a test fixture's secret).
inline constexpr const char* kWriter = "ntorsaadmin";
inline constexpr const char* kWriterSecret = "writer-passphrase-for-tests";
inline constexpr const char* kReader = "ntorsareader";

// One value of a walk: its type as the tools print it ("INTEGER", "STRING", "Counter64") and
// its value (strings unescaped, hexadecimal strings as their octets).
struct SnmpValue {
  std::string type;
  std::string value;
};
using Walk = std::map<std::string, SnmpValue>;  // by numeric OID

// The tools' output (-On) read into OID and value; false when a line does not fit.
bool ParseBindings(const std::string& text, Walk* out);

// Why these tests cannot run here, or empty.
std::string SkipReason();

class SnmpWorld {
 public:
  struct Options {
    bool allow_sets = true;
    std::vector<std::string> dmisnmp_arguments;  // more of its options
  };
  explicit SnmpWorld(Options options);
  ~SnmpWorld();

  // Starts everything; false with the logs in `why`.
  bool Start(std::string* why);

  bool StartSnmpd();
  void StopSnmpd();
  bool StartDmisnmp();
  void StopDmisnmp();

  e2e::SystemUnderTest& system() { return system_; }
  std::string agent() const;  // "127.0.0.1:<port>"
  const std::filesystem::path& directory() const { return directory_; }

  // snmpbulkwalk -v2c of `oid` (-Cr50).
  RunResult BulkWalk(const std::string& oid) const;
  RunResult Get(const std::vector<std::string>& oids) const;
  // snmpset as the SNMPv3 writer (authPriv), or with the read community.
  RunResult SetAsWriter(const std::string& oid, const std::string& type,
                        const std::string& value) const;
  RunResult SetAsReader(const std::string& oid, const std::string& type,
                        const std::string& value) const;
  RunResult SetWithCommunity(const std::string& oid, const std::string& type,
                             const std::string& value) const;
  std::string TrapLog() const;
  // `dmisnmp mib` into `file`; the module's text, empty when it failed.
  std::string WriteMib(const std::filesystem::path& file) const;
  std::string Logs() const;

 private:
  Options options_;
  e2e::SystemUnderTest system_;
  std::filesystem::path directory_;
  int port_ = 0;
  int trap_port_ = 0;
  std::unique_ptr<ntorsa_testing::BackgroundProgram> snmpd_;
  std::unique_ptr<ntorsa_testing::BackgroundProgram> snmptrapd_;
  std::unique_ptr<ntorsa_testing::BackgroundProgram> dmisnmp_;
};

}  // namespace snmp_testing
