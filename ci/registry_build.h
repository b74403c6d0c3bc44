// The registry's building steps, each 0 on success or 1 when storage ran out.
#pragma once

#include <cstdint>

#include "ci/instance_registry.h"

// Association FromType values.
constexpr std::uint32_t FROM_CONTROLLER = 0;
constexpr std::uint32_t FROM_DEVICE = 1;
constexpr std::uint32_t FROM_PORT = 2;
// Equal to FROM_PORT, so an association with 2 on both sides joins two ports; group 13 picks its
// rows by that pair.
constexpr std::uint32_t TO_PORT = 2;

// Object Kind values: the groups that show controllers and devices, and the port kinds.
constexpr std::int32_t KIND_CONTROLLER = 7;
constexpr std::int32_t KIND_DEVICE = 5;
constexpr std::int32_t KIND_SCSI_PORT = 9;
// Shares the number 5 with KIND_DEVICE, so a Kind has meaning just within its own list: compare an
// object of Ports with this value, and one of Units or States with KIND_DEVICE.
constexpr std::int32_t KIND_HOST_BUS_PORT = 5;

constexpr std::uint32_t PORT_REFERENCE_NONE = 0x80000000;
constexpr std::int32_t MONITOR_INTERVAL = 30;
// Group 14 passes a watched entry's Status through unchanged as attribute 11, where 2 and 3
// already mean reporting off and no prediction.
constexpr std::uint32_t MONITOR_STATUS_NO_FAILURE = 4;

std::uint32_t AddController(InstanceRegistry* registry, std::uint8_t adapter_index,
                            std::uint32_t* controller_port_id);
std::uint32_t AddDevice(InstanceRegistry* registry, std::uint8_t device_index,
                        std::uint8_t adapter_index, std::uint32_t controller_port_id);
std::uint32_t AddPort(InstanceRegistry* registry, RegistryObject* owner, std::int32_t port_kind,
                      std::uint32_t from_type);
std::uint32_t AddSupportingObject(ObjectList* list, const RegistryObject* source);
std::uint32_t AddAssociation(InstanceRegistry* registry, std::uint32_t from_type,
                             std::uint32_t from_id, std::uint32_t to_type, std::uint32_t to_id);
std::uint32_t AddDriver(InstanceRegistry* registry, std::int8_t driver_kind,
                        const RegistryObject* controller);
void FreeObjectList(ObjectList* list);
