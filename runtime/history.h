// Change history of the configuration.
//
// When the history of an installation is on (the first byte of the
// configuration root's own configuration block), every configuration write
// records each value it changes as one line of "recent_history.txt" in the
// configuration root:
//   YYYY/MM/DD<TAB>HH:MM:SS<TAB>user<TAB>source.channel.field old -> new<CR><LF>
// where "source." is left out for an empty source and "channel." for channel
// 0. Control characters in any text are replaced by '?', so that no text can
// make a line of its own. After each write the root's "config" file is
// touched, so that its modification time shows that the configuration changed.
//
// The configuration root seen from a directory is the directory itself when
// it is the KND_CURRENT_CONFIG directory, else its parent. The history file
// and the source of its lines come from the current directory when the file
// is opened (the configuration tool changes into the device's directory
// before it writes), whatever directory a writer is given; the switch and the
// touch take the writer's directory (the current one in the forms without).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct structs_type;

// The switch, read on the first call from the root of dir (the current
// directory without one); a failed read leaves it off.
uint8_t Hist_IsEnabled();
uint8_t Hist_IsEnabled(const char* dir);
// Sets the switch and marks it read.
void Hist_SetEnabled(int on);

// 1 when the history file is open, opening it when it is not: the root's
// "recent_history.txt" seen from the current directory, with the source for
// kind1 (0 a device write, kind + 1 a channel write of that kind) of the
// current directory; 0 when it cannot be opened.
int Hist_Open(int kind1);
// Appends one line (the file opened with kind1 0 from the current directory
// when it is not open); nothing when it cannot be opened or the line would
// exceed 5000 bytes. user NULL or empty: the process's user.
void Hist_Write(const char* user, int channel, const char* name, const char* oldText, const char* newText);
// Closes the file; the next open fixes a new source.
void Hist_Close();

// Sets the modification time of the root's "config" to now, its content
// untouched: 0, or -1 with the error number set.
int Hist_TouchRootConfig();
int Hist_TouchRootConfig(const char* dir);

// The configuration root seen from dir.
std::string Hist_RootOf(const char* dir);

// Writes a line for each leaf of the type whose texts over newData and
// oldData (size bytes each) differ without regard to case; leaves beyond size
// are skipped. Returns the number of lines.
int Hist_WriteLeafChanges(const char* user, int channel, const structs_type* type, const void* newData,
                          const void* oldData, size_t size);
