// Named mutexes over robust, process-shared, recursive pthread mutexes.
#include "platform/named_mutex.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/error.h"
#include "platform/shm.h"

namespace platform {

namespace {
constexpr uint32_t kReady = 0x4D555458;  // "MUTX": set once the mutex is initialised
}

// The mutex object. `ready` is written last by the creator, so an opener never
// uses a mutex that is not yet initialised.
struct NamedMutex::Shared {
  std::atomic<uint32_t> ready;
  uint32_t reserved;
  pthread_mutex_t mutex;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

NamedMutex::NamedMutex(std::string name, std::unique_ptr<SharedMapping> map)
    : name_(std::move(name)), map_(std::move(map)), shared_(static_cast<Shared*>(map_->data())) {}

NamedMutex::~NamedMutex() = default;

std::string NamedMutex::ObjectName(const std::string& name) { return SharedMapping::ObjectName(name); }

// Maps an opened object and waits (briefly) until its creator has initialised
// the mutex. A creator that died before that leaves an object that never
// becomes ready: it is refused as not found.
std::unique_ptr<NamedMutex> NamedMutex::Attach(const std::string& name, std::unique_ptr<SharedMapping> map) {
  if (map->Map(sizeof(Shared)) == nullptr) return nullptr;
  auto* shared = static_cast<Shared*>(map->data());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (shared->ready.load(std::memory_order_acquire) != kReady) {
    if (std::chrono::steady_clock::now() > deadline) {
      SetLastError(ERR_FILE_NOT_FOUND);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<NamedMutex>(new NamedMutex(name, std::move(map)));
}

// Creates and initialises the object; an existing one is opened instead.
std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name) {
  auto map = SharedMapping::Create(name, sizeof(Shared));
  if (map == nullptr) {
    if (GetLastError() == ERR_ALREADY_EXISTS) return Open(name);
    return nullptr;
  }
  auto* shared = static_cast<Shared*>(map->data());
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&shared->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    SharedMapping::Unlink(name);
    SetLastErrorFromErrno(rc);
    return nullptr;
  }
  shared->ready.store(kReady, std::memory_order_release);
  return std::unique_ptr<NamedMutex>(new NamedMutex(name, std::move(map)));
}

// Opens an existing, initialised mutex object.
std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name) {
  auto map = SharedMapping::Open(name, sizeof(Shared));
  if (map == nullptr) {
    // Still being sized by its creator counts as not there yet.
    if (GetLastError() == ERR_INVALID_HANDLE) SetLastError(ERR_FILE_NOT_FOUND);
    return nullptr;
  }
  return Attach(name, std::move(map));
}

int NamedMutex::Unlink(const std::string& name) { return SharedMapping::Unlink(name) ? 0 : -1; }

// Takes the mutex. An owner that died is recovered with
// pthread_mutex_consistent and the take reported as abandoned.
NamedMutex::Take NamedMutex::Lock() { return Finish(pthread_mutex_lock(&shared_->mutex)); }

// Takes the mutex, waiting at most ms milliseconds. A free mutex is taken
// without reading the clock for a deadline.
NamedMutex::Take NamedMutex::LockFor(int ms) {
  const int rc = pthread_mutex_trylock(&shared_->mutex);
  if (rc != EBUSY) return Finish(rc);
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  long long ns = until.tv_nsec + static_cast<long long>(ms > 0 ? ms : 0) * 1000000LL;
  until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  until.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return Finish(pthread_mutex_timedlock(&shared_->mutex, &until));
}

// The bookkeeping after a lock call that returned rc.
NamedMutex::Take NamedMutex::Finish(int rc) {
  Take result = Take::Taken;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&shared_->mutex);
    result = Take::Abandoned;
    depth_ = 0;
  } else if (rc == ETIMEDOUT) {
    SetLastError(ERR_TIMEOUT);
    return Take::TimedOut;
  } else if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return Take::Failed;
  }
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) depth_ = 0;
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++depth_;
  return result;
}

// Releases one level; only the holding thread may.
bool NamedMutex::Unlock() {
  if (!HeldByThisThread()) {
    SetLastError(ERR_NOT_OWNER);
    return false;
  }
  // Forget the owner before the last unlock: another thread of this process
  // may take the mutex the moment it is free.
  int depth = depth_;
  --depth_;
  if (depth == 1) owner_.store(std::thread::id(), std::memory_order_relaxed);
  int rc = pthread_mutex_unlock(&shared_->mutex);
  if (rc != 0) {
    // Still held (this thread was the owner): restore the bookkeeping.
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = depth;
    SetLastErrorFromErrno(rc);
    return false;
  }
  return true;
}

bool NamedMutex::HeldByThisThread() const {
  return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

int NamedMutex::Depth() const { return HeldByThisThread() ? depth_ : 0; }

}  // namespace platform
