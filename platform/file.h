// Plain files of the platform layer.
//
// The configuration, saved-value and log files of the suite are opened through
// this interface, never through a symbolic link at their own name, and
// replaced whole through a FileReplacement (platform/file_replace.h), so that
// a reader or a crash sees either the old file or the new one, never half of
// either, and a killed writer leaves no temporary for good.
// Failures set the platform's last error (and errno).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

// An open file; closed when the object goes.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing regular file for reading. A link at the name is refused
  // unless followLinks is set (configuration files an administrator links).
  bool OpenRead(const std::string& path, bool followLinks = false);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Reads up to out.size() bytes at the current position; the count read
  // (0 at the end), or -1.
  long Read(std::span<uint8_t> out);
  // Reads exactly out.size() bytes at the offset; false on an error or when
  // the file ends first (last error 38, end of file).
  bool ReadAt(uint64_t offset, std::span<uint8_t> out);
  // Size in bytes, or -1.
  int64_t Size() const;
  // Time of the last write: seconds since 1970 (UTC) and nanoseconds.
  bool WriteTime(int64_t* seconds, int32_t* nanoseconds) const;

 private:
  int fd_ = -1;
};

// What ReadWholeFile takes at most unless told otherwise: far above any file
// the suite writes, low enough that a huge or sparse file cannot exhaust memory.
constexpr int64_t kWholeFileMax = int64_t{512} << 20;

// The whole content of a regular file (no link at the name unless
// followLinks); false when it cannot be read. A file larger than maxBytes is
// refused with ERR_FILE_TOO_LARGE before anything is allocated for it.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, bool followLinks = false,
                   int64_t maxBytes = kWholeFileMax);

// Replaces the file's content with the bytes given, whole. The file gets the
// given mode when it is new and keeps its mode otherwise. A link at the name
// and an existing file the caller may not write are refused (5). On failure
// the old file is left as it was and no temporary file stays behind; cause,
// when given, receives the operating system's own reason (an errno value).
bool WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes, unsigned mode = 0644,
                    int* cause = nullptr);

// Appends the bytes with one write under an exclusive lock of the file, which
// is created when missing (no link at the name). The lock is waited for at
// most waitMs milliseconds (last error 1460 then). Returns true when all the
// bytes were written.
bool AppendLocked(const std::string& path, std::span<const uint8_t> bytes, int waitMs, unsigned mode = 0644);

// One range of bytes to be put at an offset of a file.
struct FilePatch {
  uint64_t offset;
  std::span<const uint8_t> bytes;
};

// Rewrites the file with the ranges put at their offsets, replacing it whole:
// the new content is the old one (none when the file is missing) with the
// ranges written over it (a range past the end extends the file, the gap
// reading as zeros; nothing is cut off). Refusals, failures and cause as for
// WriteWholeFile.
bool PatchFile(const std::string& path, std::span<const FilePatch> patches, unsigned mode = 0644,
               int* cause = nullptr);

// Sets the access and modification times of an existing regular file to now
// without touching its content (no link at the name).
bool TouchFile(const std::string& path);

// A file opened for appending: every Append is one write at the end of the
// file under an exclusive lock, so that lines of several processes never
// interleave. Closed when the object goes.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  // Opens the file, creating it when missing (no link at the name).
  bool Open(const std::string& path, unsigned mode = 0644);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  // Waits at most waitMs milliseconds for the lock (last error 1460 then).
  bool Append(std::span<const uint8_t> bytes, int waitMs);

 private:
  int fd_ = -1;
};

// True when the path names an existing file or directory (links not followed).
bool PathExists(const std::string& path);

// 0 when the path exists (links followed); 2 when its directory exists but
// it does not; 3 when its directory does not exist either; another system
// error otherwise. Nothing is opened, so a FIFO cannot block the caller.
uint32_t StatPath(const std::string& path);

// True when the path names a regular file (links followed).
bool IsRegularFile(const std::string& path);

}  // namespace platform
