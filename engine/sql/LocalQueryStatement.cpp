#include "engine/sql/LocalQueryStatement.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/cursor/DataCursor.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionQuery.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/BlobCopy.h"
#include "engine/support/CodePage.h"
#include "engine/support/DataTypes.h"
#include "engine/support/MemoryMeter.h"

namespace peldan {

namespace {

template <class T>
T Read(const uint8_t* P) {
  T V;
  std::memcpy(&V, P, sizeof V);
  return V;
}

// The types a parameter record can carry.
bool IsParameterType(uint8_t Type) {
  switch (Type) {
    case dtString:
    case dtDate:
    case dtBlob:
    case dtBoolean:
    case dtSmallInt:
    case dtInteger:
    case dtFloat:
    case dtBcd:
    case dtBytes:
    case dtTime:
    case dtTimestamp:
    case dtWord:
    case dtVarBytes:
    case dtLargeInt:
      return true;
    default:
      return false;
  }
}

// True when the token at Line, Column of the statement is a string, read whole or not, that
// follows ENCRYPTED or ENCRYPTED WITH: a password.
bool IsPasswordAt(std::string_view Text, int32_t StartLine, int32_t StartColumn, uint32_t Line,
                  uint32_t Column) {
  TExpressionParser L;
  L.ErrorCode = PELDAN_SQLPARSE;
  L.SetExpression(Text, StartLine, StartColumn);
  bool AfterEncrypted = false, AfterWith = false;
  try {
    while (L.NextToken() != tkEnd) {
      if (static_cast<uint32_t>(L.TokenLine()) == Line &&
          static_cast<uint32_t>(L.TokenColumn()) == Column)
        return L.TokenIsString() && (AfterEncrypted || AfterWith);
      AfterWith = AfterEncrypted && L.IsKeyword("WITH");
      AfterEncrypted = L.IsKeyword("ENCRYPTED");
    }
  } catch (const EPELDANEngineError& E) {
    // A string the lexer cannot finish fails at its own start.
    return E.ErrorLine == Line && E.ErrorColumn == Column && (AfterEncrypted || AfterWith);
  }
  return false;
}

std::mutex& RemoteFactoryLock() {
  static std::mutex M;
  return M;
}

TRemoteStatementFactory& RemoteFactory() {
  static TRemoteStatementFactory F;
  return F;
}

// IN (SELECT ...): a statement of the same handle, owned by the query being parsed.
TExpressionQuery* MakeSubQuery(TExpressionOwner* Statement, TExpressionOwner* Current) {
  auto* Handle = dynamic_cast<TLocalQueryStatement*>(Statement);
  auto* Owner = dynamic_cast<TDataQuery*>(Current);
  if (!Handle || !Owner) return nullptr;
  auto Query = std::make_unique<TDataQuery>(Handle);
  Query->LiveResultRequested = true;
  Query->Embedding = 2;
  TDataQuery* Result = Query.get();
  Owner->AddSubQuery(std::move(Query));
  return Result;
}

}  // namespace

TLocalQueryStatement::TLocalQueryStatement(TDataDirectory& Folder) : TQueryStatement(Folder) {
  CreateParts();
}

TLocalQueryStatement::~TLocalQueryStatement() {
  // The statement's trees go before the lexer and verifier that built them.
  FreeQuery();
}

void TLocalQueryStatement::FreeQuery() {
  FQuery.reset();
  FMemoryHold.Release();
  FPreparedMemory = 0;
  TDataDirectory* Folder = FResultFolder;
  FResultFolder = nullptr;
  // Freeing never raises: a session closing under the statement may have taken it already.
  try {
    TDataSession* S = Database() ? Database()->Session() : nullptr;
    if (Folder && S && TSafeObject::IsValid(Folder)) S->CloseDataDirectory(Folder);
  } catch (...) {
  }
}

TDataDirectory& TLocalQueryStatement::ResultFolder() {
  if (FResultFolder && TSafeObject::IsValid(FResultFolder)) return *FResultFolder;
  FResultFolder = nullptr;
  FResultFolder =
      &TDataQuery::OpenPrivateResultFolder(Database() ? Database()->Session() : nullptr);
  return *FResultFolder;
}

void TLocalQueryStatement::CreateParts() {
  FLexer = std::make_unique<TExpressionParser>(this);
  FVerifier = std::make_unique<TExpressionVerifier>(this);
  FQuery = std::make_unique<TDataQuery>(this);
  FParameters.clear();
  FBoundTypes.clear();
  FPlanLines.clear();
}

void TLocalQueryStatement::SetMaxRowCount(int32_t Count) {
  const bool Changed = Count != FMaxRowCount;
  TQueryStatement::SetMaxRowCount(Count);
  if (Changed && FQuery) FQuery->MaxRowCount = Count;
}

void TLocalQueryStatement::AddParameterNode(TExpToken& Node) {
  FParameters.push_back(&Node);
}

void TLocalQueryStatement::PrepareStatement(std::string_view SQLText, int32_t StartLine,
                                            int32_t StartColumn) {
  // What the statement's trees and queries take is counted as they are made, and the statement
  // is refused once that passes the bound; a statement refused or failed for any reason holds
  // nothing of what it built. The earlier statement goes first, so the count starts from none.
  if (FPrepareStarted) {
    FPrepared = false;
    FreeQuery();
    CreateParts();
    FPrepareStarted = false;
  }
  TMemoryMeter Meter(MaxStatementMemory);
  try {
    PrepareMetered(SQLText, StartLine, StartColumn);
    // Its parts are checked against the bounds as they are made; what the last of them took
    // (the tables its queries open) is checked here.
    if (const TMemoryMeter* Exceeded = TMemoryMeter::Exceeded())
      GetEngine().RaiseError(PELDAN_SQLPARSE,
                             TErrorArgs{.Database = Database()->GetDatabaseName(),
                                        .Message = Exceeded->Refusal("Statement")});
    FPreparedMemory = static_cast<uint64_t>(std::max<int64_t>(Meter.Held(), 0));
    FMemoryHold = Meter.Keep();
  } catch (...) {
    FreeQuery();
    CreateParts();
    // Much of what it took may be freed already, while the refusal unwound: what it took at
    // most tells whether the allocator kept much.
    if (Meter.Peak() >= static_cast<int64_t>(LargeStatementMemory)) ::malloc_trim(0);
    throw;
  }
}

void TLocalQueryStatement::PrepareMetered(std::string_view SQLText, int32_t StartLine,
                                          int32_t StartColumn) {
  ParseStatement(SQLText, StartLine, StartColumn);
  Kind = static_cast<TStatementKind>(FQuery->StatementKind);
  // 5: only a SELECT may ask for a live result or a row limit.
  if (Kind == TStatementKind::skSelect) {
    FQuery->LiveResultRequested = RequestLive;
    FQuery->MaxRowCount = FMaxRowCount;
  } else {
    FQuery->LiveResultRequested = true;
    FQuery->MaxRowCount = -1;
  }
  // 6 and 7.
  FQuery->PrepareQuery();
  ResultIsLive = FQuery->ResultIsLive;
  ResultCursorBorrowed = FQuery->ResultCursorBorrowed;
  SelectStar = FQuery->SelectStar;
  ParamCount = static_cast<int32_t>(FParameters.size());
  // 8.
  const uint8_t K = FQuery->StatementKind;
  TargetTableName.clear();
  if (K >= 2 && K <= 4) {
    if (const TSourceTable* T = FQuery->GetDriverTable()) TargetTableName = T->TableName;
  } else if (K >= 5 && K <= 17) {
    if (FQuery->TargetCursor) TargetTableName = FQuery->TargetCursor->TableName;
  }
  FPrepared = true;
}

void TLocalQueryStatement::ParseStatement(std::string_view SQLText, int32_t StartLine,
                                          int32_t StartColumn) {
  // A handle prepares once; a second preparation starts from a fresh statement.
  FPrepared = false;
  if (FPrepareStarted || !FQuery || !FLexer) {
    FreeQuery();
    CreateParts();
  }
  FPrepareStarted = true;
  const std::string DatabaseName = Database()->GetDatabaseName();
  if (SQLText.size() > MaxStatementTextSize)
    GetEngine().RaiseError(PELDAN_SQLPARSE,
                           TErrorArgs{.Database = DatabaseName,
                                      .Message = "SQL statement longer than " +
                                                 std::to_string(MaxStatementTextSize) + " bytes",
                                      .Line = static_cast<uint32_t>(StartLine),
                                      .Column = static_cast<uint32_t>(StartColumn)});
  bool Converted = true;
  const std::string Text = Utf8ToCp932(SQLText, &Converted);
  if (!Converted) {
    GetEngine().RaiseError(
        PELDAN_SQLPARSE,
        TErrorArgs{.Database = DatabaseName,
                   .Message = "Text that cannot be converted to the database code page in SQL "
                              "statement",
                   .Line = static_cast<uint32_t>(StartLine),
                   .Column = static_cast<uint32_t>(StartColumn)});
  }
  // The lexer stops at a zero byte; a statement cut short there could do far more than its
  // text says (a DELETE losing its WHERE), so the byte is refused instead.
  if (const std::size_t Zero = Text.find('\0'); Zero != std::string::npos) {
    int32_t Line = StartLine, Column = StartColumn;
    for (std::size_t I = 0; I < Zero; ++I) {
      if (Text[I] == '\r' || Text[I] == '\n') {
        if (Text[I] == '\r' && I + 1 < Zero && Text[I + 1] == '\n') ++I;
        ++Line;
        Column = 1;
      } else {
        ++Column;
      }
    }
    GetEngine().RaiseError(PELDAN_SQLPARSE,
                           TErrorArgs{.Database = DatabaseName,
                                      .Message = "Invalid character #0 found in SQL statement",
                                      .Line = static_cast<uint32_t>(Line),
                                      .Column = static_cast<uint32_t>(Column)});
  }
  // 1 and 2: the lexer and the verifier report against this statement.
  TExpressionParser& L = *FLexer;
  L.ErrorCode = PELDAN_SQLPARSE;
  L.DatabaseName = DatabaseName;
  L.TableName.clear();
  L.SourceName = "SQL statement";
  L.CurrentQuery = FQuery.get();
  L.SetExpression(Text, StartLine, StartColumn);
  FVerifier->ErrorCode = PELDAN_SQLPARSE;
  FVerifier->DatabaseName = DatabaseName;
  FVerifier->TableName.clear();
  FVerifier->SourceName = "SQL statement";
  // 3 and 4.
  FParameters.clear();
  L.NextToken();
  try {
    FQuery->ParseStatement(L, nullptr);
  } catch (const EPELDANEngineError& E) {
    // A password that the parse stopped at prints as '***', whatever made the parse stop.
    if (E.ErrorCode != PELDAN_SQLPARSE ||
        !IsPasswordAt(Text, StartLine, StartColumn, E.ErrorLine, E.ErrorColumn))
      throw;
    const std::string Suffix = " in " + L.SourceName;
    const std::string Found = " but instead found ";
    const std::string& M = E.ErrorMessage;
    std::string Masked;
    if (M.size() < Suffix.size() || M.compare(M.size() - Suffix.size(), Suffix.size(), Suffix))
      throw;
    if (M.rfind("Expected ", 0) == 0 && M.find(Found) != std::string::npos)
      Masked = M.substr(0, M.find(Found) + Found.size()) + "'***'" + Suffix;
    else if (M.rfind("Invalid expression ", 0) == 0)
      Masked = "Invalid expression '***' found " + Suffix;
    else
      throw;
    GetEngine().RaiseError(E.ErrorCode, TErrorArgs{.Database = E.ErrorDatabase,
                                                   .Table = E.ErrorTable,
                                                   .Message = Masked,
                                                   .Line = E.ErrorLine,
                                                   .Column = E.ErrorColumn});
  }
}

void TLocalQueryStatement::BindParameters(uint16_t Count, const TFieldDefinition* Definitions,
                                          const uint8_t* Record, uint32_t RecordSize) {
  const std::size_t N = std::min<std::size_t>(Count, FParameters.size());
  if (N < FParameters.size()) ++FBoundTypesVersion;
  if (N == 0) return;
  auto Invalid = [&](std::size_t I) {
    RaiseExecutionError("Invalid parameter " + std::to_string(I + 1));
  };
  if (!Definitions || !Record) Invalid(0);
  // Every definition is checked before any value is bound. A prepared statement runs with the
  // same definitions row after row: one that passed against the same record size passes again,
  // as only a BLOB's check reads the record.
  if (FCheckedRecordSize != RecordSize || FCheckedDefinitions.size() < N) {
    FCheckedDefinitions.assign(std::max(N, FCheckedDefinitions.size()), 0);
    FCheckedRecordSize = RecordSize;
  }
  for (std::size_t I = 0; I < N; ++I) {
    const TFieldDefinition& D = Definitions[I];
    const uint64_t Checked =
        uint64_t(1) << 63 | uint64_t(D.DataType) << 32 | uint64_t(D.Offset) << 16 | D.PhysicalSize;
    if (FCheckedDefinitions[I] == Checked && D.DataType != dtBlob) continue;
    FCheckedDefinitions[I] = 0;
    if (!IsParameterType(D.DataType)) Invalid(I);
    if (uint64_t(D.Offset) + 1 + D.PhysicalSize > RecordSize) Invalid(I);
    if (D.DataType == dtBlob) {
      if (D.PhysicalSize < 8) Invalid(I);
      if (Record[D.Offset] == 0) continue;
      const uint8_t* Slot = Record + D.Offset + 1;
      const uint32_t Length = Read<uint32_t>(Slot);
      const auto* Copy = TSafeObject::FromHandle<TBlobCopy>(Read<uint32_t>(Slot + 4));
      if (!Copy || Length > Copy->Bytes.size()) Invalid(I);
    } else if (D.DataType == dtString || D.DataType == dtBytes || D.DataType == dtVarBytes) {
      if (D.PhysicalSize == 0) Invalid(I);
    } else if (D.PhysicalSize != FixedDataTypeSize(D.DataType)) {
      Invalid(I);
    }
    FCheckedDefinitions[I] = Checked;
  }
  if (FBoundTypes.size() != FParameters.size()) {
    FBoundTypes.assign(FParameters.size(), 0);
    ++FBoundTypesVersion;
  }
  // The values are written in place: what was derived from the old ones is stale.
  TExpToken::ConstantsChanged();
  for (std::size_t I = 0; I < N; ++I) {
    const TFieldDefinition& D = Definitions[I];
    TExpToken& Node = *FParameters[I];
    const uint8_t* Slot = Record + D.Offset;
    const uint16_t Types = uint16_t(D.DataType << 8 | D.SubType);
    if (FBoundTypes[I] != Types) {
      FBoundTypes[I] = Types;
      ++FBoundTypesVersion;
    }
    Node.DataType = D.DataType;
    Node.SubType = D.SubType;
    Node.IsNull = Slot[0] == 0 ? 1 : 0;
    if (D.DataType == dtBlob) {
      const bool Memo = D.SubType == stMemo;
      Node.Scale = 0;
      if (Node.IsNull) {
        Node.SetDataSize(Memo ? 1 : 0);
        continue;
      }
      const uint32_t Length = Read<uint32_t>(Slot + 1);
      const auto* Copy = TSafeObject::FromHandle<TBlobCopy>(Read<uint32_t>(Slot + 5));
      // A memo is text with its zero, so even an empty one takes one byte.
      Node.SetDataSize(static_cast<int32_t>(Memo ? Length + 1 : Length));
      if (Length > 0) std::memcpy(Node.Value(), Copy->Bytes.data(), Length);
      if (Memo) Node.Value()[Length] = 0;
    } else {
      const uint16_t Size = D.PhysicalSize;
      if (Node.DataSize() != Size) Node.SetDataSize(Size);
      Node.Scale = D.PhysicalScale;
      uint8_t* Value = Node.Value();
      // The common sizes as single moves: every row of a prepared statement binds them all.
      if (Size == 4)
        std::memcpy(Value, Slot + 1, 4);
      else if (Size == 8)
        std::memcpy(Value, Slot + 1, 8);
      else
        std::memcpy(Value, Slot + 1, Size);
      // Text is read up to its zero: one always ends the value.
      if (D.DataType == dtString) Value[Size - 1] = 0;
    }
  }
}

void TLocalQueryStatement::ExecuteStatement(TDataCursor*& ResultCursor, uint16_t Count,
                                            const TFieldDefinition* Definitions,
                                            const uint8_t* Record, uint32_t RecordSize,
                                            bool WantPlan, std::string& PlanText, bool, bool,
                                            bool) {
  ResultCursor = nullptr;
  PlanText.clear();
  Cancelled = false;
  // A statement whose preparation failed never runs, however far its parsing got.
  if (!FQuery || !FPrepared) RaiseExecutionError("The SQL statement has not been prepared");
  PlanWanted = WantPlan;
  FPlanLines.clear();
  if (Count > 0)
    BindParameters(Count, Definitions, Record, RecordSize);
  else if (!FParameters.empty())
    ++FBoundTypesVersion;
  TDataCursor* Cursor = nullptr;
  Cancelled = !FQuery->ExecuteQuery(Cursor);
  ResultCursor = Cursor;
  ExecutionTime = FQuery->ExecutionTime;
  RowsAffected = FQuery->RowsAffected;
  if (WantPlan) {
    for (std::size_t I = 0; I < FPlanLines.size(); ++I) {
      if (I > 0) PlanText += "\r\n";
      PlanText += FPlanLines[I];
    }
  }
}

void TLocalQueryStatement::SaveResult(std::string_view DatabaseName, std::string_view TableName,
                                      bool) {
  if (!FQuery) return;
  TDataCursor* C = nullptr;
  if (FQuery->ResultCursorBorrowed) {
    if (TSourceTable* T = FQuery->GetDriverTable()) C = T->Cursor;
  } else {
    C = FQuery->TargetCursor;
  }
  if (!C) RaiseExecutionError("There is no result set to save");
  struct TRestore {
    TDataCursor* C;
    ~TRestore() { C->SetProgressCallback(nullptr); }
  } Restore{C};
  C->SetProgressCallback([this](uint16_t Percent) { DoProgress(Percent); });
  C->CopyTable(DatabaseName, TableName, false);
}

TDataCursor* TLocalQueryStatement::GetResultCursor() {
  return FQuery ? FQuery->TargetCursor : nullptr;
}

void TLocalQueryStatement::FreeResources() {
  FPrepared = false;
  FreeQuery();
  FParameters.clear();
  FLexer.reset();
  FVerifier.reset();
  FPlanLines.clear();
}

// ---- installing the engine

void SetRemoteStatementFactory(TRemoteStatementFactory Factory) {
  std::lock_guard Lock(RemoteFactoryLock());
  RemoteFactory() = std::move(Factory);
}

void InstallSQLEngine() {
  SetSubQueryFactory(&MakeSubQuery);
  // A factory installed before (a test's stand-in, say) keeps its place.
  if (TQueryStatement::HasFactory()) return;
  TQueryStatement::SetFactory([](TDataDirectory& Folder) -> std::unique_ptr<TQueryStatement> {
    TDataSession* Session = Folder.Session();
    if (Session && Session->IsRemote()) {
      TRemoteStatementFactory Make;
      {
        std::lock_guard Lock(RemoteFactoryLock());
        Make = RemoteFactory();
      }
      if (!Make) {
        const std::string Server = Session->GetRemoteServerName();
        GetEngine().RaiseError(PELDAN_REMOTECOMMLOST, TErrorArgs{.Server = Server});
      }
      return Make(Folder);
    }
    return std::make_unique<TLocalQueryStatement>(Folder);
  });
}

}  // namespace peldan
