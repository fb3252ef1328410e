// GPIB front end: the Unix socket that the stand-in GPIB library talks to.
// One connection is one device descriptor of the library.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "frontends.h"
#include "gpib_wire.h"

namespace sim {
namespace {

// Serves framed requests, each a kind byte with a payload, and answers each one with a single
// frame until the peer leaves or the session is dropped. A connection first selects an address
// with 'H'; writes and reads are then carried out only if it equals the instrument's address.
// Written bytes go through FeedBytes into the session, and a later 'R' collects the reply from
// that same session. The session and the input buffer belong to one connection, while the
// instrument is shared by all of them.
std::string I32(int32_t v) {
  std::string out;
  gpibwire::PutU32(&out, static_cast<uint32_t>(v));
  return out;
}

void ServeGpib(Instrument& instrument, int fd, int address) {
  auto session = std::make_unique<Session>(instrument, "\n", true);
  // Shutting the socket down wakes a receive that is blocked in this thread. The descriptor itself
  // stays open until the end of the function, so its number cannot be reused meanwhile.
  session->SetDropHook([fd] { ::shutdown(fd, SHUT_RDWR); });
  std::string input;
  int pad = -1;
  char kind = 0;
  std::string payload;
  while (gpibwire::RecvFrame(fd, &kind, &payload) && !session->dropped()) {
    bool sent = true;
    switch (kind) {
      case 'H':
        pad = static_cast<int32_t>(gpibwire::GetU32(payload, 4));
        sent = gpibwire::SendFrame(fd, 'K', "");
        break;
      case 'W':
        if (pad != address) {
          // Nobody listens at that address.
          sent = gpibwire::SendFrame(fd, 'E', I32(gpibwire::ENOL));
          break;
        }
        // The end of the frame ends the message, so a command without a line feed is still
        // delivered.
        FeedBytes(instrument, *session, &input, payload.data(), payload.size(), true);
        {
          std::string count;
          gpibwire::PutU32(&count, static_cast<uint32_t>(payload.size()));
          sent = gpibwire::SendFrame(fd, 'K', count);
        }
        break;
      case 'R': {
        if (pad != address) {
          sent = gpibwire::SendFrame(fd, 'E', I32(gpibwire::ENOL));
          break;
        }
        uint32_t max = gpibwire::GetU32(payload, 0);
        int32_t timeout = static_cast<int32_t>(gpibwire::GetU32(payload, 4));
        // Zero or a negative timeout becomes a wait of 24 hours, 86400000 ms.
        if (timeout <= 0) timeout = 24 * 3600 * 1000;
        std::string data;
        bool end = false;
        auto st = session->Read(max, timeout, &data, &end);
        if (st == Session::ReadStatus::kClosed) {
          sent = false;
        } else if (st == Session::ReadStatus::kTimeout) {
          sent = gpibwire::SendFrame(fd, 'E', I32(gpibwire::EABO));
        } else {
          // The first payload byte tells whether the reply ended with this block; the data follows
          // it.
          sent = gpibwire::SendFrame(fd, 'D', std::string(1, end ? '\1' : '\0') + data);
        }
        break;
      }
      case 'C': {
        // Device clear: forget pending input and output.
        input.clear();
        session->Clear();
        sent = gpibwire::SendFrame(fd, 'K', "");
        break;
      }
      default:
        sent = gpibwire::SendFrame(fd, 'E', I32(gpibwire::EARG));
    }
    if (!sent) break;
  }
  // The session goes before the descriptor is closed, so its drop hook cannot shut down a reused
  // number.
  session.reset();
  ::close(fd);
}

}  // namespace

bool StartGpib(Instrument& instrument, const std::string& path, int address, std::string* error) {
  int fd = ListenUnix(path, "gpib", error);
  if (fd < 0) return false;
  std::thread([&instrument, fd, address] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(ServeGpib, std::ref(instrument), c, address).detach();
    }
  }).detach();
  return true;
}

}  // namespace sim
