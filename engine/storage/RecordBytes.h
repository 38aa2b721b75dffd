#pragma once
// Little-endian fields and the checksum of the engine's own small records (journal, folder
// commit), which are read back as outside data after a crash.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace peldan::record_bytes {

constexpr uint64_t kChecksumStart = 0xcbf29ce484222325ull;

// FNV-1a, continued from H.
inline uint64_t Checksum(const uint8_t* Bytes, size_t Count, uint64_t H = kChecksumStart) {
  for (size_t I = 0; I < Count; ++I) H = (H ^ Bytes[I]) * 0x100000001b3ull;
  return H;
}

// CRC-32 (zlib's), continued from C: many bytes at a time, where the journal's before-images
// spent their time in the byte-wise one above.
uint32_t Crc(const uint8_t* Bytes, size_t Count, uint32_t C = 0);

inline void Put(std::vector<uint8_t>& Out, uint64_t Value, int Bytes) {
  for (int I = 0; I < Bytes; ++I) Out.push_back(uint8_t(Value >> (8 * I)));
}

inline uint64_t Get(const uint8_t* In, int Bytes) {
  uint64_t Value = 0;
  for (int I = Bytes - 1; I >= 0; --I) Value = Value << 8 | In[I];
  return Value;
}

}  // namespace peldan::record_bytes
