// Named mutexes shared between processes.
//
// A named mutex is a robust, process-shared, recursive pthread mutex that
// lives in a small shared-memory object of its own. The object for name NAME
// is "/" + ShmPrefix() + NAME with each '\' turned into '.', like the shared
// blocks. A mutex whose owner died is recovered and the take reported as
// abandoned. The mutex is recursive for the thread that holds it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace platform {

class SharedMapping;

class NamedMutex {
 public:
  enum class Take { Taken, Abandoned, Failed, TimedOut };

  // Creates the mutex object (server side). A mutex of that name that exists
  // already is opened instead, as the original service does. nullptr on
  // failure with the last error set.
  static std::unique_ptr<NamedMutex> Create(const std::string& name);

  // Opens an existing mutex. nullptr with last error 2 when there is none.
  static std::unique_ptr<NamedMutex> Open(const std::string& name);

  // Removes the mutex object of that name. 0, or -1 with the last error set.
  static int Unlink(const std::string& name);

  // The shared-memory object name used for a mutex name.
  static std::string ObjectName(const std::string& name);

  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits without limit. Abandoned means the previous owner died holding it;
  // the mutex is then consistent again and held by the caller.
  Take Lock();

  // As Lock, but gives up after ms milliseconds with TimedOut (nothing held).
  Take LockFor(int ms);

  // Releases one level. false with last error 288 when the calling thread
  // does not hold the mutex.
  bool Unlock();

  // True when the calling thread holds the mutex; Depth() is its level then.
  bool HeldByThisThread() const;
  int Depth() const;

  const std::string& name() const { return name_; }

 private:
  struct Shared;
  NamedMutex(std::string name, std::unique_ptr<SharedMapping> map);
  Take Finish(int rc);
  static std::unique_ptr<NamedMutex> Attach(const std::string& name, std::unique_ptr<SharedMapping> map);

  std::string name_;
  std::unique_ptr<SharedMapping> map_;  // the object, mapped whole
  Shared* shared_;                      // in map_
  // Owner bookkeeping of this process, written only by the holding thread.
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
};

}  // namespace platform
