#include "ci/testing/fake_service_layer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ci/engine.h"
#include "ci/group_table.h"
#include "ci/nt_cmds/nt_cmds.h"
#include "ci/request_engine.h"
#include "inventory/discovery.h"

namespace {

FakeServiceLayer* current_layer = nullptr;

struct BlockRecord {
  std::uint8_t* Base;
  std::size_t Size;
};
std::map<std::uint32_t, BlockRecord>& Handles() {
  static std::map<std::uint32_t, BlockRecord> handles;
  return handles;
}
std::uint32_t& NextHandle() {
  static std::uint32_t next = 0x1000;
  return next;
}

void* LookUpAddress(std::uint32_t handle) {
  auto it = Handles().find(handle);
  return it == Handles().end() ? nullptr : it->second.Base;
}

std::uint32_t ExtentOf(const void* pointer) {
  const auto* p = static_cast<const std::uint8_t*>(pointer);
  for (const auto& [handle, block] : Handles()) {
    if (p >= block.Base && p < block.Base + block.Size) {
      return static_cast<std::uint32_t>(block.Base + block.Size - p);
    }
  }
  return 0;
}

std::uint32_t Discover(SCSITable*) { return CurrentFakeHardware->DiscoverResult; }

std::uint32_t Support(SCSITable*, int adpnum, int devnum) {
  ++CurrentFakeHardware->SupportTestCalls;
  auto it = CurrentFakeHardware->Support.find({adpnum, devnum});
  return it == CurrentFakeHardware->Support.end() ? 0 : it->second;
}

std::uint32_t SwitchPrediction(SCSITable*, int adpnum, int devnum, int on) {
  CurrentFakeHardware->SetPredictionCalls.push_back({adpnum, devnum, on});
  return CurrentFakeHardware->SetPredictionResult;
}

std::uint32_t UnitReady(SCSITable*, int adpnum, int devnum) {
  ++CurrentFakeHardware->TestUnitReadyCalls;
  auto it = CurrentFakeHardware->UnitReady.find({adpnum, devnum});
  return it == CurrentFakeHardware->UnitReady.end() ? 0 : it->second;
}

std::uint32_t Now() { return CurrentFakeHardware->Now; }

void* Allocate(std::size_t size) {
  const int number = CurrentFakeHardware->Allocations++;
  if (number == CurrentFakeHardware->FailAllocation) return nullptr;
  return std::calloc(1, size);
}

void Release(void* block) { std::free(block); }
void ReleaseAdapter(AdapterEntry* entry) { delete entry; }

std::uint32_t ValueLength(std::uint32_t type, const std::uint8_t* value) {
  switch (type) {
    case DATA_DISPLAY_STRING:
      return Le32(value) + 4;
    case DATA_INTEGER64:
      return 8;
    case DATA_DATE:
      return 32;
    default:
      return 4;
  }
}

}  // namespace

FakeHardware* CurrentFakeHardware = nullptr;

std::uint32_t Le32(const std::uint8_t* bytes) { return LoadLe32(bytes); }
void PutLe32(std::uint8_t* bytes, std::uint32_t value) { StoreLe32(bytes, value); }

FakeServiceLayer::FakeServiceLayer() { current_layer = this; }
FakeServiceLayer::~FakeServiceLayer() {
  Forget();
  current_layer = nullptr;
}

std::uint8_t* FakeServiceLayer::NewBlock(std::size_t size, std::uint32_t* handle) {
  blocks_.push_back(std::make_unique<std::vector<std::uint8_t>>(size));
  std::uint8_t* base = blocks_.back()->data();
  const std::uint32_t h = NextHandle()++;
  Handles()[h] = BlockRecord{base, size};
  if (handle != nullptr) *handle = h;
  return base;
}

void FakeServiceLayer::Forget() {
  for (auto it = Handles().begin(); it != Handles().end();) {
    bool ours = false;
    for (const auto& block : blocks_) ours = ours || block->data() == it->second.Base;
    it = ours ? Handles().erase(it) : std::next(it);
  }
  blocks_.clear();
}

ServicePlatform FakeServiceLayer::Binding() {
  ServicePlatform platform = BasePlatform();
  platform.DiscoverHardware = Discover;
  platform.SupportTest = Support;
  platform.SetPrediction = SwitchPrediction;
  platform.TestUnitReady = UnitReady;
  platform.DmiHandleOf = HandleOf;
  platform.DmiAddressOf = AddressOf;
  platform.DmiBlockExtent = BlockExtent;
  platform.Now = Now;
  platform.Allocate = Allocate;
  platform.Release = Release;
  platform.ReleaseAdapterEntry = ReleaseAdapter;
  return platform;
}

ServicePlatform FakeServiceLayer::BindingOverMachine() {
  const ServicePlatform base = BasePlatform();
  ServicePlatform platform = Binding();
  platform.DiscoverHardware = ::DiscoverHardware;
  platform.SupportTest = ::SupportTest;
  platform.SetPrediction = ::SetPrediction;
  platform.TestUnitReady = ::TestUnitReady;
  platform.RequestDeviceSense = ::RequestDeviceSense;
  platform.TakeLock = ::TakeLock;
  platform.ReleaseLock = ::ReleaseLock;
  platform.Allocate = base.Allocate;
  platform.Release = base.Release;
  return platform;
}

std::uint32_t FakeServiceLayer::HandleOf(const void* address) {
  if (address == nullptr) return 0;
  for (const auto& [handle, block] : Handles()) {
    if (block.Base == address) return handle;
  }
  // Not a block: a function, or an address with no extent.
  const std::uint32_t handle = NextHandle()++;
  Handles()[handle] = BlockRecord{static_cast<std::uint8_t*>(const_cast<void*>(address)), 0};
  return handle;
}

void* FakeServiceLayer::AddressOf(std::uint32_t handle) { return LookUpAddress(handle); }
std::uint32_t FakeServiceLayer::BlockExtent(const void* pointer) { return ExtentOf(pointer); }

std::uint32_t FakeServiceLayer::Value::Integer() const {
  return Bytes.size() >= 4 ? Le32(Bytes.data()) : 0;
}
std::uint64_t FakeServiceLayer::Value::Integer64() const {
  if (Bytes.size() < 8) return 0;
  return std::uint64_t{Le32(Bytes.data())} | std::uint64_t{Le32(Bytes.data() + 4)} << 32;
}
std::string FakeServiceLayer::Value::Text() const {
  if (Bytes.size() < 4) return {};
  return std::string(Bytes.begin() + 4, Bytes.end());
}

std::uint8_t* FakeServiceLayer::GetRequest(std::int32_t group, std::uint32_t attribute,
                                           std::optional<std::uint32_t> key,
                                           std::int32_t reply_space, std::uint8_t** reply_buffer,
                                           std::uint8_t** header) {
  std::uint32_t request_handle = 0, reply_handle = 0, header_handle = 0;
  std::uint8_t* request = NewBlock(100, &request_handle);
  std::uint8_t* reply =
      NewBlock(static_cast<std::size_t>(std::max<std::int32_t>(reply_space, 1)), &reply_handle);
  std::uint8_t* value_header = NewBlock(value_header::kSize, &header_handle);
  PutLe32(request + ci_request::kCommand, GET_ATTRIBUTE);
  PutLe32(request + ci_request::kReplyBuffer, reply_handle);
  PutLe32(request + ci_request::kReplySpace, static_cast<std::uint32_t>(reply_space));
  PutLe32(request + ci_request::kReplyHeader, header_handle);
  PutLe32(request + ci_request::kGroupId, static_cast<std::uint32_t>(group));
  PutLe32(request + ci_request::kAttributeId, attribute);
  if (key) {
    // The key list at 84: one entry whose byte 8 holds the key value's offset, 96.
    PutLe32(request + ci_request::kKeyCount, 1);
    PutLe32(request + ci_request::kKeyListOffset, 84);
    PutLe32(request + 84, 1);
    PutLe32(request + 88, DATA_INTEGER);
    PutLe32(request + 92, 96);
    PutLe32(request + 96, *key);
  }
  if (reply_buffer != nullptr) *reply_buffer = reply;
  if (header != nullptr) *header = value_header;
  return request;
}

FakeServiceLayer::Value FakeServiceLayer::Get(CiContext* context, std::int32_t group,
                                              std::uint32_t attribute,
                                              std::optional<std::uint32_t> key,
                                              std::int32_t reply_space) {
  std::uint8_t* reply = nullptr;
  std::uint8_t* header = nullptr;
  std::uint8_t* request = GetRequest(group, attribute, key, reply_space, &reply, &header);
  Value value;
  value.Status = GetAttribute(context, request);
  if (value.Status != 0) return value;
  value.GroupId = Le32(header + value_header::kGroupId);
  value.AttributeId = Le32(header + value_header::kAttributeId);
  value.DataType = Le32(header + value_header::kDataType);
  const std::uint32_t offset = Le32(header + value_header::kValueOffset);
  const std::uint32_t length = ValueLength(value.DataType, reply + offset);
  value.Bytes.assign(reply + offset, reply + offset + length);
  return value;
}

FakeServiceLayer::Row FakeServiceLayer::GetRow(CiContext* context, std::uint32_t command,
                                               std::int32_t group,
                                               const std::vector<std::uint32_t>& attributes,
                                               std::uint32_t key, std::uint32_t key_attribute) {
  constexpr std::uint32_t kReplySize = 1024;
  constexpr std::uint32_t kKeyList = row_reply::kSize;
  std::uint32_t reply_handle = 0;
  std::uint8_t* reply = NewBlock(kReplySize, &reply_handle);
  PutLe32(reply + row_reply::kKeyListOffset, kKeyList);
  PutLe32(reply + kKeyList + key_entry::kAttributeId, key_attribute);
  // The given key of GET_ROW lies at the end of the buffer, below which values are placed.
  std::uint32_t space = kReplySize;
  if (command == GET_ROW) {
    space -= 4;
    PutLe32(reply + space, key);
    PutLe32(reply + kKeyList + key_entry::kDataType, DATA_INTEGER);
    PutLe32(reply + kKeyList + key_entry::kValueOffset, space);
  }

  auto request_for = [&](std::uint32_t attribute, std::uint32_t reply_space,
                         std::uint8_t** header) {
    std::uint32_t request_handle = 0, header_handle = 0;
    std::uint8_t* request = NewBlock(100, &request_handle);
    *header = NewBlock(value_header::kSize, &header_handle);
    PutLe32(request + ci_request::kCommand, command);
    PutLe32(request + ci_request::kReplyBuffer, reply_handle);
    PutLe32(request + ci_request::kReplySpace, reply_space);
    PutLe32(request + ci_request::kReplyHeader, header_handle);
    PutLe32(request + ci_request::kGroupId, static_cast<std::uint32_t>(group));
    PutLe32(request + ci_request::kKeyCount, 1);
    PutLe32(request + ci_request::kAttributeId, attribute);
    return request;
  };

  Row row;
  std::uint8_t* header = nullptr;
  std::uint8_t* request = request_for(key_attribute, space, &header);
  row.Status = GetRowAttribute(context, request);
  row.KeysFilled = Le32(reply + row_reply::kKeysFilled);
  if (row.Status != 0) return row;
  // The key's value stays in the buffer for the rest of the exchange; every later value is
  // placed below it and copied out at once.
  const std::uint32_t key_offset = Le32(reply + kKeyList + key_entry::kValueOffset);
  row.Key = Le32(reply + key_offset);
  Value key_value;
  key_value.Status = 0;
  key_value.GroupId = static_cast<std::uint32_t>(group);
  key_value.AttributeId = Le32(reply + kKeyList + key_entry::kAttributeId);
  key_value.DataType = Le32(reply + kKeyList + key_entry::kDataType);
  key_value.Bytes.assign(reply + key_offset,
                         reply + key_offset + ValueLength(key_value.DataType, reply + key_offset));
  row.Values[key_attribute] = key_value;
  space = key_offset;

  for (std::uint32_t attribute : attributes) {
    if (attribute == key_attribute) continue;
    request = request_for(attribute, space, &header);
    Value value;
    value.Status = GetRowAttribute(context, request);
    if (value.Status != 0) {
      row.Status = value.Status;
      break;
    }
    value.GroupId = Le32(header + value_header::kGroupId);
    value.AttributeId = Le32(header + value_header::kAttributeId);
    value.DataType = Le32(header + value_header::kDataType);
    const std::uint32_t offset = Le32(header + value_header::kValueOffset);
    value.Bytes.assign(reply + offset,
                       reply + offset + ValueLength(value.DataType, reply + offset));
    row.Values[attribute] = value;
  }
  row.ValuesReturned = Le32(reply + row_reply::kValuesReturned);
  return row;
}

std::uint8_t* FakeServiceLayer::SetRequestBlock(std::uint32_t command,
                                                const std::vector<Item>& items) {
  // Items at 84, then per item a key list entry, the key value and the new value.
  const std::size_t items_offset = 84;
  const std::size_t extras_offset = items_offset + items.size() * set_item::kSize;
  std::uint8_t* request = NewBlock(extras_offset + items.size() * 20 + 4);
  PutLe32(request + ci_request::kCommand, command);
  PutLe32(request + ci_request::kSetItemCount, static_cast<std::uint32_t>(items.size()));
  PutLe32(request + ci_request::kSetItemsOffset, items_offset);
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::uint8_t* item = request + items_offset + i * set_item::kSize;
    const std::uint32_t extra = static_cast<std::uint32_t>(extras_offset + i * 20);
    PutLe32(item + set_item::kGroupId, static_cast<std::uint32_t>(items[i].GroupId));
    PutLe32(item + set_item::kKeyCount, items[i].Key ? 1 : 0);
    PutLe32(item + set_item::kKeyListOffset, extra);
    PutLe32(item + set_item::kAttributeId, static_cast<std::uint32_t>(items[i].AttributeId));
    PutLe32(item + set_item::kValueOffset, extra + 16);
    PutLe32(request + extra + 8, extra + 12);
    PutLe32(request + extra + 12, items[i].Key.value_or(0));
    PutLe32(request + extra + 16, static_cast<std::uint32_t>(items[i].Value));
  }
  return request;
}

std::uint32_t FakeServiceLayer::Set(CiContext* context, std::uint32_t command,
                                    const std::vector<Item>& items) {
  return SetAttributes(context, SetRequestBlock(command, items));
}
