#include "engine/storage/RecordBytes.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace peldan::record_bytes {

namespace {

#if defined(__x86_64__)
#define PELDAN_CRC_TARGET __attribute__((target("pclmul,sse4.1")))

PELDAN_CRC_TARGET inline __m128i Load(const uint8_t* At) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(At));
}

// X moved on by the distance K holds the constants for.
PELDAN_CRC_TARGET inline __m128i Fold(__m128i X, __m128i K) {
  return _mm_xor_si128(_mm_clmulepi64_si128(X, K, 0x00), _mm_clmulepi64_si128(X, K, 0x11));
}

// The same CRC-32 as zlib's, sixteen bytes at a time by carry-less multiplication: the journal
// sums every before-image of a commit, and zlib's table walk cost more than writing them.
// Count is at least 64 and a multiple of 16; C is the running remainder, not inverted.
PELDAN_CRC_TARGET uint32_t FoldCrc(uint32_t C, const uint8_t* P, size_t Count) {
  const __m128i Fold4 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i Fold1 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i Fold32 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i Barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i Low32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i X0 = _mm_xor_si128(Load(P), _mm_cvtsi32_si128(int(C)));
  __m128i X1 = Load(P + 16), X2 = Load(P + 32), X3 = Load(P + 48);
  P += 64;
  Count -= 64;
  for (; Count >= 64; P += 64, Count -= 64) {
    X0 = _mm_xor_si128(Fold(X0, Fold4), Load(P));
    X1 = _mm_xor_si128(Fold(X1, Fold4), Load(P + 16));
    X2 = _mm_xor_si128(Fold(X2, Fold4), Load(P + 32));
    X3 = _mm_xor_si128(Fold(X3, Fold4), Load(P + 48));
  }
  __m128i X = _mm_xor_si128(Fold(X0, Fold1), X1);
  X = _mm_xor_si128(Fold(X, Fold1), X2);
  X = _mm_xor_si128(Fold(X, Fold1), X3);
  for (; Count >= 16; P += 16, Count -= 16) X = _mm_xor_si128(Fold(X, Fold1), Load(P));
  // 128 bits to 64, then to 32, then the Barrett reduction to the remainder.
  X = _mm_xor_si128(_mm_srli_si128(X, 8), _mm_clmulepi64_si128(Fold1, X, 0x01));
  const __m128i High = _mm_srli_si128(X, 4);
  X = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(X, Low32), Fold32, 0x00), High);
  const __m128i Whole = X;
  X = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(X, Low32), Barrett, 0x10), Low32);
  X = _mm_xor_si128(_mm_clmulepi64_si128(X, Barrett, 0x00), Whole);
  return uint32_t(_mm_extract_epi32(X, 1));
}

bool CanFold() {
  static const bool Can = [] {
    __builtin_cpu_init();  // so that a sum taken during static start-up still sees the features
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return Can;
}
#endif

}  // namespace

uint32_t Crc(const uint8_t* Bytes, size_t Count, uint32_t C) {
#if defined(__x86_64__)
  if (Count >= 64 && CanFold()) {
    const size_t Folded = Count & ~size_t(15);
    C = ~FoldCrc(~C, Bytes, Folded);
    Bytes += Folded;
    Count -= Folded;
  }
#endif
  return uint32_t(crc32_z(C, Bytes, Count));
}

}  // namespace peldan::record_bytes
