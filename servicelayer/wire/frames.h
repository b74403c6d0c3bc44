// The binary link between dmisl and an instrumentation's process, once the instrumentation
// has registered asking for it: length-prefixed frames that carry values as their raw bytes.
//
// A frame is a 32-bit little-endian length (of what follows), a one-byte type, then the
// payload: 32-bit little-endian words, 64-bit ids low word first, and byte strings as a
// 32-bit count followed by the bytes. dmisl sends one kExchange per manager request (a get,
// a row, a whole table walk or a set); the instrumentation answers with kRow frames (one per
// row, or the one value of a get) and one kEnd with the exchange's status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sl::wire {

using Bytes = std::vector<std::uint8_t>;

// No frame is longer; a longer length is refused before anything is buffered for it.
constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;

enum class FrameType : std::uint8_t { kExchange = 1, kRow = 2, kEnd = 3 };
enum class ExchangeKind : std::uint8_t { kGet = 1, kRow = 2, kWalk = 3, kSet = 4 };

// A key attribute or an asked attribute: its MIF id and type, and (keys) the value given,
// empty when none was.
struct SlotFrame {
  std::uint32_t id = 0;
  std::uint32_t type = 0;
  Bytes raw;
};

struct SetItemFrame {
  std::uint32_t group = 0;
  std::uint32_t attribute = 0;
  std::vector<Bytes> keys;
  Bytes raw;
};

struct ExchangeFrame {
  std::uint64_t xid = 0;
  ExchangeKind kind = ExchangeKind::kGet;
  std::uint32_t command = 0;  // row and set: the request code
  std::uint32_t group = 0;
  std::uint32_t max_rows = 0;  // walk
  std::vector<SlotFrame> keys;
  std::vector<SlotFrame> attributes;
  std::vector<SetItemFrame> items;  // set
};

struct ValueFrame {
  std::uint32_t id = 0;
  std::uint32_t type = 0;
  std::uint32_t status = 0;  // 0: `raw` holds the value
  Bytes raw;
};

struct RowFrame {
  std::uint64_t xid = 0;
  std::uint32_t status = 0;
  std::vector<ValueFrame> values;
};

struct EndFrame {
  std::uint64_t xid = 0;
  std::uint32_t status = 0;
};

// Each appends one whole frame to `out`.
void AppendFrame(const ExchangeFrame& frame, std::string* out);
void AppendFrame(const RowFrame& frame, std::string* out);
void AppendFrame(const EndFrame& frame, std::string* out);

// The first frame of `buffer`: kFrame with its type and payload and the bytes it took,
// kPartial when more bytes must come first, kMalformed (with `why`) when the length or type
// cannot be a frame: the link cannot be read past it.
enum class Split { kFrame, kPartial, kMalformed };
Split SplitFrame(std::string_view buffer, FrameType* type, std::string_view* payload,
                 std::size_t* taken, std::string* why);

// Payload decoders; nullopt, with `why`, when the payload is short, long or inconsistent.
std::optional<ExchangeFrame> ParseExchange(std::string_view payload, std::string* why);
std::optional<RowFrame> ParseRow(std::string_view payload, std::string* why);
std::optional<EndFrame> ParseEnd(std::string_view payload, std::string* why);

}  // namespace sl::wire
