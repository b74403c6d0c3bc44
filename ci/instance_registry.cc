// The instance registry: numbers the controllers, devices, ports, units, states and drivers
// of the SCSI table, with the associations between them, and builds the monitor list.
#include "ci/instance_registry.h"

#include <cstdio>
#include <cstring>

#include "ci/group_table.h"
#include "ci/registry_build.h"
#include "kernel/platform.h"
#include "kernel/scsi_table.h"
#include "kernel/service_state.h"

namespace {

// Returns null when the platform has no memory, and each caller checks for that. No constructor
// runs, so T has to be a plain record for which zero bytes are a valid start.
template <class T>
T* Obtain() {
  // Records start zeroed: a list's counters and links, an entry's fields not set below.
  void* memory = Platform().Allocate(sizeof(T));
  if (memory != nullptr) std::memset(memory, 0, sizeof(T));
  return static_cast<T*>(memory);
}

void Release(void* block) { Platform().Release(block); }

// Gives object the list's next id and appends it; ids rise by one with no gaps.
void Append(ObjectList* list, RegistryObject* object) {
  // LastId is the id given out last, so an empty list goes from 0 to 1 and id 0 stays free to mean
  // no row.
  list->LastId += 1;
  object->Id = list->LastId;
  // The object may be a copy of one linked in another list. A copied Next left in place would run
  // this list on into that one.
  object->Next = nullptr;
  if (list->Tail == nullptr) {
    list->Head = object;
  } else {
    list->Tail->Next = object;
  }
  list->Tail = object;
}

void ReportSupportingObjectFailure() {
  std::fputs("VAR CI- ERROR - Get Supporting Object \n", stdout);
  std::fflush(stdout);
}

// The state and unit objects of a controller or a device, and its references to them.
std::uint32_t AddStateAndUnit(InstanceRegistry* registry, RegistryObject* object,
                              std::int32_t kind) {
  // The object was just obtained, so the state row is copied while Ref1 and Ref2 are still 0. Its
  // Ref1 is then pointed back at the object, while the object's Ref1 takes the state's id.
  std::uint32_t result = AddSupportingObject(&registry->States, object);
  if (result != 0) return result;
  object->Ref1 = registry->States.LastId;
  registry->States.Tail->Ref1 = object->Id;
  registry->States.Tail->Kind = kind;

  // Has to follow the assignment to object->Ref1: the unit row is a copy and takes the state's id
  // from there. Unlike the state row, it gets no reference back to the object's own id.
  result = AddSupportingObject(&registry->Units, object);
  if (result != 0) return result;
  object->Ref2 = registry->Units.LastId;
  registry->Units.Tail->Kind = kind;
  return 0;
}

}  // namespace

// Copies the source whole, then lets Append replace Id and Next, so the new row keeps the source's
// kind, references and adapter and device indexes. Callers adjust the copy through the list's
// Tail. On failure the list is unchanged and 1 is returned.
std::uint32_t AddSupportingObject(ObjectList* list, const RegistryObject* source) {
  RegistryObject* object = Obtain<RegistryObject>();
  if (object == nullptr) {
    ReportSupportingObjectFailure();
    return 1;
  }
  *object = *source;
  Append(list, object);
  return 0;
}

std::uint32_t AddAssociation(InstanceRegistry* registry, std::uint32_t from_type,
                             std::uint32_t from_id, std::uint32_t to_type, std::uint32_t to_id) {
  AssociationElement* element = Obtain<AssociationElement>();
  if (element == nullptr) {
    std::fputs("VAR CI- ERROR - Get Assoc Element \n", stdout);
    std::fflush(stdout);
    return 1;
  }
  AssociationList& list = registry->Associations;
  // Raised after the allocation has succeeded, so a failed request takes no id and leaves no gap.
  list.LastId += 1;
  *element = AssociationElement{list.LastId, 0, from_type, from_id, to_type, to_id, nullptr};
  if (list.Tail == nullptr) {
    list.Head = element;
  } else {
    list.Tail->Next = element;
  }
  list.Tail = element;
  return 0;
}

// The port starts as a copy of its owner, which gives it the owner's adapter and device indexes.
// If the association fails, the port is already in the list and stays there; the error goes back
// to the caller.
std::uint32_t AddPort(InstanceRegistry* registry, RegistryObject* owner, std::int32_t port_kind,
                      std::uint32_t from_type) {
  const std::uint32_t added = AddSupportingObject(&registry->Ports, owner);
  if (added != 0) return added;
  RegistryObject* port = registry->Ports.Tail;
  port->Kind = port_kind;
  const std::uint32_t result = AddAssociation(registry, from_type, owner->Id, TO_PORT, port->Id);
  // Done whatever result holds, since the port is linked by now and would otherwise show the
  // references copied from its owner.
  port->Ref1 = PORT_REFERENCE_NONE;
  port->Ref2 = PORT_REFERENCE_NONE;
  return result;
}

std::uint32_t AddController(InstanceRegistry* registry, std::uint8_t adapter_index,
                            std::uint32_t* controller_port_id) {
  RegistryObject* controller = Obtain<RegistryObject>();
  if (controller == nullptr) return 1;
  // Linked before its ports, state and unit exist. A failure further down therefore leaves a
  // partly described controller, which FreeInstanceRegistry can still reach and release.
  Append(&registry->Controllers, controller);
  controller->Kind = KIND_CONTROLLER;
  controller->AdapterIndex = adapter_index;

  std::uint32_t result = AddPort(registry, controller, KIND_SCSI_PORT, FROM_CONTROLLER);
  if (result != 0) return result;
  *controller_port_id = registry->Ports.LastId;
  // Comes after the SCSI port's id has been stored for the caller, because this call moves
  // Ports.LastId on. Devices are to be joined to the SCSI port, not to this one.
  result = AddPort(registry, controller, KIND_HOST_BUS_PORT, FROM_CONTROLLER);
  if (result != 0) return result;
  return AddStateAndUnit(registry, controller, KIND_CONTROLLER);
}

std::uint32_t AddDevice(InstanceRegistry* registry, std::uint8_t device_index,
                        std::uint8_t adapter_index, std::uint32_t controller_port_id) {
  RegistryObject* device = Obtain<RegistryObject>();
  if (device == nullptr) return 1;
  Append(&registry->Devices, device);
  device->Kind = KIND_DEVICE;
  device->AdapterIndex = adapter_index;
  device->DeviceIndex = device_index;

  std::uint32_t result = AddPort(registry, device, KIND_SCSI_PORT, FROM_DEVICE);
  if (result != 0) return result;
  const std::uint32_t device_port_id = registry->Ports.LastId;
  result = AddStateAndUnit(registry, device, KIND_DEVICE);
  if (result != 0) return result;
  // Joins the device's port to its controller's SCSI port. For the first device of the first
  // controller that is port 3 to port 1, as ports 1 and 2 belong to the controller.
  return AddAssociation(registry, FROM_PORT, device_port_id, TO_PORT, controller_port_id);
}

// Keeps one row per driver kind: a later controller of a known kind returns 0 and adds nothing.
// Called after AddController has succeeded, so the copied row carries that controller's state and
// unit ids.
std::uint32_t AddDriver(InstanceRegistry* registry, std::int8_t driver_kind,
                        const RegistryObject* controller) {
  for (const RegistryObject* driver = registry->Drivers.Head; driver != nullptr;
       driver = driver->Next) {
    if (static_cast<std::int8_t>(driver->Kind) == driver_kind) return 0;
  }
  RegistryObject* driver = Obtain<RegistryObject>();
  if (driver == nullptr) {
    ReportSupportingObjectFailure();
    return 1;
  }
  *driver = *controller;
  Append(&registry->Drivers, driver);
  driver->Kind = driver_kind;
  return 0;
}

// Expects a zeroed registry, since ids go on from whatever LastId holds. Discovery result 2 means
// nothing found, and any other nonzero result is a failure. After a failure the rows added so far
// stay linked until FreeInstanceRegistry is called.
std::uint32_t BuildInstanceRegistry(CiContext* context) {
  InstanceRegistry* registry = context->Instances;
  SCSITable* table = context->ScsiTable;
  if (registry == nullptr || table == nullptr) return BUILD_FAILED;
  const ServicePlatform& platform = Platform();

  const std::uint32_t discovered = platform.DiscoverHardware(table);
  if (discovered == 2) return BUILD_NOTHING_FOUND;
  if (discovered != 0) return BUILD_FAILED;

  std::uint32_t result = 0;
  const int adapters =
      table->NumberOfAdapters < MAX_SCSI_PORTS ? table->NumberOfAdapters : MAX_SCSI_PORTS;
  for (int i = 0; i < adapters && result == 0; ++i) {
    const AdapterEntry* adapter = table->AdapterTree[i];
    // The index still advances past a skipped adapter, so AdapterIndex is the place in the table,
    // not the controller's id: with adapter 0 empty, adapter 1 becomes controller 1.
    if (adapter == nullptr || adapter->NumberOfDevices == 0) continue;
    const auto adapter_index = static_cast<std::uint8_t>(i);
    std::uint32_t controller_port_id = 0;
    result = AddController(registry, adapter_index, &controller_port_id);
    if (result != 0) break;
    // A driver row that cannot be had does not end the build.
    (void)AddDriver(registry, static_cast<std::int8_t>(adapter->DriverKind),
                    registry->Controllers.Tail);

    const int devices = adapter->NumberOfDevices < MAX_DEVICES_PER_ADAPTER
                            ? adapter->NumberOfDevices
                            : MAX_DEVICES_PER_ADAPTER;
    for (int j = 0; j < devices; ++j) {
      result = AddDevice(registry, static_cast<std::uint8_t>(j), adapter_index, controller_port_id);
      // Leaves the device loop only; the nonzero result then ends the adapter loop through its
      // condition.
      if (result != 0) break;
      // A device without an entry is listed but never polled.
      MonitorEntry* entry = Obtain<MonitorEntry>();
      if (entry == nullptr) continue;
      entry->Interval = MONITOR_INTERVAL;
      entry->Countdown = MONITOR_INTERVAL;
      entry->Mode = 0;
      entry->Status = MONITOR_STATUS_NO_FAILURE;
      entry->Unanswered = 0;
      entry->Device = registry->Devices.Tail;
      entry->State = platform.SupportTest(table, i, j);
      // A device that reports 0 is switched on and recorded as 1, whatever the call returns. Other
      // answers, such as 3, are kept as they came.
      if (entry->State == 0) {
        entry->State = 1;
        (void)platform.SetPrediction(table, i, j, 1);
      }
      // The poll may walk the list while it grows: the entry is complete before the release
      // store that makes it the head.
      entry->Next = AtomicMonitorList(*context).load(std::memory_order_relaxed);
      // A plain store after a relaxed load is enough while this thread alone changes the head; a
      // second writer could lose entries.
      AtomicMonitorList(*context).store(entry, std::memory_order_release);
    }
  }
  return result == 0 ? BUILD_DONE : BUILD_FAILED;
}

// Leaves LastId as it was, so a registry that is to be filled again has to be zeroed first.
void FreeObjectList(ObjectList* list) {
  RegistryObject* object = list->Head;
  while (object != nullptr) {
    RegistryObject* next = object->Next;
    Release(object);
    object = next;
  }
  list->Head = nullptr;
  list->Tail = nullptr;
}

// Takes the monitor entries first, because they point into Devices. The exchange does not wait for
// a poll already walking the list, so none may be running. The registry and table records
// themselves are not released here.
void FreeInstanceRegistry(CiContext* context) {
  MonitorEntry* entry = AtomicMonitorList(*context).exchange(nullptr, std::memory_order_acq_rel);
  while (entry != nullptr) {
    MonitorEntry* next = entry->Next;
    Release(entry);
    entry = next;
  }

  if (InstanceRegistry* registry = context->Instances) {
    ForgetListPositions();
    FreeObjectList(&registry->Controllers);
    FreeObjectList(&registry->Devices);
    FreeObjectList(&registry->Ports);
    FreeObjectList(&registry->Units);
    FreeObjectList(&registry->States);
    FreeObjectList(&registry->Drivers);
    AssociationElement* element = registry->Associations.Head;
    while (element != nullptr) {
      AssociationElement* next = element->Next;
      Release(element);
      element = next;
    }
    registry->Associations.Head = nullptr;
    registry->Associations.Tail = nullptr;
  }

  // Goes through the same capped range as the build, but also releases entries of adapters without
  // devices, which got no controller.
  if (SCSITable* table = context->ScsiTable) {
    const int adapters =
        table->NumberOfAdapters < MAX_SCSI_PORTS ? table->NumberOfAdapters : MAX_SCSI_PORTS;
    for (int i = 0; i < adapters; ++i) {
      if (table->AdapterTree[i] != nullptr) {
        Platform().ReleaseAdapterEntry(table->AdapterTree[i]);
      }
      table->AdapterTree[i] = nullptr;
    }
    // A second teardown then finds nothing left to release.
    table->NumberOfAdapters = 0;
  }
}
