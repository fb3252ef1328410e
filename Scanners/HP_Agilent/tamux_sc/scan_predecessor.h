// What a scanner that died left of itself for its successor to clear.
#pragma once

#include "runtime/shm.h"

// Removes the mailslot socket ("qn_<pid>.slt") of the device's previous
// scanner when that scanner died without closing it: the process the device
// record names as its owner no longer exists and nobody receives on its
// socket. A socket of a living process, or one that still answers, is never
// touched. Says so in a console line when it removes one.
void Scan_RemoveDeadPredecessorMailslot(const DeviceRecord& device);
