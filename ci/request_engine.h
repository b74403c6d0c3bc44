// The request engine's inner steps, shared by the get and set paths and their tests.
#pragma once

#include <cstdint>

#include "ci/block_view.h"
#include "kernel/ci_protocol.h"

struct CiContext;

constexpr double ROW_CACHE_LIFETIME = 60.0;

// The engine's resolved read request.
struct AttributeRequest {
  std::int32_t GroupId;
  std::uint32_t Key;
  std::int32_t AttributeId;
  std::int32_t FreeSpace;  // copy of ReplySpace
  BlockView ReplyBase;     // the reply buffer, from its start to its end
  BlockView HeaderSlot;    // where the ValueHeader or the KeyEntry goes, to its block's end
  bool KeyListForm;        // answer into a 12-byte KeyEntry instead of a ValueHeader
};

std::uint32_t ResolveKey(CiContext* context, AttributeRequest* request, std::uint32_t command);
std::uint32_t FillKeyEntry(CiContext* context, std::uint8_t* request,
                           AttributeRequest* attribute_request);
std::uint32_t FetchAttribute(CiContext* context, AttributeRequest* request);

struct SetRequest;
std::uint32_t ApplySetting(CiContext* context, const SetRequest* request);
