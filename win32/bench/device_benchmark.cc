// What one SCSI command costs the service on the simulated machine: open, pass-through, close,
// as every command of the service does it.
#include <benchmark/benchmark.h>

#include <vector>

#include "machine/bytes.h"
#include "machine/machine.h"
#include "windows.h"

namespace {

void OpenInquireClose(benchmark::State& state) {
  machine::ScopedMachine in_place(machine::MakeMachine(machine::DefaultMachineText()).value());
  std::vector<BYTE> request(64 + 512);
  for (auto _ : state) {
    std::fill(request.begin(), request.begin() + 44, 0);
    machine::bytes::PutLe16(request, scsi_pass_through::kLength, 44);
    request[scsi_pass_through::kCdbLength] = 6;
    request[scsi_pass_through::kSenseInfoLength] = 20;
    request[scsi_pass_through::kDataIn] = SCSI_IOCTL_DATA_IN;
    machine::bytes::PutLe32(request, scsi_pass_through::kDataTransferLength, 512);
    machine::bytes::PutLe32(request, scsi_pass_through::kDataBufferOffset, 64);
    machine::bytes::PutLe32(request, scsi_pass_through::kSenseInfoOffset, 44);
    request[scsi_pass_through::kCdb] = 0x12;
    request[scsi_pass_through::kCdb + 4] = 0xFF;
    HANDLE disk =
        CreateFileA("\\\\.\\PhysicalDrive2", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD returned = 0;
    bool ok = DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH, request.data(), 44, request.data(),
                              static_cast<DWORD>(request.size()), &returned, nullptr);
    CloseHandle(disk);
    if (!ok) state.SkipWithError("pass-through failed");
    benchmark::DoNotOptimize(request.data());
  }
}
BENCHMARK(OpenInquireClose);

void WalkDeviceMap(benchmark::State& state) {
  machine::ScopedMachine in_place(machine::MakeMachine(machine::DefaultMachineText()).value());
  for (auto _ : state) {
    HKEY scsi;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\Scsi", 0, KEY_READ, &scsi);
    for (DWORD index = 0;; ++index) {
      char name[16];
      DWORD length = sizeof name;
      if (RegEnumKeyExA(scsi, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      HKEY port;
      RegOpenKeyExA(scsi, name, 0, KEY_READ, &port);
      BYTE driver[16];
      DWORD size = sizeof driver;
      RegQueryValueExA(port, "Driver", nullptr, nullptr, driver, &size);
      RegCloseKey(port);
    }
    RegCloseKey(scsi);
  }
}
BENCHMARK(WalkDeviceMap);

void ParseDefaultMachine(benchmark::State& state) {
  for (auto _ : state) {
    auto machine = machine::MakeMachine(machine::DefaultMachineText());
    benchmark::DoNotOptimize(machine.ok());
  }
}
BENCHMARK(ParseDefaultMachine);

}  // namespace
