// Alarm messages, logger notices and derived notices as the peers receive
// them: the stand-in's receivers bind the real mailslots and the sender runs
// in a child process over the shared database the test built.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "runtime/alarm.h"
#include "runtime/chanrec.h"
#include "runtime/eval.h"
#include "runtime/lock.h"
#include "runtime/module.h"
#include "runtime/proc.h"
#include "runtime/shm.h"
#include "testenv.h"
#include "tools/server_standin/standin.h"
#include "tools/server_standin/standin_blocks.h"
#include "tools/server_standin/standin_receivers.h"

namespace {

constexpr int kWait = 5000;  // generous: a message that is due arrives long before
constexpr uint32_t kSentinel = 7;

uint8_t* Data(SharedBlock* b) { return reinterpret_cast<uint8_t*>(b) + BLOCK_DATA_OFFSET; }

struct Processor {
  const char* name;
  bool enabled;
};
struct Logger {
  int32_t pid;
  bool active;
};

// A small database: processors, loggers and one module with an event block.
class AlarmDb : public ::testing::Test {
 protected:
  // The slots are process-wide: a test must not hand its cached writers on.
  void TearDown() override {
    Alarm_CloseAlarmSlot();
    Alarm_CloseDerivedSlot();
  }
  void MakeProcessors(const std::vector<Processor>& list) {
    procs_ = Standin_CreateBlock("qn_datproc", static_cast<int32_t>(4 + 60 * list.size()));
    ASSERT_NE(procs_, nullptr);
    int32_t n = static_cast<int32_t>(list.size());
    std::memcpy(Data(procs_), &n, 4);
    auto* rec = reinterpret_cast<ProcessorRecord*>(Data(procs_) + 4);
    for (size_t i = 0; i < list.size(); ++i) {
      std::strncpy(rec[i].name, list[i].name, sizeof rec[i].name - 1);
      rec[i].enabled = list[i].enabled ? 1 : 0;
    }
  }

  ProcessorRecord* Proc(int i) { return reinterpret_cast<ProcessorRecord*>(Data(procs_) + 4) + i; }

  void MakeLoggers(const std::vector<Logger>& list, int32_t storedCount = -1) {
    loggers_ = Standin_CreateBlock("qn_loggers", static_cast<int32_t>(4 + 172 * list.size()));
    ASSERT_NE(loggers_, nullptr);
    int32_t n = storedCount >= 0 ? storedCount : static_cast<int32_t>(list.size());
    std::memcpy(Data(loggers_), &n, 4);
    auto* rec = reinterpret_cast<LoggerRecord*>(Data(loggers_) + 4);
    for (size_t i = 0; i < list.size(); ++i) {
      rec[i].pid = list[i].pid;
      rec[i].active = list[i].active ? 1 : 0;
    }
  }

  // Module `code` with n channels; an event block of eventBytes (none when 0).
  ModuleHeader* MakeModule(const char* code, uint16_t n, int32_t eventBytes) {
    std::string name = std::string("qn_") + code;
    SharedBlock* values = Standin_CreateBlock(name, 20 + 8 * n);
    if (values == nullptr) return nullptr;
    auto* h = reinterpret_cast<ModuleHeader*>(Data(values));
    std::memcpy(h->moduleCode, code, 2);
    h->valueBytes = 8;
    h->channelCount = n;
    if (eventBytes > 0) events_ = Standin_CreateBlock(name + "_event", eventBytes);
    return h;
  }

  // Channel bit of the event bitmap, most significant bit first.
  void Subscribe(int row, int rowBytes, int channel) {
    Data(events_)[row * rowBytes + channel / 8] |= static_cast<uint8_t>(0x80u >> (channel % 8));
  }

  // Runs fn in a child process; its result is the child's exit status.
  static int InChild(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }

  testenv::Isolated env_;
  SharedBlock* procs_ = nullptr;
  SharedBlock* loggers_ = nullptr;
  SharedBlock* events_ = nullptr;
};

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// The raise of a bad high alarm, byte for byte, with names cut to their fields.
TEST_F(AlarmDb, RaisedMessageIsByteExact) {
  MakeProcessors({{"ALARM", true}});
  ModuleHeader* h = MakeModule("AI", 16, 2 * 3);
  ASSERT_NE(h, nullptr);
  auto rx = StandinReceiver::BindAlarms();
  ASSERT_NE(rx, nullptr);

  int rc = InChild([&] {
    if (Alarm_BeginBatch(h) != 0) return 1;
    uint32_t st = STATUS_ALARM | STATUS_ALARM_HIGH | STATUS_ANALOG | STATUS_BAD;
    if (Alarm_PostAlarmRaised(0, &st, 1, 200, 5, "computer-name-of-20", "a-user-name-that-is-longer-than-32-chars",
                              nullptr) != 0)
      return 2;
    float v = 97.25f;
    st = STATUS_ANALOG | STATUS_ALARM_HIGH;
    if (Alarm_PostAlarmEnded(2, &st, "pc", "me", &v) != 0) return 3;
    st = STATUS_ANALOG | STATUS_WARNING | STATUS_WARNING_HIGH | STATUS_BAD;
    if (Alarm_PostWarningRaised(15, &st, 77, "pc", "me", &v) != 0) return 4;
    st = STATUS_ANALOG;
    if (Alarm_PostWarningEnded(1, &st, "pc", "me", nullptr) != 0) return 5;
    return Alarm_EndBatch() == 0 ? 0 : 6;
  });
  ASSERT_EQ(rc, 0);

  uint8_t want[ALARM_MESSAGE_SIZE] = {};
  want[0] = 'A';
  want[1] = 'I';
  want[2] = 0x01;
  want[3] = 0x80;  // channel 1, value bad
  want[4] = 5;     // delay
  want[8] = 0x38;  // 0 | 0x8 | 0x10 | 0x20 | 200 << 7 = 0x6438
  want[9] = 0x64;
  want[12] = 0xFF;
  want[13] = 0xFF;
  want[14] = 0xFF;
  want[15] = 0x7F;
  std::memcpy(want + 16, "computer-name-o", 15);
  std::memcpy(want + 32, "a-user-name-that-is-longer-than-", 32);
  std::vector<uint8_t> raw;
  AlarmMessage m;
  ASSERT_TRUE(rx->NextAlarm(&m, kWait, &raw));
  ASSERT_EQ(raw.size(), ALARM_MESSAGE_SIZE);
  EXPECT_EQ(std::memcmp(raw.data(), want, ALARM_MESSAGE_SIZE), 0);

  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(m.channel, 3);
  EXPECT_EQ(m.alarmBits, ALARM_ENDED | ALARM_BITS_ANALOG | ALARM_BITS_HIGH);
  EXPECT_EQ(m.value, 97.25f);
  EXPECT_EQ(m.delay, 0);
  EXPECT_STREQ(m.computer, "pc");
  EXPECT_STREQ(m.user, "me");

  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(m.channel, 16);  // warnings carry no bad bit
  EXPECT_EQ(m.alarmBits, WARNING_RAISED | ALARM_BITS_ANALOG | ALARM_BITS_HIGH | (77u << 7));

  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(m.channel, 2);
  EXPECT_EQ(m.alarmBits, WARNING_ENDED | ALARM_BITS_ANALOG);
  EXPECT_EQ(Bits(m.value), ALARM_VALUE_NONE);
}

// The slot is opened only while "ALARM" is enabled; a processor enabled later
// is found; messages then flow.
TEST_F(AlarmDb, AlarmSlotFollowsTheProcessor) {
  MakeProcessors({{"ALARMS", false}});  // found by its first five letters
  ModuleHeader* h = MakeModule("AI", 8, 2);
  ASSERT_NE(h, nullptr);
  auto rx = StandinReceiver::BindAlarms();
  ASSERT_NE(rx, nullptr);
  ProcessorRecord* alarm = Proc(0);

  int rc = InChild([&] {
    Alarm_BeginBatch(h);
    uint32_t st = STATUS_ALARM | STATUS_ANALOG;
    if (Alarm_PostAlarmRaised(0, &st, 0, 1, 0, "pc", "me", nullptr) != 0) return 1;  // dropped, result 0
    if (Alarm_OpenAlarmSlot() != nullptr) return 2;
    alarm->enabled = 1;  // the processor starts
    if (Alarm_PostAlarmRaised(1, &st, 0, 1, 0, "pc", "me", nullptr) != 0) return 3;
    Alarm_EndBatch();
    Alarm_PostSystem("pc", "me");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  AlarmMessage m;
  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(m.channel, 2);  // the first raise was never sent
  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(m.alarmBits, ALARM_SYSTEM);
  EXPECT_EQ(std::memcmp(m.moduleCode, "  ", 2), 0);
  EXPECT_EQ(m.channel, 0);
}

// A failed write closes the slot, is reported, and the next message opens it again.
TEST_F(AlarmDb, FailedWriteReopensTheSlot) {
  MakeProcessors({{"ALARM", true}});
  ModuleHeader* h = MakeModule("AI", 8, 2);
  ASSERT_NE(h, nullptr);
  uint32_t st = STATUS_ALARM | STATUS_ANALOG;
  ASSERT_EQ(Alarm_BeginBatch(h), 0);
  {
    auto rx = StandinReceiver::BindAlarms();
    ASSERT_EQ(Alarm_PostAlarmRaised(0, &st, 0, 1, 0, "pc", "me", nullptr), 0);
    AlarmMessage m;
    ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  }  // the alarm processor goes away
  EXPECT_EQ(Alarm_PostAlarmRaised(1, &st, 0, 1, 0, "pc", "me", nullptr), -1);
  EXPECT_EQ(Alarm_PostAlarmEnded(1, &st, "pc", "me", nullptr), 0);  // no slot now: dropped
  EXPECT_EQ(Alarm_FailedWrites(), 1u);
  auto rx = StandinReceiver::BindAlarms();  // and comes back
  ASSERT_NE(rx, nullptr);
  EXPECT_EQ(Alarm_PostAlarmEnded(2, &st, "pc", "me", nullptr), 0);
  AlarmMessage m;
  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(m.channel, 3);
  EXPECT_EQ(Alarm_EndBatch(), 0);
}

// Net event counts per logger, the significant-change bit, inactive loggers.
TEST_F(AlarmDb, LoggerNotices) {
  const int32_t pidA = 2100001, pidB = 2100002;
  MakeLoggers({{pidA, true}, {pidB, false}});
  ModuleHeader* h = MakeModule("AI", 16, 3 * 2);
  ASSERT_NE(h, nullptr);
  Subscribe(1, 2, 3);
  Subscribe(1, 2, 9);
  Subscribe(2, 2, 3);
  EXPECT_EQ(Data(events_)[3], 0x40);  // row 1 starts at byte 2; channel 9 is bit 0x40 of byte 3
  auto a = StandinReceiver::BindLogger(static_cast<uint32_t>(pidA));
  auto b = StandinReceiver::BindLogger(static_cast<uint32_t>(pidB));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  int rc = InChild([&] {
    Alarm_BeginBatch(h);  // one enters the event state, one leaves: net 0
    Alarm_CountEventRaised(3);
    Alarm_CountEventCleared(9);
    Alarm_EndBatch();
    Alarm_BeginBatch(h);  // the same with a significant change
    Alarm_CountEventRaised(3);
    Alarm_CountEventCleared(9);
    Alarm_CountSigChange(3);
    Alarm_EndBatch();
    Alarm_BeginBatch(h);  // one channel leaves alone
    Alarm_CountEventCleared(9);
    Alarm_CountEventRaised(5);  // nobody subscribes to 5
    Alarm_EndBatch();
    Proc_Send(static_cast<uint32_t>(pidA), kSentinel);
    Proc_Send(static_cast<uint32_t>(pidB), kSentinel);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  uint32_t code = 0;
  ASSERT_TRUE(a->NextCode(&code, kWait));
  EXPECT_EQ(code, 0x80030D40u);
  ASSERT_TRUE(a->NextCode(&code, kWait));
  EXPECT_EQ(code, 199999u);
  ASSERT_TRUE(a->NextCode(&code, kWait));
  EXPECT_EQ(code, kSentinel);
  ASSERT_TRUE(b->NextCode(&code, kWait));
  EXPECT_EQ(code, kSentinel);  // the inactive logger got nothing
}

// Alarms and events of watched channels tell the derived-value process the
// module code; warnings and unwatched channels do not.
TEST_F(AlarmDb, DerivedNotice) {
  MakeProcessors({{"ALARM", true}, {"DERIVED", true}});
  ModuleHeader* h = MakeModule("AI", 8, 1);
  ASSERT_NE(h, nullptr);
  Subscribe(0, 1, 3);
  auto rx = StandinReceiver::BindDerived();
  auto alarms = StandinReceiver::BindAlarms();
  ASSERT_NE(rx, nullptr);

  int rc = InChild([&] {
    uint32_t st = STATUS_ALARM | STATUS_ANALOG | STATUS_WARNING;
    Alarm_BeginBatch(h);
    Alarm_PostWarningRaised(3, &st, 1, "pc", "me", nullptr);
    Alarm_PostAlarmRaised(4, &st, 0, 1, 0, "pc", "me", nullptr);
    Alarm_EndBatch();  // nothing for the derived process
    Alarm_BeginBatch(h);
    if (Alarm_MarkDerived(4) != 0) return 1;
    Alarm_PostAlarmRaised(3, &st, 0, 1, 0, "pc", "me", nullptr);
    Alarm_EndBatch();  // "AI"
    Alarm_BeginBatch(h);
    Alarm_CountEventRaised(3);
    Alarm_EndBatch();  // "AI" again
    Proc_WriteMailslot(Alarm_OpenDerivedSlot(), "ZZ", 2);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  std::string text;
  ASSERT_TRUE(rx->NextText(&text, kWait));
  EXPECT_EQ(text, "AI");
  ASSERT_TRUE(rx->NextText(&text, kWait));
  EXPECT_EQ(text, "AI");
  ASSERT_TRUE(rx->NextText(&text, kWait));
  EXPECT_EQ(text, "ZZ");
}

// A disabled derived-value process is not told; one enabled later is.
TEST_F(AlarmDb, DerivedSlotFollowsTheProcessor) {
  MakeProcessors({{"DERIVED", false}});
  ModuleHeader* h = MakeModule("AI", 8, 1);
  ASSERT_NE(h, nullptr);
  Subscribe(0, 1, 0);
  auto rx = StandinReceiver::BindDerived();
  ProcessorRecord* derived = Proc(0);
  int rc = InChild([&] {
    Alarm_BeginBatch(h);
    Alarm_CountEventRaised(0);
    Alarm_EndBatch();
    derived->enabled = 1;
    Alarm_BeginBatch(h);
    Alarm_CountEventRaised(0);
    Alarm_EndBatch();
    Proc_WriteMailslot(Alarm_OpenDerivedSlot(), "ZZ", 2);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  std::string text;
  ASSERT_TRUE(rx->NextText(&text, kWait));
  EXPECT_EQ(text, "AI");  // from the second batch only
  ASSERT_TRUE(rx->NextText(&text, kWait));
  EXPECT_EQ(text, "ZZ");
}

// Without an event block the messages still go out; only the counts are refused.
TEST_F(AlarmDb, NoEventBlock) {
  MakeProcessors({{"ALARM", true}});
  ModuleHeader* h = MakeModule("AO", 8, 0);
  ASSERT_NE(h, nullptr);
  auto rx = StandinReceiver::BindAlarms();
  int rc = InChild([&] {
    if (Alarm_BeginBatch(h) != 0 || Alarm_BatchHasEvents() != 0) return 1;
    if (Alarm_CountEventRaised(0) != -1 || Alarm_CountSigChange(0) != -1) return 2;
    uint32_t st = STATUS_ALARM | STATUS_ANALOG;
    if (Alarm_PostAlarmRaised(5, &st, 0, 3, 0, "pc", "me", nullptr) != 0) return 3;
    return Alarm_EndBatch() == 0 ? 0 : 4;
  });
  ASSERT_EQ(rc, 0);
  AlarmMessage m;
  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(std::memcmp(m.moduleCode, "AO", 2), 0);
  EXPECT_EQ(m.channel, 6);
}

// Rows beyond the event block and a logger table whose count overstates its
// block are not read.
TEST_F(AlarmDb, CountsBoundedByBlockSizes) {
  const int32_t pids[3] = {2100011, 2100012, 2100013};
  MakeLoggers({{pids[0], true}, {pids[1], true}, {pids[2], true}});
  ModuleHeader* h = MakeModule("AI", 16, 2 * 2);  // rows 0 and 1 only
  ASSERT_NE(h, nullptr);
  Subscribe(1, 2, 0);
  std::vector<std::unique_ptr<StandinReceiver>> rx;
  for (int32_t pid : pids) rx.push_back(StandinReceiver::BindLogger(static_cast<uint32_t>(pid)));
  int rc = InChild([&] {
    Alarm_BeginBatch(h);
    Alarm_CountEventRaised(0);
    Alarm_EndBatch();
    int32_t overstated = 1000;  // the table says 1000 loggers in a block of 3
    std::memcpy(Data(loggers_), &overstated, 4);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  uint32_t code = 0;
  ASSERT_TRUE(rx[0]->NextCode(&code, kWait));
  EXPECT_EQ(code, 200001u);

  rc = InChild([&] {
    if (Alarm_BeginBatch(h) != 0) return 1;
    if (Alarm_CountEventRaised(0) != 0) return 2;
    Alarm_EndBatch();
    for (int32_t pid : pids) Proc_Send(static_cast<uint32_t>(pid), kSentinel);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  for (auto& r : rx) {
    ASSERT_TRUE(r->NextCode(&code, kWait));
    EXPECT_EQ(code, kSentinel);
  }
}

// Refusals: no batch, a channel at channelCount, and a batch replaced while open.
TEST_F(AlarmDb, Refusals) {
  MakeProcessors({{"ALARM", true}});
  ModuleHeader* h = MakeModule("AI", 8, 2);
  ASSERT_NE(h, nullptr);
  uint32_t st = STATUS_ALARM;
  EXPECT_EQ(Alarm_EndBatch(), -1);
  EXPECT_EQ(Alarm_PostAlarmRaised(0, &st, 0, 0, 0, "pc", "me", nullptr), -1);
  EXPECT_EQ(Alarm_CountEventRaised(0), -1);
  EXPECT_EQ(Alarm_BeginBatch(nullptr), -1);
  ASSERT_EQ(Alarm_BeginBatch(h), 0);
  EXPECT_EQ(Alarm_PostAlarmRaised(8, &st, 0, 0, 0, "pc", "me", nullptr), -1);
  EXPECT_EQ(Alarm_CountEventRaised(8), -1);
  EXPECT_EQ(Alarm_CountEventRaised(-1), -1);
  EXPECT_EQ(Alarm_MarkDerived(8), 0);
  ASSERT_EQ(Alarm_BeginBatch(h), 0);  // replaces the open batch and lets its lock go
  EXPECT_EQ(Alarm_EndBatch(), 0);
  EXPECT_EQ(Alarm_EndBatch(), -1);
  // The event block is free again: another process can take it.
  EXPECT_EQ(InChild([&] { return Lock_Acquire(events_) == 0 && Lock_Release(events_) == 0 ? 0 : 1; }), 0);
}

// Single messages: text, module kinds and the marked message.
TEST_F(AlarmDb, SingleMessages) {
  MakeProcessors({{"ALARM", true}});
  ModuleHeader* h = MakeModule("AI", 8, 2);
  ASSERT_NE(h, nullptr);
  auto rx = StandinReceiver::BindAlarms();
  int rc = InChild([&] {
    std::string longText(300, 'x');
    Alarm_PostText("SY", 7, "pc", "me", longText.c_str());
    if (Alarm_PostModule6("M6", 66, "pc", "me") != 0 || Alarm_PostModule7("M7", 77, "pc", "me") != 0) return 1;
    float v = 1.5f;
    uint32_t st = STATUS_ANALOG | STATUS_ALARM_HIGH | STATUS_BAD;
    Alarm_PostMarked(12, &st, "pc", "me", &v);  // outside a batch: nothing
    Alarm_BeginBatch(h);
    Alarm_PostMarked(12, &st, "pc", "me", &v);
    Alarm_EndBatch();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  AlarmMessage m;
  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(m.alarmBits, ALARM_TEXT);
  EXPECT_EQ(std::memcmp(m.moduleCode, "SY", 2), 0);
  EXPECT_EQ(m.channel, 7);
  EXPECT_EQ(std::strlen(m.text), 226u);
  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(m.alarmBits, ALARM_MODULE6);
  EXPECT_EQ(m.channel, 66);
  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(m.alarmBits, ALARM_MODULE7);
  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(m.alarmBits, ALARM_RAISED | ALARM_BITS_ANALOG);
  EXPECT_EQ(std::memcmp(m.moduleCode, "AI", 2), 0);
  EXPECT_EQ(m.channel, 12);
  EXPECT_EQ(m.value, 1.5f);
  EXPECT_EQ(m.mark, ALARM_MARK_BIT);
}

// The evaluation's adapter through a real batch: a high alarm turning low is
// ended before the low one is raised, and the logger hears of the event.
TEST_F(AlarmDb, EvaluationThroughTheBatch) {
  MakeProcessors({{"ALARM", true}});
  const int32_t pid = 2100021;
  MakeLoggers({{pid, true}});
  ModuleHeader* h = MakeModule("AI", 8, 2);
  ASSERT_NE(h, nullptr);
  Subscribe(1, 1, 2);
  auto rx = StandinReceiver::BindAlarms();
  auto logger = StandinReceiver::BindLogger(static_cast<uint32_t>(pid));
  int rc = InChild([&] {
    ChannelRecord r;
    std::memset(&r, 0, sizeof r);
    r.flags = AnalogFlags::Enable | AnalogFlags::HighAlarmEnable | AnalogFlags::LowAlarmEnable |
              AnalogFlags::EventEnable;
    r.analog.HighAlarmLimit = 100;
    r.analog.LowAlarmLimit = 0;
    r.analog.HighEventLimit = 1000;
    r.analog.LowEventLimit = -0.5f;
    r.analog.HighAlarmPriority = 3;
    r.analog.LowAlarmPriority = 4;
    uint32_t prev = STATUS_ANALOG | STATUS_ALARM | STATUS_ALARM_HIGH | STATUS_ALARM_DUE | STATUS_ALARM_LATCH;
    uint32_t word = prev;
    float ref = Val_None();
    Alarm_BeginBatch(h);
    Eval_Channel(2, &r, EVAL_SCAN_ANALOG, &word, prev, -1.0f, 150.0f, &ref, 0, "pc", "me");
    Alarm_EndBatch();
    return word == (STATUS_ANALOG | STATUS_ALARM | STATUS_ALARM_DUE | STATUS_ALARM_LATCH | STATUS_EVENT) ? 0 : 1;
  });
  ASSERT_EQ(rc, 0);
  AlarmMessage m;
  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(m.alarmBits, ALARM_ENDED | ALARM_BITS_ANALOG | ALARM_BITS_HIGH);
  EXPECT_EQ(m.channel, 3);
  EXPECT_EQ(m.value, -1.0f);
  ASSERT_TRUE(rx->NextAlarm(&m, kWait));
  EXPECT_EQ(m.alarmBits, ALARM_RAISED | ALARM_BITS_ANALOG | (4u << 7));
  EXPECT_EQ(Standin_DescribeAlarm(m), "ALARM_RAISED AI ch 3 analog prio 4 delay 0 value -1 by pc/me");
  uint32_t code = 0;
  ASSERT_TRUE(logger->NextCode(&code, kWait));
  EXPECT_EQ(code, 200001u);
}

// The monitor shows what the peers receive, one line each.
TEST_F(AlarmDb, MonitorShowsWhatArrives) {
  MakeProcessors({{"ALARM", true}, {"DERIVED", true}});
  const int32_t pid = 2100031;
  MakeLoggers({{pid, true}});
  ModuleHeader* h = MakeModule("AI", 8, 2);
  ASSERT_NE(h, nullptr);
  Subscribe(0, 1, 1);
  Subscribe(1, 1, 1);
  std::mutex mu;
  std::vector<std::string> lines;
  auto monitor = StandinMonitor::Start(
      [&](const std::string& line) {
        std::lock_guard<std::mutex> hold(mu);
        lines.push_back(line);
      },
      {static_cast<uint32_t>(pid)});
  ASSERT_NE(monitor, nullptr);
  int rc = InChild([&] {
    uint32_t st = STATUS_ALARM | STATUS_ANALOG | STATUS_ALARM_HIGH;
    float v = 12.5f;
    Alarm_BeginBatch(h);
    Alarm_PostAlarmRaised(1, &st, 0, 9, 2, "pc", "me", &v);
    Alarm_CountEventRaised(1);
    Alarm_EndBatch();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  auto count = [&] {
    std::lock_guard<std::mutex> hold(mu);
    return lines.size();
  };
  ASSERT_TRUE(standin::WaitUntil([&] { return count() >= 3; }, kWait));
  monitor.reset();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "derived: AI");
  EXPECT_EQ(lines[1], "logger 2100031: code 200001 = 200000 +1: events +1");
  EXPECT_EQ(lines[2], "xalarms: ALARM_RAISED AI ch 2 analog high prio 9 delay 2 value 12.5 by pc/me");
}

// Parsing refuses anything but 296 bytes.
TEST(AlarmWire, ParseChecksLength) {
  uint8_t bytes[ALARM_MESSAGE_SIZE + 1] = {};
  AlarmMessage m;
  EXPECT_EQ(Alarm_Parse(bytes, ALARM_MESSAGE_SIZE - 1, &m), -1);
  EXPECT_EQ(Alarm_Parse(bytes, ALARM_MESSAGE_SIZE + 1, &m), -1);
  bytes[16 + 15] = 'x';  // an unterminated name is cut, not overrun
  std::memset(bytes + 16, 'y', 15);
  ASSERT_EQ(Alarm_Parse(bytes, ALARM_MESSAGE_SIZE, &m), 0);
  EXPECT_EQ(std::strlen(m.computer), 15u);
}

}  // namespace
