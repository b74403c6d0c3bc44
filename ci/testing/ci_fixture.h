// The engine's tests: a live instrumentation context over a SCSI table the test fills by hand,
// with the fake Service Layer and hardware behind the seam.
#pragma once

#include <gtest/gtest.h>

#include "ci/testing/test_instrumentation.h"

class CiFixture : public ::testing::Test, protected TestInstrumentation {};
