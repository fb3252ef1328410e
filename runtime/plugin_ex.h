/* Export contract of a device family's plug-in library.
 *
 * A family may ship "<first five characters of the family>_ex.so" in the
 * suite's binary directory. Every export is optional and looked up by name;
 * a missing one means the default the runtime documents beside its use.
 * Message buffers are 256 bytes; kind is the data kind (0 ai .. 4 ci),
 * channel the channel's index from 0 in its file. */
#ifndef TAMUX_RUNTIME_PLUGIN_EX_H
#define TAMUX_RUNTIME_PLUGIN_EX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct structs_type;
struct DeviceRecord;
struct ChannelRecord;

/* A buffer passed by address to the decorating operations. When owned is
 * non-zero on return, the caller frees data with free(). */
typedef struct ExBuffer {
  int32_t size;
  void* data;
  int32_t owned;
} ExBuffer;

#define EX_MESSAGE_SIZE 256

typedef void Ex_DoXml_fn(void); /* never called: its presence is the answer */
typedef const struct structs_type* Ex_Get_Config_Type_fn(const void* block, int32_t size);
typedef int32_t Ex_Decorated_Config_Size_fn(int32_t size);
typedef int32_t Ex_Decorate_Config_fn(ExBuffer* parsed, void* work);
typedef int32_t Ex_Undecorate_Config_fn(ExBuffer* block);
typedef const struct structs_type* Ex_Get_Config_Extra_Type_fn(const void* block, int32_t size, const void* extra,
                                                                int32_t extraSize);
typedef int32_t Ex_Decorate_Config_Extra_fn(const void* block, int32_t size, ExBuffer* extra);
typedef int32_t Ex_Undecorate_Config_Extra_fn(const void* block, int32_t size, ExBuffer* extra);
typedef int32_t Ex_Get_Config_Extra_FileOffset_fn(const void* extra, int32_t extraSize);
typedef int32_t Ex_Validate_Device_fn(const char* present, const void* block, char* message, int32_t size);
typedef int32_t Ex_Validate_Device_Extra_fn(const char* present, const void* block, const void* extra,
                                            int32_t extraSize, char* message, int32_t size);
typedef int32_t Ex_Get_Config_Port_fn(const struct DeviceRecord* device, int32_t size, char* port);
typedef const struct structs_type* Ex_Get_Channel_Hw_Type_fn(int32_t kind, int32_t channel,
                                                             const struct ChannelRecord* record);
typedef int32_t Ex_Decorate_Channel_Hw_fn(int32_t kind, int32_t channel, ExBuffer* record);
typedef int32_t Ex_Undecorate_Channel_Hw_fn(int32_t kind, int32_t channel, ExBuffer* record);
typedef void* Ex_Get_Channel_Extra_Struct_fn(int32_t kind);
typedef const struct structs_type* Ex_Get_Channel_Extra_Type_fn(int32_t kind, int32_t channel,
                                                                const struct ChannelRecord* record);
typedef int32_t Ex_Get_Channel_Extra_Size_fn(int32_t kind, int32_t channel, const struct ChannelRecord* record,
                                             const void* position);
typedef int32_t Ex_Decorate_Channel_Extra_fn(int32_t kind, int32_t channel, struct ChannelRecord* record,
                                             ExBuffer* extra);
typedef int32_t Ex_Undecorate_Channel_Extra_fn(int32_t kind, int32_t channel, const struct ChannelRecord* record,
                                               ExBuffer* extra);
typedef int32_t Ex_Validate_Chan_fn(const char* present, const struct ChannelRecord* record, char* message,
                                    int32_t size);
typedef int32_t Ex_Validate_Chan_Extra_fn(const char* present, const struct ChannelRecord* record,
                                          const void* position, int32_t bytesLeft, char* message, int32_t size);
typedef int32_t Ex_ValidateChanWithConfig_fn(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f,
                                             int32_t g, char* message, int32_t size);
typedef int32_t Ex_Get_Mixed_Channel_Type_fn(void);
/* Ex_Get_Config_Extra_FileName, Ex_Get_Channel_Extra_FileName and
 * Ex_Get_Channel_Extra_FileOffset: looked up by the readers and never called,
 * so nothing is relied on about their arguments. */
typedef void Ex_Never_Called_fn(void);

#ifdef __cplusplus
}
#endif

#endif
