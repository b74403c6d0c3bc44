// How dmictl writes what it found: for people (aligned text, enumeration names beside their
// numbers, local times) and for programs (the JSON contract: a "format_version", times as
// ISO 8601 UTC strings with a "_ms" twin, null for values DMI calls unknown, an error object
// on standard output for every failure).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "servicelayer/manager/manager.h"
#include "tools/dmictl/devices.h"

namespace dmictl {

// Raised whenever a --json document or line changes in a way a reader could trip over.
inline constexpr int kFormatVersion = 1;

// "2026-12-20T10:56:10.250Z".
std::string IsoTime(std::int64_t time_ms);
// "2026-12-20 11:56:10" in the local time zone, and its clock part "11:56:10".
std::string LocalTime(std::int64_t time_ms);
std::string LocalClock(std::int64_t time_ms);

// A value for people: "3 (Disk)", "SEAGATE", "unknown", "(value unknown)".
std::string Shown(const ntorsa::manager::Value& value,
                  const ntorsa::manager::AttributeInfo* attribute);

// A value for programs: id, type, value (null when unknown or not answered), the
// enumeration's text, status and error when not answered; name and type name when asked
// (a single get), raw hexadecimal with --raw.
nlohmann::json ValueJson(const ntorsa::manager::Value& value,
                         const ntorsa::manager::AttributeInfo* attribute, bool with_name, bool raw);
nlohmann::json RowJson(const ntorsa::manager::Row& row, const ntorsa::manager::GroupInfo* group,
                       bool raw);
nlohmann::json KeyJson(const ntorsa::manager::Key& key);

// {"format_version": 1, "status": 266, "status_name": "row not found", "error": "..."};
// status null for a failure that has none (a bad command line).
nlohmann::json ErrorJson(const ntorsa::manager::Error& error);
nlohmann::json UsageErrorJson(const std::string& message);

nlohmann::json DeviceJson(const Device& device);
nlohmann::json EventJson(const ntorsa::manager::Event& event, const Device* device,
                         const std::string& event_type_name, bool raw);

// One document or one JSON line, with the format version first.
void WriteDocument(std::ostream& out, nlohmann::json document);
void WriteLine(std::ostream& out, nlohmann::json line);

// "17.2 GB" (powers of 1000, as drives are sold).
std::string Capacity(std::int64_t bytes);

}  // namespace dmictl
