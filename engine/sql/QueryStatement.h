#pragma once
// The handle through which callers run SQL against one database folder: made on the folder,
// prepared once, executed any number of times, freed. The query component makes one per
// prepared statement; the database server makes one for each statement a client creates.
//
// The folder owns every handle registered with it (Create registers, Destroy takes it back), and
// frees what is left when it closes. The handle owns its result cursor: a caller reads the
// cursor while the handle lives and never frees it.
//
// This header is the whole seam between its callers and the SQL engine: the engine supplies the
// implementation through the factory, so callers never include engine internals.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/storage/DataDirectory.h"
#include "engine/support/SafeObject.h"

namespace peldan {

class TDataCursor;
struct TFieldDefinition;

enum class TStatementKind : uint8_t {
  skUnknown = 0,
  skSelect = 1,
  skInsert = 2,
  skUpdate = 3,
  skDelete = 4,
  skCreateTable = 5,
  skAlterTable = 6,
  skEmptyTable = 7,
  skOptimizeTable = 8,
  skExportTable = 9,
  skImportTable = 10,
  skVerifyTable = 11,
  skRepairTable = 12,
  skUpgradeTable = 13,
  skDropTable = 14,
  skRenameTable = 15,
  skCreateIndex = 16,
  skDropIndex = 17,
  skStartTransaction = 18,
  skRollback = 19,
  skCommit = 20
};

// Callbacks are an owner and a routine, so that the folder can re-point the owner of every
// statement when that owner goes away. A callback counts as set when its routine is.
using TQueryProgressRoutine = void (*)(void* Owner, uint16_t Percent, bool& Abort);
using TProgressRoutine = void (*)(void* Owner, uint16_t Percent);
using TSteppedProgressRoutine = void (*)(void* Owner, const std::string& Step, uint16_t Percent);
using TDataLostRoutine = void (*)(void* Owner, uint8_t Cause, const std::string& Context,
                                  bool& Continue, bool& StopAsking);
using TLogRoutine = void (*)(void* Owner, const std::string& Message);

template <class Routine>
struct TStatementCallback {
  void* Owner = nullptr;
  Routine Code = nullptr;
  bool IsSet() const { return Code != nullptr; }
};

class TQueryStatement : public TSafeObject, public TDirectoryStatement {
 public:
  // Makes the SQL engine's handle for a folder; the engine installs it at start-up.
  using TFactory = std::function<std::unique_ptr<TQueryStatement>(TDataDirectory& Folder)>;
  // An empty factory removes it; Create then fails with an SQL execution error.
  static void SetFactory(TFactory Factory);
  static bool HasFactory();

  // A new unprepared handle, registered with (and owned by) Folder.
  static TQueryStatement* Create(TDataDirectory* Folder);
  // Takes the handle back from its folder, frees its resources and the handle; a handle the
  // folder is freeing anyway, or one no longer live, is left alone.
  static void Destroy(TQueryStatement* Statement);

  explicit TQueryStatement(TDataDirectory& Folder) : FDatabase(&Folder) {}
  ~TQueryStatement() override = default;

  TDataDirectory* Database() const { return FDatabase; }
  bool IsRemote() const;

  // ---- settings, written by the caller before preparing
  bool RequestLive = false;
  int32_t MaxRowCount() const { return FMaxRowCount; }
  // Stores the count; a prepared statement takes it at once.
  virtual void SetMaxRowCount(int32_t Count) { FMaxRowCount = Count; }

  // ---- callbacks
  void SetCallbackOwner(void* Owner) override;
  void SetQueryProgressCallback(void* Owner, TQueryProgressRoutine Code) {
    FQueryProgress = {Owner, Code};
  }
  void SetProgressCallback(void* Owner, TProgressRoutine Code) { FProgress = {Owner, Code}; }
  void SetSteppedProgressCallback(void* Owner, TSteppedProgressRoutine Code) {
    FSteppedProgress = {Owner, Code};
  }
  void SetDataLostCallback(TDataLostRoutine Code, void* Owner) { FDataLost = {Owner, Code}; }
  void SetLogCallback(void* Owner, TLogRoutine Code) { FLog = {Owner, Code}; }
  // Without a caller to ask, nobody agreed to lose data: restructures then fail instead.
  bool HasDataLostCallback() const { return FDataLost.IsSet(); }
  // Whether a progress report reaches anyone, who might cancel.
  bool HasQueryProgressCallback() const { return FQueryProgress.IsSet(); }
  // Used by the executors; each does nothing while its routine is not set.
  void DoQueryProgress(uint16_t Percent, bool& Abort);
  void DoProgress(uint16_t Percent);
  void DoSteppedProgress(const std::string& Step, uint16_t Percent);
  void DoDataLost(uint8_t Cause, const std::string& Context, bool& Continue, bool& StopAsking);
  void DoLog(const std::string& Message);

  // ---- the three phases
  // Parses and prepares one statement. Positions in error messages count from StartLine and
  // StartColumn, the statement's place in the script it came from. Parse and preparation errors
  // are engine error 11949.
  virtual void PrepareStatement(std::string_view SQLText, int32_t StartLine,
                                int32_t StartColumn) = 0;
  // Runs the prepared statement. ParamDefinitions holds ParamCount definitions in marker order,
  // ParamRecord (ParamRecordSize bytes) each value at its definition's offset: a has-value byte,
  // then the value; a BLOB as its length and the handle of its copy. Definitions beyond the
  // statement's markers are ignored. ResultCursor is the result of a SELECT, else null. PlanText
  // is the plan, lines separated by CR LF, when WantPlan, else empty. The three Want flags say
  // which callback kinds the caller serves. Execution errors are engine error 11950 and others.
  virtual void ExecuteStatement(TDataCursor*& ResultCursor, uint16_t ParamCount,
                                const TFieldDefinition* ParamDefinitions,
                                const uint8_t* ParamRecord, uint32_t ParamRecordSize, bool WantPlan,
                                std::string& PlanText, bool WantProgress, bool WantDataLost,
                                bool WantLog) = 0;
  // Copies the result set into a table of the named database.
  virtual void SaveResult(std::string_view DatabaseName, std::string_view TableName,
                          bool WantProgress) = 0;
  // The result cursor of the last execution; null without one.
  virtual TDataCursor* GetResultCursor() = 0;
  // Frees the parsed statement and its result; called more than once, it does nothing more.
  void FreeResources() override = 0;
  // Raises engine error 11950 with Message, naming the statement's database.
  [[noreturn]] void RaiseExecutionError(std::string_view Message) const;

  // ---- known after preparing
  TStatementKind Kind = TStatementKind::skUnknown;
  int32_t ParamCount = 0;
  bool ResultIsLive = false;
  bool ResultCursorBorrowed = false;
  bool SelectStar = false;
  // The table an INSERT, UPDATE or DELETE changes, or that a definition or maintenance
  // statement works on; empty otherwise.
  std::string TargetTableName;

  // ---- known after executing
  double ExecutionTime = 0;
  uint32_t RowsAffected = 0;
  bool PlanWanted = false;
  // The query-progress callback stopped the run; what the statement's own transaction had not
  // committed is rolled back.
  bool Cancelled = false;

 protected:
  TStatementCallback<TQueryProgressRoutine> FQueryProgress;
  TStatementCallback<TProgressRoutine> FProgress;
  TStatementCallback<TSteppedProgressRoutine> FSteppedProgress;
  TStatementCallback<TDataLostRoutine> FDataLost;
  TStatementCallback<TLogRoutine> FLog;
  int32_t FMaxRowCount = -1;

 private:
  TDataDirectory* FDatabase;
};

}  // namespace peldan
