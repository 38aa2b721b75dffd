#pragma once
// A dataset over a real engine cursor, opened on a table made through the cursor API in the
// database the dataset names, as the table component will do.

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
  // The largest read-ahead a fetch saw.
  int32_t ReadAheadSeen = 0;
  // Moves of the cursor to an end or a bookmark made while a new record was pending.
  int MovesWhileInserting = 0;

  // Key edit without the key layer: a record-sized key buffer of the test's own.
  void EnterKeyEdit() {
    FKeyBuffer.assign(FRecordSize, 0);
    SetState(TDataSetState::dsSetKey);
  }
  void LeaveKeyEdit() { SetState(TDataSetState::dsBrowse); }
  bool GetActiveRecordBuffer(TRecordBuffer& Buffer) override {
    if (State() != TDataSetState::dsSetKey) return TPELDANDBDataSet::GetActiveRecordBuffer(Buffer);
    Buffer = FKeyBuffer.data();
    return true;
  }

  using TDataSet::ActiveBuffer;
  using TPELDANDataSet::FIndexFieldNos;
  using TPELDANDataSet::FRecordBufferSize;
  using TPELDANDataSet::FRecordInfoOffset;
  using TPELDANDataSet::FRecordSize;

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
    return C;
  }
  void MoveToFirstRecord() override {
    CountMove();
    TPELDANDBDataSet::MoveToFirstRecord();
  }
  void MoveToLastRecord() override {
    CountMove();
    TPELDANDBDataSet::MoveToLastRecord();
  }
  void MoveToBookmark(const uint8_t* Bookmark) override {
    CountMove();
    TPELDANDBDataSet::MoveToBookmark(Bookmark);
  }
  TGetResult FetchRecord(TRecordBuffer Buffer, TGetMode Mode, bool DoCheck) override {
    ReadAheadSeen = std::max(ReadAheadSeen, Cursor()->ReadAheadCount);
    return TPELDANDBDataSet::FetchRecord(Buffer, Mode, DoCheck);
  }

 private:
  void CountMove() {
    if (State() == TDataSetState::dsInsert) ++MovesWhileInserting;
  }
  std::vector<uint8_t> FKeyBuffer;
};

}  // namespace peldan
