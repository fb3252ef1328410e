// One evaluation pass over a module of analog channels as the scan makes it
// after the read (the scanner's per-kind evaluation: the foreign bits merged,
// every channel judged inside an alarm batch, words and values published), on
// values that change every pass and on values that stay the same; beside a
// baseline that only copies the same values and status words into the
// module. The ratio to the baseline is the cost of judging. The cold passes
// find their records and arrays out of the caches, as a scan after a wait
// does; the plain one has channels without limits or significant change.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/chanrec.h"
#include "runtime/eval.h"
#include "runtime/module.h"
#include "scan_kinds.h"
#include "scan_state.h"

namespace {

using AF = AnalogFlags;

// A module's worth of channels with every rule switched on; the values move
// a little each pass (so every channel is judged) and stay inside the limits.
struct Module {
  // plain: the records have no rule but Enable, as a channel without limits.
  explicit Module(size_t n, bool plain = false)
      : records(n), newStatus(n, STATUS_ANALOG), prevStatus(n, STATUS_ANALOG), newValues(n), prevValues(n),
        references(n, Val_None()) {
    for (size_t i = 0; i < n; ++i) {
      ChannelRecord& r = records[i];
      std::memset(&r, 0, sizeof r);
      r.Type = TYPE_AI;
      r.flags = AF::Enable | AF::EventEnable | AF::HighAlarmEnable | AF::HighAlarmDeadbandEnable |
                AF::LowAlarmEnable | AF::LowAlarmDeadbandEnable | AF::SigChangeEnable | AF::HighWarningEnable |
                AF::LowWarningEnable | AF::ErrorAlarmEnable;
      r.analog.HighAlarmLimit = 100;
      r.analog.HighAlarmDeadband = 95;
      r.analog.LowAlarmLimit = -100;
      r.analog.LowAlarmDeadband = -95;
      r.analog.HighWarningLimit = 90;
      r.analog.LowWarningLimit = -90;
      r.analog.HighEventLimit = 80;
      r.analog.LowEventLimit = -80;
      r.analog.SigChangeValue = 0.5f;
      if (plain) r.flags = AF::Enable;
    }
  }
  // Two sets of readings, taken in turn as the new values of a pass.
  const float* Readings(int pass) {
    if (even.empty()) {
      even.resize(newValues.size());
      odd.resize(newValues.size());
      for (size_t i = 0; i < newValues.size(); ++i) {
        even[i] = static_cast<float>(i % 50) * 0.25f;
        odd[i] = even[i] + 0.75f;
      }
    }
    return pass % 2 ? odd.data() : even.data();
  }
  std::vector<ChannelRecord> records;
  std::vector<uint32_t> newStatus, prevStatus;
  std::vector<float> newValues, prevValues, references, even, odd;
};

// The module as the scan cycle sees it: its header, records and arrays.
struct Kind {
  explicit Kind(Module& m, bool plain = false) {
    std::memcpy(header.moduleCode, "A1", 2);
    header.channelCount = static_cast<uint16_t>(m.records.size());
    s.located = true;
    s.header = &header;
    s.records = m.records.data();
    s.count = static_cast<uint16_t>(m.records.size());
    s.newStatus = m.newStatus.data();
    s.newValues = m.newValues.data();
    s.prevStatus = m.prevStatus.data();
    s.prevValues = m.prevValues.data();
    s.references = m.references.data();
    // What the configuration notes for the scan: records with the
    // significant-change rule are read by it, plain ones are not.
    s.noted.assign(m.records.size(), plain ? 1 : 0);
  }
  ModuleHeader header{};
  ScanKind s;
};

// Writes and reads a buffer larger than the caches, as the other processes
// that run while the scanner waits do, so that a pass finds its records and
// arrays in memory.
void EvictCaches() {
  static std::vector<uint8_t> other(64u << 20);
  for (size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<uint8_t>(other[i] + 1);
  benchmark::DoNotOptimize(other.data());
}

// changing: the readings alternate between two sets; else the same set each
// pass. cold: every pass finds the caches emptied first (not timed).
void EvaluationPass(benchmark::State& state, bool changing, bool cold = false, bool plain = false) {
  Module m(static_cast<size_t>(state.range(0)), plain);
  Kind k(m, plain);
  int pass = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      EvictCaches();
      state.ResumeTiming();
    }
    std::memcpy(m.newValues.data(), m.Readings(changing ? ++pass : 0), 4 * m.records.size());
    Scan_EvaluateKind(k.s, KIND_AI, 0);
    benchmark::DoNotOptimize(m.prevStatus.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_EvaluationPass(benchmark::State& state) { EvaluationPass(state, true); }
void BM_EvaluationPassUnchanged(benchmark::State& state) { EvaluationPass(state, false); }
void BM_EvaluationPassUnchangedCold(benchmark::State& state) { EvaluationPass(state, false, true); }
void BM_EvaluationPassPlainUnchangedCold(benchmark::State& state) { EvaluationPass(state, false, true, true); }

void BM_CopyBaseline(benchmark::State& state) {
  Module m(static_cast<size_t>(state.range(0)));
  int pass = 0;
  for (auto _ : state) {
    std::memcpy(m.newValues.data(), m.Readings(++pass), 4 * m.records.size());
    std::memcpy(m.prevStatus.data(), m.newStatus.data(), 4 * m.records.size());
    std::memcpy(m.prevValues.data(), m.newValues.data(), 4 * m.records.size());
    benchmark::DoNotOptimize(m.prevStatus.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_EvaluationPass)->Arg(120)->Arg(10000);
BENCHMARK(BM_EvaluationPassUnchanged)->Arg(120)->Arg(10000);
// Each cold pass first writes 64 MiB: a fixed number of passes keeps the run short.
BENCHMARK(BM_EvaluationPassUnchangedCold)->Arg(6)->Arg(600)->Iterations(2000);
BENCHMARK(BM_EvaluationPassPlainUnchangedCold)->Arg(6)->Arg(600)->Iterations(2000);
BENCHMARK(BM_CopyBaseline)->Arg(120)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
