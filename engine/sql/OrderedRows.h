// Result rows gathered in memory and written to the result table in its key order.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/support/Keys.h"

namespace peldan {

static_assert(std::endian::native == std::endian::little, "keys are encoded by byte swaps");

// Result rows gathered in memory and written in the result's key order. Row by row, an
// unindexed order put every row at a random place of the result's index, so each write read
// and rewrote some page of it; in key order the writes follow one another on the last leaf.
// Without a bound every row is held until the end: a batch written before the last row came
// would have had the later batches' rows inserted among its own, each at a random place of a
// tree growing with the result (the private result lives in memory anyway).
// Under a TOP bound only the best TOP rows are held (a heap), so the others never reach the
// table at all. Equal keys keep the order they came in, as the record identities that end the
// key would have kept them.
class TOrderedRows {
 public:
  // Bounded: only the first Bound rows in order are held (TOP); otherwise every row, written
  // out at Flush (rows that came in key order so far go out in small batches).
  TOrderedRows(TDataCursor& Result, bool Bounded, uint32_t Bound)
      : FResult(Result),
        FRowSize(Result.RecordSize),
        FKeySize(Result.ActiveKeyLength),
        FBounded(Bounded),
        FBound(Bound) {
    PlanRowKey();
    FForm = PrefixForm();
    FFormWhole = FForm.Usable != 0 && FForm.Usable == FKeySize;
    FIdentityKey = !FBounded && FFormWhole && FRowKeyUsable && !FRowKeyIdentity &&
                   FRowKey.size() == 1 && !FRowKey.front().Nullable;
  }

  // Whether TOP rows fit in memory; larger bounds go through the table as before.
  static bool Fits(const TDataCursor& Result, uint32_t Bound) {
    return uint64_t(Bound) * (Result.RecordSize + Result.ActiveKeyLength) <= BatchBytes;
  }

  struct TLess {
    TOrderedRows* R;
    bool operator()(uint32_t A, uint32_t B) const {
      const int C = R->FResult.CompareKeys(R->KeyAt(A), R->KeyAt(B), R->FKeySize);
      return C != 0 ? C < 0 : R->FSequence[A] < R->FSequence[B];
    }
  };
  TLess Less() { return TLess{this}; }

  // False when the row would not be held: the bound is reached and the row, by its key
  // columns alone, does not come before the last row held.
  bool Wanted(const uint8_t* Row) {
    if (!FBounded) return true;
    if (FBound == 0) return false;
    if (FOrder.size() < FBound) return true;
    if (FRowKeyUsable) return CompareRowKeys(Row, RowAt(FOrder.front())) < 0;
    FScratchKey.resize(FKeySize);
    FResult.BuildKey(Row, FScratchKey.data());
    return FResult.CompareKeys(FScratchKey.data(), KeyAt(FOrder.front()), FKeySize) < 0;
  }

  void Add(uint8_t* Row) {
    if (FBounded && FBound == 0) return;
    if (FBounded && FOrder.size() == FBound) {
      // Full: a row not before the last one held comes after it, since it came later.
      if (FRowKeyUsable) {
        if (CompareRowKeys(Row, RowAt(FOrder.front())) >= 0) return;
      } else {
        FScratchKey.resize(FKeySize);
        FResult.BuildKey(Row, FScratchKey.data());
        if (FResult.CompareKeys(FScratchKey.data(), KeyAt(FOrder.front()), FKeySize) >= 0) return;
      }
    }
    uint32_t Slot;
    if (!FFree.empty()) {
      Slot = FFree.back();
      FFree.pop_back();
    } else {
      Slot = static_cast<uint32_t>(FSequence.size());
      if (Slot >= FCapacity) Grow();
      FSequence.push_back(0);
    }
    // A row made in Room is where it belongs already.
    if (Row != RowAt(Slot)) std::memcpy(RowAt(Slot), Row, FRowSize);
    if (!FIdentityKey || !KeyDeferred(Slot)) {
      KeyOf(Row, KeyAt(Slot));
      if (!FBounded) NoteOrder(Slot);
    }
    FSequence[Slot] = FNext++;
    FOrder.push_back(Slot);
    if (FBounded) {
      std::push_heap(FOrder.begin(), FOrder.end(), Less());
      if (FOrder.size() > FBound) {
        std::pop_heap(FOrder.begin(), FOrder.end(), Less());
        FFree.push_back(FOrder.back());
        FOrder.pop_back();
      }
    } else if (!FHoldUntilFlush && FFormWhole && FInOrder && FSequence.size() >= InOrderRows) {
      // Rows in key order so far need no more of their followers to be written in order: a
      // small batch goes out while its bytes are still at hand.
      Flush();
    }
  }

  // Without a bound: rows are held until Flush even while they come in key
  // order, for a caller that may yet add the rows the table has, to write them again among them.
  void HoldUntilFlush() { FHoldUntilFlush = true; }
  std::size_t HeldCount() const { return FSequence.size(); }

  // Without a bound: where the next row may be made, so that Add takes it without a copy. Valid
  // until the next Add or Flush.
  uint8_t* Room() {
    const std::size_t Slot = FSequence.size();
    if (Slot >= FCapacity) Grow();
    return RowAt(static_cast<uint32_t>(Slot));
  }

  // Writes the rows held, in order, and starts over.
  void Flush() {
    SortHeld();
    FWrite.resize(FOrder.size());
    for (std::size_t I = 0; I < FOrder.size(); ++I) FWrite[I] = RowAt(FOrder[I]);
    // The rows' keys as they were built here: the result's writes build them the same way.
    struct TBuilder {
      TDataCursor& R;
      TBuilder(TDataCursor& Result, const TOrderedRows* Rows) : R(Result) {
        if (!Rows->FRowKeyUsable || Rows->FKeySize != R.ActiveKeyLength) return;
        R.RunKeyBuilder = [](const void* Context, const uint8_t* Row, uint8_t* Key) {
          static_cast<const TOrderedRows*>(Context)->BuildRowKey(Row, Key);
        };
        R.RunKeyContext = Rows;
      }
      ~TBuilder() {
        R.RunKeyBuilder = nullptr;
        R.RunKeyContext = nullptr;
      }
    } Builder(FResult, this);
    FResult.AppendRecords(FWrite.data(), FWrite.size());
    FOrder.clear();
    FFree.clear();
    FSequence.clear();
    FInOrder = true;
    FKeysDeferred = false;
  }

 private:
  // What a bounded heap, or rows merged with the result's own (Fits), may hold in memory.
  static constexpr uint64_t BatchBytes = 32u << 20;
  static constexpr std::size_t InOrderRows = 2048;

  // The key's fields, where the key is made of whole numbers only (and the record's identity):
  // a row's key is then encoded straight from its fields, and under a bound the many rows that
  // lose are compared with the last row held field by field, as their keys would compare,
  // without a key built for them at all.
  struct TRowKeyField {
    uint16_t Offset = 0;  // of the value
    uint16_t KeyOffset = 0;
    uint8_t Type = 0;
    bool Nullable = true;  // the system fields have no null byte
    bool Descending = false;
  };
  void PlanRowKey() {
    const TKeyLayout& L = FResult.KeyLayout;
    if (!L.Loaded || L.Text || L.Count == 0 || FKeySize != L.KeyLength) return;
    // The suffix of a key that may repeat is the record's identity, a 4-byte whole number.
    if (L.KeyLength != L.FieldsLength + (L.Unique ? 0 : 4)) return;
    uint32_t Offset = 0;
    for (uint32_t J = 0; J < L.Count; ++J) {
      const TKeyField& F = L.Fields[J];
      uint16_t Size = 0;
      switch (F.DataType) {
        case dtInteger:
        case dtDate:
        case dtTime:
          Size = 4;
          break;
        case dtSmallInt:
        case dtWord:
          Size = 2;
          break;
        case dtLargeInt:
          Size = 8;
          break;
        default:
          Size = 0;
          break;
      }
      const bool Identity = F.SystemField && F.FieldNo == RecordIDFieldNo && Size == 4;
      const uint32_t Value = F.RecordOffset + (F.SystemField ? 0u : 1u);
      if (Size == 0 || (F.SystemField && !Identity) || F.Collated || F.KeySize != Size ||
          F.KeyOffset != Offset || Value + Size > FRowSize) {
        FRowKey.clear();
        return;
      }
      Offset += Size + 1u;
      FRowKey.push_back({uint16_t(Value), F.KeyOffset, F.DataType, !F.SystemField, F.Descending});
    }
    if (Offset != L.FieldsLength) {
      FRowKey.clear();
      return;
    }
    FRowKeyIdentity = !L.Unique;
    FRowKeyUsable = true;
  }
  // As BuildKey: a NULL leaves its null byte and value zero. The encodings are those of
  // Keys.h (big-endian, the sign bit flipped), written here in a word so that the rows' keys
  // cost no call per field.
  void BuildRowKey(const uint8_t* Row, uint8_t* Key) const {
    std::memset(Key, 0, FKeySize);
    for (const TRowKeyField& F : FRowKey) {
      if (F.Nullable && Row[F.Offset - 1] == 0) continue;
      uint8_t* Area = Key + F.KeyOffset;
      Area[0] = 1;
      const uint8_t* V = Row + F.Offset;
      switch (F.Type) {
        case dtSmallInt:
          Store(uint16_t(__builtin_bswap16(uint16_t(Load<uint16_t>(V) ^ 0x8000u))), Area + 1);
          break;
        case dtWord:
          Store(uint16_t(__builtin_bswap16(Load<uint16_t>(V))), Area + 1);
          break;
        case dtLargeInt:
          Store(__builtin_bswap64(Load<uint64_t>(V) ^ 0x8000000000000000ull), Area + 1);
          break;
        default:
          Store(__builtin_bswap32(Load<uint32_t>(V) ^ 0x80000000u), Area + 1);
          break;
      }
    }
    if (FRowKeyIdentity)
      Store(__builtin_bswap32(TDataCursor::GetRecordID(Row) ^ 0x80000000u), Key + FKeySize - 4);
  }
  // A key of the record's identity alone, which the append assigns anew in the order the rows
  // are written: rows that all bring the same one are in order as they come, and need no key
  // until one brings another. Whether Slot's key is left unbuilt.
  bool KeyDeferred(uint32_t Slot) {
    if (FSequence.size() == 1) {
      FKeysDeferred = !FResult.KeepRecordIDs;
      FDeferredID = TDataCursor::GetRecordID(RowAt(Slot));
    } else if (FKeysDeferred && TDataCursor::GetRecordID(RowAt(Slot)) != FDeferredID) {
      for (uint32_t Earlier = 0; Earlier < Slot; ++Earlier) {
        KeyOf(RowAt(Earlier), KeyAt(Earlier));
        NoteOrder(Earlier);
      }
      FKeysDeferred = false;
    }
    return FKeysDeferred;
  }
  void KeyOf(const uint8_t* Row, uint8_t* Key) {
    if (FRowKeyUsable)
      BuildRowKey(Row, Key);
    else
      FResult.BuildKey(Row, Key);
  }
  template <class T>
  static T Load(const uint8_t* P) {
    T V;
    std::memcpy(&V, P, sizeof V);
    return V;
  }
  template <class T>
  static void Store(T V, uint8_t* P) {
    std::memcpy(P, &V, sizeof V);
  }
  template <class T>
  static int CompareValues(const uint8_t* A, const uint8_t* B) {
    const T X = Load<T>(A), Y = Load<T>(B);
    return X < Y ? -1 : X > Y ? 1 : 0;
  }
  // As CompareKeys on the two rows' keys: a NULL (null byte 0) before any value.
  int CompareRowKeys(const uint8_t* A, const uint8_t* B) const {
    for (const TRowKeyField& F : FRowKey) {
      const bool HasA = !F.Nullable || A[F.Offset - 1] != 0;
      const bool HasB = !F.Nullable || B[F.Offset - 1] != 0;
      int C = int(HasA) - int(HasB);
      if (C == 0 && HasA) {
        const uint8_t* X = A + F.Offset;
        const uint8_t* Y = B + F.Offset;
        switch (F.Type) {
          case dtSmallInt:
            C = CompareValues<int16_t>(X, Y);
            break;
          case dtWord:
            C = CompareValues<uint16_t>(X, Y);
            break;
          case dtLargeInt:
            C = CompareValues<int64_t>(X, Y);
            break;
          default:
            C = CompareValues<int32_t>(X, Y);
            break;
        }
      }
      if (C != 0) return F.Descending ? -C : C;
    }
    if (!FRowKeyIdentity) return 0;
    const auto X = int32_t(TDataCursor::GetRecordID(A));
    const auto Y = int32_t(TDataCursor::GetRecordID(B));
    return X < Y ? -1 : X > Y ? 1 : 0;
  }

  // Where the first sixteen bytes of the key order as two big-endian numbers once the bytes of
  // descending fields are inverted: Mask inverts, and bytes from Usable on are left out (those
  // of a field compared under the locale, and any after it).
  static constexpr uint32_t PrefixBytes = 16;
  static constexpr std::size_t KeySpare = PrefixBytes;
  struct TPrefixForm {
    uint32_t Usable = 0;
    uint64_t Mask[2] = {};
    // The bits of the bytes before Usable.
    uint64_t Keep[2] = {};
  };
  TPrefixForm PrefixForm() const {
    TPrefixForm P;
    const TKeyLayout& L = FResult.KeyLayout;
    if (!L.Loaded || L.Text) return P;
    const uint32_t Length = std::min<uint32_t>({FKeySize, L.KeyLength, PrefixBytes});
    uint8_t Invert[PrefixBytes] = {};
    uint32_t Offset = 0;
    for (uint32_t J = 0; J < L.Count && Offset < Length; ++J) {
      const TKeyField& F = L.Fields[J];
      if (F.Collated && FResult.LocaleID != 0) {
        P.Usable = Offset;
        return Build(P, Invert);
      }
      const uint32_t End = std::min<uint32_t>(Offset + F.KeySize + 1u, Length);
      for (uint32_t B = Offset; B < End; ++B) Invert[B] = F.Descending ? 0xFF : 0;
      Offset += F.KeySize + 1u;
    }
    P.Usable = Length;
    return Build(P, Invert);
  }
  static TPrefixForm Build(TPrefixForm P, const uint8_t* Invert) {
    for (uint32_t B = 0; B < P.Usable; ++B) {
      P.Mask[B / 8] |= uint64_t(Invert[B]) << (56 - 8 * (B % 8));
      P.Keep[B / 8] |= uint64_t(0xFF) << (56 - 8 * (B % 8));
    }
    return P;
  }
  // The word of bytes [8 * W, 8 * W + 8) of the key, as PrefixForm reads them: read whole
  // (the keys' room ends in spare bytes) and the bytes past Usable masked off.
  uint64_t PrefixWord(const uint8_t* Key, unsigned W, const TPrefixForm& P) const {
    return (__builtin_bswap64(Load<uint64_t>(Key + 8 * W)) & P.Keep[W]) ^ P.Mask[W];
  }

  struct TEntry {
    uint64_t Prefix;
    uint32_t Slot;
  };

  // Whether the rows held without a bound still came in key order, told as each comes where the
  // form's words are its whole key: such rows then need no pass to find it out.
  void NoteOrder(uint32_t Slot) {
    if (!FFormWhole || !FInOrder) return;
    const uint8_t* Key = KeyAt(Slot);
    const uint64_t High = PrefixWord(Key, 0, FForm), Low = PrefixWord(Key, 1, FForm);
    // Equal keys came in order.
    if (Slot > 0 && (High < FLastHigh || (High == FLastHigh && Low < FLastLow))) FInOrder = false;
    FLastHigh = High;
    FLastLow = Low;
  }

  // Rows that came in key order (an index gave it) stay as they are. Otherwise the keys'
  // leading eight bytes, as one number, are sorted a byte at a time (stable, the bytes all rows
  // share skipped); rows whose leading bytes tie are put in order by the rest of their keys.
  void SortHeld() {
    if (!FBounded && FFormWhole && FInOrder) return;
    const TLess Full = Less();
    // A layout loaded only since the rows began is read now.
    if (FForm.Usable == 0) FForm = PrefixForm();
    const TPrefixForm& P = FForm;
    if (P.Usable == 0) {
      if (!std::is_sorted(FOrder.begin(), FOrder.end(), Full))
        std::sort(FOrder.begin(), FOrder.end(), Full);
      return;
    }
    // The whole key within the form's bytes: the second word settles a tie of the first, and
    // equal words are equal keys.
    const bool Whole = P.Usable == FKeySize;
    const auto TieLess = [&](uint32_t A, uint32_t B) {
      if (!Whole) return Full(A, B);
      const uint64_t X = PrefixWord(KeyAt(A), 1, P), Y = PrefixWord(KeyAt(B), 1, P);
      return X != Y ? X < Y : FSequence[A] < FSequence[B];
    };
    const std::size_t Count = FOrder.size();
    FEntries.resize(Count);
    bool Sorted = true;
    uint64_t Varying = 0;
    // Whether any two keys differ past their first word (the record identities that end the
    // keys are mostly all the same: the append assigns them).
    bool RestVaries = false;
    const uint64_t FirstRest = Whole && Count > 0 ? PrefixWord(KeyAt(FOrder[0]), 1, P) : 0;
    for (std::size_t I = 0; I < Count; ++I) {
      TEntry& E = FEntries[I];
      const uint8_t* Key = KeyAt(FOrder[I]);
      E = {PrefixWord(Key, 0, P), FOrder[I]};
      Varying |= E.Prefix ^ FEntries[0].Prefix;
      if (Whole && !RestVaries && FKeySize > 8) RestVaries = PrefixWord(Key, 1, P) != FirstRest;
      if (!Sorted || I == 0) continue;
      const TEntry& A = FEntries[I - 1];
      Sorted = A.Prefix != E.Prefix ? A.Prefix < E.Prefix : !TieLess(E.Slot, A.Slot);
    }
    if (Sorted) return;
    RadixSort(Varying);
    // Rows in arrival order (no bound) whose first word settles all but equal keys tie in the
    // order they must keep: the passes are stable.
    const bool TiesInOrder = Whole && !RestVaries && !FBounded;
    for (std::size_t I = 0; I < Count;) {
      std::size_t End = I + 1;
      while (End < Count && FEntries[End].Prefix == FEntries[I].Prefix) ++End;
      if (End - I > 1 && !TiesInOrder)
        std::sort(FEntries.begin() + I, FEntries.begin() + End,
                  [&](const TEntry& A, const TEntry& B) { return TieLess(A.Slot, B.Slot); });
      I = End;
    }
    for (std::size_t I = 0; I < Count; ++I) FOrder[I] = FEntries[I].Slot;
  }

  // Least significant byte first, each pass stable; Varying has the bits that differ between
  // the rows, and a byte all rows share moves none.
  void RadixSort(uint64_t Varying) {
    const std::size_t Count = FEntries.size();
    FSpare.resize(Count);
    std::array<uint32_t, 256> C;
    for (unsigned Shift = 0; Shift < 64; Shift += 8) {
      if (((Varying >> Shift) & 0xFF) == 0) continue;
      C.fill(0);
      for (const TEntry& E : FEntries) ++C[(E.Prefix >> Shift) & 0xFF];
      uint32_t Sum = 0;
      for (uint32_t& N : C) {
        const uint32_t Here = N;
        N = Sum;
        Sum += Here;
      }
      for (const TEntry& E : FEntries) FSpare[C[(E.Prefix >> Shift) & 0xFF]++] = E;
      FEntries.swap(FSpare);
    }
  }

  // Room for many rows at a time, kept from one batch to the next. Left uncleared: a slot is
  // written whole before it is read. The room is a first block that doubles up to ChunkRows
  // rows (only then are the slots in use moved), then blocks of ChunkRows rows added one by one:
  // a large result is never copied to grow, nor does it touch more memory than it fills.
  void Grow() {
    if (FCapacity < ChunkRows) {
      const std::size_t Rows =
          std::min<std::size_t>(ChunkRows, std::max<std::size_t>(64, FCapacity * 2));
      const std::size_t Used = FSequence.size();
      TBlock Block = MakeBlock(Rows);
      if (Used > 0) {
        std::memcpy(Block.Rows.get(), FBlocks.front().Rows.get(), Used * FRowSize);
        if (FKeySize > 0)
          std::memcpy(Block.Keys.get(), FBlocks.front().Keys.get(), Used * FKeySize);
      }
      if (FBlocks.empty())
        FBlocks.push_back(std::move(Block));
      else
        FBlocks.front() = std::move(Block);
      FCapacity = Rows;
      return;
    }
    FBlocks.push_back(MakeBlock(ChunkRows));
    FCapacity += ChunkRows;
  }
  struct TBlock {
    std::unique_ptr<uint8_t[]> Rows;
    std::unique_ptr<uint8_t[]> Keys;
  };
  TBlock MakeBlock(std::size_t Rows) const {
    TBlock B;
    B.Rows = std::make_unique_for_overwrite<uint8_t[]>(Rows * FRowSize);
    B.Keys = std::make_unique_for_overwrite<uint8_t[]>(Rows * FKeySize + KeySpare);
    std::memset(B.Keys.get() + Rows * FKeySize, 0, KeySpare);
    return B;
  }
  static constexpr unsigned ChunkBits = 12;
  static constexpr std::size_t ChunkRows = std::size_t(1) << ChunkBits;
  uint8_t* RowAt(uint32_t Slot) {
    return FBlocks[Slot >> ChunkBits].Rows.get() + std::size_t(Slot & (ChunkRows - 1)) * FRowSize;
  }
  uint8_t* KeyAt(uint32_t Slot) {
    return FBlocks[Slot >> ChunkBits].Keys.get() + std::size_t(Slot & (ChunkRows - 1)) * FKeySize;
  }

  TDataCursor& FResult;
  const uint32_t FRowSize;
  const uint32_t FKeySize;
  const bool FBounded;
  const uint32_t FBound;
  uint64_t FNext = 0;
  std::vector<TBlock> FBlocks;
  std::size_t FCapacity = 0;
  std::vector<uint64_t> FSequence;
  // Slots in write order (a max-heap under a bound), and slots a dropped row left.
  std::vector<uint32_t> FOrder;
  std::vector<uint32_t> FFree;
  std::vector<uint8_t> FScratchKey;
  std::vector<uint8_t*> FWrite;
  std::vector<TEntry> FEntries;
  TPrefixForm FForm;
  bool FFormWhole = false;
  bool FInOrder = true;
  uint64_t FLastHigh = 0;
  uint64_t FLastLow = 0;
  std::vector<TEntry> FSpare;
  std::vector<TRowKeyField> FRowKey;
  bool FRowKeyUsable = false;
  bool FRowKeyIdentity = false;
  // Unbounded rows keyed by the record's identity alone (a result in no order of its own).
  bool FIdentityKey = false;
  // The rows held all brought FDeferredID: their keys, all equal, are not built.
  bool FKeysDeferred = false;
  uint32_t FDeferredID = 0;
  bool FHoldUntilFlush = false;
};

}  // namespace peldan
