#pragma once
// Rows of the application's tables for tests and benchmarks: filled field by field through a
// cursor, and read straight from the open table. No test framework here, so that the long
// forms under bench/ can use it too.
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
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

}  // namespace peldan::cursortest
