// Bounds of the active index's keys: the lowest and highest keys, partial keys padded low or
// high, the keys just after and before a key, and the characters of the locale's sort table
// these step through.
#include <algorithm>
#include <cstring>

#include "engine/cursor/DataCursor.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Strings.h"

namespace peldan {

namespace {

constexpr uint32_t TextWordStart = 3;
constexpr uint32_t TextWordEnd = 64;

}  // namespace

// ---- sort-table characters ----

uint8_t TDataCursor::CharSortIndex(uint8_t Char) const {
  for (uint32_t I = 0; I < SortTable.size(); ++I)
    if (SortTable[I] == Char) return uint8_t(I);
  return Char;
}

uint8_t TDataCursor::NextChar(uint8_t Char) const {
  const char C = char(Char);
  for (uint32_t I = CharSortIndex(Char) + 1u; I < 255; ++I) {
    const char Entry = char(SortTable[I]);
    if (CompareChars(LocaleID, &Entry, &C) != 0) return SortTable[I];
  }
  return SortTable[255];
}

uint8_t TDataCursor::PreviousChar(uint8_t Char) const {
  const char C = char(Char);
  for (int I = int(CharSortIndex(Char)) - 1; I > 0; --I) {
    const char Entry = char(SortTable[size_t(I)]);
    if (CompareChars(LocaleID, &Entry, &C) != 0) return SortTable[size_t(I)];
  }
  return SortTable[0];
}

bool TDataCursor::IsLowestChar(uint8_t Char) const {
  const char C = char(Char), Lowest = char(SortTable[0]);
  return CompareChars(LocaleID, &C, &Lowest) == 0;
}

bool TDataCursor::IsHighestChar(uint8_t Char) const {
  const char C = char(Char), Highest = char(SortTable[255]);
  return CompareChars(LocaleID, &C, &Highest) == 0;
}

// ---- where a key byte lies ----

uint8_t TDataCursor::KeyFieldTypeAt(uint32_t Offset) const {
  const TKeyLayout& L = KeyLayout;
  if (!L.Loaded || Offset >= L.FieldsLength) return 0;
  if (L.Text) return Offset < TextWordStart ? uint8_t(dtWord) : uint8_t(dtString);
  for (uint32_t J = 0; J < L.Count; ++J)
    if (Offset <= uint32_t(L.Fields[J].KeyOffset) + L.Fields[J].KeySize)
      return L.Fields[J].DataType;
  return 0;
}

bool TDataCursor::IsDescendingAt(uint32_t Offset) const {
  const TKeyLayout& L = KeyLayout;
  if (!L.Loaded || L.Text || Offset >= L.FieldsLength) return false;
  for (uint32_t J = 0; J < L.Count; ++J)
    if (Offset <= uint32_t(L.Fields[J].KeyOffset) + L.Fields[J].KeySize)
      return L.Fields[J].Descending;
  return false;
}

// ---- lowest and highest ----

namespace {

// Fills key bytes [From, KeyLength) with the bytes that sort first (High false) or last.
// NullByteAsValue: a String field's null byte takes the sort-table byte as well (padding);
// otherwise null bytes take 0 / 1 as an absent / present value (whole lowest and highest keys).
void FillKeyFrom(const TKeyLayout& L, const std::array<uint8_t, 256>& SortTable, uint8_t* Key,
                 uint32_t From, bool High, bool NullByteAsValue) {
  if (L.Text) {
    const uint8_t Edge = High ? 255 : 0;
    for (uint32_t I = From; I < TextWordStart; ++I) Key[I] = Edge;
    // A partial word keeps one more byte than its compared length says.
    const uint32_t Word = std::max(From + 2, TextWordStart);
    for (uint32_t I = Word; I < TextWordEnd; ++I) Key[I] = SortTable[High ? 255 : 0];
    for (uint32_t I = std::max(From, TextWordEnd); I < L.KeyLength; ++I) Key[I] = Edge;
    return;
  }
  for (uint32_t J = 0; J < L.Count; ++J) {
    const TKeyField& F = L.Fields[J];
    const uint32_t End = uint32_t(F.KeyOffset) + F.KeySize + 1u;
    if (From >= End) continue;
    // The byte that sorts last in this field's direction.
    const bool Last = High != F.Descending;
    const uint8_t Value = F.Collated ? SortTable[Last ? 255 : 0] : uint8_t(Last ? 255 : 0);
    uint32_t I = std::max<uint32_t>(From, F.KeyOffset);
    if (I == F.KeyOffset) {
      Key[I] = NullByteAsValue ? Value : uint8_t(Last ? 1 : 0);
      ++I;
    }
    for (; I < End; ++I) Key[I] = Value;
  }
  for (uint32_t I = std::max<uint32_t>(From, L.FieldsLength); I < L.KeyLength; ++I)
    Key[I] = High ? 255 : 0;
}

}  // namespace

void TDataCursor::LowestKey(uint8_t* Key) const {
  FillKeyFrom(KeyLayout, SortTable, Key, 0, false, false);
}

void TDataCursor::HighestKey(uint8_t* Key) const {
  FillKeyFrom(KeyLayout, SortTable, Key, 0, true, false);
}

void TDataCursor::FillLowKey(uint8_t* Key, uint32_t Length) const {
  FillKeyFrom(KeyLayout, SortTable, Key, Length, false, true);
}

void TDataCursor::FillHighKey(uint8_t* Key, uint32_t Length) const {
  FillKeyFrom(KeyLayout, SortTable, Key, Length, true, true);
}

// ---- successor and predecessor ----

namespace {

// One step of the first key field's value towards the end (Up) or the start of the index, as
// a carry in addition over the value bytes. False when the first value byte would overflow.
bool StepFirstField(const TDataCursor& C, uint8_t* Key, uint32_t Length, bool IsString, bool Up) {
  const TKeyField& F = C.KeyLayout.Fields[0];
  const uint32_t First = uint32_t(F.KeyOffset) + 1u;
  const uint32_t LastByte = uint32_t(F.KeyOffset) + F.KeySize;
  const uint32_t Start =
      IsString ? std::clamp<uint32_t>(Length == 0 ? First : Length - 1, First, LastByte) : LastByte;
  // Bytes grow in value when stepping up an ascending field or down a descending one.
  const bool Grow = Up != F.Descending;
  auto Wraps = [&](uint8_t B) {
    if (IsString) return Grow ? C.IsHighestChar(B) : C.IsLowestChar(B);
    return B == (Grow ? 255 : 0);
  };
  uint32_t P = Start + 1;
  while (P > First && Wraps(Key[P - 1])) --P;
  if (P == First) return false;
  const uint32_t Stepped = P - 1;
  const uint8_t Wrapped = IsString ? C.SortTable[Grow ? 0 : 255] : uint8_t(Grow ? 0 : 255);
  for (uint32_t I = Stepped + 1; I <= Start; ++I) Key[I] = Wrapped;
  uint8_t& B = Key[Stepped];
  if (IsString)
    B = Grow ? C.NextChar(B) : C.PreviousChar(B);
  else
    B = Grow ? uint8_t(B + 1) : uint8_t(B - 1);
  return true;
}

void StepKey(const TDataCursor& C, uint8_t* Key, const uint8_t* Reference, uint32_t Length,
             bool IsString, bool Up) {
  const TKeyLayout& L = C.KeyLayout;
  if (!L.Loaded || L.Text || L.Count == 0) return;
  const TKeyField& F = L.Fields[0];
  // Under a locale two different byte strings can sit side by side in collation order; the
  // step goes on until the key has really moved past the reference.
  const bool Strict = C.LocaleID != 0 && IsString && Reference != nullptr;
  for (uint32_t Round = 0; Round < 4 * 256; ++Round) {
    if (!StepFirstField(C, Key, Length, IsString, Up)) {
      // No further key of this length: the bound lies beyond every key of the field.
      if (IsString) {
        if (Up)
          C.FillHighKey(Key, Length);
        else
          C.FillLowKey(Key, Length);
      } else {
        const uint32_t End = std::min<uint32_t>(
            std::max<uint32_t>(Length, uint32_t(F.KeyOffset) + F.KeySize + 1u), L.KeyLength);
        const uint8_t Last = (Up != F.Descending) ? 255 : 0;
        std::memset(Key, Last, End);
      }
      return;
    }
    if (!Strict) return;
    const int Order = C.CompareKeys(Key, Reference, Length);
    if (Up ? Order > 0 : Order < 0) return;
  }
}

}  // namespace

void TDataCursor::SuccessorKey(uint8_t* Key, const uint8_t* Reference, uint32_t Length,
                               bool IsString) const {
  StepKey(*this, Key, Reference, Length, IsString, true);
}

void TDataCursor::PredecessorKey(uint8_t* Key, const uint8_t* Reference, uint32_t Length,
                                 bool IsString) const {
  StepKey(*this, Key, Reference, Length, IsString, false);
}

}  // namespace peldan
