// The seam bound to the real functions: the shipped program's ServicePlatform.
#pragma once

#include "kernel/platform.h"

const ServicePlatform& ProductionCalls();
