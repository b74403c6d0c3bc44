// The constant tables that drive the request engine: the group table, the attribute layouts,
// the keyed-group list and the settable-attribute table, with the status codes the engine
// returns to the Service Layer and the lookups every group provider uses.
#pragma once

#include <cstdint>

#include "ci/instance_registry.h"
#include "kernel/ci_protocol.h"

struct CiContext;

// DMI data types in use.
constexpr std::uint32_t DATA_INTEGER = 5;
constexpr std::uint32_t DATA_INTEGER64 = 6;
constexpr std::uint32_t DATA_DISPLAY_STRING = 8;
constexpr std::uint32_t DATA_DATE = 11;

constexpr std::int32_t NUMBER_OF_SETTABLE = 4;
constexpr std::int32_t PREDICTION_CONTROL_GROUP = 15;

// Groups whose rows the event indications carry; they hold no rows of their own.
constexpr std::int32_t STORAGE_DEVICE_EVENT_GROUP = 6;

struct KeyRange {
  std::uint32_t FirstKey;  // id of the group's first row, 0 when it has none
  std::uint32_t LastKey;   // id of its last row, 0 when it has none
};

// One entry of an AttributeLayout. Entry 0 of a layout holds {AttributeCount, 0}; entry i the
// AttributeSpec of attribute i.
struct AttributeSpec {
  std::uint32_t Size;      // bytes the value occupies in RowData
  std::uint32_t DataType;  // DMI data type number
};
using AttributeLayout = AttributeSpec;  // a layout is referenced by its entry 0

using RowHandlerFunction = std::uint32_t (*)(CiContext* context);
using KeyHandlerFunction = std::uint32_t (*)(CiContext* context, KeyRange* range,
                                             std::uint32_t key);

struct GroupDescriptor {
  RowHandlerFunction RowHandler;
  KeyHandlerFunction KeyHandler;
  const AttributeLayout* Layout;
};

// One resolved item of a set, reserve or release.
struct SetRequest {
  std::int32_t GroupId;
  std::uint32_t Key;  // the device's Id for group 15
  std::int32_t AttributeId;
  std::uint32_t Command;      // 769, 770 or 771
  const std::uint8_t* Value;  // the new 32-bit value inside the request, bounds already checked
};

using SettableHandlerFunction = std::uint32_t (*)(CiContext* context, const SetRequest* request);

struct SettableAttribute {
  SettableHandlerFunction Check;
  SettableHandlerFunction Validate;
  SettableHandlerFunction Commit;
};

// The little-endian 32-bit value a SetRequest carries.
std::int32_t SetValue(const SetRequest* request);

// The attribute count of a layout, and the byte offset of attribute id's value in RowData.
std::uint32_t AttributeCount(const AttributeLayout* layout);
std::uint32_t AttributeOffset(const AttributeLayout* layout, std::uint32_t attribute_id);

// True when group is one of the keyed groups of the list (words 1 to the first word - 1).
bool IsKeyedGroup(const std::uint32_t* keyed_groups, std::int32_t group);

// Lookups shared by the providers.
RegistryObject* FindObject(std::uint32_t id, const ObjectList& list);
AssociationElement* FindAssociationById(std::uint32_t id, const AssociationList& list);
AssociationElement* FindAssociation(CiContext* context, std::int32_t group);
std::uint32_t ListKeyRange(const ObjectList& list, KeyRange* range, std::uint32_t key);
// The lookups remember where each thread found a row last; called before any registry's
// nodes are released, so that no remembered place outlives them.
void ForgetListPositions();
// Changes whenever ForgetListPositions is called: what a thread keeps about a list holds only
// while it stays the same.
std::uint64_t ListPositionsGeneration();

// The settable handlers of the table's rows 0 and 1.
std::uint32_t RefuseSetting(CiContext* context, const SetRequest* request);
std::uint32_t AcceptSetting(CiContext* context, const SetRequest* request);
