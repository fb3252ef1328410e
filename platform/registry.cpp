// File-backed registry store (see registry.h for the layout on disk).
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/settings.h"

namespace platform {
namespace {

constexpr unsigned kDirMode = 0770;
constexpr const char* kSafe = " _-.,:()+=#~!@$&[]{}^'";

// Sets and returns an error code.
uint32_t Fail(uint32_t code) {
  SetLastError(code);
  return code;
}

uint32_t Ok() {
  SetLastError(0);
  return 0;
}

// Maps errno of a failed file operation to a registry error.
uint32_t FailErrno() {
  int e = errno;
  if (e == ENOENT || e == ENOTDIR) return Fail(ERR_FILE_NOT_FOUND);
  return Fail(ErrorFromErrno(e));
}

// File name of a key or value name.
std::string EncodeName(const std::string& name) {
  if (name.empty()) return "%";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = (c < 0x80 && std::isalnum(c)) || (c != 0 && std::strchr(kSafe, c) != nullptr);
    if (i == 0 && c == '.') plain = false;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Name of a file name; false for names this store never makes.
bool DecodeName(const std::string& file, std::string* name) {
  name->clear();
  if (file == "%") return true;
  if (file.empty() || file[0] == '.') return false;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '%') {
      *name += file[i];
      continue;
    }
    if (i + 2 >= file.size()) return false;
    int hi = HexDigit(file[i + 1]);
    int lo = HexDigit(file[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Splits "A\B\C" into its components; false for an empty component.
bool SplitPath(const std::string& path, std::vector<std::string>* parts) {
  parts->clear();
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t bs = path.find('\\', start);
    std::string part = path.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
    if (part.empty()) {
      // A trailing backslash is tolerated, as the registry does.
      if (bs == std::string::npos && !parts->empty()) return true;
      return false;
    }
    if (part.size() > 255) return false;
    parts->push_back(part);
    if (bs == std::string::npos) return true;
    start = bs + 1;
  }
}

enum class Kind { Dir, File };

// Looks for an entry of the kind whose name matches without case; the file
// name in *file. True when found.
bool FindEntry(const std::string& dir, const std::string& name, Kind kind, std::string* file) {
  std::string want = EncodeName(name);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (::strcasecmp(e->d_name, want.c_str()) != 0) continue;
    struct stat st {};
    std::string full = dir + "/" + e->d_name;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if ((kind == Kind::Dir) != S_ISDIR(st.st_mode)) continue;
    if (kind == Kind::File && !S_ISREG(st.st_mode)) continue;
    *file = e->d_name;
    found = true;
    break;
  }
  ::closedir(d);
  return found;
}

// Names of the entries of one kind.
uint32_t ListEntries(const std::string& dir, Kind kind, std::vector<std::string>* names) {
  names->clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return FailErrno();
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    std::string full = dir + "/" + e->d_name;
    if (::lstat(full.c_str(), &st) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    if (kind == Kind::Dir ? !isDir : !S_ISREG(st.st_mode)) continue;
    std::string name;
    if (DecodeName(e->d_name, &name)) names->push_back(name);
  }
  ::closedir(d);
  return Ok();
}

// An exclusive flock on a directory, held for the object's life.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* RootDirName(RegRoot root) {
  switch (root) {
    case RegRoot::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case RegRoot::CurrentUser: return "HKEY_CURRENT_USER";
    case RegRoot::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case RegRoot::Users: return "HKEY_USERS";
    case RegRoot::PerformanceData: return "HKEY_PERFORMANCE_DATA";
    case RegRoot::CurrentConfig: return "HKEY_CURRENT_CONFIG";
    case RegRoot::DynData: return "HKEY_DYN_DATA";
  }
  return "HKEY_LOCAL_MACHINE";
}

std::atomic<unsigned> g_tempCounter{0};
// Writes this process has made to the registry (RegWriteCount).
std::atomic<uint64_t> g_writes{0};

}  // namespace

std::string RegUserName() {
  std::string name = UserName();
  return name.empty() ? std::to_string(::geteuid()) : EncodeName(name);
}

// The root key: its directory is made on demand.
std::unique_ptr<RegKey> RegKey::Root(RegRoot root) {
  std::unique_ptr<RegKey> key(new RegKey());
  std::string rel = RootDirName(root);
  if (root == RegRoot::CurrentUser) rel += "/" + RegUserName();
  key->dir_ = RegistryDir() + "/" + rel;
  key->vdir_ = RunDir() + "/registry/" + rel;
  MakeDirs(key->dir_, kDirMode);
  return key;
}

// Finds an existing direct subkey, persistent first, then volatile.
uint32_t RegKey::Find(const std::string& name, std::unique_ptr<RegKey>* out) const {
  std::string file;
  std::unique_ptr<RegKey> child(new RegKey());
  if (FindEntry(dir_, name, Kind::Dir, &file)) {
    child->dir_ = dir_ + "/" + file;
    child->volatile_ = volatile_;
    child->vdir_ = volatile_ ? child->dir_ : vdir_ + "/" + file;
  } else if (!volatile_ && FindEntry(vdir_, name, Kind::Dir, &file)) {
    child->dir_ = vdir_ + "/" + file;
    child->vdir_ = child->dir_;
    child->volatile_ = true;
  } else {
    return Fail(ERR_FILE_NOT_FOUND);
  }
  *out = std::move(child);
  return Ok();
}

uint32_t RegKey::Open(const std::string& path, std::unique_ptr<RegKey>* out) const {
  std::vector<std::string> parts;
  if (!SplitPath(path, &parts)) return Fail(ERR_FILE_NOT_FOUND);
  if (!IsDir(dir_)) return Fail(ERR_KEY_DELETED);
  std::unique_ptr<RegKey> cur(new RegKey(*this));
  for (const auto& part : parts) {
    std::unique_ptr<RegKey> next;
    if (uint32_t rc = cur->Find(part, &next)) return rc;
    cur = std::move(next);
  }
  *out = std::move(cur);
  return Ok();
}

uint32_t RegKey::Create(const std::string& path, bool isVolatile, std::unique_ptr<RegKey>* out,
                        bool* created) const {
  std::vector<std::string> parts;
  if (created) *created = false;
  if (!SplitPath(path, &parts)) return Fail(ERR_INVALID_NAME);
  if (!IsDir(dir_)) return Fail(ERR_KEY_DELETED);
  std::unique_ptr<RegKey> cur(new RegKey(*this));
  bool madeLast = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // Only the last key takes the volatile option; missing parents are made
    // persistent (the predefined trees always exist on the original platform).
    bool wantVolatile = isVolatile && i + 1 == parts.size();
    madeLast = false;
    // Lookup and creation under the parent's lock, so that a key differing
    // only in case is never made twice.
    DirLock lock(cur->dir_);
    if (!lock.ok()) return FailErrno();
    std::unique_ptr<RegKey> next;
    if (cur->Find(part, &next) != 0) {
      if (cur->volatile_ && !isVolatile) return Fail(ERR_CHILD_MUST_BE_VOLATILE);
      next.reset(new RegKey());
      std::string file = EncodeName(part);
      if (wantVolatile || cur->volatile_) {
        if (!cur->volatile_ && !MakeDirs(cur->vdir_, kDirMode)) return FailErrno();
        next->dir_ = cur->vdir_ + "/" + file;
        next->vdir_ = next->dir_;
        next->volatile_ = true;
      } else {
        next->dir_ = cur->dir_ + "/" + file;
        next->vdir_ = cur->vdir_ + "/" + file;
      }
      if (::mkdir(next->dir_.c_str(), kDirMode) != 0 && errno != EEXIST) return FailErrno();
      ::chmod(next->dir_.c_str(), kDirMode);
      madeLast = true;
    }
    cur = std::move(next);
  }
  if (created) *created = madeLast;
  if (madeLast) ++g_writes;
  *out = std::move(cur);
  return Ok();
}

uint32_t RegKey::Query(const std::string& name, uint32_t* type, std::vector<uint8_t>* data) const {
  std::string file;
  if (!FindEntry(dir_, name, Kind::File, &file)) {
    return Fail(IsDir(dir_) ? uint32_t{ERR_FILE_NOT_FOUND} : uint32_t{ERR_KEY_DELETED});
  }
  int fd = ::open((dir_ + "/" + file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return FailErrno();
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return FailErrno();
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    if (bytes.size() > (1u << 20)) break;  // values are small; refuse runaway files below
  }
  ::close(fd);
  if (bytes.size() < 4 || bytes.size() > (1u << 20)) return Fail(ERR_INVALID_PARAMETER);
  uint32_t t = 0;
  std::memcpy(&t, bytes.data(), 4);
  if (type) *type = t;
  if (data) data->assign(bytes.begin() + 4, bytes.end());
  return Ok();
}

uint32_t RegKey::Set(const std::string& name, uint32_t type, const void* data, size_t size) const {
  if (name.size() > 16383) return Fail(ERR_INVALID_PARAMETER);
  if (size > (1u << 20) - 4) return Fail(ERR_INVALID_PARAMETER);
  if (!IsDir(dir_)) return Fail(ERR_KEY_DELETED);
  std::string temp = dir_ + "/.t" + std::to_string(::getpid()) + "." + std::to_string(g_tempCounter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return FailErrno();
  ::fchmod(fd, 0660);  // shared with the suite's group whatever the umask
  std::vector<uint8_t> bytes(4 + size);
  std::memcpy(bytes.data(), &type, 4);
  if (size) std::memcpy(bytes.data() + 4, data, size);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      uint32_t rc = FailErrno();
      ::close(fd);
      ::unlink(temp.c_str());
      return rc;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  DirLock lock(dir_);
  std::string file;
  if (!FindEntry(dir_, name, Kind::File, &file)) file = EncodeName(name);
  if (::rename(temp.c_str(), (dir_ + "/" + file).c_str()) != 0) {
    uint32_t rc = FailErrno();
    ::unlink(temp.c_str());
    return rc;
  }
  ++g_writes;
  return Ok();
}

uint32_t RegKey::DeleteValue(const std::string& name) const {
  DirLock lock(dir_);
  std::string file;
  if (!FindEntry(dir_, name, Kind::File, &file)) return Fail(ERR_FILE_NOT_FOUND);
  if (::unlink((dir_ + "/" + file).c_str()) != 0) return FailErrno();
  ++g_writes;
  return Ok();
}

uint32_t RegKey::DeleteKey(const std::string& path) const {
  std::unique_ptr<RegKey> key;
  if (path.empty()) return Fail(ERR_INVALID_PARAMETER);
  if (uint32_t rc = Open(path, &key)) return rc;
  std::vector<std::string> subs;
  ListEntries(key->dir_, Kind::Dir, &subs);
  if (!subs.empty() || (!key->volatile_ && IsDir(key->vdir_) && ListEntries(key->vdir_, Kind::Dir, &subs) == 0 &&
                        !subs.empty())) {
    return Fail(ERR_ACCESS_DENIED);
  }
  DIR* d = ::opendir(key->dir_.c_str());
  if (d == nullptr) return FailErrno();
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ::unlink((key->dir_ + "/" + e->d_name).c_str());
  }
  ::closedir(d);
  if (::rmdir(key->dir_.c_str()) != 0) return FailErrno();
  if (!key->volatile_) ::rmdir(key->vdir_.c_str());
  ++g_writes;
  return Ok();
}

uint32_t RegKey::ListValues(std::vector<std::string>* names) const { return ListEntries(dir_, Kind::File, names); }

uint32_t RegKey::ListSubKeys(std::vector<std::string>* names) const {
  if (uint32_t rc = ListEntries(dir_, Kind::Dir, names)) return rc;
  if (!volatile_ && IsDir(vdir_)) {
    std::vector<std::string> more;
    ListEntries(vdir_, Kind::Dir, &more);
    names->insert(names->end(), more.begin(), more.end());
  }
  return Ok();
}

uint32_t RegKey::Watch(bool subtree, std::unique_ptr<RegWatch>* out) const {
  std::unique_ptr<RegWatch> w(new RegWatch());
  w->fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd_ < 0) return FailErrno();
  w->dir_ = dir_;
  w->subtree_ = subtree;
  w->AddTree(dir_);
  *out = std::move(w);
  return Ok();
}

uint64_t RegWriteCount() { return g_writes.load(std::memory_order_acquire); }

RegWatch::~RegWatch() {
  if (notifier_.joinable()) {
    stop_->Set();
    notifier_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

// Waits on the inotify descriptor in a thread of its own; each time it turns
// readable its events are read (so that the wait blocks again) and onChange
// is called. The events carry no more than "something changed".
bool RegWatch::StartNotifier(std::function<void()> onChange) {
  if (notifier_.joinable() || fd_ < 0) return false;
  stop_ = std::make_unique<Event>(false);
  if (!stop_->valid()) return false;
  notifier_ = std::thread([this, onChange = std::move(onChange)] {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_->handle(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      alignas(inotify_event) char buf[4096];
      while (::read(fd_, buf, sizeof buf) > 0) {
      }
      onChange();
    }
  });
  return true;
}

// Watches a directory and, for a subtree watch, every directory below it.
void RegWatch::AddTree(const std::string& dir) {
  constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ATTRIB |
                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd_, dir.c_str(), mask) < 0 || !subtree_) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string sub = dir + "/" + e->d_name;
    if (IsDir(sub)) AddTree(sub);
  }
  ::closedir(d);
}

bool RegWatch::Signalled() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void RegWatch::Rearm() {
  alignas(inotify_event) char buf[4096];
  while (::read(fd_, buf, sizeof buf) > 0) {
  }
  AddTree(dir_);
}

bool RegParseRoot(const std::string& text, RegRoot* root) {
  static const struct {
    const char* a;
    const char* b;
    RegRoot r;
  } table[] = {
      {"HKLM", "HKEY_LOCAL_MACHINE", RegRoot::LocalMachine}, {"HKCU", "HKEY_CURRENT_USER", RegRoot::CurrentUser},
      {"HKCR", "HKEY_CLASSES_ROOT", RegRoot::ClassesRoot},   {"HKU", "HKEY_USERS", RegRoot::Users},
      {"HKCC", "HKEY_CURRENT_CONFIG", RegRoot::CurrentConfig}, {"HKPD", "HKEY_PERFORMANCE_DATA", RegRoot::PerformanceData},
      {"HKDD", "HKEY_DYN_DATA", RegRoot::DynData},
  };
  for (const auto& t : table) {
    if (::strcasecmp(text.c_str(), t.a) == 0 || ::strcasecmp(text.c_str(), t.b) == 0) {
      *root = t.r;
      return true;
    }
  }
  return false;
}

bool IsLocalComputer(const std::string& name) {
  std::string m = name;
  while (!m.empty() && m[0] == '\\') m.erase(0, 1);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string shortHost = ComputerName();
  return m.empty() || m == "." || m == "127.0.0.1" || ::strcasecmp(m.c_str(), "localhost") == 0 ||
         ::strcasecmp(m.c_str(), host) == 0 || ::strcasecmp(m.c_str(), shortHost.c_str()) == 0;
}

uint32_t RegConnect(const char* machine, RegRoot root, std::unique_ptr<RegKey>* out) {
  if (!IsLocalComputer(machine ? machine : "")) return Fail(ERR_BAD_NETPATH);
  *out = RegKey::Root(root);
  return Ok();
}

bool CheckFileAccess(const std::string& path, bool read, bool write, bool execute) {
  int mode = (read ? R_OK : 0) | (write ? W_OK : 0) | (execute ? X_OK : 0);
  return ::faccessat(AT_FDCWD, path.c_str(), mode ? mode : F_OK, AT_EACCESS) == 0;
}

std::string UserDataDir() {
  std::string dir;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') {
    dir = x;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    if (h.empty()) {
      char buf[4096];
      struct passwd pw {};
      struct passwd* res = nullptr;
      if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr) h = res->pw_dir;
    }
    if (h.empty()) return "";
    dir = h + "/.local/share";
  }
  return MakeDirs(dir, 0700) ? dir : "";
}

bool DirHoldsFile(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::stat((path + "/" + e->d_name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace platform
