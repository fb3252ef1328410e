// Structure descriptor paths as the configuration readers use them: list the
// leaves of a record and set each from text; and the untracked typed-memory
// path under them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/structs/structs.h"
#include "support/structs/type/array.h"
#include "support/structs/type/boolean.h"
#include "support/structs/type/float.h"
#include "support/structs/type/int.h"
#include "support/structs/type/string.h"
#include "support/structs/type/struct.h"
#include "support/util/typed_mem.h"

namespace {

// Times a list, read-as-text and set-from-text pass over the leaves of a 64-element settings
// vector, and beside it one resize and release pair of the typed-memory layer. The code reaches
// the fields through descriptor tables: the record's field table points to the list type, which
// points to the element type and so to its own field table. Each descriptor is therefore defined
// before the one that takes its address.
struct Settings {
  int32_t enabled;
  uint8_t address;
  uint16_t port;
  uint32_t timeout;
  float scale;
  char name[32];
};
// The 32 repeats the length of Settings::name; change both together.
const structs_type Name32Type = structs_fixedstring_type(32);
const structs_field kSettingsFields[] = {
    STRUCTS_FIELD(Settings, enabled, &BoolIntOffOnType), STRUCTS_FIELD(Settings, address, &UInt8Type),
    STRUCTS_FIELD(Settings, port, &UInt16Type),          STRUCTS_FIELD(Settings, timeout, &UInt32Type),
    STRUCTS_FIELD(Settings, scale, &FloatType),          STRUCTS_FIELD(Settings, name, &Name32Type),
    STRUCTS_FIELD_END,
};
const structs_type SettingsType = structs_struct_type(sizeof(Settings), kSettingsFields);
const structs_type SettingsListType = structs_array_type(&SettingsType, "bench", "settings");

struct Record {
  structs_vector list;
};
const structs_field kRecordFields[] = {STRUCTS_FIELD(Record, list, &SettingsListType), STRUCTS_FIELD_END};
const structs_type RecordType = structs_struct_type(sizeof(Record), kRecordFields);

// 64 channels' settings: list the leaves, read each as text, set it again.
void BM_ListGetSetLeaves(benchmark::State& state) {
  Record r;
  // r has no initialiser, so this has to run before the resize works on its list.
  structs_init_at(&RecordType, nullptr, &r);
  structs_array_resize(&RecordType, "list", 64, &r, 1);
  for (auto _ : state) {
    char** names = nullptr;
    int n = structs_list_leaves(&RecordType, &r, &names, "TEMPORARY");
    for (int i = 0; i < n; i++) {
      char* text = structs_get_text(&RecordType, names[i], &r, "TEMPORARY");
      structs_set_text(&RecordType, names[i], text, &r, nullptr, 0);
      typed_mem_release("TEMPORARY", text);
      // names[i] goes last because both the get and the set above look the leaf up by it.
      typed_mem_release("TEMPORARY", names[i]);
    }
    typed_mem_release("TEMPORARY", names);
    benchmark::DoNotOptimize(n);
  }
  // 64 elements of 6 fields make 384 items a pass; a field added to Settings changes the 6.
  state.SetItemsProcessed(state.iterations() * 64 * 6);
  structs_release_at(&RecordType, nullptr, &r);
}
BENCHMARK(BM_ListGetSetLeaves);

void BM_UntrackedResizeRelease(benchmark::State& state) {
  for (auto _ : state) {
    void* p = typed_mem_resize("TEMPORARY", nullptr, 64);
    // Keeps the compiler from treating the block as unused.
    benchmark::DoNotOptimize(p);
    typed_mem_release("TEMPORARY", p);
  }
}
BENCHMARK(BM_UntrackedResizeRelease);

}  // namespace

BENCHMARK_MAIN();
