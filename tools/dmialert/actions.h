// What is done when a disk predicts its failure: a program run with the event in its
// environment, a mail through the system's sendmail, each at most as often as the damping
// says.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/dmialert/config.h"

namespace dmialert {

struct Alert {
  bool test = false;  // sent by `dmialert test`, not by a device
  std::string host;
  std::int32_t component = 0;
  std::int32_t device = 0;
  std::string address, serial, vendor, product;
  std::string severity;  // the DMI severity's name: "Critical", "Non-Recoverable"
  std::int64_t time_ms = 0;
};

// The program's environment: NTORSA_ALERT_* with the event, PATH, and nothing inherited.
// Every value is one line of printable ASCII (anything else becomes '?'), at most 256 bytes.
std::vector<std::string> AlertEnvironment(const Alert& alert);

struct Outcome {
  std::string action;  // "program /usr/local/bin/x", "mail to a@b (via /usr/sbin/sendmail)"
  bool done = false;
  std::string detail;  // why not, when not done
};

// Runs every configured action for `alert`, one after the other, each given at most a minute.
std::vector<Outcome> RunActions(const Config& config, const Alert& alert);

// The damping: whether a device's alert goes out now, by the device's serial (its address
// when it has none).
class Damper {
 public:
  explicit Damper(Damping damping) : damping_(damping) {}
  bool Admit(const Alert& alert);

 private:
  Damping damping_;
  std::map<std::string, std::int64_t> last_ms_;
};

// "2027-01-04T20:10:00.250Z".
std::string IsoTime(std::int64_t time_ms);

}  // namespace dmialert
