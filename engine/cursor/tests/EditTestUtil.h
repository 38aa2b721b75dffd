#pragma once
// Fixture of the record editing, index and crash tests: the application's tables made through a
// cursor, rows filled field by field, and a census of what the table files hold.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/support/MD5.h"

namespace peldan::cursortest {

using TRow = std::vector<uint8_t>;

// A blank row with the cursor's defaults.
inline TRow NewRow(TDataCursor& C) {
  TRow R(C.RecordSize + 8u, 0);
  C.SetDefaultValues(R.data());
  return R;
}

template <class T>
void Put(TDataCursor& C, TRow& R, const std::string& Field, T Value) {
  const uint32_t No = C.GetFieldNumber(Field);
  if (No == 0) throw std::runtime_error("no field " + Field);
  C.SetField(No, R.data(), false, false, &Value);
}

inline void PutText(TDataCursor& C, TRow& R, const std::string& Field, const std::string& Text) {
  C.SetField(C.GetFieldNumber(Field), R.data(), false, false, Text.c_str());
}

inline void PutNull(TDataCursor& C, TRow& R, const std::string& Field) {
  C.SetField(C.GetFieldNumber(Field), R.data(), false, false, nullptr);
}

template <class T>
T Get(TDataCursor& C, const uint8_t* R, const std::string& Field) {
  T V{};
  bool IsNull = false;
  C.GetField(C.GetFieldNumber(Field), R, IsNull, &V);
  return V;
}

// A SinseiT32 row: one borrowing or repayment of a case.
inline TRow HistoryRow(TDataCursor& C, int16_t Seq, int16_t SeqNo, int32_t Amount) {
  TRow R = NewRow(C);
  Put<int16_t>(C, R, "CODE", 9999);
  Put<int16_t>(C, R, "SEQ", Seq);
  Put<int16_t>(C, R, "SEQNO", SeqNo);
  Put<int32_t>(C, R, "DATE", 738000 + SeqNo);
  Put<int32_t>(C, R, "KARIIRE", Amount);
  Put<int32_t>(C, R, "HENSAI", Amount / 2);
  Put<double>(C, R, "RIRITSU", 29.2);
  return R;
}

// The slots in use, read straight from the open table: slot number and stored bytes.
inline std::map<uint32_t, TRow> RecordsInUse(TDataCursor& C) {
  std::map<uint32_t, TRow> Result;
  TDataTable& T = *C.Table;
  for (uint32_t N = 1; N <= T.GetPhysicalRecordCount(); ++N) {
    TRecord* R = T.GetRecordBuffer(&C, N);
    if (!R) throw std::runtime_error("record not read");
    if (R->Status() != TRecord::FreeSlot)
      Result[N] = TRow(R->Data(), R->Data() + T.GetRecordSize());
    T.ReleaseRecordBuffer(R);
  }
  return Result;
}

// Stands the cursor on a slot as navigation would, for the writes that work on the current
// record.
inline void StandOn(TDataCursor& C, uint32_t Slot) {
  TRecord* R = C.Table->GetRecordBuffer(&C, Slot);
  if (!R) throw std::runtime_error("record not read");
  std::memcpy(C.CurrentRecord->Data(), R->Data(), C.Table->GetRecordSize());
  C.Table->ReleaseRecordBuffer(R);
  C.PhysicalRecordNumber = Slot;
  C.Bof = C.Eof = false;
}

inline TRow CurrentRow(TDataCursor& C) {
  return TRow(C.CurrentRecord->Data(), C.CurrentRecord->Data() + C.RecordSize);
}

inline std::string Md5Hex(const uint8_t* Bytes, size_t Count) {
  TMD5Digest D;
  MD5OfBuffer(Bytes, Count, D);
  return std::string(reinterpret_cast<const char*>(D.data()), D.size());
}

// Every record in use is in the active index under its key, and the index holds nothing else.
inline void ExpectActiveIndexCensus(TDataCursor& C) {
  const auto Records = RecordsInUse(C);
  EXPECT_EQ(C.Table->GetRecordCount(), Records.size());
  const uint32_t Root = C.GetRootPage();
  if (Records.empty()) {
    EXPECT_EQ(Root, 0u);
    return;
  }
  ASSERT_NE(Root, 0u);
  EXPECT_TRUE(C.VerifyIndexPage(Root, nullptr, uint32_t(Records.size())));
  for (const auto& [Slot, Bytes] : Records) {
    std::vector<uint8_t> Key(RangeKeySize);
    C.BuildKey(Bytes.data(), Key.data());
    EXPECT_TRUE(C.FindRecordKeyInIndex(Key.data(), Slot)) << "slot " << Slot;
  }
}

// The same for every index of the table; the cursor ends on the primary index.
inline void ExpectCensus(TDataCursor& C) {
  for (int I = 0; I <= C.Table->GetIndexCount(); ++I) {
    SCOPED_TRACE("index " + std::to_string(I));
    C.SetIndexNumber(uint8_t(I));
    ExpectActiveIndexCensus(C);
  }
  C.SetIndexNumber(0);
}

class EditTest : public CursorTest {
 protected:
  // The table made through an exclusive cursor, then opened shared.
  TDataCursor* Make(const std::string& Name, TTableDefinition T) {
    TDataCursor* Creator = CursorOn(Name, false);
    Creator->Exclusive = true;
    Creator->CreateTable(T);
    TDataCursor::Destroy(Creator);
    return CursorOn(Name);
  }
};

}  // namespace peldan::cursortest
