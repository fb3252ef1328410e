// Lists its own heap on the debugger output, twice: once from a malloc_info
// snapshot that it also writes to the file named by its argument (so that
// an independent reader can check the listing), then with Heap_Dump itself.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/heapwalk.h"
#include "runtime/heapdump.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Blocks of many sizes, every other one freed, so that several size
  // classes hold free blocks.
  std::vector<void*> blocks;
  for (int i = 0; i < 3000; i++) blocks.push_back(std::malloc(static_cast<size_t>(16 + (i * 37) % 3000)));
  for (size_t i = 0; i < blocks.size(); i += 2) {
    std::free(blocks[i]);
    blocks[i] = nullptr;
  }
  void* big = std::malloc(1 << 20);  // mapped on its own
  const std::string xml = platform::MallocInfoText();
  std::unique_ptr<platform::HeapWalkSource> walk = platform::HeapWalkFromMallocInfo(xml, platform::MainHeapAddress());
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr || std::fwrite(xml.data(), 1, xml.size(), out) != xml.size() || std::fclose(out) != 0) return 1;
  Heap_DumpWalk(*walk);
  Heap_Dump();
  std::free(big);
  for (void* b : blocks) std::free(b);
  return 0;
}
