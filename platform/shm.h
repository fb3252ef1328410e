// Named shared-memory objects over POSIX shared memory.
//
// A name such as "qn_device" or "Global\qn_device" becomes the object
// "/" + ShmPrefix() + name, with each backslash turned into a dot. Objects are
// created zero-filled with mode 0660 and removed by their creator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class SharedMapping {
 public:
  ~SharedMapping();
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  // Creates a new object of `length` bytes, zero-filled, mapped whole.
  // nullptr with the last error set (183 when it already exists).
  static std::unique_ptr<SharedMapping> Create(const std::string& name, size_t length);

  // Opens an existing object without mapping it. nullptr with the last error
  // set (2 when it does not exist, 6 when it is still shorter than minLength,
  // as while its creator has not sized it yet).
  static std::unique_ptr<SharedMapping> Open(const std::string& name, size_t minLength);

  // Removes the object's name; mappings made before stay valid. True when removed.
  static bool Unlink(const std::string& name);

  // The POSIX object name for a block name.
  static std::string ObjectName(const std::string& name);
  // Where a person finds the object: its file under /dev/shm.
  static std::string FilePath(const std::string& name);
  // The files of every object under the current prefix, sorted: what a run
  // that was killed may have left.
  static std::vector<std::string> FilesUnderPrefix();

  // Length of the object as the system reports it now.
  size_t objectSize() const;

  // Reads bytes at an offset of an opened object without mapping it.
  bool ReadAt(size_t offset, void* out, size_t n) const;

  // Maps the first `length` bytes read-write; length must not exceed the
  // object's size. Returns the address, nullptr with the last error set.
  void* Map(size_t length);

  void* data() const { return data_; }
  size_t length() const { return length_; }

 private:
  SharedMapping() = default;
  int fd_ = -1;
  void* data_ = nullptr;
  size_t length_ = 0;
};

}  // namespace platform
