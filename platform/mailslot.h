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
  // wait in the socket.
  WaitHandle handle() const { return fd_; }
  void SetDraining(bool on);
  // Hands every message the socket holds to the handler, on the calling thread.
  void ReceiveWaiting();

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
  void Drain();
  void Receive(std::vector<uint8_t>& buf);

  int fd_ = -1;
  size_t maxMessage_ = 0;
  Handler handler_;
  std::string path_;
  Event stop_;
  Event wake_;  // tells an active drain thread that draining was turned off
  int timer_ = -1;  // fires when the drain thread should take the socket back
  std::atomic<bool> draining_{true};  // the owner does not read the socket
  std::atomic<bool> active_{true};    // the drain thread polls the socket
  std::mutex receiveMu_;  // one thread at a time takes messages and hands them on
  std::vector<uint8_t> drainBuf_;  // the drain thread's receive buffer
  std::vector<uint8_t> waitBuf_;   // the waiting owner's receive buffer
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
  std::string path_;
};

}  // namespace platform
