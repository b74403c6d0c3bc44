// A manager's request line as dmisl decodes it before any socket work: the nesting bound,
// the JSON parse, the field rules and the plan against the component's MIF. Every reply must
// print, and every exchange planned must read back as the frame it was written as (what the
// instrumentation answers is ci_answer's to fuzz).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/varorsa_fuzz.h"
#include "servicelayer/dmisl/request_fields.h"
#include "servicelayer/dmisl/routing.h"
#include "servicelayer/wire/frames.h"

namespace {

using fuzz::Print;
using fuzz::Varorsa;

using nlohmann::json;
namespace wire = sl::wire;
using K = sl::dmisl::FieldKind;

const sl::dmisl::FieldRule kEnvelope[] = {{"op", K::kText}, {"id", K::kRequestId}};
const sl::dmisl::FieldRule kAddressed[] = {{"component", K::kId}, {"group", K::kId},
                                           {"attribute", K::kId}, {"key", K::kKeys},
                                           {"mode", K::kRowMode}, {"value", K::kScalar}};

// As the daemon reads a line: nullopt when it is refused before any handler.
std::optional<json> Decode(std::string_view line) {
  if (sl::dmisl::NestsDeeperThan(line, sl::dmisl::kMaxRequestDepth)) return std::nullopt;
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view line = input.substr(0, newline);

  auto request = Decode(line);
  if (!request || !request->is_object()) return 0;
  if (sl::dmisl::FieldRefusal(*request, kEnvelope)) return 0;
  if (auto refusal = sl::dmisl::FieldRefusal(*request, kAddressed)) {
    (void)refusal->size();
    return 0;
  }
  (void)sl::dmisl::NumberField(*request, "component");
  sl::dmisl::Plan plan = sl::dmisl::PlanRequest(Varorsa(), *request);
  if (!plan.to_ci) {
    Print(plan.reply);
    return 0;
  }
  std::string bytes;
  wire::AppendFrame(plan.exchange, &bytes);
  wire::FrameType type;
  std::string_view payload;
  std::size_t taken = 0;
  std::string why;
  if (wire::SplitFrame(bytes, &type, &payload, &taken, &why) != wire::Split::kFrame ||
      taken != bytes.size() || type != wire::FrameType::kExchange) {
    __builtin_trap();
  }
  auto again = wire::ParseExchange(payload, &why);
  if (!again) __builtin_trap();
  std::string rewritten;
  wire::AppendFrame(*again, &rewritten);
  if (rewritten != bytes) __builtin_trap();
  return 0;
}
