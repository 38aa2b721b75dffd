#pragma once
// Where each key field of the active index lies, in the record and in the key, read once when
// the index is selected so that building and comparing keys never look a definition up.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/storage/IndexDefinition.h"

namespace peldan {

struct TKeyField {
  uint16_t FieldNo = 0;
  uint16_t RecordOffset = 0;  // of the null byte; system fields have none
  uint16_t KeyOffset = 0;     // of the null byte in the key
  uint16_t KeySize = 0;       // value bytes after the null byte
  uint16_t PhysicalSize = 0;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  bool Descending = false;
  bool SystemField = false;
  // Compared under the locale (single-byte String fields); wide texts compare byte-wise.
  bool Collated = false;
};

// The big-endian value of the word at P: words so read order as their bytes do.
template <class T>
[[gnu::always_inline]] inline T BigEndianWord(const uint8_t* P) {
  T V;
  std::memcpy(&V, P, sizeof V);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(T) == 8)
      V = __builtin_bswap64(V);
    else
      V = __builtin_bswap32(V);
  }
  return V;
}

// Memcmp's sign over N bytes, sizeof(T) to twice that, as two overlapping words: where the
// first words agree, so do the bytes they share with the last.
template <class T>
[[gnu::always_inline]] inline int CompareOverlappingWords(const uint8_t* A, const uint8_t* B,
                                                          uint32_t N) {
  T X = BigEndianWord<T>(A), Y = BigEndianWord<T>(B);
  if (X == Y) {
    X = BigEndianWord<T>(A + N - sizeof(T));
    Y = BigEndianWord<T>(B + N - sizeof(T));
  }
  return X < Y ? -1 : X > Y ? 1 : 0;
}

// Memcmp's sign over N bytes. Keys of a few numbers (4 to 16 bytes) are compared as two
// overlapping big-endian words each, with no call: a key search or a join's walk over a leaf
// compares every key it passes.
inline int CompareKeyBytes(const uint8_t* A, const uint8_t* B, uint32_t N) {
  if (N >= 8 && N <= 16) return CompareOverlappingWords<uint64_t>(A, B, N);
  if (N >= 4 && N < 8) return CompareOverlappingWords<uint32_t>(A, B, N);
  const int C = std::memcmp(A, B, N);
  return C < 0 ? -1 : C > 0 ? 1 : 0;
}

struct TKeyLayout {
  bool Loaded = false;
  bool Text = false;
  bool Unique = true;
  bool CaseInsensitive = false;
  // With neither, one memcmp gives the field walk's answer.
  bool HasDescending = false;
  bool HasCollated = false;
  uint8_t Count = 0;
  // Fields and suffix; the active key length.
  uint16_t KeyLength = 0;
  // Bytes before the suffix.
  uint16_t FieldsLength = 0;
  // Entries past Count stay zero, so that a reset clears only the few in use: an append selects
  // each index in turn and would otherwise clear and copy the whole array every time.
  std::array<TKeyField, kMaxIndexFields> Fields{};

  // One memcmp over the key bytes gives the order: no text key, no descending field, and no
  // field compared under a locale other than byte order.
  bool PlainOrder(uint32_t LocaleID) const {
    return Loaded && !Text && !HasDescending && !(HasCollated && LocaleID != 0);
  }

  void Reset() {
    for (uint32_t J = 0; J < Count; ++J) Fields[J] = TKeyField{};
    Loaded = Text = HasDescending = HasCollated = CaseInsensitive = false;
    Unique = true;
    Count = 0;
    KeyLength = FieldsLength = 0;
  }
};

}  // namespace peldan
