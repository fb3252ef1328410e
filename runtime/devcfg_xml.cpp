// The "config.xml" form of the device configuration.
#include "runtime/devcfg_xml.h"

#include <cstdio>
#include <string>

#include "platform/error.h"
#include "runtime/eventlog.h"
#include "runtime/xml.h"

int Cfg_ReadDeviceConfigXml(const char* dir, void*, int, void*, int, uint8_t*, uint8_t*, uint8_t*, int32_t*) {
  // The field descriptors that the XML form is parsed through are not part
  // of this build yet: the read fails as an XML failure, visibly.
  std::string last = dir ? dir : "";
  size_t sep = last.find_last_of("/\\");
  if (sep != std::string::npos) last = last.substr(sep + 1);
  xml_CreateDocument();
  xml_SetContextFile(last.c_str());
  xml_SetContextSection("Dev/Proc Config");
  xml_SetError(-1, "config.xml cannot be read by this build");
  std::fprintf(stderr, "config.xml: reading XML device configuration is not built yet\n");
  Event_Report(".", EVENTLOG_ERROR_TYPE, xml_GetErrorText());
  platform::SetLastError(platform::ERR_XML);
  return -1;
}
