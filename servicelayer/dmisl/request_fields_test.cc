/*
 * Tests the screening of request lines: the nesting scan on raw text, and the refusal of fields by
 * type and range. Both are driven by tables of cases, and a failing case prints its own line or
 * request.
 */
#include "servicelayer/dmisl/request_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace sl::dmisl {
namespace {

using nlohmann::json;

TEST(RequestFields, NestingIsCountedOutsideStringsOnly) {
  static const struct {
    std::string line;
    bool deeper;
  } cases[] = {
      {"{\"a\":[[1]]}", false},
      {"{\"a\":[[[1]]]}", true},
      {"{\"a\":\"[[[[[[\"}", false},         // brackets inside a string
      {"{\"a\":\"\\\"[[[[\"}", false},       // after an escaped quote, still inside
      {"{\"a\":[1],\"b\":[2],\"c\":[3]}", false},  // wide, not deep
  };
  // The limit is 3 and the outer object counts as one level: {"a":[[1]]} opens three and passes,
  // one more bracket makes four.
  for (const auto& c : cases) EXPECT_EQ(NestsDeeperThan(c.line, 3), c.deeper) << c.line;
  // A line this long shows that the scan counts without recursion; it returns at the 33rd bracket.
  EXPECT_TRUE(NestsDeeperThan(std::string(100000, '[') + std::string(100000, ']'), 32));
}

TEST(RequestFields, NumbersAreTakenOnlyWhenTheyFitExactly) {
  // One rule set serves all the cases, since a field that a request leaves out is not judged.
  static const FieldRule rules[] = {{"component", FieldKind::kId},
                                    {"groups", FieldKind::kIdList},
                                    {"from", FieldKind::kSequence},
                                    {"limit", FieldKind::kEventLimit},
                                    {"mode", FieldKind::kRowMode},
                                    {"key", FieldKind::kKeys},
                                    {"id", FieldKind::kRequestId}};
  static const struct {
    const char* request;
    const char* refused;  // the field named in the refusal, or "" when accepted
  } cases[] = {
      {R"({"component": 1, "groups": [1, 4294967295], "from": 0, "limit": 100000})", ""},
      {R"({"mode": "next", "key": [2, "a"], "id": "x"})", ""},
      {R"({"key": null, "id": null})", ""},
      {R"({"component": 4294967296})", "component"},
      {R"({"component": 4294967297})", "component"},
      {R"({"component": -1})", "component"},
      {R"({"component": 1.9})", "component"},
      {R"({"component": 1.0})", "component"},
      {R"({"component": "1"})", "component"},
      {R"({"component": true})", "component"},
      {R"({"groups": [1, 4294967301]})", "groups"},
      {R"({"groups": 1})", "groups"},
      {R"({"from": -5})", "from"},
      {R"({"limit": 100001})", "limit"},
      {R"({"mode": "last"})", "mode"},
      {R"({"key": [[1]]})", "key"},
      {R"({"key": {"a": 1}})", "key"},
      {R"({"id": [1]})", "id"},
  };
  for (const auto& c : cases) {
    auto refusal = FieldRefusal(json::parse(c.request), rules);
    // An empty name marks a request that must pass. The refusal in the message is dereferenced
    // only when the expectation fails, that is, when there is one to print.
    if (*c.refused == '\0') {
      EXPECT_FALSE(refusal) << c.request << ": " << *refusal;
    } else {
      ASSERT_TRUE(refusal) << c.request;
      // The name is sought with its quotes, as the message writes it, so the refusal must be about
      // this very field.
      EXPECT_NE(refusal->find(std::string("\"") + c.refused + "\""), std::string::npos) << *refusal;
    }
  }
}

}  // namespace
}  // namespace sl::dmisl
