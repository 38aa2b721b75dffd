#pragma once
// The LZH archive layout: a chain of entries, each a header followed by its packed data,
// ended by a zero byte. We write level-2 headers (a 2-byte total size, fixed fields, then
// typed extended headers); the reader also takes levels 0 and 1, which older archivers
// wrote. Numbers are little-endian.
//
// Level-2 base header (26 bytes):
//   0 size of the whole header   2 method "-lh5-"   7 packed size   11 original size
//   15 Unix time (UTC)           19 reserved (0x20) 20 level (2)    21 CRC-16 of the data
//   23 OS id                     24 size of the first extended header (0: none)
// Extended header: type (1), data, size of the next one (2); the size counts all three.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessary::lzh {

// CRC-16 as LZH uses it (polynomial 0xA001 reflected, start 0).
uint16_t Crc16(uint16_t crc, const uint8_t* data, size_t size);

// Where the reader takes its bytes from: an archive file or, for the fuzzer, memory.
class TByteSource {
 public:
  virtual ~TByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly size bytes at offset; false when they are not all there or reading fails.
  virtual bool ReadAt(uint64_t offset, void* data, size_t size) = 0;
};

class TMemorySource : public TByteSource {
 public:
  TMemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* data, size_t size) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// Reads an open file descriptor (not owned).
class TFileSource : public TByteSource {
 public:
  TFileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* data, size_t size) override;

 private:
  int fd_;
  uint64_t size_;
};

enum class TMethod : uint8_t { Stored, Lh5, Lh6, Lh7, Directory, Unsupported };

struct TLzhEntry {
  std::string name;      // CP932 as stored, folders (if any) joined with "/"
  std::string methodId;  // the five method bytes
  TMethod method = TMethod::Unsupported;
  uint64_t headerOffset = 0, dataOffset = 0;
  uint64_t packedSize = 0, originalSize = 0;
  int64_t unixTime = 0;
  uint16_t crc = 0;
  uint16_t attribute = 0x20;
  // false for folders, links and devices: never extracted.
  bool regular = true;
  uint64_t NextOffset() const { return dataOffset + packedSize; }
};

enum class THeaderResult { Entry, End, Damaged, ReadError };

// Reads the header at offset, checking every field against the source's size (and the
// header's own CRC when it carries one). Entry: entry is filled and its data lies within
// the source.
THeaderResult ReadHeader(TByteSource& source, uint64_t offset, TLzhEntry& entry);

// The level-2 header of an entry: name (CP932, at most 512 bytes), method, sizes, CRC.
// The size of the header depends only on the name, so it can be written before the data
// and rewritten with the final sizes afterwards.
std::vector<uint8_t> BuildHeader(const std::string& name, TMethod method, uint32_t packedSize,
                                 uint32_t originalSize, int64_t unixTime, uint16_t crc);

// Method id of a method we write or read ("-lh5-").
const char* MethodId(TMethod method);
// Window bits of a compressed method (13 for -lh5-).
int WindowBits(TMethod method);

}  // namespace tessary::lzh
