// Channel record descriptors.
//
// AnalogChannelType and DigitalChannelType are the structure descriptors of
// the two layouts of a ChannelRecord. In XML channel files a record's fields
// are the child elements of its Channel element; these tables fix the
// elements' names, their order and their text forms. Only the path text
// operations (structs_list_leaves, structs_get_text, structs_set_text) apply
// to them: the flags are "bitfield" fields of size 0 and the split texts
// cover scattered places.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "support/structs/structs.h"

extern const structs_id_entry OffOnNames[];
extern const structs_id_entry LowHighNames[];
extern const structs_id_entry ChannelTypeNames[];

// The tables with the default hardware field ("fixeddata" of 16 or 24 bytes).
extern const structs_field AnalogChannelFields[];  // 41 fields and the end entry
extern const structs_field DigitalChannelFields[];  // 19 fields and the end entry
extern const structs_type AnalogChannelType;
extern const structs_type DigitalChannelType;

// The runtime's field types.
// "bitfield": size 0; args: distance back to the flags word, bit index, names.
char* Chan_BitfieldToText(const structs_type* type, const char* label, const void* data);
int Chan_BitfieldFromText(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen);
// "chanconfignstring": the joined tag (arg 0), description (8) or units (32).
char* Chan_SplitTextToText(const structs_type* type, const char* label, const void* data);
int Chan_SplitTextFromText(const structs_type* type, const char* text, void* data, char* errbuf, size_t errlen);
// "fixedstring": a 32-byte text place that needs no NUL.
extern const structs_type ChanFixedStringType;

// A record descriptor of its own, whose hardware field has the plug-in's
// type for one record (or the default). It copies the field table, so that no
// pointer into a plug-in outlives the record it was given for.
class ChannelDescriptor {
 public:
  // NULL hardware type: the default. A type larger than the hardware area
  // is refused: valid() is false.
  ChannelDescriptor(bool digital, const structs_type* hardware);
  const structs_type* type() const { return &type_; }
  bool valid() const { return valid_; }

 private:
  std::vector<structs_field> fields_;
  structs_type type_;
  bool valid_ = true;
};
