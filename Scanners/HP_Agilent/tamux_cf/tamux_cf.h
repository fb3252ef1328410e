/* tamux_cf: the configuration library of the HP/Agilent SCPI family.
 *
 * A C++ header with a C interface: the records come from the scanner's
 * headers, the entry points are extern "C".
 *
 * The suite's configuration tool loads this library with dlopen (by absolute
 * path) and looks its entry points up by name with dlsym. They use the C
 * calling convention and undecorated names; nothing else is exported. ELF has
 * no ordinals, so the order the tool knows them by is written down here:
 *
 *   1 DLL_ConfigAdvanDevSpecific
 *   2 DLL_ConfigChanDevSpecific
 *   3 DLL_Debug_Available
 *   4 DLL_ExportEx
 *   5 DLL_ImportEx
 *   6 DLL_PasteChannel
 *
 * The host owns every record it passes. The library edits them in place,
 * never frees them, and tells the host through an int flag set to 1 that it
 * changed something.
 *
 * The host contract
 * -----------------
 * HostDeviceData is the tool's object for one device. Only the fields named
 * below are read or written by the library; the rest belongs to the tool.
 * On a 32-bit build the named fields keep the offsets of the 32-bit Windows tool
 * (DeviceConfig at 220, channel arrays at 924, separator at 992). The tool
 * guarantees that a channel index it hands to DLL_ExportEx or DLL_ImportEx
 * names an existing record of the group's array; the object carries no count
 * of records, so the library cannot check that index, only that the group is
 * one of the 17 and has an array and that the index is not negative.
 *
 * The tool's application object (default serial port, computer name, message
 * box) is the data object `tamux_cf_app`, defined and exported by the host:
 * link the tool with -Wl,--export-dynamic-symbol=tamux_cf_app (or
 * -rdynamic). When the host defines none, the library uses its defaults and
 * writes messages to the standard error stream.
 */
#ifndef TAMUX_CF_H
#define TAMUX_CF_H

#include <stddef.h>
#include <stdint.h>

#include "devconfig.h"
#include "runtime/chanrec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Channel groups the tool keeps per device (the 32-bit object has room for 17 arrays). */
#define TAMUX_CF_MAX_GROUPS 17
/* Room for the field separator of the text export and import, NUL included. */
#define TAMUX_CF_SEPARATOR_SIZE 16
/* Size of the host's line buffer handed to DLL_ExportEx. */
#define TAMUX_CF_LINE_SIZE 2048
/* Room for the computer name of the application object, NUL included. */
#define TAMUX_CF_COMPUTER_NAME_SIZE 256

/* Message box kinds passed to the host's message callback. */
#define TAMUX_CF_MSG_STOP 0x10u
#define TAMUX_CF_MSG_EXCLAMATION 0x30u

typedef struct HostDeviceData {
  uint8_t host[220];                                  /* the tool's own fields */
  struct DeviceConfig config;                         /* 220; AdvanDevSpecific at 224 */
  struct ChannelRecord* channels[TAMUX_CF_MAX_GROUPS]; /* record array of each group, or NULL */
  char separator[TAMUX_CF_SEPARATOR_SIZE];            /* NUL-terminated field separator, one character */
} HostDeviceData;

/* Handed to DLL_ExportEx and DLL_ImportEx (16 bytes on a 32-bit build). */
typedef struct ExportContext {
  HostDeviceData* device; /* NULL: no device */
  int32_t unused1;
  int32_t group;          /* channel group index into channels[] */
  int32_t unused3;
} ExportContext;

/* The host's application object. */
typedef struct TamuxCfApp {
  uint16_t defaultPort;                              /* serial port number offered when a device has none */
  char computerName[TAMUX_CF_COMPUTER_NAME_SIZE];    /* whose serial ports are listed; "" = this computer */
  void (*showMessage)(const char* text, unsigned kind); /* message box; NULL: standard error */
} TamuxCfApp;

/* 1: modal communication-settings dialog on the device's AdvanDevSpecific. */
void DLL_ConfigAdvanDevSpecific(void* ignored, HostDeviceData* device, int* changed);
/* 2: modal channel-settings dialog on an analog record; a1 and a2 are kept, a3 is ignored. */
void DLL_ConfigChanDevSpecific(void* parent, int a1, int a2, int a3, struct ChannelRecord* record,
                               int* changed);
/* 3: does nothing; the host only tests that it exists. */
void DLL_Debug_Available(void);
/* 4: the text line of one channel (channel -1: the header) into the host's 2048-byte line. */
int DLL_ExportEx(ExportContext* context, int channel, int* status, char* line);
/* 5: reads one channel's settings back from a text line. */
int DLL_ImportEx(ExportContext* context, int channel, const char* line);
/* 6: copies source over destination when both have the same Type. */
void DLL_PasteChannel(void* unused1, void* unused2, void* unused3, void* unused4,
                      struct ChannelRecord* destination, const struct ChannelRecord* source, int* changed);

/* Function-pointer types for the host's dlsym look-ups. */
typedef void (*DLL_ConfigAdvanDevSpecific_t)(void*, HostDeviceData*, int*);
typedef void (*DLL_ConfigChanDevSpecific_t)(void*, int, int, int, struct ChannelRecord*, int*);
typedef void (*DLL_Debug_Available_t)(void);
typedef int (*DLL_ExportEx_t)(ExportContext*, int, int*, char*);
typedef int (*DLL_ImportEx_t)(ExportContext*, int, const char*);
typedef void (*DLL_PasteChannel_t)(void*, void*, void*, void*, struct ChannelRecord*,
                                   const struct ChannelRecord*, int*);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(DeviceConfig) == 704);
static_assert(sizeof(AdvanDevSpecific) == 84);
static_assert(sizeof(ChannelRecord) == 216);
static_assert(offsetof(HostDeviceData, config) == 220);
static_assert(offsetof(HostDeviceData, config) + offsetof(DeviceConfig, advanDevSpecific) == 224);
static_assert(sizeof(void*) != 4 || offsetof(HostDeviceData, channels) == 924);
static_assert(sizeof(void*) != 4 || offsetof(HostDeviceData, separator) == 992);
static_assert(sizeof(void*) != 4 || sizeof(ExportContext) == 16);
static_assert(offsetof(ExportContext, device) == 0);

#endif /* TAMUX_CF_H */
