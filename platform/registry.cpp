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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

#include "platform/error.h"
#include "platform/file_replace.h"
#include "platform/process.h"
#include "platform/settings.h"

namespace platform {

// A file descriptor, closed with its owner.
class RegFd {
 public:
  RegFd() = default;
  explicit RegFd(int fd) : fd_(fd) {}
  ~RegFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  RegFd(RegFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RegFd& operator=(RegFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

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

// ---- the store on disk, walked without following links ----------------

// Registry error of a failed file call: a link met with O_NOFOLLOW is access
// denied, a missing entry not found.
uint32_t CodeOf(int e) {
  if (e == ENOENT || e == ENOTDIR) return ERR_FILE_NOT_FOUND;
  if (e == ELOOP || e == EISDIR) return ERR_ACCESS_DENIED;
  return ErrorFromErrno(e);
}

bool IsLink(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the entry name of the directory dirfd as a directory, never through a
// link: 0, 5 for a link, 2 when missing or not a directory.
uint32_t OpenSubDir(int dirfd, const std::string& name, RegFd* out) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    *out = RegFd(fd);
    return 0;
  }
  int e = errno;
  if (e == ENOTDIR && IsLink(dirfd, name)) return ERR_ACCESS_DENIED;
  return CodeOf(e);
}

// Opens the entry name of dirfd as a directory, making it (group-shared
// whatever the umask) when missing.
uint32_t OpenOrMakeSubDir(int dirfd, const std::string& name, RegFd* out) {
  bool made = ::mkdirat(dirfd, name.c_str(), kDirMode) == 0;
  if (!made && errno != EEXIST) return CodeOf(errno);
  if (uint32_t rc = OpenSubDir(dirfd, name, out)) return rc;
  if (made) ::fchmod(out->get(), kDirMode);
  return 0;
}

// The directory of a tree's key: the base directory (a setting, taken as it
// is), then each name below it, opened relative to its parent. The first
// createDepth names are made when missing.
uint32_t OpenTree(const std::string& base, const std::vector<std::string>& names, size_t createDepth, RegFd* out) {
  if (createDepth > 0 && !MakeDirs(base, kDirMode)) return CodeOf(errno);
  RegFd cur(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return CodeOf(errno);
  for (size_t i = 0; i < names.size(); ++i) {
    RegFd next;
    uint32_t rc = i < createDepth ? OpenOrMakeSubDir(cur.get(), names[i], &next) : OpenSubDir(cur.get(), names[i], &next);
    if (rc) return rc;
    cur = std::move(next);
  }
  *out = std::move(cur);
  return 0;
}

// Calls f(file, lstat) for each entry of a directory, temporary files too
// when hidden is set; stops when f returns false.
template <typename F>
uint32_t ForEachEntry(int dirfd, bool hidden, F f) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return CodeOf(errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    uint32_t rc = CodeOf(errno);
    ::close(fd);
    return rc;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (e->d_name[0] == '.' && !hidden) continue;
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!f(std::string(e->d_name), st)) break;
  }
  ::closedir(d);
  return 0;
}

// Values and subkeys have name spaces of their own: a subkey is a directory
// named after the key, a value a file named "%=" and its name (so that a
// subkey and a value of one name never meet on disk). Files of earlier
// stores, named like subkeys, are read as values and moved to the value
// name space when written.
constexpr const char* kValuePrefix = "%=";

std::string ValueFile(const std::string& name) { return kValuePrefix + (name.empty() ? std::string() : EncodeName(name)); }

// The value name of a file; legacy tells a file of an earlier store.
bool ValueName(const std::string& file, std::string* name, bool* legacy) {
  *legacy = file.rfind(kValuePrefix, 0) != 0;
  if (*legacy) return DecodeName(file, name);
  std::string rest = file.substr(2);
  if (rest.empty()) {
    name->clear();
    return true;
  }
  return rest != "%" && DecodeName(rest, name);
}

// Looks for a subkey directory whose name matches without case: 0 with its
// file name, 2 when absent, 5 when a link stands at the name.
uint32_t FindKey(int dirfd, const std::string& name, std::string* file) {
  std::string want = EncodeName(name);
  uint32_t rc = ERR_FILE_NOT_FOUND;
  ForEachEntry(dirfd, false, [&](const std::string& f, const struct stat& st) {
    if (::strcasecmp(f.c_str(), want.c_str()) != 0) return true;
    if (S_ISLNK(st.st_mode)) rc = ERR_ACCESS_DENIED;
    if (!S_ISDIR(st.st_mode)) return rc == ERR_FILE_NOT_FOUND;
    *file = f;
    rc = 0;
    return false;
  });
  return rc;
}

// Looks for a value's file (or a link planted at its name) and for a file of
// an earlier store holding it; true when either is there.
bool FindValue(int dirfd, const std::string& name, std::string* file, std::string* legacy) {
  std::string want = ValueFile(name);
  std::string old = name.empty() ? "%" : EncodeName(name);
  file->clear();
  legacy->clear();
  ForEachEntry(dirfd, false, [&](const std::string& f, const struct stat& st) {
    if (::strcasecmp(f.c_str(), want.c_str()) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) *file = f;
    if (::strcasecmp(f.c_str(), old.c_str()) == 0 && S_ISREG(st.st_mode)) *legacy = f;
    return true;
  });
  return !file->empty() || !legacy->empty();
}

// Makes a subkey directory under the parent's lock. A file of an earlier
// store in its way holds a value: it moves to the value name space first.
uint32_t MakeKeyDir(int dirfd, const std::string& file) {
  struct stat st {};
  if (::fstatat(dirfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    std::string name;
    bool legacy = true;
    if (ValueName(file, &name, &legacy) && legacy &&
        ::renameat2(dirfd, file.c_str(), dirfd, ValueFile(name).c_str(), RENAME_NOREPLACE) != 0) {
      ::unlinkat(dirfd, file.c_str(), 0);  // the newer value stays
    }
  }
  RegFd fd;
  return OpenOrMakeSubDir(dirfd, file, &fd);
}

// An exclusive flock on a directory, held for the object's life.
class DirLock {
 public:
  explicit DirLock(int dirfd) : fd_(dirfd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirLock() { ::flock(fd_, LOCK_UN); }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

std::string JoinPath(const std::string& base, const std::vector<std::string>& names) {
  std::string out = base;
  for (const auto& n : names) out += "/" + n;
  return out;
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

// Writes this process has made to the registry (RegWriteCount).
std::atomic<uint64_t> g_writes{0};

}  // namespace

std::string RegUserName() {
  std::string name = UserName();
  return name.empty() ? std::to_string(::geteuid()) : EncodeName(name);
}

// The root key. Its directories are made by the first write, never by a
// lookup.
std::unique_ptr<RegKey> RegKey::Root(RegRoot root) {
  std::unique_ptr<RegKey> key(new RegKey());
  std::vector<std::string> names{RootDirName(root)};
  if (root == RegRoot::CurrentUser) names.push_back(RegUserName());
  key->own_ = {RegistryDir(), names};
  key->twin_ = {RunDir() + "/registry", names};
  key->rootDepth_ = names.size();
  key->dir_ = JoinPath(key->own_.base, key->own_.names);
  return key;
}

std::unique_ptr<RegKey> RegKey::Child(const std::string& file, bool inTwin) const {
  std::unique_ptr<RegKey> child(new RegKey());
  child->rootDepth_ = rootDepth_;
  child->volatile_ = volatile_ || inTwin;
  child->own_ = inTwin ? twin_ : own_;
  child->own_.names.push_back(file);
  if (child->volatile_) {
    child->twin_ = child->own_;
  } else {
    child->twin_ = twin_;
    child->twin_.names.push_back(file);
  }
  child->dir_ = JoinPath(child->own_.base, child->own_.names);
  return child;
}

// Opens the key's own directory; roots are made on demand when create is set.
// A key whose directory is gone was deleted (1018); a missing root is 2.
uint32_t RegKey::OpenDir(bool create, RegFd* out) const {
  uint32_t rc = OpenTree(own_.base, own_.names, create ? rootDepth_ : 0, out);
  if (rc == ERR_FILE_NOT_FOUND && own_.names.size() > rootDepth_) return ERR_KEY_DELETED;
  return rc;
}

// Finds an existing direct subkey, persistent first, then volatile.
uint32_t RegKey::Find(const std::string& name, std::unique_ptr<RegKey>* out) const {
  std::string file;
  RegFd dir;
  uint32_t rc = OpenTree(own_.base, own_.names, 0, &dir);
  if (rc == 0) rc = FindKey(dir.get(), name, &file);
  if (rc == 0) {
    *out = Child(file, false);
    return Ok();
  }
  if (rc == ERR_ACCESS_DENIED) return Fail(rc);
  RegFd twin;
  if (!volatile_ && OpenTree(twin_.base, twin_.names, 0, &twin) == 0) {
    rc = FindKey(twin.get(), name, &file);
    if (rc == 0) {
      *out = Child(file, true);
      return Ok();
    }
    if (rc == ERR_ACCESS_DENIED) return Fail(rc);
  }
  return Fail(ERR_FILE_NOT_FOUND);
}

uint32_t RegKey::Open(const std::string& path, std::unique_ptr<RegKey>* out) const {
  std::vector<std::string> parts;
  if (!SplitPath(path, &parts)) return Fail(ERR_FILE_NOT_FOUND);
  RegFd dir;
  uint32_t rc = OpenDir(false, &dir);
  if (rc != 0 && !(rc == ERR_FILE_NOT_FOUND && parts.empty())) return Fail(rc);
  std::unique_ptr<RegKey> cur(new RegKey(*this));
  for (const auto& part : parts) {
    std::unique_ptr<RegKey> next;
    if (uint32_t err = cur->Find(part, &next)) return err;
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
  std::unique_ptr<RegKey> cur(new RegKey(*this));
  bool madeLast = false;
  for (size_t i = 0; i < parts.size() || i == 0; ++i) {
    RegFd parent;
    if (uint32_t rc = cur->OpenDir(true, &parent)) return Fail(rc);
    if (parts.empty()) break;
    const std::string& part = parts[i];
    // Only the last key takes the volatile option; missing parents are made
    // persistent (the predefined trees always exist on the original platform).
    bool wantVolatile = isVolatile && i + 1 == parts.size();
    madeLast = false;
    // Lookup and creation under the parent's lock, so that a key differing
    // only in case is never made twice.
    DirLock lock(parent.get());
    std::unique_ptr<RegKey> next;
    uint32_t rc = cur->Find(part, &next);
    if (rc == ERR_ACCESS_DENIED) return rc;
    if (rc != 0) {
      if (cur->volatile_ && !isVolatile) return Fail(ERR_CHILD_MUST_BE_VOLATILE);
      std::string file = EncodeName(part);
      bool inTwin = wantVolatile && !cur->volatile_;
      if (inTwin) {
        RegFd twin;
        rc = OpenTree(cur->twin_.base, cur->twin_.names, cur->twin_.names.size(), &twin);
        if (rc == 0) rc = MakeKeyDir(twin.get(), file);
      } else {
        rc = MakeKeyDir(parent.get(), file);
      }
      if (rc) return Fail(rc);
      next = cur->Child(file, inTwin);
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
  RegFd dir;
  if (uint32_t rc = OpenDir(false, &dir)) return Fail(rc);
  std::string file, legacy;
  if (!FindValue(dir.get(), name, &file, &legacy)) return Fail(ERR_FILE_NOT_FOUND);
  RegFd fd(::openat(dir.get(), (file.empty() ? legacy : file).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Fail(CodeOf(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(ERR_ACCESS_DENIED);
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(CodeOf(errno));
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    if (bytes.size() > (1u << 20)) break;  // values are small; refuse runaway files below
  }
  if (bytes.size() < 4 || bytes.size() > (1u << 20)) return Fail(ERR_INVALID_PARAMETER);
  uint32_t t = 0;
  std::memcpy(&t, bytes.data(), 4);
  if (type) *type = t;
  if (data) data->assign(bytes.begin() + 4, bytes.end());
  return Ok();
}

// Replaces the value's file whole (FileReplacement) under the directory's
// lock, so that the name it takes cannot race another process's write of the
// same value in another case: a link planted at the value's name is
// replaced, never followed; a value file the caller may not write is refused.
uint32_t RegKey::Set(const std::string& name, uint32_t type, const void* data, size_t size) const {
  if (name.size() > 16383) return Fail(ERR_INVALID_PARAMETER);
  if (size > (1u << 20) - 4) return Fail(ERR_INVALID_PARAMETER);
  RegFd dir;
  if (uint32_t rc = OpenDir(true, &dir)) return Fail(rc);
  std::vector<uint8_t> bytes(4 + size);
  std::memcpy(bytes.data(), &type, 4);
  if (size) std::memcpy(bytes.data() + 4, data, size);
  DirLock lock(dir.get());
  std::string file, legacy;
  FindValue(dir.get(), name, &file, &legacy);
  // A value of an earlier store keeps the case of its name.
  if (file.empty()) file = legacy.empty() ? ValueFile(name) : kValuePrefix + (legacy == "%" ? std::string() : legacy);
  FileReplacement value;
  ReplaceOptions options;
  options.mode = 0660;  // shared with the suite's group whatever the umask
  options.refuseLink = false;
  if (!value.BeginAt(dir.get(), file, options) || !value.WriteAt(0, bytes) || !value.Commit())
    return Fail(CodeOf(value.Cause()));
  if (!legacy.empty()) ::unlinkat(dir.get(), legacy.c_str(), 0);
  ++g_writes;
  return Ok();
}

uint32_t RegKey::DeleteValue(const std::string& name) const {
  RegFd dir;
  if (uint32_t rc = OpenDir(false, &dir)) return Fail(rc);
  DirLock lock(dir.get());
  std::string file, legacy;
  if (!FindValue(dir.get(), name, &file, &legacy)) return Fail(ERR_FILE_NOT_FOUND);
  for (const std::string& f : {file, legacy}) {
    if (!f.empty() && ::unlinkat(dir.get(), f.c_str(), 0) != 0) return Fail(CodeOf(errno));
  }
  ++g_writes;
  return Ok();
}

namespace {

// True when a directory holds a subkey (or a link where one would be).
bool HasSubKeys(int dirfd) {
  bool any = false;
  ForEachEntry(dirfd, false, [&](const std::string&, const struct stat& st) {
    any = S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode);
    return !any;
  });
  return any;
}

}  // namespace

uint32_t RegKey::DeleteKey(const std::string& path) const {
  std::unique_ptr<RegKey> key;
  if (path.empty()) return Fail(ERR_INVALID_PARAMETER);
  if (uint32_t rc = Open(path, &key)) return rc;
  std::vector<std::string> up = key->own_.names;
  std::string last = up.back();
  up.pop_back();
  RegFd parent, dir;
  uint32_t rc = OpenTree(key->own_.base, up, 0, &parent);
  if (rc == 0) rc = OpenSubDir(parent.get(), last, &dir);
  if (rc) return Fail(rc);
  RegFd twin;
  if (HasSubKeys(dir.get()) ||
      (!key->volatile_ && OpenTree(key->twin_.base, key->twin_.names, 0, &twin) == 0 && HasSubKeys(twin.get()))) {
    return Fail(ERR_ACCESS_DENIED);
  }
  std::vector<std::string> files;
  ForEachEntry(dir.get(), true, [&](const std::string& f, const struct stat&) {
    files.push_back(f);
    return true;
  });
  for (const auto& f : files) ::unlinkat(dir.get(), f.c_str(), 0);
  if (::unlinkat(parent.get(), last.c_str(), AT_REMOVEDIR) != 0) return Fail(CodeOf(errno));
  if (twin.get() >= 0) {
    up = key->twin_.names;
    up.pop_back();
    RegFd twinParent;
    if (OpenTree(key->twin_.base, up, 0, &twinParent) == 0) ::unlinkat(twinParent.get(), last.c_str(), AT_REMOVEDIR);
  }
  ++g_writes;
  return Ok();
}

uint32_t RegKey::ListValues(std::vector<std::string>* names) const {
  names->clear();
  RegFd dir;
  uint32_t rc = OpenDir(false, &dir);
  if (rc == ERR_FILE_NOT_FOUND) return Ok();  // a root nothing was written to
  if (rc) return Fail(rc);
  std::vector<std::string> legacy;
  ForEachEntry(dir.get(), false, [&](const std::string& f, const struct stat& st) {
    std::string name;
    bool old = false;
    if (S_ISREG(st.st_mode) && ValueName(f, &name, &old)) (old ? legacy : *names).push_back(name);
    return true;
  });
  for (const auto& l : legacy) {
    bool shadowed = false;
    for (const auto& n : *names) shadowed = shadowed || ::strcasecmp(n.c_str(), l.c_str()) == 0;
    if (!shadowed) names->push_back(l);
  }
  return Ok();
}

uint32_t RegKey::ListSubKeys(std::vector<std::string>* names) const {
  names->clear();
  auto collect = [names](const std::string& f, const struct stat& st) {
    std::string name;
    if (S_ISDIR(st.st_mode) && DecodeName(f, &name)) names->push_back(name);
    return true;
  };
  RegFd dir;
  uint32_t rc = OpenDir(false, &dir);
  if (rc == ERR_FILE_NOT_FOUND) return Ok();
  if (rc) return Fail(rc);
  ForEachEntry(dir.get(), false, collect);
  RegFd twin;
  if (!volatile_ && OpenTree(twin_.base, twin_.names, 0, &twin) == 0) ForEachEntry(twin.get(), false, collect);
  return Ok();
}

// Watches the key (and its subtree) and its parent, so that a key deleted
// and made again is watched again at the next Rearm.
uint32_t RegKey::Watch(bool subtree, std::unique_ptr<RegWatch>* out) const {
  std::unique_ptr<RegWatch> w(new RegWatch());
  w->fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd_ < 0) return Fail(CodeOf(errno));
  w->dir_ = dir_;
  w->parent_ = dir_.substr(0, dir_.rfind('/'));
  w->subtree_ = subtree;
  w->AddTree(dir_);
  w->AddParent();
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
                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  if (::inotify_add_watch(fd_, dir.c_str(), mask) < 0 || !subtree_) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string sub = dir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) AddTree(sub);
  }
  ::closedir(d);
}

// The parent tells when the key itself goes and comes back (other changes
// there signal too, which costs a reread and nothing else).
void RegWatch::AddParent() {
  ::inotify_add_watch(fd_, parent_.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW);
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
  AddParent();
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
