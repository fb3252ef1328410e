// Device configuration reader.
//
// Every device has a configuration directory named after it (TAMUX_1 below
// the KND_CURRENT_CONFIG directory). Its device-level settings are the device
// configuration block (704 bytes for this family), the common settings
// (AutoEnable, SaveOutputs, SaveByTag, SaveRate) and, for families whose
// plug-in has one, an extra block. They come from binary files ("config",
// "saveconfig", the extra file) or from "config.xml", whose fields the
// family's plug-in describes. Registry switches of the server key choose XML.
#pragma once
#include <cstdint>

// The common device settings as the reader stores them.
struct ConfigSettings {
  int32_t AutoEnable;
  int32_t SaveOutputs;
  int32_t SaveByTag;
  uint32_t SaveRate;  // save period in ms
};
static_assert(sizeof(ConfigSettings) == 16);

struct structs_type;
// The descriptor of ConfigSettings (AutoEnable, SaveOutputs, SaveByTag as
// Off/On, SaveRate as a 32-bit "uint"), and the one process-wide instance
// through which the reader and the writers pass the settings' values.
extern const structs_type ConfigSettingsType;
extern ConfigSettings g_configSettings;

// Error number of a file that ends before what it must hold.
constexpr uint32_t CFG_ERR_END_OF_FILE = 38;

// Reads the device's settings from dir. Every output is optional (NULL: not
// wanted); saveByTag and saveRate are given whenever saveOutputs is. 0, or -1
// with errno set: the system's error for a file, 38 for an empty "config"
// (AutoEnable wanted) or a "saveconfig" shorter than 6 bytes, 1465 for XML
// (its text from xml_GetErrorText, also in the event log). The outputs are
// written in the order AutoEnable, save settings, block, extra block, each as
// its file has been read: a "config" shorter than 1 + size bytes fills the
// block as far as it reaches and leaves the rest of it unchanged.
int Cfg_ReadDeviceConfigFull(const char* dir, void* config, int size, void* extra, int extraSize,
                             const char* extraFile, uint8_t* autoEnable, uint8_t* saveOutputs, uint8_t* saveByTag,
                             int32_t* saveRate);
// The same without the common settings.
int Cfg_ReadConfigDir(const char* dir, void* config, int size, void* extra, int extraSize, const char* extraFile);
// The device block of the current directory, no extra block.
int Cfg_ReadConfig(void* config, int size);
// The save settings of the current directory.
int Cfg_ReadSaveConfig(uint8_t* saveOutputs, uint8_t* saveByTag, int32_t* saveRate);

// 1 when dir does not end in "\CURRENT_CONFIG" (or "/CURRENT_CONFIG"; any
// case), 0 when it does or dir is NULL.
int Cfg_IsOutsideCurrentConfig(const char* dir);
// "ReadXML" of the server key for the computer the path names: 1 / 0.
int Cfg_ReadXmlEnabled(const char* path);
// "WriteXML": 0 binary files only, 1 both, 2 XML only.
int Cfg_WriteXmlMode(const char* path);
// "ExcelCompatibleXSD" (REG_DWORD), 1 when it cannot be read.
int Cfg_ExcelCompatibleXsd(const char* path);

// Product name of the suite's edition whose ReadXML and WriteXML switches
// default to XML.
constexpr const char* CFG_XML_EDITION = "KandorXML";
