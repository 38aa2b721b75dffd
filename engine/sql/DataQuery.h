#pragma once
// One parsed SQL statement with the small clause objects hanging from it. The grammar fills it,
// the preparation completes and checks it, the executors read it. Sub-queries and the operands
// of UNION, INTERSECT and EXCEPT are further statements owned by the one they belong to; the
// top statement is owned by its statement handle.

#include <array>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/ExpToken.h"
#include "engine/expr/ExpressionQuery.h"
#include "engine/sql/QueryStatement.h"
#include "engine/sql/SourceTable.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/IndexDefinition.h"

namespace peldan {

class TDataCursor;
class TDataDirectory;
class TDataSession;
struct TFilter;
class TExpressionParser;
class TExpressionVerifier;
class TLocalQueryStatement;

// ---- clause objects

class TResultField {
 public:
  explicit TResultField(TDataQuery* Owner) : Owner(Owner) {}
  TDataQuery* Owner;
  TSourceTable* SourceTable = nullptr;
  std::string ColumnName;
  uint16_t SourceFieldNo = 0;
  std::string TableName;
  uint8_t SourceType = 0, SourceSubType = 0;
  uint16_t SourceSize = 0;
  uint8_t SourceScale = 0;
  std::string ResultName;
  bool AutomaticName = true;
  uint16_t ResultFieldNo = 0;
  uint8_t ResultType = 0, ResultSubType = 0;
  uint16_t ResultSize = 0;
  uint8_t ResultScale = 0;
  bool Expression = false;
  // 0 none, 1 SUM, 2 RUNSUM, 3 MIN, 4 MAX, 5 AVG, 6 STDDEV, 8 COUNT, 9 LIST.
  uint8_t AggregateKind = 0;
  uint16_t CountFieldNo = 0;
  uint16_t SumFieldNo = 0;
  bool CountStar = false;
  std::string ListSeparator = ",";
  bool Hidden = false;
  bool NestedAggregates = false;
  std::string ItemText;
  std::unique_ptr<TExpToken> ExpressionTree;
  std::unique_ptr<TExpToken> AliasNode;
};

class TUpdateField {
 public:
  explicit TUpdateField(TDataQuery* Owner) : Owner(Owner) {}
  TDataQuery* Owner;
  std::string ColumnName;
  std::string TableName;
  std::string ItemText;
  std::unique_ptr<TExpToken> ColumnNode;
  // The target field, filled by the column check.
  uint16_t FieldNo = 0;
  uint8_t DataType = 0, SubType = 0;
  uint16_t Size = 0;
  uint8_t Scale = 0;
};

class TUpdateValue {
 public:
  explicit TUpdateValue(TDataQuery* Owner) : Owner(Owner) {}
  TDataQuery* Owner;
  std::string ItemText;
  std::unique_ptr<TExpToken> ValueExpression;
  // INSERT ... VALUES: the value is a parameter by itself, and the bound type (with
  // CheckedTypeKey) it last passed the column's check with; 0 before any.
  bool BareParameter = false;
  uint32_t CheckedTypeKey = 0;
};

class TGroupByField {
 public:
  explicit TGroupByField(TDataQuery* Owner) : Owner(Owner) {}
  TDataQuery* Owner;
  std::string ColumnName;
  std::string TableName;
  uint16_t ColumnNumber = 0;
  std::string ItemText;
  std::unique_ptr<TExpToken> ItemNode;
};

class TOrderByField : public TGroupByField {
 public:
  explicit TOrderByField(TDataQuery* Owner) : TGroupByField(Owner) {}
  bool Descending = false;
};

class TCreateField {
 public:
  explicit TCreateField(TDataQuery* Owner) : Owner(Owner) {}
  TDataQuery* Owner;
  std::string Name;
  std::string NewName;
  uint16_t FieldNo = 0;
  uint8_t DataType = 0, SubType = 0;
  uint16_t Size = 0;
  uint8_t Scale = 0;
  std::string Description;
  bool DescriptionGiven = false;
  bool Required = false;
  bool RequiredGiven = false;
  // 0 NOCHANGE, 1 LOWER, 2 UPPER.
  uint8_t CharCase = 0;
  bool CharCaseGiven = false;
  uint8_t Compression = 0;
  bool CompressionGiven = false;
  std::string Minimum;
  bool MinimumGiven = false;
  std::string Maximum;
  bool MaximumGiven = false;
  std::string Default;
  bool DefaultGiven = false;
  bool Add = false, Redefine = false, Drop = false;
  uint16_t Position = 0;
  std::string DefinitionText;
  std::unique_ptr<TExpToken> NameNode;
  std::unique_ptr<TExpToken> NewNameNode;
  bool IfExists = false, IfNotExists = false;
};

class TCreateIndexField {
 public:
  explicit TCreateIndexField(TDataQuery* Owner) : Owner(Owner) {}
  TDataQuery* Owner;
  std::string ColumnName;
  bool Descending = false;
  std::string ItemText;
  std::unique_ptr<TExpToken> ColumnNode;
};

class TCreateIndex {
 public:
  explicit TCreateIndex(TDataQuery* Owner) : Owner(Owner) {}
  TDataQuery* Owner;
  std::string Name;
  std::vector<std::unique_ptr<TCreateIndexField>> Fields;
  bool Unique = false;
  bool NoCase = false;
  // 0 NONE, 1 DUPBYTE, 2 TRAILBYTE, 3 FULL.
  uint8_t KeyCompression = 0;
  bool NoKeyStats = false;
  bool Add = false, Redefine = false, Drop = false;
  int32_t Line = 0;
  int32_t Column = 0;
  // The ALTER TABLE column item whose PRIMARY KEY or UNIQUE made this index; it goes with it.
  const TCreateField* ColumnItem = nullptr;
};

// Correlation names compared as engine short strings, whatever the process locale.
class TSourceAliasStringList {
 public:
  void Add(std::string_view Name);
  bool Find(std::string_view Name, std::size_t& Index) const;
  void Sort();
  std::size_t Count() const { return FItems.size(); }
  const std::string& operator[](std::size_t I) const { return FItems[I]; }

 private:
  std::vector<std::string> FItems;
};

// ---- the statement

// Definition records by position, made on the first write: only table and index statements
// fill them, and every other statement would clear and free a thousand empty slots.
template <class T, std::size_t N>
class TDefinitionSlots {
 public:
  std::unique_ptr<T>& operator[](std::size_t I) {
    if (!FSlots) FSlots = std::make_unique<std::array<std::unique_ptr<T>, N>>();
    return (*FSlots)[I];
  }
  const std::unique_ptr<T>& operator[](std::size_t I) const {
    static const std::unique_ptr<T> None;
    return FSlots ? (*FSlots)[I] : None;
  }
  void Clear() { FSlots.reset(); }

 private:
  std::unique_ptr<std::array<std::unique_ptr<T>, N>> FSlots;
};

// The plan's name for a filter's optimisation level.
std::string_view OptimizeLevelName(uint8_t Level);

class TOrderedRows;

// For its life, rows appended to a private result store no record hash: the result is read by
// this statement alone, and only DISTINCT and grouping (Keyed) key its rows by their hashes. A
// table made by INTO is a table like any other.
class TUnhashedAppends {
 public:
  TUnhashedAppends(TDataCursor& Result, bool Keyed);
  ~TUnhashedAppends();
  TUnhashedAppends(const TUnhashedAppends&) = delete;
  TUnhashedAppends& operator=(const TUnhashedAppends&) = delete;

 private:
  TDataCursor& FResult;
  bool FSaved;
};

class TDataQuery : public TExpressionQuery {
 public:
  static constexpr uint16_t MaxFieldDefinitions = 1024;
  static constexpr uint8_t MaxIndexDefinitions = 32;
  static constexpr uint8_t TextIndexSlot = 31;

  explicit TDataQuery(TLocalQueryStatement* Statement);
  ~TDataQuery() override;
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  // ---- what the expression layer calls
  void ParseStatement(TExpressionParser& Parser, TExpressionQuery* Parent) override;
  std::string StatementText() const override { return Text; }
  void ApplySubQueryFilter(TExpToken& Condition, const void* Record, void* Owner,
                           TColumnCallback ReadColumn) override;
  uint32_t ResultRecordCount() override;
  bool ContainsOuterValue(TExpToken& Condition, const void* Record, void* Owner,
                          TColumnCallback ReadColumn) override;
  TColumnSource* AddSourceTable(std::string_view TableName) override;
  void AddParameterNode(TExpToken& Node) override;

  // ---- the phases
  void PrepareQuery();
  // False when a progress callback cancelled the statement.
  bool ExecuteQuery(TDataCursor*& ResultCursor);

  // ---- grammar pieces shared by the statement parsers
  void ParseEndOfStatement();
  // A name, or "database\table"; remembers the last name's text and position for errors
  // that point back at it.
  std::string ParseTableName();
  // Skips the keyword when it is the current token.
  bool SkipKeyword(std::string_view Word);
  // The keyword, else the expected-item error naming it.
  void MatchKeyword(std::string_view Word);
  bool IsAnyKeyword(std::initializer_list<std::string_view> Words) const;
  // An integer token of 0 to Maximum; anything else (a larger number too) is the expected
  // item "Integer".
  uint64_t ParseInteger(uint64_t Maximum);
  // A string token's text, else the expected item "String".
  std::string ParseString();
  // ENCRYPTED WITH 'text', from the current token ENCRYPTED.
  void ParseEncryption();
  // After LOCALE: CODE n or a locale name the engine knows.
  void ParseLocale();
  // COMMIT INTERVAL n [FLUSH] or COMMIT FLUSH, when the current token is COMMIT.
  void ParseCommitClause();
  // The expected-item message for an item found at a position other than the current token.
  [[noreturn]] void RaiseExpectedAt(int32_t Line, int32_t Column, std::string_view What,
                                    std::string_view Found) const;

  // Table references. Stop words end a bare correlation name; they are compared as keywords.
  using TStopWords = std::initializer_list<std::string_view>;
  // A new source table with the next parse number at the current token's position.
  TSourceTable* NewSourceTable();
  // Reads "AS name" or a bare name that is no stop word into the table's correlation name,
  // then EXCLUSIVE.
  void ParseCorrelationName(TSourceTable& Table, TStopWords Stops);
  // Adds the table to the correlation names of the statement; a name another table has
  // already is the duplicate error at that table.
  void RegisterCorrelation(TSourceTable& Table);
  // Any other source table named Name fails with the duplicate error at that table.
  void CheckDuplicateCorrelation(std::string_view Name, const TSourceTable* ExceptTable) const;
  // A FROM list: entries separated by ",", each with leading "(" and its JOIN clauses. With
  // UpdateTable, the first entry names that table again instead of adding one.
  void ParseTableList(TStopWords Stops, TSourceTable* UpdateTable = nullptr);
  void ParseJoinClauses(int& OpenParentheses);
  // Optional NOJOINOPTIMIZE, then optional JOINOPTIMIZECOSTS.
  void ParseJoinOptimizeClauses();

  // ---- the statement parsers
  void ParseSelect();
  void ParseSelectItem();
  void ParseGroupByItem(TGroupByField& Item);
  void ParseOrderBy();
  void ParseTrailingClauses();
  void ParseSetOperations();
  void ParseInsert();
  void ParseUpdate();
  void ParseDelete();
  void ParseUpdateColumn();
  void ParseValue(uint8_t Flags);
  // Parses a nested statement (an operand, an INSERT's SELECT) as the lexer's current query.
  void ParseNested(TDataQuery& Query);
  bool IsSetOperand() const { return SetOperationKind != 0; }
  bool IsTopStatement() const;

  // ---- aggregate select items
  void SetupAggregateField(TResultField& Field, const std::string& Text);
  void ExtractAggregates(TExpToken& Expression);

  // ---- table and index statements (DefinitionGrammar.cpp, DefinitionPreparation.cpp,
  // DefinitionExecution.cpp)
  void ParseDefinitionStatement();
  void ParseIndexColumn(TCreateIndex& Index);
  void ParseColumnName(TCreateField& Field, bool TypeRequired);
  void ParseColumnAttributes(TCreateField& Field);
  void ParseStopWords();
  std::bitset<256> ParseCharacterList();
  void PrepareDefinitionStatement();
  // Resolves the target table name into the target database and a cursor not yet open.
  void OpenTargetCursor();
  void ExecuteCreateTable();
  void ExecuteCreateIndex();
  void ExecuteAlterTable();
  void ExecuteDropTable();
  void ExecuteRenameTable();
  void ExecuteDropIndex();
  // The folder a database text names: the statement's own, or one opened through the session
  // (Opened then tells the caller to close it). On a server-side session the text is only ever
  // a database name the server knows.
  TDataDirectory* OpenDatabaseFolder(const std::string& DatabaseText, bool& Opened);
  // A table or folder name of the statement text as the disk knows it.
  static std::string FileSystemName(std::string_view StatementText);

  // ---- table maintenance and text transfer (MaintenanceGrammar.cpp, MaintenanceExecution.cpp)
  void ParseMaintenanceStatement();
  // A string constant's first character (DELIMITER, DECIMAL).
  char ParseCharacterConstant();
  void ExecuteEmptyTable();
  void ExecuteOptimizeTable();
  void ExecuteExportTable();
  void ExecuteImportTable();
  void ExecuteVerifyTable();
  void ExecuteRepairTable();
  void ExecuteUpgradeTable();
  // The definitions EXPORT and IMPORT hand to the open target cursor, in column-list order;
  // without COLUMNS every field of the table, listed in ColumnList as well.
  void PrepareTransferColumns();
  void FreeTransferColumns();
  std::vector<TFieldDefinition> TransferColumns;
  bool ColumnListCreated = false;

  // ---- INSERT ... VALUES (InsertExecution.cpp)
  void PrepareInsert();
  void OpenSourceTables();
  void OpenIdentityTables();
  void AllocateSourceBuffers();
  void CheckUpdateColumns(bool AllowAsterisk);
  void ExpandUpdateColumns(TSourceTable& Table, int32_t Line, int32_t Column,
                           std::vector<std::unique_ptr<TUpdateField>>& Into);
  void VerifyUpdateValues(bool WithParameters);
  void ExecuteInsertValues();

  // ---- INSERT ... SELECT, UPDATE and DELETE (ChangePreparation.cpp, ChangeExecution.cpp)
  // UPDATE (kind 3) and DELETE (kind 4).
  void PrepareChange();
  void BuildInsertSelectValues();
  // True when one of this statement's source tables is Table's table.
  bool ReadsTable(const TSourceTable& Table) const;
  // The conditions and values checked again with the parameter values of this execution.
  void VerifyWithParameters();
  bool ExecuteInsertSelect();
  bool ExecuteUpdate();
  bool ExecuteDelete();
  // Flags every source cursor on the target table as changed by the statement itself.
  void MarkTargetCursors(bool On);
  bool NextCandidateForDelete();
  // Rows per commit when the statement names no interval: twice the data buffer over the
  // record size, at most the buffer count, at least 1.
  static uint32_t DefaultCommitInterval(int64_t BufferSize, int64_t BufferCount,
                                        uint32_t RecordSize);
  // Commits made by the last execution, intermediate and final.
  uint32_t CommitsMade = 0;

  // ---- SELECT on one table (SelectPreparation.cpp, SelectExecution.cpp)
  void PrepareSelect();
  void CheckSelectList();
  void ExpandTableColumns(TSourceTable& Table, int32_t Line, int32_t Column,
                          std::vector<std::unique_ptr<TResultField>>& Into);
  // The name of the result column at Position (from 0), unique against those before it.
  std::string MakeResultName(std::string_view ColumnName, std::string_view Alias,
                             std::size_t Position, uint8_t Kind) const;
  static std::string MakeUniqueName(std::string_view Base, uint32_t Number);
  TSourceTable* FindSourceTable(std::string_view Correlation, std::string_view Column,
                                uint16_t& FieldNo) const;
  TSourceTable* FindSourceTableByName(std::string_view Correlation) const;
  // Aggregate columns, when included, answer to their result name only: the column an
  // aggregate reads is not the value it stands for.
  TResultField* FindResultColumn(std::string_view Name, std::string_view Correlation,
                                 uint16_t& Number, bool IncludeAggregates = false) const;
  std::size_t VisibleColumnCount() const;
  void CheckOrderBy();
  void CheckDistinct();
  bool CanBeLive() const;
  void ChooseOrderIndex();
  void SetLiveFieldDefinitions();
  // The result columns that carry the driver's primary key, with the key's field flags; empty
  // when some key column is not selected plainly.
  std::vector<std::pair<uint16_t, uint8_t>> DriverKeyColumns() const;
  void CreateResultTable();
  // A new name for a private result whose files are in memory.
  static std::string MemoryResultName(TDataDirectory& Folder);
  // The session's private folder, opened for results; 11280 where the session has none.
  static TDataDirectory& OpenPrivateResultFolder(TDataSession* S);
  // Binds the column names of a select expression or condition to the source tables.
  void VerifyWithSourceColumns(TExpToken& Node, bool Condition);
  bool ExecuteSelect();
  void ResetSourceFilters();
  void RefreshSourceTables();
  void ApplyWhereConditions(bool Live);
  void ApplyTableCondition(bool FirstPass, const TExpToken& Condition, TSourceTable& Table,
                           bool Live);
  bool RemaindersTrue(bool ConstantOnly);
  bool BuildRows();
  // DISTINCT of one column that leads a non-unique index of the only table, read without
  // conditions: the index number whose keys give each value once; -1 otherwise.
  int DistinctKeyIndex();
  // The distinct rows from one record per key of that index, reached by a key search past
  // the previous value; false when the index holds too few records per value to gain by it.
  bool BuildDistinctKeyRows(uint8_t IndexNo, bool& Completed);
  // The runs of records BuildRows reads, kept with the query for its next execution when small
  // (a prepared statement executed for each of many values would allocate them every time).
  struct TRowBatch {
    std::unique_ptr<uint8_t[]> Bytes;
    std::unique_ptr<uint32_t[]> Numbers;
    std::size_t ByteRoom = 0;
    uint32_t NumberRoom = 0;
    bool InUse = false;
    static constexpr std::size_t kKeptBytes = 64 * 1024;
  };
  TRowBatch RowBatch;
  void FillResultRow(uint8_t* Row);
  void FillComputedColumns(uint8_t* Row);
  bool StopProducing(uint32_t RowsSoFar) const;
  // Held: the rows the result holds so far.
  void InsertWithinTop(uint8_t* Row, uint32_t& Held);
  // The BLOBs the current candidate row opened on the source cursors, released.
  void FreeSourceBlobs();
  // How FillResultRow copies each source column, worked out once per execution rather than
  // for every row.
  struct TFillStep {
    TSourceTable* Table = nullptr;
    const TResultField* Field = nullptr;
    const TFieldDefinition* From = nullptr;
    const TFieldDefinition* To = nullptr;
    // The null byte and the value's bytes as stored.
    bool Raw = false;
  };
  std::vector<TFillStep> FillSteps;
  bool FillPlanned = false;
  void PlanResultFill();

  // ---- grouping, aggregates and HAVING (Aggregates.cpp)
  struct TGroupState;
  struct TGroupStateDeleter {
    void operator()(TGroupState* State) const;
  };
  bool IsSingleGroupedRow() const;
  bool CanUseSingleRowShortcut();
  // Types and names an aggregate column of the select list at Position (from 0).
  void CheckAggregateColumn(TResultField& F, std::size_t Position);
  void CheckGroupBy();
  // The grouping decisions and messages, after the select list is checked.
  void PrepareGrouping();
  // Once the result table exists: expressions over aggregates and HAVING read its fields.
  void BindToResultFields();
  void ReplaceAggregatesByColumns(TExpToken& Expression, int Depth = 1);
  void BindHavingAggregates();
  void AddAggregateFields(std::vector<TFieldDefinition>& Fields);
  void StartGrouping();
  // Folds the current candidate row into its group.
  void AccumulateRow();
  // Finishes the groups and writes them as the result rows; False when cancelled.
  bool BuildGroupedRows(bool Cancelled);
  bool BuildSingleGroupedRow();
  void WriteGroupingPlan();
  std::unique_ptr<TGroupState, TGroupStateDeleter> Grouping;

  // ---- IN sub-queries (SubQueries.cpp) and identity values (Identity.cpp)
  // A comparison of a sub-query's WHERE with a column of the statement around it, taken out
  // of the WHERE: the outer side is its first operand, the sub-query's own side the hidden
  // result column Field.
  struct TOuterReference {
    std::unique_ptr<TExpToken> Condition;
    TResultField* Field = nullptr;
  };
  std::vector<TOuterReference> OuterReferences;
  void PrepareSubQueries();
  void ExtractOuterReferences();
  // The one-column rule of an IN sub-query, and the outer sides of this statement's
  // sub-queries bound to its tables.
  void CheckSubQueryColumns();
  // The IN branch of the column resolvers: True when Column is the sub-select operand of an
  // IN, Bound when it was bound to the sub-query's first result column.
  bool ResolveSubQueryColumn(TExpToken& Column, bool& Bound);
  // A copy of the condition that the sub-query's result cursor can filter with: outer values
  // become constants that remember the node they were read from.
  std::unique_ptr<TExpToken> BindOuterReferences(const TExpToken& Condition, int Depth);
  void ForgetSubQueryFilters();
  // The scan remainder of a SELECT on one table, checked for every candidate row.
  void ApplyScanRemainder();
  // An uncorrelated "column IN (SELECT ...)" of the driver table as an inactive filter of its
  // cursor: the column IN the list of the sub-query's distinct values, where an index of the
  // column answers that list at less cost than testing each row; null otherwise.
  TFilter* AddSubQueryKeyFilter(const TExpToken& Condition);
  // An IN list (NOT IN for NOT IN) of the outer side of an uncorrelated IN sub-query's
  // condition and the sub-query's distinct values; null when the sub-query is correlated, its
  // column is not of the outer side's type or it has more than MaxItems values.
  std::unique_ptr<TExpToken> SubQueryValueList(const TExpToken& Condition, std::size_t MaxItems);
  void RefreshIdentityTables();
  bool BuildIdentityRow();
  void CreateIdentityResultTable();
  bool ExecuteIdentitySelect();
  // Filters of this sub-query's result for the current outer row, the trees they read and
  // the constants in them that take the outer values.
  std::vector<TFilter*> SubQueryFilters;
  std::vector<std::unique_ptr<TExpToken>> SubQueryFilterTrees;
  std::vector<TExpToken*> SubQueryFilterLinks;
  // This sub-query's values for ContainsOuterValue, gathered at its first test in an execution.
  std::unique_ptr<TExpToken> ValueList;
  bool ValueListTried = false;
  // The outer row as the evaluation that applies the filter reads it, while it does.
  struct TOuterRow {
    const void* Record = nullptr;
    void* Owner = nullptr;
    TColumnCallback ReadColumn = nullptr;
    TDataQuery* Parent = nullptr;
  };
  static void ReadOuterColumn(void* Row, const void* Record, TExpToken& Column);
  TOuterRow* OuterRow = nullptr;

  // ---- UNION, INTERSECT and EXCEPT (SetOperations.cpp)
  bool IntersectPresent() const;
  void CheckSetOperands();
  // False when cancelled.
  bool MergeSetOperations();
  // A set-operation operand executed as it is merged rather than before the first SELECT.
  bool ExecutedByMerge() const;
  // Deletes the result rows with these record identities.
  void DropRows(const std::set<uint32_t>& IDs);
  // The HAVING condition as written, for the plan.
  std::string HavingText;

  // ---- joins (Joins.cpp, JoinConditions.cpp, JoinPlanner.cpp)
  // The set of tables an expression reads; Mixes when it combines them other than as one
  // table or one comparison between two tables.
  struct TTableSet {
    std::vector<TSourceTable*> Tables;
    bool Mixes = false;
  };
  TTableSet ReferencedTables(const TExpToken& Expression);
  static TTableSet MergeTableSets(const TTableSet& A, const TTableSet& B);
  bool ContainsJoinComparison(const TExpToken& Node);
  // The table a bound column node belongs to (by its correlation name); null when none.
  TSourceTable* SourceTableOf(const TExpToken& Column) const;
  // Column callback of the evaluator over all source tables: each column reads its own
  // table's current record.
  static void ReadSourceColumn(void* Query, const void* Record, TExpToken& Column);
  void VerifyJoinCondition(TExpToken& Condition, bool WithParameters);
  void VerifyJoinConditions(bool WithParameters);
  void PrepareJoinedSelect();
  void AddCartesianJoins();
  void AssignJoinClauses(bool WithParameters);
  TSourceTable* FindJoinPartner(TExpToken& Condition, TSourceTable& Joined);
  bool ColumnsPrecede(const TExpToken& Expression, uint16_t OrderNumber);
  bool IsJoinOrderValid();
  void ReverseRightOuterJoins();
  // Makes Table the root of the joins of JoinType (and, for 3, inner joins) above it. With
  // InnerOnly the path stops at cartesian links and the link into it moves to Table, so the
  // tables before it (an UPDATE's or DELETE's target first) keep their places.
  void RerootJoin(uint8_t JoinType, TSourceTable& Table, bool InnerOnly = false);
  void MoveSourceTable(TSourceTable& A, TSourceTable& B, bool Move);
  void RemoveRedundantJoins();
  void SplitWhereCondition();
  bool ClassifyCondition(std::unique_ptr<TExpToken>& Slot);
  void SwapComparison(TExpToken& Node, TSourceTable*& Left, TSourceTable*& Right);
  void SortSourceTables();
  void RenumberSourceTables();
  TSourceTable* FindJoinSource(uint8_t JoinType, const TSourceTable& Table) const;
  bool IsInnerJoinTarget(const TSourceTable& Table) const;
  bool IsOnOuterJoinPath(uint8_t JoinType, const TSourceTable& Table) const;
  TSourceTable* FindJoinRoot(TSourceTable& Table) const;
  bool HasOtherJoinTo(const TJoin* Except, const TSourceTable& Table) const;
  bool IsJoinedFrom(const TSourceTable& From, const TSourceTable& To) const;
  void PrepareJoinConditions();
  uint8_t EstimateJoinOptimization();
  TSourceTable* ShouldReorderJoins();
  void ReorderJoins(TSourceTable& Candidate);
  void RestoreDriver(TSourceTable& Table);
  void PlanJoinOrder();
  std::string DescribeJoins() const;
  void ApplyJoinedWhereConditions(bool FirstPass);
  void ApplyJoinedTableCondition(bool FirstPass, const TExpToken& Condition, TSourceTable& Table);
  // WHERE, join order, plan sections and rows of a SELECT over several tables.
  bool ExecuteJoinedRows();
  bool BuildJoinedRows();
  bool JoinedRowPasses();
  bool IsJoinedSelect() const { return SourceTables.size() > 1 || JoinsPresent; }

  // ---- helpers of every part of the engine
  TLocalQueryStatement* Statement() const { return FStatement; }
  TExpressionParser& Lexer() const;
  TExpressionVerifier& Verifier() const;
  TDataDirectory* Database() const;
  TDataSession* Session() const;
  bool IsPlanWanted() const;
  uint16_t GetProgressStep() const;
  TSourceTable* GetDriverTable() const {
    return SourceTables.empty() ? nullptr : SourceTables.front().get();
  }
  // A nil text is an empty line. Long lines wrap at 80 characters into one item.
  void AddPlanLine(const char* Line);
  void AddPlanLine(const std::string& Line) { AddPlanLine(Line.c_str()); }
  // "The expression:", the expression and what becomes of it, each followed by a blank line.
  void AddExpressionPlan(const std::string& Expression, const std::string& Verdict);
  static std::string FilterPlanVerdict(const TFilter& F, const std::string& Where);
  void AddSubQuery(std::unique_ptr<TDataQuery> Query);
  void AddSetOperand(std::unique_ptr<TDataQuery> Query);
  void FreeFieldDefinitions();
  void FreeIndexDefinitions();
  [[noreturn]] void RaiseExecutionError(std::string_view Message) const;
  // A text value longer than its result column is refused: the column would cut it.
  void CheckColumnHolds(const TResultField& F, const TExpToken& Value,
                        const TFieldDefinition& Column) const;
  // On a server-side session, the right the statement kind needs on Folder; transaction
  // statements need none.
  void CheckDatabaseRight(TDataDirectory* Folder) const;
  // The right code a statement kind needs; -1 for none.
  static int RightForKind(uint8_t Kind);

  // ---- the statement, in the order the grammar and the executors use it
  TDataQuery* ParentQuery = nullptr;
  std::vector<std::unique_ptr<TDataQuery>> SubQueries;
  std::vector<std::unique_ptr<TDataQuery>> SetOperands;
  bool ResultProduced = false;
  uint8_t StatementKind = 0;
  bool IndexNoCase = false;
  bool IndexUnique = false;
  bool Parenthesised = false;
  double ExecutionTime = 0;
  bool LiveResultRequested = false;
  uint32_t RowsAffected = 0;
  int32_t MaxRowCount = -1;
  bool Distinct = false;
  bool NestedAggregates = false;
  bool AvgPresent = false, StdDevPresent = false, RunSumPresent = false;
  bool ComputedColumns = false;
  bool BlobExpressionColumn = false;
  bool ScanRemainderPresent = false;
  bool JoinRemainderPresent = false;
  bool JoinsPresent = false;
  bool NoJoinOptimize = false;
  bool JoinOptimizeCosts = false;
  bool OptimisableConditionPresent = false;
  bool HavingPresent = false;
  bool OrderByPresent = false;
  bool ImplicitOrderBy = false;
  bool OrderByIndex = false;
  // 0 primary, 1-254 secondary, 255 physical record order.
  uint8_t ChosenIndex = 0;
  // The order a live operand's rows are read in by the merge that runs it, set before it runs.
  uint8_t MergeReadIndex = 0;
  bool OrderByExpression = false;
  std::vector<std::unique_ptr<TOrderByField>> OrderByList;
  bool OrderByNoCase = false;
  bool Grouped = false;
  std::vector<std::unique_ptr<TGroupByField>> GroupByList;
  bool OneGroupedRow = false;
  bool SingleRowAggregate = false;
  uint8_t ShortcutIndex = 0;
  bool HavingGiven = false;
  bool ResultIsLive = false;
  bool ResultCursorBorrowed = false;
  // The first SELECT's rows, not yet written, where UNION ALL operands follow: they go into the
  // result with the operands' rows (MergeSetOperations).
  std::unique_ptr<TOrderedRows> FirstRows;
  // 0 top statement, 1 the SELECT of an INSERT ... SELECT, 2 a sub-query inside an expression.
  uint8_t Embedding = 0;
  // 0 none, 1 UNION, 2 UNION ALL, 3 INTERSECT, 4 INTERSECT ALL, 5 EXCEPT, 6 EXCEPT ALL.
  uint8_t SetOperationKind = 0;
  std::string TargetTableName;
  std::string NewTableName;
  bool Exclusive = false;
  std::string IndexName;
  std::string FileName;
  char Delimiter = ',';
  bool WithHeaders = false;
  std::unique_ptr<std::vector<std::string>> ColumnList;
  std::string DateFormat = "yyyy-mm-dd";
  std::string TimeFormat = "hh:mm:ss.zzz ampm";
  char DecimalSeparator = '.';
  bool ForceIndexRebuild = false;
  // Closed with the statement (through the session).
  TDataDirectory* TargetDatabase = nullptr;
  // Closed and freed with the statement unless borrowed.
  TDataCursor* TargetCursor = nullptr;
  bool BlobColumnsPresent = false;
  // INSERT ... VALUES: the statement's bound-types version with which every value last passed
  // its check by its bound type alone; 0 when some value needs its check each time.
  uint32_t VerifiedBoundTypes = 0;
  std::vector<std::unique_ptr<TSourceTable>> SourceTables;
  std::vector<std::unique_ptr<TSourceTable>> IdentityTables;
  std::vector<TSourceTable*> TriedDrivers;
  std::vector<std::unique_ptr<TJoinExpression>> JoinExpressions;
  std::vector<std::unique_ptr<TResultField>> ResultFields;
  // Not owning: the result fields own them.
  std::vector<TResultField*> HiddenResultFields;
  std::vector<std::unique_ptr<TUpdateField>> UpdateColumns;
  std::vector<std::unique_ptr<TUpdateValue>> Values;
  std::vector<std::unique_ptr<TCreateField>> ColumnDefinitions;
  std::vector<std::unique_ptr<TCreateIndex>> IndexDefinitions;
  std::unique_ptr<TCreateIndex> TextIndexDefinition;
  bool FilterInstalled = false;
  uint64_t TotalFilterCost = 0;
  std::unique_ptr<TExpToken> OptimisableCondition;
  std::unique_ptr<TExpToken> HavingCondition;
  std::unique_ptr<TExpToken> ScanRemainder;
  std::unique_ptr<TExpToken> JoinRemainder;
  uint32_t SubQueryFilter = 0;
  bool Encrypted = false;
  std::string Password;
  uint32_t Locale = 0;
  uint32_t IndexPageSize = 4096;
  uint32_t BlobBlockSize = 512;
  std::string Description;
  uint16_t UserMajorVersion = 1;
  uint16_t UserMinorVersion = 0;
  int32_t LastAutoInc = -1;
  bool NoBackup = false;
  uint32_t CommitInterval = 0;
  bool Flush = false;
  bool EncryptionGiven = false, LocaleGiven = false, IndexPageSizeGiven = false,
       BlobBlockSizeGiven = false, DescriptionGiven = false, UserMajorGiven = false,
       UserMinorGiven = false;
  bool CommitIntervalGiven = false;
  int32_t TopCount = -1;
  bool IfExists = false;
  bool IfNotExists = false;
  std::unique_ptr<std::vector<std::string>> StopWords;
  bool StopWordsGiven = false;
  std::bitset<256> SpaceCharacters;
  bool SpaceCharactersGiven = false;
  std::bitset<256> IncludeCharacters;
  bool IncludeCharactersGiven = false;
  bool SelectStar = false;
  std::unique_ptr<std::vector<std::string>> TransactionTables;
  uint16_t FieldDefinitionCount = 0;
  // Positions 1 to 1024 (slot 0 unused).
  TDefinitionSlots<TFieldDefinition, MaxFieldDefinitions + 1> FieldDefinitions;
  uint8_t IndexDefinitionCount = 0;
  // Slot 0 the primary index, 31 the full-text index.
  TDefinitionSlots<TIndexDefinition, MaxIndexDefinitions> IndexDefinitionRecords;
  std::string Text;
  bool SelectIdentity = false;
  bool StructureChanged = false;
  bool NonAggregatedColumns = false;
  bool AggregatesPresent = false;
  // Conditions of one execution left to be evaluated per candidate row, and the filters put
  // on the source cursors.
  std::vector<std::unique_ptr<TExpToken>> RemainderConditions;
  std::vector<TFilter*> SourceFilters;
  // Filters of a lone COUNT(*), MIN or MAX, or of a scan that may stop early, left inactive
  // until their bitmaps are needed: the index may count their records, or find the first of
  // them, alone.
  std::vector<TFilter*> DeferredFilters;
  // WHERE filters of a prepared single-table statement kept on the driver's cursor for its next
  // execution: where only parameter values differ, their constants change in place.
  struct TKeptFilter {
    const TExpToken* Leaf = nullptr;
    TFilter* Filter = nullptr;
    std::string Shape;
    std::vector<TExpToken*> Constants;
    // "column op ?" with a value of the column's type: folding copies the value unchanged, so
    // while the parameters keep the types bound at BoundTypes the value goes straight in.
    const TExpToken* Parameter = nullptr;
    uint32_t BoundTypes = 0;
    // Columns and literals only: every fold gives the same tree.
    bool Fixed = false;
  };
  std::vector<TKeptFilter> KeptFilters;
  // WHERE leaves an index could answer that reach far more rows than the narrowest one leaves:
  // they are tested on those rows instead (see OrderLeavesByReach).
  std::vector<const TExpToken*> NarrowedLeaves;
  void OrderLeavesByReach(std::vector<const TExpToken*>& Leaves, TSourceTable& Table);
  bool CanKeepSourceFilters() const;
  // A scan that ends after TOP rows, or the row limit, read in the order the result takes.
  bool TopStopsScan() const;
  bool LimitStopsScan() const;
  bool ScanMayStop() const;
  // WHERE filters left inactive until the statement's rows are read (DeferredFilters).
  bool DefersFilters() const;
  TFilter* TakeFirstRowsFilter(const std::vector<TFilter*>& Deferred, TDataCursor& Source,
                               bool& Ranged);
  // Clears the range TakeFirstRowsFilter set, however the scan ends.
  struct TRangeEnd {
    TDataCursor& C;
    bool Set;
    ~TRangeEnd();
  };
  bool ChangeKeptFilters(const std::vector<const TExpToken*>& Leaves, TSourceTable& Table);
  // Folded: the constants of the leaf's folded tree, in FilterShape's order.
  void NoteDirectParameter(TKeptFilter& Keep, const TExpToken& Leaf,
                           const std::vector<TExpToken*>& Folded) const;
  // Source records read by the row producers, for the tests that count them.
  uint64_t SourceRowsRead = 0;
  // WHERE leaves folded for source filters, for the tests that count them.
  uint64_t ConditionFolds = 0;

 private:
  void ParseTransactionStatement();
  [[noreturn]] void RaiseNotSupported() const;
  void WritePlanHeader();
  void WritePlanFooter();
  void ExecuteTransactionStatement();
  std::string DatabaseText() const;
  void CloseTarget();

  struct TShortTextLess {
    bool operator()(const std::string& A, const std::string& B) const;
  };

  TLocalQueryStatement* FStatement;
  int32_t FStartLine = 0;
  int32_t FStartColumn = 0;
  // The last name ParseTableName read.
  std::string FNameText;
  int32_t FNameLine = 0;
  int32_t FNameColumn = 0;
  // Correlation names of the source tables the parser added, to find duplicates at once.
  std::map<std::string, const TSourceTable*, TShortTextLess> FCorrelations;
  // Aggregates taken out of select expressions; placed behind the visible items.
  std::vector<std::unique_ptr<TResultField>> FPendingHidden;
};

// The name of a statement kind as its keywords read ("START TRANSACTION"); empty outside 1-20.
std::string_view StatementKindName(uint8_t Kind);

// Stores a value that is neither NULL nor a BLOB into Column's field of Record: at most 513
// bytes of it, converted when its type is not the field's.
void StoreFieldValue(TDataQuery& Q, TDataCursor& C, uint8_t* Record, const TUpdateField& Column,
                     const TExpToken& Value);

}  // namespace peldan
