// Preparation of the table and index statements: the target cursor, and the field and index
// definition records that CREATE TABLE, CREATE INDEX and ALTER TABLE hand to the cursor.
#include <algorithm>
#include <set>

#include "engine/cursor/DataCursor.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/CodePage.h"
#include "engine/support/Locales.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {

// Builds the definition records a table or index statement works from and leaves them in the query
// object. PrepareDefinitionStatement picks a routine by statement kind; each of the three first
// frees the old records, then has OpenTargetCursor create the cursor, then fills the records.
// Fields stand in FieldDefinitions from 1; index records hold the secondary ones from slot 1 and
// the full-text index in TextIndexSlot. Index records store field numbers, not names, so the field
// list must be complete before an index record is built. Statement errors leave by exception.
constexpr uint16_t RecordIDFieldNo = 65535;
constexpr uint16_t RecordHashFieldNo = 65534;
// Slot 0 and TextIndexSlot are taken, so secondary indexes have slots 1 to TextIndexSlot - 1.
constexpr uint8_t MostSecondaryIndexes = TDataQuery::TextIndexSlot - 1;

void FillFieldRecord(TFieldDefinition& D, const TCreateField& F, uint16_t FieldNo) {
  D = TFieldDefinition{};
  D.FieldNo = FieldNo;
  D.Name.Set(F.Name);
  D.Description.Set(F.Description);
  D.DataType = F.DataType;
  D.SubType = F.SubType;
  // Size and Scale are copied only for the types that use them; for other types they keep the
  // blank value from the reset above, whatever the statement item holds.
  if (F.DataType == dtString || F.DataType == dtBytes || F.DataType == dtVarBytes) D.Size = F.Size;
  if (F.DataType == dtBcd) D.Scale = F.Scale;
  D.CharCase = F.CharCase;
  D.Required = F.Required ? 1 : 0;
  D.MinValue.Set(F.Minimum);
  D.MaxValue.Set(F.Maximum);
  D.DefaultValue.Set(F.Default);
  D.Compression = F.Compression;
  D.Computed = 0;
}

// Tells the key a table has by default from one that was declared. No first column, or RecordID
// alone, is the default; RecordID followed by field 3 is a declared key, because its second number
// is not 0.
bool IsBuiltInPrimary(const TIndexDefinition& D) {
  return D.FieldNumber(1) == 0 || (D.FieldNumber(1) == RecordIDFieldNo && D.FieldNumber(2) == 0);
}

// Writes the key that IsBuiltInPrimary recognises: RecordID as the only column. Whatever D held
// before is lost.
void MakeBuiltInPrimary(TIndexDefinition& D) {
  D = TIndexDefinition{};
  D.SetUnique(true);
  D.SetFieldCount(1);
  D.SetFieldNumber(1, RecordIDFieldNo);
}

// The field number of a key column among Fields (by name, letter case ignored), or of one of
// the two system fields; 0 when none has the name.
using TFieldList = std::vector<const TFieldDefinition*>;

uint16_t FindFieldNo(const TFieldList& Fields, std::string_view Name) {
  for (const TFieldDefinition* D : Fields)
    if (SameText(D->Name.View(), Name)) return D->FieldNo;
  // Reached only when no column matched, so a table column with one of these names wins over the
  // system field.
  if (SameText(Name, "RecordID")) return RecordIDFieldNo;
  if (SameText(Name, "RecordHash")) return RecordHashFieldNo;
  return 0;
}

}  // namespace

namespace {

// Overwrites D completely with the options and key columns of Index. TargetCursor must exist,
// since the error for too many columns is raised through it; column errors go through the
// verifier, which points into the statement text.
void BuildIndexRecord(const TDataQuery& Q, TIndexDefinition& D, const TCreateIndex& Index,
                      const TFieldList& Fields) {
  D = TIndexDefinition{};
  D.SetName(Index.Name);
  // A primary key (the index without a name) is unique wherever it lands.
  D.SetUnique(Index.Unique || Index.Name.empty());
  D.SetCaseInsensitive(Index.NoCase ? 1 : 0);
  D.SetCompression(Index.KeyCompression);
  D.SetNoKeyStatistics(Index.NoKeyStats);
  // A key holds at most 128 columns; more are refused, never cut off.
  if (Index.Fields.size() > kMaxIndexFields)
    Q.TargetCursor->RaiseError(PELDAN_INVALIDIDXDESC, {}, Index.Name);
  const std::size_t Count = Index.Fields.size();
  // The check above keeps the count small enough for this cast to a byte.
  D.SetFieldCount(static_cast<uint8_t>(Count));
  for (std::size_t J = 0; J < Count; ++J) {
    const TCreateIndexField& Column = *Index.Fields[J];
    const uint16_t No = FindFieldNo(Fields, Column.ColumnName);
    if (No == 0) {
      // With a parsed node the error points at the column itself; without one it falls back to the
      // position of the index item.
      if (Column.ColumnNode) Q.Verifier().RaiseCategoryExpected(*Column.ColumnNode, 1u << ecColumn);
      Q.Verifier().RaiseErrorAt(Index.Line, Index.Column, "Expected column name");
    }
    D.SetFieldNumber(static_cast<int>(J + 1), No);
    if (Column.Descending) {
      // Key columns are numbered from 1. For a key (A, B DESC) only column 2 gets the flag, but
      // the index as a whole is marked descending as well.
      D.SetFieldFlag(static_cast<int>(J + 1), 1);
      D.SetDescending(1);
    }
  }
}

// The full-text index: its fixed name and options, and the statement's key columns.
void BuildTextIndexRecord(const TDataQuery& Q, TIndexDefinition& D, const TCreateIndex& Index,
                          const TFieldList& Fields) {
  TCreateIndex Text(Index.Owner);
  Text.Name = "Sys Text";
  Text.KeyCompression = 3;
  Text.NoKeyStats = true;
  Text.Line = Index.Line;
  Text.Column = Index.Column;
  // This resets D, so it has to come before the key columns are written below.
  BuildIndexRecord(Q, D, Text, Fields);
  // BuildIndexRecord checked only the empty column list of Text, so the statement's real list is
  // checked here.
  if (Index.Fields.size() > kMaxIndexFields)
    Q.TargetCursor->RaiseError(PELDAN_INVALIDIDXDESC, {}, Text.Name);
  const std::size_t Count = Index.Fields.size();
  for (std::size_t J = 0; J < Count; ++J) {
    const TCreateIndexField& Column = *Index.Fields[J];
    const uint16_t No = FindFieldNo(Fields, Column.ColumnName);
    if (No == 0 && Column.ColumnNode)
      Q.Verifier().RaiseCategoryExpected(*Column.ColumnNode, 1u << ecColumn);
    D.SetFieldNumber(static_cast<int>(J + 1), No);
  }
  D.SetFieldCount(static_cast<uint8_t>(Count));
}

// The pointers are borrowed from Q.FieldDefinitions, in position order. The list must be made
// after the records are in place, and it is stale once they are freed or replaced.
TFieldList FieldListOf(const TDataQuery& Q) {
  TFieldList List;
  for (uint16_t P = 1; P <= Q.FieldDefinitionCount; ++P)
    if (Q.FieldDefinitions[P]) List.push_back(Q.FieldDefinitions[P].get());
  return List;
}

[[noreturn]] void RaiseEngineError(const TDataQuery& Q, uint16_t Code) {
  if (Q.TargetCursor) Q.TargetCursor->RaiseError(Code);
  GetEngine().RaiseError(Code, TErrorArgs{});
}

}  // namespace

// ---- folders and the target cursor

std::string TDataQuery::FileSystemName(std::string_view StatementText) {
  // Statement text is CP932; names on the disk are UTF-8.
  bool Ok = true;
  std::string Name = Cp932ToUtf8(StatementText, &Ok);
  // Text that does not convert is used byte for byte as it was written, instead of being refused.
  return Ok ? Name : std::string(StatementText);
}

// Returns the query's own folder when the text names it, otherwise has the session open one.
// Opened tells the caller whether a folder was opened here and is thus the caller's to close, as
// TSourceTable does in its destructor. Without a session the own folder is returned whatever the
// text says.
TDataDirectory* TDataQuery::OpenDatabaseFolder(const std::string& DatabaseText, bool& Opened) {
  Opened = false;
  TDataDirectory* Own = Database();
  TDataSession* S = Session();
  if (!S) return Own;
  TSessionFolder* Made = nullptr;
  if (S->IsServerSession()) {
    if (Own && SameText(DatabaseText, Own->GetDatabaseName())) return Own;
    // A client names databases, never folders: an unknown name opens nothing.
    const std::string Name = FileSystemName(DatabaseText);
    std::string Path;
    if (Name.empty() || !S->ServerSide() || !S->ServerSide()->GetDatabaseDirectory(Name, Path))
      GetEngine().RaiseError(PELDAN_REMOTENODB, TErrorArgs{.Database = Name});
    Made = S->OpenDataDirectory(Name, Path, true);
  } else {
    // A local session compares the path text exactly, letter case included; a path spelled in
    // another way goes on to OpenDataDirectory. Two in-memory names count as the same database.
    if (Own &&
        (DatabaseText == Own->Path() || (Own->IsInMemory() && IsInMemoryDatabase(DatabaseText))))
      return Own;
    const std::string Path = FileSystemName(DatabaseText);
    Made = IsInMemoryDatabase(Path) ? S->OpenDataDirectory(InMemoryFolderText)
                                    : S->OpenDataDirectory(Path, Path);
  }
  // The session hands back its general folder type. One that is not a TDataDirectory is closed
  // again before the error, so that it does not stay open in the session.
  auto* Folder = dynamic_cast<TDataDirectory*>(Made);
  if (!Folder) {
    if (Made) S->CloseDataDirectory(Made);
    GetEngine().RaiseError(PELDAN_REMOTENODB, TErrorArgs{.Database = DatabaseText});
  }
  // Set only once the folder is in hand, so an error above never leaves the caller with a folder
  // to close.
  Opened = true;
  return Folder;
}

// Creates and names the cursor but does not open the table, which need not exist yet. Callers that
// read the existing table set Exclusive and ReadOnly and open it themselves. The right to the
// database is checked before the cursor is made.
void TDataQuery::OpenTargetCursor() {
  // The same split of database and table as every table reference of a statement.
  TSourceTable Name(this);
  Name.SetTableName(TargetTableName);
  bool Opened = false;
  TDataDirectory* Folder = OpenDatabaseFolder(Name.Database, Opened);
  // Only a folder opened for this statement is recorded; the query's own folder is not.
  if (Opened) TargetDatabase = Folder;
  CheckDatabaseRight(Folder);
  TargetCursor = TDataCursor::Create(Folder);
  TargetCursor->SetTableName(FileSystemName(Name.TableName));
  TargetCursor->Temporary = false;
}

// ---- per kind

namespace {

// Works from the statement alone and never opens the cursor. Field numbers equal the column
// positions, from 1 without gaps.
void PrepareCreateTable(TDataQuery& Q) {
  Q.FreeFieldDefinitions();
  Q.FreeIndexDefinitions();
  Q.OpenTargetCursor();
  // Checked before the loop, so that no position runs past the slots of FieldDefinitions.
  if (Q.ColumnDefinitions.size() > TDataQuery::MaxFieldDefinitions)
    RaiseEngineError(Q, PELDAN_FLDLIMIT);
  for (std::size_t I = 0; I < Q.ColumnDefinitions.size(); ++I) {
    const auto Position = static_cast<uint16_t>(I + 1);
    Q.FieldDefinitions[Position] = std::make_unique<TFieldDefinition>();
    FillFieldRecord(*Q.FieldDefinitions[Position], *Q.ColumnDefinitions[I], Position);
  }
  Q.FieldDefinitionCount = static_cast<uint16_t>(Q.ColumnDefinitions.size());
  const TFieldList Fields = FieldListOf(Q);
  // The first index written is the primary one, whichever it is.
  if (Q.IndexDefinitions.size() > MostSecondaryIndexes + 1u) RaiseEngineError(Q, PELDAN_INDEXLIMIT);
  for (std::size_t Slot = 0; Slot < Q.IndexDefinitions.size(); ++Slot) {
    Q.IndexDefinitionRecords[Slot] = std::make_unique<TIndexDefinition>();
    BuildIndexRecord(Q, *Q.IndexDefinitionRecords[Slot], *Q.IndexDefinitions[Slot], Fields);
  }
  // A table without a written index gets the RecordID key, so slot 0 is filled either way.
  if (Q.IndexDefinitions.empty()) {
    Q.IndexDefinitionRecords[0] = std::make_unique<TIndexDefinition>();
    MakeBuiltInPrimary(*Q.IndexDefinitionRecords[0]);
    Q.IndexDefinitionCount = 0;
  } else {
    // The count leaves out the primary key: three written indexes fill slots 0 to 2 and give a
    // count of 2.
    Q.IndexDefinitionCount = static_cast<uint8_t>(Q.IndexDefinitions.size() - 1);
  }
  // The slot gets a record even without a full-text index; it then stays blank.
  Q.IndexDefinitionRecords[TDataQuery::TextIndexSlot] = std::make_unique<TIndexDefinition>();
  if (Q.TextIndexDefinition)
    BuildTextIndexRecord(Q, *Q.IndexDefinitionRecords[TDataQuery::TextIndexSlot],
                         *Q.TextIndexDefinition, Fields);
}

// Opens the table only to look up the key columns' field numbers, then closes it. Nothing is
// created here.
void PrepareCreateIndex(TDataQuery& Q) {
  Q.FreeFieldDefinitions();
  Q.FreeIndexDefinitions();
  Q.OpenTargetCursor();
  TDataCursor& C = *Q.TargetCursor;
  C.Exclusive = true;
  C.ReadOnly = false;
  C.Open();
  TFieldList Fields;
  // These pointers are borrowed from the open cursor, so the index record is built before Close.
  for (uint32_t P = 1; P <= C.FieldCount; ++P) Fields.push_back(C.GetPhysicalFieldDefinition(P));
  // Here slot 0 carries the index to be created, whether it is a primary key or not, and the count
  // stays 0.
  Q.IndexDefinitionRecords[0] = std::make_unique<TIndexDefinition>();
  if (!Q.IndexDefinitions.empty())
    BuildIndexRecord(Q, *Q.IndexDefinitionRecords[0], *Q.IndexDefinitions.front(), Fields);
  Q.IndexDefinitionCount = 0;
  C.Close();
}

// Builds the full definition the table is to have afterwards: its present options, columns and
// indexes with the statement's items applied in order. StructureChanged is set as soon as an item
// asks for a change. Columns are finished before indexes, because index items may name columns
// added or renamed by the same statement.
void PrepareAlterTable(TDataQuery& Q) {
  Q.FreeFieldDefinitions();
  Q.FreeIndexDefinitions();
  Q.OpenTargetCursor();
  TDataCursor& C = *Q.TargetCursor;
  // For a missing table under IfExists the routine ends with no records built and the cursor
  // unopened.
  if (Q.IfExists && !C.Directory->TableExists(C.TableName, false, false)) return;
  C.Exclusive = true;
  C.ReadOnly = false;
  C.Open();
  const TDataTable& T = *C.Table;
  // Options not written keep the table's values; a written one is a change.
  if (Q.EncryptionGiven) {
    Q.StructureChanged = true;
  } else {
    Q.Encrypted = T.IsEncrypted();
    Q.Password = Q.Encrypted ? T.GetPassword() : std::string();
  }
  // Nothing is compared: a written option counts as a change even when it equals the table's
  // present value.
  auto Keep = [&](bool Given, auto& Value, auto Current) {
    if (Given)
      Q.StructureChanged = true;
    else
      Value = Current;
  };
  Keep(Q.LocaleGiven, Q.Locale, C.GetLocaleID());
  Keep(Q.IndexPageSizeGiven, Q.IndexPageSize, C.GetIndexPageSize());
  Keep(Q.BlobBlockSizeGiven, Q.BlobBlockSize, C.GetBlobBlockSize());
  Keep(Q.DescriptionGiven, Q.Description, T.GetDataHeader().Description.Get());
  Keep(Q.UserMajorGiven, Q.UserMajorVersion, C.GetUserMajorVersion());
  Keep(Q.UserMinorGiven, Q.UserMinorVersion, C.GetUserMinorVersion());
  if (Q.StopWordsGiven || Q.SpaceCharactersGiven || Q.IncludeCharactersGiven)
    Q.StructureChanged = true;

  // Columns, in a list first: positions shift as items come and go.
  std::vector<std::unique_ptr<TFieldDefinition>> List;
  // Taken before any item is applied and not lowered by a drop. With fields 1, 2 and 5, dropping 5
  // and adding a column gives the new one number 6, so it is not mistaken for the dropped field in
  // an index record.
  uint16_t HighestFieldNo = 0;
  for (uint32_t P = 1; P <= T.GetFieldCount(); ++P) {
    List.push_back(std::make_unique<TFieldDefinition>(*C.GetPhysicalFieldDefinition(P)));
    HighestFieldNo = std::max(HighestFieldNo, List.back()->FieldNo);
  }
  // Searches the list as it stands at that moment, so an item sees the adds, drops and renames of
  // the items before it. The list's size means not found.
  auto Find = [&](std::string_view Name) -> std::size_t {
    for (std::size_t I = 0; I < List.size(); ++I)
      if (SameText(List[I]->Name.View(), Name)) return I;
    return List.size();
  };
  // Column items passed over by IfExists or IfNotExists. Index items that belong to them are
  // passed over too, further down.
  std::set<const TCreateField*> Skipped;
  for (const auto& Item : Q.ColumnDefinitions) {
    const TCreateField& F = *Item;
    const std::size_t At = Find(F.Name);
    if (F.Add) {
      if (At < List.size()) {
        if (F.IfNotExists) {
          Skipped.insert(&F);
          continue;
        }
        Q.Verifier().RaiseNodeError(*F.NameNode, "Duplicate " + F.Name + " column not allowed");
      }
      if (List.size() >= TDataQuery::MaxFieldDefinitions) RaiseEngineError(Q, PELDAN_FLDLIMIT);
      // The last number to give out is 65533. A highest number of 65532 still allows one more
      // column; at 65533 the next would be 65534, the RecordHash field.
      if (HighestFieldNo >= RecordHashFieldNo - 1) RaiseEngineError(Q, PELDAN_FLDLIMIT);
      Q.StructureChanged = true;
      auto D = std::make_unique<TFieldDefinition>();
      FillFieldRecord(*D, F, ++HighestFieldNo);
      // Positions count from 1. In a list of three, positions 1 to 4 insert at that place; 0 or
      // anything above 4 appends.
      if (F.Position >= 1 && F.Position <= List.size() + 1)
        List.insert(List.begin() + (F.Position - 1), std::move(D));
      else
        List.push_back(std::move(D));
      continue;
    }
    if (At == List.size()) {
      if (F.IfExists) {
        Skipped.insert(&F);
        continue;
      }
      Q.Verifier().RaiseCategoryExpected(*F.NameNode, 1u << ecColumn);
    }
    if (F.Drop) {
      Q.StructureChanged = true;
      List.erase(List.begin() + static_cast<std::ptrdiff_t>(At));
      continue;
    }
    TFieldDefinition& D = *List[At];
    // A data type of 0 means the item writes no type, and type, size and scale stay as they are.
    if (F.DataType != 0) {
      D.DataType = F.DataType;
      D.SubType = F.SubType;
      // The record still holds the old column's values, so a size or scale the new type does not
      // use is cleared: a String of 20 turned Integer must not keep the 20.
      D.Size = (F.DataType == dtString || F.DataType == dtBytes || F.DataType == dtVarBytes)
                   ? F.Size
                   : 0;
      D.Scale = F.DataType == dtBcd ? F.Scale : 0;
    }
    // The field number stays, so index records that hold it still refer to the renamed column.
    if (!F.NewName.empty()) D.Name.Set(F.NewName);
    if (F.DescriptionGiven) D.Description.Set(F.Description);
    if (F.CharCaseGiven) D.CharCase = F.CharCase;
    if (F.RequiredGiven) D.Required = F.Required ? 1 : 0;
    if (F.DefaultGiven) D.DefaultValue.Set(F.Default);
    if (F.MinimumGiven) D.MinValue.Set(F.Minimum);
    if (F.MaximumGiven) D.MaxValue.Set(F.Maximum);
    if (F.CompressionGiven) D.Compression = F.Compression;
    if (F.DataType != 0 || !F.NewName.empty() || F.DescriptionGiven || F.CharCaseGiven ||
        F.RequiredGiven || F.DefaultGiven || F.MinimumGiven || F.MaximumGiven || F.CompressionGiven)
      Q.StructureChanged = true;
    // A move alone is a change too.
    if (F.Position >= 1) {
      // To is the place in the finished order, and inserting after the erase gives just that. With
      // A B C D, moving B to position 3 makes To 2: A C D, then A C B D. A position past the end
      // means the last place.
      const std::size_t To = F.Position <= List.size() ? F.Position - 1u : List.size() - 1;
      if (To != At) {
        auto Moved = std::move(List[At]);
        List.erase(List.begin() + static_cast<std::ptrdiff_t>(At));
        List.insert(List.begin() + static_cast<std::ptrdiff_t>(To), std::move(Moved));
        Q.StructureChanged = true;
      }
    }
  }
  // List holds only null pointers after this; FieldListOf below reads the moved records.
  for (std::size_t I = 0; I < List.size(); ++I) Q.FieldDefinitions[I + 1] = std::move(List[I]);
  Q.FieldDefinitionCount = static_cast<uint16_t>(List.size());
  const TFieldList Fields = FieldListOf(Q);

  // Indexes: the table's, then the statement's primary key items and column indexes in order.
  Q.IndexDefinitionCount = T.GetIndexCount();
  for (uint8_t Slot = 0; Slot <= Q.IndexDefinitionCount; ++Slot)
    Q.IndexDefinitionRecords[Slot] = std::make_unique<TIndexDefinition>(T.GetIndexDefinition(Slot));
  // Asked of the table itself, since the record in slot 0 may be changed by the items below.
  const bool OwnPrimary = !IsBuiltInPrimary(T.GetIndexDefinition(0));
  bool PrimaryDropped = false;
  for (const auto& Item : Q.IndexDefinitions) {
    const TCreateIndex& I = *Item;
    if (I.ColumnItem && Skipped.count(I.ColumnItem)) continue;
    Q.StructureChanged = true;
    if (!I.Name.empty()) {
      if (Q.IndexDefinitionCount >= MostSecondaryIndexes) RaiseEngineError(Q, PELDAN_INDEXLIMIT);
      // The limit check above keeps the new slot below TextIndexSlot. With a count of 2 the index
      // goes to slot 3.
      const uint8_t Slot = ++Q.IndexDefinitionCount;
      Q.IndexDefinitionRecords[Slot] = std::make_unique<TIndexDefinition>();
      BuildIndexRecord(Q, *Q.IndexDefinitionRecords[Slot], I, Fields);
    } else if (I.Drop) {
      // Dropping the primary key puts the RecordID key in its place, so slot 0 is never without
      // one.
      MakeBuiltInPrimary(*Q.IndexDefinitionRecords[0]);
      PrimaryDropped = true;
    } else {
      // Adding is refused only while a declared key is in force: the RecordID default does not
      // count, and an earlier drop in the same statement clears the way. Without Add the key is
      // simply replaced.
      if (I.Add && OwnPrimary && !PrimaryDropped)
        Q.Verifier().RaiseErrorAt(
            I.Line, I.Column, "Cannot REDEFINE an existing primary index using the ADD keyword");
      BuildIndexRecord(Q, *Q.IndexDefinitionRecords[0], I, Fields);
    }
  }
  // The table's full-text index is carried over first; one written in the statement then replaces
  // the copy entirely.
  Q.IndexDefinitionRecords[TDataQuery::TextIndexSlot] =
      std::make_unique<TIndexDefinition>(T.GetIndexDefinition(TDataQuery::TextIndexSlot));
  if (Q.TextIndexDefinition) {
    Q.StructureChanged = true;
    BuildTextIndexRecord(Q, *Q.IndexDefinitionRecords[TDataQuery::TextIndexSlot],
                         *Q.TextIndexDefinition, Fields);
  }
  // The records are copies, so they remain usable after the table is closed.
  C.Close();
}

}  // namespace

void TDataQuery::PrepareDefinitionStatement() {
  switch (StatementKind) {
    case 5:
      PrepareCreateTable(*this);
      break;
    case 6:
      PrepareAlterTable(*this);
      break;
    case 16:
      PrepareCreateIndex(*this);
      break;
    // Other kinds get a named but unopened cursor, and the definition records are left as they
    // were.
    default:
      OpenTargetCursor();
      break;
  }
}

}  // namespace peldan
