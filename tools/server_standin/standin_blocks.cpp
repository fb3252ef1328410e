// How the server stand-in makes and removes one shared block.
#include "tools/server_standin/standin_blocks.h"

#include <string>

#include "platform/named_mutex.h"
#include "platform/shm.h"
#include "runtime/lock.h"

// The block with its lock header, waiter and notify tables and its mutex, as
// the server makes it (Lock_Create gives the 32-bit tables on the NT family).
SharedBlock* Standin_CreateBlock(const std::string& name, int32_t userLength) {
  return Lock_Create(name.c_str(), userLength);
}

// Unlinks the block's shared-memory object and its mutex object.
void Standin_RemoveBlock(const std::string& name) {
  platform::SharedMapping::Unlink(name);
  if (const char* mutexName = Lock_MutexName(name.c_str())) platform::NamedMutex::Unlink(mutexName);
}
