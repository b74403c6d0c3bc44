// The alert library behind the loader: the six entry points, which check how they are called
// and answer from the record's scripts.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/fake_platform_calls.h"

using fake_platform_calls::Fake;

namespace {

// Takes scripted results from the front and falls back to the default once they run out: {0, 0}
// with a default of 1 gives 0, 0, 1, 1.
int Next(std::deque<int>& results, int otherwise) {
  if (results.empty()) return otherwise;
  int result = results.front();
  results.pop_front();
  return result;
}

// The alert library's entry points.
void AddFlag(char* string, int flags) {
  ++Fake().library_calls;
  EXPECT_EQ(flags, 0);
  // Overwrites the first two characters in place, so the caller's buffer needs two leading
  // characters to spare. OriginatorRegister then expects the name to begin with these dashes.
  string[0] = '-';
  string[1] = '-';
}

int OriginatorRegister(int originator_class, const char* name, int reserved) {
  ++Fake().library_calls;
  Fake().Log("originator-register");
  EXPECT_EQ(originator_class, -1);
  EXPECT_STREQ(name, "--Varnell Alert Handler");
  EXPECT_EQ(reserved, 0);
  return Next(Fake().originator_results, 1);
}

void OriginatorUnregister() {
  ++Fake().library_calls;
  Fake().Log("unregister");
}

// Models the running position as a count of parameters instead of a byte offset, and leaves the
// buffer unwritten. The first call passes 0, which empties the list, and gets 1; the next must
// pass 1 and gets 2.
int Append(std::uint8_t* buffer, int previous, int type, const char* name, int flags,
           std::uint16_t value_length, const char* value, int size) {
  ++Fake().library_calls;
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(type, 8);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(size, 1024);
  if (previous == 0) Fake().pending_parameters.clear();
  EXPECT_EQ(previous, static_cast<int>(Fake().pending_parameters.size()));
  int result = Next(Fake().append_results, -1);
  // Only a scripted 0 means failure, and the parameter is then not recorded. Any other result, the
  // default -1 included, yields the new count.
  if (result == 0) return 0;
  Fake().pending_parameters.push_back({name, std::string(value, value_length), value_length});
  return static_cast<int>(Fake().pending_parameters.size());
}

// Copies the parameters gathered by Append into the call but does not clear them; an Append with
// previous 0 does that. Time and severity stay 0 unless IssueAlert fills them in.
FakeAlertCall TakeCall(const char* kind, const char* originator, std::uint16_t source_length,
                       const char* source, std::uint8_t sequence) {
  FakeAlertCall call{kind, originator, source_length, source,
                     0,    0,          sequence,      Fake().pending_parameters};
  Fake().Log(kind);
  return call;
}

int RegisterAlert(const char* originator, int reserved, std::uint16_t source_length,
                  const char* source, const std::uint8_t*, std::uint8_t sequence) {
  ++Fake().library_calls;
  EXPECT_EQ(reserved, 0);
  Fake().alerts.push_back(TakeCall("register", originator, source_length, source, sequence));
  return Next(Fake().register_results, 1);
}

int IssueAlert(const char* originator, int reserved, std::uint16_t source_length,
               const char* source, std::uint32_t time, const std::uint8_t*, std::uint8_t severity,
               std::uint8_t sequence) {
  ++Fake().library_calls;
  EXPECT_EQ(reserved, 0);
  FakeAlertCall call = TakeCall("issue", originator, source_length, source, sequence);
  // Set before the push, because the list stores a copy of the call.
  call.time = time;
  call.severity = severity;
  Fake().alerts.push_back(call);
  return Next(Fake().issue_results, 1);
}

HMODULE Load(LPCSTR name) {
  // Logged before the presence check, so failed attempts appear in the log too.
  Fake().Log(std::string("load ") + name);
  if (!Fake().library_present) return nullptr;
  ++Fake().libraries_loaded;
  // The counter's address serves as a non-null handle that Resolve and Unload can recognise. The
  // counter itself returns to 0 when loads and frees balance.
  return reinterpret_cast<HMODULE>(&Fake().libraries_loaded);
}

FARPROC Resolve(HMODULE module, LPCSTR name) {
  EXPECT_EQ(module, reinterpret_cast<HMODULE>(&Fake().libraries_loaded));
  Fake().Log(std::string("resolve ") + name);
  // Lets a test hide a single entry point by name; a name that is not in the table below gives
  // null as well.
  if (Fake().missing_entry_points.count(name) != 0) return nullptr;
  static const std::map<std::string, FARPROC> procs = {
      {"AddFlagToString", reinterpret_cast<FARPROC>(&AddFlag)},
      {"bAMSOriginatorRegister", reinterpret_cast<FARPROC>(&OriginatorRegister)},
      {"bAMSOriginatorUnregister", reinterpret_cast<FARPROC>(&OriginatorUnregister)},
      {"AMSAppendParam", reinterpret_cast<FARPROC>(&Append)},
      {"AMSRegisterAlert", reinterpret_cast<FARPROC>(&RegisterAlert)},
      {"AMSIssueAlert", reinterpret_cast<FARPROC>(&IssueAlert)},
  };
  auto found = procs.find(name);
  return found == procs.end() ? nullptr : found->second;
}

BOOL Unload(HMODULE module) {
  EXPECT_EQ(module, reinterpret_cast<HMODULE>(&Fake().libraries_loaded));
  Fake().Log("free-library");
  --Fake().libraries_loaded;
  return TRUE;
}

}  // namespace

// Replaces just the three loader calls. The entry points are reached by name through Resolve, as
// with a real library.
void fake_platform_calls::BindAlertLibrary(ServicePlatform& platform) {
  platform.LoadLibraryA = Load;
  platform.GetProcAddress = Resolve;
  platform.FreeLibrary = Unload;
}
