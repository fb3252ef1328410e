// Channel configuration reader.
//
// Each data kind of a device has a channel file in the device's configuration
// directory, named after the kind ("ai", "di", "ao", "do", "ci"): an 8-byte
// time stamp, then one 216-byte ChannelRecord per channel. Families whose
// plug-in supports it may keep "<kind>.xml" instead: Channel elements with an
// id attribute (the channel number from 1), each field a child element named
// by its path. The reader also keeps a module's "_conf" block in step with its
// file, reloading it when the file's write time differs from the module's.
#pragma once
#include <cstdint>

struct ChannelRecord;
struct ModuleHeader;

// Reads channels first + 1 .. first + count of the kind into records[0..count),
// and the extra data when extra, extraSize and extraFile are given. The records
// are written only when the whole read succeeded. 0, or -1 with errno: the
// system's error for files (38 for a file shorter than its channels), 1465 for
// XML (the text from xml_GetErrorText, also in the event log).
int Chan_Read(const char* dir, int kind, ChannelRecord* records, int first, int count, void* extra, int extraSize,
              const char* extraFile);
int Chan_ReadCurrentDir(int kind, ChannelRecord* records, int first, int count);

// 0 when ",name," is in the present list; else the XML failure "<name> Required" and -1.
int Chan_RequireField(const char* presentList, const char* name);
// The field rules of a record read from XML; the first that fails records its failure.
int Chan_Validate(const char* presentList, const ChannelRecord* record);

// Reloads the module's "_conf" records of the kind from the current directory
// when the file's write time differs from the module's configTime: 0 when
// unchanged, channelCount * 216 after a reload, -1 on failure (errno set; 67
// for a "_conf" block too small for the module's channels). A failed reload
// leaves the block and configTime exactly as they were.
int Chan_ReloadIfChanged(int kind, ModuleHeader* module);
int Chan_ReloadIfChangedEx(int kind, ModuleHeader* module, void* extra, int extraSize, const char* extraFile);

// The plug-in's combined check of seven values: 0 / -1.
int Chan_ValidateWithConfig(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g);
