// Channel record descriptors.
#include "runtime/chandesc.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/chanrec.h"
#include "support/structs/type/data.h"
#include "support/structs/type/float.h"
#include "support/structs/type/generic.h"
#include "support/structs/type/id.h"
#include "support/structs/type/int.h"
#include "support/structs/type/struct.h"
#include "support/util/typed_mem.h"

// Describes the two channel record layouts as tables, so that the generic structs_ code can turn
// fields into text and back by name. A table entry gives name, type, size and place; the type
// carries the conversion functions. For flags and split texts those functions get a pointer to the
// field's place and step back from it by the distance in args[0], so a table offset and its
// args[0] must be changed together. ChannelDescriptor copies one table at run time and exchanges
// the type of its last field for the plug-in's.
const structs_id_entry OffOnNames[] = {{"Off", 0, 0}, {"On", 1, 0}, {nullptr, 0, 0}};
const structs_id_entry LowHighNames[] = {{"Low", 0, 0}, {"High", 1, 0}, {nullptr, 0, 0}};
// The values are the numbers stored in the record's one-byte Type. The odd ones are the digital
// kinds, which the channel reader relies on when it tests kind & 1.
const structs_id_entry ChannelTypeNames[] = {{"AI", 0, 0}, {"DI", 1, 0}, {"AO", 2, 0},
                                             {"DO", 3, 0}, {"CI", 4, 0}, {nullptr, 0, 0}};

namespace {

// Place of the 32-bit flags word in the record. A flag's distance is its nominal place minus this,
// so analog bit 13 has place 75 + 13 = 88 and distance 60, and 88 - 60 leads back to 28.
constexpr int kFlagsOffset = 28;
constexpr int kAnalogFlagBase = 75;   // nominal places 75..89 stand for analog bits 0..14
constexpr int kDigitalFlagBase = 98;  // nominal places 98..105 stand for digital bits 0..7

// Valid for "bitfield" types, whose third argument is a name table; the split text types hold a
// number there.
const structs_id_entry* Names(const structs_type* type) { return type->args[2].ids; }

// The entry whose value is v, or NULL.
const char* NameOf(const structs_id_entry* names, int32_t v) {
  // The table must end with an entry whose name is NULL, as no length is passed.
  for (const structs_id_entry* e = names; e->name != nullptr; e++) {
    if (e->value == v) return e->name;
  }
  return nullptr;
}

// The stored text may fill its whole place without a NUL, so the length is bounded by type->size
// before a terminated copy is made.
char* FixedStringToText(const structs_type* type, const char* label, const void* data) {
  std::string text(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), type->size));
  return typed_mem_dup_string(label, text.c_str());
}

// Never fails: text longer than the place is cut. With size 32, a text of 32 characters or more
// fills the place without a NUL, while "Hi" writes two bytes and a NUL at index 2.
int FixedStringFromText(const structs_type* type, const char* text, void* data, char*, size_t) {
  size_t n = std::strlen(text);
  size_t copy = n < type->size ? n : type->size;
  std::memcpy(data, text, copy);
  if (copy < type->size) static_cast<char*>(data)[copy] = '\0';  // bytes after it keep their content
  return 0;
}

// The comparison ends at the first NUL, so bytes left behind it by an earlier, longer text do not
// make two equal texts differ.
int FixedStringEqual(const structs_type* type, const void* a, const void* b) {
  return std::strncmp(static_cast<const char*>(a), static_cast<const char*>(b), type->size) == 0 ? 1 : 0;
}

int FixedStringInit(const structs_type* type, void* data) {
  std::memset(data, 0, type->size);
  return 0;
}

// The size is 0 because a flag owns no bytes: its nominal place lies inside another field. The
// operations on raw bytes are therefore unsupported, and text goes through the flags word that the
// distance leads to.
constexpr structs_type BitfieldType(int distance, int bit, const structs_id_entry* names) {
  return {0,
          "bitfield",
          CLASS_PRIMITIVE,
          structs_unsupported,
          structs_unsupported,
          structs_unsupported,
          Chan_BitfieldToText,
          Chan_BitfieldFromText,
          structs_unsupported,
          structs_decode_unsupported,
          structs_release_nothing,
          {{.num = distance}, {.num = bit}, {.ids = names}}};
}

// length caps the text that is read out. firstPiece must equal the field's offset in the table,
// since it serves both to find the start of the record and to tell tag, description and units
// apart.
constexpr structs_type SplitTextType(uint32_t length, int firstPiece) {
  return {length,
          "chanconfignstring",
          CLASS_PRIMITIVE,
          structs_unsupported,
          structs_unsupported,
          structs_unsupported,
          Chan_SplitTextToText,
          Chan_SplitTextFromText,
          structs_unsupported,
          structs_decode_unsupported,
          structs_release_nothing,
          {{.num = firstPiece}, {.num = 0}, {.num = 0}}};
}

// One descriptor instance per flag: distance, index and name table.
#define ANALOG_FLAG(bit, names) BitfieldType(kAnalogFlagBase + (bit)-kFlagsOffset, bit, names)
// The inner base must be the one DF uses, otherwise the step back misses the flags word. For bit 4
// the distance is 98 + 4 - 28 = 74.
#define DIGITAL_FLAG(bit, names) BitfieldType(kDigitalFlagBase + (bit)-kFlagsOffset, bit, names)

// Flag() picks its type by bit number, so element i must describe bit i.
const structs_type kAnalogFlags[15] = {
    ANALOG_FLAG(0, OffOnNames),  ANALOG_FLAG(1, OffOnNames),  ANALOG_FLAG(2, OffOnNames),
    ANALOG_FLAG(3, OffOnNames),  ANALOG_FLAG(4, OffOnNames),  ANALOG_FLAG(5, OffOnNames),
    ANALOG_FLAG(6, OffOnNames),  ANALOG_FLAG(7, OffOnNames),  ANALOG_FLAG(8, OffOnNames),
    ANALOG_FLAG(9, OffOnNames),  ANALOG_FLAG(10, OffOnNames), ANALOG_FLAG(11, OffOnNames),
    ANALOG_FLAG(12, OffOnNames), ANALOG_FLAG(13, OffOnNames), ANALOG_FLAG(14, OffOnNames),
};
// Indexed by bit like the analog array. Bits 4 and 5 are the states EventState and AlarmState,
// hence their texts are Low and High instead of Off and On.
const structs_type kDigitalFlags[8] = {
    DIGITAL_FLAG(0, OffOnNames), DIGITAL_FLAG(1, OffOnNames), DIGITAL_FLAG(2, OffOnNames),
    DIGITAL_FLAG(3, OffOnNames), DIGITAL_FLAG(4, LowHighNames), DIGITAL_FLAG(5, LowHighNames),
    DIGITAL_FLAG(6, OffOnNames), DIGITAL_FLAG(7, OffOnNames),
};

// The lengths are those of the joined texts. The field sizes in the tables (8, 16 and 4) are
// smaller, because the text goes on elsewhere in the record.
const structs_type kTagType = SplitTextType(15, 0);
const structs_type kDescriptionType = SplitTextType(32, 8);
const structs_type kUnitsType = SplitTextType(8, 32);
const structs_type kChannelTypeType = structs_id_type(1, ChannelTypeNames);
const structs_type kAnalogueDefault = structs_fixeddata_type(16);
const structs_type kDigitalDefault = structs_fixeddata_type(24);

// The offset is nominal: it gives the flag an address from which its distance leads back to the
// word at 28. The size 1 does not mean that the flag occupies a byte there.
constexpr structs_field Flag(const char* name, const structs_type* types, int base, int bit) {
  return {name, &types[bit], 1, static_cast<uint16_t>(base + bit)};
}
constexpr structs_field At(const char* name, const structs_type* type, uint16_t size, uint16_t offset) {
  return {name, type, size, offset};
}

}  // namespace

// Initialisation, comparison and text have functions of their own because the 32 bytes need no
// NUL; copying can take the bytes as they are.
const structs_type ChanFixedStringType = {32,
                                          "fixedstring",
                                          CLASS_PRIMITIVE,
                                          FixedStringInit,
                                          structs_copy_bytes,
                                          FixedStringEqual,
                                          FixedStringToText,
                                          FixedStringFromText,
                                          structs_encode_text,
                                          structs_decode_text,
                                          structs_release_nothing,
                                          {{.num = 0}, {.num = 0}, {.num = 0}}};

#define AF(name, bit) Flag(name, kAnalogFlags, kAnalogFlagBase, bit)
#define DF(name, bit) Flag(name, kDigitalFlags, kDigitalFlagBase, bit)

// The order here is the order of the XML elements, not of the offsets. The flags' nominal places
// 75 to 89 fall inside HighAlarmText (74 to 105), so nothing may read or write a flag at its own
// offset. The hardware field has to stay last, as ChannelDescriptor replaces the type of the last
// entry.
const structs_field AnalogChannelFields[] = {
    AF("Enable", 0),
    At("Tag", &kTagType, 8, 0),
    At("Description", &kDescriptionType, 16, 8),
    At("Type", &kChannelTypeType, 1, 24),
    AF("ErrorAlarmEnable", 13),
    AF("ErrorAlarmDriveCommon", 14),
    At("ErrorAlarmPriority", &UInt8Type, 1, 165),
    At("ErrorAlarmDelay", &UInt16Type, 2, 166),
    AF("EventEnable", 1),
    At("LowEventLimit", &FloatType, 4, 48),
    At("HighEventLimit", &FloatType, 4, 44),
    At("Units", &kUnitsType, 4, 32),
    At("MinimumUnits", &FloatType, 4, 172),
    At("MaximumUnits", &FloatType, 4, 168),
    AF("ReferenceEnable", 9),
    AF("SigChangeEnable", 8),
    At("SigChangeValue", &FloatType, 4, 68),
    AF("ScalingEnable", 10),
    At("Gain", &FloatType, 4, 36),
    At("Offset", &FloatType, 4, 40),
    AF("LowAlarmEnable", 5),
    AF("LowAlarmDriveCommon", 7),
    At("LowAlarmLimit", &FloatType, 4, 60),
    AF("LowWarningEnable", 12),
    At("LowWarningLimit", &FloatType, 4, 180),
    AF("LowAlarmDeadbandEnable", 6),
    At("LowAlarmDeadband", &FloatType, 4, 64),
    At("LowAlarmPriority", &UInt8Type, 1, 73),
    At("LowAlarmDelay", &UInt16Type, 2, 186),
    At("LowAlarmText", &ChanFixedStringType, 32, 106),
    AF("HighAlarmEnable", 2),
    AF("HighAlarmDriveCommon", 4),
    At("HighAlarmLimit", &FloatType, 4, 52),
    AF("HighWarningEnable", 11),
    At("HighWarningLimit", &FloatType, 4, 176),
    AF("HighAlarmDeadbandEnable", 3),
    At("HighAlarmDeadband", &FloatType, 4, 56),
    At("HighAlarmPriority", &UInt8Type, 1, 72),
    At("HighAlarmDelay", &UInt16Type, 2, 184),
    At("HighAlarmText", &ChanFixedStringType, 32, 74),
    At("Analogue", &kAnalogueDefault, 16, 188),
    STRUCTS_FIELD_END,
};

// The first four elements share names and, apart from the flag, places with the analog table;
// behind the shared head the same bytes have other meanings. The flags' nominal places 98 to 105
// fall inside AlarmText (97 to 128). The hardware field must stay last here too.
const structs_field DigitalChannelFields[] = {
    DF("Enable", 0),
    At("Tag", &kTagType, 8, 0),
    At("Description", &kDescriptionType, 16, 8),
    At("Type", &kChannelTypeType, 1, 24),
    DF("ErrorAlarmEnable", 6),
    DF("ErrorAlarmDriveCommon", 7),
    At("ErrorAlarmPriority", &UInt8Type, 1, 186),
    At("ErrorAlarmDelay", &UInt16Type, 2, 188),
    DF("EventEnable", 2),
    DF("EventState", 4),
    At("LowStateText", &ChanFixedStringType, 32, 64),
    At("HighStateText", &ChanFixedStringType, 32, 32),
    DF("AlarmEnable", 3),
    DF("AlarmState", 5),
    DF("AlarmDriveCommon", 1),
    At("AlarmPriority", &UInt8Type, 1, 96),
    At("AlarmDelay", &UInt16Type, 2, 190),
    At("AlarmText", &ChanFixedStringType, 32, 97),
    At("Digital", &kDigitalDefault, 24, 192),
    STRUCTS_FIELD_END,
};

const structs_type AnalogChannelType = structs_struct_type(sizeof(ChannelRecord), AnalogChannelFields);
const structs_type DigitalChannelType = structs_struct_type(sizeof(ChannelRecord), DigitalChannelFields);

// The counts include the end entry; a field added or dropped by accident stops the build.
static_assert(sizeof(AnalogChannelFields) / sizeof(structs_field) == 42);
static_assert(sizeof(DigitalChannelFields) / sizeof(structs_field) == 20);

// Steps back from the nominal place to the flags word and shifts the wanted bit down. With flags
// 0x2000 and bit 13 the result is 1, giving "On". The word is copied out with memcpy, so the
// computed address needs no particular alignment.
char* Chan_BitfieldToText(const structs_type* type, const char* label, const void* data) {
  uint32_t flags;
  std::memcpy(&flags, static_cast<const uint8_t*>(data) - type->args[0].num, 4);
  int32_t bit = static_cast<int32_t>((flags >> type->args[1].num) & 1u);
  const char* name = NameOf(Names(type), bit);
  return typed_mem_dup_string(label, name ? name : "INVALID");
}

// Changes one bit and keeps the others. Text must match a table name, with case ignored only where
// the entry says so; in the tables here "on" is refused. Without a match the flags stay untouched
// and the call ends with EINVAL.
int Chan_BitfieldFromText(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen) {
  for (const structs_id_entry* e = Names(type); e->name != nullptr; e++) {
    bool match = e->noCase ? ::strcasecmp(e->name, text) == 0 : std::strcmp(e->name, text) == 0;
    if (!match) continue;
    uint8_t* word = static_cast<uint8_t*>(data) - type->args[0].num;
    uint32_t flags;
    std::memcpy(&flags, word, 4);
    uint32_t mask = 1u << type->args[1].num;
    // Any value other than 0 sets the bit. For bit 4 the mask is 0x10, so "High" turns 0x01 into
    // 0x11 and "Low" turns it back.
    flags = e->value != 0 ? flags | mask : flags & ~mask;
    std::memcpy(word, &flags, 4);
    return 0;
  }
  structs_message(errbuf, errlen, "invalid value \"%s\"", text);
  errno = EINVAL;
  return -1;
}

// The pieces lie apart in the record, so the start of the record is worked out from the field's
// place and the joining is left to chanrec's getters.
char* Chan_SplitTextToText(const structs_type* type, const char* label, const void* data) {
  const intptr_t first = type->args[0].num;
  const auto* rec = reinterpret_cast<const ChannelRecord*>(static_cast<const uint8_t*>(data) - first);
  // The numbers are the offsets given to SplitTextType; a new split text needs a branch here and
  // in Chan_SplitTextFromText.
  const char* text = first == 0 ? Chan_GetTag(rec) : first == 8 ? Chan_GetDescription(rec)
                                                   : first == 32 ? Chan_GetUnits(rec) : nullptr;
  if (text == nullptr) return typed_mem_dup_string(label, "INVALID");
  std::string t(text, strnlen(text, type->size));
  return typed_mem_dup_string(label, t.c_str());
}

// Counterpart of Chan_SplitTextToText: finds the record the same way and lets the setter spread
// the text over its pieces. The one failure is a type whose first piece is none of the three.
int Chan_SplitTextFromText(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen) {
  const intptr_t first = type->args[0].num;
  auto* rec = reinterpret_cast<ChannelRecord*>(static_cast<uint8_t*>(data) - first);
  if (first == 0) {
    Chan_SetTag(rec, text);
  } else if (first == 8) {
    Chan_SetDescription(rec, text);
  } else if (first == 32) {
    Chan_SetUnits(rec, text);
  } else {
    structs_message(errbuf, errlen, "invalid value \"%s\"", text);
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// The table is copied without its end entry, so that back() is the hardware field, and the end
// entry follows once that is settled.
ChannelDescriptor::ChannelDescriptor(bool digital, const structs_type* hardware)
    : type_(structs_struct_type(sizeof(ChannelRecord), nullptr)) {
  const structs_field* table = digital ? DigitalChannelFields : AnalogChannelFields;
  for (const structs_field* f = table; f->name != nullptr; f++) fields_.push_back(*f);
  if (hardware != nullptr) {
    structs_field& hw = fields_.back();
    // A type smaller than the area is accepted; the field keeps its name, offset and size, and
    // only its type changes. A refused type leaves the default in place.
    if (hardware->size > hw.size) {
      valid_ = false;
    } else {
      hw.type = hardware;
    }
  }
  fields_.push_back(STRUCTS_FIELD_END);
  // Taken after the last push_back, since growth moves the array. The pointer refers to this
  // object's own vector, so type() must not be used after the descriptor is gone.
  type_.args[0].fields = fields_.data();
}
