// The alert bridge's own records and steps, beyond what monitor.h gives the worker.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t COMPONENT_NAME_SIZE = 128;
constexpr std::size_t ORIGINATOR_NAME_SIZE = 30;
constexpr std::size_t ALERT_TEXT_BUFFER_SIZE = 1024;

// Event categories of an alert.
constexpr std::uint32_t ALERT_CATEGORY_STORAGE_DEVICE = 6;
constexpr std::uint32_t ALERT_CATEGORY_CONTROLLER = 8;
constexpr std::uint32_t ALERT_CATEGORY_OBJECT = 12;

struct AlertRecord {
  char ComponentName[COMPONENT_NAME_SIZE];  // zero-terminated
  std::uint32_t Severity;
  std::uint32_t EventType;
  std::uint32_t Index;
  std::uint32_t Category;
};

constexpr int ALERT_MODE_REGISTER = 0;
constexpr int ALERT_MODE_ISSUE = 1;

// Mode 0 registers the source, mode 1 issues an alert. The library's result of the last try,
// or 1 when a parameter could not be appended (nothing sent then).
int SendAlert(const char* source_name, const AlertRecord& record, int mode);

// Value texts: each writes a terminated text into text (room for ALERT_TEXT_BUFFER_SIZE - 2
// bytes) and returns its length in characters.
std::size_t FormatComponentName(char* text, const AlertRecord& record);
std::size_t FormatEventType(char* text, const AlertRecord& record);
std::size_t FormatIndex(char* text, const AlertRecord& record);

// The sequence number the next register or issue call carries.
std::uint8_t CurrentAlertSequence();

// Unloads and forgets the library and sets the sequence back to 0, as at process start.
void ResetAlertBridgeForTesting();
