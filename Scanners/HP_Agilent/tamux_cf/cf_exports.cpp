// The six entry points of the library.
//
// What the host hands in is checked as far as the library can: the context,
// the device, the group index, a negative channel, the separator's
// terminator, the line and every flag pointer. A channel index is the host's
// to keep within its array; the library has no count to check it against.
#include <cstdio>
#include <cstring>
#include <string>

#include "Scanners/HP_Agilent/tamux_cf/cf_app.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_dialogs.h"
#include "Scanners/HP_Agilent/tamux_cf/cf_text.h"
#include "Scanners/HP_Agilent/tamux_cf/tamux_cf.h"
#include "platform/error.h"

namespace {

// Fails an entry point with the invalid-parameter error.
int Refuse() {
  platform::SetLastError(platform::ERR_INVALID_PARAMETER);
  return -1;
}

// The device's separator, or nullptr when it is not terminated within its field.
const char* Separator(const HostDeviceData* device) {
  const char* sep = device->separator;
  if (std::memchr(sep, '\0', sizeof device->separator) == nullptr) return nullptr;
  return sep;
}

// Record `channel` of the context's group, or nullptr when the group lies
// outside the device's arrays, has no array, or the index is negative.
ChannelRecord* FindRecord(const ExportContext* context, int channel) {
  const HostDeviceData* device = context->device;
  const int group = context->group;
  if (group < 0 || group >= TAMUX_CF_MAX_GROUPS) return nullptr;
  ChannelRecord* records = device->channels[group];
  if (records == nullptr || channel < 0) return nullptr;
  return &records[channel];
}

}  // namespace

extern "C" {

// Communication-settings dialog on the device's AdvanDevSpecific.
void DLL_ConfigAdvanDevSpecific(void* ignored, HostDeviceData* device, int* changed) {
  (void)ignored;
  if (device == nullptr || changed == nullptr) return;
  Cf_RunAdvanceDialog(&device->config.advanDevSpecific, changed);
}

// Channel-settings dialog on the record the host passes. The host passes
// analog records; the dialog does not look at Type.
void DLL_ConfigChanDevSpecific(void* parent, int a1, int a2, int a3, ChannelRecord* record, int* changed) {
  (void)parent;
  (void)a3;
  if (record == nullptr || changed == nullptr) return;
  Cf_RunChannelDialog(record, changed, a1, a2);
}

// Does nothing: the host only checks that the export exists.
void DLL_Debug_Available(void) {}

// Writes the header (channel -1) or the row of one channel into the host's line.
int DLL_ExportEx(ExportContext* context, int channel, int* status, char* line) {
  if (line == nullptr) return 0;
  if (status != nullptr) *status = 0;
  std::memset(line, 0, TAMUX_CF_LINE_SIZE);
  if (context == nullptr || context->device == nullptr) return Refuse();
  const char* sep = Separator(context->device);
  if (sep == nullptr) return Refuse();

  std::string text;
  if (channel == -1) {
    text = Cf_FormatHeader(sep);
  } else {
    const ChannelRecord* rec = FindRecord(context, channel);
    if (rec == nullptr) return Refuse();
    if (Chan_IsDigital(rec->Type)) return 0;  // digital records have no settings to write
    text = Cf_FormatChannel(ChanDev_Get(rec), sep);
  }
  const size_t n = text.size() < TAMUX_CF_LINE_SIZE - 1 ? text.size() : TAMUX_CF_LINE_SIZE - 1;
  std::memcpy(line, text.data(), n);
  return 0;
}

// Reads one analog-input channel's settings from a line. A line without all
// 15 separators is refused and leaves the channel's settings zeroed.
int DLL_ImportEx(ExportContext* context, int channel, const char* line) {
  if (line == nullptr || context == nullptr || context->device == nullptr) return Refuse();
  ChannelRecord* rec = FindRecord(context, channel);
  if (rec == nullptr) return Refuse();
  if (rec->Type != TYPE_AI) return 0;
  // A separator the line cannot be split by is the host's fault, not the line's.
  const char* sep = Separator(context->device);
  if (sep == nullptr || *sep == '\0') return Refuse();
  ChanDevSpecific d;
  if (ParseChannelLine(line, sep, &d) != 1) {
    ChanDev_Put(rec, d);  // zeroed by the parse
    std::fprintf(stderr,
                 "tamux_cf: settings of record %d not imported: the line holds %d of its 15 field separators; "
                 "the settings are cleared\n",
                 channel, Cf_CountSeparators(line, sep));
    return Refuse();
  }
  ChanDev_Put(rec, d);
  return 0;
}

// Copies the whole source record over the destination when their types agree.
void DLL_PasteChannel(void* unused1, void* unused2, void* unused3, void* unused4, ChannelRecord* destination,
                      const ChannelRecord* source, int* changed) {
  (void)unused1;
  (void)unused2;
  (void)unused3;
  (void)unused4;
  if (destination == nullptr || source == nullptr) return;
  if (destination->Type != source->Type) {
    Cf_ShowMessage(Cf_LoadString(IDS_PASTE_TYPES), TAMUX_CF_MSG_EXCLAMATION);
    return;
  }
  std::memmove(destination, source, sizeof(ChannelRecord));
  if (changed != nullptr) *changed = 1;
}

}  // extern "C"
