// Alter table: new field and index definitions, full-text parameters and properties for a table
// that keeps its records, by the cheapest of three ways: the definitions rewritten in place, the
// changed indexes rebuilt in place, or every record converted into a new table.
//
// The old table stays as it was until the new state is complete. A rebuilt table takes the old
// one's place only at the end; an index rebuild changes nothing but the index file, whose copy
// puts it back, until it went through, and only then purges the records it had to drop.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/cursor/CursorRebuild.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"

namespace peldan {

namespace {

constexpr uint32_t KeepAutoIncValue = 0xFFFFFFFFu;

// Two word lists hold the same words under the locale's comparison.
bool SameWords(const TLocaleStringList& A, const TLocaleStringList& B, uint32_t Locale) {
  TLocaleStringList X, Y;
  X.SetLocale(Locale);
  Y.SetLocale(Locale);
  for (const std::string& W : A.Items()) X.Add(W);
  for (const std::string& W : B.Items()) Y.Add(W);
  if (X.Count() != Y.Count()) return false;
  for (int I = 0; I < X.Count(); ++I) {
    int At = 0;
    if (!Y.Find(X[I], At)) return false;
  }
  return true;
}

// The counter never goes below a value records may already carry.
uint32_t NotLower(uint32_t Wanted, uint32_t Current) {
  return int32_t(Wanted) < int32_t(Current) ? Current : Wanted;
}

}  // namespace

void TDataCursor::ReportLoss(uint8_t Cause, const std::string& Message, bool& Continue,
                             bool& StopAsking, bool Always) {
  if (DataLostCallback && (Always || !StopAsking)) DoDataLost(Cause, Message, Continue, StopAsking);
}

void TDataCursor::AlterTable(TTableDefinition& Definition, bool NoBackup, bool ForwardProgress,
                             bool ForwardDataLost) {
  CommitPendingWork();
  RequireClosed();
  RequireExclusive();
  RequireWritable();
  Definition.IndexPageSize = RoundUpToEight(Definition.IndexPageSize);
  Definition.BlobBlockSize = RoundUpToEight(Definition.BlobBlockSize);
  ValidateTableDefinition(Definition, false);
  if (IsRemote())
    return Remote().AlterTable(*this, Definition, NoBackup, ForwardProgress, ForwardDataLost);

  Open();
  try {
    SetIndexNumber(NaturalOrderIndex);
    TTableDefinition T = Definition;
    if (T.LastAutoIncValue == KeepAutoIncValue) T.LastAutoIncValue = Table->GetLastAutoIncValue();
    LoadTextIndexParams();
    if (!T.StopWords) T.StopWords = StopWords;
    if (T.SpaceChars.none()) T.SpaceChars = SpaceChars;
    if (T.IncludeChars.none()) T.IncludeChars = IncludeChars;

    bool Rebuild = T.Encrypted != Table->IsEncrypted() ||
                   (T.Encrypted && T.Password != Table->GetPassword()) ||
                   T.IndexPageSize != Table->GetIndexPageSize() ||
                   T.BlobBlockSize != Table->GetBlobBlockSize() || T.Locale != LocaleID ||
                   T.Fields.size() != FieldCount;
    for (uint32_t I = 0; I < FieldCount && !Rebuild; ++I)
      Rebuild = FieldDefinitionChanged(*FieldDefs[I], T.Fields[I]);
    if (Rebuild) {
      AlterByRebuild(T, NoBackup);
    } else {
      const uint32_t Fields = uint32_t(T.Fields.size());
      const bool TextChanged =
          !SameWords(*T.StopWords, StopWords, T.Locale) || T.SpaceChars != SpaceChars ||
          T.IncludeChars != IncludeChars ||
          IndexDefinitionChanged(Table->GetIndexDefinition(kTextIndexSlot),
                                 T.Indexes[kTextIndexSlot], T.Fields.data(), Fields);
      bool IndexesChanged = TextChanged || T.SecondaryIndexCount != Table->GetIndexCount();
      for (uint32_t Slot = 0; Slot <= T.SecondaryIndexCount && !IndexesChanged; ++Slot)
        IndexesChanged = IndexDefinitionChanged(Table->GetIndexDefinition(int(Slot)),
                                                T.Indexes[Slot], T.Fields.data(), Fields);
      const uint32_t LastAutoInc = NotLower(T.LastAutoIncValue, Table->GetLastAutoIncValue());
      if (IndexesChanged)
        AlterIndexes(T, LastAutoInc, NoBackup, TextChanged);
      else
        AlterDefinitions(T, LastAutoInc);
    }
  } catch (...) {
    try {
      Close(true);
    } catch (...) {
      // The alter's own error is the one to report.
    }
    throw;
  }
  Close(true);
}

// ---- definitions only ----

void TDataCursor::AlterDefinitions(const TTableDefinition& T, uint32_t LastAutoInc) {
  for (uint32_t Position = 1; Position <= T.Fields.size(); ++Position)
    UpdateFieldDefinition(Position, T.Fields[Position - 1]);
  for (uint32_t Slot = 0; Slot <= T.SecondaryIndexCount; ++Slot)
    Table->SetIndexFields(int(Slot), T.Indexes[Slot]);
  SetTableProperties(T.Locale, T.UserMajorVersion, T.UserMinorVersion, T.Encrypted, T.Password,
                     T.Description, T.IndexPageSize, T.BlobBlockSize, LastAutoInc);
}

// ---- indexes only ----

void TDataCursor::AlterIndexes(const TTableDefinition& T, uint32_t LastAutoInc, bool NoBackup,
                               bool TextChanged) {
  const uint8_t OldCount = Table->GetIndexCount();
  const uint8_t NewCount = T.SecondaryIndexCount;
  std::array<bool, kIndexSlotCount> Build{};
  std::vector<uint32_t> Purges;
  bool Continue = true;
  bool StopAsking = false;

  Table->BackupIndexFile(Directory);
  const auto PutBack = [&] {
    RestoreIndexFile();
    // The parameters are read again from the index file as it was.
    TextParamsLoaded = false;
    TextParamsChanged = false;
  };
  try {
    const auto Empty = [&](uint8_t Slot, const TIndexDefinition& D) {
      FreeIndexPages(Slot, Table->GetIndexRootPage(Slot), 1);
      Table->SetIndexDefinition(Slot, D);
      Build[Slot] = true;
    };
    for (uint8_t Slot = OldCount; Slot > NewCount; --Slot) RemoveIndex(Slot, false);
    for (uint8_t Slot = NewCount; Slot > OldCount; --Slot) Empty(Slot, T.Indexes[Slot]);
    const uint32_t Fields = uint32_t(T.Fields.size());
    for (uint8_t Slot = 0; Slot <= std::min(OldCount, NewCount); ++Slot)
      if (IndexDefinitionChanged(Table->GetIndexDefinition(Slot), T.Indexes[Slot], T.Fields.data(),
                                 Fields))
        Empty(Slot, T.Indexes[Slot]);
    if (TextChanged) {
      Empty(kTextIndexSlot, T.Indexes[kTextIndexSlot]);
      // The words of the new index follow the new parameters.
      SetTextIndexParams(&*T.StopWords, T.SpaceChars, T.IncludeChars);
    }
    Table->SetIndexCount(NewCount);

    if (std::find(Build.begin(), Build.end(), true) != Build.end()) {
      const uint32_t Physical = Table->GetPhysicalRecordCount();
      std::vector<uint8_t> Record(size_t(RecordSize) + 8, 0);
      std::vector<uint8_t> Key(RangeKeySize);
      uint16_t Last = 0;
      for (uint32_t Slot = 1; Slot <= Physical && Continue; ++Slot) {
        ReadSlotForRepair(Slot, Record.data());
        if (GetRecordStatus(Record.data()) != TRecord::FreeSlot) {
          try {
            // Every unique key is checked before any key goes in: a record dropped leaves
            // nothing of itself in the indexes being built.
            for (uint8_t I = 0; I <= NewCount; ++I) {
              if (!Build[I] || !IsIndexUnique(I)) continue;
              SelectIndex(I);
              BuildKey(Record.data(), Key.data());
              if (KeyExists(Key.data())) RaiseKeyViolation();
            }
            for (uint8_t I = 0; I <= NewCount; ++I) {
              if (!Build[I]) continue;
              SelectIndex(I);
              BuildKey(Record.data(), Key.data());
              AddKey(Key.data(), Slot);
            }
            if (Build[kTextIndexSlot]) BuildTextIndexKeys(Record.data(), Slot);
          } catch (const EPELDANEngineError& E) {
            // Without a callback nobody agreed to lose a record.
            if (!DataLostCallback) throw;
            const bool Violation = E.ErrorCode == PELDAN_KEYVIOL;
            ReportLoss(Violation ? dlKeyViolation : dlUnknown, Violation ? E.ErrorIndex : "",
                       Continue, StopAsking);
            if (Continue) Purges.push_back(Slot);
          } catch (const std::exception&) {
            if (!DataLostCallback) throw;
            ReportLoss(dlUnknown, "", Continue, StopAsking, true);
            if (Continue) Purges.push_back(Slot);
          }
        }
        ReportProgress(Slot, Physical, Last);
        SelectIndex(NaturalOrderIndex);
      }
      if (Continue) ReportProgress(1, 1, Last, true);
    }
  } catch (...) {
    try {
      PutBack();
    } catch (...) {
      GetEngine().NoteUnraisedError("putting back the index file of " + TableName);
    }
    throw;
  }
  if (!Continue) return PutBack();

  Table->EndIndexBackup(Directory, true, NoBackup);
  std::vector<uint8_t> Record(size_t(RecordSize) + 8, 0);
  for (uint32_t Slot : Purges) {
    ReadSlotForRepair(Slot, Record.data());
    PurgeRecord(Record.data(), Slot);
  }
  AlterDefinitions(T, LastAutoInc);
}

// ---- rebuild ----

void TDataCursor::AlterByRebuild(TTableDefinition& T, bool NoBackup) {
  TRebuild Work(GetSession());
  bool Continue = true;
  bool StopAsking = false;
  try {
    // The work table lives in the same in-memory database as the table (a server keeps one per
    // client under its folder path), so that it can take the table's place.
    if (Directory->IsInMemory())
      OpenWorkFolder(Work, InMemoryFolderText, Directory->Path());
    else if (GetEngine().CreateTempTablesInDatabase)
      OpenWorkFolder(Work, Directory->DatabaseName, Directory->Path());
    else
      OpenWorkFolder(Work, "", Work.Session->GetPrivateDir());
    if (T.Encrypted) Work.LendPassword(T.Password);
    const uint32_t LastAutoInc = T.LastAutoIncValue;
    Work.DropTarget = true;
    TDataCursor& Into = *CreateTargetCursor(Work, Work.Folder->GetTempTableName(), T, true);

    // Each old field's field in the new table, matched by number; none for a dropped field.
    std::vector<const TFieldDefinition*> Targets(size_t(FieldCount) + 1, nullptr);
    for (uint32_t I = 1; I <= FieldCount; ++I)
      for (const auto& D : Into.FieldDefs)
        if (D->FieldNo == FieldDefs[I - 1]->FieldNo) Targets[I] = D.get();

    const uint32_t Physical = Table->GetPhysicalRecordCount();
    std::vector<uint8_t> Record(size_t(RecordSize) + 8, 0);
    std::vector<uint8_t> Target(size_t(Into.RecordSize) + 8, 0);
    uint16_t Last = 0;
    for (uint32_t N = 1; N <= Physical && Continue; ++N) {
      ReadSlotForRepair(N, Record.data());
      if (GetRecordStatus(Record.data()) != TRecord::FreeSlot) {
        // Defaults go by position, which the alter cursor's field numbers need not follow.
        Into.OpenForAlter = false;
        Into.SetDefaultValues(Target.data());
        Into.OpenForAlter = true;
        for (uint32_t I = 1; I <= FieldCount && Continue; ++I) {
          const TFieldDefinition& From = *FieldDefs[I - 1];
          const TFieldDefinition* To = Targets[I];
          if (!To)
            ReportLoss(dlFieldDeletion, From.Name.Get(), Continue, StopAsking);
          else if (!CopyFieldValue(From, Record.data(), I, Into, *To, To->FieldNo, Target.data()))
            ReportLoss(dlFieldConversion, From.Name.Get(), Continue, StopAsking);
        }
        if (Continue) {
          // The record bytes change: the hash is made anew.
          SetRecordID(Target.data(), GetRecordID(Record.data()));
          try {
            Into.AppendRecord(Target.data(), false, true, false, true);
          } catch (const EPELDANEngineError& E) {
            Into.FreeAllBlobs();
            if (!DataLostCallback) throw;
            switch (E.ErrorCode) {
              case PELDAN_KEYVIOL:
                ReportLoss(dlKeyViolation, E.ErrorIndex, Continue, StopAsking);
                break;
              case PELDAN_MINVALERR:
              case PELDAN_MAXVALERR:
              case PELDAN_REQDERR:
                ReportLoss(dlValidityCheckFail, E.ErrorField, Continue, StopAsking);
                break;
              default:
                ReportLoss(dlUnknown, "", Continue, StopAsking);
            }
          } catch (const std::exception&) {
            Into.FreeAllBlobs();
            if (!DataLostCallback) throw;
            ReportLoss(dlUnknown, "", Continue, StopAsking);
          }
        }
        Into.FreeAllBlobs();
        FreeAllBlobs();
      }
      ReportProgress(N, Physical, Last);
    }

    Into.RenumberFields();
    Into.SetLastAutoIncValue(NotLower(LastAutoInc, Into.Table->GetLastAutoIncValue()));
    Into.SetLastRecordID(Table->GetLastRecordID());
    TProgressCallback Progress = ProgressCallback;
    Into.Close(true);
    Close(true);
    // Closing let go of the callback; the last report is still to come.
    ProgressCallback = std::move(Progress);
    if (Continue) {
      // A table of the in-memory database keeps no backup files.
      ReplaceTableWith(Work, NoBackup || Directory->IsInMemory());
      ReportProgress(1, 1, Last, true);
    }
  } catch (...) {
    Work.Finish();
    ProgressCallback = nullptr;
    throw;
  }
  Work.Finish();
  ProgressCallback = nullptr;
}

}  // namespace peldan
