#include "engine/support/MD5.h"

#include <cstring>

namespace peldan {

namespace {

// floor(|sin(i + 1)| * 2^32)
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

inline uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// One step of a round: F is the round's mixing function. Each step waits for the one before,
// whose result is b: the sum is grouped so that only F's share of b comes after it.
template <class F>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k, int s,
                 F f) {
  a = b + Rotl(f(b, c, d, a + k + x), s);
}

// The 16 steps of a round from step First: step First + k takes word (Start + Delta * k) % 16.
// Inlined with constant arguments, so that every index, constant and shift is fixed at compile
// time; records are hashed on each write.
template <class F>
[[gnu::always_inline]] inline void Round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d,
                                         const uint32_t x[16], int First, int Start, int Delta,
                                         const int (&s)[4], F f) {
#pragma GCC unroll 4
  for (int k = 0; k < 16; k += 4) {
    Step(a, b, c, d, x[(Start + Delta * k) % 16], kSine[First + k], s[0], f);
    Step(d, a, b, c, x[(Start + Delta * (k + 1)) % 16], kSine[First + k + 1], s[1], f);
    Step(c, d, a, b, x[(Start + Delta * (k + 2)) % 16], kSine[First + k + 2], s[2], f);
    Step(b, c, d, a, x[(Start + Delta * (k + 3)) % 16], kSine[First + k + 3], s[3], f);
  }
}

void Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  static constexpr int S1[4] = {7, 12, 17, 22}, S2[4] = {5, 9, 14, 20}, S3[4] = {4, 11, 16, 23},
                       S4[4] = {6, 10, 15, 21};
  // Each mixing function adds itself to Sum, the step's terms known before b. G's two halves
  // share no bit, so that its OR is a sum, and the half without b joins Sum first.
  Round(a, b, c, d, x, 0, 0, 1, S1,
        [](uint32_t b, uint32_t c, uint32_t d, uint32_t Sum) { return Sum + (d ^ (b & (c ^ d))); });
  Round(a, b, c, d, x, 16, 1, 5, S2, [](uint32_t b, uint32_t c, uint32_t d, uint32_t Sum) {
    return (Sum + (c & ~d)) + (b & d);
  });
  Round(a, b, c, d, x, 32, 5, 3, S3,
        [](uint32_t b, uint32_t c, uint32_t d, uint32_t Sum) { return Sum + (b ^ (c ^ d)); });
  Round(a, b, c, d, x, 48, 0, 7, S4,
        [](uint32_t b, uint32_t c, uint32_t d, uint32_t Sum) { return Sum + (c ^ (b | ~d)); });
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void MD5Init(TMD5Context& context) {
  std::memset(&context, 0, sizeof context);
  context.State[0] = 0x67452301;
  context.State[1] = 0xefcdab89;
  context.State[2] = 0x98badcfe;
  context.State[3] = 0x10325476;
}

void MD5Update(TMD5Context& context, const void* bytes, size_t count) {
  if (count == 0) return;
  const auto* in = static_cast<const uint8_t*>(bytes);
  size_t used = (context.Count[0] >> 3) & 63;
  const uint64_t bits = (uint64_t(context.Count[1]) << 32 | context.Count[0]) + uint64_t(count) * 8;
  context.Count[0] = uint32_t(bits);
  context.Count[1] = uint32_t(bits >> 32);
  if (used != 0) {
    const size_t take = count < 64 - used ? count : 64 - used;
    std::memcpy(context.Buffer + used, in, take);
    in += take;
    count -= take;
    used += take;
    if (used < 64) return;
    Transform(context.State, context.Buffer);
  }
  for (; count >= 64; in += 64, count -= 64) Transform(context.State, in);
  if (count != 0) std::memcpy(context.Buffer, in, count);
}

void MD5Final(TMD5Digest& digest, TMD5Context& context) {
  uint8_t length[8];
  StoreLE32(length, context.Count[0]);
  StoreLE32(length + 4, context.Count[1]);
  const size_t used = (context.Count[0] >> 3) & 63;
  static const uint8_t kPadding[64] = {0x80};
  MD5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  MD5Update(context, length, 8);
  for (int i = 0; i < 4; ++i) StoreLE32(digest.data() + 4 * i, context.State[i]);
  std::memset(&context, 0, sizeof context);
}

void MD5OfBuffer(const void* bytes, size_t count, TMD5Digest& digest) {
  if (count < 56) {
    // Bytes, padding and length in one block: a short record hashes with one transform.
    uint8_t block[64] = {};
    if (count) std::memcpy(block, bytes, count);
    block[count] = 0x80;
    const uint64_t bits = uint64_t(count) * 8;
    StoreLE32(block + 56, uint32_t(bits));
    StoreLE32(block + 60, uint32_t(bits >> 32));
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    Transform(state, block);
    for (int i = 0; i < 4; ++i) StoreLE32(digest.data() + 4 * i, state[i]);
    return;
  }
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, bytes, count);
  MD5Final(digest, context);
}

void MD5OfString(std::string_view text, TMD5Digest& digest) {
  MD5OfBuffer(text.data(), text.size(), digest);
}

bool DigestsEqual(const TMD5Digest& a, const TMD5Digest& b) {
  for (int i = 0; i < 16; i += 4)
    if (LoadLE32(a.data() + i) != LoadLE32(b.data() + i)) return false;
  return true;
}

void XorBytes(const void* a, const void* b, void* out, size_t count) {
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  auto* po = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < count; ++i) po[i] = pa[i] ^ pb[i];
}

}  // namespace peldan
