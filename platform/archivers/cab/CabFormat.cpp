#include "platform/archivers/cab/CabFormat.h"

namespace tessary::cab {

uint32_t Checksum(const uint8_t* data, size_t size, uint32_t seed) {
  uint32_t sum = seed;
  size_t i = 0;
  for (; i + 4 <= size; i += 4) sum ^= GetU32(data + i);
  // The tail is packed in the reverse order of a little-endian word; readers check it so.
  uint32_t tail = 0;
  for (; i < size; ++i) tail = (tail << 8) | data[i];
  return sum ^ tail;
}

uint32_t DataBlockChecksum(const uint8_t* data, uint16_t compressedSize, uint16_t uncompressedSize,
                           const uint8_t* reserve, size_t reserveSize) {
  const uint32_t sum = Checksum(data, compressedSize, 0);
  uint8_t fields[4 + 255];
  PutU16(fields, compressedSize);
  PutU16(fields + 2, uncompressedSize);
  for (size_t i = 0; i < reserveSize && i < 255; ++i) fields[4 + i] = reserve[i];
  return Checksum(fields, 4 + (reserveSize < 255 ? reserveSize : 255), sum);
}

}  // namespace tessary::cab
