// The executors of CREATE TABLE, CREATE INDEX, ALTER TABLE, DROP TABLE, RENAME TABLE and DROP
// INDEX: each applies IF [NOT] EXISTS and calls one table operation of the target cursor.
#include "engine/cursor/DataCursor.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

// Looks the name up in the cursor's own directory, so the answer is about the table the statement
// targets and needs no open cursor.
bool TargetExists(const TDataCursor& C) {
  return C.Directory->TableExists(C.TableName, false, false);
}

// Closed, exclusive and not temporary, as every table statement wants it.
TDataCursor& PrepareTarget(TDataQuery& Q) {
  TDataCursor& C = *Q.TargetCursor;
  // The modes below are changed on a closed cursor only. The cursor comes back closed, and each
  // caller decides whether and when to open it.
  if (C.Active) C.Close();
  C.Exclusive = true;
  C.ReadOnly = false;
  C.Temporary = false;
  return C;
}

void ConnectCallbacks(TDataQuery& Q, TDataCursor& C) {
  TLocalQueryStatement* S = Q.Statement();
  // The callback holds a plain pointer to the statement and does not own it, so the statement must
  // outlive every use the cursor makes of the callback.
  C.SetProgressCallback([S](uint16_t Percent) { S->DoProgress(Percent); });
  // Without a handler in the statement nothing is set here, and the cursor keeps whatever
  // data-lost callback it has.
  if (S->HasDataLostCallback())
    C.SetDataLostCallback(
        [S](uint8_t Cause, const std::string& Message, bool& Continue, bool& StopAsking) {
          S->DoDataLost(Cause, Message, Continue, StopAsking);
        });
}

// The statement's table definition: its records, properties and full-text options.
TTableDefinition TableDefinitionOf(const TDataQuery& Q) {
  TTableDefinition T;
  T.Locale = Q.Locale;
  T.UserMajorVersion = Q.UserMajorVersion;
  T.UserMinorVersion = Q.UserMinorVersion;
  T.Encrypted = Q.Encrypted;
  T.Password = Q.Encrypted ? Q.Password : std::string();
  T.Description = Q.Description;
  T.IndexPageSize = Q.IndexPageSize;
  T.BlobBlockSize = Q.BlobBlockSize;
  // A negative value stands for no value and becomes 0xFFFFFFFF, while zero and above pass
  // unchanged: -1 gives 0xFFFFFFFF, but LAST AUTOINC 0 gives 0.
  T.LastAutoIncValue = Q.LastAutoInc < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(Q.LastAutoInc);
  // The records are numbered from 1 and may have empty slots, while T.Fields is dense and starts
  // at 0. With slots 1 and 3 filled, field 3 lands in T.Fields[1].
  for (uint16_t P = 1; P <= Q.FieldDefinitionCount; ++P)
    if (Q.FieldDefinitions[P]) T.Fields.push_back(*Q.FieldDefinitions[P]);
  T.SecondaryIndexCount = Q.IndexDefinitionCount;
  // Slot 0 lies outside the secondary count, hence the inclusive bound: a count of 2 visits slots
  // 0, 1 and 2. The text index has a slot of its own, so the loop stops short of it and it is
  // copied separately.
  for (uint8_t Slot = 0; Slot <= Q.IndexDefinitionCount && Slot < TDataQuery::TextIndexSlot; ++Slot)
    if (Q.IndexDefinitionRecords[Slot]) T.Indexes[Slot] = *Q.IndexDefinitionRecords[Slot];
  if (Q.IndexDefinitionRecords[TDataQuery::TextIndexSlot])
    T.Indexes[TDataQuery::TextIndexSlot] = *Q.IndexDefinitionRecords[TDataQuery::TextIndexSlot];
  // Giving any one of the three text options also passes a stop word list. With SPACE CHARS alone
  // and no stop words in the query, that list is empty but carries the locale.
  if (Q.StopWordsGiven || Q.SpaceCharactersGiven || Q.IncludeCharactersGiven) {
    TLocaleStringList Words;
    Words.SetLocale(Q.Locale);
    if (Q.StopWords)
      for (const std::string& W : *Q.StopWords) Words.Add(W);
    T.StopWords = std::move(Words);
  }
  if (Q.SpaceCharactersGiven) T.SpaceChars = Q.SpaceCharacters;
  if (Q.IncludeCharactersGiven) T.IncludeChars = Q.IncludeCharacters;
  return T;
}

}  // namespace

void TDataQuery::ExecuteCreateTable() {
  RowsAffected = 0;
  TDataCursor& C = PrepareTarget(*this);
  if (IfNotExists && TargetExists(C)) return;
  TTableDefinition T = TableDefinitionOf(*this);
  // Without a page size of its own the table gets one its longest key fits.
  if (!IndexPageSizeGiven) {
    // The page size is worked out from these field records, so they have to pass validation first.
    C.ValidateFieldDefinitions(true, static_cast<uint32_t>(T.Fields.size()), T.Fields.data(),
                               false);
    T.IndexPageSize =
        TDataCursor::CalcIndexPageSize(static_cast<uint32_t>(T.Fields.size()), T.Fields.data(),
                                       T.SecondaryIndexCount, T.Indexes.data());
  }
  C.CreateTable(T);
}

void TDataQuery::ExecuteCreateIndex() {
  RowsAffected = 0;
  TDataCursor& C = PrepareTarget(*this);
  // The first open is only for the name check and is shared, so an IF NOT EXISTS that finds its
  // index ends without asking for exclusive use of the table.
  C.Exclusive = false;
  C.Open();
  try {
    if (IfNotExists && C.GetIndexNumber(IndexName) > 0) {
      C.Close();
      return;
    }
    // The cursor is closed before its mode changes and opened again, so that the index is added
    // under an exclusive open.
    C.Close();
    C.Exclusive = true;
    C.Open();
    ConnectCallbacks(*this, C);
    C.AddSecondaryIndex(*IndexDefinitionRecords[0], false);
  } catch (...) {
    // A second error from Close is swallowed here, so the caller gets the one that stopped the
    // statement.
    try {
      C.Close();
    } catch (...) {
    }
    throw;
  }
  C.Close();
}

void TDataQuery::ExecuteAlterTable() {
  RowsAffected = 0;
  TDataCursor& C = PrepareTarget(*this);
  // The order matters: a missing table without IF EXISTS passes this line, yet still ends quietly
  // at the next one when the statement changes nothing.
  if (IfExists && !TargetExists(C)) return;
  // Nothing changed: the table is not touched at all.
  if (!StructureChanged) return;
  TTableDefinition T = TableDefinitionOf(*this);
  ConnectCallbacks(*this, C);
  C.AlterTable(T, NoBackup);
}

void TDataQuery::ExecuteDropTable() {
  RowsAffected = 0;
  TDataCursor& C = PrepareTarget(*this);
  if (IfExists && !TargetExists(C)) return;
  C.DeleteTable();
}

void TDataQuery::ExecuteRenameTable() {
  RowsAffected = 0;
  TDataCursor& C = PrepareTarget(*this);
  if (IfExists && !TargetExists(C)) return;
  C.RenameTable(FileSystemName(NewTableName));
}

void TDataQuery::ExecuteDropIndex() {
  RowsAffected = 0;
  TDataCursor& C = PrepareTarget(*this);
  // IF EXISTS covers two things here: a missing table ends the statement before the open, and a
  // missing index is passed over further down.
  if (IfExists && !TargetExists(C)) return;
  C.Open();
  try {
    if (SameText(IndexName, "PRIMARY")) {
      // An empty name stands for the primary index in DeleteIndex. IF EXISTS skips the call when
      // the table has only its default primary index; without it the call is made regardless.
      if (!(IfExists && C.Table->HasDefaultPrimaryIndex())) C.DeleteIndex("");
    } else if (IndexName.empty()) {
      // No name names no secondary index; the primary one goes only by its own name.
      if (!IfExists) C.RaiseError(PELDAN_INVALIDINDEXNAME);
    } else if (!(IfExists && C.GetIndexNumber(IndexName) <= 0)) {
      // Secondary indexes are numbered from 1, so zero or less means not found. The check comes
      // before the delete so that the error carries the index name.
      if (C.GetIndexNumber(IndexName) <= 0) C.RaiseError(PELDAN_INVALIDINDEXNAME, {}, IndexName);
      C.DeleteIndex(IndexName);
    }
  } catch (...) {
    try {
      C.Close();
    } catch (...) {
    }
    throw;
  }
  C.Close();
}

}  // namespace peldan
