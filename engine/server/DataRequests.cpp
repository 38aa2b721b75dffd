/*
 * Takes one data port request from its code to its reply. DispatchDataRequest looks the code up in
 * a table filled by the handler groups, wraps the worker thread in a TDataRequest and runs the
 * handler, which reads parameters from the thread's request frame and builds its reply in the
 * thread's reply frame. Clean-up steps added on the way run when the TDataRequest is destroyed,
 * after a normal return or an exception alike. The Append functions write reply parts in a fixed
 * order, and HasVersionGate decides which parts a given client version gets. ResolveBackupFile
 * stands apart: it maps a client's file name to a path below a folder.
 */
#include "engine/server/DataRequests.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "engine/cursor/DataCursor.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/server/Configuration.h"
#include "engine/server/DataServer.h"
#include "engine/server/ServerCallbacks.h"
#include "engine/server/ServerSession.h"
#include "engine/server/ServerThread.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace peldan {

// TDataRequest ------------------------------------------------------------------------------

TDataRequest::TDataRequest(TServerThread& Thread)
    : FThread(Thread),
      FServerSession(Thread.ServerSession()),
      FSessionHandle(FServerSession ? FServerSession->Handle() : 0) {
  // ServerSession and Session dereference the pointer without a test, so a thread without a
  // session is turned away here, before a handler can run.
  if (!FServerSession) Invalid();
}

TDataRequest::~TDataRequest() {
  // Steps run in the reverse of the order they were added, so what was installed last is taken off
  // first. An exception leaving a destructor would terminate the process, so one failing step must
  // not stop the others.
  for (auto It = FAtEnd.rbegin(); It != FAtEnd.rend(); ++It) {
    try {
      (*It)();
    } catch (...) {
      // Clean-up of a routine never hides the request's own outcome.
    }
  }
}

TDataSession& TDataRequest::Session() const {
  return FServerSession->Session();
}
TDataEngine& TDataRequest::Engine() const {
  return FThread.Server().Engine();
}
int64_t TDataRequest::ClientVersion() const {
  return FThread.ClientVersion();
}
TFrameBuffer& TDataRequest::In() const {
  return FThread.Request();
}
TFrameBuffer& TDataRequest::Out() const {
  return FThread.Reply();
}

// Callers dereference a pointer right after testing it and calling this, so it has to leave by
// exception and must not return.
void TDataRequest::Invalid() const {
  FThread.Server().Engine().RaiseError(PELDAN_REMOTEINVREQUEST, TErrorArgs{});
}

// A number travels as a parameter with its own length, which must match the width asked for. The
// bytes go into the integer unchanged, so they are in the machine's own byte order.
uint8_t TDataRequest::ReadU8() const {
  uint8_t V = 0;
  ReadExact(&V, 1);
  return V;
}
uint16_t TDataRequest::ReadU16() const {
  uint16_t V = 0;
  ReadExact(&V, 2);
  return V;
}
uint32_t TDataRequest::ReadU32() const {
  uint32_t V = 0;
  ReadExact(&V, 4);
  return V;
}

std::vector<uint8_t> TDataRequest::ReadBuffer(uint32_t MaxLength) const {
  // ReadBytes bounds the parameter by the frame (15002 past its end); only then is its length
  // held against the buffer it is meant for.
  std::vector<uint8_t> Bytes = In().ReadBytes();
  if (Bytes.size() > MaxLength) Invalid();
  return Bytes;
}

// The two wrong lengths raise different errors: for ReadU32, five bytes raise
// PELDAN_REMOTEINVREQUEST and three raise PELDAN_UNCOMPRESS. Target is written after both checks,
// so a failure leaves it untouched.
void TDataRequest::ReadExact(void* Target, uint32_t Size) const {
  const std::vector<uint8_t> Bytes = In().ReadBytes();
  if (Bytes.size() > Size) Invalid();
  // A short parameter is a frame that does not hold what the request needs.
  if (Bytes.size() < Size) Engine().RaiseError(PELDAN_UNCOMPRESS);
  // An empty vector may hand out a null pointer, which memcpy does not accept even for a length of
  // 0.
  if (Size) std::memcpy(Target, Bytes.data(), Size);
}

// Built from the length and not up to a terminator, so a NUL inside the text survives. Code that
// passes the text on as a path has to look for it, as ResolveBackupFile does.
std::string TDataRequest::ReadText(uint32_t MaxLength) const {
  const std::vector<uint8_t> Bytes = ReadBuffer(MaxLength);
  return std::string(Bytes.begin(), Bytes.end());
}

std::vector<std::string> TDataRequest::ReadTextList() const {
  // Every text is at least its 4-byte length, so the count is bounded by the frame.
  const uint32_t Count = In().ReadCount(4);
  std::vector<std::string> List;
  List.reserve(Count);
  for (uint32_t I = 0; I < Count; ++I) List.push_back(ReadText());
  return List;
}

// The folder's handle decides whether it is one of the session's result folders. For other folders
// the worker thread is asked by database name.
uint32_t TDataRequest::DatabaseRights(const TDataDirectory& Folder) const {
  if (FServerSession->ResultFolders.count(Folder.Handle())) return AllDatabaseRights;
  return FThread.GetDatabaseRightsCallback(Folder.DatabaseName);
}

void TDataRequest::CheckRight(const TDataDirectory& Folder, uint8_t Right) const {
  if (FServerSession->ResultFolders.count(Folder.Handle())) return;
  FThread.CheckDatabaseRight(FThread.GetUserName(), Folder.DatabaseName, Right);
}

// Rights belong to a database, so a cursor without a directory has nothing to be checked against
// and is refused.
void TDataRequest::CheckRight(const TDataCursor& Cursor, uint8_t Right) const {
  if (!Cursor.Directory) Invalid();
  CheckRight(*Cursor.Directory, Right);
}

void TDataRequest::BeginReply() const {
  FThread.BeginReply(0);
}

// The layout ReadTextList takes in: a count, then the texts. An empty list is a count of 0 and
// nothing more.
void TDataRequest::AppendTextList(const std::vector<std::string>& List) const {
  Out().AppendU32(static_cast<uint32_t>(List.size()));
  for (const std::string& S : List) Out().AppendText(S);
}

void TDataRequest::Finish() const {
  FThread.FinishReply();
}

void TDataRequest::InstallCursorCallbacks(TDataCursor& Cursor, bool Progress, bool StepProgress,
                                          bool Log, bool DataLost, bool UpdateError) {
  // The routines capture handles by value, not this request or the cursor's address, so one called
  // late looks up an object instead of following a stale pointer. A flag that is false leaves the
  // cursor's present routine of that kind alone.
  const TSafeHandle S = FSessionHandle;
  if (Progress) Cursor.SetProgressCallback([S](uint16_t Percent) { ProgressCallback(S, Percent); });
  if (StepProgress)
    Cursor.SetStepProgressCallback(
        [S](const std::string& Step, uint16_t Percent) { StepProgressCallback(S, Step, Percent); });
  if (Log) Cursor.SetLogCallback([S](const std::string& Text) { LogCallback(S, Text); });
  if (DataLost)
    Cursor.SetDataLostCallback(
        [S](uint8_t Cause, const std::string& Message, bool& Continue, bool& StopAsking) {
          DataLostCallback(S, Cause, Message, Continue, StopAsking);
        });
  if (UpdateError) {
    const TSafeHandle C = Cursor.Handle();
    Cursor.SetUpdateErrorCallback([S, C](uint8_t* Record, uint8_t Operation, bool Retry,
                                         const std::exception_ptr& Error, uint8_t& Action) {
      TDataCursor* Self = TSafeObject::FromHandle<TDataCursor>(C);
      uint32_t Code = 0;
      // Rethrowing is how the type behind an exception_ptr is found. No error gives code 0, an
      // engine error gives its own code, and anything else becomes PELDAN_REMOTEUNKNOWN.
      try {
        if (Error) std::rethrow_exception(Error);
      } catch (const EPELDANEngineError& E) {
        Code = E.ErrorCode;
      } catch (...) {
        Code = PELDAN_REMOTEUNKNOWN;
      }
      // The cursor was looked up anew for this call; if it is gone, the record size goes out as 0.
      UpdateErrorCallback(S, Record, Self ? Self->GetRecordSize() : 0, Code, Operation, Retry,
                          Action);
    });
  }
  if (!(Progress || StepProgress || Log || DataLost || UpdateError)) return;
  // The cursor may be freed by the request itself: it is found again by handle.
  const TSafeHandle C = Cursor.Handle();
  const TSafeHandle Owner = FSessionHandle;
  // The captured flags make this the mirror of the installation: the kinds set above are cleared
  // and the rest stay. The lookup names the owner too, so a cursor of another session is not
  // touched.
  AtEnd([C, Owner, Progress, StepProgress, Log, DataLost, UpdateError] {
    TDataCursor* Cur = TSafeObject::FromHandle<TDataCursor>(C, Owner);
    if (!Cur) return;
    if (Progress) Cur->SetProgressCallback(nullptr);
    if (StepProgress) Cur->SetStepProgressCallback(nullptr);
    if (Log) Cur->SetLogCallback(nullptr);
    if (DataLost) Cur->SetDataLostCallback(nullptr);
    if (UpdateError) Cur->SetUpdateErrorCallback(nullptr);
  });
}

namespace {

// The folder routines get the session's handle as their data, never an address.
void FolderProgressThunk(void* Data, const std::string& Text, int Percent) {
  const auto S = static_cast<TSafeHandle>(reinterpret_cast<uintptr_t>(Data));
  // Clamped before narrowing: -5 would otherwise turn into 65531, while here it becomes 0, and 130
  // becomes 100.
  StepProgressCallback(S, Text, static_cast<uint16_t>(std::clamp(Percent, 0, 100)));
}
void FolderLogThunk(void* Data, const std::string& Text) {
  LogCallback(static_cast<TSafeHandle>(reinterpret_cast<uintptr_t>(Data)), Text);
}

}  // namespace

void TDataRequest::InstallFolderCallbacks(TDataDirectory& Folder, bool Progress, bool Log) {
  // The handle is carried in the bits of the pointer and turned back by the thunks. It must not be
  // dereferenced.
  void* Data = reinterpret_cast<void*>(static_cast<uintptr_t>(FSessionHandle));
  // Unlike the cursor version, both setters are called whatever the flags say, so a routine that
  // is not wanted is cleared at once.
  Folder.SetOnProgress(Progress ? Data : nullptr, Progress ? FolderProgressThunk : nullptr);
  Folder.SetOnLog(Log ? Data : nullptr, Log ? FolderLogThunk : nullptr);
  const TSafeHandle F = Folder.Handle();
  const TSafeHandle Owner = FSessionHandle;
  AtEnd([F, Owner] {
    if (TDataDirectory* D = TSafeObject::FromHandle<TDataDirectory>(F, Owner)) {
      D->SetOnProgress(nullptr, nullptr);
      D->SetOnLog(nullptr, nullptr);
    }
  });
}

// Dispatch -------------------------------------------------------------------------------------

namespace {

const TDataHandlerTable& Handlers() {
  static const TDataHandlerTable Table = [] {
    // One slot for every value of a 16-bit code, so FindDataHandler needs no range check and an
    // unserved code reads as null. The static is built on first use, once, even with several
    // workers asking. If two groups fill the same code, the later one wins.
    TDataHandlerTable T(65536, nullptr);
    AddDatabaseHandlers(T);
    AddCursorHandlers(T);
    AddPositionHandlers(T);
    AddFilterHandlers(T);
    AddBlobHandlers(T);
    AddRecordHandlers(T);
    AddTableHandlers(T);
    AddStatementHandlers(T);
    return T;
  }();
  return Table;
}

}  // namespace

TDataHandler FindDataHandler(uint16_t Code) {
  return Handlers()[Code];
}

bool DispatchDataRequest(TServerThread& Thread, uint16_t Code) {
  // Looked up before the TDataRequest is made, so an unknown code returns false even on a thread
  // without a session, where the constructor would raise.
  const TDataHandler Handler = FindDataHandler(Code);
  if (!Handler) return false;
  TDataRequest Request(Thread);
  Handler(Request);
  return true;
}

// Version gates ----------------------------------------------------------------------------------

bool HasVersionGate(TVersionGate Gate, int64_t Version) {
  // Most gates open from a version upwards. OldFilterNodes and FilterExtraByte go the other way
  // and hold for older peers, the first including its boundary version and the second excluding
  // it.
  switch (Gate) {
    case TVersionGate::PrepareParamCount:
      return Version > VersionPrepareParamCountAbove;
    case TVersionGate::OldFilterNodes:
      return Version <= VersionOldExpressionNodesUpTo;
    case TVersionGate::FilterTime:
      return Version >= VersionFilterTime;
    case TVersionGate::StartTransTables:
      return Version >= VersionStartTransTables;
    case TVersionGate::PrepareLineColumn:
      return Version >= VersionPrepareLineColumn;
    case TVersionGate::FilterExtraByte:
      return Version < VersionNoFilterExtraByte;
    case TVersionGate::ExecutePlan:
      return Version >= VersionExecutePlan;
    case TVersionGate::StreamMode:
      return Version >= VersionStreamMode;
    case TVersionGate::KeepTablesOpen:
      return Version >= VersionKeepTablesOpen;
    case TVersionGate::UpdateErrorRetry:
      return Version >= VersionUpdateErrorExtraByte;
    case TVersionGate::PrepareLiveHandle:
      return Version >= VersionPrepareLiveHandle;
    case TVersionGate::IndexDataLost:
      return Version >= VersionIndexDataLost;
    case TVersionGate::OpenTablePassword:
      return Version >= VersionOpenTableExtra;
    case TVersionGate::CurrentFieldExpressions:
      return Version >= VersionCurrentFieldExpressions;
  }
  return false;
}

// Reply building blocks ---------------------------------------------------------------------------

void AppendTableHeaders(TDataRequest& Request, TDataCursor& Cursor) {
  TFrameBuffer& R = Request.Out();
  TDataTable* T = Cursor.Table;
  if (!T || !Cursor.Directory) Request.Invalid();
  // A user who may not insert, update or delete sees every table of the database read-only.
  const uint32_t Rights = Request.DatabaseRights(*Cursor.Directory);
  // Bits 1, 2 and 3 are the write rights. Rights of binary 0001 leave 0 under the mask 1110, so
  // the table is reported read-only; 0101 leaves 0100, and the table's own flag decides.
  const bool NoWrites = (Rights & ((1u << 1) | (1u << 2) | (1u << 3))) == 0;
  R.AppendU8(NoWrites ? 1 : (T->ReadOnly ? 1 : 0));
  R.AppendU8(T->FilesReadOnly() ? 1 : 0);
  uint8_t Header[TableHeaderSize] = {};
  std::string Password;
  Cursor.ReadTableHeader(Header, Password);
  R.AppendParam(Header, TableHeaderSize);
  if (HasVersionGate(TVersionGate::OpenTablePassword, Request.ClientVersion()))
    R.AppendText(Password);
  std::fill(Password.begin(), Password.end(), '\0');
  const uint16_t FieldCount = T->GetFieldCount();
  // Fields are numbered from 1. The counter is wider than the 16-bit count, because a 16-bit one
  // could not pass a count of 65535 and the loop would not end.
  for (uint32_t I = 1; I <= FieldCount; ++I) {
    const TFieldDefinition* D = Cursor.GetPhysicalFieldDefinition(I);
    if (!D) Request.Invalid();
    R.AppendDefinition(D);
  }
  uint8_t IndexHeader[kIndexFileHeaderSize] = {};
  Cursor.GetIndexHeader(IndexHeader);
  R.AppendParam(IndexHeader, kIndexFileHeaderSize);
  const uint32_t IndexCount = T->GetIndexCount();
  // Slots 0 to IndexCount go out, then slot 31. With an IndexCount of 2 that is slots 0, 1, 2 and
  // 31; with 40 the loop stops at 30, so slot 31 is not sent twice.
  for (uint32_t I = 0; I <= IndexCount && I < 31; ++I)
    R.AppendDefinition(&Cursor.GetIndexDefinition(I));
  R.AppendDefinition(&Cursor.GetIndexDefinition(31));
  uint8_t BlobHeader[TableHeaderSize] = {};
  // Without a blob file the zeroed header is sent, which keeps the reply's layout the same for the
  // reader.
  if (T->HasBlobFile()) Cursor.GetBlobHeader(BlobHeader);
  R.AppendParam(BlobHeader, TableHeaderSize);
}

void AppendCursorState(TFrameBuffer& Reply, TDataCursor& Cursor) {
  Reply.AppendU32(Cursor.GetRecordNumber());
  Reply.AppendU32(Cursor.GetPhysicalRecordNumber());
  Reply.AppendU32(Cursor.GetRecordCount());
  Reply.AppendU32(Cursor.Table ? Cursor.Table->GetPhysicalRecordCount() : 0);
  Reply.AppendU32(Cursor.GetLastAutoIncValue());
  Reply.AppendDouble(Cursor.GetLastUpdated());
  Reply.AppendU32(Cursor.GetTableRecordCount());
  // A bookmark size of 0 skips the call and sends an empty parameter, so the two flags after it
  // keep their place.
  std::vector<uint8_t> Bookmark(Cursor.GetBookmarkSize(), 0);
  if (!Bookmark.empty()) Cursor.GetBookmark(Bookmark.data());
  Reply.AppendParam(Bookmark.data(), static_cast<uint32_t>(Bookmark.size()));
  Reply.AppendBool(Cursor.Bof);
  Reply.AppendBool(Cursor.Eof);
}

void AppendCursorOpenData(TFrameBuffer& Reply, TDataCursor& Cursor) {
  Reply.AppendHandle(Cursor.Handle());
  Reply.AppendText(Cursor.TableName);
  Reply.AppendBool(Cursor.Exclusive);
  Reply.AppendBool(Cursor.Temporary);
  Reply.AppendBool(Cursor.QueryResult);
  Reply.AppendBool(Cursor.QueryResultShared);
}

void AppendFieldDefinitions(TFrameBuffer& Reply, TDataCursor& Cursor, int64_t ClientVersion) {
  const uint16_t Count = Cursor.GetFieldCount();
  Reply.AppendU16(Count);
  std::vector<uint8_t> Tree;
  for (uint32_t I = 1; I <= Count; ++I) {
    const TFieldDefinition* D = Cursor.GetFieldDefinition(I);
    TFieldDefinition Copy{};
    // A field without a definition still sends a blank one, so the number of definitions agrees
    // with the count already written.
    if (D) Copy = *D;
    Reply.AppendDefinition(&Copy);
    if (!Copy.Computed) continue;
    // Field numbers start at 1 and the expressions at 0, so field 1 uses entry 0. A computed field
    // past the end of the list, or with a null entry, sends a size of 0 and an empty tree.
    const TExpToken* Expression =
        I <= Cursor.ComputedExpressions.size() ? Cursor.ComputedExpressions[I - 1].get() : nullptr;
    Tree.clear();
    if (Expression) {
      if (HasVersionGate(TVersionGate::CurrentFieldExpressions, ClientVersion)) {
        WriteExpressionTree(Expression, Tree);
      } else {
        // Older peers number the node kinds differently; the cursor's own tree stays as it is.
        std::unique_ptr<TExpToken> Old = CloneExpression(Expression);
        EncodeExpressionKinds(Old.get());
        WriteExpressionTree(Old.get(), Tree);
      }
    }
    Reply.AppendU32(static_cast<uint32_t>(Tree.size()));
    Reply.AppendParam(Tree.data(), static_cast<uint32_t>(Tree.size()));
  }
}

// Backup files
// ---------------------------------------------------------------------------------------

std::string ResolveBackupFile(const std::string& Folder, const std::string& Name) {
  namespace fs = std::filesystem;
  // The return type exists so that the checks below can write return Refuse(); the call leaves by
  // exception.
  auto Refuse = [&]() -> std::string {
    GetEngine().RaiseError(PELDAN_OSEACCES, TErrorArgs{.Table = Name});
  };
  std::string Relative = Name;
  std::replace(Relative.begin(), Relative.end(), '\\', '/');
  // Backslashes are slashes by now, so a leading one is caught as well. A colon in second place
  // catches drive forms such as C:backup.
  if (Relative.empty() || Relative.find('\0') != std::string::npos || Relative.front() == '/' ||
      (Relative.size() >= 2 && Relative[1] == ':'))
    return Refuse();
  // Compares whole path components: a/../b is refused at its second component, while a..b passes
  // as an ordinary name.
  for (size_t Begin = 0; Begin <= Relative.size();) {
    size_t End = Relative.find('/', Begin);
    if (End == std::string::npos) End = Relative.size();
    if (Relative.compare(Begin, End - Begin, "..") == 0 && End - Begin == 2) return Refuse();
    Begin = End + 1;
  }
  std::error_code Ec;
  // Resolves links and dots in the part of the path that exists and keeps the rest as text, so a
  // backup file that has yet to be created can be checked too.
  const fs::path Base = fs::weakly_canonical(fs::absolute(Folder.empty() ? "." : Folder, Ec), Ec);
  if (Ec) return Refuse();
  const fs::path Full = fs::weakly_canonical(Base / Relative, Ec);
  if (Ec) return Refuse();
  // Links in the part that exists are followed: the file must still lie below the folder.
  const std::string BaseText = Base.string() + (Base.string().back() == '/' ? "" : "/");
  const std::string FullText = Full.string();
  // The closing slash on BaseText matters: without it, base /data/bak would also match
  // /data/bak2/x. A result no longer than the base is the folder itself and is refused.
  if (FullText.size() <= BaseText.size() || FullText.compare(0, BaseText.size(), BaseText) != 0)
    return Refuse();
  return (Base / Relative).string();
}

}  // namespace peldan
