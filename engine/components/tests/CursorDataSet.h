#pragma once
// A dataset over a real engine cursor, opened on a table made through the cursor API in the
// database the dataset names. The cursor cannot move or write records yet, so the test stands
// in for those slots with rows of engine record bytes kept here; everything else (definitions,
// buffer layout, field reads and writes) goes through the cursor.

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/components/PELDANDBDataSet.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANFieldDefs.h"
#include "engine/components/PELDANIndexDefs.h"
#include "engine/components/TableDefinitions.h"
#include "engine/cursor/DataCursor.h"
#include "engine/cursor/TableDefinition.h"
#include "engine/storage/DataDirectory.h"

namespace peldan {

// Creates Table in Folder from component definitions, the way the table component will.
inline void CreateTableFrom(TDataDirectory& Folder, const std::string& Table,
                            const TPELDANFieldDefs& Fields, const TPELDANIndexDefs& Indexes) {
  TTableDefinition T;
  T.UserMajorVersion = 1;
  T.LastAutoIncValue = 0xFFFFFFFFu;
  for (int I = 0; I < Fields.Count(); ++I) {
    T.Fields.emplace_back();
    BuildFieldDefinition(T.Fields.back(), *Fields.Items(I));
  }
  for (int I = 0; I < Indexes.Count(); ++I) {
    const TPELDANIndexDef& D = *Indexes.Items(I);
    if (D.Options() & ixPrimary) {
      BuildIndexDefinition(T.Indexes[0], Fields, D);
    } else {
      BuildIndexDefinition(T.Indexes[++T.SecondaryIndexCount], Fields, D);
    }
  }
  TDataCursor* C = TDataCursor::Create(&Folder);
  try {
    C->SetTableName(Table);
    C->Exclusive = true;
    C->CreateTable(T);
  } catch (...) {
    TDataCursor::Destroy(C);
    throw;
  }
  TDataCursor::Destroy(C);
}

class TCursorDataSet : public TPELDANDBDataSet {
 public:
  explicit TCursorDataSet(TComponent* Owner) : TPELDANDBDataSet(Owner) {}
  ~TCursorDataSet() override {
    if (Active()) Close();
  }

  std::string TableName;
  // Runs on the opened cursor before the dataset reads it.
  std::function<void(TDataCursor&)> AdjustCursor;
  // Stand-in rows (engine record bytes) and the largest read-ahead a fetch saw.
  std::vector<std::vector<uint8_t>> Rows;
  int32_t ReadAheadSeen = 0;
  int CursorsMade = 0;

  using TDataSet::ActiveBuffer;
  using TPELDANDataSet::FIndexFieldNos;
  using TPELDANDataSet::FRecordBufferSize;
  using TPELDANDataSet::FRecordInfoOffset;
  using TPELDANDataSet::FRecordSize;

  int GetViewRecordCount() override { return static_cast<int>(Rows.size()); }
  bool GetCurrentRecord(TRecordBuffer) override { return false; }
  bool BookmarkValid(const TBookmark&) override { return false; }
  void SetRecNo(int) override {}
  int64_t GetBlobFieldData(int, std::vector<uint8_t>&) override { return 0; }
  void CloseBlob(TField*) override {}

 protected:
  TDataCursor* CreateCursorHandle() override {
    auto* Folder = dynamic_cast<TDataDirectory*>(Database()->Handle());
    TDataCursor* C = TDataCursor::Create(Folder);
    try {
      C->SetTableName(TableName);
      C->Open();
      if (AdjustCursor) AdjustCursor(*C);
    } catch (...) {
      TDataCursor::Destroy(C);
      throw;
    }
    ++CursorsMade;
    return C;
  }

  TGetResult FetchRecord(TRecordBuffer Buffer, TGetMode Mode, bool) override {
    ReadAheadSeen = std::max(ReadAheadSeen, Cursor()->ReadAheadCount);
    const int N = static_cast<int>(Rows.size());
    if (Mode == TGetMode::gmNext) FPos = std::min(FPos + 1, N);
    if (Mode == TGetMode::gmPrior) FPos = std::max(FPos - 1, -1);
    if (FPos < 0) return TGetResult::grBOF;
    if (FPos >= N) return TGetResult::grEOF;
    std::memcpy(Buffer, Rows[FPos].data(), FRecordSize);
    SetRecordInfo(Buffer, uint32_t(FPos + 1), TBookmarkFlag::bfCurrent);
    GetCalcFields(Buffer);
    std::vector<uint8_t> B(static_cast<size_t>(BookmarkSize()), 0);
    std::memcpy(B.data(), &FPos, std::min<size_t>(4, B.size()));
    WriteBookmarkData(Buffer, B.data());
    return TGetResult::grOK;
  }
  void MoveToFirstRecord() override { FPos = -1; }
  void MoveToLastRecord() override { FPos = static_cast<int>(Rows.size()); }
  void MoveToBookmark(const uint8_t* Bookmark) override { std::memcpy(&FPos, Bookmark, 4); }
  void BlankRecordBuffer(TRecordBuffer Buffer) override { std::memset(Buffer, 0, FRecordSize); }
  void LockRecordForEdit() override {
    std::memcpy(ActiveBuffer(), Rows.at(FPos).data(), FRecordSize);
    std::memcpy(FOldValues.data(), ActiveBuffer(), FRecordSize);
  }
  void PostRecord() override {
    CheckRequiredFields();
    std::vector<uint8_t> Row(ActiveBuffer(), ActiveBuffer() + FRecordSize);
    if (State() == TDataSetState::dsEdit) {
      Rows.at(FPos) = std::move(Row);
    } else {
      FPos = std::clamp(FPos, 0, static_cast<int>(Rows.size()));
      Rows.insert(Rows.begin() + FPos, std::move(Row));
    }
  }
  void DeleteCurrentRecord() override { Rows.erase(Rows.begin() + FPos); }
  void CancelRecordEdit() override {}
  void AddRecordFromBuffer(TRecordBuffer Buffer, bool) override {
    Rows.emplace_back(Buffer, Buffer + FRecordSize);
  }
  void DoOnNewRecord() override { TDataSet::DoOnNewRecord(); }
  int GetRecordCount() override { return static_cast<int>(Rows.size()); }

 private:
  int FPos = -1;
};

}  // namespace peldan
