// Scan cycle: not built yet. A scan request is accepted and does nothing.
#include "scan_state.h"

int Scan_Device(int initial) {
  (void)initial;
  return 0;
}
