// Reports of the saved-value files: a save or restore of a kind's output or
// initial values that fails is told once to the event log (device, kind,
// file, cause), and once more when it works again, so that values that are
// quietly never saved cannot go unnoticed.
#pragma once
#include <cstdint>

enum class SavedSet { Outputs, InitialValues };
enum class SavedStep { Save, Restore };

// Takes the result of a Save_WriteValues or Save_ReadValues call (errno as
// the call left it, Save_FailedFile for the file) for the kind of the device
// whose directory name is dirName. A restore that finds no file yet is no
// failure: nothing has been saved. Keeps errno.
void SaveReport_Result(const char* dirName, int kind, SavedSet set, SavedStep step, int result);
