// Event-log sink of the platform layer.
//
// Entries go to syslog(3) with the source (the product name) as ident; the
// event id and the user travel in the text. When $KANDOR_EVENTLOG_FILE is set
// the same entries are appended to that file instead, one line each.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

enum class EventType { Error, Warning, Information };

// Writes one entry. Returns 0, or -1 with the last error set when the file
// cannot be written.
int EventLogWrite(const std::string& source, EventType type, uint32_t eventId, const std::string& text);

// The line an entry is written as (without the line feed):
// "<type> event <id> user <user>: <text>", or "<type> event <id>: <text>" when
// the process's user cannot be looked up; line breaks inside the text become
// blanks.
std::string EventLogLine(EventType type, uint32_t eventId, const std::string& text);

}  // namespace platform
