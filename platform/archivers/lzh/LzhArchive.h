#pragma once
// Reading an LZH archive's entries and data, and writing a new archive entry by entry.
// Results are the codes of ArchiverApi.h.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/archivers/lzh/LzhDecoder.h"
#include "platform/archivers/lzh/LzhFormat.h"

namespace tessary::lzh {

// Every entry header of the archive, in order; stops after maxEntries. ARCHIVER_OK, or
// ARCHIVER_ERROR_DAMAGED / ARCHIVER_ERROR_IO with the entries read before the fault.
int ReadEntries(TByteSource& source, std::vector<TLzhEntry>& entries, size_t maxEntries = SIZE_MAX);

// Unpacks one entry into the sink, stopping at its original size, and checks the size and
// the CRC-16. A sink failure gives ARCHIVER_ERROR_IO; a stored method we cannot unpack, a
// malformed stream or a wrong CRC give ARCHIVER_ERROR_DAMAGED.
int ExtractEntry(TByteSource& source, const TLzhEntry& entry, const TUnpackSink& sink);

// Appends entries to a file open for writing, from its current end, then the end mark.
class TLzhWriter {
 public:
  explicit TLzhWriter(int fd) : fd_(fd) {}

  // Copies an entry of another archive byte for byte.
  int CopyEntry(TByteSource& source, const TLzhEntry& entry);
  // Packs an open regular file as -lh5-, or stores it as -lh0- when packing does not make
  // it smaller. name is the CP932 entry name.
  int AddFile(int inputFd, const std::string& name, int64_t unixTime);
  // Writes the end mark and cuts the file there.
  int Finish();

 private:
  bool WriteAt(uint64_t offset, const void* data, size_t size);

  int fd_;
  uint64_t offset_ = 0;
};

}  // namespace tessary::lzh
