// The statement object: creation with its defaults, ownership and freeing, and the helpers the
// grammar, the preparation and the executors share.
#include "engine/sql/DataQuery.h"

#include <algorithm>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/expr/CharStep.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/sql/OrderedRows.h"
#include "engine/sql/PlanText.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Locales.h"
#include "engine/support/MemoryMeter.h"
#include "engine/support/Paths.h"

namespace peldan {

// ---- source tables

namespace {

// Name without a trailing data-file extension (letter case ignored). The "." is one byte of
// its own in CP932, so what follows it is whole characters.
std::string WithoutDataExtension(std::string Name) {
  const std::string& Extension = GetEngine().TableDataExtension;
  // The extension includes its dot, since the comparison starts at Dot. With an extension of
  // ".dat", "a.b.dat" has its last dot at 3, the remaining 4 bytes match, and "a.b" is left.
  const std::size_t Dot = Name.rfind('.');
  if (Dot != std::string::npos && Name.size() - Dot == Extension.size() &&
      SameText(std::string_view(Name).substr(Dot), Extension))
    Name.erase(Dot);
  return Name;
}

}  // namespace

// Splits a written name into Database and TableName at the last separator or colon, and takes the
// database from the owner when there is neither. In a local session "C:\data\orders" splits at 7
// into "C:\data" and "orders", while "C:orders" keeps its colon and gives "C:".
void TSourceTable::SetTableName(std::string_view Name) {
  // Once a cursor is open the name is fixed. A name equal to the present TableName also leaves
  // Database untouched.
  if (Cursor || Name == TableName) return;
  // Separator positions found by whole characters: a trail byte 0x5C (as in 表 or ソ) is no
  // separator and stays as it is.
  std::string Path(Name);
  std::vector<bool> Separator(Path.size() + 1, false);
  std::size_t Split = std::string::npos;  // the last "\" or ":"
  bool Drive = false;
  for (std::size_t I = 0; I < Path.size(); I = CharStep(Path, I)) {
    if (Path[I] == '/') Path[I] = '\\';
    if (Path[I] == '\\') {
      Separator[I] = true;
      Split = I;
    } else if (Path[I] == ':') {
      Drive = true;
      Split = I;
    }
  }
  // A table without an owner, or whose owner has no session, is handled as in a local session.
  const TDataSession* S = Owner ? Owner->Session() : nullptr;
  const bool ServerSide = S && S->IsServerSession();
  if (Split != std::string::npos) {
    TableName = WithoutDataExtension(Path.substr(Split + 1));
    // The drive's ":" belongs to the path, a separator does not.
    std::size_t End = Path[Split] == ':' ? Split + 1 : Split;
    std::size_t Begin = 0;
    while (End > 0 && Separator[End - 1]) --End;
    // On a server the leading separators go too, so "\sales\orders" gives the database "sales". A
    // local path keeps them, as they are part of its meaning: "\data\orders" gives "\data".
    if (ServerSide) {
      while (Begin < End && Separator[Begin]) ++Begin;
      Database = Path.substr(Begin, End - Begin);
    } else {
      Database = Path.substr(0, End);
      // Every accepted spelling of the in-memory database becomes the same text, so later
      // comparisons by name agree. A path with a drive is left as a folder.
      if (!Drive && IsInMemoryDatabase(Database)) Database = InMemoryFolderText;
    }
  } else {
    TableName = WithoutDataExtension(Path);
    const TDataDirectory* D = Owner ? Owner->Database() : nullptr;
    // An empty Database stands for an unknown one, and ReadsTable lets it match a table of the
    // same name in any database.
    if (!D)
      Database.clear();
    else if (ServerSide)
      Database = D->GetDatabaseName();
    else if (D->IsInMemory())
      Database = InMemoryFolderText;
    else
      Database = D->Path();
  }
  // Only a default: a correlation name already set survives a later change of the table name.
  if (CorrelationName.empty()) CorrelationName = TableName;
}

void TSourceTable::SetCorrelationName(std::string_view Name) {
  if (Cursor) return;
  // Cut to the same length as the entries and keys of TSourceAliasStringList, so that long names
  // still compare equal there.
  CorrelationName.assign(Name.substr(0, MaxNodeNameLength));
}

bool TSourceTable::TextSearch(uint16_t, std::string_view, std::string_view, std::string_view) {
  return false;
}

uint32_t TSourceTable::TextOccurs(uint16_t, std::string_view, std::string_view, std::string_view) {
  return 0;
}

int32_t TSourceTable::LastAutoIncValue() {
  // Without an open cursor the answer is 0. The cursor's value is narrowed to 32 bits.
  return Cursor ? static_cast<int32_t>(Cursor->GetLastAutoIncValue()) : 0;
}

// ---- correlation-name list

void TSourceAliasStringList::Add(std::string_view Name) {
  // Appends without keeping order, so Sort must run after the last Add and before the first Find.
  FItems.emplace_back(Name.substr(0, MaxNodeNameLength));
}

// Binary search over the half-open range from Low to High; the list must be sorted by
// CompareShortText. On a miss Index is where the name would be inserted: for "D" in A, C, E the
// steps try C, then E, and end with Index 2. Among equal entries it may return any one.
bool TSourceAliasStringList::Find(std::string_view Name, std::size_t& Index) const {
  // Add cuts its entries in the same way; an uncut key would miss a long name.
  const std::string_view Key = Name.substr(0, MaxNodeNameLength);
  std::size_t Low = 0, High = FItems.size();
  while (Low < High) {
    const std::size_t Mid = (Low + High) / 2;
    const int C = CompareShortText(FItems[Mid], Key);
    if (C < 0) {
      Low = Mid + 1;
    } else if (C > 0) {
      High = Mid;
    } else {
      Index = Mid;
      return true;
    }
  }
  Index = Low;
  return false;
}

void TSourceAliasStringList::Sort() {
  // Must use the same comparison as Find. Equal names stay in the order they were added.
  std::stable_sort(FItems.begin(), FItems.end(), [](const std::string& A, const std::string& B) {
    return CompareShortText(A, B) < 0;
  });
}

// ---- the statement

TDataQuery::TDataQuery(TLocalQueryStatement* Statement) : FStatement(Statement) {
  // The destructor subtracts the same size, so the meter balances. What the members allocate is
  // not part of this count.
  TMemoryMeter::Count(sizeof(TDataQuery));
}

TDataQuery::~TDataQuery() {
  TMemoryMeter::Count(-static_cast<int64_t>(sizeof(TDataQuery)));
  ColumnList.reset();
  TransactionTables.reset();
  StopWords.reset();
  // Every table drops its joins while all the tables still exist; only afterwards are the tables
  // freed.
  for (auto& T : SourceTables)
    if (T) T->DropJoins();
  SourceTables.clear();
  IdentityTables.clear();
  TriedDrivers.clear();
  JoinExpressions.clear();
  CloseTarget();
  ResultFields.clear();
  HiddenResultFields.clear();
  UpdateColumns.clear();
  Values.clear();
  ColumnDefinitions.clear();
  IndexDefinitions.clear();
  TextIndexDefinition.reset();
  FreeFieldDefinitions();
  FreeIndexDefinitions();
  OrderByList.clear();
  GroupByList.clear();
  OptimisableCondition.reset();
  HavingCondition.reset();
  ScanRemainder.reset();
  JoinRemainder.reset();
  SubQueries.clear();
  // The last opened first: the folder finds each operand's cursor at the end of its list, where
  // the first one's would cost a walk over all the others, and a long chain their square.
  while (!SetOperands.empty()) SetOperands.pop_back();
}

// Destroys the cursor before closing its folder, and nulls both pointers even when a step raises,
// so a second call finds nothing to do. A borrowed result cursor is only forgotten, because its
// owner destroys it.
void TDataQuery::CloseTarget() {
  // Freeing never raises: a folder closing under the statement may have taken these already.
  try {
    if (TargetCursor && !ResultCursorBorrowed && TSafeObject::IsValid(TargetCursor))
      TDataCursor::Destroy(TargetCursor);
  } catch (...) {
  }
  TargetCursor = nullptr;
  try {
    // The session does the closing, so without one the folder is just let go.
    if (TargetDatabase && TSafeObject::IsValid(TargetDatabase) && Session())
      Session()->CloseDataDirectory(TargetDatabase);
  } catch (...) {
  }
  TargetDatabase = nullptr;
}

// The parser belongs to the statement, not to the query. The SELECT nested by ParseInsert shares
// FStatement and therefore reads on from where its parent stopped.
TExpressionParser& TDataQuery::Lexer() const {
  return FStatement->Lexer();
}

TExpressionVerifier& TDataQuery::Verifier() const {
  return FStatement->Verifier();
}

TDataDirectory* TDataQuery::Database() const {
  return FStatement->Database();
}

TDataSession* TDataQuery::Session() const {
  // Null when the statement has no database, so callers test the result before using it.
  return FStatement->Database() ? FStatement->Database()->Session() : nullptr;
}

bool TDataQuery::IsPlanWanted() const {
  return FStatement->PlanWanted;
}

uint16_t TDataQuery::GetProgressStep() const {
  return Session() ? Session()->GetProgressStep() : 100;
}

void TDataQuery::AddPlanLine(const char* Line) {
  // Returns before any wrapping when no plan is wanted. A null Line adds an empty line, which
  // AddExpressionPlan uses as spacing.
  if (!IsPlanWanted()) return;
  FStatement->PlanLines().push_back(Line ? WrapPlanLine(Line) : std::string());
}

void TDataQuery::AddExpressionPlan(const std::string& Expression, const std::string& Verdict) {
  AddPlanLine("The expression:");
  AddPlanLine(nullptr);
  AddPlanLine(Expression);
  AddPlanLine(nullptr);
  AddPlanLine(Verdict);
  AddPlanLine(nullptr);
}

std::string TDataQuery::FilterPlanVerdict(const TFilter& F, const std::string& Where) {
  // A rewritten filter at level 2 with 40 rows, cost 8192 and Where "orders table" reads: has been
  // rewritten and is OPTIMIZED, covers 40 rows or index keys, costs 8192 bytes, and will be
  // applied to the orders table before any joins.
  return std::string(F.Rewritten ? "has been rewritten and is " : "is ") +
         std::string(OptimizeLevelName(F.OptimizeLevel)) + ", covers " +
         std::to_string(F.EstimatedRows) + " rows or index keys, costs " +
         std::to_string(F.EstimatedCost) + " bytes, and will be applied to the " + Where +
         " before any joins";
}

std::string_view OptimizeLevelName(uint8_t Level) {
  // Any level other than 1 or 2 reads as UN-OPTIMIZED.
  return Level == 2 ? "OPTIMIZED" : Level == 1 ? "PARTIALLY-OPTIMIZED" : "UN-OPTIMIZED";
}

// Sets the cursor's flag for the lifetime of this object, and only for a temporary query result
// without a key. In other cases the flag keeps the value it had. The cursor must outlive this
// object, whose destructor writes to it.
TUnhashedAppends::TUnhashedAppends(TDataCursor& Result, bool Keyed)
    : FResult(Result), FSaved(Result.UnhashedAppends) {
  if (Result.Temporary && Result.QueryResult && !Keyed) Result.UnhashedAppends = true;
}

TUnhashedAppends::~TUnhashedAppends() {
  // Restores the saved value instead of clearing the flag, so an inner object leaves the setting
  // of an outer one in force.
  FResult.UnhashedAppends = FSaved;
}

void TDataQuery::AddSubQuery(std::unique_ptr<TDataQuery> Query) {
  // Takes ownership; a null query is ignored, so the list holds no empty entries from here.
  if (Query) SubQueries.push_back(std::move(Query));
}

void TDataQuery::AddSetOperand(std::unique_ptr<TDataQuery> Query) {
  if (Query) SetOperands.push_back(std::move(Query));
}

void TDataQuery::FreeFieldDefinitions() {
  FieldDefinitions.Clear();
  // The count is kept apart from the list and has to be reset with it.
  FieldDefinitionCount = 0;
}

void TDataQuery::FreeIndexDefinitions() {
  IndexDefinitionRecords.Clear();
  IndexDefinitionCount = 0;
}

void TDataQuery::RaiseExecutionError(std::string_view Message) const {
  FStatement->RaiseExecutionError(Message);
}

// Maps a statement kind to the number of the database right it needs. Kinds outside the cases,
// such as 18 to 20 for the transaction statements, give -1, which CheckDatabaseRight takes as
// nothing to check.
int TDataQuery::RightForKind(uint8_t Kind) {
  switch (Kind) {
    case 1:  // SELECT
    case 9:  // EXPORT TABLE
      return 0;
    case 2:   // INSERT
    case 10:  // IMPORT TABLE
      return 1;
    case 3:  // UPDATE
      return 2;
    case 4:  // DELETE
    case 7:  // EMPTY TABLE
      return 3;
    case 5:   // CREATE TABLE
    case 16:  // CREATE INDEX
      return 4;
    case 6:  // ALTER TABLE
      return 5;
    case 14:  // DROP TABLE
    case 17:  // DROP INDEX
      return 6;
    case 15:  // RENAME TABLE
      return 7;
    case 8:   // OPTIMIZE TABLE
    case 11:  // VERIFY TABLE
    case 12:  // REPAIR TABLE
    case 13:  // UPGRADE TABLE
      return 8;
    default:
      return -1;
  }
}

void TDataQuery::CheckDatabaseRight(TDataDirectory* Folder) const {
  TDataSession* S = Session();
  // Rights are checked in server sessions only; a local session or a missing folder passes without
  // a check.
  if (!Folder || !S || !S->IsServerSession()) return;
  const int Right = RightForKind(StatementKind);
  // For an UPDATE, kind 3, this asks the session for right 2. The test for -1 must come before the
  // cast, which would turn it into 255.
  if (Right >= 0) S->DoCheckDatabaseRight(*Folder, static_cast<uint8_t>(Right));
}

// Despite its name it adds to IdentityTables, which keeps ownership; the returned pointer holds
// until that list is cleared.
TColumnSource* TDataQuery::AddSourceTable(std::string_view TableName) {
  auto T = std::make_unique<TSourceTable>(this);
  T->SetTableName(TableName);
  // Numbered across both lists and before the insertion: with two source tables and one identity
  // table the new one gets 4.
  T->ParseNumber = static_cast<uint16_t>(SourceTables.size() + IdentityTables.size() + 1);
  IdentityTables.push_back(std::move(T));
  return IdentityTables.back().get();
}

void TDataQuery::AddParameterNode(TExpToken& Node) {
  FStatement->AddParameterNode(Node);
}

std::string_view StatementKindName(uint8_t Kind) {
  // Indexed by StatementKind, so the order must agree with the case numbers in RightForKind. Entry
  // 0 is blank because the kinds start at 1.
  static constexpr std::string_view Names[] = {"",
                                               "SELECT",
                                               "INSERT",
                                               "UPDATE",
                                               "DELETE",
                                               "CREATE TABLE",
                                               "ALTER TABLE",
                                               "EMPTY TABLE",
                                               "OPTIMIZE TABLE",
                                               "EXPORT TABLE",
                                               "IMPORT TABLE",
                                               "VERIFY TABLE",
                                               "REPAIR TABLE",
                                               "UPGRADE TABLE",
                                               "DROP TABLE",
                                               "RENAME TABLE",
                                               "CREATE INDEX",
                                               "DROP INDEX",
                                               "START TRANSACTION",
                                               "ROLLBACK",
                                               "COMMIT"};
  // The bound check makes an unknown kind, 21 or above, return an empty name instead of reading
  // past the array.
  return Kind < std::size(Names) ? Names[Kind] : std::string_view();
}

}  // namespace peldan
