// svcctl's commands: each talks to the service manager or the event log through the Win32
// calls and writes its result as text or JSON. They return the process's exit status and
// report a failure as one line on the error stream.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "windows.h"

namespace svcctl {

// The version of the JSON documents --json writes (schemas/svcctl-*.json); raised when a
// field changes meaning or goes.
inline constexpr int kFormatVersion = 1;

struct Output {
  std::ostream& out;
  std::ostream& err;
  bool json = false;
};

int Start(const Output& output, const std::string& name, const std::vector<std::string>& args,
          bool wait);
int Stop(const Output& output, const std::string& name, bool wait);
int Interrogate(const Output& output, const std::string& name);
int Query(const Output& output, const std::string& name);
int List(const Output& output);
int ShowEventLog(const Output& output, const std::optional<std::string>& source,
                 const std::optional<std::string>& since);
int Create(const Output& output, const std::string& name, const std::string& binary_path,
           const std::string& display_name, const std::string& start_type);
int Delete(const Output& output, const std::string& name);

// A command line that cannot be used: the message on the error stream (and as an error object
// with --json). Returns 2.
int UsageFailure(const Output& output, const std::string& message);

// The state directory's refusal (its one message), reported as a failure. Returns 1.
int RefuseStateDirectory(const Output& output, const std::string& refusal);

// --since: "@<seconds since 1970>", an ISO date "YYYY-MM-DD[THH:MM[:SS]][Z]" (UTC), or an age
// "<n>s", "<n>m", "<n>h", "<n>d" before now_ms. Milliseconds since 1970, or nothing when the
// text is none of these.
std::optional<std::int64_t> ParseSince(const std::string& text, std::int64_t now_ms);

// "The service is not running. (1062)": the system's text without its line end, and the code.
std::string ErrorText(DWORD code);

}  // namespace svcctl
