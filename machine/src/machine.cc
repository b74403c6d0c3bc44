#include "machine/machine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "logging/log.h"
#include "machine/iscsi.h"
#include "machine/src/host_topology.h"
#include "machine/src/sg_transport.h"
#include "machine/src/unit_log.h"

namespace machine {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  // std::toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Upper(text.substr(0, prefix.size())) == Upper(prefix);
}

// A simulated device: the model's answers, with the description's transport faults on top.
class ModelTransport : public Transport {
 public:
  explicit ModelTransport(const UnitDescription& unit) : unit_(unit), state_(InitialState(unit)) {}

  ScsiResult Execute(const ScsiCommand& command) override {
    // Faults are tested before the lock and the model, so a command lost here leaves the simulated
    // device state unchanged.
    if (unit_.transport_fails_all ||
        std::any_of(unit_.transport_fails.begin(), unit_.transport_fails.end(),
                    [&](const CommandPattern& fails) { return fails.Matches(command.cdb); })) {
      ScsiResult lost;
      lost.delivered = false;
      return lost;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    return ExecuteModel(unit_, state_, command);
  }

 private:
  // Refers to the owning Unit's description_, which therefore has to outlive this transport.
  const UnitDescription& unit_;
  std::mutex mutex_;
  UnitState state_;  // guarded by mutex_
};

// The NT object the DOS name points at when the description does not say.
std::string DerivedTarget(std::string_view name, const UnitDescription* unit, int cdrom_index,
                          int disk_index) {
  // Keeps what follows a prefix of the given length: PhysicalDrive2 with 13 gives "2", and so
  // \Device\Harddisk2\Partition0.
  auto number_after = [&](std::size_t prefix) { return std::string(name.substr(prefix)); };
  if (StartsWithNoCase(name, "PhysicalDrive")) {
    return "\\Device\\Harddisk" + number_after(13) + "\\Partition0";
  }
  // A drive letter carries no number, so the caller's counts decide: D: on a disk with one disk
  // before it becomes \Device\Harddisk1\Partition1.
  if (name.size() == 2 && name[1] == ':') {
    if (unit != nullptr && unit->kind == DeviceKind::kCdRom) {
      return "\\Device\\CdRom" + std::to_string(cdrom_index);
    }
    return "\\Device\\Harddisk" + std::to_string(disk_index) + "\\Partition1";
  }
  if (StartsWithNoCase(name, "Tape")) return "\\Device\\Tape" + number_after(4);
  if (StartsWithNoCase(name, "Scanner")) return "\\Device\\Scanner" + number_after(7);
  return "\\Device\\" + std::string(name);
}

std::mutex current_mutex;
std::shared_ptr<Machine>* current = nullptr;  // guarded by current_mutex; never destroyed

}  // namespace

Unit::~Unit() = default;

Unit::Unit(UnitDescription description)
    : description_(std::move(description)), log_(std::make_unique<UnitLog>()) {
  if (description_.host_device) {
    transport_ = MakeHostTransport(description_);
  } else if (description_.iscsi) {
    transport_ = MakeIscsiTransport(description_.iscsi_options);
  } else {
    transport_ = std::make_unique<ModelTransport>(description_);
  }
}

std::uint32_t Unit::Open() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (description_.vanish_after_opens && opens_ >= *description_.vanish_after_opens) {
      return description_.vanish_error;
    }
    ++opens_;
  }
  // A target that cannot be reached is as good as gone.
  if (transport_->Available()) return 0;
  std::uint32_t failure = transport_->OpenFailure();
  return failure != 0 ? failure : description_.vanish_error;
}

ScsiResult Unit::Execute(const ScsiCommand& command) {
  // Relaxed order is enough because the count guards no other data. Undelivered commands are
  // counted and logged as well.
  commands_.fetch_add(1, std::memory_order_relaxed);
  ScsiResult result = transport_->Execute(command);
  log_->Record(description_, command, result);
  return result;
}

void LogPorts(const Machine& machine) {
  for (const PortDescription& port : machine.description().ports) {
    std::string adapter = IsMakersDriver(port.driver) ? "an adapter of the maker's" : "another driver";
    ntorsa::log::Info("machine " + machine.description().source + ": port " +
                          std::to_string(port.number) + ", driver " + port.driver + " (" + adapter +
                          "), " + std::to_string(port.units.size()) + " logical units",
                      {{"PORT", std::to_string(port.number)},
                       {"DRIVER", port.driver},
                       {"UNITS", std::to_string(port.units.size())}});
  }
}

void LogNotPresented(const Machine& machine) {
  const std::vector<std::string>& left = machine.not_presented();
  if (left.empty()) return;
  std::string list;
  for (const std::string& item : left) list += (list.empty() ? "" : "; ") + item;
  ntorsa::log::Warning(
      "machine " + machine.description().source + ": not presented to the service: " + list,
      {{"NOT_PRESENTED", std::to_string(left.size())}});
}

Result<std::shared_ptr<Machine>> Machine::Build(MachineDescription description) {
  std::vector<std::string> not_presented;
  if (description.host_source) {
    HostTopology topology = ReadHostTopology(*description.host_source, description.drives);
    description.ports = std::move(topology.ports);
    not_presented = std::move(topology.not_presented);
  }
  for (std::string& left : NotInventoried(description)) not_presented.push_back(std::move(left));
  auto registry = BuildRegistry(description);
  if (!registry) return Result<std::shared_ptr<Machine>>::Failure(registry.error());
  std::shared_ptr<Machine> machine(new Machine);
  machine->registry_ = std::move(registry).value();
  machine->description_ = std::move(description);
  machine->not_presented_ = std::move(not_presented);
  for (const PortDescription& port : machine->description_.ports) {
    for (const UnitDescription& unit : port.units) {
      machine->units_.push_back(std::make_unique<Unit>(unit));
    }
  }

  for (const DosDeviceDescription& dos : machine->description_.dos_devices) {
    DosDevice device;
    device.name = dos.name;
    device.target = dos.target;
    device.open_error = dos.open_error;
    if (dos.unit) device.unit = machine->FindUnit(*dos.unit);
    machine->dos_devices_.push_back(std::move(device));
  }
  int cdroms = 0;
  int disks = 0;
  for (const auto& unit : machine->units_) {
    const UnitDescription& description = unit->description();
    for (const std::string& name : description.names) {
      DosDevice device;
      device.name = name;
      device.target = DerivedTarget(name, &description, cdroms, disks);
      device.unit = unit.get();
      machine->dos_devices_.push_back(std::move(device));
    }
    if (description.kind == DeviceKind::kCdRom) ++cdroms;
    if (description.kind == DeviceKind::kDisk || description.kind == DeviceKind::kRemovableDisk) {
      ++disks;
    }
  }
  for (DosDevice& device : machine->dos_devices_) {
    if (device.target.empty()) {
      device.target =
          DerivedTarget(device.name, device.unit ? &device.unit->description() : nullptr, 0, 0);
    }
  }
  for (std::size_t i = 0; i < machine->dos_devices_.size(); ++i) {
    machine->dos_index_.try_emplace(Upper(machine->dos_devices_[i].name), i);
  }
  return machine;
}

// The pointer returned belongs to the machine and is good only while the caller keeps that machine
// alive.
const DosDevice* Machine::FindDosDevice(std::string_view name) const {
  auto found = dos_index_.find(Upper(name));
  return found == dos_index_.end() ? nullptr : &dos_devices_[found->second];
}

const PortDescription* Machine::FindPort(std::uint8_t number) const {
  for (const PortDescription& port : description_.ports) {
    if (port.number == number) return &port;
  }
  return nullptr;
}

Unit* Machine::FindUnit(const ScsiAddress& address) const {
  for (const auto& unit : units_) {
    if (unit->description().address == address) return unit.get();
  }
  return nullptr;
}

bool Machine::HasDrive(char letter) const {
  char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  // Only the letter asked for is folded, so the drives list has to hold upper-case letters.
  return std::find(description_.drives.begin(), description_.drives.end(), upper) !=
         description_.drives.end();
}

Result<std::shared_ptr<Machine>> MakeMachine(std::string_view toml_text,
                                             std::string_view file_name) {
  auto description = ParseMachine(toml_text, file_name);
  if (!description) return Result<std::shared_ptr<Machine>>::Failure(description.error());
  return Machine::Build(std::move(description).value());
}

Result<std::shared_ptr<Machine>> LoadConfiguredMachine() {
  const char* path = std::getenv("NTORSA_MACHINE");
  Result<std::shared_ptr<Machine>> machine = Result<std::shared_ptr<Machine>>::Failure("");
  if (path == nullptr || *path == '\0') {
    machine = MakeMachine(DefaultMachineText(), "default.toml");
  } else {
    auto description = LoadMachineFile(path);
    if (!description) return Result<std::shared_ptr<Machine>>::Failure(description.error());
    machine = Machine::Build(std::move(description).value());
  }
  // Whoever takes the configured machine (the service at its start, under the service
  // manager or -debug, and the tools) has it said once what the service will not see.
  if (machine) LogNotPresented(*machine.value());
  return machine;
}

std::shared_ptr<Machine> CurrentMachine() {
  std::lock_guard<std::mutex> guard(current_mutex);
  if (current == nullptr) current = new std::shared_ptr<Machine>;
  if (!*current) {
    // Loading happens under the lock, so threads that arrive together get one machine and not
    // several. Setting a null machine makes the next call load again.
    auto loaded = LoadConfiguredMachine();
    if (!loaded) {
      std::fprintf(stderr, "machine description refused: %s\n", loaded.error().c_str());
      std::fflush(stderr);
      // Other threads may be running: leave without running static destructors under them.
      std::_Exit(2);
    }
    *current = std::move(loaded).value();
  }
  return *current;
}

void SetCurrentMachine(std::shared_ptr<Machine> machine) {
  std::lock_guard<std::mutex> guard(current_mutex);
  if (current == nullptr) current = new std::shared_ptr<Machine>;
  *current = std::move(machine);
}

ScopedMachine::ScopedMachine(std::shared_ptr<Machine> machine) {
  std::lock_guard<std::mutex> guard(current_mutex);
  if (current == nullptr) current = new std::shared_ptr<Machine>;
  previous_ = std::move(*current);
  *current = std::move(machine);
}

// Scopes that nest have to end in reverse order, or an older machine is put back over a newer one.
ScopedMachine::~ScopedMachine() { SetCurrentMachine(std::move(previous_)); }

}  // namespace machine
