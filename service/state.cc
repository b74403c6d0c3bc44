/*
 * Defines the process-wide state pointer and stop event, both initially null.
 */
#include "service/service_state.h"

ServiceState* CurrentState = nullptr;
HANDLE StopEvent = nullptr;
