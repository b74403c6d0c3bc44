// The machine behind the Win32 calls: built from a description, it holds the registry's
// device map, the DOS device list, the SCSI ports and their logical units.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "machine/description.h"
#include "machine/registry_map.h"
#include "machine/result.h"
#include "machine/scsi_model.h"
#include "machine/transport.h"

namespace machine {

// One logical unit and where its commands go. Safe to use from several threads.
class Unit {
 public:
  explicit Unit(UnitDescription description);
  ~Unit();
  const UnitDescription& description() const { return description_; }

  // Called for every CreateFileA of the unit: 0, or the Windows error the open fails with.
  std::uint32_t Open();
  ScsiResult Execute(const ScsiCommand& command);

  // Commands handed to the unit's transport so far, so tests can tell how many requests a
  // caller sent.
  std::uint32_t commands() const { return commands_.load(std::memory_order_relaxed); }
  // The trouble the unit's transport last met (a host device's open or command), or empty.
  std::string trouble() const { return transport_->Trouble(); }

 private:
  UnitDescription description_;
  std::mutex mutex_;
  std::uint32_t opens_ = 0;  // guarded by mutex_
  std::atomic<std::uint32_t> commands_{0};
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<class UnitLog> log_;
};

struct DosDevice {
  std::string name;
  std::string target;    // what QueryDosDeviceA answers for the name
  Unit* unit = nullptr;  // null: the name opens nothing SCSI (a serial port, a floppy)
  std::uint32_t open_error = 0;
};

// The miniport's adapter information reply: the bytes of the data area and the Length field.
struct AdapterReply {
  std::vector<std::uint8_t> data;
  std::uint32_t length = 0;
};
AdapterReply AdapterInformation(const AdapterDescription& adapter);

class Machine {
 public:
  static Result<std::shared_ptr<Machine>> Build(MachineDescription description);

  const MachineDescription& description() const { return description_; }
  const RegistryKey& registry() const { return registry_; }
  const std::vector<DosDevice>& dos_devices() const { return dos_devices_; }

  const DosDevice* FindDosDevice(std::string_view name) const;  // any letter case
  const PortDescription* FindPort(std::uint8_t number) const;
  Unit* FindUnit(const ScsiAddress& address) const;
  bool HasDrive(char letter) const;  // either case
  // The hosts, ports and devices the service will not see, each with the reason.
  const std::vector<std::string>& not_presented() const { return not_presented_; }

 private:
  Machine() = default;
  MachineDescription description_;
  RegistryKey registry_;
  std::vector<std::unique_ptr<Unit>> units_;
  std::vector<DosDevice> dos_devices_;
  // Upper-case name to the first device of that name: every CreateFileA looks a name up.
  std::unordered_map<std::string, std::size_t> dos_index_;
  std::vector<std::string> not_presented_;
};

// Of a description, what the service's discovery leaves out: ports of the maker's drivers
// beyond the 16th in the device map's order, and logical units beyond an adapter's 32.
std::vector<std::string> NotInventoried(const MachineDescription& description);

// The machine's ports in the system log: one record each, with its driver and units.
void LogPorts(const Machine& machine);
// One record in the system log naming what the service will not see, when there is any;
// LoadConfiguredMachine() writes it.
void LogNotPresented(const Machine& machine);

// Parses and builds in one step; errors name the file and line.
Result<std::shared_ptr<Machine>> MakeMachine(std::string_view toml_text,
                                             std::string_view file_name = "machine.toml");

// NTORSA_MACHINE's description, or the built-in default machine when it is unset; what the
// service will not see of it is said in the system log (LogNotPresented).
Result<std::shared_ptr<Machine>> LoadConfiguredMachine();

// The machine the Win32 calls use. On first use it is LoadConfiguredMachine(); a bad
// description ends the process with the error on standard error, so nothing starts on it.
std::shared_ptr<Machine> CurrentMachine();
// Puts a machine in place for this process (tests); null returns to the configured one.
void SetCurrentMachine(std::shared_ptr<Machine> machine);

// Puts a machine in place for a scope and restores the previous one after.
class ScopedMachine {
 public:
  explicit ScopedMachine(std::shared_ptr<Machine> machine);
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

 private:
  std::shared_ptr<Machine> previous_;
};

}  // namespace machine
