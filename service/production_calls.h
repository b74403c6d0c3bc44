// The seam bound to the real functions: the shipped program's HostCalls.
#pragma once

#include "kernel/host_calls.h"

const HostCalls& ProductionCalls();
