/*
 * Turns numeric status codes into text for people, from one constant table. FormatStatus puts the
 * number in decimal and hex before the name that StatusName finds, so a code without an entry can
 * still be identified.
 */
#include "servicelayer/wire/status.h"

#include <cstdio>

namespace sl {
namespace {

struct StatusText {
  std::uint32_t status;
  std::string_view name;
};

// Order does not matter for distinct codes, since lookup compares entry by entry; if a code stood
// twice, the earlier entry would win. A code left out is reported as unknown.
constexpr StatusText kStatusTexts[] = {
    {kStatusOk, "success"},
    {5, "device could not be opened or refused the mode page"},
    {6, "device mode page could not be read"},
    {kStatusAttributeNotFound, "attribute not found"},
    {kStatusComponentNotFound, "component not found"},
    {kStatusGroupNotFound, "group not found"},
    {kStatusIllegalKeys, "illegal keys"},
    {kStatusIllegalToSet, "illegal to set"},
    {kStatusRowNotFound, "row not found"},
    {kStatusNotRegistered, "direct interface not registered"},
    {kStatusBadObjectKind, "illegal object kind"},
    {kStatusBufferFull, "buffer full"},
    {kStatusIllFormed, "ill-formed command"},
    {kStatusIllegalCommand, "illegal command"},
    {kStatusIllegalHandle, "illegal handle"},
    {kStatusOutOfMemory, "out of memory"},
    {kStatusUnknownCiRegistry, "unknown CI registry"},
    {kStatusCiTimeout, "instrumentation did not answer in time"},
    {kStatusUnreachable, "Service Layer not reachable"},
    {kStatusMifUnreadable, "MIF file not readable"},
    {kStatusMifInvalid, "MIF file not valid"},
    {kStatusDatabaseError, "component database error"},
    {kStatusAccessDenied, "access denied"},
    {kStatusCiBadValue, "malformed value from the instrumentation"},
    {kStatusGroupServed, "group already has an instrumentation"},
    {kStatusTooManyConnections, "too many connections"},
    {kStatusCiNotReady, "instrumentation not ready"},
    {kStatusCiNoSuchGroup, "instrumentation has no such group"},
    {kStatusCiNoSuchSetGroup, "instrumentation has no such group to set"},
};

}  // namespace

// The view returned refers to a string literal, so it stays valid for the whole run and the caller
// need not copy it.
std::string_view StatusName(std::uint32_t status) {
  for (const StatusText& text : kStatusTexts) {
    if (text.status == status) return text.name;
  }
  return "unknown status";
}

std::string FormatStatus(std::uint32_t status) {
  // The longest prefix, "4294967295 (0xffffffff) ", has 24 characters, so 32 bytes hold it with
  // its NUL. Status 5 gives "5 (0x5) " before its name.
  char number[32];
  std::snprintf(number, sizeof number, "%u (0x%x) ", status, status);
  return number + std::string(StatusName(status));
}

}  // namespace sl
