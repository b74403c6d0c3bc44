// source = "linux" and its [linux] table: which of the host's SCSI hosts the machine presents
// and which devices' failure reporting it may switch.
#include <algorithm>

#include "machine/src/description_reader.h"

namespace machine::description_reader {
namespace {

// An absolute path of at most 4096 characters.
std::string ReadRoot(const Reader& r, const toml::table& t, std::string_view key,
                     std::string fallback) {
  // Raises String's usual limit of 255, since paths may be longer.
  auto path = r.String(t, "linux", key, 4096);
  if (!path) return fallback;
  // The empty check has to come first: front() of an empty string is undefined.
  if (path->empty() || path->front() != '/') {
    r.Fail(t.get(key)->source(), Reader::Join("linux", key), "expected an absolute path");
  }
  return *path;
}

// An absent key or "all" leaves the options as they came. An array clears all_hosts even when it
// is empty, and adds its numbers in the order written.
void ReadHosts(const Reader& r, const toml::table& t, HostSourceOptions& options) {
  const toml::node* hosts = t.get("hosts");
  // A value that is not a string gives an empty optional here, which differs from "all", and so
  // goes on to the array check.
  if (hosts == nullptr || hosts->value_exact<std::string>() == std::optional<std::string>("all")) {
    return;
  }
  const toml::array* list = hosts->as_array();
  if (list == nullptr) {
    r.Fail(hosts->source(), "linux.hosts", "expected \"all\" or an array of host numbers");
  }
  options.all_hosts = false;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::node& element = *list->get(i);
    std::string field = "linux.hosts[" + std::to_string(i) + "]";
    auto number = element.value_exact<std::int64_t>();
    // The upper bound is the largest 32-bit unsigned value, so the cast below loses nothing:
    // 4294967296 is refused instead of turning into host 0.
    if (!number || *number < 0 || *number > 0xFFFFFFFF) {
      r.Fail(element.source(), field, "expected a host number (N of /sys/class/scsi_host/hostN)");
    }
    unsigned host = static_cast<unsigned>(*number);
    if (std::find(options.hosts.begin(), options.hosts.end(), host) != options.hosts.end()) {
      r.Fail(element.source(), field, "host " + std::to_string(host) + " is listed twice");
    }
    options.hosts.push_back(host);
  }
}

// An absent key and "none" change nothing, "all" sets switch_all, and an array adds single
// devices.
void ReadSwitching(const Reader& r, const toml::table& t, HostSourceOptions& options) {
  const toml::node* devices = t.get("switch_reporting");
  if (devices == nullptr) return;
  // Every string is settled in this branch, so one address written without brackets is refused,
  // not read as a list of one.
  if (auto word = devices->value_exact<std::string>()) {
    if (*word == "all") {
      options.switch_all = true;
    } else if (*word != "none") {
      r.Fail(devices->source(), "linux.switch_reporting",
             "expected \"none\", \"all\" or an array of devices (\"H:C:T:L\")");
    }
    return;
  }
  const toml::array* list = devices->as_array();
  if (list == nullptr) {
    r.Fail(devices->source(), "linux.switch_reporting",
           "expected \"none\", \"all\" or an array of devices (\"H:C:T:L\")");
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::node& element = *list->get(i);
    auto text = element.value_exact<std::string>();
    // An element that is no string and a text that is no address both end up empty, so one message
    // covers the two.
    auto address = text ? ParseHostAddress(*text) : std::nullopt;
    if (!address) {
      r.Fail(element.source(), "linux.switch_reporting[" + std::to_string(i) + "]",
             "expected a device as host:channel:target:lun, such as \"1:0:2:0\"");
    }
    options.switch_reporting.push_back(*address);
  }
}

}  // namespace

// An empty result means the machine is built from its own ports; options come back only for source
// = "linux".
std::optional<HostSourceOptions> ReadHostSource(const Reader& r, const toml::table& root) {
  auto source = r.String(root, "", "source");
  // Read before the source is judged, so a linux key that is not a table is refused whatever the
  // source.
  const toml::table* table = r.Table(root, "", "linux");
  if (!source || *source == "model") {
    if (table != nullptr) {
      r.Fail(table->source(), "linux", "only read with source = \"linux\"");
    }
    return std::nullopt;
  }
  if (*source != "linux") {
    r.Fail(root.get("source")->source(), "source", "expected \"model\" or \"linux\"");
  }
  // The host's own devices make the device map and the DOS names.
  for (auto key : {"port", "dos_device", "registry"}) {
    if (const toml::node* node = root.get(key)) {
      r.Fail(node->source(), key,
             "not allowed with source = \"linux\": the host's devices are used");
    }
  }
  HostSourceOptions options;
  if (table == nullptr) return options;
  // Comes before the fields are read, so a misspelt "host" is refused instead of leaving the hosts
  // at their default.
  r.OnlyKeys(*table, "linux", {"hosts", "switch_reporting", "sysfs", "devices"});
  ReadHosts(r, *table, options);
  ReadSwitching(r, *table, options);
  // The present value is passed as the fallback, so an absent key keeps the default.
  options.sysfs_root = ReadRoot(r, *table, "sysfs", options.sysfs_root);
  options.device_root = ReadRoot(r, *table, "devices", options.device_root);
  return options;
}

}  // namespace machine::description_reader
