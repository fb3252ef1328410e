// Mailslots over Unix datagram sockets.
#include "platform/mailslot.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/error.h"
#include "platform/unix_socket.h"
#include "platform/settings.h"

namespace platform {

namespace {

constexpr char kMailslotPrefix[] = "\\\\.\\mailslot\\";
// Messages kept in the process while nobody reads; beyond this they are dropped.
constexpr size_t kQueueLimit = 65536;

// Fills a socket address; false (last error 87) when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    SetLastError(ERR_INVALID_PARAMETER);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string MailslotDir() { return RunDir() + "/mailslot"; }

// Receivers (socket paths) that let a write wait out the whole bound. A write
// to one of them does not wait again until one gets through.
std::mutex g_stalledLock;
std::set<std::string> g_stalled;

bool IsStalled(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_stalledLock);
  return g_stalled.count(path) != 0;
}

void MarkStalled(const std::string& path, bool stalled) {
  std::lock_guard<std::mutex> guard(g_stalledLock);
  if (stalled) g_stalled.insert(path);
  else g_stalled.erase(path);
}

}  // namespace

size_t MailslotPathLimit() { return sizeof(sockaddr_un::sun_path) - 1; }

std::string MailslotSocketPath(const std::string& name) {
  std::string bare = name;
  if (bare.compare(0, sizeof kMailslotPrefix - 1, kMailslotPrefix) == 0)
    bare = bare.substr(sizeof kMailslotPrefix - 1);
  for (char& c : bare)
    if (c == '\\' || c == '/') c = '.';
  return MailslotDir() + "/" + bare;
}

bool RemoveDeadMailslot(const std::string& name) { return RemoveDeadSocket(MailslotSocketPath(name), SOCK_DGRAM); }

// Buffers for one recvmmsg: up to kMax messages of maxMessage + 1 bytes each
// (a longer datagram arrives cut to that length, or with its real length,
// and is dropped), and no more than 64 KiB in all. Made once; the headers
// point into the object itself, so it never moves.
struct Mailslot::Batch {
  static constexpr size_t kMax = 16;
  size_t count = 1;
  std::vector<uint8_t> bytes;
  std::array<iovec, kMax> iov{};
  std::array<mmsghdr, kMax> headers{};

  explicit Batch(size_t maxMessage) {
    const size_t each = maxMessage + 1;
    count = std::clamp<size_t>(65536 / each, 1, kMax);
    bytes.resize(each * count);
    for (size_t i = 0; i < count; ++i) {
      iov[i].iov_base = bytes.data() + i * each;
      iov[i].iov_len = each;
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

Mailslot::~Mailslot() { Close(); }

// Binds the socket; a socket file left by a dead process is replaced, a live
// receiver of the same name makes the create fail.
std::unique_ptr<Mailslot> Mailslot::Create(const std::string& name, size_t maxMessage) {
  return Create(name, maxMessage, nullptr);
}

std::unique_ptr<Mailslot> Mailslot::Create(const std::string& name, size_t maxMessage, Handler handler) {
  std::string path = MailslotSocketPath(name);
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) return nullptr;
  if (!MakeDirs(MailslotDir(), 0770)) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  std::unique_ptr<Mailslot> slot(new Mailslot());
  if (!slot->stop_.valid() || !slot->wake_.valid()) return nullptr;
  slot->timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (slot->timer_ < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  slot->fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (slot->fd_ < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  if (!BindUnixSocket(slot->fd_, SOCK_DGRAM, addr, path)) return nullptr;
  ::chmod(path.c_str(), 0660);
  // A socket of the mailslot's own that reaches it, for Wake; without one
  // the mailslot works all the same, only not with ReceiveBlocking.
  slot->wakeFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (slot->wakeFd_ >= 0 && ::connect(slot->wakeFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(slot->wakeFd_);
    slot->wakeFd_ = -1;
  }
  slot->path_ = path;
  slot->maxMessage_ = maxMessage;
  slot->handler_ = std::move(handler);
  // Both receive buffers are made here: the drain thread allocates nothing
  // of its own, so a fork of this process never catches it inside the
  // allocator, and receiving allocates nothing.
  slot->drainBatch_ = std::make_unique<Batch>(maxMessage);
  slot->waitBatch_ = std::make_unique<Batch>(maxMessage);
  slot->drainer_ = std::thread([s = slot.get()] { s->Drain(); });
  return slot;
}

// Empties the socket until Close: into the queue, or through the handler.
// The socket is polled only while the drain thread is active (poll skips a
// negative descriptor): from the start, and again when the timer fires after
// the owner stopped reading. Turning draining off clears active; the drain
// thread sets it only after checking draining, and the owner checks active
// after clearing draining, so one of them sees the other.
void Mailslot::Drain() {
  for (;;) {
    const bool active = active_.load();
    pollfd fds[4] = {{active ? fd_ : -1, POLLIN, 0},
                     {stop_.handle(), POLLIN, 0},
                     {wake_.handle(), POLLIN, 0},
                     {timer_, POLLIN, 0}};
    int n = ::poll(fds, 4, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[2].revents != 0) {
      wake_.Reset();
      if (!draining_.load()) active_ = false;
    }
    if (fds[3].revents != 0) {
      uint64_t expirations;
      [[maybe_unused]] ssize_t r = ::read(timer_, &expirations, sizeof expirations);
      armed_ = false;
      if (draining_.load()) {
        active_ = true;
        if (!draining_.load()) active_ = false;
      }
    }
    if (fds[0].revents != 0) {
      Receive(*drainBatch_, true);
      if (!draining_.load()) active_ = false;  // the owner reads now
    }
  }
}

// Off: the owner reads from now on; an active drain thread is told to stop
// polling, and one that is handing messages on is waited for. On: the timer
// hands the socket back to the drain thread. A timer already running is left
// as it is: it fires within the delay from now as well, so an owner that
// turns draining off and on again at every wait costs no call until it
// fires, and a timer that fires while the owner reads only finds draining
// off. The drain thread marks the timer stopped before it looks at
// draining, and the owner turns draining on before it looks at the mark, so
// one of them sees the other.
void Mailslot::SetDraining(bool on) {
  if (draining_.exchange(on) == on) return;
  if (on) {
    if (armed_.exchange(true)) return;
    itimerspec when{};
    when.it_value.tv_nsec = kMailslotDrainDelayMs * 1000000L;
    ::timerfd_settime(timer_, 0, &when, nullptr);
    return;
  }
  if (active_.load()) wake_.Set();
  std::lock_guard<std::mutex> passed(receiveMu_);
}

void Mailslot::ReceiveWaiting() { Receive(*waitBatch_, false); }

void Mailslot::ReceiveBlocking() { Receive(*waitBatch_, false, true); }

// A full socket needs no wake-up: its reader has a message to take.
bool Mailslot::Wake() {
  if (wakeFd_ < 0) return false;
  const int saved = errno;
  ::send(wakeFd_, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL);
  errno = saved;
  return true;
}

// Takes every message the socket holds, a batch per call, under the receive
// lock so that two threads never hand messages on out of order; the drain
// thread takes nothing while the owner reads. A batch that comes back short
// has emptied the socket, so no call is made only to find it empty. A
// datagram longer than the maximum message size is dropped whole (MSG_TRUNC
// reports its real length). With wait, the first call waits for a message
// (only the owner waits so, while draining is off: the drain thread then
// comes here only for a socket it found readable, which does not keep the
// owner waiting).
void Mailslot::Receive(Batch& batch, bool drainer, bool wait) {
  std::lock_guard<std::mutex> order(receiveMu_);
  if (drainer && !draining_.load()) return;
  const int saved = errno;  // a call that finds nothing ends in EAGAIN, which no caller should see
  for (;;) {
    const int flags = (wait ? MSG_WAITFORONE : MSG_DONTWAIT) | MSG_TRUNC;
    const int got = ::recvmmsg(fd_, batch.headers.data(), static_cast<unsigned>(batch.count), flags, nullptr);
    if (got < 0 && errno == EINTR && !wait) continue;
    if (got <= 0) break;
    wait = false;
    for (int i = 0; i < got; ++i) {
      const uint8_t* data = static_cast<const uint8_t*>(batch.iov[i].iov_base);
      const size_t n = batch.headers[i].msg_len;
      if (handler_ && n <= maxMessage_) {
        handler_(data, n);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (n > maxMessage_ || queue_.size() >= kQueueLimit) {
        ++dropped_;
        continue;
      }
      queue_.emplace_back(data, data + n);
      cv_.notify_one();
    }
    if (static_cast<size_t>(got) < batch.count) break;
  }
  errno = saved;
}

bool Mailslot::Read(std::vector<uint8_t>& out, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [this] { return closed_ || !queue_.empty(); };
  if (timeoutMs < 0) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    SetLastError(ERR_TIMEOUT);
    return false;
  }
  if (closed_) {
    SetLastError(ERR_INVALID_HANDLE);
    return false;
  }
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void Mailslot::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  if (drainer_.joinable()) {
    stop_.Set();
    drainer_.join();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
  if (timer_ >= 0) {
    ::close(timer_);
    timer_ = -1;
  }
}

uint64_t Mailslot::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

MailslotWriter::~MailslotWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Connects the socket to the receiver's path; false with the last error set.
// A prepared writer makes its path again when the run directory changed.
bool MailslotWriter::Connect() {
  connected_ = false;
  if (!name_.empty() && !RunDirIs(runDir_)) {
    path_ = MailslotSocketPath(name_);
    runDir_ = RunDir();
  }
  sockaddr_un addr;
  if (!MakeAddress(path_, addr)) return false;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  connected_ = true;
  return true;
}

bool MailslotWriter::Reach() { return connected_ || Connect(); }

// Connecting checks that a receiver is bound on the name.
std::unique_ptr<MailslotWriter> MailslotWriter::Open(const std::string& name) {
  std::unique_ptr<MailslotWriter> w = Prepare(name);
  if (!w || !w->Connect()) return nullptr;
  return w;
}

std::unique_ptr<MailslotWriter> MailslotWriter::Prepare(const std::string& name) {
  std::unique_ptr<MailslotWriter> w(new MailslotWriter());
  w->name_ = name;
  w->runDir_ = RunDir();
  w->path_ = MailslotSocketPath(name);
  w->fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (w->fd_ < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  return w;
}

std::unique_ptr<MailslotWriter> MailslotWriter::OpenPath(const std::string& path) {
  std::unique_ptr<MailslotWriter> w(new MailslotWriter());
  w->path_ = path;
  w->fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (w->fd_ < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  if (!w->Connect()) return nullptr;
  return w;
}

// Sends without blocking; when the receiver's queue is full, polls for room
// until the bound has passed. POLLOUT on a connected Unix datagram socket
// reports room in the peer's queue, so the writer wakes as soon as the
// receiver takes a message.
int MailslotWriter::Write(const void* data, size_t n) {
  using Clock = std::chrono::steady_clock;
  if (!connected_ && !Connect()) return -1;
  const bool stalled = IsStalled(path_);
  Clock::time_point deadline{};  // taken when the receiver is first found full
  bool waited = false;
  bool reconnected = false;
  for (;;) {
    ssize_t sent = ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      if (stalled) MarkStalled(path_, false);
      return static_cast<int>(sent);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waited) {
        waited = true;
        deadline = Clock::now() + std::chrono::milliseconds(stalled ? 0 : kMailslotWriteWaitMs);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        if (!stalled) MarkStalled(path_, true);
        SetLastError(ERR_TIMEOUT);
        return -1;
      }
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    // The receiver's socket was replaced (it restarted): connect to the new one.
    bool gone = errno == ECONNREFUSED || errno == ENOTCONN || errno == ECONNRESET;
    if (gone) connected_ = false;
    if (!gone || reconnected) break;
    reconnected = true;
    if (!Connect()) return -1;
  }
  SetLastErrorFromErrno();
  return -1;
}

}  // namespace platform
