// The "config.xml" form of the device configuration.
//
// Root element (the writers name it Configs), its first child Config, and
// below it one element per field named by the field's dotted path: the
// common settings first, then the leaves of the plug-in's device block type
// and of its extra block type. Each element used is removed from the tree, so
// that fields of the same name in two blocks take the next element in
// document order. Nothing reaches the caller's outputs unless the whole file
// was read: a failure leaves them as they were.
#include "runtime/devcfg_xml.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "runtime/debug.h"
#include "runtime/devcfg.h"
#include "runtime/eventlog.h"
#include "runtime/plugin.h"
#include "runtime/xml.h"
#include "runtime/xmlfields.h"
#include "support/structs/structs.h"
#include "support/structs/type/boolean.h"
#include "support/structs/type/int.h"
#include "support/structs/type/struct.h"

namespace {

constexpr size_t kMessageSize = EX_MESSAGE_SIZE;
constexpr int kDeviceBlockSize = 704;
// The largest block a plug-in may ask to parse into.
constexpr int32_t kMaxBlock = 1 << 20;

const structs_field kConfigSettingsFields[] = {
    STRUCTS_FIELD(ConfigSettings, AutoEnable, &BoolIntOffOnType),
    STRUCTS_FIELD(ConfigSettings, SaveOutputs, &BoolIntOffOnType),
    STRUCTS_FIELD(ConfigSettings, SaveByTag, &BoolIntOffOnType),
    STRUCTS_FIELD(ConfigSettings, SaveRate, &UInt32Type),
    STRUCTS_FIELD_END,
};

ConfigSettings& g_settings = g_configSettings;

void Fail(const std::string& message) { xml_SetError(-1, message.c_str()); }

// Sets the field at path from its element below config and removes the
// element. A missing element gives false with missing set; a bad text
// records "<name> message".
bool ReadField(XmlNode config, const structs_type* type, const std::string& path, void* data, bool* missing) {
  *missing = false;
  XmlNode el = xml_FindByName(config, path.c_str());
  if (!el) {
    *missing = xml_GetError() >= 0;
    return false;
  }
  std::string text = xml_getText(el);
  char message[kMessageSize] = "";
  if (structs_set_text(type, path.c_str(), text.c_str(), data, message, sizeof message) != 0) {
    Fail("<" + path + "> " + message);
    return false;
  }
  xml_RemoveChild(config, el);
  return xml_GetError() >= 0;
}

// A common setting: missing is a failure.
bool ReadSetting(XmlNode config, const char* name) {
  bool missing = false;
  if (ReadField(config, &ConfigSettingsType, name, &g_settings, &missing)) return true;
  if (missing) Fail(std::string("<") + name + "> tag not found");
  return false;
}

// The leaves of a plug-in's type into data: missing elements are skipped and
// the plug-in decides through the present list.
bool ReadBlock(XmlNode config, const structs_type* type, void* data, std::string* present) {
  *present = ",";
  for (const std::string& leaf : Fields_LeafNames(type, data)) {
    if (xml_GetError() < 0) return false;
    bool missing = false;
    if (ReadField(config, type, leaf, data, &missing)) {
      *present += leaf + ",";
    } else if (!missing) {
      return false;
    }
  }
  return xml_GetError() >= 0;
}

// A size a plug-in reports must fit the room it describes.
bool SizeFits(const structs_type* type, int32_t room, const char* what) {
  if (type->size <= static_cast<uint32_t>(room)) return true;
  Fail(std::string(what) + " type larger than its block");
  return false;
}

}  // namespace

const structs_type ConfigSettingsType = structs_struct_type(sizeof(ConfigSettings), kConfigSettingsFields);
ConfigSettings g_configSettings;

int Cfg_ReadDeviceConfigXml(const char* dir, void* config, int size, void* extra, int extraSize, uint8_t* autoEnable,
                            uint8_t* saveOutputs, uint8_t* saveByTag, int32_t* saveRate) {
  XmlDocumentPtr doc = xml_CreateDocument();
  xml_SetContextFile(Fields_LastComponent(dir).c_str());
  xml_SetContextSection("Dev/Proc Config");
  PluginHandle plugin = Plugin_Load(dir);
  std::string path = std::string(dir) + "/config.xml";
  xml_LoadFile(doc.get(), path.c_str());
  XmlNode section;
  if (xml_GetError() >= 0) {
    XmlNode root = xml_GetRootElement(doc.get());
    if (!root) {
      Fail("Root Element <Configs> not found");
    } else if (!(section = xml_FindByName(root, "Config")) && xml_GetError() >= 0) {
      Fail("<Config> tag not found");
    }
  }

  // The outputs, committed only when the whole read succeeded.
  ConfigSettings settings{};
  std::vector<uint8_t> block;
  std::vector<uint8_t> extraBlock;
  bool haveBlock = false, haveExtra = false;

  if (xml_GetError() >= 0 && (autoEnable || saveOutputs)) {
    g_settings = {};
    if (autoEnable) ReadSetting(section, "AutoEnable");
    if (saveOutputs && xml_GetError() >= 0 && ReadSetting(section, "SaveOutputs") && ReadSetting(section, "SaveByTag")) {
      ReadSetting(section, "SaveRate");
    }
    settings = g_settings;
  }

  auto* getType = Plugin_Find<Ex_Get_Config_Type_fn>(plugin, "Ex_Get_Config_Type");
  if (xml_GetError() >= 0 && config != nullptr && size > 0 && getType != nullptr) {
    std::vector<uint8_t> work(static_cast<size_t>(std::max(size, kDeviceBlockSize)), 0);
    if (const structs_type* type = getType(config, size)) {
      auto* decoratedSize = Plugin_Find<Ex_Decorated_Config_Size_fn>(plugin, "Ex_Decorated_Config_Size");
      int32_t parsedSize = decoratedSize ? decoratedSize(size) : static_cast<int32_t>(work.size());
      if (parsedSize <= 0 || parsedSize > kMaxBlock) {
        Fail("plug-in gave a decorated size out of range");
      } else if (SizeFits(type, parsedSize, "device configuration")) {
        // The separate buffer is the C allocator's: the plug-in may keep it.
        void* parsed = decoratedSize ? std::calloc(1, static_cast<size_t>(parsedSize)) : work.data();
        std::string present;
        if (parsed == nullptr) {
          Fail("out of memory");
        } else if (ReadBlock(section, type, parsed, &present)) {
          if (auto* decorate = Plugin_Find<Ex_Decorate_Config_fn>(plugin, "Ex_Decorate_Config")) {
            ExBuffer buf{parsedSize, parsed, decoratedSize ? 1 : 0};
            decorate(&buf, work.data());
            if (decoratedSize && buf.owned) std::free(buf.data);
            parsed = nullptr;
          }
          block.assign(work.begin(), work.begin() + size);
          if (auto* validate = Plugin_Find<Ex_Validate_Device_fn>(plugin, "Ex_Validate_Device")) {
            char message[kMessageSize] = "";
            if (validate(present.c_str(), block.data(), message, sizeof message) == -1) {
              message[kMessageSize - 1] = '\0';
              Fail(message);
            }
          }
          haveBlock = xml_GetError() >= 0;
        }
        if (decoratedSize && parsed != nullptr) std::free(parsed);
      }
    }
  }

  auto* getExtraType = Plugin_Find<Ex_Get_Config_Extra_Type_fn>(plugin, "Ex_Get_Config_Extra_Type");
  if (xml_GetError() >= 0 && extra != nullptr && extraSize > 0 && getExtraType != nullptr) {
    const void* current = haveBlock ? block.data() : config;
    const structs_type* type = getExtraType(current, size, extra, extraSize);
    extraBlock.assign(static_cast<size_t>(extraSize), 0);
    haveExtra = true;
    if (type != nullptr && SizeFits(type, extraSize, "extra configuration")) {
      std::string present;
      if (ReadBlock(section, type, extraBlock.data(), &present)) {
        if (auto* decorate = Plugin_Find<Ex_Decorate_Config_Extra_fn>(plugin, "Ex_Decorate_Config_Extra")) {
          ExBuffer buf{extraSize, extraBlock.data(), 0};
          decorate(current, size, &buf);
          if (buf.owned && buf.data != extraBlock.data()) std::free(buf.data);
        }
        if (auto* validate = Plugin_Find<Ex_Validate_Device_Extra_fn>(plugin, "Ex_Validate_Device_Extra")) {
          char message[kMessageSize] = "";
          if (validate(present.c_str(), current, extraBlock.data(), extraSize, message, sizeof message) == -1) {
            message[kMessageSize - 1] = '\0';
            Fail(message);
          }
        }
      }
    }
  }

  plugin.reset();
  if (xml_GetError() < 0) {
    Event_Report(".", EVENTLOG_ERROR_TYPE, xml_GetErrorText());
    platform::SetLastError(platform::ERR_XML);
    return -1;
  }
  if (autoEnable) *autoEnable = static_cast<uint8_t>(settings.AutoEnable != 0);
  if (saveOutputs) {
    *saveOutputs = static_cast<uint8_t>(settings.SaveOutputs != 0);
    *saveByTag = static_cast<uint8_t>(settings.SaveByTag != 0);
    *saveRate = static_cast<int32_t>(settings.SaveRate);
    if (settings.SaveRate > 0x7FFFFFFFu) {
      // A period beyond the signed range has no meaning: saving is off.
      Debug_Print("config.xml: SaveRate %u out of range, saving off\r\n", settings.SaveRate);
      *saveOutputs = 0;
      *saveRate = 0;
    }
  }
  if (haveBlock) std::memcpy(config, block.data(), block.size());
  if (haveExtra) std::memcpy(extra, extraBlock.data(), extraBlock.size());
  return 0;
}
