// A manager's request line as dmisl decodes it before any socket work: the nesting bound,
// the JSON parse, the field rules, the plan against the component's MIF, and the reply an
// instrumentation's answer (the input's second line) turns into. Every reply must print; the
// answer's decoding may refuse it (the daemon catches that) but never crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/varorsa_fuzz.h"
#include "servicelayer/dmisl/request_fields.h"
#include "servicelayer/dmisl/routing.h"

namespace {

using fuzz::Print;
using fuzz::Varorsa;

using nlohmann::json;
using K = sl::dmisl::FieldKind;

const sl::dmisl::FieldRule kExchangeReply[] = {{"xid", K::kSequence}, {"status", K::kId}};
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
  std::string_view answer_line =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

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
  Print(plan.exchange);
  // An answer reaches the plan as the daemon hands it over: an object that passed the
  // exchange reply's rules; what the plan throws on a malformed one fails that request alone.
  auto answer = Decode(answer_line);
  if (!answer || !answer->is_object() || sl::dmisl::FieldRefusal(*answer, kEnvelope) ||
      sl::dmisl::FieldRefusal(*answer, kExchangeReply) || !plan.finish) {
    return 0;
  }
  std::string why;
  auto decoded = sl::dmisl::AnswerOfJson(*answer, &why);
  if (!decoded) return 0;
  try {
    Print(plan.finish(*decoded));
  } catch (const std::exception&) {
  }
  return 0;
}
