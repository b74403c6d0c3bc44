// Which DOS device names can be SCSI devices of the table, read from the DOS device list.
#pragma once

#include <span>
#include <string_view>
#include <vector>

enum class DosNameKind {
  kOther,        // passed over (A:, B:, serial ports, ...)
  kDriveLetter,  // C: to Z:; a candidate only when its target is a CD-ROM
  kCandidate,    // PhysicalDrive..., TAPE..., Scanner... in any letter case
};

DosNameKind ClassifyDosName(std::string_view name);

// A drive letter's target names a CD-ROM ("\Device\CdRom...", any letter case).
bool IsCdRomTarget(std::string_view target);

// The names of a DOS device list: NUL-terminated names ended by an empty one. A list cut off
// by the end of the buffer ends there.
std::vector<std::string_view> SplitDosDeviceList(std::span<const char> list);
