#pragma once
// Packs data as -lh5-: LZSS over an 8 KiB window (matches of 3 to 256 bytes, found through
// hash chains with one step of lazy evaluation), coded in blocks of up to 32,768 codes,
// each with Huffman tables built from its own frequencies.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tessary::lzh {

// Fills the buffer with the next input bytes: the count, 0 at the end, -1 on failure.
using TPackInput = std::function<ptrdiff_t(uint8_t* data, size_t size)>;
// Takes packed bytes; false stops packing.
using TPackOutput = std::function<bool(const uint8_t* data, size_t size)>;

struct TPackResult {
  uint64_t originalSize = 0;  // bytes read
  uint64_t packedSize = 0;    // bytes handed to the output
  uint16_t crc = 0;           // CRC-16 of the bytes read
  // false: packing stopped once the packed size reached the limit (store the data instead);
  // the input was not read to its end then.
  bool shrunk = true;
  bool readFailed = false, writeFailed = false;
};

// Packs the input until its end or until the packed size reaches limit bytes. windowBits
// 13 gives -lh5- (what the archiver writes); 15 and 16 give -lh6- and -lh7- streams.
TPackResult PackLzh(int windowBits, const TPackInput& input, uint64_t limit,
                    const TPackOutput& output);

}  // namespace tessary::lzh
