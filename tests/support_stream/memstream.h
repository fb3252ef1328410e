// A callback stream over memory, with counting callbacks.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/io/stream.h"

namespace memstream {

struct Mem {
  std::string data;      // bytes read from / written to
  size_t pos = 0;
  int readCalls = 0;
  std::vector<int> writes;  // size of each write callback
  int closes = 0;
  int closeResult = 0;
  int maxRead = 1 << 30;    // at most this many bytes per read call
  int maxWrite = 1 << 30;   // at most this many bytes per write call
  int writeResult = 1;      // 0 or below: every write fails with it
  bool overrun = false;     // reads report one byte more than asked
};

inline int Read(void* c, char* buf, int n) {
  auto* m = static_cast<Mem*>(c);
  m->readCalls++;
  size_t k = std::min<size_t>({static_cast<size_t>(n), static_cast<size_t>(m->maxRead), m->data.size() - m->pos});
  std::memcpy(buf, m->data.data() + m->pos, k);
  m->pos += k;
  return m->overrun ? n + 1 : static_cast<int>(k);
}

inline int Write(void* c, const char* buf, int n) {
  auto* m = static_cast<Mem*>(c);
  m->writes.push_back(n);
  if (m->writeResult <= 0) return m->writeResult;
  int k = std::min(n, m->maxWrite);
  if (m->pos > m->data.size()) m->data.resize(m->pos);
  m->data.replace(m->pos, std::min<size_t>(k, m->data.size() - m->pos), buf, static_cast<size_t>(k));
  m->pos += static_cast<size_t>(k);
  return k;
}

inline int64_t Seek(void* c, int64_t off, int whence) {
  auto* m = static_cast<Mem*>(c);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(m->pos) : static_cast<int64_t>(m->data.size());
  if (base + off < 0) return -1;
  m->pos = static_cast<size_t>(base + off);
  return base + off;
}

inline int Close(void* c) {
  auto* m = static_cast<Mem*>(c);
  m->closes++;
  return m->closeResult;
}

enum Kind { kRead = 1, kWrite = 2, kSeek = 4 };

inline FILE* Open(Mem* m, int kinds) {
  return stream_funopen(m, (kinds & kRead) ? Read : nullptr, (kinds & kWrite) ? Write : nullptr,
                        (kinds & kSeek) ? Seek : nullptr, Close);
}

}  // namespace memstream
