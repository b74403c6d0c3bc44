#include "service/production_calls.h"

#include "ci/engine.h"
#include "ci/instance_registry.h"
#include "monitor/monitor.h"

namespace {

HostCalls Bind() {
  HostCalls calls = Win32HostCalls();
  AddServiceManagerCalls(calls);
  calls.DmiInvoke = ::DmiInvoke;
  calls.DmiHandleOf = [](const void* address) { return ::DmiHandleOf(address); };
  calls.DmiAddressOf = ::DmiAddressOf;
  calls.DmiBlockExtent = ::DmiBlockExtent;
  calls.GroupTable = ::GroupTable;
  calls.KeyedGroups = ::KeyedGroups;
  calls.SettableTable = ::SettableTable;
  calls.GetAttribute = ::GetAttribute;
  calls.GetRowAttribute = ::GetRowAttribute;
  calls.SetAttributes = ::SetAttributes;
  calls.BuildInstanceRegistry = ::BuildInstanceRegistry;
  calls.FreeInstanceRegistry = ::FreeInstanceRegistry;
  calls.PollPredictiveFailure = ::PollPredictiveFailure;
  calls.StartAlertBridge = ::StartAlertBridge;
  calls.StopAlertBridge = ::StopAlertBridge;
  return calls;
}

}  // namespace

const HostCalls& ProductionCalls() {
  static const HostCalls calls = Bind();
  return calls;
}
