// An allocation counter loaded into another process with LD_PRELOAD: it
// counts every allocation the process makes and the bytes asked for, in a
// file named by $TAMUX_ALLOC_COUNTS that the test maps too, so that the test
// reads the counts while the process runs (two u64 at the file's start:
// allocations, bytes). Without the variable the counts stay in the process.
//
// An ordinary build replaces malloc and its relatives and hands each call on
// to the C library's allocator. Under AddressSanitizer, which owns the
// allocator, the same counts come from the sanitizer's allocation hook; the
// library is then preloaded after the sanitizer's runtime.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct Counts {
  uint64_t allocations;
  uint64_t bytes;
};

Counts g_local;
Counts* g_counts = &g_local;

void Count(size_t size) {
  __atomic_fetch_add(&g_counts->allocations, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&g_counts->bytes, size, __ATOMIC_RELAXED);
}

// Maps the file of the counts; allocations before this count in the process only.
void MapCounts() {
  const char* path = std::getenv("TAMUX_ALLOC_COUNTS");
  if (path == nullptr || *path == '\0') return;
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* p = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p != MAP_FAILED) g_counts = static_cast<Counts*>(p);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {

void OnMalloc(const volatile void*, size_t size) { Count(size); }
void OnFree(const volatile void*) {}

__attribute__((constructor)) void Start() {
  MapCounts();
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}

}  // namespace

#else

// The C library's own allocator, under the names it exports for this use.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

void* malloc(size_t size) {
  Count(size);
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  Count(n * size);
  return __libc_calloc(n, size);
}

// A realloc to 0 bytes frees; any other asks for memory.
void* realloc(void* p, size_t size) {
  if (size != 0 || p == nullptr) Count(size);
  return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
  Count(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  Count(size);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) {
  Count(size);
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  Count(size);
  return __libc_pvalloc(size);
}
}

namespace {
__attribute__((constructor)) void Start() { MapCounts(); }
}  // namespace

#endif
