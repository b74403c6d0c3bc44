// /etc/ntorsa/ntorsa.conf: what reaches people when a disk predicts its failure, and the
// prediction settings an operator wants every device to start with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dmialert {

inline constexpr const char* kDefaultConfig = "/etc/ntorsa/ntorsa.conf";

// How often one device's predicted failure is told: every event, once per run of the
// watcher, or again at most once a day while it goes on predicting.
enum class Damping { kNone, kOnce, kDaily };

// One [[device]] table: the devices it is for and the settings they start with; unset
// settings keep the service's defaults.
struct DeviceSettings {
  std::string address;  // "Scsi1:0:0" as `dmictl health` shows it, or "*": every device
  std::optional<bool> monitoring;
  std::optional<std::int64_t> poll_minutes;
  std::optional<bool> test_prediction;
  int line = 0;  // where it is in the file, for messages
};

struct Config {
  std::filesystem::path path;
  std::vector<std::string> program;  // argv of the program to run; empty: none
  std::vector<std::string> mail;     // recipients; empty: no mail
  std::string sendmail;              // empty: "sendmail" on PATH, else /usr/sbin/sendmail
  Damping damping = Damping::kDaily;
  std::vector<DeviceSettings> devices;
};

// Reads and checks `path`. A file that is not there is an empty configuration when
// `missing_ok` (the default file: nothing is configured); every other problem is nullopt
// with "PATH:LINE: what is wrong" in *why.
std::optional<Config> LoadConfig(const std::filesystem::path& path, bool missing_ok,
                                 std::string* why);

const char* DampingName(Damping damping);

}  // namespace dmialert
