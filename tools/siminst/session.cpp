// Front-end sessions of the simulated instrument.
#include "session.h"

namespace sim {

// Attaches last, once the members are built, so the instrument never holds a half-made session;
// the destructor detaches before they go.
Session::Session(Instrument& instrument, std::string terminator, bool messageBased)
    : instrument_(instrument), terminator_(std::move(terminator)), messageBased_(messageBased) {
  instrument_.Attach(this);
}

Session::~Session() { instrument_.Detach(this); }

// Executes the message and queues its reply, due after the slow-reply delay.
void Session::Receive(const std::string& message) {
  bool interrupted = false;
  if (messageBased_) {
    std::lock_guard lock(mu_);
    // A message-based session discards the unread reply and records -410 before the new message
    // executes. Stream sessions keep queueing replies.
    if (!out_.empty()) {
      out_.clear();
      interrupted = true;
    }
  }
  if (interrupted) instrument_.PushError(-410);
  std::optional<std::string> reply = instrument_.Execute(message);
  // A message that yields no reply queues nothing, so a later Read() finds no pending answer.
  if (!reply) return;
  auto due = Clock::now() + std::chrono::milliseconds(instrument_.replyDelayMs());
  std::lock_guard lock(mu_);
  out_.push_back({*reply + terminator_, due});
  cv_.notify_all();
}

bool Session::NextReply(std::string* bytes) {
  std::unique_lock lock(mu_);
  if (out_.empty() || dropped_) return false;
  Clock::time_point due = out_.front().due;
  // The predicate looks at dropped_ alone: a newly queued reply does not end the wait early, while
  // Drop() does.
  cv_.wait_until(lock, due, [&] { return dropped_; });
  if (dropped_ || out_.empty()) return false;
  *bytes = std::move(out_.front().bytes);
  out_.pop_front();
  return true;
}

Session::ReadStatus Session::Read(size_t max, int timeoutMs, std::string* out, bool* end) {
  out->clear();
  *end = false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool unterminated = false;
  {
    std::unique_lock lock(mu_);
    // With nothing queued, nothing will come: the instrument was addressed to
    // talk without a query.
    unterminated = out_.empty() && !dropped_;
  }
  // mu_ is released here, so other threads can use the session while the instrument records the
  // error.
  if (unterminated && !instrument_.silenced()) instrument_.PushError(-420);
  std::unique_lock lock(mu_);
  for (;;) {
    if (dropped_) return ReadStatus::kClosed;
    auto now = Clock::now();
    if (!out_.empty() && out_.front().due <= now) break;
    auto until = deadline;
    // Sleeps to the earlier of the two times: with a 100 ms time-out and a reply due in 40 ms, it
    // wakes at 40 and delivers.
    if (!out_.empty() && out_.front().due < until) until = out_.front().due;
    if (now >= deadline) return ReadStatus::kTimeout;
    cv_.wait_until(lock, until);
  }
  Pending& p = out_.front();
  if (p.bytes.size() <= max) {
    *out = std::move(p.bytes);
    *end = true;
    out_.pop_front();
  } else {
    *out = p.bytes.substr(0, max);
    // The rest stays at the front, already due: "12345\n" with max 4 gives "1234", then "5\n" with
    // *end set.
    p.bytes.erase(0, max);
  }
  return ReadStatus::kOk;
}

void Session::Clear() {
  std::lock_guard lock(mu_);
  out_.clear();
}

void Session::Drop() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    dropped_ = true;
    out_.clear();
    hook = dropHook_;
    cv_.notify_all();
  }
  // Runs outside the lock because mu_ is not recursive: a hook that calls dropped() would
  // otherwise deadlock.
  if (hook) hook();
}

bool Session::dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Session::SetDropHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  dropHook_ = std::move(hook);
}

}  // namespace sim
