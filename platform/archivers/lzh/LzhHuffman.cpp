/*
 * Builds and decodes the canonical Huffman codes of LZH blocks. For packing, MakeCodeLengths turns
 * frequencies into lengths and MakeCodes turns lengths into codes. For unpacking, THuffmanDecoder
 * derives the same codes from the lengths alone, so both sides must number them identically. Build
 * or SetSingle has to come before Decode.
 */
#include "platform/archivers/lzh/LzhHuffman.h"

#include <algorithm>
#include <queue>

#include "platform/archivers/lzh/LzhBitStream.h"

namespace tessary::lzh {

namespace {

// Depth of each leaf of a Huffman tree over the (frequency, symbol) pairs.
void TreeDepths(const std::vector<std::pair<uint32_t, int>>& leaves, std::vector<int>& depth) {
  const size_t n = leaves.size();
  // n leaves need at most n - 1 inner nodes, so 2n slots are enough. Frequencies 1, 1, 2 give
  // depths 2, 2, 1.
  std::vector<int> parent(2 * n, -1);
  using Node = std::pair<uint64_t, int>;  // weight, node; ties broken by node for determinism
  std::priority_queue<Node, std::vector<Node>, std::greater<Node>> heap;
  for (size_t i = 0; i < n; ++i) heap.push({leaves[i].first, static_cast<int>(i)});
  int next = static_cast<int>(n);
  while (heap.size() > 1) {
    const Node a = heap.top();
    heap.pop();
    const Node b = heap.top();
    heap.pop();
    parent[a.second] = parent[b.second] = next;
    heap.push({a.first + b.first, next++});
  }
  depth.assign(n, 0);
  for (size_t i = 0; i < n; ++i)
    for (int p = parent[i]; p != -1; p = parent[p]) ++depth[i];
}

}  // namespace

int MakeCodeLengths(const std::vector<uint32_t>& freq, std::vector<uint8_t>& lengths) {
  lengths.assign(freq.size(), 0);
  std::vector<std::pair<uint32_t, int>> leaves;
  for (size_t i = 0; i < freq.size(); ++i)
    if (freq[i] > 0) leaves.push_back({freq[i], static_cast<int>(i)});
  if (leaves.empty()) return 0;
  if (leaves.size() == 1) return leaves[0].second;
  std::vector<int> depth;
  while (true) {
    TreeDepths(leaves, depth);
    // Halving rounds up, so no used symbol drops to 0. Once all weights are equal, even 510
    // symbols need only 9 bits.
    if (*std::max_element(depth.begin(), depth.end()) <= kMaxCodeBits) break;
    // Too deep: flatten the frequencies and build again; equal weights end it surely.
    for (auto& leaf : leaves) leaf.first = (leaf.first + 1) / 2;
  }
  for (size_t i = 0; i < leaves.size(); ++i)
    lengths[leaves[i].second] = static_cast<uint8_t>(depth[i]);
  return -1;
}

// Lengths 2, 1, 3, 3 give the codes 10, 0, 110, 111. No length may exceed kMaxCodeBits.
std::vector<uint16_t> MakeCodes(const std::vector<uint8_t>& lengths) {
  uint16_t count[kMaxCodeBits + 2] = {};
  for (const uint8_t l : lengths) ++count[l];
  count[0] = 0;
  uint32_t next[kMaxCodeBits + 2] = {};
  uint32_t code = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<uint16_t> codes(lengths.size(), 0);
  for (size_t i = 0; i < lengths.size(); ++i)
    if (lengths[i]) codes[i] = static_cast<uint16_t>(next[lengths[i]]++);
  return codes;
}

bool THuffmanDecoder::Build(const uint8_t* lengths, int count) {
  // Clears an earlier SetSingle, which would otherwise keep overriding the new tables in Decode.
  single_ = -1;
  std::fill(std::begin(counts_), std::end(counts_), 0);
  for (int i = 0; i < count; ++i) {
    if (lengths[i] > kMaxCodeBits) return false;
    ++counts_[lengths[i]];
  }
  counts_[0] = 0;
  // Over-filled code space: more codes than bit patterns at some length.
  int32_t left = 1;
  // left counts the bit patterns still free at each length. Three codes of length 1 give 2 - 3 =
  // -1 and are refused.
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    left = left * 2 - counts_[len];
    if (left < 0) return false;
  }
  uint16_t offsets[kMaxCodeBits + 2] = {};
  for (int len = 1; len <= kMaxCodeBits; ++len) offsets[len + 1] = offsets[len] + counts_[len];
  sorted_.assign(offsets[kMaxCodeBits + 1], 0);
  for (int i = 0; i < count; ++i)
    if (lengths[i]) sorted_[offsets[lengths[i]]++] = static_cast<uint16_t>(i);

  fast_.assign(1u << kFastBits, 0);
  uint32_t code = 0;
  size_t index = 0;
  for (int len = 1; len <= kFastBits; ++len) {
    // A short code fills every slot that begins with it: code 10 takes the 256 slots from 512 to
    // 767. The length is at least 1, so an entry for symbol 0 is still not 0.
    for (int k = 0; k < counts_[len]; ++k, ++code) {
      const uint32_t entry = (static_cast<uint32_t>(sorted_[index++]) << 5) | len;
      const uint32_t first = code << (kFastBits - len);
      for (uint32_t j = 0; j < (1u << (kFastBits - len)); ++j) fast_[first + j] = entry;
    }
    code <<= 1;
  }
  return true;
}

void THuffmanDecoder::SetSingle(int symbol) {
  single_ = symbol;
}

int THuffmanDecoder::Decode(TBitReader& in) const {
  if (single_ >= 0) return single_;
  const uint32_t entry = fast_[in.Peek(kFastBits)];
  if (entry != 0) {
    in.Skip(static_cast<int>(entry & 31));
    return static_cast<int>(entry >> 5);
  }
  // Longer code: walk the lengths one bit at a time.
  const uint32_t bits = in.Peek(kMaxCodeBits);
  int32_t code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    code |= static_cast<int32_t>((bits >> (kMaxCodeBits - len)) & 1);
    const int32_t n = counts_[len];
    // first is the lowest code of this length and index its place in sorted_. With lengths 2, 1,
    // 3, 3, the bits 110 reach first = 6 and index = 2, which is symbol 2.
    if (code - first < n) {
      in.Skip(len);
      return sorted_[index + code - first];
    }
    index += n;
    first = (first + n) << 1;
    code <<= 1;
  }
  return -1;
}

}  // namespace tessary::lzh
