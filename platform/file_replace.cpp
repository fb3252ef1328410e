// Whole-file replacement over O_TMPFILE, linkat and renameat, with named
// temporaries where the file system has no unnamed files.
#include "platform/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/settings.h"

namespace platform {

namespace {

constexpr const char* kTempMark = "~tmp.";
constexpr size_t kTempNameKeep = 200;  // of the file's name in its temporary's name (NAME_MAX is 255)
constexpr auto kCleanInterval = std::chrono::seconds(60);

std::atomic<uint32_t> g_tempCounter{0};

// The temporary name for a file of this process: ".<name>~tmp.<pid>.<n>".
std::string TempName(const std::string& name) {
  return "." + name.substr(0, kTempNameKeep) + kTempMark + std::to_string(::getpid()) + "." +
         std::to_string(g_tempCounter++);
}

// The writer's process id from a temporary's name, 0 when it is none.
long TempOwner(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  size_t mark = name.rfind(kTempMark);
  if (mark == std::string::npos || mark == 0) return 0;
  size_t at = mark + std::char_traits<char>::length(kTempMark);
  size_t dot = name.find('.', at);
  if (dot == std::string::npos || dot == at || dot + 1 == name.size()) return 0;
  long pid = 0;
  for (size_t i = at; i < dot; i++) {
    if (name[i] < '0' || name[i] > '9' || pid > INT_MAX / 10) return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  for (size_t i = dot + 1; i < name.size(); i++) {
    if (name[i] < '0' || name[i] > '9') return 0;
  }
  return pid > 0 && pid <= INT_MAX ? pid : 0;
}

// True while the process runs (a zombie has ended: it holds no file).
bool ProcessLives(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return true;  // exists, but cannot be looked at: taken as living
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  std::string stat(buf);
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// Whether unnamed files can be given a name through /proc.
bool ProcFdUsable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}

// Removes the stale temporaries of the directory open as dirfd.
void CleanDirectory(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    long pid = TempOwner(name);
    if (pid != 0 && !ProcessLives(pid)) stale.push_back(name);
  }
  for (const std::string& name : stale) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The lock tells a writer that still holds its file (a process id the
    // system gave again, another process name space); a file that cannot be
    // opened for the test is judged by the process id alone.
    int file = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file >= 0 && ::flock(file, LOCK_EX | LOCK_NB) != 0) {
      ::close(file);
      continue;
    }
    ::unlinkat(fd, name.c_str(), 0);
    if (file >= 0) ::close(file);
  }
  ::closedir(dir);
}

// Cleans the directory when this process has not done so within the interval,
// so that a write cleans up after killed writers without listing a large
// directory each time.
void MaybeCleanDirectory(int dirfd) {
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return;
  static std::mutex lock;
  static std::map<std::pair<dev_t, ino_t>, std::chrono::steady_clock::time_point> last;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(lock);
    auto [it, fresh] = last.try_emplace({st.st_dev, st.st_ino}, now);
    if (!fresh && now - it->second < kCleanInterval) return;
    it->second = now;
  }
  CleanDirectory(dirfd);
}

}  // namespace

FileReplacement::~FileReplacement() {
  Abandon();
  if (ownDir_ && dirfd_ >= 0) ::close(dirfd_);
}

bool FileReplacement::Fail(int e) {
  cause_ = e;
  Abandon();
  SetLastErrorFromErrno(e);
  return false;
}

bool FileReplacement::Begin(const std::string& path, const ReplaceOptions& options) {
  Abandon();
  if (ownDir_ && dirfd_ >= 0) ::close(dirfd_);
  ownDir_ = false;
  dirfd_ = -1;
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return Fail(path.empty() ? ENOENT : EISDIR);
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  bool ok = BeginAt(fd, name, options);
  ownDir_ = true;  // closed with the object, also after a failure
  return ok;
}

bool FileReplacement::BeginAt(int dirfd, const std::string& name, const ReplaceOptions& options) {
  Abandon();
  cause_ = 0;
  dirfd_ = dirfd;
  name_ = name;
  existed_ = false;
  mode_ = options.mode & 07777;
  if (name.empty() || name.find('/') != std::string::npos) return Fail(EINVAL);
  MaybeCleanDirectory(dirfd);
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if (options.refuseLink) return Fail(EACCES);
    } else if (!S_ISREG(st.st_mode)) {
      return Fail(EACCES);
    } else {
      // What an open for writing would check, without opening the file.
      if (::faccessat(dirfd, name.c_str(), W_OK, AT_EACCESS) != 0) return Fail(errno);
      existed_ = true;
      mode_ = st.st_mode & 0777;
      uid_ = st.st_uid;
      gid_ = st.st_gid;
    }
  } else if (errno != ENOENT) {
    return Fail(errno);
  }
  return Open();
}

// Opens the new content: an unnamed file where the file system has them,
// else a temporary under a name of this process. The lock is held until the
// content is committed or dropped.
bool FileReplacement::Open() {
  unnamed_ = false;
  temp_.clear();
  if (ProcFdUsable() && Setting("FILE_TEMPORARIES", "") != "named") {
    fd_ = ::openat(dirfd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      unnamed_ = true;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return Fail(errno);
    }
  }
  while (fd_ < 0) {
    temp_ = TempName(name_);
    fd_ = ::openat(dirfd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno != EEXIST) {
      temp_.clear();
      return Fail(errno);
    }
  }
  ::flock(fd_, LOCK_EX | LOCK_NB);
  if (existed_ && (uid_ != ::geteuid() || gid_ != ::getegid())) {
    // The owner and group as they were, where this process may give them.
    if (::fchown(fd_, uid_, gid_) != 0) (void)::fchown(fd_, static_cast<uid_t>(-1), gid_);
  }
  if (::fchmod(fd_, mode_) != 0) return Fail(errno);
  return true;
}

bool FileReplacement::CopyOld() {
  if (fd_ < 0) return Fail(EBADF);
  if (!existed_) return true;
  int old = ::openat(dirfd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old < 0) return Fail(errno == ELOOP ? EACCES : errno);
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t at = 0;
  for (;;) {
    ssize_t n = ::read(old, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(old);
      return Fail(e);
    }
    if (n == 0) break;
    if (!WriteAt(at, std::span(buf.data(), static_cast<size_t>(n)))) {
      ::close(old);
      return false;
    }
    at += static_cast<uint64_t>(n);
  }
  ::close(old);
  return true;
}

bool FileReplacement::WriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
  if (fd_ < 0) return Fail(EBADF);
  if (offset > static_cast<uint64_t>(INT64_MAX) - bytes.size()) return Fail(EINVAL);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FileReplacement::Commit() {
  if (fd_ < 0) return Fail(EBADF);
  HoldForTest("replace-written");
  if (::fsync(fd_) != 0) return Fail(errno);
  if (unnamed_) {
    // linkat cannot replace a name: the content gets a temporary name first.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (;;) {
      temp_ = TempName(name_);
      if (::linkat(AT_FDCWD, self.c_str(), dirfd_, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      int e = errno;
      temp_.clear();
      if (e != EEXIST) return Fail(e);
    }
  }
  HoldForTest("replace-linked");
  if (::renameat(dirfd_, temp_.c_str(), dirfd_, name_.c_str()) != 0) return Fail(errno);
  temp_.clear();
  ::close(fd_);  // the content is on disk already
  fd_ = -1;
  cause_ = 0;
  return true;
}

void FileReplacement::Abandon() {
  if (fd_ < 0) return;
  int e = errno;
  if (!temp_.empty()) ::unlinkat(dirfd_, temp_.c_str(), 0);
  temp_.clear();
  ::close(fd_);
  fd_ = -1;
  errno = e;
}

void RemoveStaleTemporaries(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  CleanDirectory(fd);
  ::close(fd);
}

bool IsReplacementTemporary(const std::string& name) { return TempOwner(name) != 0; }

}  // namespace platform
