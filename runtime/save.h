// Saved values.
//
// A device keeps the initial values of its relative channels and, when asked,
// its last output values across restarts, in two files per data kind in the
// KND_SAVED_VALUES directory: "<dirName>_<kind>.bin" (16 bytes a channel: the
// first 12 characters of the tag and the value word) and "<dirName>_<kind>.tag"
// (15 bytes a channel: the whole tag). The value word is the f32 value of an
// analog channel, or a word whose bit 0 is the state of a digital one.
#pragma once
#include <cstddef>
#include <cstdint>

struct ChannelRecord;

// One record of the ".bin" file.
struct SavedValueRecord {
  char tag[12];      // 0: first 12 tag characters; empty when the channel was disabled
  uint8_t value[4];  // 12: value word (little-endian)
};
static_assert(sizeof(SavedValueRecord) == 16);
static_assert(offsetof(SavedValueRecord, value) == 12);

// One record of the ".tag" file.
struct SavedTagRecord {
  char tag[15];  // 0: the whole tag, NUL-padded
};
static_assert(sizeof(SavedTagRecord) == 15);

// Writes the count value words with the records' tags over the device's files
// for the kind (0..4), each file replaced whole. Records beyond the count keep
// their contents. An existing file the process may not write, or a link at
// its name, is refused with 5. Returns
// the size of the last record written (0 for no channel), or -1 with errno set
// (3 for a bad dirName, 22 for a bad kind).
int Save_WriteValues(const char* dirName, int kind, const int32_t values[], const ChannelRecord records[], int count);

// Reads the saved words back into values[0..count), by position (byTag 0) or by
// matching tags. The words are set to 0 first; a missing ".bin" file gives -1
// and leaves values untouched; a file shorter than the count gives -1 with the
// words read before it kept.
int Save_ReadValues(const char* dirName, int kind, int byTag, int32_t values[], const ChannelRecord records[],
                    int count);

// Rewrites only the value words of enabled channels that differ from saved[];
// writes both files whole when the ".bin" file does not exist yet. 0 or -1.
int Save_UpdateValues(const char* dirName, int kind, const int32_t saved[], const int32_t values[],
                      const ChannelRecord records[], int count);

// The file that the last failing write or read of this thread could not
// write or read ("" when the failure came before any file, such as a bad
// kind). Valid until the thread's next call of these operations.
const char* Save_FailedFile();
