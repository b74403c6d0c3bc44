/*
 * Builds the process's one platform table by copying BasePlatform() and pointing the hardware,
 * attribute, lock, registry, polling and alert entries at the global functions of the same names.
 */
#include "service/production_calls.h"

#include "ci/engine.h"
#include "ci/instance_registry.h"
#include "ci/nt_cmds/nt_cmds.h"
#include "inventory/discovery.h"
#include "monitor/monitor.h"

namespace {

ServicePlatform Bind() {
  // Entries not assigned below keep what BasePlatform() supplied.
  ServicePlatform calls = BasePlatform();
  calls.DiscoverHardware = ::DiscoverHardware;
  calls.SupportTest = ::SupportTest;
  calls.SetPrediction = ::SetPrediction;
  calls.TestUnitReady = ::TestUnitReady;
  calls.RequestDeviceSense = ::RequestDeviceSense;
  calls.GroupTable = ::GroupTable;
  calls.KeyedGroups = ::KeyedGroups;
  calls.SettableTable = ::SettableTable;
  calls.GetAttribute = ::GetAttribute;
  calls.GetRowAttribute = ::GetRowAttribute;
  calls.SetAttributes = ::SetAttributes;
  calls.TakeLock = ::TakeLock;
  calls.ReleaseLock = ::ReleaseLock;
  calls.BuildInstanceRegistry = ::BuildInstanceRegistry;
  calls.FreeInstanceRegistry = ::FreeInstanceRegistry;
  calls.PollPredictiveFailure = ::PollPredictiveFailure;
  calls.StartAlertBridge = ::StartAlertBridge;
  calls.StopAlertBridge = ::StopAlertBridge;
  return calls;
}

}  // namespace

const ServicePlatform& ProductionCalls() {
  // Filled on the first call and kept until the process exits, so main can hand its address to
  // BindPlatform.
  static const ServicePlatform calls = Bind();
  return calls;
}
