// Plain files over POSIX descriptors.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <new>
#include <thread>

#include "platform/error.h"
#include "platform/file_replace.h"

namespace platform {

namespace {


// A link at the name gives ELOOP with O_NOFOLLOW; report it as access denied.
void FailOpen() {
  // Reads errno first, so it has to be called straight after the failed open, before any other
  // call can change it.
  int e = errno;
  SetLastErrorFromErrno(e == ELOOP ? EACCES : e);
}

// write may take fewer bytes than asked: with 10 bytes of which 6 are taken, the next round starts
// 6 further on with 4 left. On false, errno is still that of the failed write, which the callers
// report; the bytes already written stay in the file.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Takes an exclusive lock of the file, waiting at most waitMs milliseconds.
bool LockExclusive(int fd, int waitMs) {
  // The steady clock keeps the wait right when the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      SetLastErrorFromErrno();
      return false;
    }
    // The deadline is checked after a failed attempt, so a waitMs of 0 still makes one try.
    if (std::chrono::steady_clock::now() >= deadline) {
      SetLastError(ERR_TIMEOUT);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Writes a new content for path and puts it in the file's place: the old
// content first when keepOld is set, then the ranges.
bool Rewrite(const std::string& path, std::span<const FilePatch> patches, unsigned mode, bool keepOld, int* cause) {
  FileReplacement file;
  ReplaceOptions options;
  options.mode = mode;
  bool ok = file.Begin(path, options) && (!keepOld || file.CopyOld());
  for (const FilePatch& p : patches) ok = ok && file.WriteAt(p.offset, p.bytes);
  ok = ok && file.Commit();
  if (cause != nullptr) *cause = file.Cause();
  return ok;
}

}  // namespace

File::~File() { Close(); }

// The source gives up its descriptor, so that only one object closes it.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Resetting fd_ lets Close be called repeatedly, and before the destructor, without closing a
// number that may since belong to another file.
void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool File::OpenRead(const std::string& path, bool followLinks) {
  Close();
  // O_NONBLOCK so that a FIFO planted at the name cannot hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    FailOpen();
    return false;
  }
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so it holds for the very file that
  // will be read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(ERR_ACCESS_DENIED);
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  return true;
}

long File::Read(std::span<uint8_t> out) {
  if (fd_ < 0) {
    SetLastError(ERR_INVALID_HANDLE);
    return -1;
  }
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) {
      SetLastErrorFromErrno();
      return -1;
    }
  }
}

bool File::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  if (fd_ < 0) {
    SetLastError(ERR_INVALID_HANDLE);
    return false;
  }
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return false;
    }
    if (n == 0) {
      SetLastError(ERR_HANDLE_EOF);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int64_t File::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    SetLastError(ERR_INVALID_HANDLE);
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

bool File::WriteTime(int64_t* seconds, int32_t* nanoseconds) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    SetLastError(ERR_INVALID_HANDLE);
    return false;
  }
  *seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  *nanoseconds = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, bool followLinks, int64_t maxBytes) {
  File file;
  if (!file.OpenRead(path, followLinks)) return false;
  int64_t size = file.Size();
  if (size < 0) return false;
  if (size > maxBytes) {
    SetLastError(ERR_FILE_TOO_LARGE);
    return false;
  }
  try {
    out->assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    SetLastError(ERR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (size > 0 && !file.ReadAt(0, *out)) return false;
  return true;
}

bool WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes, unsigned mode, int* cause) {
  const FilePatch whole[] = {{0, bytes}};
  return Rewrite(path, whole, mode, false, cause);
}

bool AppendLocked(const std::string& path, std::span<const uint8_t> bytes, int waitMs, unsigned mode) {
  AppendFile file;
  return file.Open(path, mode) && file.Append(bytes, waitMs);  // closing releases the lock
}

bool PatchFile(const std::string& path, std::span<const FilePatch> patches, unsigned mode, int* cause) {
  return Rewrite(path, patches, mode, true, cause);
}

bool TouchFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    FailOpen();
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    ::close(fd);
    SetLastError(ERR_ACCESS_DENIED);
    return false;
  }
  // Null times set both stamps to the current time.
  ok = ::futimens(fd, nullptr) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) SetLastErrorFromErrno(e);
  return ok;
}

AppendFile::~AppendFile() { Close(); }

void AppendFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The mode applies only when the file is created and is cut by the umask, unlike in Rewrite. An
// earlier file is closed even when the new open fails.
bool AppendFile::Open(const std::string& path, unsigned mode) {
  Close();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) {
    FailOpen();
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(ERR_ACCESS_DENIED);
    return false;
  }
  fd_ = fd;
  return true;
}

// The lock is advisory: it holds off only writers that also use flock. It covers all the rounds of
// WriteAll, and errno is saved before unlocking can change it.
bool AppendFile::Append(std::span<const uint8_t> bytes, int waitMs) {
  if (fd_ < 0) {
    SetLastError(ERR_INVALID_HANDLE);
    return false;
  }
  if (!LockExclusive(fd_, waitMs)) return false;
  bool ok = WriteAll(fd_, bytes.data(), bytes.size());
  int e = errno;
  ::flock(fd_, LOCK_UN);
  if (!ok) SetLastErrorFromErrno(e);
  return ok;
}

uint32_t StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return 0;
  int e = errno;
  if (e == ENOTDIR) return ERR_PATH_NOT_FOUND;
  if (e != ENOENT) return ErrorFromErrno(e);
  // ENOENT does not tell whether the file or its directory is missing, so the directory is looked
  // up by itself: "a.txt" gives ".", "/a" gives "/" and "/x/a" gives "/x".
  size_t sep = path.find_last_of('/');
  std::string dir = sep == std::string::npos ? "." : sep == 0 ? "/" : path.substr(0, sep);
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERR_FILE_NOT_FOUND : ERR_PATH_NOT_FOUND;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat looks at the name itself, so a link whose target is gone still counts as existing here,
// while IsRegularFile says false for it.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace platform
