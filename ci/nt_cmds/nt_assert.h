// Index preconditions of the command layer are programming errors: the report names the
// expression and this layer's source, in the standard form, and the process ends.
#pragma once

[[noreturn]] void NtCmdsAssertionFailed(const char* expression, int line);

#define NT_CMDS_ASSERT(expression) \
  ((expression) ? static_cast<void>(0) : NtCmdsAssertionFailed(#expression, __LINE__))
