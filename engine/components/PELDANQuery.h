#pragma once
// The dataset that runs SQL. Its SQL text is a script of statements separated by ";": each
// statement in turn is scanned (named markers become "?" and parameters), prepared through a
// statement handle, given the values of Params and executed; when the last one is a SELECT the
// dataset opens on its result cursor, which belongs to the statement handle. Only the last
// statement stays prepared. A detail query takes the values of its unbound parameters from the
// master's current record and runs again whenever the master moves.
//
// The statement handle lives only while the query holds its database: giving back the last
// reason unprepares first.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/DetailDataLink.h"
#include "engine/components/IndexDef.h"
#include "engine/components/PELDANDBDataSet.h"

namespace peldan {

class TDataDirectory;
class TPELDANParams;
class TPELDANQuery;
class TQueryStatement;
class TStringList;
enum class TStatementKind : uint8_t;

enum class TAbortAction : uint8_t { aaContinue, aaRetry, aaAbort };

// The master's changes reach the query through it.
class TPELDANQueryDataLink : public TDetailDataLink {
 public:
  explicit TPELDANQueryDataLink(TPELDANQuery* Query) : FQuery(Query) {}
  TDataSet* DetailDataSet() const override;

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* Field) override;
  void CheckBrowseMode() override;

 private:
  TPELDANQuery* FQuery;
};

// Where the scanner stands in the script: the offset of the next statement in the SQL text,
// the scanner's line and column, and where the current statement begins (from 1).
struct TScriptPosition {
  size_t Position = 0;
  int Line = 1;
  int Column = 1;
  int StatementLine = 1;
  int StatementColumn = 1;
  bool operator==(const TScriptPosition&) const = default;
};

class TPELDANQuery : public TPELDANDBDataSet {
 public:
  using TQueryNotifyEvent = std::function<void(TPELDANQuery&)>;
  using TQueryProgressEvent = std::function<void(TPELDANQuery&, uint16_t PercentDone, bool& Abort)>;
  using TSaveProgressEvent = std::function<void(TPELDANQuery&, uint16_t PercentDone)>;
  using TQueryErrorEvent =
      std::function<void(TPELDANQuery&, const std::exception& E, TAbortAction& Action)>;

  explicit TPELDANQuery(TComponent* Owner);
  ~TPELDANQuery() override;
  std::string_view ClassName() const override { return "TPELDANQuery"; }

  std::string EngineVersion() const { return "4.30 Build 2"; }

  // ---- the script
  TStringList& SQL() { return *FSQL; }
  // A different text closes and unprepares the query, then replaces the script in one change.
  void SetSQL(const TStringList& Value);
  void SetSQL(std::string_view Text);
  // The current statement, markers already replaced by "?".
  const std::string& CurrentStatement() const { return FCurrentStatement; }
  const TScriptPosition& ScriptPosition() const { return FPosition; }
  // Rebuild Params from the markers whenever the SQL changes.
  bool ParamCheck = true;
  TPELDANParams& Params() { return *FParams; }
  // Copies the values of same-named parameters.
  void SetParams(const TPELDANParams& Value);

  // ---- preparing
  bool Prepared() const { return FStatement != nullptr; }
  // Requires a closed dataset. True prepares the current statement ("No SQL statement
  // available" when there is none); False frees the statement handle.
  void SetPrepared(bool Value);
  void Prepare() { SetPrepared(true); }
  void Unprepare() override { SetPrepared(false); }
  TQueryStatement* StatementHandle() const { return FStatement; }
  // Copied into each new statement handle; a change takes effect at the next preparation.
  bool RequestLive = false;
  int32_t MaxRowCount() const { return FMaxRowCount; }
  // A prepared statement takes the count at once.
  void SetMaxRowCount(int32_t Value);
  bool ReadOnly() const { return FReadOnly; }
  // Requires a closed dataset.
  void SetReadOnly(bool Value);

  // ---- running
  // Runs the whole script; when the last statement is a SELECT the dataset opens on its
  // result. The query must be closed.
  void Execute();
  // The sums over the statements of the last run.
  uint32_t RowsAffected() const { return FRowsAffected; }
  double ExecutionTime() const { return FExecutionTime; }
  // Ask for a plan on every execution; Plan holds the last statement's, one item per line.
  bool PlanWanted = false;
  const TStringList& Plan() const { return *FPlan; }

  // ---- the master
  TDataSource* DataSource() const;
  // Raises "Circular data links are not allowed" when the master is linked to this query.
  void SetDataSource(TDataSource* Value);
  TDataSource* GetDataSource() const override { return DataSource(); }
  // With the master open and not editing keys: close and open again.
  void RefreshParams();
  void GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields);

  // ---- transfers on the result cursor (the query must be open)
  void ImportTable(std::string_view FileName, char Delimiter, bool WithHeaders,
                   const std::vector<std::string>* FieldNames, std::string_view DateFormat,
                   std::string_view TimeFormat, char DecimalSeparator);
  void ExportTable(std::string_view FileName, char Delimiter, bool WithHeaders,
                   const std::vector<std::string>* FieldNames, std::string_view DateFormat,
                   std::string_view TimeFormat, char DecimalSeparator);
  void LoadFromStream(TStream& Stream);
  void SaveToStream(TStream& Stream);

  // ---- the database hold
  bool SetDatabaseFlag(int Flag, bool Value) override;
  // Closes, then unprepares.
  void CloseForDisconnect() override;

  // ---- provider support (no caller in the program)
  // The single table a SELECT reads, or the table an INSERT, UPDATE or DELETE changes; empty
  // when the text names none or several.
  std::string ProviderGetTableName() const;
  // A non-empty text replaces SQL.
  void ProviderSetCommandText(std::string_view Text);
  void ProviderExecute() { Execute(); }
  // The order the ORDER BY of the SQL text gives; nullptr without one.
  std::unique_ptr<TIndexDef> ProviderGetDefaultOrder();
  // The provider's copy of Params.
  const TPELDANParams& ProviderGetParams();
  // A non-empty list replaces Params; the query closes either way.
  void ProviderSetParams(const TPELDANParams& Value);

  // ---- events
  TQueryProgressEvent OnQueryProgress;
  TSaveProgressEvent OnSaveProgress;
  TQueryNotifyEvent OnGetParams;
  TQueryNotifyEvent BeforeExecute;
  TQueryNotifyEvent AfterExecute;
  TQueryErrorEvent OnQueryError;

 protected:
  TDataCursor* CreateCursorHandle() override;
  bool GetCanModify() override { return TPELDANDBDataSet::GetCanModify() && !FReadOnly; }

 private:
  void SQLChanged();
  void ParseNextStatement(bool Rebuild);
  bool AtScriptEnd() const;
  void PrepareStatement(const std::string& Text);
  void FreeStatement();
  TDataDirectory* EngineFolder() const;
  // The result cursor of the last statement (nullptr unless it was a SELECT).
  TDataCursor* RunScript();
  void RunStatement(TDataCursor*& Result, bool& Several, bool& StartedTransaction);
  // Installs the callbacks of the statement's kind; answers the three wanted flags.
  void InstallCallbacks(TQueryStatement& Statement, bool& WantProgress, bool& WantDataLost,
                        bool& WantLog);
  void RollbackOwnTransaction(bool StartedTransaction);
  void RestartScript(bool Several);
  void SetParamsFromMaster();
  void HandleQueryProgress(uint16_t Percent, bool& Abort);

  std::unique_ptr<TStringList> FPlan;
  std::unique_ptr<TStringList> FSQL;
  std::unique_ptr<TPELDANParams> FParams;
  std::unique_ptr<TPELDANParams> FProviderParams;
  std::string FCurrentStatement;
  TScriptPosition FPosition;
  TScriptPosition FSavedPosition;
  // Owned; the folder frees it with itself should the query not.
  TQueryStatement* FStatement = nullptr;
  std::unique_ptr<TPELDANQueryDataLink> FDataLink;
  int32_t FMaxRowCount = -1;
  uint32_t FRowsAffected = 0;
  double FExecutionTime = 0;
  bool FReadOnly = false;
  // Execute opens the dataset on a cursor it already has.
  bool FExecuting = false;
};

}  // namespace peldan
