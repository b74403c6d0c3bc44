// How the fake platform's files share its record and bind their calls; for those files only.
#pragma once

#include <chrono>

#include "kernel/platform.h"
#include "tests/support/fake_platform.h"

namespace fake_platform_calls {

// How long a wait of the record's lasts before it reports failure.
constexpr auto kPatience = std::chrono::seconds(20);

// The record of the running test.
inline FakePlatform& Fake() { return *CurrentFakePlatform; }

void BindServiceLayerCommands(ServicePlatform& platform);  // DmiInvoke
void BindThreads(ServicePlatform& platform);               // CreateSemaphoreA, CreateThread
void BindAlertLibrary(ServicePlatform& platform);          // the loader and the entry points
void BindServiceManager(ServicePlatform& platform);        // both sides, the event log, texts

}  // namespace fake_platform_calls
