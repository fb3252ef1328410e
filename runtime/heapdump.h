// Heap dump: a listing of the process's C run-time heap on the debugger
// output, one line per item of the platform's heap walk (on Linux an item is
// a group of blocks: a free size class or an arena's blocks in use), then a
// line that tells how the walk ended.
#pragma once
#include "platform/heapwalk.h"

// Lists the process's heap.
void Heap_Dump();
// Lists the items of a walk source (the process's heap or another).
void Heap_DumpWalk(platform::HeapWalkSource& source);

// At most this many lines are listed; a longer walk gets no closing line.
constexpr int kHeapDumpMaxBlocks = 10000;
