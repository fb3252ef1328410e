// Registry store of the platform layer.
//
// The registry is a file-backed tree under $KANDOR_REGISTRY_DIR: one directory
// per key, one small file per value (a 4-byte little-endian type, then the
// data). Key and value names compare without case and keep the case they were
// created with. Writes are atomic: the value's file is replaced whole
// (platform::FileReplacement), and one the caller may not write is refused. Creation and renaming run under an flock of the
// parent directory, so two processes never make two keys or values that differ
// only in case.
//
// Roots live in directories named after the predefined keys
// ("HKEY_LOCAL_MACHINE", ...); HKEY_CURRENT_USER has one tree per user
// ("HKEY_CURRENT_USER/<user>"). Volatile keys live in the same shape under
// $KANDOR_RUN_DIR/registry and vanish with it; their subkeys are volatile too.
//
// Names on disk: bytes other than letters, digits and " _-.,:()+=#~!@$&[]{}^'"
// become %XX, as does a leading '.'. A subkey is a directory of its encoded
// name, a value a file named "%=" and its encoded name ("%=" alone for the
// empty name), so that a value and a subkey may share a name. Files of
// earlier stores named like subkeys ("%" for the empty name) are read as
// values and move to the value name space when written. Temporary files
// start with '.', so no listing ever shows them.
//
// The store never follows a symbolic link inside itself: each directory is
// opened relative to its parent with O_NOFOLLOW, values are opened with
// O_NOFOLLOW and replaced by rename. A link found where a key would be fails
// the operation with 5; one at a value's name is at most replaced. Only the
// base directories ($KANDOR_REGISTRY_DIR, $KANDOR_RUN_DIR/registry) are taken
// as they are. Lookups never create anything; the root directories are
// made by the first write.
//
// Every operation returns a Windows-style error code (0 success, 2 not found,
// 234 more data, 53 remote computer, ...), and sets the last error to it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace platform {

enum class RegRoot : int {
  ClassesRoot,
  CurrentUser,
  LocalMachine,
  Users,
  PerformanceData,
  CurrentConfig,
  DynData,
};

// Value types, numbered as stored records and peers expect.
enum RegType : uint32_t {
  REGTYPE_NONE = 0,
  REGTYPE_STRING = 1,
  REGTYPE_EXPAND_STRING = 2,
  REGTYPE_BINARY = 3,
  REGTYPE_DWORD = 4,
  REGTYPE_MULTI_STRING = 7,
};

// Error codes of this layer beyond platform/error.h.
enum : uint32_t {
  ERR_KEY_DELETED = 1018,
  ERR_CHILD_MUST_BE_VOLATILE = 1021,
  ERR_INVALID_NAME = 123,
};

class RegWatch;
class RegFd;

// An open key. Closing is destruction.
class RegKey {
 public:
  // The predefined root key.
  static std::unique_ptr<RegKey> Root(RegRoot root);

  // Opens an existing subkey ("A\B\C"; an empty path opens the key again).
  uint32_t Open(const std::string& path, std::unique_ptr<RegKey>* out) const;
  // Opens or creates a subkey and its missing parents. created tells whether
  // the last key was made now (the "created new" disposition). Only the last
  // key takes the volatile option; missing parents are made persistent.
  uint32_t Create(const std::string& path, bool isVolatile, std::unique_ptr<RegKey>* out,
                  bool* created) const;

  // Reads a value. A missing value gives 2.
  uint32_t Query(const std::string& name, uint32_t* type, std::vector<uint8_t>* data) const;
  // Writes a value atomically.
  uint32_t Set(const std::string& name, uint32_t type, const void* data, size_t size) const;
  uint32_t DeleteValue(const std::string& name) const;
  // Deletes a subkey that has no subkeys of its own (values go with it).
  uint32_t DeleteKey(const std::string& path) const;

  uint32_t ListValues(std::vector<std::string>* names) const;
  uint32_t ListSubKeys(std::vector<std::string>* names) const;

  // A pollable change handle for this key (and its subkeys when subtree).
  uint32_t Watch(bool subtree, std::unique_ptr<RegWatch>* out) const;

  bool IsVolatile() const { return volatile_; }
  // Directory that holds this key's values.
  const std::string& Dir() const { return dir_; }

 private:
  // A key's place: a base directory and the names of the directories below.
  struct Tree {
    std::string base;
    std::vector<std::string> names;
  };
  RegKey() = default;
  uint32_t Find(const std::string& name, std::unique_ptr<RegKey>* out) const;
  uint32_t OpenDir(bool create, RegFd* out) const;
  std::unique_ptr<RegKey> Child(const std::string& file, bool inTwin) const;

  Tree own_;              // the key's own directory
  Tree twin_;             // where volatile children of a persistent key live
  size_t rootDepth_ = 1;  // names of the root's own directories
  bool volatile_ = false;
  std::string dir_;       // own_ as a path
};

// Change notification of a key through inotify. Fd() is readable (poll) once
// something under the key changed since the last Rearm(), and when the key
// was deleted or made again: Rearm() then watches the new key.
class RegWatch {
 public:
  ~RegWatch();
  RegWatch(const RegWatch&) = delete;
  RegWatch& operator=(const RegWatch&) = delete;

  int Fd() const { return fd_; }
  // True when a change is pending (a zero-time poll).
  bool Signalled() const;
  // Forgets pending changes and watches directories made since.
  void Rearm();
  // Calls onChange from a thread of its own whenever something under the key
  // changes, until the watch is destroyed; Signalled() then no longer reports
  // the changes the thread has taken. False when the thread cannot start.
  bool StartNotifier(std::function<void()> onChange);

 private:
  friend class RegKey;
  RegWatch() = default;
  void AddTree(const std::string& dir);
  void AddParent();

  int fd_ = -1;
  std::string dir_;
  std::string parent_;
  bool subtree_ = false;
  std::unique_ptr<Event> stop_;
  std::thread notifier_;
};

// Registry writes (values set or deleted, keys created or deleted) this
// process has made so far: a watcher can see its own process's changes at
// once, before their notification arrives.
uint64_t RegWriteCount();

// Connects to the registry of a computer: NULL, empty, ".", "localhost" or
// this computer's name (with or without leading backslashes) give the local
// root; any other computer fails with 53.
uint32_t RegConnect(const char* machine, RegRoot root, std::unique_ptr<RegKey>* out);

// Parses a root name: "HKLM"/"HKEY_LOCAL_MACHINE", "HKCU", "HKCR", "HKU",
// "HKCC" and the long forms, without case. False for any other text.
bool RegParseRoot(const std::string& text, RegRoot* root);

// The user name the per-user tree is kept under.
std::string RegUserName();

// True for a name of this computer: empty, ".", "localhost", "127.0.0.1" or
// the host name (short or full), with or without leading backslashes.
bool IsLocalComputer(const std::string& name);

// File-system helpers of the directory keys.
// True when this process may use the path with the rights asked for
// (access(2) with the effective ids): read, write, execute.
bool CheckFileAccess(const std::string& path, bool read, bool write, bool execute);
// The user's local application data folder ($XDG_DATA_HOME, else
// ~/.local/share), created when missing; "" when it cannot be found.
std::string UserDataDir();
// True when the path is a directory holding at least one entry that is not a
// directory.
bool DirHoldsFile(const std::string& path);

}  // namespace platform
