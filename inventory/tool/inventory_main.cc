// ntorsa-inventory: runs the service's hardware discovery once on this machine and prints the SCSI
// table it builds, as text or as JSON.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "inventory/adapter_info.h"
#include "inventory/discovery.h"
#include "machine/machine.h"
#include "settings/json_text.h"

namespace {

// Printed as it stands by --help. The exit statuses and the error document's keys described here
// are set in main and PrintError, so a change there needs one here.
constexpr char kHelp[] = R"(Usage: ntorsa-inventory [--json] [--help] [--version]

Discovers the SCSI adapters of the maker's drivers ("varmini", "var_hi") and their devices
as the service does at start, and prints the table: adapters with their port, driver,
chip and driver version; devices with their address, Windows name, type, identification,
capacity and serial number.

Options:
  --json     print the table as one JSON document (schemas/inventory.schema.json) carrying
             "format_version"; a failure writes {"format_version", "status",
             "status_name", "error"} instead (schemas/inventory-error.schema.json): status
             is the discovery result, or null for a bad command line or description
  --help     print this text
  --version  print the version

Environment:
  NTORSA_MACHINE     machine description (TOML) to run on; the built-in default machine
                     when unset
  NTORSA_STATE_DIR   state directory of the platform substitutes; $XDG_STATE_HOME/ntorsa,
                     else ~/.local/state/ntorsa when unset

Exit status: 0 when discovery succeeded or found nothing, 1 when it failed, 2 for a bad
command line or a machine description that cannot be used.
)";

// The name goes into the text output, the JSON documents and the error messages, so renaming one
// changes what callers parse. A code without a case still gets a printable name.
const char* ResultName(std::uint32_t result) {
  switch (result) {
    case DISCOVERY_OK:
      return "DISCOVERY_OK";
    case DISCOVERY_NO_MEMORY:
      return "DISCOVERY_NO_MEMORY";
    case DISCOVERY_NOTHING_FOUND:
      return "DISCOVERY_NOTHING_FOUND";
    case DISCOVERY_REGISTRY_ERROR:
      return "DISCOVERY_REGISTRY_ERROR";
    case DISCOVERY_ADAPTER_QUERY_FAILED:
      return "DISCOVERY_ADAPTER_QUERY_FAILED";
  }
  return "unknown";
}

// Identification holds registry text (NUL-terminated) or INQUIRY bytes (fixed widths).
std::string Piece(const DeviceEntry& entry, std::size_t offset, std::size_t length) {
  std::string text;
  // The caller keeps offset + length within Identification. A NUL ends the piece early, so short
  // registry text yields a short or empty piece instead of the bytes after it.
  for (std::size_t i = offset; i < offset + length; ++i) {
    const char c = static_cast<char>(entry.Identification[i]);
    if (c == '\0') break;
    // Bytes outside 0x20 to 0x7E become dots, which keeps the piece plain ASCII for both outputs.
    // The test holds whether char is signed or not: 0xE9 fails one bound or the other.
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// strnlen stops at size, so a field filled to its last byte without a NUL is read whole and no
// further.
std::string Bounded(const char* text, std::size_t size) {
  return std::string(text, strnlen(text, size));
}

// The adapter is needed because sync period and data width are kept per target in its information
// block; two logical units of one target therefore report the same values.
nlohmann::json DeviceJson(const AdapterEntry& adapter, const DeviceEntry& entry) {
  const bool present = entry.DeviceName[0] != '\0';
  // The vendor is cut from bytes 0 to 7 of Identification and the product from bytes 8 to 23,
  // whichever source filled it: "ABC     DISK 1" gives "ABC" and "DISK 1".
  return {
      {"target_id", entry.TargetId},
      {"lun", entry.Lun},
      {"present", present},
      {"device_name", Bounded(entry.DeviceName, sizeof entry.DeviceName)},
      {"registry_type", Bounded(entry.RegistryType, sizeof entry.RegistryType)},
      {"device_type", entry.DeviceType},
      {"removable", entry.Removable},
      {"media_loaded", entry.MediaLoaded},
      {"vendor", Piece(entry, 0, 8)},
      {"product", Piece(entry, 8, 16)},
      {"block_size", entry.BlockSize},
      {"size_in_bytes", entry.SizeInBytes},
      {"serial_number", Bounded(entry.SerialNumber, sizeof entry.SerialNumber)},
      {"sync_period", TargetSyncPeriod(adapter, entry.TargetId)},
      {"data_width", TargetDataWidth(adapter, entry.TargetId)},
  };
}

// Copies every value out of the table, so the report outlives the adapter entries. It also works
// after a failed discovery, when the table may be only partly filled.
nlohmann::json TableJson(const SCSITable& table, std::uint32_t result) {
  // Starts as an explicit array because a default json value is null; with no adapters the
  // document then carries [] and not null.
  nlohmann::json adapters = nlohmann::json::array();
  for (int a = 0; a < table.NumberOfAdapters; ++a) {
    const AdapterEntry& adapter = *table.AdapterTree[a];
    nlohmann::json devices = nlohmann::json::array();
    for (int d = 0; d < adapter.NumberOfDevices; ++d) {
      devices.push_back(DeviceJson(adapter, adapter.DeviceTable[d]));
    }
    // adpnum is the position in AdapterTree, not the Windows port: if the only matching driver is
    // on port 2, it has adpnum 0 and port_number 2. The two-way driver choice relies on
    // ReadScsiPorts storing no entry of another kind.
    adapters.push_back({
        {"adpnum", a},
        {"port_number", adapter.PortNumber},
        {"driver", adapter.DriverKind == DRIVER_KIND_VARMINI ? "varmini" : "var_hi"},
        {"chip_device_id", adapter.AdapterInfo[adapter_info::kChipDeviceId]},
        {"chip_revision", adapter.AdapterInfo[adapter_info::kChipRevision]},
        {"port_data_width", adapter.AdapterInfo[adapter_info::kPortDataWidth]},
        {"port_max_rate", adapter.AdapterInfo[adapter_info::kPortMaxRate]},
        {"driver_version", std::string(DriverVersionText(adapter))},
        {"devices", devices},
    });
  }
  return {{"result", result}, {"result_name", ResultName(result)}, {"adapters", adapters}};
}

// Version of the --json documents.
constexpr int kFormatVersion = 1;

// status and status_name are json values so that callers can pass null when discovery never ran.
// The document goes to stdout, while main writes the readable message to stderr.
void PrintError(const nlohmann::json& status, const nlohmann::json& status_name,
                const std::string& message) {
  std::cout << ntorsa::settings::JsonText({{"format_version", kFormatVersion},
                                           {"status", status},
                                           {"status_name", status_name},
                                           {"error", message}},
                                          2)
            << '\n';
}

// Reads the report built by TableJson, not the table, so the keys and types must match in both:
// operator[] on a const json is undefined for a missing key, and get throws on a wrong type.
void PrintText(const nlohmann::json& table) {
  std::printf("discovery: %s (%u)\n", table["result_name"].get<std::string>().c_str(),
              table["result"].get<unsigned>());
  for (const auto& a : table["adapters"]) {
    std::printf("adapter %d: port %d, %s %s, chip %02X rev %02X\n", a["adpnum"].get<int>(),
                a["port_number"].get<int>(), a["driver"].get<std::string>().c_str(),
                a["driver_version"].get<std::string>().c_str(), a["chip_device_id"].get<int>(),
                a["chip_revision"].get<int>());
    for (const auto& d : a["devices"]) {
      const std::string name = d["device_name"].get<std::string>();
      std::printf("  target %d lun %d  %-16s type %02X  %-8s %-16s  %llu bytes  serial \"%s\"\n",
                  d["target_id"].get<int>(), d["lun"].get<int>(),
                  name.empty() ? "(no name)" : name.c_str(), d["device_type"].get<unsigned>(),
                  d["vendor"].get<std::string>().c_str(), d["product"].get<std::string>().c_str(),
                  static_cast<unsigned long long>(d["size_in_bytes"].get<std::uint64_t>()),
                  d["serial_number"].get<std::string>().c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  // Looks for --json ahead of the main pass, so that "--bogus --json" still reports its error as
  // JSON although the bad option comes first.
  for (int i = 1; i < argc; ++i) json |= std::string_view(argv[i]) == "--json";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Arguments are taken left to right and the first decisive one wins: "--help --bogus" prints
    // the help and returns 0, "--bogus --help" is a usage error.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts(ntorsa::cli::VersionText("ntorsa-inventory").c_str());
      return 0;
    }
    if (arg == "--json") continue;
    std::fprintf(stderr, "ntorsa-inventory: unknown option \"%s\" (try --help)\n", argv[i]);
    if (json) PrintError(nullptr, nullptr, "unknown option \"" + std::string(arg) + "\"");
    return ntorsa::cli::kUsageError;
  }

  // Loaded here rather than on the first Win32 call, so that a description which cannot be
  // used is reported in the output asked for.
  auto loaded = machine::LoadConfiguredMachine();
  if (!loaded) {
    std::fprintf(stderr, "ntorsa-inventory: machine description refused: %s\n", loaded.error().c_str());
    if (json) PrintError(nullptr, nullptr, "machine description refused: " + loaded.error());
    return ntorsa::cli::kUsageError;
  }
  machine::SetCurrentMachine(std::move(loaded).value());

  // The braces zero the table. ReadScsiPorts uses NumberOfAdapters as its next free slot, so it
  // must start at 0.
  SCSITable table{};
  const std::uint32_t result = DiscoverHardware(&table);
  // The report must be built before the release below, which deletes the entries and resets the
  // count.
  nlohmann::json report = TableJson(table, result);
  ReleaseAdapterEntries(&table);
  // Finding no adapters is a valid answer: it prints an empty list and exits with 0.
  const bool failed = result != DISCOVERY_OK && result != DISCOVERY_NOTHING_FOUND;
  if (failed) {
    std::fprintf(stderr, "ntorsa-inventory: discovery failed: %s (%u)\n", ResultName(result), result);
  }
  // A failure in JSON mode replaces the report with the error document; in text mode the partial
  // table is still printed after the message on stderr.
  if (json && failed) {
    PrintError(result, ResultName(result), std::string("discovery failed: ") + ResultName(result));
  } else if (json) {
    report["format_version"] = kFormatVersion;
    std::cout << ntorsa::settings::JsonText(report, 2) << '\n';
  } else {
    PrintText(report);
  }
  return failed ? 1 : 0;
}
