#pragma once
// Writes one cabinet with one MSZIP folder to an open file: the header, folder and file
// entries first (their sizes are known up front), then the data in blocks of at most
// 32,768 bytes, and at the end the header's total size and the folder's block count.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessary::cab {

struct CabWriteEntry {
  std::string name;  // stored bytes (CP932), without a folder
  uint32_t size = 0;
  uint16_t date = 0, time = 0;  // local DOS date and time
  uint16_t attribs = 0;
};

class CabWriter {
 public:
  // fd stays the caller's; it must be empty and seekable. Throws CabError on a bad entry
  // list (too many files, a name too long, more data than one folder holds).
  CabWriter(int fd, std::vector<CabWriteEntry> entries);
  ~CabWriter();
  CabWriter(const CabWriter&) = delete;
  CabWriter& operator=(const CabWriter&) = delete;

  // The bytes of the entries in order; throws CabError on a write failure or when more
  // arrives than the entries announced.
  void AddData(const uint8_t* data, size_t size);
  // Writes the last block and the totals; throws CabError when the data fell short.
  void Finish();

 private:
  void FlushBlock();
  void Write(const void* data, size_t size);
  void WriteAt(uint64_t offset, const void* data, size_t size);

  int fd_;
  std::vector<CabWriteEntry> entries_;
  uint64_t expected_ = 0;
  uint64_t received_ = 0;
  uint64_t written_ = 0;  // bytes of the cabinet so far
  uint32_t blocks_ = 0;
  std::vector<uint8_t> block_;    // uncompressed bytes of the block being filled
  std::vector<uint8_t> history_;  // the previous block: the next one's deflate window
  std::vector<uint8_t> out_;
  z_stream z_{};
  bool zReady_ = false;
};

}  // namespace tessary::cab
