// One front-end connection to the instrument: its pending replies, their
// due times (slow-reply fault) and its state after a dropped connection.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "instrument.h"

namespace sim {

class Session {
 public:
  // `terminator` ends every reply ("\n", or "\r\n" on the serial line).
  // A message-based session (GPIB, VXI-11) reports an unread reply that a new
  // message overwrites (-410) and a read with no query (-420).
  Session(Instrument& instrument, std::string terminator, bool messageBased);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A complete program message, terminator already removed.
  void Receive(const std::string& message);

  // Stream front ends: the next queued reply, once it is due. False when
  // nothing is queued or the session was dropped.
  bool NextReply(std::string* bytes);

  enum class ReadStatus { kOk, kTimeout, kClosed };
  // Message front ends: up to `max` bytes of the pending reply within
  // `timeoutMs`; *end is set when the reply's last byte was returned.
  ReadStatus Read(size_t max, int timeoutMs, std::string* out, bool* end);

  // Device clear: forgets every pending reply.
  void Clear();

  // Drops the connection: wakes every waiter and runs the drop hook.
  void Drop();
  bool dropped();
  void SetDropHook(std::function<void()> hook);

 private:
  struct Pending {
    std::string bytes;
    Clock::time_point due;
  };
  Instrument& instrument_;
  std::string terminator_;
  bool messageBased_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> out_;
  bool dropped_ = false;
  std::function<void()> dropHook_;
};

}  // namespace sim
