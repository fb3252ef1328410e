// Parsing and converting one "R?" block of 120 readings (DC volts, a third of
// them type K thermocouples compensated in software) on the scanner's own
// path: the debug object open as the scanner opens it, the log switched off.
// Beside it two baselines that only convert the same 120 numbers, with strtod
// and with std::from_chars; the ratio to them is the figure to watch. And the
// cost of one debug print while the log is off.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_env.h"
#include "chandev.h"
#include "runtime/debug.h"
#include "runtime/module.h"
#include "scpi.h"

namespace {

constexpr int kReadings = 120;

struct Scan {
  std::vector<ChannelRecord> records;
  std::vector<uint32_t> status;
  std::vector<float> values;
  std::string reply;
  std::vector<std::string> numbers;
  ScanReadInfo info;

  Scan() {
    // The scanner opens its debug object at start; no registry value switches it on.
    bench::OwnDirectory();
    if (Debug_Object() == nullptr) Debug_Open("BENCH");
    std::string data;
    for (int i = 0; i < kReadings; ++i) {
      const uint16_t id = static_cast<uint16_t>((i < 60 ? 101 : 141) + i);  // slots 1 and 2
      ChannelRecord rec{};
      rec.Type = TYPE_AI;
      rec.flags = AnalogFlags::Enable;
      ChanDevSpecific d{};
      d.ID = id;
      double v = 1.0e-3 * (i + 1);
      if (i == 0) {
        v = 25.0;  // the reference junction of the thermocouples, deg C
      } else if (i % 3 == 0) {
        d.Set(CDF_FUNC, FUNC_TC_K);
        d.Set(CDF_RJT_TYPE, RJT_EXTERNAL_SOFT);
        d.SetRjtReference("AI", 1);
        v = 1.0e-4 * i;
      }
      ChanDev_Put(&rec, d);
      records.push_back(rec);
      char text[40];
      std::snprintf(text, sizeof text, "%+.8E", v);
      numbers.push_back(text);
      if (i) data += ',';
      data += text;
      data += ',';
      data += std::to_string(id);
    }
    const std::string len = std::to_string(data.size());
    reply.assign(1, '#');
    reply += std::to_string(len.size());
    reply += len;
    reply += data;
    reply += "\r\n";
    status.assign(kReadings, STATUS_ANALOG);
    values.assign(kReadings, 0.0f);
    info.aiModule[0] = 'A';
    info.aiModule[1] = 'I';
  }
};

void BM_ScanReadParse(benchmark::State& state) {
  Scan s;
  for (auto _ : state) {
    int n = Scpi_ParseReadings(s.reply.c_str(), s.info, kReadings, s.records.data(), s.status.data(),
                               s.values.data());
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(s.values.data());
  }
  state.SetItemsProcessed(state.iterations() * kReadings);
}
BENCHMARK(BM_ScanReadParse);

void BM_ScanReadStrtodBaseline(benchmark::State& state) {
  Scan s;
  for (auto _ : state) {
    for (int i = 0; i < kReadings; ++i) s.values[i] = static_cast<float>(std::strtod(s.numbers[i].c_str(), nullptr));
    benchmark::DoNotOptimize(s.values.data());
  }
  state.SetItemsProcessed(state.iterations() * kReadings);
}
BENCHMARK(BM_ScanReadStrtodBaseline);

void BM_ScanReadFromCharsBaseline(benchmark::State& state) {
  Scan s;
  for (auto _ : state) {
    for (int i = 0; i < kReadings; ++i) {
      const std::string& n = s.numbers[i];
      std::from_chars(n.data(), n.data() + n.size(), s.values[i]);
    }
    benchmark::DoNotOptimize(s.values.data());
  }
  state.SetItemsProcessed(state.iterations() * kReadings);
}
BENCHMARK(BM_ScanReadFromCharsBaseline);

// One formatted print with the log off, as the read and the thermocouple code make them.
void BM_DebugPrintOff(benchmark::State& state) {
  Scan s;
  if (Debug_Object() == nullptr || Debug_Object()->IsOn()) {
    state.SkipWithError("the debug object is not open with the log off");
    return;
  }
  for (auto _ : state) Debug_Print("Term Type is %c, Start power is %d, E is %f\r\n", 'K', 0, 25.0);
}
BENCHMARK(BM_DebugPrintOff);

}  // namespace

BENCHMARK_MAIN();
