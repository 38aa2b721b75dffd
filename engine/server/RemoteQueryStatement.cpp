/*
 * Runs SQL statements on the server through a handle kept there. CreateOnServer must obtain that
 * handle before a prepare or an execute can name it; a prepare then sets Kind and, for a SELECT,
 * opens a local cursor, which each later execute refreshes and hands out. Requests and replies
 * share the session's two frames, so every step reads its reply in wire order before another
 * request starts. Callback routines run while Run waits, and their exceptions are held back until
 * the reply has arrived. FreeResources ends the server's handle, while CloseResult drops only
 * local objects.
 */
#include "engine/server/RemoteQueryStatement.h"

#include <cstring>
#include <exception>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/server/RemoteCursor.h"
#include "engine/server/RemoteFolder.h"
#include "engine/server/RequestCodes.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/BlobCopy.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

// Servers from this version on name the target table of a prepared statement other than SELECT.
constexpr int64_t VersionPrepareTargetTable = 40100;

// Values in a parameter record can start at any byte, so they are copied out; dereferencing a cast
// pointer could be a misaligned access.
template <class T>
T ReadAt(const uint8_t* P) {
  T V;
  std::memcpy(&V, P, sizeof V);
  return V;
}

}  // namespace

// Works in two passes: the first checks every slot and looks up the BLOB copies, the second
// writes. A slot is a has-value byte at Offset followed by PhysicalSize bytes; for a BLOB these
// begin with a 4-byte length and a 4-byte handle of a local TBlobCopy.
void AppendFieldValues(TFrameBuffer& Frame, uint16_t Count, const TFieldDefinition* Definitions,
                       const uint8_t* Record, uint32_t RecordSize, const std::string& Database) {
  auto Invalid = [&](uint32_t I) {
    GetEngine().RaiseError(
        PELDAN_SQLEXEC,
        TErrorArgs{.Database = Database, .Message = "Invalid parameter " + std::to_string(I + 1)});
  };
  // No parameters is valid and sends a count of 0. A nonzero count without definitions or record
  // is reported as parameter 1.
  if (Count == 0 || !Definitions || !Record) {
    if (Count != 0) Invalid(0);
    Frame.AppendU16(0);
    return;
  }
  // The record is the caller's: nothing is read outside it, and a bad block is refused whole.
  std::vector<const TBlobCopy*> Copies(Count, nullptr);
  for (uint32_t I = 0; I < Count; ++I) {
    const TFieldDefinition& D = Definitions[I];
    // The sum is 64-bit so that a large offset cannot wrap. Offset 10 with size 4 needs 10 + 1 + 4
    // = 15 bytes, so a record of 14 is refused.
    if (uint64_t(D.Offset) + 1 + D.PhysicalSize > RecordSize) Invalid(I);
    if (D.DataType != dtBlob) continue;
    if (D.PhysicalSize < 8) Invalid(I);
    // A null BLOB has its handle ignored and its entry in Copies stays null, which the second pass
    // turns into length 0.
    if (Record[D.Offset] == 0) continue;
    const uint8_t* Slot = Record + D.Offset + 1;
    Copies[I] = TSafeObject::FromHandle<TBlobCopy>(ReadAt<uint32_t>(Slot + 4));
    // The slot's length may be shorter than the copy, and then only that many bytes are sent: with
    // a copy of 100 bytes, 60 sends the first 60 and 101 is refused.
    if (!Copies[I] || ReadAt<uint32_t>(Slot) > Copies[I]->Bytes.size()) Invalid(I);
  }
  Frame.AppendU16(Count);
  for (uint32_t I = 0; I < Count; ++I) Frame.AppendDefinition(&Definitions[I]);
  for (uint32_t I = 0; I < Count; ++I) {
    const TFieldDefinition& D = Definitions[I];
    const uint8_t* Slot = Record + D.Offset;
    if (D.DataType != dtBlob) {
      Frame.AppendParam(Slot, 1u + D.PhysicalSize);
      continue;
    }
    // The copy's handle means nothing to the server: those 4 bytes (and any more the
    // definition holds) go as zeros.
    std::vector<uint8_t> Value(1u + D.PhysicalSize, 0);
    // A null BLOB still sends both of its parameters, the second one empty, so the number of
    // parameters does not depend on the values. A 5-byte BLOB in a slot of size 8 goes as 9 bytes
    // (flag 1, length 5, four zeros) and then its 5 bytes.
    const uint32_t Length = Copies[I] ? ReadAt<uint32_t>(Slot + 1) : 0;
    Value[0] = Slot[0] != 0 ? 1 : 0;
    std::memcpy(Value.data() + 1, &Length, 4);
    Frame.AppendParam(Value.data(), static_cast<uint32_t>(Value.size()));
    Frame.AppendParam(Copies[I] ? Copies[I]->Bytes.data() : nullptr, Length);
  }
}

TRemoteQueryStatement::TRemoteQueryStatement(TDataDirectory& Folder, TRemoteSession& Session)
    : TQueryStatement(Folder), FSession(Session) {}

// Sends nothing to the server: the statement handle there is released by FreeResources, which has
// to be called before destruction.
TRemoteQueryStatement::~TRemoteQueryStatement() {
  CloseResult();
}

// A create request names the folder, since no statement handle exists yet; the other requests name
// the statement.
void TRemoteQueryStatement::BeginRequest(uint16_t Code) {
  FSession.CheckConnection(true);
  FSession.BeginRequest(Code);
  FSession.Request().AppendHandle(Code == REQUEST_CREATESTMT ? Database()->RemoteHandle
                                                             : FRemoteHandle);
}

void TRemoteQueryStatement::Run() {
  FSession.FinishRequest();
  std::exception_ptr Failure;
  FSession.ExecuteWithCallbacks([&](uint16_t Kind) { return ServeCallback(Kind, Failure); });
  // A routine's own exception takes precedence over an error in the reply, which may be no more
  // than its consequence.
  if (Failure) std::rethrow_exception(Failure);
  FSession.CheckResponseError();
}

// Each case reads its whole payload before calling the routine, so a throwing routine cannot leave
// part of a frame unread.
bool TRemoteQueryStatement::ServeCallback(uint16_t Kind, std::exception_ptr& Failure) {
  TFrameBuffer& R = FSession.Response();
  // The server goes on working while a routine fails: its frames must still be read.
  auto Guarded = [&Failure](const auto& Call) {
    try {
      Call();
    } catch (...) {
      // Only the first failure is kept; later routines are still called.
      if (!Failure) Failure = std::current_exception();
    }
  };
  switch (Kind) {
    case CallbackProgress: {
      const uint16_t Percent = R.ReadU16();
      Guarded([&] { DoProgress(Percent); });
      return true;
    }
    case CallbackStatementProgress: {
      const uint16_t Percent = R.ReadU16();
      // Starts as the server's value, and what it holds after the call is the answer, even if the
      // routine threw.
      bool Abort = R.ReadBool();
      Guarded([&] { DoQueryProgress(Percent, Abort); });
      // Answered even without a routine: the server waits for it.
      FSession.AnswerCallback({uint8_t(Abort ? 1 : 0)});
      return true;
    }
    case CallbackSteppedProgress: {
      const std::string Step = R.ReadText();
      const uint16_t Percent = R.ReadU16();
      Guarded([&] { DoSteppedProgress(Step, Percent); });
      return true;
    }
    case CallbackLog: {
      const std::string Message = R.ReadText();
      Guarded([&] { DoLog(Message); });
      return true;
    }
    case CallbackDataLost: {
      const uint8_t Cause = R.ReadU8();
      const std::string Context = R.ReadText();
      bool Continue = R.ReadBool();
      bool StopAsking = R.ReadBool();
      Guarded([&] { DoDataLost(Cause, Context, Continue, StopAsking); });
      FSession.AnswerCallback({uint8_t(Continue ? 1 : 0), uint8_t(StopAsking ? 1 : 0)});
      return true;
    }
    default:
      // A kind a statement cannot answer would leave the server waiting for ever.
      FSession.Disconnect();
      FSession.Engine().RaiseError(PELDAN_REMOTECALLBACKERR,
                                   TErrorArgs{.Server = FSession.ServerName()});
  }
}

// Kept apart from the constructor because it needs a round trip that can fail.
void TRemoteQueryStatement::CreateOnServer() {
  TRequestScope Scope(FSession);
  BeginRequest(REQUEST_CREATESTMT);
  Run();
  FRemoteHandle = FSession.Response().ReadHandle();
}

void TRemoteQueryStatement::PrepareStatement(std::string_view SQLText, int32_t StartLine,
                                             int32_t StartColumn) {
  // The old cursor refers to a result the server gives up with this prepare, so it goes first, and
  // stays gone if the prepare fails.
  CloseResult();
  const int64_t Version = FSession.ServerVersion();
  TRequestScope Scope(FSession);
  BeginRequest(REQUEST_PREPARESTMT);
  TFrameBuffer& Q = FSession.Request();
  Q.AppendU32(static_cast<uint32_t>(SQLText.size()));
  Q.AppendParam(SQLText.data(), static_cast<uint32_t>(SQLText.size()));
  Q.AppendBool(RequestLive);
  Q.AppendI32(MaxRowCount());
  if (Version >= VersionPrepareLineColumn) {
    Q.AppendU32(static_cast<uint32_t>(StartLine));
    Q.AppendU32(static_cast<uint32_t>(StartColumn));
  }
  Run();
  TFrameBuffer& R = FSession.Response();
  Kind = static_cast<TStatementKind>(R.ReadU8());
  ResultIsLive = R.ReadBool();
  ResultCursorBorrowed = R.ReadBool();
  SelectStar = R.ReadBool();
  // The comparison is strict: a server of exactly that version sends no count. Reading one anyway
  // would consume bytes of the fields that follow.
  ParamCount = Version > VersionPrepareParamCountAbove ? static_cast<int32_t>(R.ReadU32()) : 0;
  // Stays empty for a SELECT and for servers older than 40100.
  TargetTableName.clear();
  if (Kind == TStatementKind::skSelect)
    OpenResult();
  else if (Version >= VersionPrepareTargetTable)
    TargetTableName = R.ReadText();
}

// Continues in the prepare reply where PrepareStatement stopped: database name and handle if the
// result is live, then the cursor's open reply, then any field definitions. No request may be made
// in between. If a read raises, the members already set are cleaned up by the next CloseResult.
void TRemoteQueryStatement::OpenResult() {
  TFrameBuffer& R = FSession.Response();
  TDataSession& Session = FSession.Session();
  FResultDatabaseName = ResultIsLive ? R.ReadText() : std::string(RemoteQueryFolderName);
  const uint32_t Handle =
      ResultIsLive && FSession.ServerVersion() >= VersionPrepareLiveHandle ? R.ReadHandle() : 0;
  // A live result lies in a database of the server: the session's folder object of that name
  // when it has one. Otherwise (and always for a result table) the statement keeps a folder
  // object of its own; opening one through the session would cost a request and overwrite the
  // reply still being read, and the server knows no database "Remote_Query".
  if (ResultIsLive) {
    for (const auto& F : Session.Folders()) {
      auto* D = dynamic_cast<TDataDirectory*>(F.get());
      if (D && D->IsRemote() && SameText(D->DatabaseName, FResultDatabaseName)) {
        FResultDatabase = D;
        break;
      }
    }
  }
  if (!FResultDatabase) {
    FOwnedResultDatabase = std::make_unique<TDataDirectory>(
        &Session, FResultDatabaseName, 0, false, std::make_unique<TRemoteFolder>(FSession));
    FResultDatabase = FOwnedResultDatabase.get();
  }
  // A folder that already has a handle keeps it; the one from the reply only fills a gap.
  if (Handle != 0 && FResultDatabase->RemoteHandle == 0) FResultDatabase->RemoteHandle = Handle;
  // The server made the cursor: nothing to create there.
  FResultCursor = TDataCursor::Create(FResultDatabase, true);
  TRemoteCursor Reader(FSession);
  Reader.ReadOpenReply(*FResultCursor);
  FResultCursor->Open(true);
  // For a result table, or with SelectStar set, nothing more is read from the reply.
  if (ResultIsLive && !SelectStar) Reader.ReadFieldDefinitions(*FResultCursor);
}

// Can be called repeatedly and with nothing open. It runs in the destructor, where an escaping
// exception would end the process, so a failure to destroy the cursor is only noted.
void TRemoteQueryStatement::CloseResult() noexcept {
  if (FResultCursor) {
    try {
      TDataCursor::Destroy(FResultCursor);
    } catch (...) {
      GetEngine().NoteUnraisedError("closing the result of a remote statement");
    }
    FResultCursor = nullptr;
  }
  // Released after the cursor, which lives in this folder object.
  FOwnedResultDatabase.reset();
  FResultDatabase = nullptr;
  FResultDatabaseName.clear();
}

// Depends on the Kind left by the last prepare to interpret the outcome. Bad parameters raise
// while the request is still being built, so nothing has been run by then.
void TRemoteQueryStatement::ExecuteStatement(TDataCursor*& ResultCursor, uint16_t Count,
                                             const TFieldDefinition* Definitions,
                                             const uint8_t* Record, uint32_t RecordSize,
                                             bool WantPlan, std::string& PlanText,
                                             bool WantProgress, bool WantDataLost, bool WantLog) {
  ResultCursor = nullptr;
  PlanText.clear();
  const int64_t Version = FSession.ServerVersion();
  // Governs both directions: an older server gets no plan flag and its reply is read without a
  // plan, leaving PlanText empty even if one was wanted.
  const bool SendPlan = Version >= VersionExecutePlan;
  PlanWanted = WantPlan;
  TRequestScope Scope(FSession);
  BeginRequest(REQUEST_EXECUTESTMT);
  TFrameBuffer& Q = FSession.Request();
  AppendFieldValues(Q, Count, Definitions, Record, RecordSize, Database()->GetDatabaseName());
  if (SendPlan) Q.AppendBool(WantPlan);
  Q.AppendBool(WantProgress);
  Q.AppendBool(WantDataLost);
  Q.AppendBool(WantLog);
  Run();
  TFrameBuffer& R = FSession.Response();
  ExecutionTime = R.ReadDouble();
  RowsAffected = R.ReadU32();
  if (SendPlan && WantPlan) {
    const uint32_t Length = R.ReadU32();
    std::vector<uint8_t> Text = R.ReadBytes();
    // The plan's length arrives twice, as a number and with the bytes; if 120 is announced and 118
    // arrive, the reply is damaged.
    if (Text.size() != Length) FSession.Engine().RaiseError(PELDAN_UNCOMPRESS);
    PlanText.assign(Text.begin(), Text.end());
  }
  switch (Kind) {
    case TStatementKind::skSelect:
      if (FResultCursor) {
        TDataCursor& C = *FResultCursor;
        // A new run of the statement: what the cursor held of the last one is gone.
        C.OpenBlobs.clear();
        C.Filters.clear();
        C.FiltersActive = false;
        C.RecordBlock.clear();
        C.RecordBlockPosition = 0;
        TRemoteCursor(FSession).ReadCursorState(C);
        // The caller gets the statement's own cursor, not a new one; the next prepare or
        // FreeResources destroys it.
        ResultCursor = FResultCursor;
      }
      break;
    // A transaction begun or ended through SQL bypasses the folder's own transaction methods, so
    // its local state is updated here. Servers that send no table list leave the list empty.
    case TStatementKind::skStartTransaction: {
      std::vector<std::string> Tables;
      if (Version >= VersionStartTransTables) ReadTextList(R, Tables);
      Database()->MarkRemoteTransaction(true, &Tables);
      break;
    }
    case TStatementKind::skRollback:
    case TStatementKind::skCommit:
      Database()->MarkRemoteTransaction(false);
      break;
    default:
      break;
  }
}

// Only the two names and the progress flag are sent; the rows are already on the server.
void TRemoteQueryStatement::SaveResult(std::string_view DatabaseName, std::string_view TableName,
                                       bool WantProgress) {
  TRequestScope Scope(FSession);
  BeginRequest(REQUEST_SAVERESULT);
  TFrameBuffer& Q = FSession.Request();
  Q.AppendText(DatabaseName);
  Q.AppendText(TableName);
  Q.AppendBool(WantProgress);
  Run();
}

void TRemoteQueryStatement::FreeResources() {
  const uint32_t Handle = FRemoteHandle;
  // Cleared before the request, so a second call sends no second free even if the first one
  // failed. This is also why the request is built from the local copy and not through
  // BeginRequest.
  FRemoteHandle = 0;
  std::exception_ptr Failure;
  if (Handle != 0) {
    try {
      TRequestScope Scope(FSession);
      FSession.CheckConnection(true);
      FSession.BeginRequest(REQUEST_FREESTMT);
      FSession.Request().AppendHandle(Handle);
      Run();
    } catch (...) {
      Failure = std::current_exception();
    }
  }
  // The local result goes whatever the server answered.
  CloseResult();
  if (Failure) std::rethrow_exception(Failure);
}

void InstallRemoteStatements() {
  SetRemoteStatementFactory([](TDataDirectory& Folder) -> std::unique_ptr<TQueryStatement> {
    TDataSession* Session = Folder.Session();
    // A folder without a session and a session without a remote link end in the same error, the
    // first with an empty server name.
    TRemoteSession* Link = Session ? GetRemoteSession(*Session) : nullptr;
    if (!Link) {
      GetEngine().RaiseError(PELDAN_REMOTECOMMLOST,
                             TErrorArgs{.Server = Session ? Session->GetRemoteServerName() : ""});
    }
    auto Statement = std::make_unique<TRemoteQueryStatement>(Folder, *Link);
    // If this raises, the unique_ptr destroys the new statement and the caller never sees one
    // without a server handle.
    Statement->CreateOnServer();
    return Statement;
  });
}

}  // namespace peldan
