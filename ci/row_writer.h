// Writes a row handler's values into the row cache's RowData at the places the group's
// layout gives, each clipped to its attribute's Size.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "ci/block_view.h"
#include "ci/engine.h"
#include "ci/group_table.h"
#include "kernel/service_state.h"

class RowWriter {
 public:
  RowWriter(CiContext* context, std::int32_t group)
      : row_(context->RowCache->RowData), layout_(GroupTable[group].Layout) {}

  void Integer(std::uint32_t attribute, std::uint32_t value) {
    if (std::uint8_t* field = Field(attribute, 4)) StoreLe32(field, value);
  }
  // Low 32-bit word first.
  void Integer64(std::uint32_t attribute, std::uint64_t value) {
    if (std::uint8_t* field = Field(attribute, 8)) {
      StoreLe32(field, static_cast<std::uint32_t>(value));
      StoreLe32(field + 4, static_cast<std::uint32_t>(value >> 32));
    }
  }
  // A display string: its count, then the characters, cut to what the field holds.
  void Text(std::uint32_t attribute, std::string_view text) {
    Characters(attribute, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  void Characters(std::uint32_t attribute, const std::uint8_t* characters, std::size_t count) {
    std::uint8_t* field = Field(attribute, 4);
    if (field == nullptr) return;
    const std::size_t room = layout_[attribute].Size - 4;
    if (count > room) count = room;
    StoreLe32(field, static_cast<std::uint32_t>(count));
    if (count != 0) std::memcpy(field + 4, characters, count);
  }

 private:
  std::uint8_t* Field(std::uint32_t attribute, std::uint32_t least_size) const {
    if (attribute < 1 || attribute > AttributeCount(layout_)) return nullptr;
    if (layout_[attribute].Size < least_size) return nullptr;
    return row_ + AttributeOffset(layout_, attribute);
  }

  std::uint8_t* row_;
  const AttributeLayout* layout_;
};
