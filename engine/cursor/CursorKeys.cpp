// Keys of the active index: where the key fields lie, building a key from a record, comparing
// two keys (whole or on a prefix), and finding an index for a set of fields.
#include <algorithm>
#include <cstring>

#include "engine/cursor/DataCursor.h"
#include "engine/support/CodePage.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Keys.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

// Value bytes of a key field: the physical size, 8 for BCD.
uint16_t FieldKeySize(const TFieldDefinition& D) {
  return D.DataType == dtBcd ? 8 : D.PhysicalSize;
}

// Bytes an encoder reads from the record; 0 when the type copies its physical size.
uint16_t FixedValueSize(uint8_t Type) {
  return uint16_t(FixedDataTypeSize(Type));
}

template <typename T>
T Load(const uint8_t* P) {
  T V;
  std::memcpy(&V, P, sizeof V);
  return V;
}

// EncodeIntegerKey's bytes, inline: every key built for a write encodes a number or two, and a
// key of a non-unique index ends in its record number.
[[gnu::always_inline]] inline void PutIntegerKey(int32_t Value, uint8_t* Key) {
  const uint32_t U = uint32_t(Value) ^ 0x80000000u;
  Key[0] = uint8_t(U >> 24);
  Key[1] = uint8_t(U >> 16);
  Key[2] = uint8_t(U >> 8);
  Key[3] = uint8_t(U);
}

// The order-preserving bytes of one value, written after the key field's null byte into a
// zeroed area of KeySize bytes.
void FieldToKey(const TKeyField& F, const uint8_t* Value, uint8_t* Key, uint32_t Locale,
                bool UpperCase) {
  switch (F.DataType) {
    case dtString: {
      if (F.SubType == stWideChar) {
        std::memcpy(Key, Value, F.KeySize);
        // Wide texts fold the ASCII letters of their 16-bit units only.
        if (UpperCase)
          for (size_t I = 0; I + 1 < F.KeySize; I += 2)
            if (Key[I + 1] == 0 && Key[I] >= 'a' && Key[I] <= 'z') Key[I] -= 'a' - 'A';
        break;
      }
      // The area always keeps its last byte zero, so the text stays terminated.
      const size_t Length = strnlen(reinterpret_cast<const char*>(Value), F.KeySize - 1u);
      std::memcpy(Key, Value, Length);
      if (UpperCase) LocaleUpperCase(Locale, reinterpret_cast<char*>(Key));
      break;
    }
    case dtDate:
    case dtInteger:
    case dtTime:
      PutIntegerKey(Load<int32_t>(Value), Key);
      break;
    case dtBoolean:
    case dtWord:
      EncodeWordKey(Load<uint16_t>(Value), Key);
      break;
    case dtSmallInt:
      EncodeSmallIntKey(Load<int16_t>(Value), Key);
      break;
    case dtFloat:
    case dtTimestamp:
      EncodeFloatKey(Load<double>(Value), Key);
      break;
    case dtBcd:
      EncodeBcdKey(BcdToCurrency(Load<TBcd>(Value)), Key);
      break;
    case dtLargeInt:
      EncodeLargeIntKey(Load<int64_t>(Value), Key);
      break;
    default:
      std::memcpy(Key, Value, F.KeySize);
      break;
  }
}

int Sign(int V) {
  return V < 0 ? -1 : V > 0 ? 1 : 0;
}

// Two texts of at most M bytes under a locale. Leading characters the texts share decide
// nothing (same weight, same case), so collation starts at the first character that differs.
int CompareCollatedPrefix(uint32_t Locale, const uint8_t* A, const uint8_t* B, uint32_t M) {
  constexpr uint64_t Ones = 0x0101010101010101ULL, Highs = 0x8080808080808080ULL;
  uint32_t Same = 0;
  // Eight bytes at a time while they agree and hold no terminating zero.
  for (uint64_t X, Y; Same + 8 <= M; Same += 8) {
    std::memcpy(&X, A + Same, 8);
    std::memcpy(&Y, B + Same, 8);
    if (X != Y || ((X - Ones) & ~X & Highs) != 0) break;
  }
  while (Same < M && A[Same] == B[Same]) {
    if (A[Same] == 0) return 0;
    ++Same;
  }
  if (Same == M) return 0;
  // Back to the start of the character that holds the first difference: the bytes before it
  // that can only lead pair up from a character start, so an odd run ends in a lead byte.
  uint32_t Run = 0;
  while (Run < Same && IsLeadByte(A[Same - 1 - Run])) ++Run;
  const uint32_t Start = Same - (Run % 2);
  return Sign(LocaleCompareStrings(Locale, reinterpret_cast<const char*>(A) + Start,
                                   reinterpret_cast<const char*>(B) + Start, M - Start, false));
}

}  // namespace

// ---- layout ----

void TDataCursor::LoadKeyLayout() {
  TKeyLayout& L = KeyLayout;
  L.Reset();
  if (ActiveIndex == NaturalOrderIndex || ActiveIndex == NoIndexSelected) return;
  const TIndexDefinition& D = ActiveIndexInfo();
  L.Unique = D.Unique();
  L.CaseInsensitive = D.CaseInsensitive() != 0;
  if (ActiveIndex == kTextIndexSlot) {
    L.Text = true;
    L.HasCollated = true;
    L.KeyLength = uint16_t(kTextIndexKeyLength);
    L.FieldsLength = uint16_t(kTextIndexKeyLength - kKeySuffixLength);
    L.Loaded = true;
    return;
  }
  const uint32_t Count = D.FieldCount();
  if (Count < 1 || Count > uint32_t(kMaxIndexFields)) {
    L.Reset();
    RaiseError(PELDAN_INDEXCORRUPT);
  }
  const uint32_t RecordLength = Table ? Table->GetRecordSize() : RecordSize;
  // Counted before the walk, so that a reset after a damaged definition clears what it wrote.
  L.Count = uint8_t(Count);
  try {
    uint32_t Offset = 0;
    for (uint32_t J = 1; J <= Count; ++J) {
      const TFieldDefinition& FD = *GetTableFieldDefinition(D.FieldNumber(int(J)));
      TKeyField& F = L.Fields[J - 1];
      F.FieldNo = FD.FieldNo;
      F.SystemField = FD.FieldNo == RecordIDFieldNo || FD.FieldNo == RecordHashFieldNo;
      F.RecordOffset = FD.Offset;
      F.PhysicalSize = FD.PhysicalSize;
      F.DataType = FD.DataType;
      F.SubType = FD.SubType;
      F.KeySize = FieldKeySize(FD);
      F.KeyOffset = uint16_t(Offset);
      F.Descending = D.FieldFlag(int(J)) != 0;
      F.Collated = FD.DataType == dtString && FD.SubType != stWideChar;
      // A definition that would read past the record or write past the key is a damaged one.
      const uint32_t ValueStart = FD.Offset + (F.SystemField ? 0u : 1u);
      const uint32_t Fixed = FixedValueSize(FD.DataType);
      if ((Fixed && FD.PhysicalSize != Fixed) || F.KeySize == 0 ||
          ValueStart + FD.PhysicalSize > RecordLength)
        RaiseError(PELDAN_INDEXCORRUPT);
      L.HasDescending |= F.Descending;
      L.HasCollated |= F.Collated;
      Offset += F.KeySize + 1u;
      if (Offset > kMaxKeyLength) RaiseError(PELDAN_INDEXCORRUPT);
    }
    L.FieldsLength = uint16_t(Offset);
    L.KeyLength = uint16_t(Offset + (L.Unique ? 0 : kKeySuffixLength));
    if (L.KeyLength != ActiveKeyLength) RaiseError(PELDAN_INDEXCORRUPT);
  } catch (...) {
    L.Reset();
    throw;
  }
  L.Loaded = true;
}

// ---- building ----

void TDataCursor::BuildKey(const uint8_t* Record, uint8_t* Key) {
  const TKeyLayout& L = KeyLayout;
  // Full-text keys come from words, never from a record as a whole.
  if (L.Text) RaiseError(PELDAN_INVALIDKEY, {}, kTextIndexName);
  std::memset(Key, 0, L.KeyLength);
  for (uint32_t J = 0; J < L.Count; ++J) {
    const TKeyField& F = L.Fields[J];
    uint8_t* Area = Key + F.KeyOffset;
    const uint8_t* Field = Record + F.RecordOffset;
    if (F.SystemField) {
      Area[0] = 1;
      FieldToKey(F, Field, Area + 1, LocaleID, false);
    } else if (Field[0] != 0) {
      Area[0] = 1;
      // The commonest key field without the call.
      if (F.DataType == dtInteger)
        PutIntegerKey(Load<int32_t>(Field + 1), Area + 1);
      else
        FieldToKey(F, Field + 1, Area + 1, LocaleID, L.CaseInsensitive);
    }
  }
  if (!L.Unique) PutIntegerKey(int32_t(GetRecordID(Record)), Key + L.FieldsLength);
}

void TDataCursor::BuildTextKey(uint16_t FieldNo, std::string_view Word, uint32_t RecordID,
                               uint8_t* Key) const {
  constexpr size_t WordSize = 61;
  std::memset(Key, 0, kTextIndexKeyLength);
  Key[0] = 1;
  EncodeWordKey(FieldNo, Key + 1);
  Word = Word.substr(0, std::min(Word.find('\0'), Word.size()));
  const size_t Length = CutToByteWidth(Word, WordSize);
  std::memcpy(Key + 3, Word.data(), Length);
  // Byte 64 is still zero here and ends a word that fills its 61 bytes.
  LocaleUpperCase(LocaleID, reinterpret_cast<char*>(Key + 3));
  EncodeIntegerKey(int32_t(RecordID), Key + 3 + WordSize);
}

// ---- comparing ----

int TDataCursor::CompareKeys(const uint8_t* A, const uint8_t* B, uint32_t Length) const {
  const TKeyLayout& L = KeyLayout;
  if (!L.Loaded) return CompareBytes(A, B, uint16_t(std::min<uint32_t>(Length, 65535)));
  if (L.Text || L.HasDescending || (L.HasCollated && LocaleID != 0))
    return CompareKeyFields(A, B, Length);
  return CompareKeyBytes(A, B, std::min<uint32_t>(Length, L.KeyLength));
}

int TDataCursor::CompareKeyFields(const uint8_t* A, const uint8_t* B, uint32_t Length) const {
  const TKeyLayout& L = KeyLayout;
  if (!L.Loaded) return CompareBytes(A, B, uint16_t(std::min<uint32_t>(Length, 65535)));
  if (L.Text) {
    // The whole key always takes part.
    if (const int C = CompareBytes(A, B, 3)) return C;
    const int C = Sign(LocaleCompareStrings(LocaleID, reinterpret_cast<const char*>(A + 3),
                                            reinterpret_cast<const char*>(B + 3), 61, false));
    if (C) return C;
    return CompareBytes(A + 64, B + 64, 4);
  }
  const uint32_t N = std::min<uint32_t>(Length, L.KeyLength);
  uint32_t Offset = 0;
  for (uint32_t J = 0; J < L.Count && Offset < N; ++J) {
    const TKeyField& F = L.Fields[J];
    if (F.Collated && LocaleID != 0) {
      if (const int C = CompareBytes(A + Offset, B + Offset, 1, F.Descending)) return C;
      const uint32_t M = std::min<uint32_t>(F.KeySize, N - Offset - 1);
      if (int C = CompareCollatedPrefix(LocaleID, A + Offset + 1, B + Offset + 1, M)) {
        return F.Descending ? -C : C;
      }
      Offset += M + 1;
      continue;
    }
    const uint32_t M = std::min<uint32_t>(F.KeySize + 1u, N - Offset);
    if (const int C = std::memcmp(A + Offset, B + Offset, M))
      return F.Descending ? -Sign(C) : Sign(C);
    Offset += M;
  }
  if (Offset < N) return Sign(std::memcmp(A + Offset, B + Offset, N - Offset));
  return 0;
}

bool TDataCursor::RecordMatchesKey(const uint8_t* Key, uint32_t Length) {
  if (!CurrentRecord || !KeyLayout.Loaded || KeyLayout.Text) return false;
  std::array<uint8_t, RangeKeySize> Own;
  BuildKey(CurrentRecord->Data(), Own.data());
  return std::memcmp(Own.data(), Key, std::min<uint32_t>(Length, KeyLayout.KeyLength)) == 0;
}

// ---- choosing an index ----

bool TDataCursor::IndexFieldsMatch(const TIndexDefinition& Wanted,
                                   const TIndexDefinition& Candidate, bool CompareDescending,
                                   bool AllowMoreFields) const {
  if (!AllowMoreFields && Wanted.FieldCount() != Candidate.FieldCount()) return false;
  int Count = 0;
  while (Count < kMaxIndexFields && Wanted.FieldNumber(Count + 1) != 0) ++Count;
  if (CompareDescending) {
    if (Wanted.Descending() != Candidate.Descending()) return false;
    for (int J = 1; J <= Count; ++J)
      if (Wanted.FieldFlag(J) != Candidate.FieldFlag(J)) return false;
  }
  bool HasString = false;
  for (int J = 1; J <= Count && !HasString; ++J) {
    const uint16_t No = Wanted.FieldNumber(J);
    HasString = Table && No >= 1 && No <= Table->GetFieldCount() &&
                Table->GetFieldDefinition(No)->DataType == dtString;
  }
  if (HasString && Wanted.CaseInsensitive() != Candidate.CaseInsensitive()) return false;
  for (int J = 1; J <= Count; ++J)
    if (Wanted.FieldNumber(J) != Candidate.FieldNumber(J)) return false;
  return true;
}

bool TDataCursor::FindIndexForFields(uint32_t Count, const uint16_t* FieldNos,
                                     bool CompareDescending, bool CaseInsensitive,
                                     uint32_t& IndexNo) const {
  if (!Table || Count == 0 || Count > uint32_t(kMaxIndexFields)) return false;
  TIndexDefinition Wanted;
  Wanted.SetFieldCount(uint8_t(Count));
  Wanted.SetCaseInsensitive(CaseInsensitive ? 1 : 0);
  for (uint32_t J = 1; J <= Count; ++J) Wanted.SetFieldNumber(int(J), FieldNos[J - 1]);
  const int Last = std::min<int>(Table->GetIndexCount(), kMaxSecondaryIndexes);
  for (int Slot = 0; Slot <= Last; ++Slot) {
    if (IndexFieldsMatch(Wanted, Table->GetIndexDefinition(Slot), CompareDescending, true)) {
      IndexNo = uint32_t(Slot);
      return true;
    }
  }
  return false;
}

}  // namespace peldan
