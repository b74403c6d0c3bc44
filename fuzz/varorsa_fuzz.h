// What the fuzzers that plan requests against varorsa.mif share: the component, parsed once,
// and a print of every reply they make, since a reply that cannot print is a fault too.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "servicelayer/store/mif_parser.h"

#ifndef NTORSA_VARORSA_MIF
#error "define NTORSA_VARORSA_MIF, the path of varorsa.mif"
#endif

namespace fuzz {

inline std::shared_ptr<const sl::Component> Varorsa() {
  static std::shared_ptr<const sl::Component> component = [] {
    auto parsed = sl::ParseMifFile(NTORSA_VARORSA_MIF);
    if (!parsed) __builtin_trap();
    return std::make_shared<const sl::Component>(std::move(parsed).value());
  }();
  return component;
}

inline void Print(const nlohmann::json& reply) {
  (void)reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace fuzz
