/*
 * Unpacks one LZH stream into a circular window and hands the window's contents to a sink. Run
 * reads a block head whenever blockLeft_ is used up, then decodes that many codes, each a literal
 * byte or a match copied from earlier output. The tables of a block must be read in their fixed
 * order, because the short table decodes the lengths of the character table. Output goes out when
 * the window is full and once more at the end.
 */
#include "platform/archivers/lzh/LzhDecoder.h"

#include <algorithm>
#include <vector>

#include "platform/archivers/lzh/LzhBitStream.h"
#include "platform/archivers/lzh/LzhHuffman.h"

namespace tessary::lzh {

namespace {

class TUnpacker {
 public:
  // Position code p stands for a value of p significant bits, so a 13-bit window needs codes 0 to
  // 13. Their count of 14 fits 4 bits; 16 bits give 17 codes and need 5.
  TUnpacker(int windowBits, TByteSource& source, uint64_t offset, uint64_t packedSize)
      : in_(source, offset, packedSize),
        positionCodes_(windowBits + 1),
        positionBits_(windowBits <= 13 ? 4 : 5),
        // Positions before the start read as blanks, as LZH has always filled its window.
        window_(size_t{1} << windowBits, ' '),
        mask_(window_.size() - 1) {}

  TUnpackResult Run(uint64_t originalSize, const TUnpackSink& sink);

 private:
  // The code lengths of the code-length code or of the position code.
  bool ReadShortLengths(int count, int countBits, int special, THuffmanDecoder& table);
  bool ReadCharLengths();
  bool ReadBlockHead();
  bool Flush(const TUnpackSink& sink, size_t upTo);

  TBitReader in_;
  const int positionCodes_, positionBits_;
  std::vector<uint8_t> window_;
  const size_t mask_;
  size_t pos_ = 0, flushed_ = 0;  // window positions written and handed out
  THuffmanDecoder shortTable_, charTable_, positionTable_;
  uint32_t blockLeft_ = 0;
};

bool TUnpacker::ReadShortLengths(int count, int countBits, int special, THuffmanDecoder& table) {
  const int n = static_cast<int>(in_.Get(countBits));
  if (n == 0) {
    const int symbol = static_cast<int>(in_.Get(countBits));
    if (symbol >= count) return false;
    table.SetSingle(symbol);
    return true;
  }
  if (n > count) return false;
  uint8_t lengths[kNC] = {};
  int i = 0;
  while (i < n) {
    int c = static_cast<int>(in_.Get(3));
    // 7 grows by one for each 1 bit that follows, up to a 0 bit: 111 10 gives 8.
    if (c == 7) {
      while (in_.Get(1) == 1)
        if (++c > kMaxCodeBits) return false;
    }
    lengths[i++] = static_cast<uint8_t>(c);
    // After the third code-length length, two bits tell how many zero lengths follow. Position
    // codes pass -1, which i never equals.
    if (i == special) {
      int zeros = static_cast<int>(in_.Get(2));
      while (zeros-- > 0 && i < count) lengths[i++] = 0;
    }
  }
  return table.Build(lengths, count);
}

bool TUnpacker::ReadCharLengths() {
  const int n = static_cast<int>(in_.Get(kCBits));
  if (n == 0) {
    const int symbol = static_cast<int>(in_.Get(kCBits));
    if (symbol >= kNC) return false;
    charTable_.SetSingle(symbol);
    return true;
  }
  if (n > kNC) return false;
  uint8_t lengths[kNC] = {};
  int i = 0;
  while (i < n) {
    const int c = shortTable_.Decode(in_);
    if (c < 0) return false;
    // Codes 0 to 2 are runs of zero lengths: 1, 3 to 18, or 20 and more. From 3 up, the length is
    // c - 2.
    if (c <= 2) {
      const int zeros = c == 0   ? 1
                        : c == 1 ? static_cast<int>(in_.Get(4)) + 3
                                 : static_cast<int>(in_.Get(kCBits)) + 20;
      if (zeros > kNC - i) return false;
      i += zeros;
    } else {
      lengths[i++] = static_cast<uint8_t>(c - 2);
    }
  }
  return charTable_.Build(lengths, kNC);
}

bool TUnpacker::ReadBlockHead() {
  blockLeft_ = in_.Get(16);
  if (blockLeft_ == 0) blockLeft_ = 0x10000;  // as LZH decoders have always counted it
  return ReadShortLengths(kNT, kTBits, 3, shortTable_) && ReadCharLengths() &&
         ReadShortLengths(positionCodes_, positionBits_, -1, positionTable_) && !in_.Overrun();
}

bool TUnpacker::Flush(const TUnpackSink& sink, size_t upTo) {
  const bool ok = upTo == flushed_ || sink(&window_[flushed_], upTo - flushed_);
  // A full window gives 0 here, in step with Run setting pos_ back to 0.
  flushed_ = upTo & mask_;
  return ok;
}

TUnpackResult TUnpacker::Run(uint64_t originalSize, const TUnpackSink& sink) {
  uint64_t left = originalSize;
  while (left > 0) {
    if (blockLeft_ == 0 && !ReadBlockHead()) break;
    --blockLeft_;
    const int c = charTable_.Decode(in_);
    if (c < 0 || in_.Overrun()) break;
    if (c < 256) {
      window_[pos_++] = static_cast<uint8_t>(c);
      --left;
      if (pos_ == window_.size()) {
        if (!Flush(sink, pos_)) return TUnpackResult::WriteError;
        pos_ = 0;
      }
      continue;
    }
    uint64_t length = static_cast<uint64_t>(c - 256 + kThreshold);
    int p = positionTable_.Decode(in_);
    if (p < 0) break;
    // For p = 5 this is 16 plus 4 more bits, so 16 to 31; 0 means the byte just written.
    uint32_t distance = p == 0 ? 0 : (1u << (p - 1)) + in_.Get(p - 1);
    if (in_.Overrun()) break;
    size_t from = (pos_ - distance - 1) & mask_;
    length = std::min(length, left);
    left -= length;
    // One byte at a time, because a match may run into its own output: distance 0 with length 5
    // repeats the last byte five times.
    while (length-- > 0) {
      window_[pos_++] = window_[from];
      from = (from + 1) & mask_;
      if (pos_ == window_.size()) {
        if (!Flush(sink, pos_)) return TUnpackResult::WriteError;
        pos_ = 0;
      }
    }
  }
  // Checked first, since a failed read feeds zero bits that would otherwise pass for damage. Each
  // break above leaves left over 0.
  if (in_.ReadFailed()) return TUnpackResult::ReadError;
  if (left > 0 || in_.Overrun()) return TUnpackResult::Damaged;
  return Flush(sink, pos_) ? TUnpackResult::Done : TUnpackResult::WriteError;
}

}  // namespace

TUnpackResult Unpack(int windowBits, TByteSource& source, uint64_t offset, uint64_t packedSize,
                     uint64_t originalSize, const TUnpackSink& sink) {
  TUnpacker unpacker(windowBits, source, offset, packedSize);
  return unpacker.Run(originalSize, sink);
}

}  // namespace tessary::lzh
