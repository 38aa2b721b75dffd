/*
 * Packs a byte stream into LZH blocks, finding matches through hash chains and choosing them
 * lazily. Run slides through buffer_ and collects literals and matches in chars_ and positions_;
 * SendBlock turns a batch into Huffman tables and codes and passes the bytes on. The chains hold
 * absolute input offsets, so moving the buffer changes only base_ and leaves them valid. Refill
 * takes the CRC and the input size on the way in. Packing stops early when the output reaches the
 * limit, and the counts in the result then cover only what was read.
 */
#include "platform/archivers/lzh/LzhEncoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/archivers/lzh/LzhBitStream.h"
#include "platform/archivers/lzh/LzhFormat.h"
#include "platform/archivers/lzh/LzhHuffman.h"

namespace tessary::lzh {

namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr int kHashBits = 15;
constexpr int kMaxChain = 128;
constexpr int kGoodLength = 32;  // a match this long gets a shorter search at the next byte
// The block's code count is sent in 16 bits, where 0 would be read as 65536. Run adds at most one
// code between checks, so a block never exceeds 32768.
constexpr size_t kBlockCodes = 0x8000;

// Gives the position code of distance - 1: 0 for 0, 1 for 1, 5 for 16 to 31.
int BitLength(uint32_t v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

class TPacker {
 public:
  // input and output are kept as references, so both must outlive the packer.
  TPacker(int windowBits, const TPackInput& input, uint64_t limit, const TPackOutput& output)
      : window_(uint64_t{1} << windowBits),
        chainMask_(2 * window_ - 1),
        positionCodes_(windowBits + 1),
        positionBits_(windowBits <= 13 ? 4 : 5),
        input_(input),
        output_(output),
        limit_(limit),
        buffer_(kBufferSize),
        head_(size_t{1} << kHashBits, 0),
        prev_(chainMask_ + 1, 0) {}

  TPackResult Run();

 private:
  bool Refill();
  void Insert(size_t pos);  // needs 3 bytes at pos
  int LongestMatch(size_t pos, int bestSoFar, uint32_t& distance) const;
  void Literal(uint8_t c);
  void Match(int length, uint32_t distance);
  bool SendBlock();
  void WriteShortLengths(const std::vector<uint8_t>& lengths, int countBits, int special);
  void WriteCharLengths(const std::vector<uint8_t>& charLengths,
                        const std::vector<uint8_t>& lengths, const std::vector<uint16_t>& codes);

  const uint64_t window_;
  const uint64_t chainMask_;  // links outlive the window, so none followed is stale
  const int positionCodes_, positionBits_;
  const TPackInput& input_;
  const TPackOutput& output_;
  const uint64_t limit_;
  TPackResult result_;
  std::vector<uint8_t> buffer_;
  size_t filled_ = 0;
  uint64_t base_ = 0;  // input offset of buffer_[0]
  bool end_ = false;
  std::vector<uint64_t> head_, prev_;  // input offset + 1 of the latest position; 0: none
  std::vector<uint16_t> chars_;        // literal bytes and 256 + length - 3
  std::vector<uint16_t> positions_;    // distance - 1 of each match, in order
  TBitWriter out_;
};

// One input call may give less than asked, so it reads until the buffer is full or the input
// returns 0. After success, a short lookahead in Run therefore means the end of the input.
bool TPacker::Refill() {
  while (!end_ && filled_ < buffer_.size()) {
    const ptrdiff_t n = input_(&buffer_[filled_], buffer_.size() - filled_);
    if (n < 0) {
      result_.readFailed = true;
      return false;
    }
    if (n == 0) {
      end_ = true;
      break;
    }
    result_.crc = Crc16(result_.crc, &buffer_[filled_], static_cast<size_t>(n));
    result_.originalSize += static_cast<uint64_t>(n);
    filled_ += static_cast<size_t>(n);
  }
  return true;
}

// Three bytes hash to 15 bits, so different triples can share a chain and LongestMatch still has
// to compare bytes. The old head becomes this position's link, which orders a chain from newest to
// oldest.
void TPacker::Insert(size_t pos) {
  const uint32_t h =
      ((buffer_[pos] << 10) ^ (buffer_[pos + 1] << 5) ^ buffer_[pos + 2]) & ((1u << kHashBits) - 1);
  const uint64_t abs = base_ + pos;
  prev_[abs & chainMask_] = head_[h];
  head_[h] = abs + 1;
}

// Looks for a match longer than bestSoFar; if there is none, returns bestSoFar and leaves distance
// alone. bestSoFar must be at least 2, as the comparison starts at the third byte, and pos must
// already be inserted, or its link would belong to an older position.
int TPacker::LongestMatch(size_t pos, int bestSoFar, uint32_t& distance) const {
  const uint64_t abs = base_ + pos;
  const int maxLength = static_cast<int>(std::min<size_t>(kMaxMatch, filled_ - pos));
  int best = bestSoFar;
  if (maxLength <= best) return best;
  int chain = bestSoFar >= kGoodLength ? kMaxChain / 4 : kMaxChain;
  const uint8_t* cur = &buffer_[pos];
  // The chain starts behind pos itself, which was inserted first.
  uint64_t link = prev_[abs & chainMask_];
  while (link != 0 && chain-- > 0) {
    const uint64_t cand = link - 1;
    // Chains lead to ever older positions, so the first one out of reach ends the search.
    if (cand < base_ || abs - cand > window_) break;
    const uint8_t* m = &buffer_[cand - base_];
    // Testing the byte at best first rejects candidates that cannot be longer. best stays below
    // maxLength here, so the index lies within the filled bytes.
    if (m[best] == cur[best] && m[0] == cur[0] && m[1] == cur[1]) {
      int len = 2;
      while (len < maxLength && m[len] == cur[len]) ++len;
      if (len > best) {
        best = len;
        distance = static_cast<uint32_t>(abs - cand);
        if (len >= maxLength) break;
      }
    }
    link = prev_[cand & chainMask_];
  }
  return best;
}

void TPacker::Literal(uint8_t c) {
  chars_.push_back(c);
}

void TPacker::Match(int length, uint32_t distance) {
  chars_.push_back(static_cast<uint16_t>(256 + length - kThreshold));
  // Less 1, even the largest distance of a 64 KiB window, 65536, fits 16 bits.
  positions_.push_back(static_cast<uint16_t>(distance - 1));
}

void TPacker::WriteShortLengths(const std::vector<uint8_t>& lengths, int countBits, int special) {
  int n = static_cast<int>(lengths.size());
  while (n > 0 && lengths[n - 1] == 0) --n;
  out_.Put(countBits, static_cast<uint32_t>(n));
  int i = 0;
  while (i < n) {
    const int k = lengths[i++];
    if (k <= 6)
      out_.Put(3, static_cast<uint32_t>(k));
    else
      out_.Put(k - 3, (1u << (k - 3)) - 2);  // 7 + m as "111", m ones and a zero
    // Up to three zero lengths after the third are replaced by their number: if only lengths[3] is
    // zero, i goes to 4 and 1 is written.
    if (i == special) {
      while (i < 6 && lengths[i] == 0) ++i;
      out_.Put(2, static_cast<uint32_t>(i - 3));
    }
  }
}

// Runs of unused symbols in the literal/length lengths: 1 or 2 as code 0 each, 3..18 as
// code 1 + 4 bits, 19 as code 0 then code 1 + 15, longer as code 2 + 9 bits.
template <class Emit>
void ForEachCharLengthCode(const std::vector<uint8_t>& charLengths, int n, Emit emit) {
  int i = 0;
  while (i < n) {
    const int k = charLengths[i++];
    if (k != 0) {
      emit(k + 2, 0, 0);
      continue;
    }
    int count = 1;
    while (i < n && charLengths[i] == 0) {
      ++i;
      ++count;
    }
    if (count <= 2) {
      for (int j = 0; j < count; ++j) emit(0, 0, 0);
    } else if (count <= 18) {
      emit(1, 4, count - 3);
    } else if (count == 19) {
      emit(0, 0, 0);
      emit(1, 4, 15);
    } else {
      emit(2, kCBits, count - 20);
    }
  }
}

int UsedCount(const std::vector<uint8_t>& lengths) {
  int n = static_cast<int>(lengths.size());
  while (n > 0 && lengths[n - 1] == 0) --n;
  return n;
}

void TPacker::WriteCharLengths(const std::vector<uint8_t>& charLengths,
                               const std::vector<uint8_t>& lengths,
                               const std::vector<uint16_t>& codes) {
  const int n = UsedCount(charLengths);
  out_.Put(kCBits, static_cast<uint32_t>(n));
  ForEachCharLengthCode(charLengths, n, [&](int code, int extraBits, int extra) {
    out_.Put(lengths[code], codes[code]);
    out_.Put(extraBits, static_cast<uint32_t>(extra));
  });
}

// The decoder fixes the order: code count, lengths of the code-length code, character lengths,
// position lengths, then the codes. Fewer than 8 leftover bits stay in out_ for the next block, as
// blocks need not start on a byte boundary.
bool TPacker::SendBlock() {
  if (chars_.empty()) return true;
  std::vector<uint32_t> charFreq(kNC, 0), positionFreq(positionCodes_, 0);
  for (const uint16_t c : chars_) ++charFreq[c];
  for (const uint16_t p : positions_) ++positionFreq[BitLength(p)];
  std::vector<uint8_t> charLengths, shortLengths, positionLengths;
  out_.Put(16, static_cast<uint32_t>(chars_.size()));
  const int onlyChar = MakeCodeLengths(charFreq, charLengths);
  if (onlyChar < 0) {
    std::vector<uint32_t> shortFreq(kNT, 0);
    // The same walk as in WriteCharLengths, here only to count, so the frequencies match the codes
    // written later.
    ForEachCharLengthCode(charLengths, UsedCount(charLengths),
                          [&](int code, int, int) { ++shortFreq[code]; });
    const int onlyShort = MakeCodeLengths(shortFreq, shortLengths);
    if (onlyShort < 0) {
      WriteShortLengths(shortLengths, kTBits, 3);
    } else {
      out_.Put(kTBits, 0);
      out_.Put(kTBits, static_cast<uint32_t>(onlyShort));
    }
    WriteCharLengths(charLengths, shortLengths, MakeCodes(shortLengths));
  } else {
    // With a single symbol in the block, a table is a count of 0 followed by that symbol. The
    // code-length table has nothing to decode then and names symbol 0.
    out_.Put(kTBits, 0);
    out_.Put(kTBits, 0);
    out_.Put(kCBits, 0);
    out_.Put(kCBits, static_cast<uint32_t>(onlyChar));
  }
  const int onlyPosition = MakeCodeLengths(positionFreq, positionLengths);
  if (onlyPosition < 0) {
    WriteShortLengths(positionLengths, positionBits_, -1);
  } else {
    out_.Put(positionBits_, 0);
    out_.Put(positionBits_, static_cast<uint32_t>(onlyPosition));
  }
  const std::vector<uint16_t> charCodes = MakeCodes(charLengths);
  const std::vector<uint16_t> positionCodes = MakeCodes(positionLengths);
  size_t k = 0;
  for (const uint16_t c : chars_) {
    out_.Put(charLengths[c], charCodes[c]);
    if (c < 256) continue;
    const uint32_t j = positions_[k++];
    const int p = BitLength(j);
    out_.Put(positionLengths[p], positionCodes[p]);
    // The top bit is implied by p: j = 20 has p = 5, and only its low four bits, 0100, follow.
    if (p > 1) out_.Put(p - 1, j & ((1u << (p - 1)) - 1));
  }
  chars_.clear();
  positions_.clear();
  std::vector<uint8_t>& bytes = out_.Bytes();
  result_.packedSize += bytes.size();
  const bool ok = bytes.empty() || output_(bytes.data(), bytes.size());
  bytes.clear();
  if (!ok) result_.writeFailed = true;
  return ok;
}

// Holds each match back one byte to see whether the next position has a longer one. With length 4
// at offset 10 and 6 at 11, byte 10 goes out as a literal and the 6 becomes pending; if 12 has
// nothing longer, the match is sent and pos moves to 17.
TPackResult TPacker::Run() {
  size_t pos = 0;
  int prevLength = 0;
  uint32_t prevDistance = 0;
  bool pending = false;  // the byte before pos waits for the lazy decision
  while (true) {
    // Reads on before the lookahead gets too short for a match of full length, so matches are not
    // cut at the buffer's end.
    if (filled_ - pos <= static_cast<size_t>(kMaxMatch) && !end_) {
      // Keep one window (and the pending byte) of history, move it to the front, read on.
      const size_t keep = std::min<size_t>(pos, window_ + 2);
      const size_t shift = pos - keep;
      if (shift > 0) {
        std::memmove(buffer_.data(), buffer_.data() + shift, filled_ - shift);
        filled_ -= shift;
        // base_ gains what pos loses, so base_ + pos stays the same offset.
        base_ += shift;
        pos -= shift;
      }
      if (!Refill()) return result_;
    }
    const size_t avail = filled_ - pos;
    if (avail == 0) break;
    int length = 2;
    uint32_t distance = 0;
    if (avail >= static_cast<size_t>(kThreshold)) {
      Insert(pos);
      // A pending match of full length cannot be beaten, so the search is skipped.
      if (prevLength < kMaxMatch) length = LongestMatch(pos, std::max(prevLength, 2), distance);
      if (length <= prevLength) length = 2;  // nothing better than what is pending
    }
    if (prevLength >= kThreshold && length <= prevLength) {
      Match(prevLength, prevDistance);
      // The match covers pos - 1 .. pos - 2 + prevLength; index what it passes over.
      const size_t end = pos - 1 + static_cast<size_t>(prevLength);
      for (size_t p = pos + 1; p < end; ++p)
        if (filled_ - p >= static_cast<size_t>(kThreshold)) Insert(p);
      pos = end;
      pending = false;
      prevLength = 0;
    } else {
      if (pending) Literal(buffer_[pos - 1]);
      pending = true;
      prevLength = length;
      prevDistance = distance;
      ++pos;
    }
    if (chars_.size() >= kBlockCodes) {
      if (!SendBlock()) return result_;
      // Output already handed over is not taken back; the caller has to discard it when shrunk is
      // false.
      if (result_.packedSize >= limit_) {
        result_.shrunk = false;
        return result_;
      }
    }
  }
  // The input ended while the last byte still waited for its decision, so it is settled here,
  // before the final block.
  if (pending) {
    if (prevLength >= kThreshold)
      Match(prevLength, prevDistance);
    else
      Literal(buffer_[pos - 1]);
  }
  if (!SendBlock()) return result_;
  // Padding is added only here, after the last block; earlier it would put stray bits between
  // blocks.
  out_.Flush();
  std::vector<uint8_t>& bytes = out_.Bytes();
  result_.packedSize += bytes.size();
  if (!bytes.empty() && !output_(bytes.data(), bytes.size())) result_.writeFailed = true;
  bytes.clear();
  if (result_.packedSize >= limit_) result_.shrunk = false;
  return result_;
}

}  // namespace

TPackResult PackLzh(int windowBits, const TPackInput& input, uint64_t limit,
                    const TPackOutput& output) {
  TPacker packer(windowBits, input, limit, output);
  return packer.Run();
}

}  // namespace tessary::lzh
