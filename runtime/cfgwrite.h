// Device configuration writers.
//
// Store a device's configuration into its directory in the forms the device
// configuration reader reads (runtime/devcfg.h): the binary files "config"
// (AutoEnable at 0, the block at 1), "saveconfig" and the extra file, and/or
// "config.xml" with its schema "SCHEMA/<family>.xsd", as the server value
// "WriteXML" asks. Every file is replaced whole (platform::FileReplacement),
// so that a crash never leaves half a configuration; the XML file is
// built before anything is written, and a field whose text its reader would
// refuse fails the write (1465) with every file as it was. With the change
// history on, every changed value becomes a line of the history
// (runtime/history.h).
//
// All return 0, or -1 with the error number set: the system's error for a
// file, 22 for a negative size or offset, 87 for a bad argument (an extra
// file name with a separator, "." or ".."), 1465 for XML (the text from
// xml_GetErrorText, also in the event log). user names the person for the
// history (NULL or empty: the process's user). A NULL pointer or a zero size
// leaves that part alone; saveByTag and saveRate are given whenever
// saveOutputs is.
#pragma once
#include <cstdint>

int Cfg_WriteDeviceConfigFull(const char* user, const char* dir, const void* config, int size, const void* extra,
                              int extraSize, const char* extraFileName, const uint8_t* autoEnable,
                              const uint8_t* saveOutputs, const uint8_t* saveByTag, const int32_t* saveRate);
// The same without the common settings.
int Cfg_WriteDeviceConfig(const char* user, const char* dir, const void* config, int size, const void* extra,
                          int extraSize, const char* extraFileName);
// The configuration block of the device in the current directory.
int Cfg_WriteConfig(const void* config, int size);
// "config.xml" (elements it does not name are kept), then the device schema
// when config is given.
int Cfg_WriteConfigXml(const char* user, const char* dir, const void* config, int size, const void* extra,
                       int extraSize, const uint8_t* autoEnable, const uint8_t* saveOutputs, const uint8_t* saveByTag,
                       const int32_t* saveRate);
// The device schema; nothing with WriteXML "BIN".
int Cfg_WriteConfigSchema(const char* user, const char* dir, const void* config, int size, const void* extra,
                          int extraSize);

// True for an extra file name that names a file of the directory itself.
bool Cfg_IsPlainFileName(const char* name);
