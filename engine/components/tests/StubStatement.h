/*
 * Lets a test script how SQL statements behave and then inspect what was asked of them.
 * TStubEngine installs a factory whose statements all refer to its one TScript, so it has to
 * outlive them. PrepareStatement settles the text, kind, parameter count and table name that
 * ExecuteStatement later relies on. Execution logs the call, runs the test's hook, applies a
 * scripted failure and fires the callbacks before it does the statement's own work.
 */
#pragma once
// A statement handle that stands in for the SQL engine in the query's tests. It records every
// call, reads the statement kind from the first word, fails the statements the test names,
// answers a SELECT with a cursor on the real table after FROM, and runs START TRANSACTION,
// COMMIT and ROLLBACK as the folder's own transaction operations.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/TextCase.h"
#include "engine/cursor/DataCursor.h"
#include "engine/sql/QueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/EngineErrors.h"

namespace peldan::stub {

// One parameter as the statement received it.
struct TParamSeen {
  std::string Name;
  uint8_t DataType = 0;
  // Taken from the flag byte ahead of the value. It also stays false, with Value empty, when the
  // field would reach past the end of the record.
  bool HasValue = false;
  std::vector<uint8_t> Value;
  // Copies the first four bytes in the machine's own byte order, and gives 0 when fewer were
  // received. The copy avoids reading an integer from an unaligned address.
  int32_t AsInt32() const {
    int32_t V = 0;
    if (Value.size() >= 4) std::memcpy(&V, Value.data(), 4);
    return V;
  }
};

// Which fields count depends on What. A prepare fills the SQL, position, RequestLive and
// MaxRowCount; an execute fills the SQL, the Want flags and Params; a maxrows fills only
// MaxRowCount. The rest keep their defaults.
struct TCall {
  std::string What;  // "prepare", "execute", "maxrows"
  std::string SQL;
  int32_t Line = 0;
  int32_t Column = 0;
  bool RequestLive = false;
  int32_t MaxRowCount = 0;
  bool WantPlan = false;
  bool WantProgress = false;
  bool WantDataLost = false;
  bool WantLog = false;
  std::vector<TParamSeen> Params;
};

class TStubStatement;

// What a test sets up and reads back; shared by every statement of the test.
struct TScript {
  std::vector<TCall> Calls;
  // A statement whose text contains one of these fails when executed (11950), or, for the
  // prepare list, when prepared (11949).
  std::vector<std::string> FailExecuting;
  std::vector<std::string> FailPreparing;
  // Rows an UPDATE, INSERT or DELETE reports.
  uint32_t RowsChanged = 1;
  std::string PlanText;
  // Runs inside every execution, before the statement's own work.
  std::function<void(TStubStatement&, const std::string& SQL)> OnExecute;
  // Statements that exist now: the constructor adds one and the destructor takes one away, so a
  // count above zero at the end reveals a statement nobody freed.
  int Live = 0;

  // Includes executions that went on to fail, because a call is logged before its failure is
  // raised.
  std::vector<std::string> Executed() const {
    std::vector<std::string> Out;
    for (const TCall& C : Calls)
      if (C.What == "execute") Out.push_back(C.SQL);
    return Out;
  }
  // Searches from the newest call back and returns null if there is none. The pointer leads into
  // Calls, so a later call that grows the vector can invalidate it.
  const TCall* LastCall(std::string_view What) const {
    for (auto It = Calls.rbegin(); It != Calls.rend(); ++It)
      if (It->What == What) return &*It;
    return nullptr;
  }
};

// Semicolons are cut only at the end. In "  COMMIT;\n" the text starts at 2 and its last kept
// character is at 7, so 7 - 2 + 1 = 6 characters remain.
inline std::string Trimmed(const std::string& S) {
  const size_t B = S.find_first_not_of(" \t\r\n");
  if (B == std::string::npos) return {};
  return S.substr(B, S.find_last_not_of(" \t\r\n;") - B + 1);
}

inline std::vector<std::string> Words(const std::string& S) {
  std::vector<std::string> Out;
  size_t I = 0;
  while (I < S.size()) {
    while (I < S.size() && (S[I] == ' ' || S[I] == '\r' || S[I] == '\n' || S[I] == ';')) ++I;
    size_t J = I;
    while (J < S.size() && S[J] != ' ' && S[J] != '\r' && S[J] != '\n' && S[J] != ';') ++J;
    // The word is empty only when the text ends in separators, and then nothing is added.
    if (J > I) Out.push_back(S.substr(I, J - I));
    I = J;
  }
  return Out;
}

class TStubStatement : public TQueryStatement {
 public:
  TStubStatement(TDataDirectory& Folder, TScript& Script)
      : TQueryStatement(Folder), FScript(Script) {
    ++FScript.Live;
  }
  ~TStubStatement() override {
    Retire();
    try {
      // An exception leaving a destructor would end the program, so a failing close is swallowed
      // here. FreeResources has destroyed the cursor by then.
      FreeResources();
    } catch (...) {
    }
    --FScript.Live;
  }

  void SetMaxRowCount(int32_t Count) override {
    TQueryStatement::SetMaxRowCount(Count);
    TCall C;
    C.What = "maxrows";
    C.MaxRowCount = Count;
    FScript.Calls.push_back(C);
  }

  void PrepareStatement(std::string_view SQLText, int32_t StartLine, int32_t StartColumn) override {
    FSQL = Trimmed(std::string(SQLText));
    TCall C;
    C.What = "prepare";
    C.SQL = FSQL;
    C.Line = StartLine;
    C.Column = StartColumn;
    C.RequestLive = RequestLive;
    C.MaxRowCount = MaxRowCount();
    // Logged before the checks below, so a statement that fails to prepare still appears in Calls.
    FScript.Calls.push_back(C);
    const std::vector<std::string> W = Words(FSQL);
    Kind = KindOf(W);
    if (Kind == TStatementKind::skUnknown || Listed(FScript.FailPreparing)) {
      // The local variable hides the method of the same name even in its own initializer, hence
      // the explicit this.
      const std::string Database = this->Database()->GetDatabaseName();
      GetEngine().RaiseError(PELDAN_SQLPARSE,
                             TErrorArgs{.Database = Database,
                                        .Message = "Unexpected token in SQL statement",
                                        .Line = uint32_t(StartLine),
                                        .Column = uint32_t(StartColumn)});
    }
    ParamCount = int32_t(std::count(FSQL.begin(), FSQL.end(), '?'));
    if (Kind == TStatementKind::skSelect) {
      // Stopping one word early keeps W[I + 1] in range. For SELECT * FROM CASES the match is at I
      // = 2 and the table is word 3; with several FROMs the last one wins.
      for (size_t I = 0; I + 1 < W.size(); ++I)
        if (SameTextAscii(W[I], "FROM")) FTable = W[I + 1];
    } else if (W.size() > 1) {
      TargetTableName = W[1];
    }
  }

  void ExecuteStatement(TDataCursor*& ResultCursor, uint16_t Count,
                        const TFieldDefinition* Definitions, const uint8_t* Record,
                        uint32_t RecordSize, bool WantPlan, std::string& PlanText,
                        bool WantProgress, bool WantDataLost, bool WantLog) override {
    // Cleared first, so the caller holds no cursor if anything below throws.
    ResultCursor = nullptr;
    TCall C;
    C.What = "execute";
    C.SQL = FSQL;
    C.WantPlan = WantPlan;
    C.WantProgress = WantProgress;
    C.WantDataLost = WantDataLost;
    C.WantLog = WantLog;
    for (uint16_t I = 0; I < Count; ++I) {
      const TFieldDefinition& D = Definitions[I];
      TParamSeen P;
      P.Name = D.Name.Get();
      P.DataType = D.DataType;
      // A field takes one flag byte and then its value. With Offset 10 and PhysicalSize 4 the flag
      // is byte 10 and the value bytes 11 to 14, so the record needs at least 15 bytes.
      if (size_t(D.Offset) + 1 + D.PhysicalSize <= RecordSize) {
        P.HasValue = Record[D.Offset] != 0;
        P.Value.assign(Record + D.Offset + 1, Record + D.Offset + 1 + D.PhysicalSize);
      }
      C.Params.push_back(P);
    }
    FScript.Calls.push_back(C);
    PlanWanted = WantPlan;
    PlanText = WantPlan ? FScript.PlanText : std::string();
    RowsAffected = 0;
    ExecutionTime = 0.25;
    // The hook runs before the failure list is read, so it can still add an entry that fails this
    // very execution.
    if (FScript.OnExecute) FScript.OnExecute(*this, FSQL);
    if (Listed(FScript.FailExecuting)) RaiseExecutionError("stub failure in " + FSQL);
    // An abort requested here raises before the switch, so no cursor is opened and no transaction
    // is started or ended.
    FireCallbacks();
    TDataDirectory& Folder = *Database();
    switch (Kind) {
      case TStatementKind::skSelect:
        OpenResult();
        RowsAffected = FResult->GetRecordCount();
        ResultCursor = FResult;
        break;
      case TStatementKind::skInsert:
      case TStatementKind::skUpdate:
      case TStatementKind::skDelete:
        // No table is touched; the test's own number is simply reported.
        RowsAffected = FScript.RowsChanged;
        break;
      case TStatementKind::skStartTransaction:
        Folder.StartTransaction();
        break;
      case TStatementKind::skCommit:
        Folder.Commit(true, true);
        break;
      case TStatementKind::skRollback:
        Folder.Rollback();
        break;
      default:
        break;
    }
  }

  void SaveResult(std::string_view, std::string_view, bool) override {}
  TDataCursor* GetResultCursor() override { return FResult; }

  void FreeResources() override {
    // The member is cleared before the close, so neither a throw nor a second call can free the
    // cursor twice. The cursor is destroyed on both paths, and a close error still reaches the
    // caller.
    TDataCursor* C = FResult;
    FResult = nullptr;
    if (!C) return;
    try {
      C->Close(true);
    } catch (...) {
      TDataCursor::Destroy(C);
      throw;
    }
    TDataCursor::Destroy(C);
  }

 private:
  // An empty second word in the table accepts anything after the first. DROP TABLE and DROP INDEX
  // are told apart by it, while DROP with any other word is unknown and makes PrepareStatement
  // raise its parse error.
  static TStatementKind KindOf(const std::vector<std::string>& W) {
    using K = TStatementKind;
    if (W.empty()) return K::skUnknown;
    const std::string Second = W.size() > 1 ? W[1] : std::string();
    const struct {
      const char* First;
      const char* Second;
      K Kind;
    } Table[] = {{"SELECT", "", K::skSelect},           {"INSERT", "", K::skInsert},
                 {"UPDATE", "", K::skUpdate},           {"DELETE", "", K::skDelete},
                 {"CREATE", "TABLE", K::skCreateTable}, {"CREATE", "INDEX", K::skCreateIndex},
                 {"ALTER", "", K::skAlterTable},        {"EMPTY", "", K::skEmptyTable},
                 {"OPTIMIZE", "", K::skOptimizeTable},  {"EXPORT", "", K::skExportTable},
                 {"IMPORT", "", K::skImportTable},      {"VERIFY", "", K::skVerifyTable},
                 {"REPAIR", "", K::skRepairTable},      {"UPGRADE", "", K::skUpgradeTable},
                 {"DROP", "TABLE", K::skDropTable},     {"DROP", "INDEX", K::skDropIndex},
                 {"RENAME", "", K::skRenameTable},      {"START", "", K::skStartTransaction},
                 {"ROLLBACK", "", K::skRollback},       {"COMMIT", "", K::skCommit}};
    for (const auto& E : Table)
      if (SameTextAscii(W[0], E.First) && (!*E.Second || SameTextAscii(Second, E.Second)))
        return E.Kind;
    return K::skUnknown;
  }

  // A case-sensitive search for each entry anywhere in the trimmed text: the entry CASES matches
  // SELECT * FROM CASES.
  bool Listed(const std::vector<std::string>& List) const {
    for (const std::string& S : List)
      if (FSQL.find(S) != std::string::npos) return true;
    return false;
  }

  // Every callback the query installed is called once, as the engine would while working.
  void FireCallbacks() {
    // Only the first callback can set this, and it is tested after the others, so an aborted run
    // still fires all of them once.
    bool Abort = false;
    DoQueryProgress(50, Abort);
    DoProgress(50);
    DoSteppedProgress("step", 50);
    bool Continue = true, StopAsking = false;
    DoDataLost(1, "context", Continue, StopAsking);
    DoLog("log");
    if (Abort) RaiseExecutionError("aborted");
  }

  void OpenResult() {
    // Running a SELECT again closes and destroys its previous cursor, so a pointer handed out
    // earlier is no longer valid.
    FreeResources();
    TDataCursor* C = TDataCursor::Create(Database());
    try {
      C->SetTableName(FTable);
      // A result cursor belongs to the statement: the dataset must not free it.
      C->QueryResult = true;
      C->QueryResultShared = true;
      // RequestLive is read at execution, so a change made after the prepare still counts.
      C->ReadOnly = !RequestLive;
      C->LiveResult = RequestLive;
      C->Open();
    } catch (...) {
      TDataCursor::Destroy(C);
      throw;
    }
    // Stored only once the open has succeeded; after a failure the new cursor is destroyed and
    // FResult stays null.
    FResult = C;
  }

  TScript& FScript;
  std::string FSQL;
  std::string FTable;
  TDataCursor* FResult = nullptr;
};

// Installs the stub as the SQL engine for the life of the object.
class TStubEngine {
 public:
  TStubEngine() {
    TQueryStatement::SetFactory([this](TDataDirectory& Folder) {
      return std::make_unique<TStubStatement>(Folder, Script);
    });
  }
  // The factory captured this object's address, so it must not remain installed after the object
  // is gone.
  ~TStubEngine() { TQueryStatement::SetFactory(nullptr); }
  // A copy's destructor would remove the factory while the original was still in use.
  TStubEngine(const TStubEngine&) = delete;
  TStubEngine& operator=(const TStubEngine&) = delete;
  TScript Script;
};

}  // namespace peldan::stub
