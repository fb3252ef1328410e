// Heap walk over glibc's malloc_info and /proc/self/maps.
#include "platform/heapwalk.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform {
namespace {

// Items prepared in advance, then handed out one by one.
class SnapshotWalk : public HeapWalkSource {
 public:
  SnapshotWalk(std::vector<HeapItem> items, HeapWalkEnd end) : items_(std::move(items)), end_(end) {}
  // Items found before a bad end are still handed out first. Once they are used up, each further
  // call returns the same end. An empty list turns only EndOfHeap into EmptyHeap; other ends are
  // kept as they are.
  bool Next(HeapItem* item, HeapWalkEnd* end) override {
    if (next_ < items_.size()) {
      *item = items_[next_++];
      return true;
    }
    *end = items_.empty() && end_ == HeapWalkEnd::EndOfHeap ? HeapWalkEnd::EmptyHeap : end_;
    return false;
  }

 private:
  std::vector<HeapItem> items_;
  HeapWalkEnd end_;
  size_t next_ = 0;
};

// The value of attribute name in an element's text, or -1.
int64_t Attribute(const std::string& element, const char* name) {
  // The leading blank and the =" make the whole name match, so "size" is not found inside a longer
  // name. In <size from="33" to="48" total="96" count="2"/> the name total gives 96.
  const std::string key = std::string(" ") + name + "=\"";
  const size_t at = element.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(element.c_str() + at + key.size(), nullptr, 10);
}

std::string AttributeText(const std::string& element, const char* name) {
  const std::string key = std::string(" ") + name + "=\"";
  const size_t at = element.find(key);
  if (at == std::string::npos) return "";
  // Without a closing quote the rest of the element is taken.
  const size_t end = element.find('"', at + key.size());
  return element.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

}  // namespace

std::string MallocInfoText() {
  char* data = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&data, &size);
  if (mem == nullptr) return "";
  const int r = malloc_info(0, mem);
  // The stream must be closed before data and size are read, as closing brings them up to date.
  // The buffer then belongs to the caller and is freed even when malloc_info failed.
  std::fclose(mem);
  std::string text = r == 0 && data != nullptr ? std::string(data, size) : std::string();
  std::free(data);
  return text;
}

// A maps line begins with its range in hexadecimal, and the conversion stops at the dash:
// "1000-3000 rw-p ... [heap]" gives 0x1000.
uintptr_t MainHeapAddress() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= 6 && line.compare(line.size() - 6, 6, "[heap]") == 0)
      return static_cast<uintptr_t>(std::strtoull(line.c_str(), nullptr, 16));
  }
  return 0;
}

// Each <heap nr="n"> gives a free item per <size> or <unsorted> class with
// blocks, then an in-use item of its current system size less its free
// total; the closing totals give the mapped blocks.
std::unique_ptr<HeapWalkSource> HeapWalkFromMallocInfo(const std::string& xml, uintptr_t mainArena) {
  std::vector<HeapItem> items;
  if (xml.find("<malloc") == std::string::npos) return std::make_unique<SnapshotWalk>(items, HeapWalkEnd::BadBegin);
  size_t pos = 0;
  bool inHeap = false;
  uintptr_t base = 0;
  uint64_t freeTotal = 0;
  for (;;) {
    const size_t open = xml.find('<', pos);
    if (open == std::string::npos) break;
    const size_t close = xml.find('>', open);
    // A tag that is cut off ends the walk as a bad node, with the items read so far kept.
    if (close == std::string::npos) return std::make_unique<SnapshotWalk>(items, HeapWalkEnd::BadNode);
    const std::string element = xml.substr(open, close - open + 1);
    pos = close + 1;
    if (element.rfind("<heap ", 0) == 0) {
      inHeap = true;
      // Only heap number 0 is the main arena; items of the others get address 0, meaning not
      // known.
      base = Attribute(element, "nr") == 0 ? mainArena : 0;
      freeTotal = 0;
    } else if (element == "</heap>") {
      inHeap = false;
    } else if (inHeap && (element.rfind("<size ", 0) == 0 || element.rfind("<unsorted ", 0) == 0)) {
      const int64_t total = Attribute(element, "total");
      // A missing attribute reads as -1 and so fails these tests, as does an empty class.
      if (Attribute(element, "count") > 0 && total > 0) {
        items.push_back({base, static_cast<uint64_t>(total), false});
        freeTotal += static_cast<uint64_t>(total);
      }
    } else if (inHeap && element.rfind("<system ", 0) == 0 && AttributeText(element, "type") == "current") {
      // freeTotal must be complete by now, which relies on the size classes coming before the
      // system element. With a current size of 135168 and free classes of 96 and 1000, the in-use
      // item is 134072. The comparison also keeps the unsigned subtraction from wrapping.
      const int64_t current = Attribute(element, "size");
      if (current > 0 && static_cast<uint64_t>(current) > freeTotal)
        items.push_back({base, static_cast<uint64_t>(current) - freeTotal, true});
    } else if (!inHeap && element.rfind("<total ", 0) == 0 && AttributeText(element, "type") == "mmap") {
      // These blocks lie outside the arenas, so they are read only between heaps and carry no
      // address.
      const int64_t size = Attribute(element, "size");
      if (Attribute(element, "count") > 0 && size > 0) items.push_back({0, static_cast<uint64_t>(size), true});
    }
  }
  return std::make_unique<SnapshotWalk>(items, HeapWalkEnd::EndOfHeap);
}

// The text is taken first, so the allocations made while reading the maps and building the items
// do not show in it.
std::unique_ptr<HeapWalkSource> OpenHeapWalk() {
  const std::string xml = MallocInfoText();
  if (xml.empty()) return std::make_unique<SnapshotWalk>(std::vector<HeapItem>{}, HeapWalkEnd::Other);
  return HeapWalkFromMallocInfo(xml, MainHeapAddress());
}

}  // namespace platform
