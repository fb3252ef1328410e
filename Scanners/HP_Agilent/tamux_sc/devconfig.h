// Device-level configuration of the HP/Agilent scanner family.
//
// DeviceConfig is stored as bytes 1-704 of the device directory's "config"
// file, sits at offset 60 of the shared DeviceRecord and in the configuration
// tool's device object. AdvanDevSpecific, inside it, holds the communication
// settings of the instrument link. Both are little-endian 32-bit Windows
// layouts, byte for byte; every field is naturally aligned, so plain structs
// reproduce them exactly (checked below).
#pragma once
#include <cstddef>
#include <cstdint>

// Link kinds of AdvanDevSpecific::commType. Any other value opens nothing.
enum : uint8_t {
  COMM_GPIB = 0,
  COMM_RS232 = 1,
  COMM_VISA = 2,
};

// Serial parity codes: 0 none with 8 data bits, 1 even with 7 data bits,
// any other value odd with 7 data bits.
enum : uint8_t {
  PARITY_NONE = 0,
  PARITY_EVEN = 1,
  PARITY_ODD = 2,
};

// Serial flow-control codes: 0 XON/XOFF, 1 DTR/DSR, any other value RTS/CTS.
enum : uint8_t {
  FLOW_XONXOFF = 0,
  FLOW_DTRDSR = 1,
  FLOW_RTSCTS = 2,
};

// Sizes of the text fields.
constexpr size_t ADV_PORT_SIZE = 6;   // no terminator when all 6 are used
constexpr size_t ADV_VISA_SIZE = 62;  // at most 61 characters and a NUL

// Communication settings: 84 bytes.
struct AdvanDevSpecific {
  uint8_t commType;              // COMM_GPIB, COMM_RS232 or COMM_VISA
  char port[ADV_PORT_SIZE];      // serial port name such as "COM1", NUL-padded
  uint8_t gpibBoard;             // GPIB board index
  uint8_t gpibAddress;           // GPIB primary address of the instrument
  uint8_t padding[3];            // left as stored
  int32_t speed;                 // serial speed in baud
  uint8_t parity;                // PARITY_ codes
  uint8_t flow;                  // FLOW_ codes
  char visaAddress[ADV_VISA_SIZE];  // VISA resource string
  int32_t spare;                 // not used; writers copy it through
};

static_assert(sizeof(AdvanDevSpecific) == 84);
static_assert(offsetof(AdvanDevSpecific, commType) == 0);
static_assert(offsetof(AdvanDevSpecific, port) == 1);
static_assert(offsetof(AdvanDevSpecific, gpibBoard) == 7);
static_assert(offsetof(AdvanDevSpecific, gpibAddress) == 8);
static_assert(offsetof(AdvanDevSpecific, padding) == 9);
static_assert(offsetof(AdvanDevSpecific, speed) == 12);
static_assert(offsetof(AdvanDevSpecific, parity) == 16);
static_assert(offsetof(AdvanDevSpecific, flow) == 17);
static_assert(offsetof(AdvanDevSpecific, visaAddress) == 18);
static_assert(offsetof(AdvanDevSpecific, spare) == 80);

// Device configuration: 704 bytes.
struct DeviceConfig {
  uint32_t scanInterval;              // scan interval in milliseconds
  AdvanDevSpecific advanDevSpecific;  // communication settings
  uint8_t reserved[616];              // not read or written by this family
};

static_assert(sizeof(DeviceConfig) == 704);
static_assert(offsetof(DeviceConfig, scanInterval) == 0);
static_assert(offsetof(DeviceConfig, advanDevSpecific) == 4);
static_assert(offsetof(DeviceConfig, reserved) == 88);
