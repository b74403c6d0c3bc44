// An instrumentation that answers DMI's requests from a fixed table, the way a real one
// answers from its own data: the row protocol with its key slots and the one-row memory that
// GET_NEXT_ROW counts on from. Tests and the trivial CI program drive dmiapi with it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sl::testing {

using Bytes = std::vector<std::uint8_t>;

struct FixedValue {
  std::uint32_t data_type = 5;
  Bytes raw;
};

Bytes Integer(std::int32_t value);
Bytes Integer64(std::int64_t value);
Bytes DisplayString(const std::string& text);

// A 452-byte event indication of a predicted failure of device `device`, laid out as the
// service lays it out, its completion routine given as a handle.
Bytes SampleIndication(std::uint32_t component, std::uint32_t device, std::uint32_t severity,
                       std::uint32_t completion);

class FixedTableCi {
 public:
  // A small picture of the component: group 1 (one row), group 5 (three devices, or as many
  // as asked), group 15 (a prediction control row per device, attributes 2 to 4 settable).
  static FixedTableCi Sample(std::int32_t devices = 3);

  // Rows of a group by key; the key attribute is attribute 1 unless given.
  void AddRow(std::uint32_t group, std::uint32_t key, std::map<std::uint32_t, FixedValue> values);

  // Answers one CiRequest in place and returns the status its reply carries. Every offset is
  // checked against DmiBlockExtent, as the real engine does.
  std::uint32_t Answer(std::uint8_t* request);

  // The value of a row's attribute now (after sets), for checks.
  const FixedValue* Value(std::uint32_t group, std::uint32_t key, std::uint32_t attribute) const;

  // When set, the value offset written in replies is this (a faulty instrumentation).
  void set_bad_offset(std::uint32_t offset) { bad_offset_ = offset; }

 private:
  std::uint32_t Place(std::uint8_t* reply, std::uint32_t space, const FixedValue& value,
                      std::uint32_t overhead, std::uint32_t* offset);

  std::map<std::uint32_t, std::map<std::uint32_t, std::map<std::uint32_t, FixedValue>>> groups_;
  std::uint32_t cached_group_ = 0;
  std::uint32_t cached_key_ = 0;
  std::uint32_t bad_offset_ = 0;
};

}  // namespace sl::testing
