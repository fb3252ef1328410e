// The null device as a C library FILE: the half of a callback stream that
// its caller holds. Reads of such a FILE see end of file and its writes are
// discarded, so a FILE handed to the C library directly does no harm.
#pragma once
#include <cstdio>

namespace platform {

// The null device opened for reading and writing (close-on-exec): a
// descriptor, or -1 with errno.
int NullDeviceOpen();

// A new FILE in mode "r+" on a duplicate of nullFd; NULL with errno, and
// then nothing is left open. fclose closes the duplicate with the FILE.
FILE* NullDeviceFile(int nullFd);

}  // namespace platform
