// SELECT preparation for one table: the select list with its names and limits, ORDER BY and
// DISTINCT checks, the live-or-canned decision, the ordering index and the result table.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/TableDefinition.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineFile.h"
#include "engine/support/Locales.h"
#include "engine/support/OS.h"

namespace peldan {

// Their files exist in this process only, so the name needs to be new here alone, and no disk
// is asked.
TDataDirectory& TDataQuery::OpenPrivateResultFolder(TDataSession* S) {
  auto* Made = S ? S->OpenPrivateFolder() : nullptr;
  auto* Folder = dynamic_cast<TDataDirectory*>(Made);
  if (!Folder) {
    if (Made) S->CloseDataDirectory(Made);
    GetEngine().RaiseError(PELDAN_REMOTENODB, TErrorArgs{.Database = S ? S->GetPrivateDir() : ""});
  }
  return *Folder;
}

std::string TDataQuery::MemoryResultName(TDataDirectory& Folder) {
  static std::atomic<uint32_t> Counter{0};
  // Asked of the system once per thread, not for every result.
  thread_local const std::string Thread = std::to_string(CurrentThreadId() % 100000);
  const std::string Extension = GetEngine().TableDataTempExtension;
  for (;;) {
    const std::string Name =
        "m" + Thread + "_" + std::to_string(Counter.fetch_add(1, std::memory_order_relaxed));
    TEngineFile F(true);
    F.FileName = Folder.Path() + Name + Extension;
    if (!Folder.TableExists(Name, true, true) && !F.FileExists()) return Name;
  }
}

namespace {

constexpr uint16_t MaxResultColumns = 1024;
// Keys hold at most 128 fields, one of them the record identity.
constexpr std::size_t MaxOrderByColumns = 127;
constexpr uint16_t MaxStringExpressionSize = 513;
constexpr std::size_t MaxResultNameLength = 60;
constexpr uint16_t RecordIdentityField = 65535;
constexpr uint16_t RecordHashField = 65534;

std::string LastCharacters(std::string_view Text, std::size_t Count) {
  return std::string(Text.size() > Count ? Text.substr(Text.size() - Count) : Text);
}

const TExpToken& ErrorNode(const TResultField& F) {
  return F.AliasNode && !F.ExpressionTree ? *F.AliasNode : *F.ExpressionTree;
}

// The place in a live cursor's list of the table's own field Name: a select column or a hidden
// one its WHERE reads; 0 when it has none. Aliases name no table field.
uint32_t LiveFieldPosition(TDataCursor& C, std::string_view Name) {
  if (!C.Table) return 0;
  uint32_t TableNo = 0;
  for (uint32_t P = 1; P <= C.Table->GetFieldCount() && TableNo == 0; ++P)
    if (SameText(C.Table->GetFieldDefinition(P)->Name.View(), Name)) TableNo = P;
  if (TableNo == 0) return 0;
  for (uint32_t P = 1; P <= C.FieldCount; ++P) {
    const TFieldDefinition& D = *C.GetFieldDefinition(P);
    if (!D.Computed && D.SourceFieldNo == TableNo) return P;
  }
  return 0;
}

bool BindLiveColumn(TDataCursor& C, TExpToken& Column) {
  const uint32_t No = LiveFieldPosition(C, Column.Name);
  if (No == 0) return false;
  const TFieldDefinition& D = *C.GetFieldDefinition(No);
  Column.DataType = D.DataType;
  Column.SubType = D.SubType;
  Column.Scale = D.PhysicalScale;
  Column.SetDataSize(D.DataType == dtBlob ? ExpressionBlobSize
                                          : std::max<int32_t>(D.PhysicalSize, 1));
  Column.FieldNo = static_cast<uint16_t>(No);
  Column.ColumnSource = &C.GetColumnSource();
  return true;
}

bool ResolveSourceColumn(void* Query, TExpToken& Column) {
  auto& Q = *static_cast<TDataQuery*>(Query);
  if (bool Bound = false; Q.ResolveSubQueryColumn(Column, Bound)) return Bound;
  if (Q.ResultIsLive) {
    // A live cursor lists the result's names; the WHERE names the table's columns.
    TSourceTable* T = Q.FindSourceTableByName(Column.TableName);
    // Unbound, whatever the qualifier: the verifier names the column as written.
    if (!T) return false;
    const uint32_t System = T->Cursor->GetFieldNumber(Column.Name);
    const bool Bound = System == RecordIDFieldNo || System == RecordHashFieldNo
                           ? TDataCursor::ResolveColumn(T->Cursor, Column)
                           : BindLiveColumn(*T->Cursor, Column);
    if (Bound) Column.TableName = T->CorrelationName;
    return Bound;
  }
  uint16_t FieldNo = 0;
  TSourceTable* T = Q.FindSourceTable(Column.TableName, Column.Name, FieldNo);
  // Unbound, whatever the qualifier: the verifier names the column as written.
  if (!T) return false;
  if (!TDataCursor::ResolveColumn(T->Cursor, Column)) return false;
  // Joined rows find a column's record by its table's correlation name.
  Column.TableName = T->CorrelationName;
  return true;
}

}  // namespace

TSourceTable* TDataQuery::FindSourceTableByName(std::string_view Correlation) const {
  if (SourceTables.empty()) return nullptr;
  if (Correlation.empty()) return SourceTables.front().get();
  for (const auto& T : SourceTables)
    if (SameText(T->CorrelationName, Correlation)) return T.get();
  return nullptr;
}

TSourceTable* TDataQuery::FindSourceTable(std::string_view Correlation, std::string_view Column,
                                          uint16_t& FieldNo) const {
  FieldNo = 0;
  for (const auto& T : SourceTables) {
    if (!Correlation.empty() && !SameText(T->CorrelationName, Correlation)) continue;
    if (Column == "*") return T.get();
    if (!T->Cursor) continue;
    const uint32_t No = T->Cursor->GetFieldNumber(Column);
    if (No != 0 && No <= T->Cursor->FieldCount) {
      FieldNo = static_cast<uint16_t>(No);
      return T.get();
    }
  }
  return nullptr;
}

TResultField* TDataQuery::FindResultColumn(std::string_view Name, std::string_view Correlation,
                                           uint16_t& Number, bool IncludeAggregates) const {
  Number = 0;
  for (std::size_t I = 0; I < ResultFields.size(); ++I) {
    const TResultField& F = *ResultFields[I];
    if (F.Hidden || (F.AggregateKind != 0 && !IncludeAggregates)) continue;
    bool Match = false;
    if (F.AggregateKind != 0)
      Match = Correlation.empty() && SameText(F.ResultName, Name);
    else
      Match = Correlation.empty()
                  ? SameText(F.ColumnName, Name) || SameText(F.ResultName, Name)
                  : SameText(F.TableName, Correlation) && SameText(F.ColumnName, Name);
    if (Match) {
      Number = static_cast<uint16_t>(I + 1);
      return ResultFields[I].get();
    }
  }
  return nullptr;
}

std::size_t TDataQuery::VisibleColumnCount() const {
  return static_cast<std::size_t>(std::count_if(ResultFields.begin(), ResultFields.end(),
                                                [](const auto& F) { return !F->Hidden; }));
}

std::string TDataQuery::MakeUniqueName(std::string_view Base, uint32_t Number) {
  return LastCharacters(std::string(Base) + "_" + std::to_string(Number), MaxResultNameLength);
}

std::string TDataQuery::MakeResultName(std::string_view ColumnName, std::string_view Alias,
                                       std::size_t Position, uint8_t Kind) const {
  static constexpr const char* Generic[] = {
      "Expression",    "Sum Of Expr",     "Running Sum Of Expr", "Min Of Expr",
      "Max Of Expr",   "Average Of Expr", "StdDev Of Expr",      "",
      "Count Of Expr", "List of Expr"};
  static constexpr const char* Prefix[] = {"",          "Sum Of ",     "Running Sum Of ", "Min Of ",
                                           "Max Of ",   "Average Of ", "StdDev Of ",      "",
                                           "Count Of ", "List Of "};
  const uint8_t K = Kind < std::size(Generic) ? Kind : 0;
  std::string Base = LastCharacters(Alias, MaxResultNameLength);
  if (Base.empty())
    Base = ColumnName.empty() ? std::string(Generic[K]) : Prefix[K] + std::string(ColumnName);
  Base = LastCharacters(Base, MaxResultNameLength);
  const std::size_t Before = std::min(Position, ResultFields.size());
  // A name no earlier column holds (the common case) is known from one pass over them, without
  // building the set below.
  auto Reserved = [](std::string_view Name) {
    return CompareShortText(Name, "RecordID") == 0 || CompareShortText(Name, "RecordHash") == 0;
  };
  if (!Reserved(Base) &&
      std::none_of(ResultFields.begin(), ResultFields.begin() + Before,
                   [&](const auto& F) { return CompareShortText(F->ResultName, Base) == 0; }))
    return Base;
  // The names before this column, looked up by the same case rule: a select list of many
  // equal names would otherwise compare every candidate with every earlier name.
  struct TNameLess {
    bool operator()(std::string_view A, std::string_view B) const {
      return CompareShortText(A, B) < 0;
    }
  };
  std::set<std::string_view, TNameLess> Earlier{"RecordID", "RecordHash"};
  for (std::size_t I = 0; I < Before; ++I) Earlier.insert(ResultFields[I]->ResultName);
  auto Taken = [&](const std::string& Name) { return Earlier.count(Name) != 0; };
  for (uint32_t N = 1;; ++N) {
    std::string Name = MakeUniqueName(Base, N);
    if (!Taken(Name)) return Name;
  }
}

void TDataQuery::ExpandTableColumns(TSourceTable& Table, int32_t Line, int32_t Column,
                                    std::vector<std::unique_ptr<TResultField>>& Into) {
  TDataCursor& C = *Table.Cursor;
  for (uint32_t No = 1; No <= C.FieldCount; ++No) {
    const TFieldDefinition& D = *C.GetFieldDefinition(No);
    if (D.NoHash) continue;
    auto F = std::make_unique<TResultField>(this);
    F->SourceTable = &Table;
    F->TableName = Table.CorrelationName;
    F->ColumnName = D.Name.Get();
    F->ItemText = F->ColumnName;
    auto Node = std::make_unique<TExpToken>();
    Node->Category = ecColumn;
    Node->Name = F->ColumnName;
    Node->Text = F->ColumnName;
    Node->TableName = Table.CorrelationName;
    Node->Line = Line;
    Node->Column = Column;
    Node->Owner = this;
    F->ExpressionTree = std::move(Node);
    Into.push_back(std::move(F));
  }
}

void TDataQuery::VerifyWithSourceColumns(TExpToken& Node, bool Condition) {
  TExpressionVerifier& V = Verifier();
  V.SetColumnResolver(this, ResolveSourceColumn);
  struct TReset {
    TExpressionVerifier& V;
    ~TReset() { V.SetColumnResolver(nullptr, nullptr); }
  } Reset{V};
  V.Verify(Node, Condition, true);
}

void TDataQuery::CheckSelectList() {
  // Asterisks give way to the columns they stand for, in field order.
  std::vector<std::unique_ptr<TResultField>> Expanded;
  for (auto& Item : ResultFields) {
    TResultField& F = *Item;
    if (F.Expression || F.AggregateKind != 0 || F.ColumnName != "*") {
      Expanded.push_back(std::move(Item));
      continue;
    }
    if (F.AliasNode)
      Verifier().RaiseNodeError(*F.AliasNode,
                                "Invalid use of column correlation name " + F.AliasNode->Name);
    const TExpToken& At = *F.ExpressionTree;
    if (F.TableName.empty()) {
      for (auto& T : SourceTables) ExpandTableColumns(*T, At.Line, At.Column, Expanded);
    } else {
      TSourceTable* T = FindSourceTableByName(F.TableName);
      if (!T) Verifier().RaiseExpectedAt(At, "table correlation name");
      ExpandTableColumns(*T, At.Line, At.Column, Expanded);
    }
  }
  ResultFields = std::move(Expanded);
  if (ResultFields.size() > MaxResultColumns)
    Verifier().RaiseNodeError(
        ErrorNode(*ResultFields[MaxResultColumns]),
        "Maximum number of columns (" + std::to_string(MaxResultColumns) + ") exceeded");
  for (std::size_t I = 0; I < ResultFields.size(); ++I) {
    TResultField& F = *ResultFields[I];
    F.ResultFieldNo = static_cast<uint16_t>(I + 1);
    if (F.AggregateKind != 0) {
      CheckAggregateColumn(F, I);
      continue;
    }
    TExpToken& E = *F.ExpressionTree;
    VerifyWithSourceColumns(E, false);
    if (!F.Expression) {
      // A plain column: its table's field as it stands.
      uint16_t FieldNo = 0;
      F.SourceTable = FindSourceTable(F.TableName, F.ColumnName, FieldNo);
      if (!F.SourceTable) Verifier().RaiseCategoryExpected(E, 1u << ecColumn);
      F.SourceFieldNo = FieldNo;
      const TFieldDefinition& D = *F.SourceTable->Cursor->GetFieldDefinition(FieldNo);
      F.SourceType = D.DataType;
      F.SourceSubType = D.SubType;
      F.SourceSize = D.Size;
      F.SourceScale = D.Scale;
      NonAggregatedColumns = true;
    } else {
      F.SourceTable = SourceTables.front().get();
      F.SourceType = E.DataType;
      F.SourceSubType = E.SubType;
      F.SourceScale = E.Scale;
      const int32_t Size = std::max(E.DataSize(), 0);
      if (E.DataType == dtString) {
        if (Size > MaxStringExpressionSize)
          Verifier().RaiseNodeError(
              E, "Maximum field size (512) exceeded for column expression " + F.ItemText);
        F.SourceSize = static_cast<uint16_t>(Size <= 1 ? MaxStringExpressionSize : Size);
      } else if (E.DataType == dtBytes || E.DataType == dtVarBytes) {
        if (Size >= MaxStringExpressionSize)
          Verifier().RaiseNodeError(
              E, "Maximum field size (512) exceeded for column expression " + F.ItemText);
        F.SourceSize = static_cast<uint16_t>(Size == 0 ? 512 : Size);
      } else if (E.DataType == 0) {
        Verifier().RaiseNodeError(E, "Invalid column expression");
      } else {
        F.SourceSize = static_cast<uint16_t>(Size);
      }
      if (!F.NestedAggregates && ContainsColumnReference(&E)) NonAggregatedColumns = true;
      if (E.DataType == dtBlob) BlobExpressionColumn = true;
    }
    F.ResultType = F.SourceType;
    F.ResultSubType = F.SourceSubType;
    F.ResultSize = F.SourceSize;
    F.ResultScale = F.SourceScale;
    if (F.ResultType == dtBlob) BlobColumnsPresent = true;
    const std::string Alias = F.AutomaticName ? std::string() : F.ResultName;
    F.ResultName = MakeResultName(F.Expression ? std::string() : F.ColumnName, Alias, I, 0);
  }
  CheckSubQueryColumns();
}

void TDataQuery::CheckOrderBy() {
  const std::size_t Visible = VisibleColumnCount();
  for (std::size_t I = 0; I < OrderByList.size(); ++I) {
    TOrderByField& Item = *OrderByList[I];
    const TExpToken& Node = *Item.ItemNode;
    // Past the key's width the index would order by a prefix of the list only.
    if (I >= MaxOrderByColumns)
      Verifier().RaiseNodeError(Node, "Maximum number of ORDER BY columns (" +
                                          std::to_string(MaxOrderByColumns) + ") exceeded");
    const TResultField* F = nullptr;
    if (Item.ColumnName.empty()) {
      if (Item.ColumnNumber < 1 || Item.ColumnNumber > Visible)
        Verifier().RaiseExpectedAt(Node, "column number");
      F = ResultFields[Item.ColumnNumber - 1].get();
      if (F->ResultType == dtBlob)
        Verifier().RaiseNodeError(Node, "Invalid ORDER BY BLOB column number");
    } else {
      uint16_t Number = 0;
      F = FindResultColumn(Item.ColumnName, Item.TableName, Number);
      if (!F) Verifier().RaiseExpectedAt(Node, "column name");
      Item.ColumnNumber = Number;
      if (F->ResultType == dtBlob)
        Verifier().RaiseNodeError(Node, "Invalid ORDER BY BLOB column name");
    }
  }
}

void TDataQuery::CheckDistinct() {
  if (ResultFields.size() > MaxResultColumns)
    Verifier().RaiseNodeError(
        ErrorNode(*ResultFields[MaxResultColumns]),
        "Maximum number of DISTINCT columns (" + std::to_string(MaxResultColumns) + ") exceeded");
  for (const auto& F : ResultFields)
    if (F->ResultType == dtBlob)
      Verifier().RaiseNodeError(ErrorNode(*F), "Invalid DISTINCT BLOB column");
}

namespace {

// A live cursor knows only the select columns: an expression column on any other column needs
// a result of its own.
bool NamesOnlySelectedColumns(const TDataQuery& Q, const TExpToken& Node, int Depth) {
  if (Depth > MaxExpressionHeight) return false;
  if (Node.Category == ecColumn) {
    return std::any_of(Q.ResultFields.begin(), Q.ResultFields.end(), [&](const auto& F) {
      return !F->Expression && SameText(F->ColumnName, Node.Name) &&
             SameText(F->ResultName, Node.Name);
    });
  }
  if (Node.Left && !NamesOnlySelectedColumns(Q, *Node.Left, Depth + 1)) return false;
  if (Node.Right && !NamesOnlySelectedColumns(Q, *Node.Right, Depth + 1)) return false;
  for (const auto& A : Node.Arguments)
    if (A && !NamesOnlySelectedColumns(Q, *A, Depth + 1)) return false;
  return true;
}

}  // namespace

bool TDataQuery::CanBeLive() const {
  for (const auto& F : ResultFields)
    if (F->Expression && !NamesOnlySelectedColumns(*this, *F->ExpressionTree, 1)) return false;
  // A row limit known now can only be kept by a result of our own.
  // An IN sub-query's result is filtered by its own columns alone.
  // An INSERT's SELECT walked live on the table it fills would meet its own new rows.
  const bool Embeddable =
      Embedding == 0 ||
      (Embedding == 1 && ParentQuery && !ParentQuery->SourceTables.empty() &&
       !ReadsTable(*ParentQuery->SourceTables.front())) ||
      (Embedding == 2 && std::none_of(ResultFields.begin(), ResultFields.end(),
                                      [](const auto& F) { return F->Expression; }));
  return LiveResultRequested && TargetTableName.empty() && !Distinct && !JoinsPresent &&
         SourceTables.size() == 1 && !Grouped && !HavingPresent &&
         (!OrderByPresent || (OrderByIndex && !OrderByExpression)) && !BlobExpressionColumn &&
         TopCount < 0 && MaxRowCount < 0 && SetOperands.empty() && SubQueries.empty() && Embeddable;
}

void TDataQuery::ChooseOrderIndex() {
  OrderByIndex = false;
  ChosenIndex = 0;
  OrderByExpression = false;
  if (!OrderByPresent || OrderByList.empty()) return;
  TIndexDefinition Wanted;
  int J = 0;
  for (const auto& Item : OrderByList) {
    const TResultField& F = *ResultFields[Item->ColumnNumber - 1];
    if (F.Expression) {
      OrderByExpression = true;
      return;
    }
    ++J;
    Wanted.SetFieldNumber(J, F.SourceFieldNo);
    if (Item->Descending) Wanted.SetFieldFlag(J, 1);
  }
  Wanted.SetFieldCount(static_cast<uint8_t>(J));
  if (std::any_of(OrderByList.begin(), OrderByList.end(),
                  [](const auto& I) { return I->Descending; }))
    Wanted.SetDescending(1);
  Wanted.SetCaseInsensitive(OrderByNoCase ? 1 : 0);
  if (!SetOperands.empty()) return;
  TDataCursor& C = *GetDriverTable()->Cursor;
  for (uint32_t No = 0; No <= C.GetIndexCount(); ++No) {
    const TIndexDefinition& Candidate = C.GetIndexDefinition(No);
    // The implicit order of an IN sub-query only needs equal values together.
    if (ImplicitOrderBy) Wanted.SetCaseInsensitive(Candidate.CaseInsensitive());
    if (!C.IndexFieldsMatch(Wanted, Candidate, true, true)) continue;
    OrderByIndex = true;
    ChosenIndex = static_cast<uint8_t>(No);
    return;
  }
}

void TDataQuery::SetLiveFieldDefinitions() {
  TSourceTable& T = *GetDriverTable();
  TDataCursor& C = *T.Cursor;
  std::vector<TFieldDefinition> Fields;
  std::vector<std::pair<uint32_t, std::unique_ptr<TExpToken>>> Computed;
  for (const auto& Item : ResultFields) {
    const TResultField& F = *Item;
    TFieldDefinition D{};
    if (F.Expression) {
      D.DataType = F.ResultType;
      D.SubType = F.ResultSubType;
      if (F.ResultType == dtString)
        D.Size = static_cast<uint16_t>(F.ResultSize - 1);
      else if (F.ResultType == dtBytes || F.ResultType == dtVarBytes)
        D.Size = F.ResultSize;
      if (F.ResultType == dtBcd) D.Scale = F.ResultScale;
      D.Computed = 1;
      D.FieldNo = F.ResultFieldNo;
      Computed.emplace_back(F.ResultFieldNo, CloneExpression(F.ExpressionTree.get()));
    } else {
      D = *C.GetFieldDefinition(F.SourceFieldNo);
      D.TableName.Set(LastCharacters(T.TableName + "." + F.ColumnName, 100));
      D.SourceFieldNo = F.SourceFieldNo;
      const TDataDirectory* Folder = C.Directory;
      const TDataSession* S = Session();
      D.DatabaseName.Set((S && S->IsServerSession()) || !Folder ? T.Database : Folder->Path());
    }
    D.Name.Set(F.ResultName);
    D.FieldNo = F.ResultFieldNo;
    Fields.push_back(D);
  }
  // The WHERE filters the live cursor by the table's columns: those not selected come along
  // hidden, where no field list shows them.
  std::vector<const TExpToken*> Pending;
  if (OptimisableCondition) Pending.push_back(OptimisableCondition.get());
  while (!Pending.empty()) {
    const TExpToken* N = Pending.back();
    Pending.pop_back();
    if (N->Left) Pending.push_back(N->Left.get());
    if (N->Right) Pending.push_back(N->Right.get());
    for (const auto& A : N->Arguments)
      if (A) Pending.push_back(A.get());
    if (N->Category != ecColumn) continue;
    uint32_t No = 0;
    for (uint32_t P = 1; P <= C.Table->GetFieldCount() && No == 0; ++P)
      if (SameText(C.Table->GetFieldDefinition(P)->Name.View(), N->Name)) No = P;
    if (No == 0 || std::any_of(Fields.begin(), Fields.end(), [No](const TFieldDefinition& D) {
          return !D.Computed && D.SourceFieldNo == No;
        }))
      continue;
    TFieldDefinition D = *C.Table->GetFieldDefinition(No);
    D.TableName.Set(LastCharacters(T.TableName + "." + D.Name.Get(), 100));
    D.SourceFieldNo = static_cast<uint16_t>(No);
    D.NoHash = 1;
    std::string Name = D.Name.Get();
    auto Taken = [&](const std::string& Candidate) {
      return std::any_of(Fields.begin(), Fields.end(), [&](const TFieldDefinition& F) {
        return CompareShortText(F.Name.View(), Candidate) == 0;
      });
    };
    for (uint32_t K = 1; Taken(Name); ++K) Name = MakeUniqueName(D.Name.Get(), K);
    D.Name.Set(Name);
    D.FieldNo = static_cast<uint16_t>(Fields.size() + 1);
    Fields.push_back(D);
  }
  C.SetFieldDefinitions(static_cast<uint32_t>(Fields.size()), Fields.data());
  for (auto& [No, Expression] : Computed) {
    // Computed fields read the cursor's own fields, by their positions in the new list.
    TExpressionVerifier& V = Verifier();
    V.SetColumnResolver(&C, TDataCursor::ResolveColumn);
    struct TReset {
      TExpressionVerifier& V;
      ~TReset() { V.SetColumnResolver(nullptr, nullptr); }
    } Reset{V};
    V.Verify(*Expression, false, true);
    C.SetComputedExpression(No, std::move(Expression));
  }
}

std::vector<std::pair<uint16_t, uint8_t>> TDataQuery::DriverKeyColumns() const {
  const TSourceTable& Driver = *GetDriverTable();
  const TIndexDefinition& Key = Driver.Cursor->GetIndexDefinition(0);
  std::vector<std::pair<uint16_t, uint8_t>> Columns;
  for (int K = 1; K <= Key.FieldCount(); ++K) {
    const uint16_t SourceNo = Key.FieldNumber(K);
    const auto It = std::find_if(ResultFields.begin(), ResultFields.end(), [&](const auto& F) {
      return !F->Expression && F->AggregateKind == 0 && F->SourceTable == &Driver &&
             F->SourceFieldNo == SourceNo && F->ResultType != dtBlob;
    });
    if (It == ResultFields.end()) return {};
    Columns.emplace_back((*It)->ResultFieldNo, Key.FieldFlag(K));
  }
  return Columns;
}

void TDataQuery::CreateResultTable() {
  TTableDefinition T;
  TSourceTable& Driver = *GetDriverTable();
  TDataCursor& Source = *Driver.Cursor;
  T.Locale = Locale;
  T.Encrypted = Encrypted;
  T.Password = Encrypted ? Password : std::string();
  T.BlobBlockSize = std::max(BlobBlockSize, Source.GetBlobBlockSize());
  for (const auto& Item : ResultFields) {
    const TResultField& F = *Item;
    TFieldDefinition D{};
    if (!F.Expression && F.AggregateKind == 0) {
      D = *F.SourceTable->Cursor->GetFieldDefinition(F.SourceFieldNo);
      D.TableName.Set(LastCharacters(F.SourceTable->TableName + "." + F.ColumnName, 100));
      D.DatabaseName.Set(F.SourceTable->Database);
      D.SourceFieldNo = F.SourceFieldNo;
    } else {
      D.DataType = F.ResultType;
      D.SubType = F.ResultSubType;
      if (F.ResultType == dtString)
        D.Size = static_cast<uint16_t>(F.ResultSize - 1);
      else if (F.ResultType == dtBytes || F.ResultType == dtVarBytes)
        D.Size = F.ResultSize;
      if (F.ResultType == dtBcd) D.Scale = F.ResultScale;
    }
    D.FieldNo = F.ResultFieldNo;
    D.Name.Set(F.ResultName);
    D.DefaultValue.Set("");
    D.MinValue.Set("");
    D.MaxValue.Set("");
    D.Required = 0;
    D.CharCase = 0;
    D.Computed = 0;
    D.NoHash = F.Hidden ? 1 : 0;
    T.Fields.push_back(D);
  }
  if (AggregatesPresent || IntersectPresent()) AddAggregateFields(T.Fields);
  // The primary index orders the rows; the record identity keeps equal keys apart.
  TIndexDefinition& Primary = T.Indexes[0];
  Primary.SetUnique(true);
  Primary.SetCompression(3);
  int J = 0;
  if (OrderByPresent) {
    // As in every index of the engine, the index-wide flag tells that some key is descending.
    for (const auto& Item : OrderByList) {
      ++J;
      Primary.SetFieldNumber(J, Item->ColumnNumber);
      if (Item->Descending) {
        Primary.SetFieldFlag(J, 1);
        Primary.SetDescending(1);
      }
    }
    if (OrderByNoCase) Primary.SetCaseInsensitive(1);
  } else if (Grouped && !OneGroupedRow) {
    for (const auto& Item : GroupByList) Primary.SetFieldNumber(++J, Item->ColumnNumber);
  } else {
    // The driver's primary key, when the result carries all of its columns.
    const TIndexDefinition& Key = Source.GetIndexDefinition(0);
    const auto Columns = DriverKeyColumns();
    for (const auto& [No, Flag] : Columns) {
      ++J;
      Primary.SetFieldNumber(J, No);
      Primary.SetFieldFlag(J, Flag);
    }
    if (!Columns.empty()) {
      Primary.SetDescending(Key.Descending());
      Primary.SetCaseInsensitive(Key.CaseInsensitive());
    }
  }
  ++J;
  Primary.SetFieldNumber(J, RecordIdentityField);
  Primary.SetFieldCount(static_cast<uint8_t>(J));
  // A statement's own result keyed by a whole number or two (and the record identity) keeps its
  // short keys whole: packing saves their pages little, and each key written would pay for it.
  // A table made by INTO, a sub-query's result (its filters' plans state costs by the packed
  // keys), and longer keys are packed as ever.
  if (TargetTableName.empty() && Embedding == 0 && J <= 3) {
    bool Short = true;
    for (int K = 1; K < J && Short; ++K) {
      const uint16_t No = Primary.FieldNumber(K);
      const auto It = std::find_if(T.Fields.begin(), T.Fields.end(),
                                   [&](const TFieldDefinition& D) { return D.FieldNo == No; });
      if (It == T.Fields.end()) {
        Short = false;
        break;
      }
      switch (It->DataType) {
        case dtSmallInt:
        case dtWord:
        case dtInteger:
        case dtLargeInt:
        case dtDate:
        case dtTime:
          break;
        default:
          Short = false;
          break;
      }
    }
    if (Short) Primary.SetCompression(icNone);
  }
  if (Grouped && !OneGroupedRow) {
    TIndexDefinition& D = T.Indexes[1];
    D.SetName("GroupBy");
    D.SetCompression(3);
    int K = 0;
    for (const auto& Item : GroupByList) D.SetFieldNumber(++K, Item->ColumnNumber);
    D.SetFieldCount(static_cast<uint8_t>(K));
    T.SecondaryIndexCount = 1;
  } else if (Distinct) {
    TIndexDefinition& D = T.Indexes[1];
    D.SetName("Distinct");
    D.SetCompression(1);
    D.SetFieldNumber(1, RecordHashField);
    D.SetFieldCount(1);
    T.SecondaryIndexCount = 1;
  }

  TDataSession* S = Session();
  TDataDirectory* Folder = nullptr;
  std::string Name;
  if (!TargetTableName.empty()) {
    OpenTargetCursor();
    // Creating a table is more than reading one: the creator's right on the INTO database.
    if (S && S->IsServerSession()) S->DoCheckDatabaseRight(*TargetCursor->Directory, 4);
    Folder = TargetCursor->Directory;
  } else {
    // The statement's own: it stays open until every result in it is gone.
    Folder = &Statement()->ResultFolder();
    TargetCursor = TDataCursor::Create(Folder);
    Name = MemoryResultName(*Folder);
    TargetCursor->SetTableName(Name);
    // No other process opens a private result: its files need no disk, locks or journal.
    T.FilesInMemory = true;
    TargetCursor->SetFileName("query (" + TargetCursor->TableName + ")");
  }
  TDataCursor& C = *TargetCursor;
  C.Temporary = TargetTableName.empty();
  C.Exclusive = true;
  C.ReadOnly = false;
  C.QueryResult = TargetTableName.empty();
  // Long ordered texts need a page their keys fit in.
  C.ValidateFieldDefinitions(true, static_cast<uint32_t>(T.Fields.size()), T.Fields.data(), false);
  T.IndexPageSize =
      TDataCursor::CalcIndexPageSize(static_cast<uint32_t>(T.Fields.size()), T.Fields.data(),
                                     T.SecondaryIndexCount, T.Indexes.Slots(T.SecondaryIndexCount));
  const bool LendPassword = Encrypted && S && !S->PasswordExists(Password);
  if (LendPassword) S->AddPassword(Password);
  struct TTakeBack {
    TDataSession* S;
    bool Lent;
    const std::string& Password;
    ~TTakeBack() {
      if (Lent) S->RemovePassword(Password);
    }
  } TakeBack{S, LendPassword, Password};
  // A temporary table lives only while open: it stays open from its creation on.
  T.Reopen = true;
  C.CreateTable(T);
}

void TDataQuery::PrepareSelect() {
  if (SelectIdentity) return CreateIdentityResultTable();
  PrepareSubQueries();
  ExtractOuterReferences();
  for (auto& Operand : SetOperands) {
    // Read live after this SELECT filled its INTO table, an operand would meet those rows.
    if (!TargetTableName.empty()) Operand->LiveResultRequested = false;
    Operand->PrepareQuery();
  }
  if (IsJoinedSelect()) return PrepareJoinedSelect();
  if (Grouped) Distinct = false;
  OpenSourceTables();
  CheckSelectList();
  PrepareGrouping();
  CheckSetOperands();
  if (OrderByPresent) {
    CheckOrderBy();
    ChooseOrderIndex();
  }
  if (CanBeLive()) {
    ResultIsLive = true;
    ResultCursorBorrowed = true;
    // An IN sub-query's filters change their records by keys, in physical order.
    if (Embedding == 2) ChosenIndex = NaturalOrderIndex;
    // An operand is merged in the order its own result table would have held: by the driver's
    // primary key when it carries that key, else as the rows were read.
    if (IsSetOperand() && !OrderByPresent)
      ChosenIndex = DriverKeyColumns().empty() ? NaturalOrderIndex : 0;
    TSourceTable& T = *GetDriverTable();
    OpenIdentityTables();
    SetLiveFieldDefinitions();
    // Bound to the live cursor's own field positions.
    if (OptimisableCondition) VerifyWithSourceColumns(*OptimisableCondition, true);
    TargetCursor = T.Cursor;
    T.Cursor->LiveResult = true;
    T.Cursor->SetIndexNumber(ChosenIndex);
    return;
  }
  ResultIsLive = false;
  ResultCursorBorrowed = false;
  AllocateSourceBuffers();
  if (TopCount >= 0)
    ChooseOrderIndex();
  else
    OrderByIndex = false;
  if (OptimisableCondition) VerifyWithSourceColumns(*OptimisableCondition, true);
  // Sub-query tests are decided row by row.
  if (!SubQueries.empty()) SplitWhereCondition();
  if (Distinct) CheckDistinct();
  CreateResultTable();
  BindToResultFields();
  OpenIdentityTables();
}

}  // namespace peldan
