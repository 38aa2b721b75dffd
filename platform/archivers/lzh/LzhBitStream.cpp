/*
 * Refills the bit reader's 64-bit accumulator from a byte range of the source, in 64 KiB chunks.
 */
#include "platform/archivers/lzh/LzhBitStream.h"

#include <algorithm>

namespace tessary::lzh {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

TBitReader::TBitReader(TByteSource& source, uint64_t offset, uint64_t size)
    : source_(source), offset_(offset), size_(size) {}

// Leaves 57 to 64 bits, enough for the 24 of a Peek. The next byte goes right below the valid
// bits: with 12 held, it is shifted by 44.
void TBitReader::Fill() {
  while (bits_ <= 56) {
    if (bufferPos_ == bufferLen_) {
      const uint64_t done = std::min(loaded_, size_);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size_ - done));
      bufferPos_ = bufferLen_ = 0;
      if (n > 0) {
        buffer_.resize(kChunk);
        if (source_.ReadAt(offset_ + done, buffer_.data(), n))
          bufferLen_ = n;
        else
          readFailed_ = true;
      }
    }
    uint8_t b = 0;
    if (bufferPos_ < bufferLen_) b = buffer_[bufferPos_++];
    acc_ |= static_cast<uint64_t>(b) << (56 - bits_);
    bits_ += 8;
    ++loaded_;
  }
}

}  // namespace tessary::lzh
