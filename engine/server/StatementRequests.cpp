// The data port's statement requests (create, prepare, execute, save the result, free), server
// procedure calls and the server-information requests. A statement is the client session's
// object from create to free; its result cursor stays the statement's and the client reads it
// with the cursor requests.
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/server/Configuration.h"
#include "engine/server/DataRequests.h"
#include "engine/server/DataServer.h"
#include "engine/server/ServerCallbacks.h"
#include "engine/server/ServerSession.h"
#include "engine/server/ServerThread.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/sql/PlanText.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/support/BlobCopy.h"
#include "engine/support/DateTime.h"

namespace peldan {

namespace {

constexpr uint8_t RightCreate = 4;
constexpr uint16_t ProcedureMissing = 11300;
// The log keeps this much of a statement's text.
constexpr std::size_t LoggedTextLength = 255;

static_assert(sizeof(TFieldDefinition) == FrameDefinitionSize);

// A parameter block as received: the values laid into one record, BLOB bytes in copies of the
// request's own that the record names by handle and that go when the request ends.
struct TParamBlock {
  std::vector<TFieldDefinition> Definitions;
  std::vector<uint8_t> Record;
  std::vector<std::unique_ptr<TBlobCopy>> Blobs;
  uint16_t Count() const { return static_cast<uint16_t>(Definitions.size()); }
};

void ReadParamBlock(TDataRequest& R, TParamBlock& P) {
  const uint16_t Count = R.ReadU16();
  // Every definition is a parameter of its own in the frame.
  if (uint64_t(Count) * (4 + FrameDefinitionSize) > R.In().BytesLeft()) R.Invalid();
  P.Definitions.assign(Count, TFieldDefinition{});
  uint64_t Size = 0;
  for (TFieldDefinition& D : P.Definitions) {
    R.In().ReadDefinition(&D);
    Size += uint64_t(D.PhysicalSize) + 1;
  }
  // The values follow in the frame, so a record larger than what is left cannot be real.
  if (Size > R.In().BytesLeft()) R.Invalid();
  for (const TFieldDefinition& D : P.Definitions)
    if (uint64_t(D.Offset) + D.PhysicalSize + 1 > Size) R.Invalid();
  P.Record.assign(Size, 0);
  for (const TFieldDefinition& D : P.Definitions) {
    uint8_t* Slot = P.Record.data() + D.Offset;
    R.ReadExact(Slot, uint32_t(D.PhysicalSize) + 1);
    if (D.DataType != dtBlob) continue;
    if (D.PhysicalSize < 8) R.Invalid();
    uint32_t Length = 0;
    std::memcpy(&Length, Slot + 1, 4);
    std::vector<uint8_t> Bytes = R.In().ReadBytes();
    if (Bytes.size() != Length) R.Invalid();
    if (Slot[0] == 0) {
      std::memset(Slot + 5, 0, 4);
      continue;
    }
    auto Copy = std::make_unique<TBlobCopy>(std::move(Bytes));
    const uint32_t Handle = Copy->Handle();
    std::memcpy(Slot + 5, &Handle, 4);
    P.Blobs.push_back(std::move(Copy));
  }
}

// The output of a procedure: definitions, values, and after each BLOB value its bytes, which
// the hook hands over in field order.
void AppendParamBlock(TFrameBuffer& Out, const TServerProcedureOutput& P) {
  if (P.Record.empty() || P.Definitions.size() < size_t(P.Count) * sizeof(TFieldDefinition)) {
    Out.AppendU16(0);
    return;
  }
  std::vector<TFieldDefinition> Definitions(P.Count);
  std::memcpy(Definitions.data(), P.Definitions.data(),
              Definitions.size() * sizeof(TFieldDefinition));
  for (const TFieldDefinition& D : Definitions)
    if (uint64_t(D.Offset) + D.PhysicalSize + 1 > P.Record.size() ||
        (D.DataType == dtBlob && D.PhysicalSize < 8))
      GetEngine().RaiseError(PELDAN_REMOTEINVREQUEST, TErrorArgs{});
  Out.AppendU16(P.Count);
  for (const TFieldDefinition& D : Definitions) Out.AppendDefinition(&D);
  size_t NextBlob = 0;
  for (const TFieldDefinition& D : Definitions) {
    const uint8_t* Slot = P.Record.data() + D.Offset;
    if (D.DataType != dtBlob) {
      Out.AppendParam(Slot, uint32_t(D.PhysicalSize) + 1);
      continue;
    }
    // The record's handle named a copy of the hook's: the peer gets the bytes themselves.
    const std::vector<uint8_t>* Bytes =
        Slot[0] && NextBlob < P.Blobs.size() ? &P.Blobs[NextBlob++] : nullptr;
    std::vector<uint8_t> Value(uint32_t(D.PhysicalSize) + 1, 0);
    Value[0] = Bytes ? 1 : 0;
    const uint32_t Length = Bytes ? static_cast<uint32_t>(Bytes->size()) : 0;
    std::memcpy(Value.data() + 1, &Length, 4);
    Out.AppendParam(Value.data(), static_cast<uint32_t>(Value.size()));
    Out.AppendParam(Bytes ? Bytes->data() : nullptr, Length);
  }
}

// The text a failure of the statement is logged with: never a table password.
std::string LoggedText(std::string_view SQL) {
  return RedactSQLPasswords(SQL.substr(0, LoggedTextLength));
}

// The result's database rights, stored before the client sees the result: a result of the
// statement's own (not live), or one in "Memory", is the user's to do anything with.
void GrantResultRights(TDataRequest& R, TQueryStatement& S, TDataCursor& Result) {
  if (!Result.Directory) R.Invalid();
  TServerSession& Session = R.ServerSession();
  // Only a folder without a database of the configuration: a named database keeps the rights
  // the configuration gives, whatever results it holds.
  const std::string& Name = Result.Directory->DatabaseName;
  const bool Unnamed = Name.empty() || Name == InMemoryFolderText;
  if (Unnamed && (!S.ResultIsLive || Name == InMemoryFolderText))
    Session.ResultFolders.insert(Result.Directory->Handle());
  // The client reaches the result by its handle, but may not free it under the statement.
  if (Result.Owner() == 0) R.Own(Result);
  if (Result.Owner() != R.SessionHandle()) R.Invalid();
  Session.StatementCursors.insert(Result.Handle());
}

TDataCursor& ResultCursor(TDataRequest& R, TQueryStatement& S) {
  TDataCursor* Result = S.GetResultCursor();
  if (!Result) R.Invalid();
  GrantResultRights(R, S, *Result);
  return *Result;
}

void AppendPreparedResult(TDataRequest& R, TQueryStatement& S) {
  TFrameBuffer& Out = R.Out();
  TDataCursor& C = ResultCursor(R, S);
  if (S.ResultIsLive) {
    TDataDirectory& Folder = *C.Directory;
    Out.AppendText(Folder.DatabaseName);
    // A folder the client did not open itself is not its to reach.
    if (HasVersionGate(TVersionGate::PrepareLiveHandle, R.ClientVersion()))
      Out.AppendHandle(Folder.Owner() == R.SessionHandle() ? Folder.Handle() : 0);
  }
  AppendCursorOpenData(Out, C);
  // As for an opened cursor: the client reads headers exactly when its table object is new.
  const bool Headers = !S.ResultIsLive || (C.QueryResult != C.QueryResultShared) ||
                       (C.Table && C.Table->UseCount == 1);
  if (Headers) AppendTableHeaders(R, C);
  AppendCursorState(Out, C);
  Out.AppendU8(C.ActiveIndex);
  if (S.ResultIsLive && !S.SelectStar) AppendFieldDefinitions(Out, C, R.ClientVersion());
}

void HandleCreateStatement(TDataRequest& R) {
  TDataDirectory& D = R.ReadHandle<TDataDirectory>();
  TQueryStatement* S = TQueryStatement::Create(&D);
  try {
    R.Own(*S);
    R.BeginReply();
    R.Out().AppendHandle(S->Handle());
    R.Finish();
  } catch (...) {
    TQueryStatement::Destroy(S);
    throw;
  }
}

void HandlePrepareStatement(TDataRequest& R) {
  TQueryStatement& S = R.ReadHandle<TQueryStatement>();
  const uint32_t Length = R.ReadU32();
  const std::vector<uint8_t> Bytes = R.ReadBuffer(Length);
  if (Bytes.size() != Length) R.Invalid();
  // The text ends at its first zero byte, as a C string would.
  std::string SQL(Bytes.begin(), Bytes.end());
  SQL.resize(std::strlen(SQL.c_str()));
  const std::string Kept = LoggedText(SQL);
  const bool Live = R.ReadBool();
  const int32_t MaxRows = static_cast<int32_t>(R.ReadU32());
  int32_t Line = 1, Column = 1;
  if (HasVersionGate(TVersionGate::PrepareLineColumn, R.ClientVersion())) {
    Line = static_cast<int32_t>(R.ReadU32());
    Column = static_cast<int32_t>(R.ReadU32());
  }
  R.ServerSession().StatementTexts[S.Handle()] = Kept;
  // Preparing again drops the earlier result.
  if (TDataCursor* Earlier = S.GetResultCursor())
    R.ServerSession().StatementCursors.erase(Earlier->Handle());
  try {
    S.RequestLive = Live;
    S.SetMaxRowCount(MaxRows);
    S.PrepareStatement(SQL, Line, Column);
    R.BeginReply();
    TFrameBuffer& Out = R.Out();
    Out.AppendU8(static_cast<uint8_t>(S.Kind));
    Out.AppendBool(S.ResultIsLive);
    Out.AppendBool(S.ResultCursorBorrowed);
    Out.AppendBool(S.SelectStar);
    if (HasVersionGate(TVersionGate::PrepareParamCount, R.ClientVersion()))
      Out.AppendU32(static_cast<uint32_t>(S.ParamCount));
    if (S.Kind == TStatementKind::skSelect)
      AppendPreparedResult(R, S);
    else
      Out.AppendText(S.TargetTableName);
    R.Finish();
  } catch (...) {
    const std::exception_ptr Error = std::current_exception();
    R.Thread().LogEngineError(Error, &Kept);
    BeginErrorReply(R.Out(), Error, R.ClientVersion());
    R.Finish();
  }
}

// The statement callbacks get the session's handle as their owner, never an address.
TSafeHandle SessionOf(void* Owner) {
  return static_cast<TSafeHandle>(reinterpret_cast<uintptr_t>(Owner));
}
void QueryProgressThunk(void* Owner, uint16_t Percent, bool& Abort) {
  Abort = StatementProgressCallback(SessionOf(Owner), Percent, Abort);
}
void ProgressThunk(void* Owner, uint16_t Percent) {
  ProgressCallback(SessionOf(Owner), Percent);
}
void SteppedProgressThunk(void* Owner, const std::string& Step, uint16_t Percent) {
  StepProgressCallback(SessionOf(Owner), Step, Percent);
}
void DataLostThunk(void* Owner, uint8_t Cause, const std::string& Context, bool& Continue,
                   bool& StopAsking) {
  DataLostCallback(SessionOf(Owner), Cause, Context, Continue, StopAsking);
}
void LogThunk(void* Owner, const std::string& Message) {
  LogCallback(SessionOf(Owner), Message);
}

void ClearCallbacks(TQueryStatement& S) {
  S.SetQueryProgressCallback(nullptr, nullptr);
  S.SetProgressCallback(nullptr, nullptr);
  S.SetSteppedProgressCallback(nullptr, nullptr);
  S.SetDataLostCallback(nullptr, nullptr);
  S.SetLogCallback(nullptr, nullptr);
}

// Each callback the statement kind uses is set or cleared by the client's wish, and none
// outlives the request.
void InstallStatementCallbacks(TDataRequest& R, TQueryStatement& S, bool Progress, bool DataLost,
                               bool Log) {
  using K = TStatementKind;
  void* Owner = reinterpret_cast<void*>(static_cast<uintptr_t>(R.SessionHandle()));
  ClearCallbacks(S);
  switch (S.Kind) {
    case K::skSelect:
    case K::skInsert:
    case K::skUpdate:
    case K::skDelete:
      if (Progress) S.SetQueryProgressCallback(Owner, QueryProgressThunk);
      break;
    case K::skAlterTable:
    case K::skCreateIndex:
      if (Progress) S.SetProgressCallback(Owner, ProgressThunk);
      if (DataLost) S.SetDataLostCallback(DataLostThunk, Owner);
      break;
    case K::skOptimizeTable:
    case K::skExportTable:
    case K::skImportTable:
      if (Progress) S.SetProgressCallback(Owner, ProgressThunk);
      break;
    case K::skVerifyTable:
    case K::skRepairTable:
    case K::skUpgradeTable:
      if (Progress) S.SetSteppedProgressCallback(Owner, SteppedProgressThunk);
      if (Log) S.SetLogCallback(Owner, LogThunk);
      break;
    default:
      break;
  }
  const TSafeHandle Handle = S.Handle();
  const TSafeHandle Session = R.SessionHandle();
  R.AtEnd([Handle, Session] {
    if (auto* Statement = TSafeObject::FromHandle<TQueryStatement>(Handle, Session))
      ClearCallbacks(*Statement);
  });
}

void HandleExecuteStatement(TDataRequest& R) {
  TQueryStatement& S = R.ReadHandle<TQueryStatement>();
  TParamBlock Params;
  ReadParamBlock(R, Params);
  const bool PlanGate = HasVersionGate(TVersionGate::ExecutePlan, R.ClientVersion());
  const bool WantPlan = PlanGate && R.ReadBool();
  const bool Progress = R.ReadBool();
  const bool DataLost = R.ReadBool();
  const bool Log = R.ReadBool();
  InstallStatementCallbacks(R, S, Progress, DataLost, Log);
  TDataCursor* Result = nullptr;
  std::string Plan;
  S.ExecuteStatement(Result, Params.Count(), Params.Definitions.data(), Params.Record.data(),
                     static_cast<uint32_t>(Params.Record.size()), WantPlan, Plan, false, false,
                     false);
  // The engine takes a cancel as a quiet end, but the client that answered abort, or went
  // silent, must not read it as success.
  if (S.Cancelled) S.RaiseExecutionError("The SQL statement was aborted");
  R.BeginReply();
  TFrameBuffer& Out = R.Out();
  Out.AppendDouble(S.ExecutionTime);
  Out.AppendU32(S.RowsAffected);
  if (WantPlan) {
    Out.AppendU32(static_cast<uint32_t>(Plan.size()));
    Out.AppendParam(Plan.data(), static_cast<uint32_t>(Plan.size()));
  }
  if (S.Kind == TStatementKind::skSelect) {
    AppendCursorState(Out, ResultCursor(R, S));
  } else if (S.Kind == TStatementKind::skStartTransaction &&
             HasVersionGate(TVersionGate::StartTransTables, R.ClientVersion())) {
    const auto* Local = dynamic_cast<TLocalQueryStatement*>(&S);
    const TDataQuery* Query = Local ? Local->Query() : nullptr;
    static const std::vector<std::string> None;
    R.AppendTextList(Query && Query->TransactionTables ? *Query->TransactionTables : None);
  }
  R.Finish();
}

void HandleFreeStatement(TDataRequest& R) {
  TQueryStatement& S = R.ReadHandle<TQueryStatement>();
  TServerSession& Session = R.ServerSession();
  const TSafeHandle Handle = S.Handle();
  std::string Text;
  if (auto It = Session.StatementTexts.find(Handle); It != Session.StatementTexts.end()) {
    Text = std::move(It->second);
    Session.StatementTexts.erase(It);
  }
  if (TDataCursor* Result = S.GetResultCursor()) Session.StatementCursors.erase(Result->Handle());
  try {
    TQueryStatement::Destroy(&S);
  } catch (...) {
    const std::exception_ptr Error = std::current_exception();
    R.Thread().LogEngineError(Error, &Text);
    BeginErrorReply(R.Out(), Error, R.ClientVersion());
    R.Finish();
    return;
  }
  R.BeginReply();
  R.Finish();
}

void HandleSaveResult(TDataRequest& R) {
  TQueryStatement& S = R.ReadHandle<TQueryStatement>();
  if (!S.Database()) R.Invalid();
  R.CheckRight(*S.Database(), RightCreate);
  const std::string Database = R.ReadText();
  const std::string Table = R.ReadText();
  const bool Progress = R.ReadBool();
  S.SetProgressCallback(
      Progress ? reinterpret_cast<void*>(static_cast<uintptr_t>(R.SessionHandle())) : nullptr,
      Progress ? ProgressThunk : nullptr);
  const TSafeHandle Handle = S.Handle();
  const TSafeHandle Session = R.SessionHandle();
  R.AtEnd([Handle, Session] {
    if (auto* Statement = TSafeObject::FromHandle<TQueryStatement>(Handle, Session))
      Statement->SetProgressCallback(nullptr, nullptr);
  });
  S.SaveResult(Database, Table, false);
  R.BeginReply();
  R.Finish();
}

void HandleProcedure(TDataRequest& R) {
  const std::string Name = R.ReadText();
  // A procedure the user may not run looks exactly like one that does not exist.
  if (!R.Thread().Server().Configuration().CanExecuteProcedure(R.Thread().GetUserName(), Name))
    R.Engine().RaiseError(ProcedureMissing, TErrorArgs{.Procedure = Name});
  TParamBlock Params;
  ReadParamBlock(R, Params);
  TServerProcedureInput Input;
  Input.Count = Params.Count();
  Input.Definitions = Params.Definitions.data();
  Input.Record = Params.Record.empty() ? nullptr : Params.Record.data();
  // The hook reports progress through the internal session, which reaches this client for
  // the length of the call only.
  TDataSession& Session = R.Session();
  auto Saved = std::move(Session.OnRemoteProcedureProgress);
  TServerThread& Thread = R.Thread();
  Session.OnRemoteProcedureProgress = [&Thread](const std::string& Status, uint16_t Percent,
                                                bool& Abort) {
    Thread.ProcedureProgressCallback(Status, Percent, Abort);
  };
  R.AtEnd([&Session, Saved = std::move(Saved)]() mutable {
    Session.OnRemoteProcedureProgress = std::move(Saved);
  });
  TServerProcedureOutput Output;
  R.Engine().DoServerProcedure(&Session, Name, Input, Output);
  R.BeginReply();
  AppendParamBlock(R.Out(), Output);
  R.Finish();
}

void HandleServerDescription(TDataRequest& R) {
  R.BeginReply();
  R.Out().AppendText(R.Thread().Server().ServerDescription());
  R.Finish();
}

void HandleDateTime(TDataRequest& R) {
  R.BeginReply();
  R.Out().AppendDouble(EngineNow());
  R.Finish();
}

void HandleUtcDateTime(TDataRequest& R) {
  R.BeginReply();
  R.Out().AppendDouble(R.Thread().Server().GetUtcDateTime());
  R.Finish();
}

}  // namespace

void AddStatementHandlers(TDataHandlerTable& Table) {
  Table[REQUEST_CREATESTMT] = HandleCreateStatement;
  Table[REQUEST_PREPARESTMT] = HandlePrepareStatement;
  Table[REQUEST_EXECUTESTMT] = HandleExecuteStatement;
  Table[REQUEST_FREESTMT] = HandleFreeStatement;
  Table[REQUEST_SAVERESULT] = HandleSaveResult;
  Table[REQUEST_PROCEDURE] = HandleProcedure;
  Table[REQUEST_GETSERVERDESC] = HandleServerDescription;
  Table[REQUEST_GETDATETIME] = HandleDateTime;
  Table[REQUEST_GETUTCDATETIME] = HandleUtcDateTime;
}

}  // namespace peldan
