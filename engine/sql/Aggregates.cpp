// Grouped SELECT: aggregate columns, GROUP BY, HAVING and expressions over aggregates.
// Groups are gathered in memory, keyed by the bytes of their GROUP BY values, and written to
// the result once finished: each candidate row then costs one hash lookup instead of a key
// search and a record rewrite in the result table.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionValues.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/support/Conversions.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

// The limit is inclusive: CheckGroupBy lets 128 columns pass and raises an error on the 129th.
constexpr std::size_t MaxGroupByColumns = 128;

// Values of TResultField::AggregateKind, where 0 marks a column that is no aggregate itself;
// StartGrouping skips those.
enum : uint8_t {
  akSum = 1,
  akRunSum = 2,
  akMin = 3,
  akMax = 4,
  akAvg = 5,
  akStdDev = 6,
  akCount = 8,
  akList = 9
};

// Dates, times and booleans count as whole numbers here, so their sums run in TAccumulator::Whole.
// AccumulateRow picks the running total by the argument's type and FinishValue picks it by the
// result's type, so both types must fall in the same class or the total read back is one that was
// never added to.
bool IsWholeNumber(uint8_t Type) {
  return Type == dtSmallInt || Type == dtWord || Type == dtInteger || Type == dtLargeInt ||
         Type == dtDate || Type == dtTime || Type == dtBoolean;
}

// Timestamps are held as doubles and share the floating total and comparison.
bool IsFloating(uint8_t Type) {
  return Type == dtFloat || Type == dtTimestamp;
}

// One aggregate of one group. Sums run in unsigned arithmetic so that they wrap as the
// stored integer types do.
struct TAccumulator {
  // True until the first value that is not null arrives. It decides whether MIN and MAX have
  // something to compare with, whether LIST needs a separator and whether the result is null.
  // COUNT(*) leaves it true and relies on Count alone.
  bool Null = true;
  // A sum uses just one of Whole, Real and Money, chosen by the type of its argument; the others
  // stay 0.
  uint64_t Whole = 0;
  double Real = 0;
  TCurrency Money = 0;
  // Sum of the squared values, which together with Real and Count lets STDDEV finish without a
  // second pass over the rows.
  double Squares = 0;
  // Counts the values that are not null, or for COUNT(*) every row.
  uint32_t Count = 0;
  // MIN and MAX: the value as read; LIST: the text so far.
  std::vector<uint8_t> Value;
  // The type of the bytes in Value, kept because the result column may have another type and
  // FinishValue must then convert.
  uint8_t Type = 0;
  std::string Text;
};

struct TGroup {
  std::vector<uint8_t> Row;
  std::vector<TAccumulator> Values;
};

// Visits direct children only and skips empty slots. Recursion is left to the callers, which count
// the depth and stop at MaxExpressionHeight.
void ForEachChild(TExpToken& Node, const std::function<void(TExpToken&)>& Visit) {
  if (Node.Left) Visit(*Node.Left);
  if (Node.Right) Visit(*Node.Right);
  for (auto& A : Node.Arguments)
    if (A) Visit(*A);
}

// Relies on the function codes from fnSum to fnStdDev being contiguous; LIST lies outside that run
// and is tested by itself.
bool IsAggregateCall(const TExpToken& Node) {
  return Node.Category == ecFunction &&
         ((Node.Code >= fnSum && Node.Code <= fnStdDev) || Node.Code == fnList);
}

// Amounts are whole numbers of ten-thousandths, so a stored 12345 becomes 1.2345.
double AsReal(uint8_t Type, const uint8_t* V) {
  if (IsWholeNumber(Type)) return static_cast<double>(exprvalues::ReadInt(Type, V));
  if (Type == dtBcd) return static_cast<double>(exprvalues::ReadCurrency(V)) / 10000.0;
  return exprvalues::ReadDouble(V);
}

// Serves only the types to which StartGrouping gives an offset, so the last branch stands for
// large integers, floats and timestamps.
std::size_t FixedSize(uint8_t Type) {
  return Type == dtSmallInt || Type == dtWord                    ? 2
         : Type == dtInteger || Type == dtDate || Type == dtTime ? 4
                                                                 : 8;
}

// -1, 0 or 1 between a held MIN/MAX value and a new one of the same type.
int CompareValues(uint8_t Type, const uint8_t* A, const uint8_t* B, std::size_t SizeA,
                  std::size_t SizeB, uint32_t Locale) {
  // Compares instead of subtracting, as the difference of two large values could overflow and turn
  // the sign round.
  auto Sign = [](auto X, auto Y) { return X < Y ? -1 : X > Y ? 1 : 0; };
  if (IsWholeNumber(Type)) return Sign(exprvalues::ReadInt(Type, A), exprvalues::ReadInt(Type, B));
  if (IsFloating(Type)) return Sign(exprvalues::ReadDouble(A), exprvalues::ReadDouble(B));
  if (Type == dtBcd) return Sign(exprvalues::ReadCurrency(A), exprvalues::ReadCurrency(B));
  if (Type == dtString)
    return LocaleCompareStrings(Locale, std::string_view(reinterpret_cast<const char*>(A), SizeA),
                                std::string_view(reinterpret_cast<const char*>(B), SizeB), false);
  // Other types compare byte by byte over the common length; if that is equal the shorter value
  // comes first, so "ab" sorts before "abc".
  const int C = std::memcmp(A, B, std::min(SizeA, SizeB));
  return C != 0 ? (C < 0 ? -1 : 1) : Sign(SizeA, SizeB);
}

// A null pointer stores a null field; otherwise Value must point to data already in the field's
// own stored form.
void Put(TDataCursor& C, uint16_t FieldNo, uint8_t* Row, const void* Value) {
  C.SetField(FieldNo, Row, Value == nullptr, false, Value);
}

// Writes a whole number in the field's own width.
void PutWhole(TDataCursor& C, uint16_t FieldNo, uint8_t* Row, uint8_t Type, uint64_t V) {
  uint8_t Buffer[8] = {};
  if (Type == dtSmallInt || Type == dtWord || Type == dtBoolean) {
    // Only the low 16 bits are kept, so a sum of 70000 is stored as 4464.
    const auto W = static_cast<uint16_t>(V);
    std::memcpy(Buffer, &W, 2);
  } else if (Type == dtLargeInt) {
    std::memcpy(Buffer, &V, 8);
  } else {
    // The remaining whole types are four bytes wide; higher bits of the sum are dropped in the
    // same way.
    const auto W = static_cast<uint32_t>(V);
    std::memcpy(Buffer, &W, 4);
  }
  Put(C, FieldNo, Row, Buffer);
}

void PutReal(TDataCursor& C, uint16_t FieldNo, uint8_t* Row, double V) {
  Put(C, FieldNo, Row, &V);
}

// The field takes a TBcd and not a currency value, so the amount is converted at the column's
// scale first.
void PutMoney(TDataCursor& C, uint16_t FieldNo, uint8_t* Row, uint8_t Scale, TCurrency V) {
  TBcd B;
  CurrencyToBcd(Scale, B, V);
  Put(C, FieldNo, Row, &B);
}

// "GroupBy", the result's one secondary index.
constexpr uint8_t GroupByIndexNumber = 1;

// A row's GROUP BY key as the result's "GroupBy" index builds it, so that rows fall in one
// group exactly where that index's comparison finds their keys equal: -0 and 0, or two BCD
// forms of one amount, are one group. The index compares texts case-sensitively, and its
// collation tells apart any two texts whose bytes differ, so the key bytes serve as they are.
void AppendGroupKey(TDataCursor& Result, uint8_t* Row, std::vector<uint8_t>& Scratch,
                    std::string& Key) {
  // The index is not unique: the record identity closes its keys and must not split groups.
  const uint32_t Identity = TDataCursor::GetRecordID(Row);
  // The identity is cleared in the caller's row itself and put back right after the key is built,
  // so the row leaves this function unchanged.
  TDataCursor::SetRecordID(Row, 0);
  // Builds the key of whichever index is active, so "GroupBy" must be selected on the cursor, and
  // Scratch must hold at least ActiveKeyLength bytes. StartGrouping sees to both.
  Result.BuildKey(Row, Scratch.data());
  TDataCursor::SetRecordID(Row, Identity);
  // The length is given explicitly because key bytes may contain zeros. The call replaces what Key
  // held before.
  Key.assign(reinterpret_cast<const char*>(Scratch.data()), Result.ActiveKeyLength);
}

}  // namespace

// Lives from StartGrouping until BuildGroupedRows returns or throws. Aggregates, Offsets and Types
// are parallel lists with one entry per aggregate column.
struct TDataQuery::TGroupState {
  // Borrowed pointers into ResultFields, which must not change while grouping runs.
  std::vector<TResultField*> Aggregates;
  // Per aggregate: where a plain number column lies in the driver's record, read there
  // without the evaluator; -1 otherwise.
  std::vector<int32_t> Offsets;
  // Meaningful only where the matching offset is not -1.
  std::vector<uint8_t> Types;
  // AccumulateRow asks only whether this list is empty, which means that all rows form one group.
  std::vector<uint16_t> KeyFields;
  // The result row under construction, overwritten for each source row and copied when it opens a
  // new group.
  std::vector<uint8_t> Work;
  std::vector<uint8_t> Scratch;
  // Maps a key to a position in Groups. Positions stay valid when the vector grows, where pointers
  // to its elements would not.
  std::unordered_map<std::string, uint32_t> Index;
  std::vector<TGroup> Groups;
  // A member rather than a local, so its memory is reused from row to row.
  std::string Key;
};

// Defined here because deleting needs the complete type, which only this source file knows.
void TDataQuery::TGroupStateDeleter::operator()(TGroupState* State) const {
  delete State;
}

// ---- preparation

bool TDataQuery::IsSingleGroupedRow() const {
  return AggregatesPresent && !NonAggregatedColumns;
}

// Tells whether the one row can be had without scanning the table: COUNT(*) alone, or MIN or MAX
// of a plain column that leads some index, over one table with no joins or subqueries.
// ShortcutIndex receives the index to walk.
bool TDataQuery::CanUseSingleRowShortcut() {
  ShortcutIndex = 0;
  if (!SubQueries.empty() || SourceTables.size() != 1 || JoinsPresent || ResultFields.size() != 1)
    return false;
  const TResultField& F = *ResultFields.front();
  if (F.AggregateKind == akCount && F.CountStar) return true;
  if ((F.AggregateKind != akMin && F.AggregateKind != akMax) || F.Expression) return false;
  TDataCursor& C = *GetDriverTable()->Cursor;
  // The upper bound is inclusive because number 0 is the primary index and the secondary ones
  // follow from 1.
  for (uint32_t No = 0; No <= C.GetIndexCount(); ++No) {
    const TIndexDefinition& D = C.GetIndexDefinition(No);
    // Only the leading column matters, since the lowest and highest values then lie at the ends of
    // the index. Its direction is dealt with in BuildSingleGroupedRow.
    if (D.FieldCount() < 1 || D.FieldNumber(1) != F.SourceFieldNo) continue;
    // A case-blind index orders texts otherwise than MIN and MAX compare them.
    if (D.CaseInsensitive() && F.SourceType == dtString) continue;
    ShortcutIndex = static_cast<uint8_t>(No);
    return true;
  }
  return false;
}

// Checks one aggregate column and derives its source type, result type and result name from the
// expression tree.
void TDataQuery::CheckAggregateColumn(TResultField& F, std::size_t Position) {
  TExpToken& E = *F.ExpressionTree;
  if (F.CountStar) {
    // COUNT(*) names no column: nothing to bind.
    E.DataType = dtInteger;
    F.SourceTable = SourceTables.front().get();
    F.SourceType = F.ResultType = dtInteger;
    F.SourceSize = F.ResultSize = 4;
  } else {
    // Must come first: the types, scales and sizes copied below are read from the verified nodes.
    VerifyWithSourceColumns(E, false);
    const TExpToken& A = *E.GetArgument(0);
    uint16_t FieldNo = 0;
    // An argument that is an expression belongs to no single column. It gets the first table and
    // field number 0, and that 0 also keeps StartGrouping from reading it by offset.
    F.SourceTable = F.Expression ? SourceTables.front().get()
                                 : FindSourceTable(F.TableName, F.ColumnName, FieldNo);
    if (!F.SourceTable) Verifier().RaiseCategoryExpected(A, 1u << ecColumn);
    F.SourceFieldNo = FieldNo;
    F.SourceType = A.DataType;
    F.SourceSubType = A.SubType;
    F.SourceScale = A.Scale;
    F.SourceSize = static_cast<uint16_t>(std::clamp(A.DataSize(), 0, 513));
    F.ResultType = E.DataType;
    F.ResultSubType = E.SubType;
    F.ResultScale = E.Scale;
    int32_t Size = std::max(E.DataSize(), 0);
    // Texts of unknown or trivial length get the full 513 and longer ones are cut to it: 20 stays
    // 20, while 1 and 2000 both become 513.
    if (E.DataType == dtString) Size = Size <= 1 ? 513 : std::min(Size, 513);
    // Capped before narrowing, as 70000 would otherwise wrap to 4464.
    F.ResultSize = static_cast<uint16_t>(std::min(Size, 65535));
  }
  if (F.ResultType == dtBlob) BlobColumnsPresent = true;
  const std::string Alias = F.AutomaticName ? std::string() : F.ResultName;
  F.ResultName = MakeResultName(F.CountStar    ? "*"
                                : F.Expression ? ""
                                               : F.ColumnName,
                                Alias, Position, F.AggregateKind);
}

// Resolves each GROUP BY item, given by name or by number, to a 1-based ColumnNumber, the only
// form that StartGrouping and WriteGroupingPlan use.
void TDataQuery::CheckGroupBy() {
  const std::size_t Visible = VisibleColumnCount();
  for (std::size_t I = 0; I < GroupByList.size(); ++I) {
    TGroupByField& Item = *GroupByList[I];
    const TExpToken& Node = *Item.ItemNode;
    // Past the key's width further columns would merge different groups.
    if (I >= MaxGroupByColumns)
      Verifier().RaiseNodeError(Node, "Maximum number of GROUP BY columns (" +
                                          std::to_string(MaxGroupByColumns) + ") exceeded");
    const TResultField* F = nullptr;
    if (Item.ColumnName.empty()) {
      // Has to precede the subtraction below, where a 0 would index before the first column.
      // Numbers reach visible columns only.
      if (Item.ColumnNumber < 1 || Item.ColumnNumber > Visible)
        Verifier().RaiseExpectedAt(Node, "column number");
      F = ResultFields[Item.ColumnNumber - 1].get();
      if (F->ResultType == dtBlob)
        Verifier().RaiseNodeError(Node, "Invalid GROUP BY BLOB column number");
    } else {
      uint16_t Number = 0;
      F = FindResultColumn(Item.ColumnName, Item.TableName, Number);
      if (!F) Verifier().RaiseExpectedAt(Node, "column name");
      Item.ColumnNumber = Number;
      if (F->ResultType == dtBlob)
        Verifier().RaiseNodeError(Node, "Invalid GROUP BY BLOB column name");
    }
  }
}

// Settles whether the statement groups at all and whether it yields a single row, and rejects
// aggregates or HAVING used without the GROUP BY they need.
void TDataQuery::PrepareGrouping() {
  OneGroupedRow = false;
  SingleRowAggregate = false;
  if (!Grouped) {
    // The first loop reports aggregates that are visible columns. Those inside a larger expression
    // sit in hidden columns, so the second loop reports the enclosing expression instead.
    if (AggregatesPresent && NonAggregatedColumns) {
      for (const auto& F : ResultFields)
        if (F->AggregateKind != 0 && !F->Hidden)
          Verifier().RaiseNodeError(*F->ExpressionTree,
                                    "Invalid use of aggregate function(s), the necessary GROUP BY "
                                    "clause is missing");
      for (const auto& F : ResultFields)
        if (F->NestedAggregates)
          Verifier().RaiseNodeError(*F->ExpressionTree,
                                    "Invalid use of aggregate function(s), the necessary GROUP BY "
                                    "clause is missing");
    }
    if (HavingPresent && !IsSingleGroupedRow())
      Verifier().RaiseNodeError(*HavingCondition,
                                "A GROUP BY clause must exist in order to use the HAVING clause");
    if (IsSingleGroupedRow()) {
      OneGroupedRow = true;
      // From here on a lone aggregate is treated as grouping with no key columns.
      Grouped = true;
      // HAVING rules the shortcut out because the counting path of BuildSingleGroupedRow appends
      // its row without evaluating any HAVING condition.
      SingleRowAggregate = !HavingPresent && CanUseSingleRowShortcut();
    }
  } else {
    CheckGroupBy();
  }
  if (Grouped) Distinct = false;
}

// Rewrites an expression over aggregates in place so that each aggregate call becomes a reference
// to the result column holding its value. SUM(X) / COUNT(*) then divides two fields of the
// finished group row.
void TDataQuery::ReplaceAggregatesByColumns(TExpToken& Expression, int Depth) {
  if (Depth > MaxExpressionHeight)
    Verifier().RaiseErrorAt(Expression.Line, Expression.Column, "Expression nested too deeply");
  if (IsAggregateCall(Expression) && Expression.LinkNode) {
    // Matches by the identity of the linked tree, not by its text.
    const auto It = std::find_if(ResultFields.begin(), ResultFields.end(), [&](const auto& F) {
      return F->ExpressionTree.get() == Expression.LinkNode;
    });
    if (It == ResultFields.end())
      RaiseExecutionError("Internal error: aggregate column missing for " +
                          ExpressionToText(&Expression));
    // The node becomes a leaf: a column reference must not keep the operands of the call it
    // replaces.
    Expression.Arguments.clear();
    Expression.Left.reset();
    Expression.Right.reset();
    Expression.Category = ecColumn;
    Expression.Code = 0;
    Expression.LinkNode = nullptr;
    Expression.Name = (*It)->ResultName;
    // The name now refers to the result table, so a source table's qualifier would no longer fit.
    Expression.TableName.clear();
    return;
  }
  ForEachChild(Expression, [&](TExpToken& C) { ReplaceAggregatesByColumns(C, Depth + 1); });
}

// Rewrites the HAVING condition to read from the result row. Unlike ReplaceAggregatesByColumns it
// has no links to follow, so it finds each aggregate by comparing trees or, failing that, their
// texts.
void TDataQuery::BindHavingAggregates() {
  struct TWalk {
    TDataQuery& Q;
    void operator()(TExpToken& Node, int Depth) {
      if (Depth > MaxExpressionHeight)
        Q.Verifier().RaiseErrorAt(Node.Line, Node.Column, "Expression nested too deeply");
      if (IsAggregateCall(Node)) {
        const TResultField* Found = nullptr;
        for (const auto& F : Q.ResultFields)
          if (F->AggregateKind != 0 &&
              (ExpressionsEqual(F->ExpressionTree.get(), &Node) ||
               SameText(ExpressionToText(F->ExpressionTree.get()), ExpressionToText(&Node)))) {
            Found = F.get();
            break;
          }
        if (!Found)
          Q.Verifier().RaiseNodeError(Node,
                                      "Expression in HAVING clause not found in source columns");
        // Returning without visiting the arguments matters: they name source columns, which need
        // not exist in the result.
        Node.Arguments.clear();
        Node.Category = ecColumn;
        Node.Code = 0;
        Node.Name = Found->ResultName;
        Node.TableName.clear();
        return;
      }
      if (Node.Category == ecColumn) {
        // A plain column names a result column, by its column or its result name; an
        // aggregate's alias only where no plain column answers to the name.
        uint16_t Number = 0;
        const TResultField* F = Q.FindResultColumn(Node.Name, Node.TableName, Number);
        if (!F) F = Q.FindResultColumn(Node.Name, Node.TableName, Number, true);
        if (!F) Q.Verifier().RaiseExpectedAt(Node, "column name");
        Node.Name = F->ResultName;
        Node.TableName.clear();
        return;
      }
      ForEachChild(Node, [&](TExpToken& C) { (*this)(C, Depth + 1); });
    }
  };
  TWalk{*this}(*HavingCondition, 1);
}

// Points nested expressions and HAVING at the result table. It needs an existing TargetCursor,
// because column names are resolved against it.
void TDataQuery::BindToResultFields() {
  if (!Grouped) return;
  TExpressionVerifier& V = Verifier();
  V.SetColumnResolver(TargetCursor, TDataCursor::ResolveColumn);
  struct TReset {
    TExpressionVerifier& V;
    // Runs on every way out, so that the shared verifier does not keep resolving names in the
    // result table after an error.
    ~TReset() { V.SetColumnResolver(nullptr, nullptr); }
  } Reset{V};
  for (auto& F : ResultFields) {
    if (!F->NestedAggregates) continue;
    ReplaceAggregatesByColumns(*F->ExpressionTree);
    // Verified again because the rewritten nodes must take their types from the result columns.
    V.Verify(*F->ExpressionTree, false, true);
  }
  if (HavingCondition) {
    // Saved before the rewriting below replaces the aggregate calls, so that WriteGroupingPlan can
    // show the condition with them.
    HavingText = ExpressionToText(HavingCondition.get());
    BindHavingAggregates();
    V.Verify(*HavingCondition, true, true);
  }
}

// Appends the service columns that follow the declared result columns. The numbers noted in
// CountFieldNo and SumFieldNo tell FinishValue where to store the counts and sums behind AVG and
// STDDEV.
void TDataQuery::AddAggregateFields(std::vector<TFieldDefinition>& Fields) {
  auto Add = [&](const std::string& Name, uint8_t Type, uint16_t Size) {
    TFieldDefinition D{};
    D.DataType = Type;
    D.Size = Size;
    // Field numbers start at 1, so the next one is the present size plus one; with four fields in
    // the list the new one is number 5.
    D.FieldNo = static_cast<uint16_t>(Fields.size() + 1);
    D.Name.Set(Name);
    D.DefaultValue.Set("");
    D.MinValue.Set("");
    D.MaxValue.Set("");
    D.NoHash = 1;
    Fields.push_back(D);
    return D.FieldNo;
  };
  if (IntersectPresent())
    Add("Sys__Intersect__Mark" + std::to_string(Fields.size() + 1), dtBoolean, 0);
  for (auto& F : ResultFields) {
    const std::string Number = std::to_string(F->ResultFieldNo);
    if (F->AggregateKind == akAvg) F->CountFieldNo = Add("Sys__Avg__Count" + Number, dtInteger, 0);
    if (F->AggregateKind == akStdDev) {
      F->CountFieldNo = Add("Sys__StdDev__Count" + Number, dtInteger, 0);
      F->SumFieldNo = Add("Sys__StdDev__Sum" + Number, dtFloat, 0);
    }
  }
}

// ---- execution

void TDataQuery::StartGrouping() {
  // Replaces the state of any earlier run.
  Grouping.reset(new TGroupState);
  TGroupState& G = *Grouping;
  for (auto& F : ResultFields) {
    if (F->AggregateKind == 0) continue;
    G.Aggregates.push_back(F.get());
    int32_t Offset = -1;
    uint8_t Type = 0;
    // Reading by offset is possible only for a plain column of a single table; anything else goes
    // through the evaluator.
    if (!IsJoinedSelect() && !F->Expression && !F->CountStar && F->SourceFieldNo != 0) {
      TDataCursor& C = *GetDriverTable()->Cursor;
      const TFieldDefinition& D = *C.GetFieldDefinition(F->SourceFieldNo);
      if ((IsWholeNumber(D.DataType) && D.DataType != dtBoolean) || IsFloating(D.DataType)) {
        // The offset leads to the field's null flag; the value starts one byte later.
        Offset = D.Offset;
        Type = D.DataType;
      }
    }
    G.Offsets.push_back(Offset);
    G.Types.push_back(Type);
  }
  if (!OneGroupedRow) {
    for (const auto& Item : GroupByList) G.KeyFields.push_back(Item->ColumnNumber);
    // Selected before Scratch is sized and left active while rows are gathered, since both
    // ActiveKeyLength and BuildKey follow the active index.
    TargetCursor->SetIndexNumber(GroupByIndexNumber);
  }
  G.Work.assign(TargetCursor->RecordSize, 0);
  G.Scratch.assign(std::max<std::size_t>(TargetCursor->ActiveKeyLength, 1024), 0);
}

// Takes in the current source row: builds its result row, finds or opens its group and adds its
// values to each aggregate there.
void TDataQuery::AccumulateRow() {
  TGroupState& G = *Grouping;
  TDataCursor& Result = *TargetCursor;
  uint8_t* Row = G.Work.data();
  // The one group needs the first row only.
  const bool Fill = !OneGroupedRow || G.Groups.empty();
  if (Fill) {
    // Work still holds the previous row, so it is reset before filling.
    Result.SetDefaultValues(Row);
    FillResultRow(Row);
    // Must run before the key is built, because a GROUP BY number may point to a computed column.
    if (ComputedColumns) FillComputedColumns(Row);
  }
  // Without GROUP BY columns every row falls in the one group: no key to look up.
  uint32_t GroupNo = 0;
  bool Added = G.Groups.empty();
  if (!G.KeyFields.empty()) {
    G.Key.clear();
    AppendGroupKey(Result, Row, G.Scratch, G.Key);
    // One call both looks up and inserts. A new key is given the present number of groups, which
    // is the position the push below fills: with three groups present it gets 3.
    const auto Found = G.Index.try_emplace(G.Key, static_cast<uint32_t>(G.Groups.size()));
    GroupNo = Found.first->second;
    Added = Found.second;
  }
  if (Added) {
    G.Groups.push_back({G.Work, std::vector<TAccumulator>(G.Aggregates.size())});
    // The group row keeps the first row's plain columns; its BLOB handles are not its own.
    for (auto& F : G.Aggregates)
      Result.SetField(F->ResultFieldNo, G.Groups.back().Row.data(), true, false, nullptr);
  }
  // Taken after the push above, which may move all groups to new memory.
  TGroup& Group = G.Groups[GroupNo];
  TSourceTable& Driver = *GetDriverTable();
  for (std::size_t I = 0; I < G.Aggregates.size(); ++I) {
    TResultField& F = *G.Aggregates[I];
    TAccumulator& A = Group.Values[I];
    // Counts rows whatever they hold, so no argument is read.
    if (F.CountStar) {
      ++A.Count;
      continue;
    }
    uint8_t Type;
    const uint8_t* V;
    std::size_t Size;
    TExpToken* ArgNode = nullptr;
    if (G.Offsets[I] >= 0) {
      const uint8_t* Field = Driver.RecordBuffer.data() + G.Offsets[I];
      // A zero flag means null. The value is skipped before Null and Count are touched, so nulls
      // affect neither COUNT of a column nor the divisor of AVG.
      if (Field[0] == 0) continue;
      Type = G.Types[I];
      V = Field + 1;
      Size = FixedSize(Type);
    } else {
      // The evaluator leaves its result in the argument node, from which type, value and size are
      // then read.
      ArgNode = F.ExpressionTree->GetArgument(0);
      TExpToken& Arg = *ArgNode;
      if (IsJoinedSelect())
        EvaluateExpression(Arg, nullptr, this, ReadSourceColumn, Locale);
      else
        EvaluateExpression(Arg, Driver.RecordBuffer.data(), Driver.Cursor,
                           TDataCursor::GetFieldValueForExpression, Locale);
      if (Arg.IsNull || Arg.DataType == dtNull) continue;
      Type = Arg.DataType;
      V = Arg.Value();
      // A negative size becomes 0, texts count by their actual length, and nothing may exceed the
      // node's buffer, since MIN and MAX copy Size bytes from it.
      Size = static_cast<std::size_t>(std::max(Arg.DataSize(), 0));
      if (Type == dtString) Size = NodeText(Arg).size();
      Size = std::min<std::size_t>(Size, Arg.BufferSize());
    }
    switch (F.AggregateKind) {
      // Nothing to add up; the increment after the switch does the counting.
      case akCount:
        break;
      case akSum:
      case akRunSum:
      case akAvg:
        if (IsWholeNumber(Type))
          A.Whole += static_cast<uint64_t>(exprvalues::ReadInt(Type, V));
        else if (Type == dtBcd)
          A.Money = static_cast<TCurrency>(static_cast<uint64_t>(A.Money) +
                                           static_cast<uint64_t>(exprvalues::ReadCurrency(V)));
        else
          A.Real += exprvalues::ReadDouble(V);
        break;
      case akStdDev: {
        // Every numeric type is turned into a double first, so STDDEV needs only the floating
        // totals.
        const double X = AsReal(Type, V);
        A.Real += X;
        A.Squares += X * X;
        break;
      }
      case akMin:
      case akMax: {
        if (!A.Null) {
          // The new value is the first operand, so a negative result means it is the smaller. With
          // 7 held and 5 read, C is -1: MIN takes the 5 and MAX leaves the switch. On a tie the
          // earlier value stays.
          const int C = CompareValues(Type, V, A.Value.data(), Size, A.Value.size(), Locale);
          if (F.AggregateKind == akMin ? C >= 0 : C <= 0) break;
        }
        A.Value.assign(V, V + Size);
        A.Type = Type;
        break;
      }
      case akList: {
        // LIST takes texts only, which never come from the column offsets.
        TExpToken& Arg = *ArgNode;
        const std::string_view Text = Type == dtString || (Type == dtBlob && Arg.SubType == stMemo)
                                          ? NodeText(Arg)
                                          : std::string_view();
        // No separator before the first value of the group.
        if (!A.Null) A.Text += F.ListSeparator;
        if (Type == dtString || Type == dtBlob)
          A.Text += Text;
        else
          A.Text += NodeText(Arg);
        break;
      }
    }
    // Cleared only after the switch, where MIN, MAX and LIST still need to know whether this was
    // the group's first value.
    A.Null = false;
    ++A.Count;
  }
}

namespace {

// Writes one finished aggregate into its group's row.
void FinishValue(TDataCursor& C, const TResultField& F, const TAccumulator& A, uint8_t* Row) {
  const uint16_t No = F.ResultFieldNo;
  // Written before the null test below, so a group without values stores a count of 0.
  if (F.CountFieldNo) PutWhole(C, F.CountFieldNo, Row, dtInteger, A.Count);
  // COUNT is never null: no values give 0.
  if (F.AggregateKind == akCount) return PutWhole(C, No, Row, dtInteger, A.Count);
  // Without values the result is null. LIST is left to BuildGroupedRows, which writes BLOBs only
  // for the rows it keeps.
  if (A.Null || F.AggregateKind == akList) {
    if (F.AggregateKind != akList) C.SetField(No, Row, true, false, nullptr);
    return;
  }
  const uint8_t Type = F.ResultType;
  switch (F.AggregateKind) {
    case akSum:
    case akRunSum:
      if (IsWholeNumber(Type)) return PutWhole(C, No, Row, Type, A.Whole);
      if (Type == dtBcd) return PutMoney(C, No, Row, F.ResultScale, A.Money);
      return PutReal(C, No, Row, A.Real);
    case akAvg: {
      const int64_t N = A.Count;
      if (IsWholeNumber(Type)) {
        // Truncated toward zero; the sum is read back in the result's own width.
        int64_t Sum = static_cast<int64_t>(A.Whole);
        // The low 32 bits are taken as signed: a total of -7 over 2 values gives -3, and a total
        // beyond 32 bits wraps as the stored SUM would.
        if (Type != dtLargeInt) Sum = static_cast<int32_t>(static_cast<uint32_t>(A.Whole));
        return PutWhole(C, No, Row, Type, static_cast<uint64_t>(Sum / N));
      }
      if (Type == dtBcd) {
        const int Scale = std::min<int>(F.ResultScale, 4);
        // Unit is the smallest step of the result's scale in ten-thousandths. At scale 2 it is
        // 100: an average of 10.00 over 3 is 33333.33, which rounds to 333 steps, or 33300, and is
        // stored as 3.33.
        const long double Unit = std::pow(10.0L, 4 - Scale);
        const long double Q = std::round(static_cast<long double>(A.Money) / N / Unit) * Unit;
        return PutMoney(C, No, Row, F.ResultScale, static_cast<TCurrency>(Q));
      }
      return PutReal(C, No, Row, A.Real / static_cast<double>(N));
    }
    case akStdDev: {
      const double N = A.Count;
      if (F.SumFieldNo) PutReal(C, F.SumFieldNo, Row, A.Real);
      // Rounding may leave a hair below zero where the values are all equal.
      const double V = std::max(A.Squares - A.Real * A.Real / N, 0.0);
      // Sample deviation, dividing by N - 1. For 2, 4 and 6 the squares give 56 and the sum 12, so
      // V is 56 - 144 / 3 = 8 and the result is the root of 8 / 2, which is 2. A single value
      // gives 0 and avoids dividing by zero.
      return PutReal(C, No, Row, A.Count <= 1 ? 0.0 : std::sqrt(V / (N - 1)));
    }
    default: {
      // MIN and MAX: the zeroed buffer is longer than the value, so a text ends in a zero byte and
      // a conversion has room to work in place.
      std::vector<uint8_t> Buffer(std::max<std::size_t>(A.Value.size() + 1, 1024), 0);
      std::memcpy(Buffer.data(), A.Value.data(), A.Value.size());
      const TFieldDefinition& D = *C.GetFieldDefinition(No);
      if (A.Type != D.DataType &&
          !ConvertFieldValue(A.Type, static_cast<uint16_t>(A.Value.size()), F.SourceScale,
                             D.DataType, D.PhysicalSize, D.Scale, Buffer.data(), Buffer.size()))
        return C.SetField(No, Row, true, false, nullptr);
      return Put(C, No, Row, Buffer.data());
    }
  }
}

}  // namespace

// Turns the gathered groups into result rows. The order of steps matters: finish the aggregates,
// sort, run the running sums, evaluate expressions over them, test HAVING, apply the limits, then
// write. Returns false if the statement was cancelled.
bool TDataQuery::BuildGroupedRows(bool Cancelled) {
  TGroupState& G = *Grouping;
  TDataCursor& Result = *TargetCursor;
  struct TDone {
    TDataQuery& Q;
    // Frees all groups on return and on error alike, so the state cannot be used after this call.
    ~TDone() { Q.Grouping.reset(); }
  } Done{*this};
  // Without GROUP BY an empty input still yields one row, with counts of 0 and the other
  // aggregates null. With GROUP BY it yields none.
  if (G.Groups.empty() && OneGroupedRow) {
    G.Groups.push_back({std::vector<uint8_t>(Result.RecordSize, 0),
                        std::vector<TAccumulator>(G.Aggregates.size())});
    Result.SetDefaultValues(G.Groups.back().Row.data());
    // Beside aggregates only constants may stand: they need no row to be evaluated.
    if (ComputedColumns) FillComputedColumns(G.Groups.back().Row.data());
  }
  // Comes before the sort keys are built, because these are read from the finished rows.
  for (TGroup& Group : G.Groups)
    for (std::size_t I = 0; I < G.Aggregates.size(); ++I)
      FinishValue(Result, *G.Aggregates[I], Group.Values[I], Group.Row.data());
  // Result order is the primary index's: running sums and the row limits follow it.
  Result.SetIndexNumber(0);
  // Read only after the index was switched, as it is the key length of the active index.
  const uint32_t KeySize = Result.ActiveKeyLength;
  // All keys lie end to end in one buffer, built once, so that the sort need not rebuild them at
  // each comparison.
  std::vector<uint8_t> Keys(std::size_t(KeySize) * G.Groups.size());
  for (std::size_t I = 0; I < G.Groups.size(); ++I)
    Result.BuildKey(G.Groups[I].Row.data(), Keys.data() + I * KeySize);
  std::vector<uint32_t> Order(G.Groups.size());
  for (uint32_t I = 0; I < Order.size(); ++I) Order[I] = I;
  // Sorts positions instead of moving whole rows; groups with equal keys keep the order in which
  // they were first met.
  std::stable_sort(Order.begin(), Order.end(), [&](uint32_t A, uint32_t B) {
    return Result.CompareKeys(Keys.data() + A * KeySize, Keys.data() + B * KeySize, KeySize) < 0;
  });
  if (Cancelled) {
    // A cancelled statement keeps the groups built so far, unfinished.
    for (const uint32_t I : Order) Result.AppendRecord(G.Groups[I].Row.data(), false, false);
    return false;
  }
  if (RunSumPresent) {
    for (std::size_t I = 0; I < G.Aggregates.size(); ++I) {
      const TResultField& F = *G.Aggregates[I];
      if (F.AggregateKind != akRunSum) continue;
      // Carries the total from group to group in sorted order. Group sums of 5, null and 3 become
      // 5, 5 and 8; groups ahead of the first value stay null. Groups that HAVING or a limit drops
      // later are included.
      TAccumulator Total;
      for (const uint32_t K : Order) {
        const TAccumulator& A = G.Groups[K].Values[I];
        if (!A.Null) {
          Total.Null = false;
          Total.Whole += A.Whole;
          Total.Real += A.Real;
          Total.Money = static_cast<TCurrency>(static_cast<uint64_t>(Total.Money) +
                                               static_cast<uint64_t>(A.Money));
        }
        // Overwrites the group's own sum, which the first pass had stored in this field.
        FinishValue(Result, F, Total, G.Groups[K].Row.data());
      }
    }
  }
  std::vector<uint32_t> Kept;
  Kept.reserve(Order.size());
  for (const uint32_t K : Order) {
    uint8_t* Row = G.Groups[K].Row.data();
    for (auto& Item : ResultFields) {
      TResultField& F = *Item;
      if (!F.NestedAggregates) continue;
      TExpToken& E = *F.ExpressionTree;
      // Reads the aggregates from the finished group row through the column references set up by
      // BindToResultFields.
      EvaluateExpression(E, Row, &Result, TDataCursor::GetFieldValueForExpression, Locale);
      if (E.IsNull) {
        Result.SetField(F.ResultFieldNo, Row, true, false, nullptr);
        continue;
      }
      const TFieldDefinition& D = *Result.GetFieldDefinition(F.ResultFieldNo);
      CheckColumnHolds(F, E, D);
      std::vector<uint8_t> Buffer(1024, 0);
      // At most 512 bytes go into the zeroed buffer of 1024, which leaves a closing zero after
      // texts and room for the conversion.
      const std::size_t Length = std::min<std::size_t>(
          {static_cast<std::size_t>(std::max(E.DataSize(), 0)), 512, E.BufferSize()});
      std::memcpy(Buffer.data(), E.Value(), Length);
      // Amounts are converted even where the types agree, since the evaluator holds them as
      // currency and the field takes a TBcd.
      if ((E.DataType != D.DataType || D.DataType == dtBcd) &&
          !ConvertFieldValue(E.DataType, static_cast<uint16_t>(Length), E.Scale, D.DataType,
                             D.PhysicalSize, D.Scale, Buffer.data(), Buffer.size()))
        RaiseExecutionError("Internal error: type mismatch for column expression " + F.ItemText);
      Result.SetField(F.ResultFieldNo, Row, false, false, Buffer.data());
    }
    if (HavingCondition) {
      EvaluateExpression(*HavingCondition, Row, &Result, TDataCursor::GetFieldValueForExpression,
                         Locale);
      if (!exprvalues::TruthOf(*HavingCondition)) continue;
    }
    Kept.push_back(K);
  }
  // Limits count result rows, never input rows.
  std::size_t Limit = Kept.size();
  // A negative count means no limit, and the smaller limit wins: of 10 rows, a TopCount of 5 and a
  // MaxRowCount of 3 leave 3. With set operands present no limit is applied here.
  if (TopCount >= 0 && SetOperands.empty()) Limit = std::min<std::size_t>(Limit, TopCount);
  if (MaxRowCount >= 0 && SetOperands.empty()) Limit = std::min<std::size_t>(Limit, MaxRowCount);
  Kept.resize(Limit);
  for (const uint32_t K : Kept) {
    TGroup& Group = G.Groups[K];
    uint8_t* Row = Group.Row.data();
    struct TRelease {
      TDataCursor& C;
      // Releases the row's BLOBs at the end of each pass, after the record is appended, and also
      // on error. Exceptions are swallowed because one leaving a destructor during unwinding would
      // end the program.
      ~TRelease() {
        try {
          C.FreeAllBlobs();
        } catch (...) {
        }
      }
    } Release{Result};
    for (std::size_t I = 0; I < G.Aggregates.size(); ++I) {
      const TResultField& F = *G.Aggregates[I];
      const TAccumulator& A = Group.Values[I];
      if (F.AggregateKind != akList) continue;
      if (A.Null) {
        Result.SetField(F.ResultFieldNo, Row, true, false, nullptr);
        continue;
      }
      // Opened even for an empty text, in which case no bytes are written.
      Result.OpenBlob(F.ResultFieldNo, Row, TDataCursor::BlobWriteMode);
      if (!A.Text.empty())
        Result.PutBlob(F.ResultFieldNo, Row, false, 0, static_cast<uint32_t>(A.Text.size()),
                       A.Text.data());
    }
    Result.AppendRecord(Row, false, false);
  }
  return true;
}

// Produces the one row by the cheapest way that fits: a count taken from the filters, an ordinary
// scan through BuildRows, or a walk along ShortcutIndex for MIN and MAX.
bool TDataQuery::BuildSingleGroupedRow() {
  TDataCursor& Result = *TargetCursor;
  TSourceTable& Driver = *GetDriverTable();
  TDataCursor& Source = *Driver.Cursor;
  const TResultField& F = *ResultFields.front();
  std::vector<uint8_t> Row(Result.RecordSize, 0);
  Result.SetDefaultValues(Row.data());
  // Conditions that mention a column have to be tested on each row, which rules out counting by
  // filters alone.
  const bool RowConditions =
      std::any_of(RemainderConditions.begin(), RemainderConditions.end(),
                  [](const auto& R) { return ContainsColumnReference(R.get()); });
  std::vector<TFilter*> Deferred;
  // Takes the filters over from the member, so that a later BuildRows finds none waiting and this
  // method decides when they are activated.
  Deferred.swap(DeferredFilters);
  auto ActivateDeferred = [&] {
    for (TFilter* D : Deferred) Source.ActivateFilter(D);
    Deferred.clear();
  };
  if (F.CountStar && !RowConditions) {
    // The filters on the cursor already say how many rows qualify; one filter of an indexed
    // range is counted from the index without its bitmap.
    uint32_t Count = 0;
    // If the conditions already fail before any row is read, the count stays 0. CountFilterKeys is
    // tried only for a single filter; when it cannot answer, the filters are activated and the
    // cursor counts.
    if (RemaindersTrue(true) &&
        !(Deferred.size() == 1 && Source.CountFilterKeys(*Deferred.front(), Count))) {
      ActivateDeferred();
      Count = Source.GetRecordCount();
    }
    PutWhole(Result, F.ResultFieldNo, Row.data(), dtInteger, Count);
  } else if (F.CountStar) {
    // A condition on each row reads every candidate, as any aggregate's scan does: in runs,
    // not record by record along an index.
    ActivateDeferred();
    return BuildRows();
  } else {
    // From here the ordinary grouping methods do the work; only the choice and order of the source
    // rows differ.
    StartGrouping();
    if (RemaindersTrue(true)) {
      Source.SetIndexNumber(ShortcutIndex);
      // The walk ends at its first value: its one filter may be read without a bitmap.
      bool Ranged = false;
      TFilter* Tested = TakeFirstRowsFilter(Deferred, Source, Ranged);
      if (!Tested) ActivateDeferred();
      TRangeEnd RangeEnd{Source, Ranged};
      const bool Ascending = Source.GetIndexDefinition(ShortcutIndex).FieldFlag(1) == 0;
      // MIN starts at the front of an ascending index and at the back of a descending one; MAX
      // does the opposite.
      const bool Forward = (F.AggregateKind == akMin) == Ascending;
      if (Forward)
        Source.SetToBegin();
      else
        Source.SetToEnd();
      uint8_t* Record = Driver.RecordBuffer.data();
      while ((Forward ? Source.GetNextRecord(Record) : Source.GetPriorRecord(Record)) == 0) {
        ++SourceRowsRead;
        // This filter was not activated on the cursor, so it has to be tested on each record here.
        if (Tested) {
          EvaluateExpression(*Tested->Expression, Record, &Source,
                             TDataCursor::GetFieldValueForExpression, Source.GetLocaleID());
          if (!exprvalues::TruthOf(*Tested->Expression)) continue;
        }
        if (!RemaindersTrue(false)) continue;
        AccumulateRow();
        // MIN and MAX end at the first value: the index holds the others beyond it.
        if (!Grouping->Groups.front().Values.front().Null) break;
      }
    } else {
      ActivateDeferred();
    }
    // Put back before finishing, so that the source is not left on the shortcut's index.
    Source.SetIndexNumber(NaturalOrderIndex);
    return BuildGroupedRows(false);
  }
  // A limit of 0 drops the one row.
  if (MaxRowCount != 0) Result.AppendRecord(Row.data(), false, false);
  return true;
}

// Describes the grouping in the query plan, using the column numbers that CheckGroupBy resolved.
void TDataQuery::WriteGroupingPlan() {
  if (OneGroupedRow) {
    AddPlanLine("Result set will consist of one grouped row");
    AddPlanLine(nullptr);
    return;
  }
  AddPlanLine("Result set will consist of one or more grouped rows");
  AddPlanLine(nullptr);
  AddPlanLine("Result set will be grouped by the following column(s) using a temporary index:");
  AddPlanLine(nullptr);
  for (const auto& Item : GroupByList)
    AddPlanLine(ResultFields[Item->ColumnNumber - 1]->ResultName);
  AddPlanLine(nullptr);
  if (HavingCondition) {
    // Uses the saved text because the condition itself now names result columns in place of its
    // aggregate calls.
    AddExpressionPlan(
        HavingText,
        "will be applied to each grouped row in the result set after the result set is generated");
  }
}

}  // namespace peldan
