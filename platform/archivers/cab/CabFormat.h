#pragma once
// The cabinet byte layout shared by the CAB writer and reader. All numbers are little-endian.
//
//   header   "MSCF", 0, cbCabinet, 0, coffFiles, 0, 3, 1, cFolders, cFiles, flags, setID,
//            iCabinet [, cbCFHeader(2) cbCFFolder(1) cbCFData(1) reserve] [, prev/next names]
//   folder   coffCabStart(4) cCFData(2) typeCompress(2) [reserve]
//   file     cbFile(4) uoffFolderStart(4) iFolder(2) date(2) time(2) attribs(2) name NUL
//   data     csum(4) cbData(2) cbUncomp(2) [reserve] bytes
//
// An MSZIP block is "CK" followed by one complete raw deflate stream whose window continues
// from the folder's previous 32 KiB of output.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/archivers/ArchiverApi.h"

namespace tessary::cab {

constexpr uint32_t kHeaderSize = 36;
constexpr uint32_t kFolderSize = 8;
constexpr uint32_t kFileSize = 16;
constexpr uint32_t kDataSize = 8;

constexpr uint16_t kFlagPrevCabinet = 0x0001;
constexpr uint16_t kFlagNextCabinet = 0x0002;
constexpr uint16_t kFlagReservePresent = 0x0004;

constexpr uint16_t kCompressNone = 0;
constexpr uint16_t kCompressMszip = 1;
constexpr uint16_t kCompressMask = 0x000F;

constexpr uint16_t kAttribArchive = 0x20;
constexpr uint16_t kAttribNameIsUtf = 0x80;

// Folder numbers of entries that span cabinets; a set of cabinets is not supported.
constexpr uint16_t kFolderContinuedMin = 0xFFFD;

constexpr uint32_t kMaxBlockSize = 32768;
// Longest stored name the format allows, without its terminator.
constexpr size_t kMaxNameSize = 256;
// One folder holds at most this much: its offsets are 32-bit and its block count 16-bit.
constexpr uint64_t kMaxFolderData = 65535ull * kMaxBlockSize;

// A failure: the result code (ArchiverApi.h) and what the output buffer's line names, the
// entry, file or switch at fault.
class CabError : public std::runtime_error {
 public:
  CabError(int code, const std::string& subject) : std::runtime_error(subject), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

// The cabinet checksum: 32-bit words XORed together, the trailing 1-3 bytes taken with the
// first of them highest.
uint32_t Checksum(const uint8_t* data, size_t size, uint32_t seed);

// A block's checksum covers its bytes and then its two size fields (and reserve, none here).
uint32_t DataBlockChecksum(const uint8_t* data, uint16_t compressedSize, uint16_t uncompressedSize,
                           const uint8_t* reserve = nullptr, size_t reserveSize = 0);

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace tessary::cab
