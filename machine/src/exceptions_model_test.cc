// The informational-exceptions page over time: MODE SELECT as the service sends it, the
// failure-prediction script, and the faults a description can ask for.
#include <gtest/gtest.h>

#include <vector>

#include "machine/machine.h"
#include "machine/testing/unit_commands.h"

namespace machine {
namespace {

using testing::In;
using testing::Out;
using testing::Reply;

// What the service does to switch reporting: read the page, edit it in place, send it back.
ScsiResult SetReporting(Unit& unit, bool enable) {
  // MODE SENSE(6) for the current values of page 0x1C, with room for 255 bytes. Block descriptors
  // are not disabled, so they may stand before the page.
  Reply sense = In(unit, {0x1A, 0, 0x1C, 0, 0xFF, 0});
  EXPECT_EQ(sense.result.status, 0);
  std::vector<std::uint8_t> list = sense.data;
  // Byte 3 of the header is the block descriptor length, so the page starts at 4 without
  // descriptors and at 12 with one of 8 bytes.
  std::size_t page = 4 + list[3];
  // The page is 2 bytes of header and 10 of values; anything after it must not be sent back.
  list.resize(page + 12);
  // The mode data length is reserved in MODE SELECT, and a list that keeps it is refused, as
  // RefusedParameterLists checks.
  list[0] = 0;
  // Clears the PS bit, which MODE SENSE may set but MODE SELECT does not accept.
  list[page] &= 0x7F;
  // Bit 3 is DEXCPT, which disables reporting, so switching on clears it. The other bits go back
  // as read, because changing an unchangeable one is refused.
  list[page + 2] = enable ? (list[page + 2] & ~0x08) : (list[page + 2] | 0x08);
  // MRIE 6 reports on request, which is why the tests poll with REQUEST SENSE; 0 reports nothing.
  list[page + 3] = enable ? 6 : 0;
  // The interval timer, high byte first: 0x000006A4 is 1700.
  list[page + 4] = 0x00, list[page + 5] = 0x00, list[page + 6] = 0x06, list[page + 7] = 0xA4;
  // 0x10 is the PF bit, and byte 4 is the list length. One byte holds it for descriptors of up to
  // 239 bytes: 4 + 239 + 12 = 255.
  return Out(unit, {0x15, 0x10, 0, 0, static_cast<std::uint8_t>(list.size()), 0}, list);
}

// The three sense bytes the service keeps: key, ASC, ASCQ.
std::vector<std::uint8_t> Sense(Unit& unit) {
  // Each call sends one REQUEST SENSE, so once reporting is on it also counts as a poll for
  // predict_from_sense.
  Reply reply = In(unit, {0x03, 0, 0, 0, 18, 0});
  EXPECT_EQ(reply.data.size(), 18u);
  return {reply.data[2], reply.data[12], reply.data[13]};
}

// unit_lines follow the [[port.unit]] keys directly, so plain keys in them belong to that unit. A
// refused text fails the test with the parser's message and gives null.
std::shared_ptr<Machine> Make(const std::string& unit_lines) {
  auto made = MakeMachine(
      "[[port]]\nnumber = 0\ndriver = \"varmini\"\n[[port.unit]]\ntarget = 0\nblocks = 100\n" +
          unit_lines,
      "exceptions.toml");
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? made.value() : nullptr;
}

Unit& First(const std::shared_ptr<Machine>& machine) { return *machine->FindUnit({0, 0, 0, 0}); }

TEST(ExceptionsPage, ModeSelectKeepsTheBitsAsSet) {
  for (int descriptors : {0, 8}) {
    SCOPED_TRACE(descriptors);
    // Reporting starts disabled, so the first switch really changes DEXCPT.
    auto machine = Make("exceptions = { dexcpt = true, block_descriptor_length = " +
                        std::to_string(descriptors) + " }");
    Unit& unit = First(machine);
    ScsiResult enabled = SetReporting(unit, true);
    EXPECT_EQ(enabled.status, 0);
    EXPECT_EQ(enabled.data_transferred, 4u + descriptors + 12u);
    Reply after = In(unit, {0x1A, 0, 0x1C, 0, 0xFF, 0});
    std::size_t page = 4 + descriptors;
    ASSERT_EQ(after.data.size(), page + 12);
    EXPECT_EQ(after.data[page + 2] & 0x08, 0) << "DEXCPT clear";
    EXPECT_EQ(after.data[page + 3], 6) << "MRIE";
    EXPECT_EQ(after.data[page + 7], 0xA4) << "interval timer";
    ASSERT_EQ(SetReporting(unit, false).status, 0);
    after = In(unit, {0x1A, 0, 0x1C, 0, 0xFF, 0});
    EXPECT_EQ(after.data[page + 2] & 0x08, 0x08);
    EXPECT_EQ(after.data[page + 3], 0);
    // The default values stay what the description says.
    Reply defaults = In(unit, {0x1A, 0, 0x9C, 0, 0xFF, 0});
    // The top two bits of CDB byte 2 choose the values: 0x9C is the defaults (0x80) of page 0x1C.
    // The current timer ends in 0xA4 by now, the default still in 0x00.
    EXPECT_EQ(defaults.data[page + 7], 0x00);
  }
}

TEST(ExceptionsPage, RefusedParameterLists) {
  auto machine = Make("exceptions = { dexcpt = true, block_descriptor_length = 0 }");
  Unit& unit = First(machine);
  // A header of 4 zero bytes, no block descriptor, then the page: offset 4 is the page code, 5 its
  // length, 6 the flags and 7 MRIE.
  const std::vector<std::uint8_t> good = {0, 0, 0,    0,    0x1C, 0x0A, 0x00, 6,
                                          0, 0, 0x06, 0xA4, 0,    0,    0,    0};
  // Changes a single byte of a copy, so a refusal can be put down to that byte.
  auto with = [&](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> list = good;
    list[at] = value;
    return list;
  };
  // 0x26 is a bad field in the parameter list, 0x1A a wrong list length and 0x24 a bad field in
  // the CDB itself, here the SP bit of 0x11.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> cdb;
    std::vector<std::uint8_t> list;
    std::uint8_t code;  // ASC of the ILLEGAL REQUEST
  } cases[] = {
      {"mode data length set", {0x15, 0x10, 0, 0, 16, 0}, with(0, 15), 0x26},
      {"PS bit set", {0x15, 0x10, 0, 0, 16, 0}, with(4, 0x9C), 0x26},
      {"another page", {0x15, 0x10, 0, 0, 16, 0}, with(4, 0x08), 0x26},
      {"page length wrong", {0x15, 0x10, 0, 0, 16, 0}, with(5, 0x06), 0x1A},
      {"unchangeable bit changed", {0x15, 0x10, 0, 0, 16, 0}, with(6, 0x20), 0x26},
      {"list shorter than the page", {0x15, 0x10, 0, 0, 12, 0}, good, 0x1A},
      {"list longer than the data", {0x15, 0x10, 0, 0, 20, 0}, good, 0x1A},
      {"save pages asked", {0x15, 0x11, 0, 0, 16, 0}, good, 0x24},
  };
  for (const Case& c : cases) {
    ScsiResult result = Out(unit, c.cdb, c.list);
    EXPECT_EQ(result.status, 2) << c.what;
    ASSERT_EQ(result.sense.size(), 18u) << c.what;
    EXPECT_EQ(result.sense[2], 5) << c.what;
    EXPECT_EQ(result.sense[12], c.code) << c.what;
  }
  // The same unit still takes the good list after the refusals, so the list itself was not their
  // cause.
  EXPECT_EQ(Out(unit, {0x15, 0x10, 0, 0, 16, 0}, good).status, 0);
}

TEST(ExceptionsPage, NotChangeableIsRefusedWith26) {
  auto machine = Make("exceptions = { dexcpt = true, changeable = false }");
  // The same edit succeeds in the other tests; only changeable = false makes the difference.
  ScsiResult result = SetReporting(First(machine), true);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.sense[2], 5);
  EXPECT_EQ(result.sense[12], 0x26);
  EXPECT_EQ(result.sense[13], 0);
}

TEST(FailurePrediction, FollowsTheScript) {
  struct Case {
    const char* what;
    std::string lines;
    bool enable;
    std::vector<std::uint8_t> asc_by_poll;  // ASC of the 1st, 2nd, ... REQUEST SENSE
  } cases[] = {
      {"from the 3rd poll", "exceptions = {}\npredict_from_sense = 3", true, {0, 0, 0x5D, 0x5D}},
      {"from the 1st poll", "exceptions = {}\npredict_from_sense = 1", true, {0x5D, 0x5D}},
      {"reporting left off", "exceptions = {}\npredict_from_sense = 1", false, {0, 0, 0}},
      {"never predicts", "exceptions = {}", true, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case, since the poll count lives in the unit.
    auto machine = Make(c.lines);
    Unit& unit = First(machine);
    // Polls before reporting is switched on do not count.
    EXPECT_EQ(Sense(unit), (std::vector<std::uint8_t>{0, 0, 0}));
    if (c.enable) {
      ASSERT_EQ(SetReporting(unit, true).status, 0);
    }
    for (std::uint8_t asc : c.asc_by_poll) {
      // The sense key stays 0 even when a failure is predicted; only the ASC changes.
      EXPECT_EQ(Sense(unit), (std::vector<std::uint8_t>{0, asc, 0}));
    }
  }
}

TEST(FailurePrediction, SwitchingReportingOnAgainRestartsTheCount) {
  auto machine = Make("exceptions = {}\npredict_from_sense = 2");
  Unit& unit = First(machine);
  ASSERT_EQ(SetReporting(unit, true).status, 0);
  EXPECT_EQ(Sense(unit)[1], 0);
  ASSERT_EQ(SetReporting(unit, false).status, 0);
  ASSERT_EQ(SetReporting(unit, true).status, 0);
  // With a count kept from before, this would be the second poll and give 0x5D; 0 shows that it
  // began again.
  EXPECT_EQ(Sense(unit)[1], 0);
  EXPECT_EQ(Sense(unit)[1], 0x5D);
}

TEST(FailurePrediction, TestBitGivesTheTestQualifier) {
  auto machine = Make("exceptions = { test = true }");
  Unit& unit = First(machine);
  ASSERT_EQ(SetReporting(unit, true).status, 0);
  // No predict_from_sense is given, so the test bit alone raises the prediction, at the first
  // poll. The qualifier 0xFF marks it as a false one.
  EXPECT_EQ(Sense(unit), (std::vector<std::uint8_t>{0, 0x5D, 0xFF}));
}

TEST(UnitFaults, AsDescribed) {
  {
    auto machine = Make("unit_attention = \"once\"");
    Unit& unit = First(machine);
    EXPECT_EQ(In(unit, {0x12, 0, 0, 0, 0xFF, 0}).result.status, 0) << "INQUIRY is not held up";
    // TEST UNIT READY receives the unit attention (key 6, ASC 0x29); reporting it once clears it,
    // so the next one succeeds.
    ScsiResult first = In(unit, {0, 0, 0, 0, 0, 0}, 0).result;
    EXPECT_EQ(first.status, 2);
    EXPECT_EQ(first.sense[2], 6);
    EXPECT_EQ(first.sense[12], 0x29);
    EXPECT_EQ(In(unit, {0, 0, 0, 0, 0, 0}, 0).result.status, 0);
  }
  {
    auto machine = Make("unit_attention = \"always\"");
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(In(First(machine), {0, 0, 0, 0, 0, 0}, 0).result.status, 2);
  }
  {
    auto machine = Make("inquiry_length = 36\nserial = \"ABC\"\nserial_page_length = 60");
    EXPECT_EQ(In(First(machine), {0x12, 0, 0, 0, 0xFF, 0}).data.size(), 36u);
    Reply serial = In(First(machine), {0x12, 1, 0x80, 0, 0xFF, 0});
    // 4 bytes of page header and the 60 asked for, although the serial number has only three
    // characters.
    ASSERT_EQ(serial.data.size(), 64u);
    EXPECT_EQ(serial.data[3], 60);
    EXPECT_EQ(serial.data[4], 'A');
  }
  {
    // A block descriptor length above 239: the mode data no longer fits 255 bytes.
    auto machine = Make("exceptions = { block_descriptor_length = 240 }");
    Reply sense = In(First(machine), {0x1A, 0, 0x1C, 0, 0xFF, 0});
    // The full data would be 4 + 240 + 12 = 256 bytes, one more than the allocation length can ask
    // for, so the last byte is cut off.
    ASSERT_EQ(sense.data.size(), 255u);
    EXPECT_EQ(sense.data[3], 240);
    // The mode data length leaves out its own byte: 256 - 1 = 255.
    EXPECT_EQ(sense.data[0], 255);
  }
  {
    auto machine = Make("transport_fails = [0x25]");
    // Not delivered means that no SCSI status came back at all, unlike a refusal with status 2.
    EXPECT_FALSE(In(First(machine), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8).result.delivered);
    EXPECT_TRUE(In(First(machine), {0x12, 0, 0, 0, 0xFF, 0}).result.delivered);
  }
  {
    // Faults that name a command by its CDB: the standard INQUIRY fails, INQUIRY of a VPD
    // page answers; only the serial number page of the VPD pages is lost.
    auto machine = Make("serial = \"S1\"\ntransport_fails = [\"12 00\", \"12 01 80\", 0x25]");
    struct {
      std::vector<std::uint8_t> cdb;
      bool delivered;
    } commands[] = {
        {{0x12, 0, 0, 0, 0xFF, 0}, false},     // standard INQUIRY
        {{0x12, 1, 0x80, 0, 0xFF, 0}, false},  // serial number page
        {{0x12, 1, 0x00, 0, 0xFF, 0}, true},   // supported pages
        {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false}, {{0x00, 0, 0, 0, 0, 0}, true},
    };
    for (const auto& c : commands) {
      // Patterns are matched against the first bytes of the CDB: "12 00" needs two to agree, "12
      // 01 80" three, and the bare 0x25 only the operation code.
      EXPECT_EQ(In(First(machine), c.cdb).result.delivered, c.delivered) << int(c.cdb[1]);
    }
    // A pattern longer than the CDB never matches.
    auto longer = Make("transport_fails = [\"00 00 00 00 00 00 00\"]");
    // All seven pattern bytes are 0 like the CDB, so only the length, seven against six, keeps
    // them apart.
    EXPECT_TRUE(In(First(longer), {0x00, 0, 0, 0, 0, 0}, 0).result.delivered);
  }
  {
    auto machine = Make("vanish_after_opens = 2\nvanish_error = 21");
    Unit& unit = First(machine);
    EXPECT_EQ(unit.Open(), 0u);
    EXPECT_EQ(unit.Open(), 0u);
    // Two opens succeed, the third gives vanish_error, and the unit does not come back afterwards.
    EXPECT_EQ(unit.Open(), 21u);
    EXPECT_EQ(unit.Open(), 21u);
  }
}

TEST(UnitFaults, StatePersistsPerUnitNotPerMachineCopy) {
  // Two machines from the same text are two sets of hardware.
  auto one = Make("exceptions = {}\npredict_from_sense = 1");
  auto two = Make("exceptions = {}\npredict_from_sense = 1");
  ASSERT_EQ(SetReporting(First(one), true).status, 0);
  // First looks the unit up anew on each call, so the switch made above is kept by the machine's
  // unit, and the second machine does not see it.
  EXPECT_EQ(Sense(First(one))[1], 0x5D);
  EXPECT_EQ(Sense(First(two))[1], 0);
}

}  // namespace
}  // namespace machine
