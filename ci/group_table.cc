// The group table, the attribute layouts, the keyed-group list and the settable-attribute
// table, with the lookups the providers share.
#include "ci/group_table.h"

#include <array>
#include <atomic>
#include <cstdint>

#include "ci/block_view.h"
#include "ci/engine.h"
#include "ci/providers.h"
#include "kernel/service_state.h"

namespace {

constexpr AttributeSpec I4{4, DATA_INTEGER};
constexpr AttributeSpec I8{8, DATA_INTEGER64};
constexpr AttributeSpec D32{32, DATA_DATE};
constexpr AttributeSpec S(std::uint32_t size) { return {size, DATA_DISPLAY_STRING}; }
constexpr AttributeSpec Count(std::uint32_t attributes) { return {attributes, 0}; }

// Entry 0 of each layout holds the attribute count.
constexpr AttributeLayout kIdentityLayout[] = {Count(6), S(68), S(68), S(68), S(68), D32, I4};
constexpr AttributeLayout kDriverSoftwareLayout[] = {Count(9), S(68), S(68), S(68), S(68),
                                                     I4,       S(36), S(36), I4,    I4};
constexpr AttributeLayout kDriverFilesLayout[] = {Count(7), S(260), I4, D32, I4, I4, I4, I4};
constexpr AttributeLayout kStorageUnitsLayout[] = {Count(11), I4,    I4,    S(260), S(84), S(68),
                                                   S(68),     S(68), S(68), D32,    I4,    S(68)};
constexpr AttributeLayout kStorageDevicesLayout[] = {
    Count(16), I4, I4, S(68), I4, S(260), S(260), I4, I8, I4, I4, I4, I4, I4, I4, I4, I4};
constexpr AttributeLayout kStorageControllersLayout[] = {Count(9), I4, S(260), I4, S(260),
                                                         I4,       I4, I4,     I4, I4};
constexpr AttributeLayout kPortsLayout[] = {
    Count(16), I4, I4, S(260), I4, I4, S(260), S(260), I4, I4, I4, I4, I4, S(260), I4, I4, I4};
constexpr AttributeLayout kAssociationsLayout[] = {Count(6), I4, I4, I4, I4, I4, I4};
constexpr AttributeLayout kPortConnectionsLayout[] = {Count(3), I4, I4, I4};
constexpr AttributeLayout kOperationalStateLayout[] = {Count(11), I4, I4, I4, I4, I4,
                                                       I4,        I4, I4, I4, I4, I4};
constexpr AttributeLayout kPredictionControlLayout[] = {Count(4), I4, I4, I4, I4};
constexpr AttributeLayout kEventLayout[] = {Count(0)};

template <std::size_t N>
constexpr std::uint32_t RowSize(const AttributeLayout (&layout)[N]) {
  std::uint32_t size = 0;
  for (std::size_t i = 1; i < N; ++i) size += layout[i].Size;
  return size;
}
// The row cache is as large as the largest row, the ports group's.
static_assert(RowSize(kPortsLayout) == ROW_DATA_SIZE);
static_assert(RowSize(kStorageDevicesLayout) <= ROW_DATA_SIZE);
static_assert(RowSize(kStorageUnitsLayout) <= ROW_DATA_SIZE);
static_assert(RowSize(kStorageControllersLayout) <= ROW_DATA_SIZE);

}  // namespace

// Indexed by group number; row 0 holds nothing and is never used as a group.
const GroupDescriptor GroupTable[16] = {
    {nullptr, nullptr, nullptr},
    {IdentityGroupRow, UnkeyedGroupKey, kIdentityLayout},                                 // 1
    {DriverSoftwareGroupRow, UnkeyedGroupKey, kDriverSoftwareLayout},                     // 2
    {DriverFilesGroupRow, DriverFilesGroupKey, kDriverFilesLayout},                       // 3
    {StorageUnitsGroupRow, StorageUnitsGroupKey, kStorageUnitsLayout},                    // 4
    {StorageDevicesGroupRow, StorageDevicesGroupKey, kStorageDevicesLayout},              // 5
    {EventGroupRow, EventGroupKey, kEventLayout},                                         // 6
    {StorageControllersGroupRow, StorageControllersGroupKey, kStorageControllersLayout},  // 7
    {EventGroupRow, EventGroupKey, kEventLayout},                                         // 8
    {PortsGroupRow, PortsGroupKey, kPortsLayout},                                         // 9
    {EventGroupRow, EventGroupKey, kEventLayout},                                         // 10
    {AssociationsGroupRow, AssociationsGroupKey, kAssociationsLayout},                    // 11
    {EventGroupRow, EventGroupKey, kEventLayout},                                         // 12
    {PortConnectionsGroupRow, PortConnectionsGroupKey, kPortConnectionsLayout},           // 13
    {OperationalStateGroupRow, UnkeyedGroupKey, kOperationalStateLayout},                 // 14
    {PredictionControlGroupRow, UnkeyedGroupKey, kPredictionControlLayout},               // 15
};

// The first word is one more than the number of groups that follow.
const std::uint32_t KeyedGroups[12] = {12, 3, 4, 5, 7, 9, 11, 13, 6, 8, 10, 12};

// Indexed by attribute id; only group 15 has settable attributes.
const SettableAttribute SettableTable[5] = {
    {RefuseSetting, nullptr, nullptr},                           // 0
    {RefuseSetting, nullptr, nullptr},                           // 1: the device's id
    {AcceptSetting, ValidateMode, CommitMode},                   // 2: mode
    {CheckPredictionSupport, ValidateOnOff, CommitPrediction},   // 3: prediction on or off
    {CheckPredictionSupport, ValidateInterval, CommitInterval},  // 4: interval
};

std::int32_t SetValue(const SetRequest* request) {
  return static_cast<std::int32_t>(LoadLe32(request->Value));
}

std::uint32_t AttributeCount(const AttributeLayout* layout) { return layout[0].Size; }

std::uint32_t AttributeOffset(const AttributeLayout* layout, std::uint32_t attribute_id) {
  std::uint32_t offset = 0;
  for (std::uint32_t i = 1; i < attribute_id; ++i) offset += layout[i].Size;
  return offset;
}

bool IsKeyedGroup(const std::uint32_t* keyed_groups, std::int32_t group) {
  if (keyed_groups == nullptr) return false;
  for (std::uint32_t i = 1; i < keyed_groups[0]; ++i) {
    if (static_cast<std::int32_t>(keyed_groups[i]) == group) return true;
  }
  return false;
}

namespace {

// Where the calling thread found a row of a list last. A walk asks for the rows in order, one
// attribute after the other, so the next lookup starts there instead of at the head: ids rise
// along a list, which only ever grows at its tail. A finger is trusted only while its list has
// the same head and no registry has been freed since it was taken (the generation), so it
// never points into released storage.
struct Finger {
  const void* list = nullptr;
  const void* head = nullptr;
  std::uint64_t generation = 0;
  const void* node = nullptr;
};

std::atomic<std::uint64_t> list_generation{1};

constexpr std::size_t kFingers = 8;
thread_local std::array<Finger, kFingers> fingers;

Finger& FingerOf(const void* list) {
  return fingers[(reinterpret_cast<std::uintptr_t>(list) >> 3) % kFingers];
}

// The node whose Id is id, from the finger when it is ahead of id, else from the head.
template <class Node, class List>
Node* FindById(std::uint32_t id, const List& list) {
  Finger& finger = FingerOf(&list);
  const std::uint64_t generation = list_generation.load(std::memory_order_acquire);
  Node* start = list.Head;
  if (finger.list == &list && finger.head == list.Head && finger.generation == generation &&
      finger.node != nullptr && static_cast<const Node*>(finger.node)->Id <= id) {
    start = static_cast<Node*>(const_cast<void*>(finger.node));
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (Node* node = start; node != nullptr; node = node->Next) {
      if (node->Id == id) {
        finger = {&list, list.Head, generation, node};
        return node;
      }
    }
    if (start == list.Head) break;
    start = list.Head;  // not ahead after all: the whole list, as without a finger
  }
  return nullptr;
}

}  // namespace

void ForgetListPositions() { list_generation.fetch_add(1, std::memory_order_acq_rel); }
std::uint64_t ListPositionsGeneration() { return list_generation.load(std::memory_order_acquire); }

RegistryObject* FindObject(std::uint32_t id, const ObjectList& list) {
  return FindById<RegistryObject>(id, list);
}

AssociationElement* FindAssociationById(std::uint32_t id, const AssociationList& list) {
  return FindById<AssociationElement>(id, list);
}

AssociationElement* FindAssociation(CiContext* context, std::int32_t group) {
  if (context->Instances == nullptr || context->RowCache == nullptr) return nullptr;
  // Ids are unique within the list: the one element with the key, if it counts for group.
  AssociationElement* element =
      FindAssociationById(context->RowCache->CachedKey, context->Instances->Associations);
  if (element == nullptr) return nullptr;
  if (group == 13 && !(element->FromType == 2 && element->ToType == 2)) return nullptr;
  return element;
}

std::uint32_t ListKeyRange(const ObjectList& list, KeyRange* range, std::uint32_t key) {
  range->FirstKey = list.Head != nullptr ? list.Head->Id : 0;
  range->LastKey = list.Tail != nullptr ? list.Tail->Id : 0;
  return FindObject(key, list) != nullptr ? CI_STATUS_OK : CI_STATUS_NO_SUCH_ROW;
}

std::uint32_t RefuseSetting(CiContext*, const SetRequest*) { return CI_STATUS_NOT_SETTABLE; }
std::uint32_t AcceptSetting(CiContext*, const SetRequest*) { return CI_STATUS_OK; }

std::uint32_t EventGroupRow(CiContext*) { return CI_STATUS_OK; }

std::uint32_t EventGroupKey(CiContext*, KeyRange* range, std::uint32_t) {
  range->FirstKey = 0;
  range->LastKey = 0;
  return CI_STATUS_NO_SUCH_ROW;
}

// Never consulted: the engine hands the key of groups 1, 2, 14 and 15 to their row handlers
// unchecked. It names no range and accepts every key.
std::uint32_t UnkeyedGroupKey(CiContext*, KeyRange* range, std::uint32_t) {
  range->FirstKey = 0;
  range->LastKey = 0;
  return CI_STATUS_OK;
}
