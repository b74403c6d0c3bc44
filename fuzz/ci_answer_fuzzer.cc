// What an instrumentation sends back over the binary link, as dmisl takes it: frames split
// and decoded, each row checked against the request's plan and the MIF types, and the reply
// each way makes (the get's straight line, the document, the binary table rows). The first
// three bytes choose the request (the kind, a group and an attribute of varorsa.mif); the
// rest are the frames. Every frame that decodes must encode to the same bytes, and every
// part of binary rows dmisl makes must read back whole.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/varorsa_fuzz.h"
#include "servicelayer/dmisl/link_answer.h"
#include "servicelayer/dmisl/routing.h"
#include "servicelayer/dmisl/table_stream.h"
#include "servicelayer/wire/frames.h"
#include "servicelayer/wire/table_rows.h"

namespace {

using fuzz::Print;
using fuzz::Varorsa;

using nlohmann::json;
namespace wire = sl::wire;

// A frame that decoded says exactly what its bytes said.
template <class Frame>
void MustEncodeAs(const Frame& frame, std::string_view bytes) {
  std::string again;
  wire::AppendFrame(frame, &again);
  if (again != bytes) __builtin_trap();
}

// The request the selector bytes name: get, row (first), table, table in binary rows.
json RequestOf(const sl::Component& component, std::uint8_t op, std::uint8_t group_pick,
               std::uint8_t attribute_pick) {
  const sl::Group& group = component.groups[group_pick % component.groups.size()];
  std::int32_t attribute =
      group.attributes.empty() ? 1 : group.attributes[attribute_pick % group.attributes.size()].id;
  static const char* const kOps[] = {"get", "row", "table", "table"};
  json request = {{"op", kOps[op % 4]}, {"component", 1}, {"group", group.id}};
  if (op % 4 == 0) request["attribute"] = attribute;
  if (op % 4 == 1) request["mode"] = "first";
  return request;
}

void Finish(const sl::dmisl::Plan& plan, sl::dmisl::CiAnswer& answer) {
  try {
    sl::dmisl::Finished done = plan.finish(answer, json(1), true);
    if (done.line.empty()) {
      Print(done.reply);
    } else if (json::parse(done.line, nullptr, false).is_discarded()) {
      __builtin_trap();
    }
  } catch (const std::exception&) {
    // The daemon catches what a plan throws and fails that request alone.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  auto component = Varorsa();
  json request = RequestOf(*component, data[0], data[1], data[2]);
  sl::dmisl::Plan plan = sl::dmisl::PlanRequest(component, request);
  if (!plan.to_ci) return 0;
  std::unique_ptr<sl::dmisl::TableStream> stream;
  if (data[0] % 4 == 3) {
    stream = std::make_unique<sl::dmisl::TableStream>(
        component, component->FindGroup(plan.group_id), (data[0] & 0x80) != 0);
  }
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  sl::dmisl::CiAnswer answer;
  answer.instrumentation = "instrumentation 1 of component 1";
  std::size_t rows = 0;
  std::size_t held = 0;
  while (!rest.empty()) {
    wire::FrameType type;
    std::string_view payload;
    std::size_t taken = 0;
    std::string why;
    if (wire::SplitFrame(rest, &type, &payload, &taken, &why) != wire::Split::kFrame) break;
    std::string_view frame_bytes = rest.substr(0, taken);
    rest.remove_prefix(taken);
    if (type == wire::FrameType::kExchange) {
      // Only dmisl sends these; dmiapi decodes them.
      if (auto exchange = wire::ParseExchange(payload, &why)) MustEncodeAs(*exchange, frame_bytes);
      continue;
    }
    if (type == wire::FrameType::kEnd) {
      auto end = wire::ParseEnd(payload, &why);
      if (!end) break;
      MustEncodeAs(*end, frame_bytes);
      answer.status = end->status;
      Finish(plan, answer);
      break;
    }
    auto row = wire::ParseRow(payload, &why);
    if (!row) break;
    MustEncodeAs(*row, frame_bytes);
    // The daemon's bounds: no more rows than asked, no more bytes held than one line takes.
    if (++rows > plan.max_rows) break;
    if (stream) {
      stream->Add(sl::dmisl::CiRowOf(std::move(*row)), answer.instrumentation);
      continue;
    }
    held += payload.size();
    if (held > sl::dmisl::kMaxHeldAnswerBytes) break;
    answer.rows.push_back(sl::dmisl::CiRowOf(std::move(*row)));
  }
  if (stream) {
    std::size_t made = stream->rows();
    std::string part = stream->TakePart();
    wire::TableRowsReader reader(part);
    wire::TableRow row;
    std::size_t read = 0;
    while (reader.Next(&row)) ++read;
    if (reader.failed() || read != made) __builtin_trap();
  }
  return 0;
}
