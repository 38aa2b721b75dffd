#pragma once
// Tables for the navigation tests: history rows of SinseiT32 written through the table's record
// buffers, with their keys added to every index, as record editing will do it.
#include <cstring>
#include <vector>

#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/support/DataTypes.h"

namespace peldan::cursortest {

// One history row: the case key (CODE, SEQ), its row number SEQNO and the borrowed amount.
struct TRow {
  int16_t Code = 9999;
  int16_t Seq = 0;
  int16_t SeqNo = 0;
  int32_t Amount = 0;
};

// SinseiT32 with a non-unique secondary index "ByAmount" on KARIIRE.
inline TTableDefinition HistoryTable(uint32_t IndexPageSize = 4096) {
  TTableDefinition T = SinseiT32();
  T.IndexPageSize = IndexPageSize;
  T.Indexes[1] = Key({5}, false, "ByAmount");
  T.SecondaryIndexCount = 1;
  return T;
}

class NavigationTest : public CursorTest {
 protected:
  void TearDown() override {
    for (TDataCursor* C : Cursors) TDataCursor::Destroy(C);
    Cursors.clear();
  }
  TDataCursor* Open(const std::string& Name) {
    Cursors.push_back(CursorOn(Name));
    return Cursors.back();
  }
  void Create(const std::string& Name, TTableDefinition T) {
    TDataCursor* C = CursorOn(Name, false);
    C->Exclusive = true;
    C->CreateTable(T);
    TDataCursor::Destroy(C);
  }
  // A record buffer of the cursor's table holding Row.
  static std::vector<uint8_t> RecordOf(TDataCursor& C, const TRow& Row) {
    std::vector<uint8_t> R(C.RecordSize);
    C.SetField(1, R.data(), false, false, &Row.Code);
    C.SetField(2, R.data(), false, false, &Row.Seq);
    C.SetField(3, R.data(), false, false, &Row.SeqNo);
    C.SetField(5, R.data(), false, false, &Row.Amount);
    return R;
  }
  // Appends the rows through Writer's table and adds their keys to every index; the slots
  // they took.
  std::vector<uint32_t> Append(TDataCursor& Writer, const std::vector<TRow>& Rows) {
    TDataTable& T = *Writer.Table;
    std::vector<uint32_t> Slots;
    for (const TRow& Row : Rows) {
      const uint32_t N = T.GetPhysicalRecordCount() + 1;
      TRecord* R = T.GetRecordBuffer(nullptr, N);
      const std::vector<uint8_t> Bytes = RecordOf(Writer, Row);
      std::memcpy(R->Data(), Bytes.data(), T.GetRecordSize());
      R->SetStatus(0);
      R->SetRecordID(T.NextRecordID());
      R->SetRecordNo(N);
      R->MarkDirty();
      T.IncRecordCount();
      T.ReleaseRecordBuffer(R);
      Slots.push_back(N);
    }
    AddKeys(Writer, Slots);
    return Slots;
  }
  // Frees slots that hold no keys any more.
  void FreeSlots(TDataCursor& Writer, const std::vector<uint32_t>& Slots) {
    TDataTable& T = *Writer.Table;
    for (uint32_t N : Slots) {
      TRecord* R = T.GetRecordBuffer(nullptr, N);
      Writer.FreeRecordSlot(*R);
      R->MarkDirty();
      T.DecRecordCount();
      T.ReleaseRecordBuffer(R);
    }
    Flush(Writer);
  }
  void AddKeys(TDataCursor& Writer, const std::vector<uint32_t>& Slots) {
    ForEachKey(Writer, Slots, [&](const uint8_t* Key, uint32_t N) { Writer.AddKey(Key, N); });
    Flush(Writer);
  }
  void RemoveKeys(TDataCursor& Writer, const std::vector<uint32_t>& Slots) {
    ForEachKey(Writer, Slots, [&](const uint8_t* Key, uint32_t) { Writer.RemoveKey(Key); });
  }
  // Use(key, slot) for every index and slot.
  template <class F>
  static void ForEachKey(TDataCursor& Writer, const std::vector<uint32_t>& Slots, F&& Use) {
    const uint8_t Before = Writer.ActiveIndex;
    for (uint32_t Index = 0; Index <= Writer.Table->GetIndexCount(); ++Index) {
      Writer.SetIndexNumber(uint8_t(Index));
      for (uint32_t N : Slots) KeyOf(Writer, N, [&](const uint8_t* Key) { Use(Key, N); });
    }
    Writer.SetIndexNumber(Before);
  }
  template <class F>
  static void KeyOf(TDataCursor& C, uint32_t N, F&& Use) {
    std::vector<uint8_t> Key(RangeKeySize);
    TRecord* R = C.Table->GetRecordBuffer(nullptr, N);
    C.BuildKey(R->Data(), Key.data());
    C.Table->ReleaseRecordBuffer(R);
    Use(Key.data());
  }
  // Written and counted, so that other cursors notice.
  static void Flush(TDataCursor& C) { C.Table->FlushBuffers(false, true, true, false, false); }

  // Fields of the record the cursor holds.
  static int16_t SeqNoOf(TDataCursor& C) { return Int16Field(C, 3); }
  static int16_t Int16Field(TDataCursor& C, uint32_t FieldNo) {
    bool Null = false;
    int16_t V = 0;
    C.GetField(FieldNo, C.CurrentRecord->Data(), Null, &V);
    return V;
  }
  static uint32_t RecordIDOf(TDataCursor& C) {
    return TDataCursor::GetRecordID(C.CurrentRecord->Data());
  }

  std::vector<TDataCursor*> Cursors;
};

}  // namespace peldan::cursortest
