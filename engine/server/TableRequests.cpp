// The data port's table maintenance requests: header reading, create, alter, verify and repair,
// upgrade, empty, delete, rename, optimize and copy, text import and export, streams, and adding
// and deleting indexes. Requests that name a table work on the client's closed cursor, which
// the operation opens and closes itself; the others work on the cursor's open table.
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/TableDefinition.h"
#include "engine/server/PositionRequests.h"
#include "engine/server/ServerThread.h"

namespace peldan {

namespace {

constexpr uint8_t RightRead = 0;
constexpr uint8_t RightInsert = 1;
constexpr uint8_t RightUpdate = 2;
constexpr uint8_t RightDelete = 3;
constexpr uint8_t RightCreate = 4;
constexpr uint8_t RightAlter = 5;
constexpr uint8_t RightDrop = 6;
constexpr uint8_t RightRename = 7;
constexpr uint8_t RightMaintain = 8;

// A stop-word count with every bit set: the request gives no list.
constexpr uint32_t NoStopWords = 0xFFFFFFFFu;
constexpr uint32_t MaxFieldDefinitions = 1024;
constexpr uint32_t MaxLastIndex = kIndexSlotCount - 2;
// What a save-to-stream reply carries besides the stream: result, length and state.
constexpr uint32_t StreamReplyOverhead = 16384 + MaxRequestKeyLength;

static_assert(sizeof(TFieldDefinition) == FrameDefinitionSize);
static_assert(sizeof(TIndexDefinition) == FrameDefinitionSize);

void Done(TDataRequest& R) {
  R.BeginReply();
  R.Finish();
}

void ReplyState(TDataRequest& R, TDataCursor& C) {
  R.BeginReply();
  AppendCursorState(R.Out(), C);
  R.Finish();
}

// A table name of the request without any folder part: a client names tables of the cursor's
// database only.
std::string ReadTableName(TDataRequest& R) {
  std::string Name = R.ReadText();
  if (Name.find('\0') != std::string::npos) R.Invalid();
  const size_t Cut = Name.find_last_of("/\\");
  if (Cut != std::string::npos) Name.erase(0, Cut + 1);
  return Name;
}

// The handle, then the right: a user without it learns nothing of the table asked for.
TDataCursor& ReadCursor(TDataRequest& R, uint8_t Right) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  R.CheckRight(C, Right);
  return C;
}

// The closed cursor made ready for an operation on the table Name, which it opens itself.
void NameTable(TDataCursor& C, const std::string& Name) {
  C.SetTableName(Name);
  C.Exclusive = true;
  C.ReadOnly = false;
}

void ReadTableProperties(TDataRequest& R, TTableDefinition& T) {
  T.Locale = R.ReadU32();
  T.UserMajorVersion = R.ReadU16();
  T.UserMinorVersion = R.ReadU16();
  T.Encrypted = R.ReadBool();
  T.Password = R.ReadText();
  T.Description = R.ReadText();
  T.IndexPageSize = R.ReadU32();
  T.BlobBlockSize = R.ReadU32();
  T.LastAutoIncValue = R.ReadU32();
}

// The members in ascending order: a full set is 256 characters, one more than a short text.
TTextIndexCharSet ReadCharSet(TDataRequest& R) {
  TTextIndexCharSet Set;
  for (const char Char : R.ReadText(256)) Set.set(static_cast<uint8_t>(Char));
  return Set;
}

void ReadTextIndexBlock(TDataRequest& R, TTableDefinition& T) {
  const uint32_t Count = R.ReadU32();
  if (Count != NoStopWords) {
    // Each word is at least its length: a count the frame cannot hold is refused unread.
    if (uint64_t(Count) * 4 > R.In().BytesLeft()) R.Invalid();
    TLocaleStringList Words;
    Words.SetLocale(T.Locale);
    for (uint32_t I = 0; I < Count; ++I) Words.Add(R.ReadText());
    T.StopWords = std::move(Words);
  }
  T.SpaceChars = ReadCharSet(R);
  T.IncludeChars = ReadCharSet(R);
}

// Counts beyond the slots are refused before anything is read into them.
void ReadDefinitionBlock(TDataRequest& R, TTableDefinition& T) {
  const uint16_t FieldCount = R.ReadU16();
  if (FieldCount > MaxFieldDefinitions) R.Invalid();
  T.Fields.assign(FieldCount, TFieldDefinition{});
  for (TFieldDefinition& D : T.Fields) R.In().ReadDefinition(&D);
  const uint8_t LastIndex = R.ReadU8();
  if (LastIndex > MaxLastIndex) R.Invalid();
  T.Indexes.fill(TIndexDefinition{});
  for (uint32_t Slot = 0; Slot <= LastIndex; ++Slot) R.In().ReadDefinition(&T.Indexes[Slot]);
  R.In().ReadDefinition(&T.Indexes[kTextIndexSlot]);
  T.SecondaryIndexCount = LastIndex;
}

// Callbacks marked "set or clear": a request without the wish takes off what an earlier one
// may have left on the cursor.
void ClearUnwanted(TDataCursor& C, bool Progress, bool DataLost) {
  if (!Progress) C.SetProgressCallback(nullptr);
  if (!DataLost) C.SetDataLostCallback(nullptr);
}

// ---- requests naming a table ----

void HandleGetDataHeader(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  NameTable(C, ReadTableName(R));
  uint8_t Header[TableHeaderSize] = {};
  std::string Password;
  C.ReadTableHeader(Header, Password, 255);
  R.BeginReply();
  R.Out().AppendParam(Header, TableHeaderSize);
  if (HasVersionGate(TVersionGate::OpenTablePassword, R.ClientVersion()))
    R.Out().AppendText(Password);
  std::fill(Password.begin(), Password.end(), '\0');
  R.Finish();
}

void HandleCreateTable(TDataRequest& R) {
  TDataCursor& C = ReadCursor(R, RightCreate);
  const std::string Name = ReadTableName(R);
  const uint8_t CreationOption = R.ReadU8();
  TTableDefinition T;
  ReadTableProperties(R, T);
  ReadTextIndexBlock(R, T);
  T.Overwrite = R.ReadBool();
  ReadDefinitionBlock(R, T);
  NameTable(C, Name);
  // Overwriting replaces the table there: only a user who may drop it may do that.
  if (T.Overwrite && C.Directory->TableExists(C.TableName, false, false))
    R.CheckRight(C, RightDrop);
  C.CreationOption = CreationOption;
  C.CreateTable(T);
  Done(R);
}

void HandleAlterTable(TDataRequest& R) {
  TDataCursor& C = ReadCursor(R, RightAlter);
  const std::string Name = ReadTableName(R);
  TTableDefinition T;
  ReadTableProperties(R, T);
  ReadTextIndexBlock(R, T);
  const bool NoBackup = R.ReadBool();
  const bool Progress = R.ReadBool();
  const bool DataLost = R.ReadBool();
  ReadDefinitionBlock(R, T);
  NameTable(C, Name);
  R.InstallCursorCallbacks(C, Progress, false, false, DataLost, false);
  C.AlterTable(T, NoBackup, false, false);
  Done(R);
}

void HandleRepairTable(TDataRequest& R) {
  TDataCursor& C = ReadCursor(R, RightMaintain);
  const std::string Name = ReadTableName(R);
  const bool VerifyOnly = R.ReadBool();
  const bool SecondOption = R.ReadBool();
  const bool StepProgress = R.ReadBool();
  const bool Log = R.ReadBool();
  const bool ThirdOption = R.ReadBool();
  NameTable(C, Name);
  R.InstallCursorCallbacks(C, false, StepProgress, Log, false, false);
  const bool Result = C.RepairTable(VerifyOnly, SecondOption, false, false, ThirdOption, false);
  R.BeginReply();
  R.Out().AppendBool(Result);
  R.Finish();
}

void HandleUpgradeTable(TDataRequest& R) {
  TDataCursor& C = ReadCursor(R, RightMaintain);
  const std::string Name = ReadTableName(R);
  const bool StepProgress = R.ReadBool();
  const bool Log = R.ReadBool();
  NameTable(C, Name);
  R.InstallCursorCallbacks(C, false, StepProgress, Log, false, false);
  C.UpgradeTable(false, false);
  Done(R);
}

void HandleDeleteTable(TDataRequest& R) {
  TDataCursor& C = ReadCursor(R, RightDrop);
  NameTable(C, ReadTableName(R));
  C.DeleteTable();
  Done(R);
}

void HandleRenameTable(TDataRequest& R) {
  TDataCursor& C = ReadCursor(R, RightRename);
  const std::string Name = ReadTableName(R);
  // The new name stays in the same database as well.
  const std::string NewName = ReadTableName(R);
  NameTable(C, Name);
  C.RenameTable(NewName);
  Done(R);
}

void HandleOptimizeTable(TDataRequest& R) {
  TDataCursor& C = ReadCursor(R, RightMaintain);
  const std::string Name = ReadTableName(R);
  const std::string IndexName = R.ReadText();
  const bool NoBackup = R.ReadBool();
  const bool Progress = R.ReadBool();
  NameTable(C, Name);
  R.InstallCursorCallbacks(C, Progress, false, false, false, false);
  C.OptimizeTable(IndexName, NoBackup, false);
  Done(R);
}

// ---- requests on the open table ----

void HandleEmptyTable(TDataRequest& R) {
  TDataCursor& C = ReadCursor(R, RightDelete);
  RequireOpenCursor(R, C);
  C.EmptyTable();
  ReplyState(R, C);
}

void HandleCopyTable(TDataRequest& R) {
  TDataCursor& C = ReadCursor(R, RightCreate);
  const std::string Database = R.ReadText();
  const std::string TableName = ReadTableName(R);
  const bool CopyIndexes = R.ReadBool();
  const bool Progress = R.ReadBool();
  RequireOpenCursor(R, C);
  ClearUnwanted(C, Progress, true);
  R.InstallCursorCallbacks(C, Progress, false, false, false, false);
  // The destination's own rights are the cursor's to check, through the session's services.
  C.CopyTable(Database, TableName, CopyIndexes, false);
  ReplyState(R, C);
}

void Transfer(TDataRequest& R, uint8_t Right, bool Import) {
  TDataCursor& C = ReadCursor(R, Right);
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  const std::string FileName = R.ReadText();
  const char Delimiter = char(R.ReadU8());
  const uint16_t Count = R.ReadU16();
  if (uint64_t(Count) * (FrameDefinitionSize + 4) > R.In().BytesLeft()) R.Invalid();
  std::vector<TFieldDefinition> Columns(Count, TFieldDefinition{});
  for (TFieldDefinition& D : Columns) R.In().ReadDefinition(&D);
  const std::string DateFormat = R.ReadText();
  const std::string TimeFormat = R.ReadText();
  const char DecimalSeparator = char(R.ReadU8());
  const bool Headers = R.ReadBool();
  const bool Progress = R.ReadBool();
  RequireOpenCursor(R, C);
  SyncClientPosition(C, P);
  R.InstallCursorCallbacks(C, Progress, false, false, false, false);
  // The cursor keeps the file inside the session's transfer folder; a server never transfers
  // through in-memory files.
  const TFieldDefinition* Fields = Columns.empty() ? nullptr : Columns.data();
  if (Import)
    C.ImportTable(FileName, Delimiter, Count, Fields, DateFormat, TimeFormat, DecimalSeparator,
                  Headers, false);
  else
    C.ExportTable(FileName, Delimiter, Count, Fields, DateFormat, TimeFormat, DecimalSeparator,
                  Headers, false);
  ReplyState(R, C);
}

void HandleImportTable(TDataRequest& R) {
  Transfer(R, RightInsert, true);
}

// Reading the table into a file on the server is reading it.
void HandleExportTable(TDataRequest& R) {
  Transfer(R, RightRead, false);
}

void HandleLoadFromStream(TDataRequest& R) {
  TDataCursor& C = ReadCursor(R, RightInsert);
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  const uint32_t Length = R.ReadU32();
  const std::vector<uint8_t> Stream = R.In().ReadBytes();
  if (Stream.size() != Length) R.Invalid();
  const bool Gated = HasVersionGate(TVersionGate::StreamMode, R.ClientVersion());
  const uint8_t Mode = Gated ? R.ReadU8() : TDataCursor::StreamPlain;
  const bool Progress = R.ReadBool();
  const bool UpdateError = Gated ? R.ReadBool() : false;
  // Cached changes insert, change and delete records.
  if (Mode == TDataCursor::StreamCachedChanges) {
    R.CheckRight(C, RightUpdate);
    R.CheckRight(C, RightDelete);
  }
  RequireOpenCursor(R, C);
  SyncClientPosition(C, P);
  R.InstallCursorCallbacks(C, Progress, false, false, false,
                           UpdateError && Mode == TDataCursor::StreamCachedChanges);
  C.LoadFromStream(Stream.data(), int64_t(Stream.size()), Mode, false);
  ReplyState(R, C);
}

void HandleSaveToStream(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  const uint8_t Mode = HasVersionGate(TVersionGate::StreamMode, R.ClientVersion())
                           ? R.ReadU8()
                           : TDataCursor::StreamPlain;
  const bool Progress = R.ReadBool();
  RequireOpenCursor(R, C);
  SyncClientPosition(C, P);
  R.InstallCursorCallbacks(C, Progress, false, false, false, false);
  std::vector<uint8_t> Stream;
  C.SaveToStream(Stream, Mode, false);
  const uint64_t Max = R.Out().MaxFrameSize;
  if (Stream.size() + uint64_t(StreamReplyOverhead) > Max)
    R.Engine().RaiseError(PELDAN_SAVESTREAMERROR,
                          TErrorArgs{.Table = C.GetDisplayName(),
                                     .Message = "stream larger than the maximum frame size"});
  R.BeginReply();
  R.Out().AppendU32(uint32_t(Stream.size()));
  R.Out().AppendParam(Stream.data(), uint32_t(Stream.size()));
  AppendCursorState(R.Out(), C);
  R.Finish();
}

void AddIndex(TDataRequest& R, bool Primary) {
  TDataCursor& C = ReadCursor(R, RightCreate);
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  TIndexDefinition Definition{};
  R.In().ReadDefinition(&Definition);
  const bool Progress = R.ReadBool();
  const bool DataLost =
      HasVersionGate(TVersionGate::IndexDataLost, R.ClientVersion()) ? R.ReadBool() : false;
  RequireOpenCursor(R, C);
  SyncClientPosition(C, P);
  ClearUnwanted(C, Progress, DataLost);
  R.InstallCursorCallbacks(C, Progress, false, false, DataLost, false);
  if (Primary)
    C.AddPrimaryIndex(Definition, false, 0, 0);
  else
    C.AddSecondaryIndex(Definition, false, 0, 0);
  ReplyState(R, C);
}

void HandleAddPrimaryIndex(TDataRequest& R) {
  AddIndex(R, true);
}
void HandleAddSecondaryIndex(TDataRequest& R) {
  AddIndex(R, false);
}

void HandleDeleteIndex(TDataRequest& R) {
  TDataCursor& C = ReadCursor(R, RightDrop);
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  const std::string Name = R.ReadText();
  RequireOpenCursor(R, C);
  SyncClientPosition(C, P);
  C.DeleteIndex(Name);
  ReplyState(R, C);
}

void HandleDeleteAllIndexes(TDataRequest& R) {
  TDataCursor& C = ReadCursor(R, RightDrop);
  TPositionGuard Guard(R, C);
  const TClientPosition P = ReadClientPosition(R);
  RequireOpenCursor(R, C);
  SyncClientPosition(C, P);
  C.DeleteAllIndexes();
  ReplyState(R, C);
}

}  // namespace

void AddTableHandlers(TDataHandlerTable& Table) {
  Table[REQUEST_GETDATAHEADER] = HandleGetDataHeader;
  Table[REQUEST_CREATETABLE] = HandleCreateTable;
  Table[REQUEST_ALTERTABLE] = HandleAlterTable;
  Table[REQUEST_REPAIRTABLE] = HandleRepairTable;
  Table[REQUEST_UPGRADETABLE] = HandleUpgradeTable;
  Table[REQUEST_EMPTYTABLE] = HandleEmptyTable;
  Table[REQUEST_DELETETABLE] = HandleDeleteTable;
  Table[REQUEST_RENAMETABLE] = HandleRenameTable;
  Table[REQUEST_OPTIMIZETABLE] = HandleOptimizeTable;
  Table[REQUEST_COPYTABLE] = HandleCopyTable;
  Table[REQUEST_IMPORTTABLE] = HandleImportTable;
  Table[REQUEST_EXPORTTABLE] = HandleExportTable;
  Table[REQUEST_LOADFROMSTREAM] = HandleLoadFromStream;
  Table[REQUEST_SAVETOSTREAM] = HandleSaveToStream;
  Table[REQUEST_ADDPRIMARYINDEX] = HandleAddPrimaryIndex;
  Table[REQUEST_ADDSECONDARYINDEX] = HandleAddSecondaryIndex;
  Table[REQUEST_DELETEINDEX] = HandleDeleteIndex;
  Table[REQUEST_DELETEALLINDEXES] = HandleDeleteAllIndexes;
}

}  // namespace peldan
