// A family plug-in for tests. It records each load in $TAMUX_TEST_PLUGIN_LOG;
// its XML form exports Ex_DoXml, a device block type, an extra block type
// that shares a field name with it, validation, the extra block's file
// offset and the device's port text. $TAMUX_TEST_PLUGIN_MODE=oversize makes its device type larger than
// the block it describes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/plugin_ex.h"
#include "support/structs/structs.h"
#include "support/structs/type/boolean.h"
#include "support/structs/type/int.h"
#include "support/structs/type/struct.h"

namespace {

struct TestBlock {
  uint32_t ScanInterval;
  uint8_t Address;
  uint8_t pad[3];
  int32_t Enabled;
};

struct TestExtra {
  uint32_t ScanInterval;
  uint32_t Mode;
};

const structs_field kBlockFields[] = {
    STRUCTS_FIELD(TestBlock, ScanInterval, &UInt32Type),
    STRUCTS_FIELD(TestBlock, Address, &UInt8Type),
    STRUCTS_FIELD(TestBlock, Enabled, &BoolIntOffOnType),
    STRUCTS_FIELD_END,
};
const structs_field kExtraFields[] = {
    STRUCTS_FIELD(TestExtra, ScanInterval, &UInt32Type),
    STRUCTS_FIELD(TestExtra, Mode, &UInt32Type),
    STRUCTS_FIELD_END,
};
const structs_type TestBlockType = structs_struct_type(sizeof(TestBlock), kBlockFields);
const structs_type OversizeBlockType = structs_struct_type(4096, kBlockFields);
const structs_type TestExtraType = structs_struct_type(sizeof(TestExtra), kExtraFields);

__attribute__((constructor)) void Loaded() {
  const char* log = std::getenv("TAMUX_TEST_PLUGIN_LOG");
  if (log == nullptr) return;
  if (FILE* f = std::fopen(log, "a")) {
    std::fputs("load\n", f);
    std::fclose(f);
  }
}

[[maybe_unused]] bool Oversize() {
  const char* mode = std::getenv("TAMUX_TEST_PLUGIN_MODE");
  return mode != nullptr && std::strcmp(mode, "oversize") == 0;
}

}  // namespace

#ifdef TEST_PLUGIN_XML
extern "C" {

void Ex_DoXml(void) {}

const structs_type* Ex_Get_Config_Type(const void*, int32_t) { return Oversize() ? &OversizeBlockType : &TestBlockType; }

const structs_type* Ex_Get_Config_Extra_Type(const void*, int32_t, const void*, int32_t) { return &TestExtraType; }

int32_t Ex_Validate_Device(const char* present, const void*, char* message, int32_t size) {
  if (std::strstr(present, ",ScanInterval,") == nullptr) {
    std::snprintf(message, static_cast<size_t>(size), "<ScanInterval> Required");
    return -1;
  }
  return 0;
}

// The extra block starts 4 bytes into its file.
int32_t Ex_Get_Config_Extra_FileOffset(const void*, int32_t) { return 4; }

// The device's port: $TAMUX_TEST_PLUGIN_PORT, or COM1.
int32_t Ex_Get_Config_Port(const DeviceRecord*, int32_t size, char* port) {
  const char* text = std::getenv("TAMUX_TEST_PLUGIN_PORT");
  std::snprintf(port, static_cast<size_t>(size), "%s", text ? text : "COM1");
  return 0;
}

}  // extern "C"
#endif
