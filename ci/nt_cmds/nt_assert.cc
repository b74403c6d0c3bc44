/*
 * Prints the failed expression and line to stderr, flushes it and aborts.
 */
#include "ci/nt_cmds/nt_assert.h"

#include <cstdio>
#include <cstdlib>

void NtCmdsAssertionFailed(const char* expression, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file ci/nt_cmds, line %d\n", expression, line);
  std::fflush(stderr);
  std::abort();
}
