/*
 * Reads the TOML settings file into a Config, refusing keys it does not know instead of ignoring
 * them. LoadConfig parses the text, then ReadAlerts fills the alert settings and ReadDevice makes
 * one entry per [[device]], in file order. The small readers they use check a value and throw a
 * Problem through Fail, so the code after a check can rely on it. LoadConfig catches parse errors
 * and Problems alike, and a half-filled Config does not reach its caller.
 */
#include "tools/dmialert/config.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dmialert {
namespace {

// The first problem found ends the reading: thrown with its line, caught in LoadConfig.
struct Problem {
  int line;
  std::string what;
};

int LineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// Does not return, which is what lets callers use a pointer right after testing it for null.
[[noreturn]] void Fail(const toml::node& node, std::string what) {
  throw Problem{LineOf(node), std::move(what)};
}

void OnlyKeys(const toml::table& table, const std::string& where,
              std::initializer_list<std::string_view> known) {
  // A misspelt key is blamed on its value's line: mial under [alerts] gives "unknown setting
  // alerts.mial (known: program, mail, sendmail, damping)".
  for (const auto& [key, value] : table) {
    bool found = false;
    for (std::string_view name : known) found = found || key.str() == name;
    if (!found) {
      std::string list;
      for (std::string_view name : known) list += (list.empty() ? "" : ", ") + std::string(name);
      Fail(value, "unknown setting " + where + std::string(key.str()) + " (known: " + list + ")");
    }
  }
}

std::string Text(const toml::node& node, const std::string& name) {
  const auto* text = node.as_string();
  if (text == nullptr) Fail(node, name + " is a text in double quotes");
  return text->get();
}

// A text an action puts on a command line or in a mail header: printable, one line.
std::string Printable(const toml::node& node, const std::string& name) {
  std::string text = Text(node, name);
  if (text.empty()) Fail(node, name + " is empty");
  // Tabs and line breaks are refused, but bytes from 0x80 up pass, so a UTF-8 path is accepted.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) Fail(node, name + " holds a control character");
  }
  return text;
}

// The result has at least one entry and no entry is empty, which is why ReadAlerts may look at
// first characters unchecked. A bad item in a list is blamed on its own line.
std::vector<std::string> Texts(const toml::node& node, const std::string& name) {
  std::vector<std::string> out;
  if (node.is_string()) {
    out.push_back(Printable(node, name));
    return out;
  }
  const auto* list = node.as_array();
  if (list == nullptr) Fail(node, name + " is a text or a list of texts");
  for (const toml::node& item : *list) out.push_back(Printable(item, name));
  if (out.empty()) Fail(node, name + " is an empty list");
  return out;
}

bool Bool(const toml::node& node, const std::string& name) {
  const auto* value = node.as_boolean();
  if (value == nullptr) Fail(node, name + " is true or false");
  return value->get();
}

// Settings that are absent keep the value Config starts with.
void ReadAlerts(const toml::table& alerts, Config* config) {
  OnlyKeys(alerts, "alerts.", {"program", "mail", "sendmail", "damping"});
  if (const toml::node* program = alerts.get("program")) {
    config->program = Texts(*program, "alerts.program");
    // Run without a shell and without a search: the operator names the very file.
    if (config->program[0][0] != '/') {
      Fail(*program, "alerts.program starts with the program's absolute path, not \"" +
                         config->program[0] + "\"");
    }
  }
  if (const toml::node* mail = alerts.get("mail")) {
    config->mail = Texts(*mail, "alerts.mail");
    // "a@b,c@d" fails on its comma: several recipients need a list, because RunActions passes each
    // entry as one argument.
    for (const std::string& to : config->mail) {
      // An address, never an option of sendmail's, nor several in one.
      if (to[0] == '-' || to.find('@') == std::string::npos ||
          to.find_first_of(" ,;<>\"'\\") != std::string::npos) {
        Fail(*mail, "alerts.mail: \"" + to + "\" is not a mail address such as ops@example.com");
      }
    }
  }
  if (const toml::node* sendmail = alerts.get("sendmail")) {
    // Whether the file can be run is not checked here; RunActions does so when a mail is due.
    config->sendmail = Printable(*sendmail, "alerts.sendmail");
    if (config->sendmail[0] != '/') Fail(*sendmail, "alerts.sendmail is an absolute path");
  }
  if (const toml::node* damping = alerts.get("damping")) {
    std::string name = Text(*damping, "alerts.damping");
    if (name == "none") {
      config->damping = Damping::kNone;
    } else if (name == "once") {
      config->damping = Damping::kOnce;
    } else if (name == "daily") {
      config->damping = Damping::kDaily;
    } else {
      Fail(*damping, "alerts.damping is \"none\", \"once\" or \"daily\", not \"" + name + "\"");
    }
  }
}

DeviceSettings ReadDevice(const toml::table& table) {
  OnlyKeys(table, "device.", {"address", "monitoring", "poll_minutes", "test_prediction"});
  DeviceSettings device;
  device.line = LineOf(table);
  const toml::node* address = table.get("address");
  if (address == nullptr) Fail(table, "a [[device]] needs an address (\"Scsi1:0:0\", or \"*\")");
  device.address = Printable(*address, "device.address");
  // rfind from position 0 tests the prefix alone: "Scsi1:0:0" passes, and so does any other
  // printable text that starts with Scsi.
  if (device.address != "*" && device.address.rfind("Scsi", 0) != 0) {
    Fail(*address,
         "device.address is an address such as \"Scsi1:0:0\" (see `dmictl health`) "
         "or \"*\", not \"" +
             device.address + "\"");
  }
  if (const toml::node* monitoring = table.get("monitoring")) {
    device.monitoring = Bool(*monitoring, "device.monitoring");
  }
  if (const toml::node* poll = table.get("poll_minutes")) {
    const auto* minutes = poll->as_integer();
    // TOML integers have 64 bits; the upper bound is the largest signed 32-bit value. A fraction
    // such as 1.5 is no integer, so as_integer gives null.
    if (minutes == nullptr || minutes->get() < 1 || minutes->get() > 2147483647) {
      Fail(*poll, "device.poll_minutes is a whole number of minutes from 1 on");
    }
    device.poll_minutes = minutes->get();
  }
  if (const toml::node* test = table.get("test_prediction")) {
    device.test_prediction = Bool(*test, "device.test_prediction");
  }
  if (!device.monitoring && !device.poll_minutes && !device.test_prediction) {
    Fail(table, "this [[device]] sets nothing: give monitoring, poll_minutes or test_prediction");
  }
  return device;
}

}  // namespace

// The names match those ReadAlerts accepts. kDaily leaves the switch for the last return, which
// also gives a value outside the enumerators a name.
const char* DampingName(Damping damping) {
  switch (damping) {
    case Damping::kNone:
      return "none";
    case Damping::kOnce:
      return "once";
    case Damping::kDaily:
      break;
  }
  return "daily";
}

std::optional<Config> LoadConfig(const std::filesystem::path& path, bool missing_ok,
                                 std::string* why) {
  Config config;
  config.path = path;
  std::ifstream in(path);
  if (!in) {
    // Only a file that is not there may be missing: one that exists but cannot be opened is an
    // error even with missing_ok. The Config returned here holds the defaults and the path.
    if (errno == ENOENT && missing_ok) return config;
    *why = "cannot read " + path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    toml::table root = toml::parse(text.str(), path.string());
    OnlyKeys(root, "", {"alerts", "device"});
    if (const toml::node* alerts = root.get("alerts")) {
      if (!alerts->is_table()) Fail(*alerts, "alerts is a table: [alerts]");
      ReadAlerts(*alerts->as_table(), &config);
    }
    if (const toml::node* devices = root.get("device")) {
      const auto* list = devices->as_array();
      // A single-bracket [device] is one table, not a list, and is refused here.
      if (list == nullptr || !list->is_array_of_tables()) {
        Fail(*devices, "device is a list of tables: [[device]]");
      }
      for (const toml::node& device : *list)
        config.devices.push_back(ReadDevice(*device.as_table()));
    }
  } catch (const toml::parse_error& error) {
    *why = path.string() + ":" + std::to_string(error.source().begin.line) + ": " +
           std::string(error.description());
    return std::nullopt;
  } catch (const Problem& problem) {
    *why = path.string() + ":" + std::to_string(problem.line) + ": " + problem.what;
    return std::nullopt;
  }
  return config;
}

}  // namespace dmialert
