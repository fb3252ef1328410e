// How the server stand-in makes and removes one shared block: the block with
// its lock header, waiter and notify tables, and its named mutex, exactly as
// the supervising server does.
#pragma once
#include <cstdint>
#include <string>

#include "runtime/shm.h"

// Creates block `name` with `userLength` bytes of user data. nullptr on failure.
SharedBlock* Standin_CreateBlock(const std::string& name, int32_t userLength);

// Removes the block's shared-memory object and its mutex object (by name; the
// caller's mapping stays valid until the process ends).
void Standin_RemoveBlock(const std::string& name);

namespace standin { struct Description; struct ErrorRecordSpec; }

// Writes a record of the error table in the description's format; false
// when the record does not lie wholly inside the table's user data.
bool Standin_PutErrorRecord(SharedBlock* errors, const standin::Description& d, const standin::ErrorRecordSpec& e);
