// Frames between lib/libgpib_standin.so and the simulator's GPIB socket:
// one byte of kind, a u32 little-endian payload length, the payload.
//
//   H  hello        i32 board, i32 pad, i32 sad, i32 timeout-ms   -> K
//   W  write        the bytes (EOI with the last)                  -> K u32 count | E i32 iberr
//   R  read         u32 max, i32 timeout-ms (0: none)              -> D u8 end, bytes | E i32 iberr
//   C  device clear                                                -> K
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace gpibwire {

constexpr uint32_t kMaxPayload = 16u * 1024 * 1024;

// GPIB error codes the stand-in reports.
constexpr int EDVR = 0, ECIC = 1, ENOL = 2, EADR = 3, EARG = 4, EABO = 6, ENEB = 7;

inline bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool RecvAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline uint32_t GetU32(const std::string& in, size_t at) {
  if (at + 4 > in.size()) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

inline bool SendFrame(int fd, char kind, const std::string& payload) {
  std::string frame(1, kind);
  PutU32(&frame, static_cast<uint32_t>(payload.size()));
  frame += payload;
  return SendAll(fd, frame.data(), frame.size());
}

inline bool RecvFrame(int fd, char* kind, std::string* payload) {
  char head[5];
  if (!RecvAll(fd, head, sizeof head)) return false;
  *kind = head[0];
  uint32_t len = GetU32(std::string(head + 1, 4), 0);
  if (len > kMaxPayload) return false;
  payload->assign(len, '\0');
  return len == 0 || RecvAll(fd, payload->data(), len);
}

}  // namespace gpibwire
