#pragma once
// Reads a single cabinet (no set of cabinets): lists its entries and extracts stored and
// MSZIP folders. The archive is outside data: every count, offset and size is checked
// against the archive's length at open, block checksums and sizes while extracting, and any
// fault is a CabError with ARCHIVER_ERROR_DAMAGED, never a read past the data.
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessary::cab {

// Random access to the archive's bytes.
class CabSource {
 public:
  virtual ~CabSource() = default;
  virtual uint64_t Size() const = 0;
  // Exactly size bytes at offset, or a CabError.
  virtual void Read(uint64_t offset, void* buffer, size_t size) = 0;
};

// A file opened read-only; throws CabError when it cannot be opened.
std::unique_ptr<CabSource> OpenCabFile(const std::string& path);
// Bytes the caller keeps alive.
std::unique_ptr<CabSource> CabMemory(const uint8_t* data, size_t size);

struct CabEntry {
  std::string name;  // stored bytes: CP932, or UTF-8 when attribs has kAttribNameIsUtf
  uint32_t size = 0;
  uint32_t offset = 0;  // in the folder's uncompressed data
  uint16_t folder = 0;
  uint16_t date = 0, time = 0;
  uint16_t attribs = 0;
};

class CabReader {
 public:
  // Parses the header, folders, entries and block headers; throws CabError.
  explicit CabReader(std::unique_ptr<CabSource> source);
  ~CabReader();
  CabReader(const CabReader&) = delete;
  CabReader& operator=(const CabReader&) = delete;

  const std::vector<CabEntry>& Entries() const { return entries_; }
  // "NONE", "MSZIP", "QUANTUM" or "LZX".
  const char* Method(const CabEntry& entry) const;
  // The entry's share of its folder's packed bytes (a cabinet keeps no size per file).
  uint32_t CompressedSize(const CabEntry& entry) const;

  // Hands the entry's bytes to sink in order, exactly entry.size of them. Throws CabError
  // (damaged data or an unsupported method); sink may throw to stop.
  void Extract(const CabEntry& entry, const std::function<void(const uint8_t*, size_t)>& sink);

 private:
  struct Block {
    uint64_t offset;  // of the block header
    uint16_t packed, unpacked;
  };
  struct Folder {
    uint16_t type = 0;
    uint64_t packed = 0, unpacked = 0;
    std::vector<Block> blocks;
  };

  void ReadFolderBlocks(Folder& folder, uint64_t offset, uint32_t count);
  void Rewind(uint16_t folder);
  void DecodeNextBlock();

  std::unique_ptr<CabSource> source_;
  uint64_t limit_ = 0;
  uint8_t dataReserve_ = 0;
  std::vector<Folder> folders_;
  std::vector<CabEntry> entries_;

  // Decoder position: the block in out_ covers [outStart_, outStart_ + out_.size()).
  int current_ = -1;
  size_t next_ = 0;
  uint64_t outStart_ = 0;
  std::vector<uint8_t> out_, in_, history_;
  z_stream z_{};
  bool zReady_ = false;
};

}  // namespace tessary::cab
