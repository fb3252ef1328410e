// Debug log sinks over files, standard error and a datagram socket.
#include "platform/debugout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/error.h"
#include "platform/mailslot.h"
#include "platform/settings.h"

namespace platform {
namespace {

// Writes all bytes to a descriptor, ignoring failures.
void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

// Creates the file when it is missing; otherwise opens the existing regular
// file for appending. A symbolic link at the path is refused in both cases.
std::unique_ptr<DebugFile> DebugFile::Open(const std::string& path) {
  std::unique_ptr<DebugFile> f(new DebugFile());
  constexpr int common = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  for (int attempt = 0; attempt < 2 && f->fd_ < 0; ++attempt) {
    f->fd_ = ::open(path.c_str(), common | O_CREAT | O_EXCL, 0640);
    if (f->fd_ >= 0) {
      f->created_ = true;
      break;
    }
    if (errno != EEXIST) break;
    f->fd_ = ::open(path.c_str(), common | O_APPEND | O_NONBLOCK);
    if (f->fd_ < 0 && errno == ENOENT) continue;  // removed between the two opens
  }
  if (f->fd_ < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  struct stat st {};
  if (::fstat(f->fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERR_ACCESS_DENIED);
    return nullptr;
  }
  int fl = ::fcntl(f->fd_, F_GETFL);
  if (fl >= 0) ::fcntl(f->fd_, F_SETFL, (fl & ~O_NONBLOCK) | O_APPEND);
  return f;
}

DebugFile::~DebugFile() {
  if (fd_ >= 0) ::close(fd_);
}

void DebugFile::Write(const char* data, size_t n) { WriteAll(fd_, data, n); }

std::unique_ptr<DebugConsole> DebugConsole::Open() { return std::unique_ptr<DebugConsole>(new DebugConsole()); }

void DebugConsole::Write(const char* data, size_t n) { WriteAll(STDERR_FILENO, data, n); }

std::string DebuggerSocketPath() { return RunDir() + "/debug"; }

// One writer per process, connected on first use and again after a receiver
// went away. A full receiver is waited for as a mailslot is (a bounded wait,
// and none at all again for a receiver that let the wait run out), so a
// debugger that drains gets every line; with nothing bound the line is dropped.
void DebuggerOutput(const std::string& line) {
  static std::mutex lock;
  static std::unique_ptr<MailslotWriter> writer;
  std::lock_guard<std::mutex> guard(lock);
  uint32_t saved = GetLastError();
  int savedErrno = errno;
  if (!writer) writer = MailslotWriter::OpenPath(DebuggerSocketPath());
  if (writer && writer->Write(line.data(), line.size()) < 0 && GetLastError() != ERR_TIMEOUT) writer.reset();
  SetLastError(saved);
  errno = savedErrno;
}

}  // namespace platform
