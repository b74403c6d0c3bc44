/*
 * Checks the rules device naming relies on: which DOS names are candidates, which targets are
 * CD-ROMs and where a device list ends.
 */
#include "inventory/dos_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DosNames, Classification) {
  const struct {
    const char* name;
    DosNameKind kind;
  } cases[] = {
      {"C:", DosNameKind::kDriveLetter},
      {"E:", DosNameKind::kDriveLetter},
      {"Z:", DosNameKind::kDriveLetter},
      {"A:", DosNameKind::kOther},
      {"B:", DosNameKind::kOther},
      {"e:", DosNameKind::kOther},
      {"E:x", DosNameKind::kOther},
      {"PhysicalDrive0", DosNameKind::kCandidate},
      {"PHYSICALDRIVE12", DosNameKind::kCandidate},
      {"Tape0", DosNameKind::kCandidate},
      {"TAPE1", DosNameKind::kCandidate},
      {"tape2", DosNameKind::kCandidate},
      {"Scanner0", DosNameKind::kCandidate},
      {"CdRom0", DosNameKind::kOther},
      {"COM1", DosNameKind::kOther},
      {"Physical", DosNameKind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyDosName(c.name), c.kind) << c.name;
}

TEST(DosNames, CdRomTargets) {
  EXPECT_TRUE(IsCdRomTarget("\\Device\\CdRom0"));
  EXPECT_TRUE(IsCdRomTarget("\\DEVICE\\CDROM1"));
  EXPECT_FALSE(IsCdRomTarget("\\Device\\Harddisk0\\Partition1"));
  // One letter short of the prefix, so it must not match.
  EXPECT_FALSE(IsCdRomTarget("\\Device\\CdRo"));
}

TEST(DosNames, SplitsTheListUpToTheEmptyName) {
  // The length is given because a plain C string would stop at the first NUL. The 29 characters
  // include the literal's own terminator, and "E:" lies behind the empty name, so it must not
  // appear.
  const std::string list("C:\0PhysicalDrive0\0Tape0\0\0E:\0", 29);
  const auto names = SplitDosDeviceList(list);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "C:");
  EXPECT_EQ(names[1], "PhysicalDrive0");
  EXPECT_EQ(names[2], "Tape0");
}

TEST(DosNames, AListCutOffByTheBufferEndsThere) {
  // 3 + 8 = 11 characters leave out the final NUL, so the last name ends with the buffer.
  const std::string list("C:\0Physical", 11);
  const auto names = SplitDosDeviceList(list);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "Physical");
  EXPECT_TRUE(SplitDosDeviceList({}).empty());
}

}  // namespace
