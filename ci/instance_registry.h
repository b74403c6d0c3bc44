// The numbered object lists that the groups show, and the monitor list the poll walks.
#pragma once

#include <cstdint>

struct CiContext;

struct RegistryObject {
  std::uint32_t Id;
  std::uint32_t Ref1;
  std::uint32_t Ref2;
  std::int32_t Kind;
  RegistryObject* Next;
  std::uint8_t AdapterIndex;
  std::uint8_t DeviceIndex;
};

struct ObjectList {
  std::uint32_t LastId;
  RegistryObject* Head;
  RegistryObject* Tail;
};

struct AssociationElement {
  std::uint32_t Id;
  std::uint32_t Reserved;
  std::uint32_t FromType;  // 0 controller, 1 device, 2 port
  std::uint32_t FromId;
  std::uint32_t ToType;  // always 2, port
  std::uint32_t ToId;
  AssociationElement* Next;
};

struct AssociationList {
  std::uint32_t LastId;
  AssociationElement* Head;
  AssociationElement* Tail;
};

struct InstanceRegistry {
  ObjectList Controllers;
  ObjectList Devices;
  ObjectList Ports;
  ObjectList Units;
  ObjectList States;
  ObjectList Drivers;
  AssociationList Associations;
  std::uint32_t RowCacheTime;  // the row cache's; the registry never touches it
};

// One per device. Filled completely before it is linked at the head of the context's
// MonitorList; the head is published with release ordering, so the poll may walk the list
// while the build still adds to it. After the build its fields change only under Lock.
struct MonitorEntry {
  RegistryObject* Device;
  std::int32_t Interval;
  std::int32_t Countdown;
  std::uint32_t State;   // 1 on, 0 off, 3 not supported
  std::uint32_t Mode;    // bit 2: test mode
  std::uint32_t Status;  // 4 no failure predicted, 5 failure predicted
  MonitorEntry* Next;
  // 1 while the device's REQUEST SENSE fails, so that the loss and the return are each
  // reported once; written and read by the poll only.
  std::uint32_t Unanswered;
};

// 3 built, 1 failed, 0 no adapter found.
std::uint32_t BuildInstanceRegistry(CiContext* context);
void FreeInstanceRegistry(CiContext* context);
