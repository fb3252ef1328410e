// The "config.xml" form of the device configuration (see runtime/devcfg.h).
#pragma once
#include <cstdint>

// Reads the settings from "<dir>/config.xml" through the family's plug-in.
// 0, or -1 with errno and the last error 1465 and the XML error text in the
// event log; the outputs are left as they were on failure.
int Cfg_ReadDeviceConfigXml(const char* dir, void* config, int size, void* extra, int extraSize, uint8_t* autoEnable,
                            uint8_t* saveOutputs, uint8_t* saveByTag, int32_t* saveRate);
