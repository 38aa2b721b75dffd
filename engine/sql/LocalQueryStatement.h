#pragma once
// The SQL engine's statement handle on a local folder: it owns the lexer, the verifier, the
// parsed statement, the "?" nodes in marker order and the plan lines, and runs preparation and
// execution in the caller's thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/ExpressionOwner.h"
#include "engine/sql/QueryStatement.h"
#include "engine/support/MemoryMeter.h"

namespace peldan {

class TDataQuery;
class TExpressionParser;
class TExpressionVerifier;
class TExpToken;

// The longest statement text, in bytes, taken: every byte of a statement can become an
// expression node, so a text past this would exhaust memory before it fails anywhere else.
inline constexpr std::size_t MaxStatementTextSize = 16 * 1024 * 1024;
// The most a statement's parsed and prepared form may hold, in bytes: a few sessions each
// preparing the longest statement stay well inside the memory a server is sized for. A statement
// that would take more is refused while it is prepared.
inline constexpr uint64_t MaxStatementMemory = 256 * 1024 * 1024;
// A statement refused or failed after taking this much or more at its peak gives what it freed
// back to the system: the allocator would keep it for blocks of that thread alone. One that ran
// leaves it to the next statements, which would otherwise fault the same pages in again.
inline constexpr uint64_t LargeStatementMemory = 16 * 1024 * 1024;

class TLocalQueryStatement : public TQueryStatement, public TExpressionOwner {
 public:
  explicit TLocalQueryStatement(TDataDirectory& Folder);
  ~TLocalQueryStatement() override;

  void SetMaxRowCount(int32_t Count) override;
  void PrepareStatement(std::string_view SQLText, int32_t StartLine, int32_t StartColumn) override;
  // The parse step of the preparation alone (on a fresh statement): the parsed statement is
  // Query() afterwards, the handle stays unprepared.
  void ParseStatement(std::string_view SQLText, int32_t StartLine, int32_t StartColumn);
  // What the last preparation was counted as taking, in bytes (0 when it failed: what it took
  // is freed).
  uint64_t PreparedMemory() const { return FPreparedMemory; }
  void ExecuteStatement(TDataCursor*& ResultCursor, uint16_t ParamCount,
                        const TFieldDefinition* ParamDefinitions, const uint8_t* ParamRecord,
                        uint32_t ParamRecordSize, bool WantPlan, std::string& PlanText,
                        bool WantProgress, bool WantDataLost, bool WantLog) override;
  void SaveResult(std::string_view DatabaseName, std::string_view TableName,
                  bool WantProgress) override;
  TDataCursor* GetResultCursor() override;
  void FreeResources() override;

  // The lexer meets a "?" marker.
  void AddParameterNode(TExpToken& Node) override;
  // Copies the values of Count definitions into the "?" nodes, each definition checked first;
  // a bad one raises 11950 "Invalid parameter <n>" and binds nothing.
  void BindParameters(uint16_t Count, const TFieldDefinition* Definitions, const uint8_t* Record,
                      uint32_t RecordSize);

  // The session's private folder that the private results of this statement's queries live
  // in: opened once for all of them, closed after them. Raises 11280 where there is none.
  TDataDirectory& ResultFolder();

  TDataQuery* Query() const { return FQuery.get(); }
  TExpressionParser& Lexer() const { return *FLexer; }
  TExpressionVerifier& Verifier() const { return *FVerifier; }
  const std::vector<TExpToken*>& Parameters() const { return FParameters; }
  // Moves on whenever an execution binds the parameters with other types than the one before
  // (or leaves some unbound): while it stands still, checks that depend on the bound types
  // alone give what they gave.
  uint32_t BoundTypesVersion() const { return FBoundTypesVersion; }
  std::vector<std::string>& PlanLines() { return FPlanLines; }

 private:
  void PrepareMetered(std::string_view SQLText, int32_t StartLine, int32_t StartColumn);
  void CreateParts();
  // Frees the statement's queries, then the folder their results lived in.
  void FreeQuery();

  std::unique_ptr<TExpressionParser> FLexer;
  std::unique_ptr<TExpressionVerifier> FVerifier;
  std::unique_ptr<TDataQuery> FQuery;
  uint64_t FPreparedMemory = 0;
  // What the prepared statement holds of the bound its preparation drew on.
  TMemoryHold FMemoryHold;
  // The nodes belong to the statement's trees.
  std::vector<TExpToken*> FParameters;
  std::vector<std::string> FPlanLines;
  // The type and subtype each parameter was last bound with.
  std::vector<uint16_t> FBoundTypes;
  uint32_t FBoundTypesVersion = 1;
  // The type, offset and size of each definition that passed its check against
  // FCheckedRecordSize, marked in the top bit; 0 for one not checked.
  std::vector<uint64_t> FCheckedDefinitions;
  uint32_t FCheckedRecordSize = 0;
  TDataDirectory* FResultFolder = nullptr;
  bool FPrepareStarted = false;
  bool FPrepared = false;
};

// Makes the handle for a remote session's folder; the client layer installs it. Without one,
// a remote folder's statements fail with 11276.
using TRemoteStatementFactory =
    std::function<std::unique_ptr<TQueryStatement>(TDataDirectory& Folder)>;
void SetRemoteStatementFactory(TRemoteStatementFactory Factory);

// Installs the SQL engine as the statement factory unless a factory is installed already.
void InstallSQLEngine();

}  // namespace peldan
