// Heap dump on the debugger output.
#include "runtime/heapdump.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/debugout.h"

namespace {

// One line of at most 256 characters.
void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts a longer text to 255 characters plus the terminator, so a cut line also loses its
// newline.
void Line(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  platform::DebuggerOutput(text);
}

}  // namespace

void Heap_DumpWalk(platform::HeapWalkSource& source) {
  platform::HeapItem item{};
  // Other prints no closing line, so a source that stops without setting the end closes the
  // listing silently.
  platform::HeapWalkEnd end = platform::HeapWalkEnd::Other;
  int listed = 0;
  int used = 0;
  while (source.Next(&item, &end)) {
    // Tested after Next, so a walk of exactly 10000 items still gets its closing line, while one
    // more item returns here.
    if (listed == kHeapDumpMaxBlocks) return;
    // The size is in hex, padded to four digits: 32 bytes show as 0020.
    Line("%6s block at %p of size %4.4llX\n", item.used ? "USED" : "FREE", reinterpret_cast<void*>(item.address),
         static_cast<unsigned long long>(item.size));
    listed++;
    if (item.used) used++;
  }
  switch (end) {
    case platform::HeapWalkEnd::EndOfHeap: Line("OK - end of heap %d Used\n", used); break;
    case platform::HeapWalkEnd::EmptyHeap: Line("OK - empty heap\n"); break;
    case platform::HeapWalkEnd::BadBegin: Line("ERROR - bad start of heap\n"); break;
    case platform::HeapWalkEnd::BadNode: Line("ERROR - bad node in heap\n"); break;
    case platform::HeapWalkEnd::BadPointer: Line("ERROR - bad pointer to heap\n"); break;
    case platform::HeapWalkEnd::Other: break;
  }
}

void Heap_Dump() {
  std::unique_ptr<platform::HeapWalkSource> walk = platform::OpenHeapWalk();
  Heap_DumpWalk(*walk);
}
