#include "engine/support/MD5.h"

#include <algorithm>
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

// ---- several messages of one length side by side, one per vector lane ----

// The steps above on vectors of N words: lane j follows message j. Only the vector width
// differs between the instruction sets, each of which compiles its own copy.
template <int Round, class V>
[[gnu::always_inline]] inline void LaneStep(V& a, const V& b, const V& c, const V& d, const V& x,
                                            uint32_t k, int s) {
  V Sum = a + k + x;
  if constexpr (Round == 0) Sum += d ^ (b & (c ^ d));
  if constexpr (Round == 1) Sum += (c & ~d) | (b & d);
  if constexpr (Round == 2) Sum += b ^ c ^ d;
  if constexpr (Round == 3) Sum += c ^ (b | ~d);
  a = b + ((Sum << s) | (Sum >> (32 - s)));
}

template <int Round, class V>
[[gnu::always_inline]] inline void LaneRound(V& a, V& b, V& c, V& d, const V* x,
                                             const int (&s)[4]) {
  constexpr int Start = Round == 0 ? 0 : Round == 1 ? 1 : Round == 2 ? 5 : 0;
  constexpr int Delta = Round == 0 ? 1 : Round == 1 ? 5 : Round == 2 ? 3 : 7;
#pragma GCC unroll 4
  for (int k = 0; k < 16; k += 4) {
    const int First = 16 * Round + k;
    LaneStep<Round>(a, b, c, d, x[(Start + Delta * k) % 16], kSine[First], s[0]);
    LaneStep<Round>(d, a, b, c, x[(Start + Delta * (k + 1)) % 16], kSine[First + 1], s[1]);
    LaneStep<Round>(c, d, a, b, x[(Start + Delta * (k + 2)) % 16], kSine[First + 2], s[2]);
    LaneStep<Round>(b, c, d, a, x[(Start + Delta * (k + 3)) % 16], kSine[First + 3], s[3]);
  }
}

// What the messages of one length share: how many blocks they fill, how far the message goes
// into the last blocks, and the padding after it (the 0x80 after
// the message, zeros, the length in bits in the last eight bytes), one constant for all lanes.
struct TLanePlan {
  size_t Length = 0;
  size_t Blocks = 0;
  size_t Full = 0;        // blocks of message words alone
  uint8_t Whole[2] = {};  // whole message words of each last block
  uint8_t Part[2] = {};   // message bytes in the word after them
  uint32_t Padding[2][16] = {};

  explicit TLanePlan(size_t MessageLength) : Length(MessageLength) {
    Blocks = (Length + 8) / 64 + 1;
    Full = Length / 64;
    const uint64_t Bits = uint64_t(Length) * 8;
    for (size_t Block = Full; Block < Blocks; ++Block)
      for (size_t i = 0; i < 16; ++i) {
        const size_t At = 64 * Block + 4 * i;
        const size_t Left = At < Length ? Length - At : 0;
        uint32_t Pad = At <= Length && Left < 4 ? 0x80u << (8 * Left) : 0;
        if (Block + 1 == Blocks && i == 14) Pad |= uint32_t(Bits);
        if (Block + 1 == Blocks && i == 15) Pad |= uint32_t(Bits >> 32);
        if (Left >= 4) Whole[Block - Full] = uint8_t(i + 1);
        if (Left > 0 && Left < 4) Part[Block - Full] = uint8_t(Left);
        Padding[Block - Full][i] = Pad;
      }
  }
};

// N messages of Plan.Length bytes. Word i of every message's block loads as one vector: the
// words are laid out word by word, lane by lane.
template <class V, size_t N>
[[gnu::always_inline]] inline void HashLanes(const void* const* Bytes, const TLanePlan& Plan,
                                             TMD5Digest* Digests) {
  const uint8_t* Message[N];
  for (size_t j = 0; j < N; ++j) Message[j] = static_cast<const uint8_t*>(Bytes[j]);
  V a = V{} + 0x67452301u, b = V{} + 0xefcdab89u, c = V{} + 0x98badcfeu, d = V{} + 0x10325476u;
  static constexpr int S[4][4] = {
      {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  for (size_t Block = 0; Block < Plan.Blocks; ++Block) {
    alignas(64) uint32_t Words[16][N];
    // The message's whole words, then a word it ends within, then padding alone. Lanes are an
    // x86 matter: the words are little-endian as they stand.
    const size_t Tail = Block < Plan.Full ? 0 : Block - Plan.Full;
    const size_t Whole = Block < Plan.Full ? 16 : Plan.Whole[Tail];
    for (size_t j = 0; j < N; ++j) {
      const uint8_t* p = Message[j] + 64 * Block;
#pragma GCC unroll 16
      for (size_t i = 0; i < 16; ++i)
        if (i < Whole) std::memcpy(&Words[i][j], p + 4 * i, 4);
    }
    if (Whole < 16) {
      const uint32_t* Padding = Plan.Padding[Tail];
      size_t i = Whole;
      if (const size_t Part = Plan.Part[Tail]) {
        for (size_t j = 0; j < N; ++j) {
          uint32_t w = 0;
          std::memcpy(&w, Message[j] + 64 * Block + 4 * i, Part);
          Words[i][j] = w | Padding[i];
        }
        ++i;
      }
      for (; i < 16; ++i)
        for (size_t j = 0; j < N; ++j) Words[i][j] = Padding[i];
    }
    V x[16];
    std::memcpy(x, Words, sizeof x);
    const V a0 = a, b0 = b, c0 = c, d0 = d;
    LaneRound<0>(a, b, c, d, x, S[0]);
    LaneRound<1>(a, b, c, d, x, S[1]);
    LaneRound<2>(a, b, c, d, x, S[2]);
    LaneRound<3>(a, b, c, d, x, S[3]);
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  alignas(64) uint32_t State[4][N];
  std::memcpy(State[0], &a, sizeof a);
  std::memcpy(State[1], &b, sizeof b);
  std::memcpy(State[2], &c, sizeof c);
  std::memcpy(State[3], &d, sizeof d);
  for (size_t j = 0; j < N; ++j) {
    const uint32_t Words[4] = {State[0][j], State[1][j], State[2][j], State[3][j]};
    std::memcpy(Digests[j].data(), Words, sizeof Words);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PELDAN_MD5_LANES 1
typedef uint32_t TLanes4 __attribute__((vector_size(16)));
typedef uint32_t TLanes8 __attribute__((vector_size(32)));
typedef uint32_t TLanes16 __attribute__((vector_size(64)));

// SSE2 is part of every x86-64 processor.
void HashLanes4(const void* const* Bytes, const TLanePlan& Plan, TMD5Digest* Digests) {
  HashLanes<TLanes4, 4>(Bytes, Plan, Digests);
}
__attribute__((target("avx2"))) void HashLanes8(const void* const* Bytes, const TLanePlan& Plan,
                                                TMD5Digest* Digests) {
  HashLanes<TLanes8, 8>(Bytes, Plan, Digests);
}
__attribute__((target("avx512f"))) void HashLanes16(const void* const* Bytes, const TLanePlan& Plan,
                                                    TMD5Digest* Digests) {
  HashLanes<TLanes16, 16>(Bytes, Plan, Digests);
}

// The widest lanes the processor (and the system, which saves their registers) offers.
size_t WidestLanes() {
  static const size_t Lanes = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return size_t(16);
    if (__builtin_cpu_supports("avx2")) return size_t(8);
    return size_t(4);
  }();
  return Lanes;
}
#endif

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

void MD5OfBuffers(const void* const* Bytes, size_t Count, size_t Length, TMD5Digest* Digests) {
#ifdef PELDAN_MD5_LANES
  const size_t Widest = WidestLanes();
  const TLanePlan Plan(Length);
  while (Count >= 2) {
    // The widest group that the messages fill; two or three left take four lanes, the spare
    // ones hashing the last message again.
    if (Count >= 16 && Widest >= 16) {
      HashLanes16(Bytes, Plan, Digests);
      Bytes += 16, Digests += 16, Count -= 16;
    } else if (Count >= 8 && Widest >= 8) {
      HashLanes8(Bytes, Plan, Digests);
      Bytes += 8, Digests += 8, Count -= 8;
    } else if (Count >= 4) {
      HashLanes4(Bytes, Plan, Digests);
      Bytes += 4, Digests += 4, Count -= 4;
    } else {
      const void* Group[4] = {Bytes[0], Bytes[1], Bytes[Count - 1], Bytes[Count - 1]};
      TMD5Digest Out[4];
      HashLanes4(Group, Plan, Out);
      for (size_t j = 0; j < Count; ++j) Digests[j] = Out[j];
      Bytes += Count, Digests += Count, Count = 0;
    }
  }
#endif
  for (size_t j = 0; j < Count; ++j) MD5OfBuffer(Bytes[j], Length, Digests[j]);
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
