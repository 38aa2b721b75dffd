#pragma once
// A table a statement reads or changes (FROM, JOIN, UPDATE, DELETE, INSERT INTO, and the tables
// LASTAUTOINC and IDENT_CURRENT name) and the joins between such tables. The statement owns
// them; the grammar creates them and the preparation opens their cursors.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/ExpToken.h"
#include "engine/expr/ExpressionOwner.h"

namespace peldan {

class TDataCursor;
class TDataDirectory;
class TDataQuery;
class TJoin;
class TJoinWalk;
class TSourceTable;

// Frees joins and walks where they are complete types, so that this header needs neither.
struct TJoinDeleter {
  void operator()(TJoin* Join) const;
  void operator()(TJoinWalk* Walk) const;
};
using TJoinPointer = std::unique_ptr<TJoin, TJoinDeleter>;

// One JOIN ... ON of a statement: the joined table, its condition and the join type (1 inner,
// 2 left outer, 3 right outer).
class TJoinExpression {
 public:
  explicit TJoinExpression(TDataQuery* Owner) : Owner(Owner) {}
  TDataQuery* Owner;
  TSourceTable* Table = nullptr;
  std::unique_ptr<TExpToken> Condition;
  uint8_t JoinType = 1;
};

class TSourceTable : public TColumnSource {
 public:
  explicit TSourceTable(TDataQuery* Owner) : Owner(Owner) {}
  ~TSourceTable() override;

  TDataQuery* Owner;
  // The database (its name, its folder path, or "Memory"), the table name without folder and
  // data-file extension, and the correlation name, which defaults to the table name.
  std::string Database;
  std::string TableName;
  std::string CorrelationName;
  uint16_t ParseNumber = 0;
  int32_t Line = 0;
  int32_t Column = 0;
  bool Exclusive = false;
  // Opened by the preparation; owned by the statement's folder.
  TDataCursor* Cursor = nullptr;
  // The folder the cursor is on; closed with the table when the table opened it itself.
  TDataDirectory* Folder = nullptr;
  bool FolderOpened = false;
  // Position in the join order, from 1.
  uint16_t TableNumber = 0;
  // One record of the cursor.
  std::vector<uint8_t> RecordBuffer;
  // What the open cursor was counted as holding while the statement was prepared.
  int64_t CursorMemory = 0;

  // Opens the folder the database names (with the read right on a server-side session) and a
  // cursor on the table: read-only unless a live result was asked for.
  void OpenCursor(bool LiveRequested);
  void AllocateRecordBuffer();

  // "/" and "\" separate the database from the table; both are found stepping over CP932
  // characters. Neither setter changes anything once the cursor is open.
  void SetTableName(std::string_view Name);
  void SetCorrelationName(std::string_view Name);
  // Frees the state this table keeps about its joins.
  void DropJoins();

  // ---- joins (Joins.cpp)
  // Joins from this table to later ones, in order; owned.
  std::vector<TJoinPointer> Joins;
  // The walk FirstJoined built for the tables this one reaches.
  std::unique_ptr<TJoinWalk, TJoinDeleter> JoinWalk;
  // Conditions on this table evaluated row by row, with the outer tables' current rows.
  std::unique_ptr<TExpToken> ResidualFilter;
  bool AtBeginning = false;
  bool AtEnd = false;
  // A joined SELECT's fill reads its tables forward only and never edits them: Next then takes
  // runs of records at once, and the cursor stands ahead of the row in RecordBuffer, whose slot
  // is RowPhysical. Never with BLOB fields, whose handles belong to the record the cursor is on.
  void ReadInRuns(bool On);
  uint32_t RowPhysical = 0;

  // A join of the same type (or a cartesian one) to Target takes Condition with AND.
  void AddJoin(uint8_t JoinType, std::unique_ptr<TExpToken> Condition, TSourceTable* Target);
  bool HasJoin(uint8_t JoinType, const TSourceTable* Target) const;
  // Targets of typed joins are numbered after their owner, down the whole tree.
  void SetJoinLevels();
  std::size_t FindJoinInsertPosition(const TJoin& Join) const;
  void AddResidualCondition(std::unique_ptr<TExpToken> Condition);
  void AnalyzeJoinConditions();
  void VerifyJoinConditions(bool WithParameters);
  // Forgets the filters the joins installed (the executor drops every filter between runs).
  void ResetJoins();

  // Moves over this table alone, through its cursor and residual filter.
  bool First();
  bool Next();
  bool Last();
  bool Prior();
  // Moves over this table with every table reached through its joins: True when a complete
  // joined row is positioned.
  bool FirstJoined();
  bool NextJoined();
  bool LastJoined();
  bool PriorJoined();
  bool AdvanceJoins(int Index);
  bool RetreatJoins(int Index);
  // Next row of this table whose joins all position.
  bool NextMatched();

  struct TRun {
    bool On = false;
    // The cursor reached the end of its view with the last run taken.
    bool Ended = false;
    // The records of the run are the whole view: it was the first run and it ended.
    bool Whole = false;
    // The length of the next run, when the caller knows better than the default.
    uint32_t Wanted = 0;
    uint32_t Count = 0;
    uint32_t At = 0;
    std::vector<uint8_t> Records;
    std::vector<uint32_t> Numbers;
  } Run;
  // First, reading the view in one run when it holds fewer than Wanted records (runs on).
  bool FirstInRun(uint32_t Wanted);
  // First over records read before (a run that ended), without the cursor.
  bool FirstFrom(const std::vector<uint8_t>& Records, const std::vector<uint32_t>& Numbers);
  // The same over records the caller gives up: the run takes the lists and hands back its own.
  bool FirstTaking(std::vector<uint8_t>& Records, std::vector<uint32_t>& Numbers);
  bool ReadNextRecord();
  // The run's next record into RecordBuffer; the run holds one.
  void TakeFromRun();
  void ForgetRun();

  bool TextSearch(uint16_t FieldNo, std::string_view FieldName, std::string_view Search,
                  std::string_view ColumnText) override;
  uint32_t TextOccurs(uint16_t FieldNo, std::string_view FieldName, std::string_view Search,
                      std::string_view ColumnText) override;
  int32_t LastAutoIncValue() override;
  std::string SourceName() const override { return CorrelationName; }
};

}  // namespace peldan
