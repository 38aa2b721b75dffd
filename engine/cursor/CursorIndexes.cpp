// Index maintenance: adding an index to a table with records, deleting indexes, taking a record
// out while an index is built, and the primary keys of a recreated index file.
//
// An index build changes only the index file until it went through: records it must drop are
// noted and purged afterwards, so that a build that fails or is stopped puts the index file back
// from its copy and leaves the table exactly as it was.
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineFile.h"
#include "engine/support/DataTypes.h"

namespace peldan {

namespace {

// Causes of the data-loss callback.
constexpr uint8_t LossUnknown = 0;
constexpr uint8_t LossKeyViolation = 1;

// Progress in the steps the session asks for: 0 first, 100 last, each at most once.
class TBuildProgress {
 public:
  TBuildProgress(const TProgressCallback& Callback, uint16_t Step)
      : FCallback(Callback), FStep(Step ? Step : 100) {
    Report(0);
  }
  void At(uint32_t Done, uint32_t Total) {
    if (!FCallback || Total == 0) return;
    const auto Percent = uint16_t(std::lround(double(Done) * 100.0 / double(Total)));
    if (Percent >= FLast + FStep) Report(Percent);
  }
  void Finish() {
    if (FLast != 100) Report(100);
  }

 private:
  void Report(uint16_t Percent) {
    FLast = Percent;
    if (FCallback) FCallback(Percent);
  }
  const TProgressCallback& FCallback;
  uint16_t FStep;
  uint16_t FLast = 0;
};

}  // namespace

// ---- adding ----

void TDataCursor::AddPrimaryIndex(const TIndexDefinition& Definition, bool DropDuplicates,
                                  uint8_t Option1, uint8_t Option2) {
  if (IsRemote()) {
    Remote().AddPrimaryIndex(*this, Definition, Option1, Option2);
    return AddRemoteIndexDefinition(Definition, true);
  }
  AddIndex(Definition, true, DropDuplicates);
}

void TDataCursor::AddSecondaryIndex(const TIndexDefinition& Definition, bool DropDuplicates,
                                    uint8_t Option1, uint8_t Option2) {
  if (IsRemote()) {
    Remote().AddSecondaryIndex(*this, Definition, Option1, Option2);
    return AddRemoteIndexDefinition(Definition, false);
  }
  AddIndex(Definition, false, DropDuplicates);
}

// The server built the index: the open cursor's copy of the definitions follows, or the new
// index could not be selected and no key would be built for it.
void TDataCursor::AddRemoteIndexDefinition(const TIndexDefinition& Definition, bool Primary) {
  if (!Table) return;
  TIndexDefinition D = Definition;
  CompleteIndexDefinition(D, Primary);
  if (!Primary) {
    if (GetIndexNumber(D.Name()) < 0) Table->AddSecondaryIndexDefinition(D);
    return;
  }
  Table->AddPrimaryIndexDefinition(D);
  // The server keeps the selected index; index 0's definition changed under its number.
  const uint8_t Selected = ActiveIndex;
  ActiveIndex = NoIndexSelected;
  SelectIndex(Selected);
}

void TDataCursor::CompleteIndexDefinition(TIndexDefinition& D, bool Primary) {
  uint32_t Count = 0;
  uint32_t Length = 0;
  while (Count < uint32_t(kMaxIndexFields) && D.FieldNumber(int(Count) + 1) != 0) {
    const uint16_t No = D.FieldNumber(int(++Count));
    if (No == kRecordIDField) {
      Length += 5;
    } else if (No == kRecordHashField) {
      Length += 17;
    } else if (const TFieldDefinition* F = Table->FindFieldByNumber(No)) {
      Length += (F->DataType == dtBcd ? 8u : F->PhysicalSize) + 1u;
    }
  }
  const uint32_t PageSize = Table->GetIndexPageSize();
  const uint32_t ByPage = PageSize > kPageHeaderSize ? (PageSize - kPageHeaderSize) / 3 : 0;
  if (Length > kMaxKeyLength || Length > ByPage || (!Primary && Length == 0))
    RaiseError(PELDAN_INVALIDKEY, {}, Primary ? std::string("Primary") : D.Name());
  D.SetFieldCount(uint8_t(Count));
  if (!Primary && !D.Unique()) Length += kKeySuffixLength;
  D.SetKeyLength(uint16_t(Length));
}

void TDataCursor::AddIndex(const TIndexDefinition& Definition, bool Primary, bool DropDuplicates) {
  RequireTable();
  CommitPendingWork();
  RequireExclusive();
  RequireWritable();

  TIndexDefinition D = Definition;
  CompleteIndexDefinition(D, Primary);

  const uint8_t Saved = ActiveIndex;
  std::vector<uint32_t> Purges;
  bool Through = false;
  Table->BackupIndexFile(Directory);
  try {
    uint8_t IndexNo = 0;
    if (Primary) {
      // The built-in keys go with their definition; their pages are free again.
      if (Table->HasDefaultPrimaryIndex()) {
        FreeIndexPages(0, Table->GetIndexRootPage(0), 1);
        Table->SetIndexRootPage(0, 0);
      }
      Table->AddPrimaryIndexDefinition(D);
    } else {
      Table->AddSecondaryIndexDefinition(D);
      IndexNo = Table->GetIndexCount();
    }
    Through = BuildIndexKeys(IndexNo, Primary, DropDuplicates, Purges);
  } catch (...) {
    try {
      RestoreIndexFile();
      ResetViewAfterIndexChange(Saved);
    } catch (...) {
      // The build's own error is the one to report.
    }
    throw;
  }
  if (!Through) {
    RestoreIndexFile();
    ResetViewAfterIndexChange(Saved);
    return;
  }
  Table->EndIndexBackup(Directory, true, true);
  std::exception_ptr Failure;
  try {
    for (uint32_t Slot : Purges) {
      TRecord* R = RequireRecordSlot(GetRecordBuffer(Slot, true));
      const std::vector<uint8_t> Record(R->Data(), R->Data() + StoredRecordSize());
      ReleaseRecordBuffer(R);
      PurgeRecord(Record.data(), Slot);
    }
    FlushBuffers(true, false, true, true, false);
  } catch (...) {
    Failure = std::current_exception();
  }
  try {
    ResetViewAfterIndexChange(Saved);
  } catch (...) {
    if (!Failure) Failure = std::current_exception();
  }
  if (Failure) std::rethrow_exception(Failure);
}

bool TDataCursor::BuildIndexKeys(uint8_t IndexNo, bool Primary, bool DropDuplicates,
                                 std::vector<uint32_t>& Purges) {
  const uint32_t Physical = Table->GetPhysicalRecordCount();
  if (Physical == 0) return true;
  ActiveIndex = NoIndexSelected;
  SelectIndex(IndexNo);
  const bool Unique = Primary || IsIndexUnique(IndexNo);
  TBuildProgress Progress(ProgressCallback, GetProgressStep());
  bool StopAsking = false;
  std::vector<uint8_t> Key(RangeKeySize);
  // A loss the callback was told of; False when it stopped the build.
  auto Lost = [&](uint8_t Cause, const std::string& Message, bool Asked) {
    bool Continue = true;
    if (Asked) DataLostCallback(Cause, Message, Continue, StopAsking);
    return Continue;
  };
  for (uint32_t Slot = 1; Slot <= Physical; ++Slot) {
    TRecord* R = RequireRecordSlot(GetRecordBuffer(Slot, true));
    std::memcpy(ScratchRecord->Data(), R->Data(), StoredRecordSize());
    ReleaseRecordBuffer(R);
    if (GetRecordStatus(ScratchRecord->Data()) != TRecord::FreeSlot) {
      try {
        BuildKey(ScratchRecord->Data(), Key.data());
        if (Unique && KeyExists(Key.data())) {
          if (!DropDuplicates) RaiseKeyViolation();
          Purges.push_back(Slot);
        } else {
          AddKey(Key.data(), Slot);
        }
      } catch (const EPELDANEngineError& E) {
        // Without a callback nobody agreed to lose anything: the build fails.
        if (!DataLostCallback) throw;
        const bool Violation = E.ErrorCode == PELDAN_KEYVIOL;
        if (!Lost(Violation ? LossKeyViolation : LossUnknown, Violation ? E.ErrorIndex : "",
                  !StopAsking))
          return false;
        if (Violation) Purges.push_back(Slot);
      } catch (const std::exception&) {
        if (!DataLostCallback) throw;
        if (!Lost(LossUnknown, "", true)) return false;
      }
    }
    Progress.At(Slot, Physical);
  }
  Progress.Finish();
  return true;
}

void TDataCursor::RestoreIndexFile() {
  Table->EndIndexBackup(Directory, false, true);
  Table->ResetBuffers(true, true, true);
}

// The server selected index 0 and sent its state; only the local selection is left to follow.
void TDataCursor::SelectRemoteIndexAfterChange() {
  ActiveIndex = NoIndexSelected;
  SelectIndex(0);
}

void TDataCursor::ResetViewAfterIndexChange(uint8_t IndexNo) {
  ClearRange();
  if (IndexNo != NaturalOrderIndex && IndexNo > Table->GetIndexCount()) IndexNo = 0;
  // The definitions may have changed under the same number.
  ActiveIndex = NoIndexSelected;
  SelectIndex(IndexNo);
  RecomputeBitmaps();
  SetToBegin();
}

// ---- purging ----

void TDataCursor::PurgeRecord(const uint8_t* Record, uint32_t Slot) {
  RequireTable();
  const uint8_t Saved = ActiveIndex;
  std::exception_ptr Failure;
  try {
    // Exactly the indexes that hold the record's keys: a build that stopped short of some
    // index, or a duplicate whose key belongs to the record kept, leaves others alone.
    std::vector<uint8_t> Key(RangeKeySize);
    for (uint32_t I = 0; I <= Table->GetIndexCount(); ++I) {
      SelectIndex(uint8_t(I));
      BuildKey(Record, Key.data());
      if (FindRecordKeyInIndex(Key.data(), Slot)) RemoveKey(Key.data());
    }
    Table->DecRecordCount();
    TRecord* R = RequireRecordSlot(GetRecordBuffer(Slot));
    THeldBuffer<TRecord> Held(R);
    WriteDeletedRecordExtras(Record, R->Data(), false);
    FreeRecordSlot(*R);
  } catch (...) {
    Failure = std::current_exception();
  }
  try {
    SelectIndex(Saved);
  } catch (...) {
    if (!Failure) Failure = std::current_exception();
  }
  if (Failure) std::rethrow_exception(Failure);
}

// ---- deleting ----

void TDataCursor::DeleteIndex(std::string_view Name) {
  if (IsRemote()) {
    const int IndexNo = GetIndexNumber(Name);
    Remote().DeleteIndex(*this, std::string(Name));
    // The server removed it: the local copy of the definitions follows, or a later key would
    // be built for an index that is gone.
    if (IndexNo >= 0 && IndexNo <= Table->GetIndexCount()) {
      Table->DeleteIndexDefinition(IndexNo, true);
      SelectRemoteIndexAfterChange();
    }
    return;
  }
  RequireTable();
  RequireExclusive();
  RequireWritable();
  const int IndexNo = GetIndexNumber(Name);
  if (IndexNo < 0 || IndexNo > Table->GetIndexCount())
    RaiseError(PELDAN_INVALIDINDEXNAME, {}, std::string(Name));
  ClearRange();
  RemoveIndex(uint8_t(IndexNo), true);
  FlushBuffers(true, false, true, true, false);
  ResetViewAfterIndexChange(0);
}

void TDataCursor::DeleteAllIndexes() {
  if (IsRemote()) {
    Remote().DeleteAllIndexes(*this);
    for (int I = Table->GetIndexCount(); I >= 0; --I) Table->DeleteIndexDefinition(I, true);
    SelectRemoteIndexAfterChange();
    return;
  }
  RequireTable();
  RequireExclusive();
  RequireWritable();
  ClearRange();
  for (int I = Table->GetIndexCount(); I >= 0; --I) RemoveIndex(uint8_t(I), true);
  FlushBuffers(true, false, true, true, false);
  ResetViewAfterIndexChange(0);
}

void TDataCursor::RemoveIndex(uint8_t IndexNo, bool RebuildPrimary) {
  const bool UserPrimary = IndexNo == 0 && !Table->HasDefaultPrimaryIndex();
  if (IndexNo != 0 || UserPrimary) {
    FreeIndexPages(IndexNo, Table->GetIndexRootPage(IndexNo), 1);
    Table->SetIndexRootPage(IndexNo, 0);
  }
  Table->DeleteIndexDefinition(IndexNo, true);
  if (UserPrimary && RebuildPrimary) RebuildPrimaryKeys();
}

void TDataCursor::FreeIndexPages(uint8_t IndexNo, uint32_t PageNo, uint32_t Depth) {
  if (PageNo == 0) return;
  // A deeper tree is a damaged one; never recurse without bound.
  if (Depth > MaxPathLevels) RaiseError(PELDAN_INDEXCORRUPT);
  TPage* Page = Table->GetIndexPage(this, IndexNo, PageNo);
  if (!Page) RaiseError(PELDAN_INDEXCORRUPT);
  THeldBuffer<TPage> Held(Page);
  if (Page->IsBranch()) {
    std::vector<uint32_t> Children;
    for (uint32_t N = 1; N <= Page->GetKeyCount(); ++N)
      Children.push_back(Page->GetEntryReference(N));
    for (uint32_t Child : Children) FreeIndexPages(IndexNo, Child, Depth + 1);
  }
  Table->FreeIndexPage(*Page);
}

void TDataCursor::RebuildPrimaryKeys() {
  Table->SetRecordCount(0);
  ActiveIndex = NoIndexSelected;
  SelectIndex(0);
  std::vector<uint8_t> Key(RangeKeySize);
  for (uint32_t Slot = 1; Slot <= Table->GetPhysicalRecordCount(); ++Slot) {
    TRecord* R = RequireRecordSlot(GetRecordBuffer(Slot, true));
    std::memcpy(ScratchRecord->Data(), R->Data(), StoredRecordSize());
    ReleaseRecordBuffer(R);
    if (GetRecordStatus(ScratchRecord->Data()) == TRecord::FreeSlot) continue;
    Table->IncRecordCount();
    BuildKey(ScratchRecord->Data(), Key.data());
    AddKey(Key.data(), Slot);
  }
}

void TDataCursor::RebuildAllKeys() {
  Table->SetRecordCount(0);
  const uint32_t Count = Table->GetIndexCount();
  std::vector<uint8_t> Key(RangeKeySize);
  // The definitions were written anew: what the cursor loaded of them is stale.
  ActiveIndex = NoIndexSelected;
  for (uint32_t Slot = 1; Slot <= Table->GetPhysicalRecordCount(); ++Slot) {
    TRecord* R = RequireRecordSlot(GetRecordBuffer(Slot, true));
    std::memcpy(ScratchRecord->Data(), R->Data(), StoredRecordSize());
    ReleaseRecordBuffer(R);
    if (GetRecordStatus(ScratchRecord->Data()) == TRecord::FreeSlot) continue;
    Table->IncRecordCount();
    for (uint32_t I = 0; I <= Count; ++I) {
      SelectIndex(uint8_t(I));
      BuildKey(ScratchRecord->Data(), Key.data());
      // A duplicate under a unique index is left out: verification reports it.
      if ((I == 0 || IsIndexUnique(I)) && KeyExists(Key.data())) continue;
      AddKey(Key.data(), Slot);
    }
  }
}

bool TDataCursor::WriteExpectedIndexDefinitions(const std::function<void(const std::string&)>* Log,
                                                bool VerifyOnly) {
  if (ExpectedIndexes.empty()) return false;
  bool Changed = false;
  auto Report = [&](const std::string& Text) {
    Changed = true;
    if (Log && *Log) (*Log)(Text + (VerifyOnly ? "" : ", error fixed"));
  };
  TIndexDefinition Primary = ExpectedIndexes[0];
  if (Primary.FieldNumber(1) == 0) Primary.MakeDefaultPrimary();
  Primary.SetName("");
  Primary.SetUnique(true);
  if (!SameKeyLayout(Table->GetIndexDefinition(kPrimaryIndexSlot), Primary)) {
    Report("Definition of the primary index differs from the one expected");
    if (!VerifyOnly) {
      CompleteIndexDefinition(Primary, true);
      Table->SetIndexDefinition(kPrimaryIndexSlot, Primary);
    }
  }
  for (size_t E = 1; E < ExpectedIndexes.size(); ++E) {
    TIndexDefinition D = ExpectedIndexes[E];
    const std::string Name = D.Name();
    int Slot = -1;
    for (int S = 1; S <= Table->GetIndexCount(); ++S)
      if (SameIndexName(Table->GetIndexDefinition(S).Name(), Name)) Slot = S;
    if (Slot > 0 && SameKeyLayout(Table->GetIndexDefinition(Slot), D)) continue;
    Report(Slot < 0 ? "Index " + Name + " missing from index file"
                    : "Definition of index " + Name + " differs from the one expected");
    if (VerifyOnly) continue;
    CompleteIndexDefinition(D, false);
    if (Slot < 0)
      Table->AddSecondaryIndexDefinition(D);
    else
      Table->SetIndexDefinition(Slot, D);
  }
  if (Changed && !VerifyOnly) Table->MarkFilesChanged(false, true, false);
  return Changed;
}

bool TDataCursor::SameKeyLayout(const TIndexDefinition& A, const TIndexDefinition& B) {
  if (A.Unique() != B.Unique() || (A.Descending() != 0) != (B.Descending() != 0) ||
      (A.CaseInsensitive() != 0) != (B.CaseInsensitive() != 0))
    return false;
  for (int J = 1; J <= kMaxIndexFields; ++J) {
    if (A.FieldNumber(J) != B.FieldNumber(J)) return false;
    if (A.FieldNumber(J) == 0) break;
    if (A.FieldFlag(J) != B.FieldFlag(J)) return false;
  }
  return true;
}

// ---- a recreated index file ----

void TDataCursor::RecreateIndexFile() {
  RequireTable();
  const uint8_t Saved = ActiveIndex;
  BeginWrite();
  std::exception_ptr Failure;
  try {
    // Another cursor of the process may have rebuilt it already.
    if (Table->HasDefaultPrimaryIndex() && Table->GetIndexRootPage(0) == 0 &&
        Table->GetIndexCount() == 0) {
      TIndexDefinition Primary;
      Primary.MakeDefaultPrimary();
      Table->SetIndexDefinition(kPrimaryIndexSlot, Primary);
      // The indexes the opener knows the table had come back with the file, not only the
      // built-in primary one: without them the table cannot be read as its users expect.
      const bool Restored = WriteExpectedIndexDefinitions(nullptr, false);
      if (Restored)
        RebuildAllKeys();
      else
        RebuildPrimaryKeys();
      Table->SetIndexDefinition(kTextIndexSlot, EmptyTextIndex());
      Table->MarkFilesChanged(false, true, false);
      FlushBuffers(true, false, false, true, false);
    }
  } catch (...) {
    Failure = std::current_exception();
  }
  try {
    EndWrite();
    if (Saved != NoIndexSelected) {
      ActiveIndex = NoIndexSelected;
      SelectIndex(Saved);
    }
  } catch (...) {
    if (!Failure) Failure = std::current_exception();
  }
  if (Failure) std::rethrow_exception(Failure);
}

}  // namespace peldan
