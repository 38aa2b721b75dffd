#pragma once
// Writing files that come out of an archive (or an archive itself) so that nothing lands
// outside the chosen folder and no half-written file is left under the real name.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::archivers {

// Checks the name an entry is stored under (UTF-8, "/" or "\" between folders) and gives
// the base name it is extracted under. Refused (false): an empty name, ".", "..", an
// absolute name, a drive prefix ("C:"), any ".." component, a control character (below 0x20,
// or 0x7F), text that is not valid UTF-8, a name that ends in a separator.
bool SafeBaseName(std::string_view name, std::string& base);
bool IsValidUtf8(std::string_view text);
// The name as a message may show it: control characters and bytes of invalid UTF-8 as "\xNN".
std::string ShownName(std::string_view name);

// The most bytes one extraction may write, for the whole library (SetExtractLimit).
uint64_t ExtractLimit();
uint64_t SetExtractLimit(uint64_t bytes);

// What one extraction may write: the sum of the selected entries' declared sizes, at most the
// ceiling and the destination's free space. Plan before the first file, Take for every chunk.
class TExtractBudget {
 public:
  // false, with why filled for the message, when the declared total is too large.
  bool Plan(uint64_t declared, int folderFd, std::string& why);
  // false when the chunk would pass the declared total: the archive holds more than it said.
  bool Take(size_t size);

 private:
  uint64_t allowed_ = 0, written_ = 0;
};

// Opens a regular file for reading; anything else (folder, device, pipe) is refused with
// errno EINVAL. -1 on failure; st receives the file's status.
int OpenRegularFile(const std::string& path, struct stat& st);

// An open folder: files are created and renamed relative to it, so a path that changes
// meanwhile cannot redirect them.
class TFolderHandle {
 public:
  TFolderHandle() = default;
  TFolderHandle(const TFolderHandle&) = delete;
  TFolderHandle& operator=(const TFolderHandle&) = delete;
  ~TFolderHandle();

  // false (errno set) when the path is not an openable folder.
  bool Open(const std::string& path);
  int Fd() const { return fd_; }
  // Makes the renames into the folder durable.
  bool Sync() const;

 private:
  int fd_ = -1;
};

// One file written under a temporary name inside a folder, created exclusively without
// following a link, and renamed over its real name by Commit (replacing a file of that
// name). Destroyed or discarded before Commit, it removes the temporary file.
class TReplaceFile {
 public:
  TReplaceFile() = default;
  TReplaceFile(const TReplaceFile&) = delete;
  TReplaceFile& operator=(const TReplaceFile&) = delete;
  ~TReplaceFile() { Discard(); }

  bool Create(const TFolderHandle& folder, const std::string& name);
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  // Writes everything or fails.
  bool Write(const void* data, size_t size);
  // Sets the modification time (unless null), syncs the data and renames into place.
  bool Commit(const struct timespec* modified);
  void Discard();

 private:
  int folder_ = -1;
  int fd_ = -1;
  std::string name_, temp_;
};

// Writes everything at the descriptor's position or fails (retries short writes).
bool WriteAll(int fd, const void* data, size_t size);
// Reads up to size bytes, retrying short reads; the count read, -1 on failure.
ptrdiff_t ReadAll(int fd, void* data, size_t size);

}  // namespace tessary::archivers
