// A family plug-in for tests. It records each load in $TAMUX_TEST_PLUGIN_LOG;
// its XML form exports Ex_DoXml, a device block type, an extra block type
// that shares a field name with it, validation, the extra block's file
// offset and the device's port text. $TAMUX_TEST_PLUGIN_MODE=oversize makes
// its device type larger than the block it describes. The writer form adds
// the channel exports: hardware types for both layouts, 8 bytes of extra data
// per channel, and (mode "mixed") one channel schema for analog and digital
// channels.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/plugin_ex.h"
#include "support/structs/structs.h"
#include "support/structs/type/boolean.h"
#include "support/structs/type/data.h"
#include "support/structs/type/float.h"
#include "support/structs/type/id.h"
#include "support/structs/type/string.h"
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

// The hardware areas of the writer form (16 bytes analog, 24 digital) and
// the extra data of a channel.
struct AnalogHw {
  uint8_t FUNC;
  uint8_t pad;
  uint16_t Channel;
  float Range;
  uint8_t Raw[8];
};
struct DigitalHw {
  int32_t Invert;
  char Label[12];
  uint8_t Mode;
  uint8_t pad[7];
};
struct ChannelExtra {
  uint32_t Filter;
  int16_t Trim;
  uint8_t Coupling;
  uint8_t pad;
};
const structs_id_entry kFuncNames[] = {{"VOLT", 0, 0}, {"CURR", 1, 0}, {"RES", 2, 0}, {"TEMP", 3, 0}, {nullptr, 0, 0}};
const structs_type kFuncType = structs_id_type(1, kFuncNames);
const structs_type kRawType = structs_fixeddata_type(8);
const structs_type kLabelType = structs_fixedstring_type(12);
const structs_field kAnalogHwFields[] = {
    STRUCTS_FIELD(AnalogHw, FUNC, &kFuncType),
    STRUCTS_FIELD(AnalogHw, Channel, &UInt16Type),
    STRUCTS_FIELD(AnalogHw, Range, &FloatType),
    STRUCTS_FIELD(AnalogHw, Raw, &kRawType),
    STRUCTS_FIELD_END,
};
const structs_field kDigitalHwFields[] = {
    STRUCTS_FIELD(DigitalHw, Invert, &BoolIntType),
    STRUCTS_FIELD(DigitalHw, Label, &kLabelType),
    STRUCTS_FIELD(DigitalHw, Mode, &HexInt8Type),
    STRUCTS_FIELD_END,
};
const structs_field kChannelExtraFields[] = {
    STRUCTS_FIELD(ChannelExtra, Filter, &UInt32Type),
    STRUCTS_FIELD(ChannelExtra, Trim, &Int16Type),
    STRUCTS_FIELD(ChannelExtra, Coupling, &BoolCharOffOnType),
    STRUCTS_FIELD_END,
};
[[maybe_unused]] const structs_type AnalogHwType = structs_struct_type(sizeof(AnalogHw), kAnalogHwFields);
[[maybe_unused]] const structs_type DigitalHwType = structs_struct_type(sizeof(DigitalHw), kDigitalHwFields);
[[maybe_unused]] const structs_type ChannelExtraType = structs_struct_type(sizeof(ChannelExtra), kChannelExtraFields);
static_assert(sizeof(AnalogHw) == 16 && sizeof(DigitalHw) == 24 && sizeof(ChannelExtra) == 8);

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

// Looked up by the readers and never called: a call is logged.
void Logged(const char* name) {
  const char* log = std::getenv("TAMUX_TEST_PLUGIN_LOG");
  if (log == nullptr) return;
  if (FILE* f = std::fopen(log, "a")) {
    std::fprintf(f, "called %s\n", name);
    std::fclose(f);
  }
}
void Ex_Get_Config_Extra_FileName(void) { Logged("Ex_Get_Config_Extra_FileName"); }
void Ex_Get_Channel_Extra_FileName(void) { Logged("Ex_Get_Channel_Extra_FileName"); }
void Ex_Get_Channel_Extra_FileOffset(void) { Logged("Ex_Get_Channel_Extra_FileOffset"); }

// The device's port: $TAMUX_TEST_PLUGIN_PORT, or COM1.
int32_t Ex_Get_Config_Port(const DeviceRecord*, int32_t size, char* port) {
  const char* text = std::getenv("TAMUX_TEST_PLUGIN_PORT");
  std::snprintf(port, static_cast<size_t>(size), "%s", text ? text : "COM1");
  return 0;
}

}  // extern "C"
#endif

#ifdef TEST_PLUGIN_WRITER
extern "C" {

// By kind: the reader asks with a cleared record.
const structs_type* Ex_Get_Channel_Hw_Type(int32_t kind, int32_t, const struct ChannelRecord*) {
  return (kind & 1) != 0 ? &DigitalHwType : &AnalogHwType;
}

const structs_type* Ex_Get_Channel_Extra_Type(int32_t, int32_t, const struct ChannelRecord*) { return &ChannelExtraType; }

int32_t Ex_Get_Channel_Extra_Size(int32_t, int32_t, const struct ChannelRecord*, const void*) {
  return sizeof(ChannelExtra);
}

int32_t Ex_Get_Mixed_Channel_Type(void) {
  const char* mode = std::getenv("TAMUX_TEST_PLUGIN_MODE");
  return mode != nullptr && std::strcmp(mode, "mixed") == 0 ? 1 : 0;
}

}  // extern "C"
#endif
