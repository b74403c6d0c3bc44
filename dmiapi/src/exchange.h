// DMI's exchange with an instrumentation, run in the instrumentation's own process: one
// CiRequest at a time in a request block and a reply buffer that this side owns, so a whole
// row or table costs no socket round trip per attribute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace dmiapi {

using Bytes = std::vector<std::uint8_t>;

// A key attribute: its id and type from the MIF, and the key value the manager gave (raw,
// as it lies in a block), empty when none was given.
struct KeySlot {
  std::uint32_t attribute_id = 0;
  std::uint32_t data_type = 5;
  Bytes value;
};

struct ValueOut {
  std::uint32_t attribute_id = 0;
  std::uint32_t data_type = 0;
  std::uint32_t status = 0;  // 0: `raw` holds the value as the instrumentation placed it
  Bytes raw;
};

struct RowOut {
  std::uint32_t status = 0;      // of the key phase: 0 when the row was found
  std::vector<ValueOut> values;  // key attributes first, then the others in the order asked
};

struct SetItemIn {
  std::uint32_t group_id = 0;
  std::vector<Bytes> keys;  // raw key values
  std::uint32_t attribute_id = 0;
  Bytes value;  // raw new value
};

// The two buffers one instrumentation's requests live in. Their addresses stay put for the
// life of the exchange, so the handles that name them are few and stable.
struct ExchangeBuffers {
  static constexpr std::size_t kRequestSize = 16 * 1024;
  static constexpr std::size_t kReplySize = 64 * 1024;
  Bytes request = Bytes(kRequestSize);
  Bytes reply = Bytes(kReplySize);
};

// Delivers the request in `buffers.request` to the instrumentation and returns the status of
// its reply once the reply has come (or a Service Layer status when it cannot be delivered).
using DeliverRequest = std::function<std::uint32_t(std::uint8_t* request)>;

class Exchange {
 public:
  // `reply_callback` is the handle put in every request's ReplyCallback field.
  Exchange(std::uint32_t component_id, std::uint32_t reply_callback, ExchangeBuffers* buffers,
           DeliverRequest deliver);

  // GET_ATTRIBUTE of one attribute, with the keys given (none: the instrumentation's row 1).
  ValueOut GetAttribute(std::uint32_t group_id, const std::vector<KeySlot>& keys,
                        std::uint32_t attribute_id, std::uint32_t data_type);

  // One row: GET_ROW (by the keys' values), GET_FIRST_ROW or GET_NEXT_ROW (after the row
  // whose key the slots carry: that row is read first, so the instrumentation counts on from
  // it). `attributes` are the non-key attributes, each with its MIF type.
  RowOut GetRow(std::uint32_t command, std::uint32_t group_id, const std::vector<KeySlot>& keys,
                const std::vector<KeySlot>& attributes);

  // Every row, first to last. The walk ends at the first row that is not found (the end of
  // the table, status 0) or at another failure (its status). At most `max_rows` rows.
  std::uint32_t Walk(std::uint32_t group_id, const std::vector<KeySlot>& keys,
                     const std::vector<KeySlot>& attributes, std::size_t max_rows,
                     std::vector<RowOut>* rows);
  // The same, handing each row to `each` as soon as it is read.
  std::uint32_t Walk(std::uint32_t group_id, const std::vector<KeySlot>& keys,
                     const std::vector<KeySlot>& attributes, std::size_t max_rows,
                     const std::function<void(RowOut&&)>& each);

  // SET_ATTRIBUTE, RESERVE_ATTRIBUTE or RELEASE_ATTRIBUTE with one SetItem per item.
  std::uint32_t Set(std::uint32_t command, const std::vector<SetItemIn>& items);

 private:
  // Runs one row's exchange; `key_phase_only` stops after the key phase.
  RowOut RunRow(std::uint32_t command, std::uint32_t group_id, const std::vector<KeySlot>& keys,
                const std::vector<KeySlot>& attributes, bool key_phase_only);
  void ClearRequest(std::uint32_t command, std::uint32_t group_id);

  std::uint32_t component_id_;
  std::uint32_t reply_callback_;
  ExchangeBuffers* buffers_;
  DeliverRequest deliver_;
  std::size_t request_used_ = ExchangeBuffers::kRequestSize;  // bytes the last request wrote
};

}  // namespace dmiapi
