// Predictive-failure monitoring: the poll, the event indications and the alert bridge.
#pragma once

#include <cstdint>

struct CiContext;

struct RegistryObject;

void PollPredictiveFailure(CiContext* context);
// Tells the administrator that a monitored device stopped or resumed answering REQUEST SENSE:
// an event-log entry of the service's source, or a line on standard error in debug mode.
void ReportDeviceAnswer(const CiContext* context, const RegistryObject* device, bool answers);

std::uint8_t* BuildEventIndication(CiContext* context, std::uint32_t device_id,
                                   std::uint32_t severity);  // null when no storage
void SendEventIndication(std::uint8_t* block);
void ReleaseEventIndication(void* block);

std::uint32_t StartAlertBridge();  // the new AlertState: 0, 1 or 3
void StopAlertBridge();
void RaiseAlert(const std::uint8_t* event_block);
