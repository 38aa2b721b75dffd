// The whole-table requests of a remote cursor: header reading, create, alter, repair, upgrade,
// empty, delete, rename, optimise and copy, text import and export, streams and index changes.
// The server runs each on its own cursor; what the server reports while it works (progress, step
// progress, log lines, data-loss questions, update errors) reaches this cursor's callbacks
// through the request pattern, and only when the caller's forward flags asked for it.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/TableDefinition.h"
#include "engine/cursor/TextTransfer.h"
#include "engine/server/RemoteCursor.h"
#include "engine/server/RequestCodes.h"
#include "engine/storage/DataTable.h"

namespace peldan {

namespace {

// A stop-word count that says "no list given": the server then keeps or takes the defaults.
constexpr uint32_t NoStopWordList = 0xFFFFFFFFu;

// The members of a 256-bit set as a text, in ascending character order.
std::string CharSetText(const TTextIndexCharSet& Set) {
  // Walking upward from zero fixes the order, so the set {'b', ' ', 'a'} becomes " ab". A member
  // with code 0 becomes a zero byte inside the text, so the result has to be sent by its size and
  // not as a zero-terminated string.
  std::string Text;
  for (size_t I = 0; I < Set.size(); ++I)
    if (Set.test(I)) Text += char(uint8_t(I));
  return Text;
}

// Both stream methods call this before they begin a request, so nothing has gone out when it
// raises. The caller picks the code, load or save, and [[noreturn]] lets it carry on without an
// else branch.
[[noreturn]] void OlderServerStreamMode(TDataCursor& C, uint16_t Code) {
  GetEngine().RaiseError(Code, {.Database = C.GetDatabaseName(),
                                .Table = C.GetDisplayName(),
                                .Message = "stream mode not supported by the server"});
}

}  // namespace

// ---- building blocks ----

void TRemoteCursor::AppendTableDefinition(const TTableDefinition& T,
                                          std::initializer_list<bool> Options) {
  // Appends to a request that NamedTableRequest has already begun, so the caller must hold a
  // request scope. The order of the appends is the wire format: moving one shifts everything the
  // server reads after it.
  TFrameBuffer& Q = FSession.Request();
  // Counts the server would refuse are refused here, before anything goes out.
  if (T.Fields.size() > MaxTableFieldCount || T.SecondaryIndexCount > kMaxSecondaryIndexes)
    FSession.Engine().RaiseError(PELDAN_REMOTEINVREQUEST,
                                 TErrorArgs{.Server = FSession.ServerName()});
  Q.AppendU32(T.Locale);
  Q.AppendU16(T.UserMajorVersion);
  Q.AppendU16(T.UserMinorVersion);
  Q.AppendBool(T.Encrypted);
  Q.AppendText(T.Password);
  Q.AppendText(T.Description);
  Q.AppendU32(T.IndexPageSize);
  Q.AppendU32(T.BlobBlockSize);
  Q.AppendU32(T.LastAutoIncValue);
  // No list and an empty list differ on the wire. A null StopWords sends 0xFFFFFFFF and no words;
  // an empty list sends the count 0, which tells the server that the table has no stop words.
  if (T.StopWords) {
    Q.AppendU32(uint32_t(T.StopWords->Count()));
    for (const std::string& W : T.StopWords->Items()) Q.AppendText(W);
  } else {
    Q.AppendU32(NoStopWordList);
  }
  // Both sets go out as bytes with an explicit length, which also carries a zero character or an
  // empty set.
  const std::string Space = CharSetText(T.SpaceChars);
  const std::string Include = CharSetText(T.IncludeChars);
  Q.AppendParam(Space.data(), uint32_t(Space.size()));
  Q.AppendParam(Include.data(), uint32_t(Include.size()));
  // The options sit between the character sets and the field list. Create passes one and alter
  // passes three, with no count in front, so the server can only tell how many to read from the
  // request code.
  for (bool Option : Options) Q.AppendBool(Option);
  Q.AppendU16(uint16_t(T.Fields.size()));
  for (const TFieldDefinition& D : T.Fields) Q.AppendDefinition(&D);
  Q.AppendU8(T.SecondaryIndexCount);
  // The loop includes its upper bound because the count byte covers only the secondary indexes and
  // slot 0 comes before them. With SecondaryIndexCount 2 it sends slots 0, 1 and 2, three
  // definitions after a count of 2.
  for (uint32_t Slot = 0; Slot <= T.SecondaryIndexCount; ++Slot)
    Q.AppendDefinition(T.Indexes[Slot].Bytes.data());
  // The text index has a slot of its own and is sent last, outside the count.
  Q.AppendDefinition(T.Indexes[kTextIndexSlot].Bytes.data());
}

// Starts a request that names its table by C.TableName and writes the flags as bools in the order
// listed. It does not send anything: the caller may append more, then executes and checks the
// reply, all inside one TRequestScope.
void TRemoteCursor::NamedTableRequest(TDataCursor& C, uint16_t Code,
                                      std::initializer_list<bool> Flags) {
  BeginRequest(C, Code);
  FSession.Request().AppendText(C.TableName);
  for (bool Flag : Flags) FSession.Request().AppendBool(Flag);
}

// Import and export share this layout. Like the table definition it writes to the session's
// current request, so one must have been begun, and the order of the appends is what the server
// reads.
void TRemoteCursor::AppendTextTransfer(const TTextTransfer& T) {
  TFrameBuffer& Q = FSession.Request();
  // Checked before the first append, so an oversized field list raises with none of the transfer
  // written.
  if (T.Fields.size() > MaxTableFieldCount)
    FSession.Engine().RaiseError(PELDAN_REMOTEINVREQUEST,
                                 TErrorArgs{.Server = FSession.ServerName()});
  Q.AppendText(T.FileName);
  Q.AppendU8(uint8_t(T.Delimiter));
  Q.AppendU16(uint16_t(T.Fields.size()));
  for (const TFieldDefinition& D : T.Fields) Q.AppendDefinition(&D);
  Q.AppendText(T.DateFormat);
  Q.AppendText(T.TimeFormat);
  Q.AppendU8(uint8_t(T.DecimalSeparator));
  Q.AppendBool(T.Headers);
  Q.AppendBool(T.Progress);
}

void TRemoteCursor::IndexRequest(TDataCursor& C, uint16_t Code, const TIndexDefinition& Definition,
                                 uint8_t Option1, uint8_t Option2) {
  // Option2 is left out for servers below 4.25: a server at 42400 gets the definition and Option1
  // only, one at 42500 gets both options. Sending it to the older one would add a byte that server
  // does not expect.
  const bool DataLostByte = FSession.ServerVersion() >= VersionIndexDataLost;
  StateRequest(C, Code, true, [&](TFrameBuffer& Q) {
    Q.AppendDefinition(Definition.Bytes.data());
    Q.AppendU8(Option1);
    if (DataLostByte) Q.AppendU8(Option2);
  });
}

// ---- header, create, alter ----

void TRemoteCursor::ReadTableHeader(TDataCursor& C, uint8_t* Header, std::string& Password) {
  TRequestScope Scope(FSession);
  NamedTableRequest(C, REQUEST_GETDATAHEADER, {});
  ExecuteRequest(C);
  CheckResponseError();
  TFrameBuffer& R = FSession.Response();
  // The header is read into a local buffer first, so a short header or a failed read of the
  // password leaves the caller's Header and Password as they were.
  uint8_t Bytes[TableHeaderSize];
  if (R.ReadParam(Bytes, TableHeaderSize) != TableHeaderSize)
    FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
  // Servers before 4.16 keep the password to themselves.
  std::string Text = FSession.ServerVersion() >= VersionOpenTableExtra ? R.ReadText() : "";
  // Both results are handed over only now, when nothing further is read from the reply. Header
  // must have room for TableHeaderSize bytes.
  std::memcpy(Header, Bytes, TableHeaderSize);
  Password = std::move(Text);
}

void TRemoteCursor::CreateTable(TDataCursor& C, const TTableDefinition& Definition) {
  TRequestScope Scope(FSession);
  // The temporary flag follows the table name directly, ahead of the definition, while Overwrite
  // travels as the definition's single option.
  NamedTableRequest(C, REQUEST_CREATETABLE, {C.Temporary});
  AppendTableDefinition(Definition, {Definition.Overwrite});
  ExecuteRequest(C);
  CheckResponseError();
}

void TRemoteCursor::AlterTable(TDataCursor& C, const TTableDefinition& Definition, bool NoBackup,
                               bool ForwardProgress, bool ForwardDataLost) {
  TRequestScope Scope(FSession);
  NamedTableRequest(C, REQUEST_ALTERTABLE, {});
  // The order of these three must match what the server reads for an alter. The two forward flags
  // decide whether progress and data-loss questions come back as callbacks during ExecuteRequest.
  AppendTableDefinition(Definition, {NoBackup, ForwardProgress, ForwardDataLost});
  ExecuteRequest(C);
  CheckResponseError();
}

// ---- maintenance of a named table ----

bool TRemoteCursor::RepairTable(TDataCursor& C, bool VerifyOnly, bool AdoptBlobUpdateNumbers,
                                bool ForwardStepProgress, bool ForwardLog, bool ForceIndexRebuild) {
  TRequestScope Scope(FSession);
  NamedTableRequest(
      C, REQUEST_REPAIRTABLE,
      {VerifyOnly, AdoptBlobUpdateNumbers, ForwardStepProgress, ForwardLog, ForceIndexRebuild});
  ExecuteRequest(C);
  CheckResponseError();
  // The answer is read only after the error check, since an error reply does not carry this bool.
  // The request scope is still open while it is read.
  return FSession.Response().ReadBool();
}

void TRemoteCursor::UpgradeTable(TDataCursor& C, bool ForwardStepProgress, bool ForwardLog) {
  TRequestScope Scope(FSession);
  NamedTableRequest(C, REQUEST_UPGRADETABLE, {ForwardStepProgress, ForwardLog});
  ExecuteRequest(C);
  CheckResponseError();
}

void TRemoteCursor::DeleteTable(TDataCursor& C) {
  TRequestScope Scope(FSession);
  NamedTableRequest(C, REQUEST_DELETETABLE, {});
  ExecuteRequest(C);
  CheckResponseError();
}

void TRemoteCursor::RenameTable(TDataCursor& C, const std::string& NewName) {
  TRequestScope Scope(FSession);
  NamedTableRequest(C, REQUEST_RENAMETABLE, {});
  // The old name has already gone out as C.TableName and the new one follows it. This method does
  // not assign C.TableName.
  FSession.Request().AppendText(NewName);
  ExecuteRequest(C);
  CheckResponseError();
}

void TRemoteCursor::OptimizeTable(TDataCursor& C, const std::string& IndexName, bool NoBackup,
                                  bool ForwardProgress) {
  TRequestScope Scope(FSession);
  NamedTableRequest(C, REQUEST_OPTIMIZETABLE, {});
  // The index name stands between the table name and the flags. That is why the flags are appended
  // here by hand: passed to NamedTableRequest they would land before it.
  FSession.Request().AppendText(IndexName);
  FSession.Request().AppendBool(NoBackup);
  FSession.Request().AppendBool(ForwardProgress);
  ExecuteRequest(C);
  CheckResponseError();
}

// ---- operations on the open table ----

void TRemoteCursor::EmptyTable(TDataCursor& C) {
  StateRequest(C, REQUEST_EMPTYTABLE, false);
}

void TRemoteCursor::CopyTable(TDataCursor& C, const std::string& DatabaseName,
                              const std::string& TableName, bool CopyIndexes,
                              bool ForwardProgress) {
  // The target comes first, database and then table, followed by the two flags. The source is the
  // cursor's own table, so it is not named here.
  StateRequest(C, REQUEST_COPYTABLE, false, [&](TFrameBuffer& Q) {
    Q.AppendText(DatabaseName);
    Q.AppendText(TableName);
    Q.AppendBool(CopyIndexes);
    Q.AppendBool(ForwardProgress);
  });
}

uint32_t TRemoteCursor::ImportTable(TDataCursor& C, const TTextTransfer& Transfer) {
  // The reply carries no count: the records the table gained stand for the records added.
  const uint32_t Before = C.Table ? C.Table->GetRecordCount() : 0;
  // AppendTextTransfer writes to FSession.Request() itself, so the buffer passed to the lambda
  // stays unused.
  StateRequest(C, REQUEST_IMPORTTABLE, true, [&](TFrameBuffer&) { AppendTextTransfer(Transfer); });
  const uint32_t After = C.Table ? C.Table->GetRecordCount() : 0;
  // Growth from 100 to 130 records returns 30. If the table did not grow, or the cursor has no
  // table, the result is 0, and the comparison keeps the unsigned subtraction from wrapping.
  return After > Before ? After - Before : 0;
}

uint32_t TRemoteCursor::ExportTable(TDataCursor& C, const TTextTransfer& Transfer) {
  // An export writes every record the cursor sees.
  StateRequest(C, REQUEST_EXPORTTABLE, true, [&](TFrameBuffer&) { AppendTextTransfer(Transfer); });
  // Taken after the request has come back, so it is the count the cursor holds then and not a
  // number of written lines reported by the server.
  return C.RemoteRecordCount;
}

void TRemoteCursor::LoadFromStream(TDataCursor& C, const uint8_t* Bytes, uint32_t Size,
                                   uint8_t Mode, bool ForwardProgress) {
  const bool WithMode = FSession.ServerVersion() >= VersionStreamMode;
  // An older server loads every stream as plain records: records with headers would be misread.
  if (!WithMode && Mode != TDataCursor::StreamPlain)
    OlderServerStreamMode(C, PELDAN_LOADSTREAMERROR);
  // A server at 4.17 or later gets size, bytes, mode, progress flag and update-error flag; an
  // older one gets size, bytes and progress flag. The last flag tells the newer server whether
  // this cursor has a callback to answer update errors.
  StateRequest(C, REQUEST_LOADFROMSTREAM, true, [&](TFrameBuffer& Q) {
    Q.AppendU32(Size);
    Q.AppendParam(Bytes, Size);
    if (WithMode) Q.AppendU8(Mode);
    Q.AppendBool(ForwardProgress);
    if (WithMode) Q.AppendBool(C.HasUpdateErrorCallback());
  });
}

void TRemoteCursor::SaveToStream(TDataCursor& C, std::unique_ptr<uint8_t[]>& Bytes, uint32_t& Size,
                                 uint8_t Mode, bool ForwardProgress) {
  const bool WithMode = FSession.ServerVersion() >= VersionStreamMode;
  // An older server saves plain records only: the caller would read them as another mode.
  if (!WithMode && Mode != TDataCursor::StreamPlain)
    OlderServerStreamMode(C, PELDAN_SAVESTREAMERROR);
  TRequestScope Scope(FSession);
  BeginRequest(C, REQUEST_SAVETOSTREAM);
  // The position goes before the mode and the progress flag, and the mode is again left out for
  // servers below 4.17.
  AppendPosition(C);
  if (WithMode) FSession.Request().AppendU8(Mode);
  FSession.Request().AppendBool(ForwardProgress);
  ExecuteRequest(C);
  CheckResponseError();
  TFrameBuffer& R = FSession.Response();
  // The reply states the length and then carries the bytes with a length of their own. The two
  // must agree, otherwise the reply is rejected before any result is set.
  const uint32_t Length = R.ReadU32();
  std::vector<uint8_t> Stream = R.ReadBytes();
  if (Stream.size() != Length) FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
  // The cursor state follows the stream in the reply, so it can be read only after the bytes.
  // Reading it before the results are assigned means a failure here leaves Bytes and Size
  // untouched.
  ReadCursorState(C);
  // At least one byte is allocated, so an empty stream still gives the caller a non-null buffer,
  // with Size 0.
  auto Out = std::make_unique<uint8_t[]>(std::max<size_t>(Length, 1));
  if (Length) std::memcpy(Out.get(), Stream.data(), Length);
  Bytes = std::move(Out);
  Size = Length;
}

// ---- indexes ----

void TRemoteCursor::AddPrimaryIndex(TDataCursor& C, const TIndexDefinition& Definition,
                                    uint8_t Option1, uint8_t Option2) {
  IndexRequest(C, REQUEST_ADDPRIMARYINDEX, Definition, Option1, Option2);
}

void TRemoteCursor::AddSecondaryIndex(TDataCursor& C, const TIndexDefinition& Definition,
                                      uint8_t Option1, uint8_t Option2) {
  IndexRequest(C, REQUEST_ADDSECONDARYINDEX, Definition, Option1, Option2);
}

void TRemoteCursor::DeleteIndex(TDataCursor& C, const std::string& Name) {
  // The name is sent as bytes with an explicit length, unlike table names, which go through
  // AppendText.
  StateRequest(C, REQUEST_DELETEINDEX, true,
               [&](TFrameBuffer& Q) { Q.AppendParam(Name.data(), uint32_t(Name.size())); });
}

void TRemoteCursor::DeleteAllIndexes(TDataCursor& C) {
  StateRequest(C, REQUEST_DELETEALLINDEXES, true);
}

}  // namespace peldan
