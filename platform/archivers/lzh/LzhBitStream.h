#pragma once
// Bits of the packed data, most significant bit first.
#include <cstdint>
#include <vector>

#include "platform/archivers/lzh/LzhFormat.h"

namespace tessary::lzh {

// Reads a stretch of the source. Past its end it gives zero bits and counts them, so a
// decoder never reads outside the entry and a cut-off stream shows as Overrun.
class TBitReader {
 public:
  TBitReader(TByteSource& source, uint64_t offset, uint64_t size);

  uint32_t Peek(int n) {  // 1..24 bits
    if (bits_ < n) Fill();
    return static_cast<uint32_t>(acc_ >> (64 - n));
  }
  void Skip(int n) {
    if (bits_ < n) Fill();
    acc_ <<= n;
    bits_ -= n;
  }
  uint32_t Get(int n) {
    if (n == 0) return 0;
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  // More bits were taken than the stretch holds.
  bool Overrun() const { return loaded_ * 8 - static_cast<uint64_t>(bits_) > size_ * 8; }
  bool ReadFailed() const { return readFailed_; }

 private:
  void Fill();

  TByteSource& source_;
  uint64_t offset_, size_;
  uint64_t loaded_ = 0;  // bytes moved into acc_, zeros past the end included
  std::vector<uint8_t> buffer_;
  size_t bufferPos_ = 0, bufferLen_ = 0;
  uint64_t acc_ = 0;
  int bits_ = 0;
  bool readFailed_ = false;
};

// Collects bits into bytes.
class TBitWriter {
 public:
  void Put(int n, uint32_t value) {  // n <= 24
    if (n == 0) return;
    acc_ = (acc_ << n) | (value & ((1u << n) - 1));
    bits_ += n;
    while (bits_ >= 8) {
      bits_ -= 8;
      out_.push_back(static_cast<uint8_t>(acc_ >> bits_));
    }
  }
  // Pads the last byte with zero bits.
  void Flush() {
    if (bits_ > 0) Put(8 - bits_, 0);
  }
  std::vector<uint8_t>& Bytes() { return out_; }

 private:
  uint64_t acc_ = 0;
  int bits_ = 0;
  std::vector<uint8_t> out_;
};

}  // namespace tessary::lzh
