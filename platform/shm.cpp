// Named shared-memory objects over POSIX shared memory.
#include "platform/shm.h"

#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"
#include "platform/settings.h"

namespace platform {

// Maps block names to objects under the current prefix and hands out handles that own one
// descriptor and at most one mapping. Create makes, sizes and maps in one go, while Open takes
// only the descriptor, for ReadAt or a later Map. Destroying a handle unmaps and closes but leaves
// the name in place; that goes through Unlink or a Create that fails after making the object.
std::string SharedMapping::ObjectName(const std::string& name) {
  std::string obj = "/" + ShmPrefix() + name;
  // Starts at 1 to keep the leading slash. With prefix "kandor.", "Global\qn_device" gives
  // "/kandor.Global.qn_device", so names that differ only in these separators share an object.
  for (size_t i = 1; i < obj.size(); ++i)
    if (obj[i] == '\\' || obj[i] == '/') obj[i] = '.';
  return obj;
}

std::string SharedMapping::FilePath(const std::string& name) { return "/dev/shm" + ObjectName(name); }

std::vector<std::string> SharedMapping::FilesUnderPrefix() {
  std::vector<std::string> files;
  const std::string prefix = ShmPrefix();
  std::error_code ec;
  // With ec, a directory that cannot be opened yields an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

SharedMapping::~SharedMapping() {
  if (data_ != nullptr) ::munmap(data_, length_);
  if (fd_ >= 0) ::close(fd_);
}

// Creates the object exclusively, sizes it (ftruncate zero-fills) and maps it.
std::unique_ptr<SharedMapping> SharedMapping::Create(const std::string& name, size_t length) {
  if (length == 0) {
    SetLastError(ERR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string obj = ObjectName(name);
  int fd = ::shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  ::fchmod(fd, 0660);  // the umask must not narrow the suite's group access
  std::unique_ptr<SharedMapping> m(new SharedMapping());
  // From here m owns the descriptor, so the early returns below close it.
  m->fd_ = fd;
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    // Saved first, since shm_unlink may overwrite errno.
    int e = errno;
    ::shm_unlink(obj.c_str());
    SetLastErrorFromErrno(e);
    return nullptr;
  }
  if (m->Map(length) == nullptr) {
    uint32_t code = GetLastError();
    ::shm_unlink(obj.c_str());
    SetLastError(code);
    return nullptr;
  }
  return m;
}

// Opens an existing object; refuses one that is not yet as long as required.
std::unique_ptr<SharedMapping> SharedMapping::Open(const std::string& name, size_t minLength) {
  std::string obj = ObjectName(name);
  int fd = ::shm_open(obj.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  std::unique_ptr<SharedMapping> m(new SharedMapping());
  m->fd_ = fd;
  // An object whose creator has not reached ftruncate has length 0, as does a failed fstat, so
  // both are refused for a minLength above 0.
  if (m->objectSize() < minLength) {
    SetLastError(ERR_INVALID_HANDLE);
    return nullptr;
  }
  return m;
}

bool SharedMapping::Unlink(const std::string& name) {
  if (::shm_unlink(ObjectName(name).c_str()) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

size_t SharedMapping::objectSize() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<size_t>(st.st_size);
}

bool SharedMapping::ReadAt(size_t offset, void* out, size_t n) const {
  ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
  // A short read also fails: 16 bytes at offset 4090 of a 4096-byte object give 6, and out is then
  // partly written.
  if (got != static_cast<ssize_t>(n)) {
    if (got < 0) SetLastErrorFromErrno(); else SetLastError(ERR_INVALID_HANDLE);
    return false;
  }
  return true;
}

void* SharedMapping::Map(size_t length) {
  if (data_ != nullptr) {
    SetLastError(ERR_INVALID_PARAMETER);
    return nullptr;
  }
  // Touching pages wholly past the object's end would raise SIGBUS, so the length is checked
  // against the current size.
  if (length == 0 || length > objectSize()) {
    SetLastError(ERR_INVALID_HANDLE);
    return nullptr;
  }
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  data_ = p;
  length_ = length;
  return p;
}

}  // namespace platform
