// One SCSI command to a unit of the machine, as the tests of the machine send them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "machine/machine.h"

namespace machine::testing {

struct Reply {
  ScsiResult result;
  std::vector<std::uint8_t> data;  // the bytes moved
};

// A command with room bytes of data from the device (none when room is 0).
inline Reply In(Unit& unit, std::vector<std::uint8_t> cdb, std::size_t room = 255) {
  Reply reply;
  reply.data.assign(room, 0);
  ScsiCommand command;
  command.cdb = cdb;
  command.direction = room ? DataDirection::kIn : DataDirection::kNone;
  command.data = reply.data;
  command.timeout_seconds = 1000;
  reply.result = unit.Execute(command);
  reply.data.resize(std::min<std::size_t>(reply.result.data_transferred, room));
  return reply;
}

inline ScsiResult Out(Unit& unit, std::vector<std::uint8_t> cdb, std::vector<std::uint8_t> list) {
  ScsiCommand command;
  command.cdb = cdb;
  command.direction = DataDirection::kOut;
  command.data = list;
  return unit.Execute(command);
}

}  // namespace machine::testing
