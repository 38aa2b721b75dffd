#pragma once
// The Huffman codes of -lh5-/-lh6-/-lh7- blocks: canonical codes of at most 16 bits, shorter
// codes numerically first, symbols of one length in ascending order. A table of one symbol
// is sent as that symbol alone and costs no bits per use.
#include <cstdint>
#include <vector>

namespace tessary::lzh {

constexpr int kMaxCodeBits = 16;
constexpr int kNC = 510;   // literal bytes and match lengths 3..256
constexpr int kNT = 19;    // the code of the code lengths
constexpr int kTBits = 5;  // bits of a count of the code-length code
constexpr int kCBits = 9;  // bits of a count of the literal/length code
constexpr int kMaxMatch = 256;
constexpr int kThreshold = 3;

// Code lengths for the frequencies, none longer than 16 bits. Unused symbols get 0. With
// fewer than two used symbols every length is 0 and the result is that symbol (or 0).
// Otherwise -1.
int MakeCodeLengths(const std::vector<uint32_t>& freq, std::vector<uint8_t>& lengths);
// Canonical codes of the lengths.
std::vector<uint16_t> MakeCodes(const std::vector<uint8_t>& lengths);

class TBitReader;

// Decoding side of one code.
class THuffmanDecoder {
 public:
  // false when the lengths over-fill the code space (a damaged block). An incomplete code
  // is accepted; reading one of its unused codes fails.
  bool Build(const uint8_t* lengths, int count);
  void SetSingle(int symbol);
  // The next symbol, or -1 for a code no symbol has.
  int Decode(TBitReader& in) const;

 private:
  static constexpr int kFastBits = 10;
  int single_ = -1;
  // Entry: symbol << 5 | length; 0 when the code is longer than kFastBits or unused.
  std::vector<uint32_t> fast_;
  uint16_t counts_[kMaxCodeBits + 1] = {};
  std::vector<uint16_t> sorted_;  // symbols by length, then value
};

}  // namespace tessary::lzh
