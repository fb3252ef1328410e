// Whole-file replacement of the platform layer.
//
// Every file the suite replaces (saved values, configuration and channel
// files, schemas, registry values) gets its new content through one
// FileReplacement: the content is written aside, flushed to disk and then put
// in the file's place by rename, so that a reader or a crash sees either the
// old file or the new one, never half of either.
//
// The content is written into an unnamed file of the directory (O_TMPFILE)
// where the file system has them; it gets a name only for the moment between
// its link and its rename. Elsewhere, and always when $KANDOR_FILE_TEMPORARIES
// is "named" (a file system whose unnamed files cannot be linked), it is
// written under a name of its own from the start. Such a name is hidden and tells the writer's process id,
// ".<name>~tmp.<pid>.<n>", and the writer holds a lock on the file while it
// lives, so that a writer killed at the wrong moment leaves a temporary that
// a later write into the directory (each process looks at most once a minute
// per directory) or RemoveStaleTemporaries recognises and removes; a live
// writer's temporary is never touched.
//
// An existing file keeps its mode (and its owner and group where the writer
// may give them). A file the caller may not write is refused (5) rather than
// replaced, as an open for writing would refuse it. Failures set the last
// error (Windows-style code, and errno with it); Cause() keeps the operating
// system's own reason for callers that tell causes apart.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace platform {

struct ReplaceOptions {
  unsigned mode = 0644;    // mode of a new file; an existing file keeps its own
  bool refuseLink = true;  // a symbolic link at the name: refused (5); else replaced, never followed
};

class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();  // an uncommitted content is dropped, its temporary removed
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Starts a new content for the file at path. Refuses (5) a name that holds
  // something other than a regular file, a link (unless the options allow
  // it), and an existing file the caller may not write.
  bool Begin(const std::string& path, const ReplaceOptions& options = {});
  // The same for the entry name of the directory open as dirfd (which must
  // stay open until Commit).
  bool BeginAt(int dirfd, const std::string& name, const ReplaceOptions& options = {});

  // Copies the old file's content, when there was one, to the start of the new one.
  bool CopyOld();
  // Writes bytes at an offset of the new content; a gap reads as zeros.
  bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes);
  // Flushes the new content and puts it in the file's place.
  bool Commit();
  // Drops the new content; the old file stays as it was.
  void Abandon();

  // The errno value behind the last failure, 0 after success.
  int Cause() const { return cause_; }

 private:
  bool Fail(int e);
  bool Open();

  int dirfd_ = -1;
  bool ownDir_ = false;
  std::string name_;
  std::string temp_;  // the temporary's name while it has one
  int fd_ = -1;
  bool unnamed_ = false;
  bool existed_ = false;
  unsigned mode_ = 0644;
  uint32_t uid_ = 0, gid_ = 0;
  int cause_ = 0;
};

// Removes from the directory the temporaries that writers which no longer
// live left behind. Never fails; what cannot be removed stays.
void RemoveStaleTemporaries(const std::string& dir);

// True when the entry name is a temporary of a FileReplacement.
bool IsReplacementTemporary(const std::string& name);

}  // namespace platform
