// The statuses the Service Layer answers with: DMI's own, the ones this Service Layer adds,
// and the instrumentation's, which it passes through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sl {

enum : std::uint32_t {
  kStatusOk = 0,
  kStatusAttributeNotFound = 0x100,
  kStatusComponentNotFound = 0x102,  // 258: also "no component of that class is installed"
  kStatusGroupNotFound = 0x104,
  kStatusIllegalKeys = 0x105,
  kStatusIllegalToSet = 0x106,
  kStatusRowNotFound = 0x10a,
  kStatusNotRegistered = 0x10b,  // the direct interface (instrumentation) is not registered
  kStatusBadObjectKind = 0x10c,
  kStatusBufferFull = 0x200,
  kStatusIllFormed = 0x201,
  kStatusIllegalCommand = 0x202,
  kStatusIllegalHandle = 0x203,
  kStatusOutOfMemory = 0x204,
  kStatusUnknownCiRegistry = 0x209,
  // This Service Layer's own, above DMI's range of 0x200 codes.
  kStatusCiTimeout = 0x20a,      // the instrumentation did not answer within the time-out
  kStatusUnreachable = 0x20b,    // no Service Layer answers on the socket
  kStatusMifUnreadable = 0x20c,  // the MIF file named could not be found or read
  kStatusMifInvalid = 0x20d,     // the MIF file does not parse
  kStatusDatabaseError = 0x20e,  // the component database or event history failed
  kStatusAccessDenied = 0x20f,   // the peer is not allowed to use this Service Layer
  kStatusCiBadValue = 0x210,     // the instrumentation answered a value that does not fit its type
  kStatusGroupServed = 0x211,    // a group asked for has an instrumentation already
  kStatusTooManyConnections = 0x212,  // the Service Layer holds all the connections it may
  // Statuses an instrumentation answers with.
  kStatusCiNotReady = 0x10003,
  kStatusCiNoSuchGroup = 0x10004,
  kStatusCiNoSuchSetGroup = 0x10009,
};

// "row not found"; "unknown status" for a number we have no name for.
std::string_view StatusName(std::uint32_t status);

// "266 (0x10a) row not found".
std::string FormatStatus(std::uint32_t status);

}  // namespace sl
