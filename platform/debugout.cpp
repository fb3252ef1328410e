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

// Opens the directory that holds the last component of path, walking from
// "/" (or the working directory) one component at a time without following a
// symbolic link anywhere. The last component goes into *leaf. -1 with errno
// set on failure.
int OpenParentNoFollow(const std::string& path, std::string* leaf) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    errno = path.empty() ? ENOENT : EISDIR;
    return -1;
  }
  size_t cut = path.find_last_of('/', end);
  *leaf = path.substr(cut == std::string::npos ? 0 : cut + 1, end - (cut == std::string::npos ? 0 : cut + 1) + 1);
  constexpr int dirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int dir = ::open(path[0] == '/' ? "/" : ".", dirFlags);
  if (dir < 0 || cut == std::string::npos) return dir;
  size_t at = 0;
  while (at <= cut) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos || slash > cut) slash = cut;
    if (slash > at) {
      std::string part = path.substr(at, slash - at);
      int next = ::openat(dir, part.c_str(), dirFlags);
      int e = errno;
      ::close(dir);
      if (next < 0) {
        errno = e == ENOTDIR ? ELOOP : e;  // a link to a directory, or a file
        return -1;
      }
      dir = next;
    }
    at = slash + 1;
  }
  return dir;
}

}  // namespace

// Creates the file when it is missing; otherwise opens the existing regular
// file for appending, when it belongs to this process's user. A symbolic link
// in any component of the path is refused.
std::unique_ptr<DebugFile> DebugFile::Open(const std::string& path) {
  std::unique_ptr<DebugFile> f(new DebugFile());
  std::string leaf;
  int dir = OpenParentNoFollow(path, &leaf);
  if (dir < 0 || leaf == "." || leaf == "..") {
    if (dir >= 0) ::close(dir);
    SetLastErrorFromErrno(dir < 0 ? errno : EISDIR);
    return nullptr;
  }
  constexpr int common = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  for (int attempt = 0; attempt < 2 && f->fd_ < 0; ++attempt) {
    f->fd_ = ::openat(dir, leaf.c_str(), common | O_CREAT | O_EXCL, 0640);
    if (f->fd_ >= 0) {
      f->created_ = true;
      break;
    }
    if (errno != EEXIST) break;
    f->fd_ = ::openat(dir, leaf.c_str(), common | O_APPEND | O_NONBLOCK);
    if (f->fd_ < 0 && errno == ENOENT) continue;  // removed between the two opens
  }
  int e = errno;
  ::close(dir);
  if (f->fd_ < 0) {
    SetLastErrorFromErrno(e);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(f->fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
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
