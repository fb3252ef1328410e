// Event-log reporter.
//
// Leaves a text for the administrator in the system's event log under the
// product's name (event id 102, category 0, the text as the one insertion
// string), or, on the 9x platform family, appends it to the log file
// "<root>/<product>.log" after the local time and date ("HH:MM:SS MM/DD/YY ").
// The runtime reports every failure of an XML configuration file this way.
#pragma once
#include <cstdint>

constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr uint32_t EVENT_ID_CONFIG = 102;

// Reports the text for the server ("." or NULL for this computer) with the
// event type. The text is never a format. Failures are silent: another
// computer's log cannot be reached from here, and a log file whose lock stays
// taken past a bounded wait gets nothing. A process whose user cannot be
// looked up reports without a user. The error number and the last error stay
// as they were.
void Event_Report(const char* server, uint16_t type, const char* text);
