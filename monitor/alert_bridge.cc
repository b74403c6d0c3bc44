// The bridge to the alert library: load and register at start, one alert per event.
#include "monitor/alert_bridge.h"

#include <cstdio>
#include <cstring>

#include "amslib/amslib.h"
#include "kernel/platform.h"
#include "kernel/service_state.h"
#include "monitor/event_indication.h"
#include "monitor/monitor.h"

namespace {

constexpr const char* kLibraryName = "amslib.dll";
// The two leading dashes are room for the flag field that AddFlag fills. With the terminator the
// name takes 24 of the 30 bytes in OriginatorName.
constexpr const char* kOriginator = "--Varnell Alert Handler";
constexpr const char* kComponentName = "Varnell Orsa Component";
// Used for registration and for alerts. A pause follows each refused try, the fifth too, so a full
// failure waits 25 seconds at registration and 250 ms for an alert.
constexpr int kTries = 5;
constexpr DWORD kRegisterPauseMilliseconds = 5000;
constexpr DWORD kAlertPauseMilliseconds = 50;

// StartAlertBridge registers each source here, and RaiseAlert issues under the first, so a new
// first entry would change the source of alerts.
const char* const AlertSources[] = {"Storage Device Event"};

// Written by StartAlertBridge on the inventory thread before AlertState leaves 2; afterwards
// used only by the worker thread.
struct Bridge {
  HMODULE Library;
  AMSIssueAlertProc IssueAlert;
  AMSRegisterAlertProc RegisterAlert;
  AMSAppendParamProc AppendParam;
  AddFlagToStringProc AddFlag;
  bAMSOriginatorRegisterProc OriginatorRegister;
  bAMSOriginatorUnregisterProc OriginatorUnregister;
};

Bridge TheBridge{};
char OriginatorName[ORIGINATOR_NAME_SIZE];
// Moves on once per SendAlert that gets as far as its tries, however they end. StopAlertBridge
// leaves it alone, so a later start carries on from the same number.
std::uint8_t AlertSequence = 0;

// Proc is deduced from the field passed in, so the cast matches that field's type. The field is
// written even when the lookup fails.
template <class Proc>
bool Resolve(const ServicePlatform& platform, const char* name, Proc* proc) {
  *proc = reinterpret_cast<Proc>(platform.GetProcAddress(TheBridge.Library, name));
  return *proc != nullptr;
}

bool ResolveEntryPoints(const ServicePlatform& platform) {
  // Evaluated in full, so that every reference is set or null.
  bool found = Resolve(platform, "AMSIssueAlert", &TheBridge.IssueAlert);
  // The call must stand left of &&. The other way round, one missing name would skip the lookups
  // after it.
  found = Resolve(platform, "AMSRegisterAlert", &TheBridge.RegisterAlert) && found;
  found = Resolve(platform, "AMSAppendParam", &TheBridge.AppendParam) && found;
  found = Resolve(platform, "AddFlagToString", &TheBridge.AddFlag) && found;
  found = Resolve(platform, "bAMSOriginatorRegister", &TheBridge.OriginatorRegister) && found;
  found = Resolve(platform, "bAMSOriginatorUnregister", &TheBridge.OriginatorUnregister) && found;
  return found;
}

// AddFlag can stand for all six entry points, because StartAlertBridge clears the whole record
// when one of them is missing.
bool Loaded() { return TheBridge.Library != nullptr && TheBridge.AddFlag != nullptr; }

struct Parameter {
  const char* name;
  std::size_t (*format)(char* text, const AlertRecord& record);
};

// The order here is the order in which SendAlert appends the parameters.
constexpr Parameter kParameters[] = {
    {"--Component Name", FormatComponentName},
    {"--Event Type", FormatEventType},
    {"--Index", FormatIndex},
};

struct EventTypeText {
  std::uint32_t category;
  std::uint32_t event_type;
  const char* text;
};

// An event type has meaning just within its category: 2 is "Readying" for a storage device but
// "Self Monitor Warning" for a controller.
constexpr EventTypeText kEventTypeTexts[] = {
    {ALERT_CATEGORY_STORAGE_DEVICE, 1, "Rebuild"},
    {ALERT_CATEGORY_STORAGE_DEVICE, 2, "Readying"},
    {ALERT_CATEGORY_STORAGE_DEVICE, 3, "Device Error"},
    {ALERT_CATEGORY_STORAGE_DEVICE, 4, "Self Monitor Warning"},
    {ALERT_CATEGORY_CONTROLLER, 1, "Controller Error"},
    {ALERT_CATEGORY_CONTROLLER, 2, "Self Monitor Warning"},
    {ALERT_CATEGORY_OBJECT, 1, "New Object Detected"},
    {ALERT_CATEGORY_OBJECT, 2, "Existing Object Changed"},
    {ALERT_CATEGORY_OBJECT, 3, "Existing Object Gone"},
};

constexpr std::uint32_t kDmiSeverities[] = {1, 2, 4, 8, 16, 32};

std::size_t CopyText(char* text, const char* value) {
  std::size_t length = std::strlen(value);
  std::memcpy(text, value, length + 1);
  return length;
}

}  // namespace

std::size_t FormatComponentName(char* text, const AlertRecord& record) {
  // Stops at 127 characters, so a name without a terminator is not read past its field and the
  // terminator still fits in 128 bytes.
  std::size_t length = strnlen(record.ComponentName, COMPONENT_NAME_SIZE - 1);
  std::memcpy(text, record.ComponentName, length);
  text[length] = '\0';
  return length;
}

std::size_t FormatEventType(char* text, const AlertRecord& record) {
  for (const EventTypeText& entry : kEventTypeTexts) {
    if (entry.category == record.Category && entry.event_type == record.EventType) {
      return CopyText(text, entry.text);
    }
  }
  // A pair not in the table gives an empty text, as does the zeroed record used to register a
  // source.
  return CopyText(text, "");
}

std::size_t FormatIndex(char* text, const AlertRecord& record) {
  if (record.Index == 0) return CopyText(text, "");
  // The limit leaves out the two flag characters in front of text. The longest result, 17
  // characters and an 11-character number, is far below it, so the returned length is what was
  // written.
  int length = std::snprintf(text, ALERT_TEXT_BUFFER_SIZE - 2, "With an index of %d",
                             static_cast<int>(record.Index));
  return length < 0 ? 0 : static_cast<std::size_t>(length);
}

// Builds the parameter block once, then offers it to the library up to five times under one
// sequence number. The result of the last try is returned, and 0 means refused or no library.
int SendAlert(const char* source_name, const AlertRecord& record, int mode) {
  const ServicePlatform& platform = Platform();
  if (!Loaded()) return 0;
  // Counts the terminator: "Storage Device Event" has 20 characters and gives 21.
  auto source_length = static_cast<std::uint16_t>(std::strlen(source_name) + 1);
  std::uint8_t parameters[AMS_PARAMETER_BUFFER_SIZE] = {};

  int previous = 0;
  for (const Parameter& parameter : kParameters) {
    char name[ALERT_TEXT_BUFFER_SIZE] = {};
    std::strncpy(name, parameter.name, sizeof name - 1);
    TheBridge.AddFlag(name, 0);
    // The first two characters are the flag field.
    char value[ALERT_TEXT_BUFFER_SIZE] = {};
    std::size_t text_length = parameter.format(value + 2, record);
    TheBridge.AddFlag(value, 0);
    // Two flag characters, the text and the terminator: "With an index of 2" has 18 characters and
    // gives 21.
    auto value_length = static_cast<std::uint16_t>(text_length + 3);
    // Each call is handed what the one before returned, starting from 0, so the parameters must be
    // appended in sequence.
    previous = TheBridge.AppendParam(parameters, previous, AMS_PARAMETER_TEXT, name, 0,
                                     value_length, value, AMS_PARAMETER_BUFFER_SIZE);
    // Returns before the counter moves, so the next alert takes this sequence number.
    if (previous == 0) return 1;
  }

  int result = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (mode == ALERT_MODE_REGISTER) {
      result = TheBridge.RegisterAlert(OriginatorName, 0, source_length, source_name, parameters,
                                       AlertSequence);
    } else {
      result = TheBridge.IssueAlert(OriginatorName, 0, source_length, source_name,
                                    platform.Now(), parameters,
                                    static_cast<std::uint8_t>(record.Severity), AlertSequence);
    }
    if (result != 0) break;
    platform.Sleep(kAlertPauseMilliseconds);
  }
  ++AlertSequence;  // an 8-bit counter: wraps from 255 to 0
  return result;
}

std::uint32_t StartAlertBridge() {
  const ServicePlatform& platform = Platform();
  TheBridge = Bridge{};
  TheBridge.Library = platform.LoadLibraryA(kLibraryName);
  if (TheBridge.Library == nullptr) return ALERT_NONE;
  // One missing entry point is enough to give up. Clearing the record makes Loaded() false, and
  // later raise and stop calls then do nothing.
  if (!ResolveEntryPoints(platform)) {
    platform.FreeLibrary(TheBridge.Library);
    TheBridge = Bridge{};
    return ALERT_NONE;
  }

  std::memset(OriginatorName, 0, sizeof OriginatorName);
  std::memcpy(OriginatorName, kOriginator, std::strlen(kOriginator) + 1);
  TheBridge.AddFlag(OriginatorName, 0);

  bool registered = false;
  for (int attempt = 0; attempt < kTries && !registered; ++attempt) {
    registered = TheBridge.OriginatorRegister(AMS_ORIGINATOR_ANY_CLASS, OriginatorName, 0) != 0;
    if (!registered) platform.Sleep(kRegisterPauseMilliseconds);
  }
  // Refused: the library stays loaded and no alert is ever sent.
  if (!registered) return ALERT_REFUSED;

  for (const char* source : AlertSources) {
    // The zeroed record gives three empty values. The result is ignored, so a refused source still
    // ends in ALERT_READY. This call takes the first sequence number.
    AlertRecord record{};
    SendAlert(source, record, ALERT_MODE_REGISTER);
  }
  return ALERT_READY;
}

void StopAlertBridge() {
  if (!Loaded()) return;
  const ServicePlatform& platform = Platform();
  // Must come before FreeLibrary, since the function lies inside the library. The cleared record
  // turns a second stop into a no-op.
  TheBridge.OriginatorUnregister();
  platform.FreeLibrary(TheBridge.Library);
  TheBridge = Bridge{};
}

void RaiseAlert(const std::uint8_t* event_block) {
  using namespace event_indication;
  AlertRecord record{};
  std::memcpy(record.ComponentName, kComponentName, std::strlen(kComponentName) + 1);
  std::uint32_t severity = GetWord(event_block, kSeverity);
  for (std::uint32_t known : kDmiSeverities) {
    // Matches whole values, so 48 (16 + 32) is not in the list and the severity stays 0 from the
    // empty record.
    if (severity == known) record.Severity = severity;
  }
  record.EventType = GetWord(event_block, kEventType);
  // Attribute 6, the event system; the device id of attribute 4 is not shown.
  record.Index = GetWord(event_block, kEventSystemValue);
  record.Category = ALERT_CATEGORY_STORAGE_DEVICE;
  SendAlert(AlertSources[0], record, ALERT_MODE_ISSUE);
}

std::uint8_t CurrentAlertSequence() { return AlertSequence; }

void ResetAlertBridgeForTesting() {
  // Frees the library without unregistering the originator, unlike StopAlertBridge.
  if (TheBridge.Library != nullptr) Platform().FreeLibrary(TheBridge.Library);
  TheBridge = Bridge{};
  std::memset(OriginatorName, 0, sizeof OriginatorName);
  AlertSequence = 0;
}
