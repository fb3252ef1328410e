// Scanner process state shared by the scanner's components: the current
// device, the running flag, the request flags and the pending-scan count.
#pragma once
#include <cstdint>

// One scan of the device (scan cycle component). 0, or -1 with errno set.
int Scan_Device(int initial);
