/*
 * Turns exchange, row and end messages into binary frames and back. A frame is a little-endian
 * length word, a type byte and the payload; the length counts the type byte but not itself.
 * AppendFrame writes through a Writer, which fills in the length when it is destroyed. On the
 * receiving side SplitFrame cuts one frame off a buffer, and the parser matching its type reads
 * the payload through a Reader that remembers its first failure. Each AppendFrame and its parser
 * must keep the same field order, as nothing in the payload names a field.
 */
#include "servicelayer/wire/frames.h"

#include <cstring>

namespace sl::wire {
namespace {

constexpr std::size_t kHeadBytes = 5;  // length word and type byte

class Writer {
 public:
  // Remembers an offset, not a pointer, because appending may move the string's storage. Frames
  // already in `out` stay untouched, so several can be gathered for one write.
  explicit Writer(std::string* out, FrameType type) : out_(out), start_(out->size()) {
    Word(0);  // the length, filled in at the end
    out_->push_back(static_cast<char>(type));
  }
  // The length is known only now, so the string must outlive the Writer and nothing else may
  // append to it in between. An end frame has 8 + 4 payload bytes and a type byte: length 13, 17
  // bytes in all.
  ~Writer() {
    auto length = static_cast<std::uint32_t>(out_->size() - start_ - 4);
    for (int i = 0; i < 4; ++i) (*out_)[start_ + i] = static_cast<char>(length >> (8 * i));
  }
  void Byte(std::uint8_t value) { out_->push_back(static_cast<char>(value)); }
  // Lowest byte first whatever the machine's own order: 0x0102 is written as 02 01 00 00.
  void Word(std::uint32_t value) {
    char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    out_->append(bytes, 4);
  }
  void Long(std::uint64_t value) {
    Word(static_cast<std::uint32_t>(value));
    Word(static_cast<std::uint32_t>(value >> 32));
  }
  void Counted(const Bytes& bytes) {
    Word(static_cast<std::uint32_t>(bytes.size()));
    out_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

 private:
  std::string* out_;
  std::size_t start_;
};

// Reads a payload front to back; any read past its end fails the whole parse.
class Reader {
 public:
  explicit Reader(std::string_view payload) : data_(payload) {}
  bool Byte(std::uint8_t* value) {
    // at_ moves only after a check and so never passes the end, which keeps this subtraction from
    // wrapping around.
    if (data_.size() - at_ < 1) return Fail("ends inside a byte");
    *value = static_cast<std::uint8_t>(data_[at_++]);
    return true;
  }
  bool Word(std::uint32_t* value) {
    if (data_.size() - at_ < 4) return Fail("ends inside a word");
    std::uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
      result |= std::uint32_t{static_cast<std::uint8_t>(data_[at_ + i])} << (8 * i);
    }
    at_ += 4;
    *value = result;
    return true;
  }
  bool Long(std::uint64_t* value) {
    std::uint32_t low = 0, high = 0;
    if (!Word(&low) || !Word(&high)) return false;
    *value = (std::uint64_t{high} << 32) | low;
    return true;
  }
  bool Counted(Bytes* bytes) {
    std::uint32_t count = 0;
    if (!Word(&count)) return false;
    // Compared with what is left before anything is copied, so a false count cannot cause a large
    // allocation.
    if (count > data_.size() - at_) return Fail("a byte string is longer than the frame");
    bytes->assign(data_.begin() + at_, data_.begin() + at_ + count);
    at_ += count;
    return true;
  }
  // A count of entries that each take at least `entry_bytes`: one that cannot fit in what is
  // left is refused before anything is reserved for it.
  bool Count(std::uint32_t* count, std::size_t entry_bytes) {
    if (!Word(count)) return false;
    // With entries of 12 bytes, a count of 3 needs 36 bytes left; with 35 it is refused.
    if (std::size_t{*count} * entry_bytes > data_.size() - at_) {
      return Fail("a count is larger than the frame can hold");
    }
    return true;
  }
  bool Done() {
    if (failed_) return false;
    // Leftover bytes mean that the two sides disagree about the layout, so they fail the parse as
    // a short payload does.
    if (at_ != data_.size()) return Fail("has bytes after its last field");
    return true;
  }
  const std::string& why() const { return why_; }

 private:
  bool Fail(const char* why) {
    // The first failure is the cause, so a later one does not replace its text.
    if (!failed_) why_ = std::string("the frame ") + why;
    failed_ = true;
    return false;
  }
  std::string_view data_;
  std::size_t at_ = 0;
  bool failed_ = false;
  std::string why_;
};

bool ReadSlots(Reader& in, std::vector<SlotFrame>* slots) {
  std::uint32_t count = 0;
  // 12 is the smallest slot: id, type and the count word of an empty byte string.
  if (!in.Count(&count, 12)) return false;
  slots->resize(count);
  for (SlotFrame& slot : *slots) {
    if (!in.Word(&slot.id) || !in.Word(&slot.type) || !in.Counted(&slot.raw)) return false;
  }
  return true;
}

void WriteSlots(Writer& out, const std::vector<SlotFrame>& slots) {
  out.Word(static_cast<std::uint32_t>(slots.size()));
  for (const SlotFrame& slot : slots) {
    out.Word(slot.id);
    out.Word(slot.type);
    out.Counted(slot.raw);
  }
}

// The common end of the parsers: a frame is handed out only if each field was read and the payload
// is used up; otherwise `why` gets the Reader's reason.
template <class T>
std::optional<T> Finish(Reader& in, bool read, T frame, std::string* why) {
  if (read && in.Done()) return frame;
  *why = in.why();
  return std::nullopt;
}

}  // namespace

void AppendFrame(const ExchangeFrame& frame, std::string* out) {
  Writer w(out, FrameType::kExchange);
  w.Long(frame.xid);
  w.Byte(static_cast<std::uint8_t>(frame.kind));
  w.Word(frame.command);
  w.Word(frame.group);
  w.Word(frame.max_rows);
  WriteSlots(w, frame.keys);
  WriteSlots(w, frame.attributes);
  w.Word(static_cast<std::uint32_t>(frame.items.size()));
  for (const SetItemFrame& item : frame.items) {
    w.Word(item.group);
    w.Word(item.attribute);
    // The keys carry only their bytes here, without the id and type that WriteSlots gives each
    // slot.
    w.Word(static_cast<std::uint32_t>(item.keys.size()));
    for (const Bytes& key : item.keys) w.Counted(key);
    w.Counted(item.raw);
  }
}

void AppendFrame(const RowFrame& frame, std::string* out) {
  Writer w(out, FrameType::kRow);
  w.Long(frame.xid);
  w.Word(frame.status);
  w.Word(static_cast<std::uint32_t>(frame.values.size()));
  for (const ValueFrame& value : frame.values) {
    w.Word(value.id);
    w.Word(value.type);
    w.Word(value.status);
    w.Counted(value.raw);
  }
}

void AppendFrame(const EndFrame& frame, std::string* out) {
  Writer w(out, FrameType::kEnd);
  w.Long(frame.xid);
  w.Word(frame.status);
}

Split SplitFrame(std::string_view buffer, FrameType* type, std::string_view* payload,
                 std::size_t* taken, std::string* why) {
  // Too few bytes is no error: the caller keeps the buffer and tries again with more. The outputs
  // are set only for a whole frame.
  if (buffer.size() < 4) return Split::kPartial;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    length |= std::uint32_t{static_cast<std::uint8_t>(buffer[i])} << (8 * i);
  }
  // Judged as soon as the word is there, so the caller does not wait for a frame that will be
  // refused. The lower bound of 1 covers the type byte and keeps `length - 1` below from wrapping.
  if (length < 1 || length > kMaxFrameBytes) {
    *why = "a frame of " + std::to_string(length) + " bytes (at most " +
           std::to_string(kMaxFrameBytes) + ")";
    return Split::kMalformed;
  }
  if (buffer.size() < kHeadBytes) return Split::kPartial;
  auto kind = static_cast<std::uint8_t>(buffer[4]);
  if (kind < 1 || kind > 3) {
    *why = "a frame of unknown type " + std::to_string(kind);
    return Split::kMalformed;
  }
  // For length 13 this needs 17 bytes in the buffer; the payload is then the 12 bytes from offset
  // 5, and `taken` is 17.
  if (buffer.size() - 4 < length) return Split::kPartial;
  *type = static_cast<FrameType>(kind);
  *payload = buffer.substr(kHeadBytes, length - 1);
  *taken = 4 + std::size_t{length};
  return Split::kFrame;
}

std::optional<ExchangeFrame> ParseExchange(std::string_view payload, std::string* why) {
  Reader in(payload);
  ExchangeFrame frame;
  std::uint8_t kind = 0;
  std::uint32_t items = 0;
  // The chain stops at the first field that fails. An item takes at least 16 bytes: group,
  // attribute, key count and the count word of its raw value.
  bool read = in.Long(&frame.xid) && in.Byte(&kind) && in.Word(&frame.command) &&
              in.Word(&frame.group) && in.Word(&frame.max_rows) && ReadSlots(in, &frame.keys) &&
              ReadSlots(in, &frame.attributes) && in.Count(&items, 16);
  // Tested only after a complete read, since `kind` is still 0 when the payload ended early and
  // the Reader's reason is the right one then.
  if (read && (kind < 1 || kind > 4)) {
    *why = "an exchange of unknown kind " + std::to_string(kind);
    return std::nullopt;
  }
  frame.kind = static_cast<ExchangeKind>(kind);
  if (read) frame.items.resize(items);
  for (std::uint32_t i = 0; read && i < items; ++i) {
    SetItemFrame& item = frame.items[i];
    std::uint32_t keys = 0;
    // A key may be empty but still has its count word, hence at least 4 bytes each.
    read = in.Word(&item.group) && in.Word(&item.attribute) && in.Count(&keys, 4);
    if (read) item.keys.resize(keys);
    for (std::uint32_t k = 0; read && k < keys; ++k) read = in.Counted(&item.keys[k]);
    read = read && in.Counted(&item.raw);
  }
  return Finish(in, read, std::move(frame), why);
}

std::optional<RowFrame> ParseRow(std::string_view payload, std::string* why) {
  Reader in(payload);
  RowFrame frame;
  std::uint32_t count = 0;
  // A value takes at least 16 bytes: id, type, status and the count word of its raw bytes. A count
  // of 0 is valid and gives a row without values.
  bool read = in.Long(&frame.xid) && in.Word(&frame.status) && in.Count(&count, 16);
  if (read) frame.values.resize(count);
  for (std::uint32_t i = 0; read && i < count; ++i) {
    ValueFrame& value = frame.values[i];
    read = in.Word(&value.id) && in.Word(&value.type) && in.Word(&value.status) &&
           in.Counted(&value.raw);
  }
  return Finish(in, read, std::move(frame), why);
}

std::optional<EndFrame> ParseEnd(std::string_view payload, std::string* why) {
  Reader in(payload);
  EndFrame frame;
  bool read = in.Long(&frame.xid) && in.Word(&frame.status);
  return Finish(in, read, frame, why);
}

}  // namespace sl::wire
