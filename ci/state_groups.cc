// Groups 11, 14 and 15: associations, operational state and prediction control.
#include "ci/providers.h"
#include "ci/registry_build.h"
#include "ci/row_writer.h"
#include "kernel/platform.h"

// Builds the rows of three groups, and the key range of one, from the instance registry and the
// monitor list. Each row function finds its object first, returns CI_STATUS_NO_SUCH_ROW before
// writing anything when that fails, and then writes through a RowWriter made for its own group
// number. MonitorEntryOf links the two sources by comparing device addresses, so an equal Id is
// not enough for a match. Without an entry, prediction control has no row, while operational state
// still has one.
MonitorEntry* MonitorEntryOf(CiContext* context, const RegistryObject* device) {
  if (device == nullptr) return nullptr;
  for (MonitorEntry* entry = AtomicMonitorList(*context).load(std::memory_order_acquire);
       entry != nullptr; entry = entry->Next) {
    if (entry->Device == device) return entry;
  }
  return nullptr;
}

// The range is set before the key is looked up, so it is filled in even with
// CI_STATUS_NO_SUCH_ROW. An empty list gives 0 for both ends.
std::uint32_t AssociationsGroupKey(CiContext* context, KeyRange* range, std::uint32_t key) {
  const AssociationList& list = context->Instances->Associations;
  range->FirstKey = list.Head != nullptr ? list.Head->Id : 0;
  range->LastKey = list.Tail != nullptr ? list.Tail->Id : 0;
  return FindAssociationById(key, list) != nullptr ? CI_STATUS_OK : CI_STATUS_NO_SUCH_ROW;
}

std::uint32_t AssociationsGroupRow(CiContext* context) {
  const AssociationElement* element = FindAssociation(context, 11);
  if (element == nullptr) return CI_STATUS_NO_SUCH_ROW;
  RowWriter row(context, 11);
  row.Integer(1, element->Id);
  row.Integer(2, element->Reserved);
  row.Integer(3, element->FromType);
  row.Integer(4, element->FromId);
  row.Integer(5, element->ToType);
  row.Integer(6, element->ToId);
  return CI_STATUS_OK;
}

std::uint32_t OperationalStateGroupRow(CiContext* context) {
  const RegistryObject* state =
      FindObject(context->RowCache->CachedKey, context->Instances->States);
  if (state == nullptr) return CI_STATUS_NO_SUCH_ROW;
  RowWriter row(context, 14);
  row.Integer(1, state->Id);
  row.Integer(2, static_cast<std::uint32_t>(state->Kind));
  row.Integer(3, 2);
  row.Integer(4, 6);
  row.Integer(5, 2);
  row.Integer(6, 2);
  row.Integer(10, 2);

  // The prediction status: the poll's finding while the device is watched, 2 while its
  // reporting is off, 3 when it has none.
  std::uint32_t support = 3;
  const MonitorEntry* entry = nullptr;
  if (state->Kind == KIND_DEVICE) {
    const RegistryObject* device = FindObject(state->Ref1, context->Instances->Devices);
    entry = MonitorEntryOf(context, device);
    // An entry's State takes the place of the hardware test, so SupportTest runs only for a device
    // without an entry. Other kinds, and a Ref1 that finds no device, keep 3.
    if (entry != nullptr) {
      support = entry->State;
    } else if (device != nullptr) {
      support =
          Platform().SupportTest(context->ScsiTable, device->AdapterIndex, device->DeviceIndex);
    }
  }
  std::uint32_t prediction = 3;
  // SupportTest can also give 1, and then there is no entry to read Status from; the prediction
  // stays 3.
  if (support == 1 && entry != nullptr) {
    prediction = entry->Status;
  } else if (support == 0) {
    prediction = 2;
  }
  row.Integer(11, prediction);
  return CI_STATUS_OK;
}

std::uint32_t PredictionControlGroupRow(CiContext* context) {
  const RegistryObject* device =
      FindObject(context->RowCache->CachedKey, context->Instances->Devices);
  if (device == nullptr) return CI_STATUS_NO_SUCH_ROW;
  const MonitorEntry* entry = MonitorEntryOf(context, device);
  if (entry == nullptr) return CI_STATUS_NO_SUCH_ROW;
  RowWriter row(context, 15);
  row.Integer(1, device->Id);
  row.Integer(2, entry->Mode);
  row.Integer(3, entry->State);
  row.Integer(4, static_cast<std::uint32_t>(entry->Interval));
  return CI_STATUS_OK;
}
