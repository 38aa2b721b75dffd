#pragma once
// Fixture of the whole-table operation and alter table tests: a table of loans with two
// secondary indexes, a memo and an auto-increment field, rows with gaps left by deletions, and
// what a table holds, record by record, to compare before and after.
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/cursor/tests/EditTestUtil.h"

namespace peldan::cursortest {

// CODE, SEQ (primary), AMOUNT and NOTE (secondary, not unique), MEMO, NO (auto-increment).
inline TTableDefinition LoanTable() {
  TTableDefinition T =
      AppTable({Def("CODE", dtSmallInt, 0, true), Def("SEQ", dtInteger, 0, true),
                Def("AMOUNT", dtInteger), Def("NOTE", dtString, 20),
                Def("MEMO", dtBlob, 0, false, stMemo), Def("NO", dtInteger, 0, false, stAutoInc)},
               {1, 2});
  T.LastAutoIncValue = 0;
  T.SecondaryIndexCount = 2;
  T.Indexes[1] = Key({3}, false, "ByAmount");
  T.Indexes[2] = Key({4}, false, "ByNote");
  return T;
}

// One record as a test compares it: record ID, hash and values (the memo's text).
struct TLoan {
  uint32_t ID = 0;
  std::string Hash;
  int32_t Amount = 0;
  std::string Note;
  std::string Memo;
  int32_t No = 0;
  friend bool operator==(const TLoan& A, const TLoan& B) {
    return std::tie(A.ID, A.Hash, A.Amount, A.Note, A.Memo, A.No) ==
           std::tie(B.ID, B.Hash, B.Amount, B.Note, B.Memo, B.No);
  }
};

inline std::string MemoOf(TDataCursor& C, TRow& R) {
  const uint32_t Field = C.GetFieldNumber("MEMO");
  if (Field == 0 || R[C.GetFieldDefinition(Field)->Offset] == 0) return "<null>";
  const uint32_t Size = C.OpenBlob(Field, R.data(), TDataCursor::BlobReadMode);
  std::string Text(Size, '\0');
  if (Size) C.GetBlob(Field, R.data(), false, 0, Size, Text.data());
  C.FreeBlob(Field, R.data());
  return Text;
}

// The records in use by record ID; fields the table lacks read as zero or empty.
inline std::map<uint32_t, TLoan> Loans(TDataCursor& C) {
  std::map<uint32_t, TLoan> Result;
  for (auto& [Slot, Stored] : RecordsInUse(C)) {
    TRow R(C.RecordSize + 8u, 0);
    std::memcpy(R.data(), Stored.data(), Stored.size());
    TLoan L;
    L.ID = TDataCursor::GetRecordID(R.data());
    L.Hash.assign(reinterpret_cast<const char*>(R.data() + 9), 16);
    if (C.GetFieldNumber("AMOUNT")) L.Amount = Get<int32_t>(C, R.data(), "AMOUNT");
    if (uint32_t No = C.GetFieldNumber("NOTE")) {
      const TFieldDefinition* D = C.GetFieldDefinition(No);
      L.Note = reinterpret_cast<const char*>(R.data() + D->Offset + 1);
    }
    L.Memo = MemoOf(C, R);
    if (C.GetFieldNumber("NO")) L.No = Get<int32_t>(C, R.data(), "NO");
    Result[L.ID] = L;
  }
  return Result;
}

class TableOpsTest : public EditTest {
 protected:
  // Rows SEQ 1..Count, amounts falling so that index and physical order differ, a memo on
  // every row but each third (in a table with one); then the rows in Deleted go again.
  TDataCursor* MakeLoans(int Count, std::vector<int> Deleted = {},
                         TTableDefinition T = LoanTable()) {
    TDataCursor* C = Make("Loans", T);
    for (int Seq = 1; Seq <= Count; ++Seq) {
      TRow R = NewRow(*C);
      Put<int16_t>(*C, R, "CODE", 9999);
      Put<int32_t>(*C, R, "SEQ", Seq);
      Put<int32_t>(*C, R, "AMOUNT", (Count - Seq) * 10);
      PutText(*C, R, "NOTE", "note " + std::to_string(Seq % 7));
      if (Seq % 3 != 0 && C->GetFieldNumber("MEMO")) {
        const uint32_t Memo = C->GetFieldNumber("MEMO");
        const std::string Text = "memo of row " + std::to_string(Seq);
        C->OpenBlob(Memo, R.data(), TDataCursor::BlobWriteMode);
        C->PutBlob(Memo, R.data(), false, 0, uint32_t(Text.size()), Text.data());
      }
      C->AppendRecord(R.data());
    }
    for (int Seq : Deleted) {
      TRow R = NewRow(*C);
      Put<int16_t>(*C, R, "CODE", 9999);
      Put<int32_t>(*C, R, "SEQ", Seq);
      C->SetIndexNumber(0);
      if (!C->FindRecordKey(R.data())) throw std::runtime_error("row not found");
      TRow Now = CurrentRow(*C);
      C->DeleteRecord(Now.data());
    }
    TDataCursor::Destroy(C);
    return Closed("Loans");
  }
  // A closed exclusive cursor on the table.
  TDataCursor* Closed(const std::string& Name) {
    TDataCursor* C = CursorOn(Name, false);
    C->Exclusive = true;
    return C;
  }
  std::map<uint32_t, TLoan> LoansOf(TDataCursor& C) {
    C.Open();
    auto Result = Loans(C);
    C.Close();
    return Result;
  }
  bool Exists(const std::string& File) { return std::filesystem::exists(Dir / File); }
  // The names of the tables in the folder.
  std::vector<std::string> Tables() {
    std::vector<std::string> Names;
    Folder->GetTableNames(Names);
    return Names;
  }
};

}  // namespace peldan::cursortest
