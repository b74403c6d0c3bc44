// Writes the seed corpora of the ci_answer and manager_reply fuzzers with the system's own
// encoders (frames as dmiapi writes them, replies as dmisl makes them), into
// <folder>/ci_answer and <folder>/manager_reply:
//   fuzz_make_seeds fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "servicelayer/dmisl/manager_reply.h"
#include "servicelayer/dmisl/routing.h"
#include "servicelayer/dmisl/table_stream.h"
#include "servicelayer/store/mif_parser.h"
#include "servicelayer/wire/frames.h"

namespace {

namespace fs = std::filesystem;
namespace wire = sl::wire;
using nlohmann::json;

// Creates missing folders and replaces a file of the same name, so the tool can be run again over
// an old corpus. Binary mode keeps newline bytes in the frames unchanged.
void Write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// A sound value of the attribute's type, `seed` making it differ from row to row.
wire::Bytes ValueOf(const sl::Attribute& attribute, std::uint32_t seed) {
  // Low byte first: 0x01020304 becomes 04 03 02 01.
  auto word = [](std::uint32_t value) {
    return wire::Bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                       static_cast<std::uint8_t>(value >> 16),
                       static_cast<std::uint8_t>(value >> 24)};
  };
  switch (attribute.type) {
    // The seed fills the low word and zeros the high one: 7 gives 07 and seven zero bytes.
    case sl::DataType::kInteger64:
    case sl::DataType::kCounter64: {
      wire::Bytes raw = word(seed);
      raw.resize(8, 0);
      return raw;
    }
    // A 4-byte count, then the text without a terminator: seed 7 gives 03 00 00 00 and "VN7".
    case sl::DataType::kDisplayString:
    case sl::DataType::kOctetString: {
      std::string text = "VN" + std::to_string(seed);
      wire::Bytes raw = word(static_cast<std::uint32_t>(text.size()));
      raw.insert(raw.end(), text.begin(), text.end());
      return raw;
    }
    // The text has 25 characters and is padded with 7 zero bytes to 32. The seed is not used, so
    // dates are the same in every row.
    case sl::DataType::kDate: {
      std::string text = "20261220105610.000000+000";
      wire::Bytes raw(text.begin(), text.end());
      raw.resize(32, 0);
      return raw;
    }
    default:
      return word(seed);
  }
}

// Takes only the attributes whose value comes from the instrumentation, in the group's order, and
// gives each the same seed.
wire::RowFrame RowOf(const sl::Group& group, std::uint32_t seed) {
  wire::RowFrame row{1, 0, {}};
  for (const sl::Attribute& attribute : group.attributes) {
    if (attribute.value.kind != sl::ValueKind::kInstrumented) continue;
    row.values.push_back({static_cast<std::uint32_t>(attribute.id),
                          static_cast<std::uint32_t>(attribute.type), 0,
                          ValueOf(attribute, seed)});
  }
  return row;
}

// The fuzzer picks a group by its position, not its id, so a seed holds only for the order of
// groups in this MIF; if that changes, the seeds must be made again. An unknown id falls back to
// the first group.
std::size_t IndexOfGroup(const sl::Component& component, std::int32_t id) {
  for (std::size_t i = 0; i < component.groups.size(); ++i) {
    if (component.groups[i].id == id) return i;
  }
  return 0;
}

// The same translation for an attribute within its group, with the same fallback to 0.
std::size_t IndexOfAttribute(const sl::Group& group, std::int32_t id) {
  for (std::size_t i = 0; i < group.attributes.size(); ++i) {
    if (group.attributes[i].id == id) return i;
  }
  return 0;
}

// The three bytes the fuzzer takes off the front before it reads frames. The braces build a string
// of exactly three characters, zero bytes included. An index must stay below 256, or the cast
// drops its high bits and 256 would select 0.
std::string Selector(std::uint8_t op, std::size_t group, std::size_t attribute) {
  return {static_cast<char>(op), static_cast<char>(group), static_cast<char>(attribute)};
}

// Each seed is a selector, then frames, then the shared end frame, at which the fuzzer finishes
// the plan. The MIF must define groups 5 and 15, as both lookups are dereferenced unchecked.
void CiAnswerSeeds(const sl::Component& component, const fs::path& folder) {
  const sl::Group& devices = *component.FindGroup(5);
  const sl::Group& control = *component.FindGroup(15);
  std::size_t g5 = IndexOfGroup(component, 5), g15 = IndexOfGroup(component, 15);
  std::string end;
  wire::AppendFrame(wire::EndFrame{1, 0}, &end);

  std::string get = Selector(0, g5, IndexOfAttribute(devices, 8));
  wire::AppendFrame(wire::RowFrame{1, 0, {{8, 6, 0, ValueOf(*devices.FindAttribute(8), 7)}}},
                    &get);
  Write(folder / "get_capacity", get + end);

  std::string odd = Selector(0, g5, IndexOfAttribute(devices, 8));
  // Three bytes, where ValueOf never makes fewer than four. The frame itself is well formed, so
  // the odd length gets past decoding to the check of the value.
  wire::AppendFrame(wire::RowFrame{1, 0, {{8, 6, 0, {1, 2, 3}}}}, &odd);
  Write(folder / "get_odd_length", odd + end);

  std::string row = Selector(1, g5, 0);
  wire::AppendFrame(RowOf(devices, 2), &row);
  Write(folder / "row_first", row + end);

  // 0x80 | 3 is 0x83, which modulo 4 is 3, a table in binary rows; the high bit sets the flag the
  // fuzzer passes to its TableStream.
  std::string walk = Selector(0x80 | 3, g5, 0);
  for (std::uint32_t key = 1; key <= 3; ++key) wire::AppendFrame(RowOf(devices, key), &walk);
  Write(folder / "walk_binary_raw", walk + end);

  // Kind 2 is a table without the stream: the fuzzer holds its rows in the answer until the end
  // frame.
  std::string table = Selector(2, g15, 0);
  for (std::uint32_t key = 1; key <= 2; ++key) wire::AppendFrame(RowOf(control, key), &table);
  Write(folder / "walk_whole", table + end);

  // The fuzzer decodes an exchange frame, encodes it again and moves on, so this request reaches
  // its end frame with no rows.
  std::string exchange = Selector(2, g5, 0);
  wire::ExchangeFrame frame{1, wire::ExchangeKind::kSet, 4, 15, 0, {{1, 5, {2, 0, 0, 0}}}, {},
                            {{15, 4, {{2, 0, 0, 0}}, {30, 0, 0, 0}}}};
  wire::AppendFrame(frame, &exchange);
  Write(folder / "exchange_set", exchange + end);
}

// dump() without indentation escapes newlines inside strings, so the first newline in the file is
// the end of the reply, where the fuzzer splits its input.
std::string Line(const json& reply) { return reply.dump() + "\n"; }

void ManagerReplySeeds(const std::shared_ptr<const sl::Component>& component,
                       const fs::path& folder) {
  Write(folder / "greeting", Line({{"protocol", 1}, {"server", "dmisl"}}));
  json model = sl::dmisl::ComponentJson(*component);
  model["id"] = 1;
  // Two groups are model enough: the seed stays small.
  json groups = json::array();
  for (const json& group : model["groups"]) {
    if (group["id"] == 1 || group["id"] == 5) groups.push_back(group);
  }
  model["groups"] = groups;
  Write(folder / "component", Line({{"id", 1}, {"status", 0}, {"component", model},
                                    {"instrumented_groups", {1, 5, 15}}}));
  // Index 1 exists only when the filter above kept both groups; it is group 5 as long as group 1
  // comes first in the model.
  Write(folder / "group",
        Line({{"id", 2}, {"status", 0}, {"group", model["groups"][1]}}));
  Write(folder / "components",
        Line({{"id", 3}, {"status", 0},
              {"components", {{{"id", 1}, {"name", component->name}, {"source", "c:\\dmi"},
                               {"installed_at", 1797000000}, {"instrumented_groups", {5}}}}}}));
  Write(folder / "refusal", Line({{"id", 4}, {"status", 266}, {"error", "row not found"}}));
  Write(folder / "events",
        Line({{"id", 5}, {"status", 0},
              {"events", {{{"sequence", 1}, {"time_ms", 1797000000000}, {"component", 1},
                           {"row_key", 3}, {"severity", 2}, {"severity_name", "critical"},
                           {"event_type", 1}, {"associated_group", "VARNELL|Storage Devices|001"},
                           {"event_class", "EventGeneration|VARNELL^^Storage Devices|001"},
                           {"raw", "0a0b"}}}}}));

  // A get and a row as dmisl answers them.
  const sl::Group& devices = *component->FindGroup(5);
  sl::dmisl::Plan get = sl::dmisl::PlanRequest(
      component, {{"op", "get"}, {"group", 5}, {"key", {2}}, {"attribute", 8}});
  sl::dmisl::CiAnswer answer;
  answer.rows.push_back({0, {{8, 6, 0, ValueOf(*devices.FindAttribute(8), 9)}}});
  // finish gives either a ready line or a JSON reply; with no line there is nothing to write here.
  std::string line = get.finish(answer, json(6), true).line;
  if (!line.empty()) Write(folder / "get", line);
  sl::dmisl::Plan row =
      sl::dmisl::PlanRequest(component, {{"op", "row"}, {"group", 5}, {"mode", "first"}});
  // The answer is used again, so the get's row must go first or the row plan would be given two.
  answer.rows.clear();
  wire::RowFrame frame = RowOf(devices, 4);
  sl::dmisl::CiRow ci_row{0, {}};
  for (wire::ValueFrame& value : frame.values) {
    ci_row.values.push_back({value.id, value.type, 0, value.raw});
  }
  answer.rows.push_back(ci_row);
  json row_reply = row.finish(answer, json(), true).reply;
  sl::dmisl::CompactValues(&row_reply, true);
  row_reply["id"] = 7;
  Write(folder / "row", Line(row_reply));

  // A part of a binary walk: its line, then its rows.
  sl::dmisl::TableStream stream(component, &devices, true);
  // The rows are copies of ci_row that differ in the first value alone, set to 1, 2 and 3. This
  // relies on attribute 1 being the group's first instrumented one.
  for (std::uint32_t key = 1; key <= 3; ++key) {
    sl::dmisl::CiRow walked = ci_row;
    walked.values[0].raw = ValueOf(*devices.FindAttribute(1), key);
    stream.Add(std::move(walked), "seeds");
  }
  // Taken before the line is built, because the line announces the part's size in "bytes".
  std::string part = stream.TakePart();
  Write(folder / "walk_part",
        Line({{"id", 8}, {"status", 0}, {"more", true}, {"bytes", part.size()}}) + part);
}

}  // namespace

// Exits with 2 on a wrong argument count and 1 when the MIF cannot be parsed, in both cases before
// anything is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS_FOLDER\n");
    return 2;
  }
  auto parsed = sl::ParseMifFile(NTORSA_VARORSA_MIF);
  if (!parsed) {
    std::fprintf(stderr, "fuzz_make_seeds: %s\n", parsed.error().ToString().c_str());
    return 1;
  }
  auto component = std::make_shared<const sl::Component>(std::move(parsed).value());
  fs::path folder = argv[1];
  CiAnswerSeeds(*component, folder / "ci_answer");
  ManagerReplySeeds(component, folder / "manager_reply");
  return 0;
}
