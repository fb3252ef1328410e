// Walking the process's C run-time heap.
//
// glibc has no block-by-block heap walk, so the walk is one malloc_info
// snapshot, taken when the walk is opened (before anything is listed, so the
// listing never walks a heap it allocates in), turned into items per arena
// and size class: one item per free size class (its blocks' total size) and
// one in-use item per arena, at the arena's address when known (the main
// arena's is the [heap] range of /proc/self/maps), and one in-use item for
// the blocks mapped on their own. An item thus stands for a group of blocks.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// How a heap walk ended.
enum class HeapWalkEnd { EndOfHeap, EmptyHeap, BadBegin, BadNode, BadPointer, Other };

struct HeapItem {
  uintptr_t address;
  uint64_t size;
  bool used;
};

// A source of heap items: true with the next item, or false with the end.
class HeapWalkSource {
 public:
  virtual ~HeapWalkSource() = default;
  virtual bool Next(HeapItem* item, HeapWalkEnd* end) = 0;
};

// The process's heap: a snapshot taken now. Its end is EmptyHeap when the
// snapshot holds no item, Other when no snapshot could be taken.
std::unique_ptr<HeapWalkSource> OpenHeapWalk();
// The same from a malloc_info text and the main arena's address.
std::unique_ptr<HeapWalkSource> HeapWalkFromMallocInfo(const std::string& xml, uintptr_t mainArena);
// The process's malloc_info text now; "" on failure.
std::string MallocInfoText();
// Start of the [heap] mapping of the process, 0 when there is none.
uintptr_t MainHeapAddress();

}  // namespace platform
