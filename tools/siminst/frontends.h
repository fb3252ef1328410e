// Front ends of the simulated instrument and its control socket. Each
// starts threads of its own and runs until the process exits.
#pragma once
#include <cstdint>
#include <string>

#include "instrument.h"
#include "session.h"

namespace sim {

// Raw SCPI on 127.0.0.1:`port` (0: any); the bound port in *actual.
bool StartTcp(Instrument& instrument, uint16_t port, uint16_t* actual, std::string* error);

// SCPI on a pseudo-terminal; the slave's path in *slave.
bool StartPty(Instrument& instrument, std::string* slave, std::string* error);

// The Unix socket that lib/libgpib_standin.so talks to.
bool StartGpib(Instrument& instrument, const std::string& path, int address, std::string* error);

// VXI-11 core channel on 127.0.0.1, registered with the portmapper.
bool StartVxi11(Instrument& instrument, uint16_t* port, std::string* error);
void StopVxi11();

// A listening Unix stream socket on `path` (an old socket file there is
// replaced); -1 with a message naming `what` in *error.
int ListenUnix(const std::string& path, const char* what, std::string* error);

// The control socket (line protocol).
bool StartControl(Instrument& instrument, const std::string& path, std::string* error);

// Feeds received bytes into a session: every complete line (LF, a CR before
// it removed) is one message; with `end` (GPIB EOI, VXI-11 END) the rest is
// one message too. Lines that grow beyond a limit are refused (-223).
void FeedBytes(Instrument& instrument, Session& session, std::string* buffer, const char* data, size_t size, bool end);

}  // namespace sim
