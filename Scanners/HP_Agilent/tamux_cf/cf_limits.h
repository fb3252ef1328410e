// Limits of the numbers the dialogs accept, shared by every reader of the
// values: the channel dialog and the communication-settings dialog.
#pragma once
#include <cstdint>

// Channel settings.
constexpr uint32_t CF_ID_MIN = 0, CF_ID_MAX = 65535;        // ID (slot * 100 + channel)
constexpr uint32_t CF_DEL_MS_MIN = 0, CF_DEL_MS_MAX = 60000;  // fixed channel delay in ms
constexpr uint32_t CF_R0_MIN = 49, CF_R0_MAX = 2100;          // RTD R0 in ohms
constexpr float CF_RJT_FIXED_MIN = -20.0f, CF_RJT_FIXED_MAX = 80.0f;  // fixed reference temperature
constexpr unsigned CF_REFERENCE_CHARS = 11;                   // external reference text

// Communication settings.
constexpr uint32_t CF_GPIB_BOARD_MIN = 0, CF_GPIB_BOARD_MAX = 255;
constexpr uint32_t CF_GPIB_ADDRESS_MIN = 0, CF_GPIB_ADDRESS_MAX = 30;
constexpr unsigned CF_VISA_CHARS = 61;   // visaAddress holds 61 characters and a NUL
constexpr unsigned CF_PORT_CHARS = 6;    // port holds 6 characters, no NUL when full
constexpr unsigned CF_COMMAND_CHARS = 255;  // a sent command is cut to this
constexpr unsigned CF_RESPONSE_SIZE = 8400;  // buffer of one response, NUL included
