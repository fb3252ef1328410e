// The channel writer with XML files: a fresh write of N channels beside a
// merge of the same N channels into a stored file that holds them. The merge
// finds each stored channel and field without walking the file for it, so
// that both grow linearly in N and the merge costs a small multiple of the
// fresh write (the stored file is read and parsed besides).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_env.h"
#include "runtime/chanrec.h"
#include "runtime/chanwrite.h"
#include "runtime/module.h"
#include "runtime/reg.h"

namespace {

namespace fs = std::filesystem;

// A device directory TAMUX_1 whose family plug-in does XML, WriteXML "XML".
const std::string& DeviceDir() {
  static const std::string dir = [] {
    const std::string base = bench::OwnDirectory();
    const std::string root = base + "/CURRENT_CONFIG", dev = root + "/TAMUX_1", bin = base + "/bin";
    fs::create_directories(dev);
    fs::create_directories(bin);
    fs::copy_file(std::string(TAMUX_BENCH_LIB_DIR) + "/libtest_plugin_xml.so", bin + "/TAMUX_ex.so",
                  fs::copy_options::overwrite_existing);
    ::setenv("KND_BIN", bin.c_str(), 1);
    ::setenv("KND_CURRENT_CONFIG", root.c_str(), 1);
    ::setenv("KANDOR_EVENTLOG_FILE", (base + "/events.log").c_str(), 1);
    std::ofstream(root + "/config", std::ios::binary) << std::string(2, '\0');  // history off
    HKEY key = nullptr;
    if (Reg_CreateKey(HKEY_LOCAL_MACHINE, SERVER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == 0) {
      Reg_SetValue(key, "WriteXML", 0, REG_SZ, reinterpret_cast<const BYTE*>("XML"), 4);
      Reg_CloseKey(key);
    }
    return dev;
  }();
  return dir;
}

std::vector<ChannelRecord> Records(int n, float gain) {
  std::vector<ChannelRecord> recs(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    ChannelRecord& r = recs[static_cast<size_t>(i)];
    Chan_SetTag(&r, ("AI_" + std::to_string(i)).c_str());
    Chan_SetDescription(&r, "Oven temperature, zone one");
    r.Type = TYPE_AI;
    r.flags = 0x7FFF;
    r.analog.Gain = gain + static_cast<float>(i);
  }
  return recs;
}

void BM_FreshWrite(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<ChannelRecord> recs = Records(n, 1);
  for (auto _ : state) {
    if (Chan_ReplaceChannelFile(nullptr, DeviceDir().c_str(), KIND_AI, recs.data(), 0, n, nullptr, 0, nullptr) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FreshWrite)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_MergeIntoStored(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<ChannelRecord> stored = Records(n, 1), changed = Records(n, 2);
  if (Chan_ReplaceChannelFile(nullptr, DeviceDir().c_str(), KIND_AI, stored.data(), 0, n, nullptr, 0, nullptr) != 0) {
    state.SkipWithError("first write failed");
    return;
  }
  for (auto _ : state) {
    if (Chan_WriteChannelFile(nullptr, DeviceDir().c_str(), KIND_AI, changed.data(), 0, n, nullptr, 0, nullptr) != 0) {
      state.SkipWithError("merge failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MergeIntoStored)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
