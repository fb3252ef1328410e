// Mailslots over Unix datagram sockets.
//
// Mailslot NAME (with or without the "\\.\mailslot\" prefix) is the socket
// $KANDOR_RUN_DIR/mailslot/NAME, each backslash in NAME turned into a dot; the
// directory is made with mode 0770. One datagram is one message.
//
// The receiving side runs a drain thread that empties the socket continuously
// into an in-process queue, because the kernel keeps only a few datagrams
// (net.unix.max_dgram_qlen). A writer that finds that queue full waits for
// room with a bounded poll: a live receiver drains within milliseconds, so no
// message to it is lost; only a receiver that takes nothing for the whole
// bound fails the write (1460). A missing receiver fails the write at once.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace platform {

// Socket path for a mailslot name.
std::string MailslotSocketPath(const std::string& name);

// Removes the socket of a mailslot that nobody receives on any more (its
// owner died without closing it); a live receiver's socket stays. True when
// a socket file was removed.
bool RemoveDeadMailslot(const std::string& name);

// Longest socket path a mailslot can have (the socket address limit).
size_t MailslotPathLimit();

// How long a writer waits in all for room at a full receiver (ms).
constexpr int kMailslotWriteWaitMs = 2000;
// How soon the drain thread takes a socket back that its owner stopped reading (ms).
constexpr int kMailslotDrainDelayMs = 5;

class Mailslot {
 public:
  ~Mailslot();
  Mailslot(const Mailslot&) = delete;
  Mailslot& operator=(const Mailslot&) = delete;

  // Binds the mailslot and starts draining it. Messages longer than
  // maxMessage are dropped. nullptr with the last error set (183 when a live
  // mailslot of that name exists).
  static std::unique_ptr<Mailslot> Create(const std::string& name, size_t maxMessage);
  // The same, but each message is handed to handler on the draining thread
  // as it arrives instead of being queued for Read: the receiver itself then
  // keeps what it cannot take at once. The handler must not wait for long.
  using Handler = std::function<void(const uint8_t* data, size_t n)>;
  static std::unique_ptr<Mailslot> Create(const std::string& name, size_t maxMessage, Handler handler);

  // A handler mailslot can be read by its owner's waiting thread instead:
  // while draining is off the drain thread leaves the socket alone, and the
  // owner polls handle() (readable while messages wait) and calls
  // ReceiveWaiting, so a message reaches the waiter without a thread between.
  // Messages are handed to the handler in arrival order whichever thread
  // takes them. Draining is on from the start; turn it on again when the
  // owner stops waiting. The drain thread then takes the socket back within
  // kMailslotDrainDelayMs, by a timer rather than a wake-up, so that an owner
  // that waits again soon costs nobody a thread switch; messages meanwhile
  // wait in the socket. A timer that runs already is not set again, and
  // turning draining off leaves it running: an owner that waits again and
  // again costs one call per delay, and a wait longer than the delay costs
  // the drain thread one wake-up that finds the owner reading. Once
  // SetDraining(false) has returned, the drain thread hands no message on
  // until draining is on again.
  WaitHandle handle() const { return fd_; }
  void SetDraining(bool on);
  // Hands every message the socket holds to the handler, on the calling thread.
  void ReceiveWaiting();
  // The same after waiting, in the receive itself, until a message is there
  // (or a signal interrupts the wait). For an owner with nothing else to
  // watch: one call per message instead of a poll and a receive.
  void ReceiveBlocking();
  // Ends a ReceiveBlocking on another thread: an empty message to the
  // mailslot itself (the handler gets it with length 0). False when the
  // mailslot has no way to reach itself; ReceiveBlocking must not be used then.
  bool Wake();
  bool CanWake() const { return wakeFd_ >= 0; }

  // Takes the next message, waiting up to timeoutMs (negative = no limit).
  // False on time-out or once the mailslot is closed.
  bool Read(std::vector<uint8_t>& out, int timeoutMs = -1);

  // Stops the drain thread, wakes every reader and removes the socket.
  void Close();

  // Messages dropped because they were too long or the queue was full.
  uint64_t dropped() const;
  const std::string& path() const { return path_; }

 private:
  Mailslot() = default;
  // Receive buffers for up to kBatch messages per call.
  struct Batch;
  void Drain();
  void Receive(Batch& batch, bool drainer, bool wait = false);

  int fd_ = -1;
  int wakeFd_ = -1;  // connected to the mailslot's own socket
  size_t maxMessage_ = 0;
  Handler handler_;
  std::string path_;
  Event stop_;
  Event wake_;  // tells an active drain thread that draining was turned off
  int timer_ = -1;  // fires when the drain thread should take the socket back
  std::atomic<bool> draining_{true};  // the owner does not read the socket
  std::atomic<bool> active_{true};    // the drain thread polls the socket
  std::atomic<bool> armed_{false};    // the timer runs
  std::mutex receiveMu_;  // one thread at a time takes messages and hands them on
  std::unique_ptr<Batch> drainBatch_;  // the drain thread's receive buffers
  std::unique_ptr<Batch> waitBatch_;   // the waiting owner's receive buffers
  std::thread drainer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

class MailslotWriter {
 public:
  ~MailslotWriter();
  MailslotWriter(const MailslotWriter&) = delete;
  MailslotWriter& operator=(const MailslotWriter&) = delete;

  // Opens an existing mailslot for writing. nullptr with the last error set
  // (2 when nobody receives on that name).
  static std::unique_ptr<MailslotWriter> Open(const std::string& name);
  // The same for a datagram socket given by its path (the debugger output).
  static std::unique_ptr<MailslotWriter> OpenPath(const std::string& path);
  // A writer for a mailslot whose receiver need not exist yet: it connects
  // at the first Write (or Reach) and again after its receiver went away,
  // so that a writer kept for a receiver that comes and goes costs one
  // failed connect per message while the receiver is missing, and nothing
  // is made anew. Its socket path follows a change of the run directory.
  // nullptr (last error set) only when no socket can be had.
  static std::unique_ptr<MailslotWriter> Prepare(const std::string& name);
  // Connects now unless connected; false with the last error set (2 when
  // nobody receives on the name).
  bool Reach();
  bool connected() const { return connected_; }
  // The next Write (or Reach) connects afresh, to a receiver that restarted too.
  void Disconnect() { connected_ = false; }

  // Sends one message, waiting up to kMailslotWriteWaitMs for room when the
  // receiver's queue is full. Bytes sent, or -1 with the last error set (1460
  // when the receiver took nothing for the whole wait). A receiver that did
  // not drain within the wait is not waited for again by this process until
  // it takes a message, so a hung peer costs one wait, not one per message.
  // A receiver that was restarted on the same name since the open is reached
  // again: the writer reconnects once and resends.
  int Write(const void* data, size_t n);

 private:
  MailslotWriter() = default;
  bool Connect();
  int fd_ = -1;
  bool connected_ = false;
  std::string name_;    // the mailslot name of a prepared writer, else empty
  std::string runDir_;  // the run directory path_ was made under
  std::string path_;
};

}  // namespace platform
