// The SELECT statement: select items with their aggregates, FROM, WHERE, GROUP BY, HAVING,
// ORDER BY, the trailing clauses and the set operations.
#include <cstring>

#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/LocalQueryStatement.h"

namespace peldan {

namespace {

// Each clause admits its own set of constructs. WHERE takes no aggregates, and HAVING takes
// neither parameters nor sub-selects.
constexpr uint8_t SelectItemFlags = pfAggregates | pfStar | pfPredicates | pfQualified;
constexpr uint8_t WhereFlags = pfPredicates | pfParameters | pfSubSelect | pfQualified;
constexpr uint8_t HavingFlags = pfAggregates | pfPredicates | pfQualified;

// The range test relies on the order of the function codes: a code placed between fnSum and
// fnStdDev counts as an aggregate here. fnList is tested on its own.
bool IsAggregateCall(const TExpToken& Node) {
  return Node.Category == ecFunction &&
         ((Node.Code >= fnSum && Node.Code <= fnStdDev) || Node.Code == fnList);
}

// Trees come from the parser, which keeps them within MaxExpressionHeight; a deeper one (a
// later rewrite gone wrong) is refused rather than walked into the stack's end.
void CheckDepth(const TDataQuery& Query, const TExpToken& Node, int Depth) {
  if (Depth > MaxExpressionHeight)
    Query.Verifier().RaiseErrorAt(Node.Line, Node.Column, "Expression nested too deeply");
}

// Visits direct children only and skips null ones. Going deeper is up to the callback, which must
// also carry the depth.
template <class F>
void ForEachChild(TExpToken& Node, F&& Visit) {
  if (Node.Left) Visit(*Node.Left);
  if (Node.Right) Visit(*Node.Right);
  for (auto& A : Node.Arguments)
    if (A) Visit(*A);
}

// Answers true at the topmost aggregate without looking inside it. Once Found is set, the
// remaining siblings are not searched.
bool HoldsAggregate(const TDataQuery& Query, TExpToken& Node, int Depth) {
  CheckDepth(Query, Node, Depth);
  if (IsAggregateCall(Node)) return true;
  bool Found = false;
  ForEachChild(Node, [&](TExpToken& C) { Found = Found || HoldsAggregate(Query, C, Depth + 1); });
  return Found;
}

}  // namespace

void TDataQuery::ParseSelect() {
  TExpressionParser& L = Lexer();
  // SELECT @@IDENTITY is a whole statement: it has no select items and no FROM, so it goes
  // straight to the end of the statement.
  if (L.TokenIs('@')) {
    L.NextToken();
    L.MatchChar('@');
    L.ExpectKeyword("IDENTITY");
    L.NextToken();
    SelectIdentity = true;
    ParseEndOfStatement();
    return;
  }
  SkipKeyword("ALL");
  if (SkipKeyword("DISTINCT")) Distinct = true;
  do {
    ParseSelectItem();
  } while (L.SkipChar(','));
  // Must run before the hidden fields are appended, so that only written items are counted. The
  // tests single out a bare *: T.* has a table name, and COUNT(*) also ends up with column name
  // "*" but has a nonzero AggregateKind.
  if (ResultFields.size() == 1) {
    const TResultField& F = *ResultFields.front();
    SelectStar =
        !F.Expression && F.AggregateKind == 0 && F.ColumnName == "*" && F.TableName.empty();
  }
  // Aggregates lifted out of expressions go behind all the written items, which keep their
  // positions. ResultFields owns them and HiddenResultFields only points at them, so the pointer
  // is taken before the move empties Hidden.
  for (auto& Hidden : FPendingHidden) {
    HiddenResultFields.push_back(Hidden.get());
    ResultFields.push_back(std::move(Hidden));
  }
  FPendingHidden.clear();

  if (L.IsKeyword("INTO")) {
    if (!IsTopStatement()) L.RaiseInvalidExpression();
    L.NextToken();
    TargetTableName = ParseTableName();
  }
  L.ExpectKeyword("FROM");
  L.NextToken();
  // The two word lists differ only in COMMIT, which is passed just for the SELECT of an INSERT.
  if (Embedding == 1)
    ParseTableList({"EXCLUSIVE", "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER", "GROUP",
                    "HAVING", "TOP", "RANGE", "ENCRYPTED", "LOCALE", "NOJOINOPTIMIZE",
                    "JOINOPTIMIZECOSTS", "UNION", "INTERSECT", "EXCEPT", "COMMIT"});
  else
    ParseTableList({"EXCLUSIVE", "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER", "GROUP",
                    "HAVING", "TOP", "RANGE", "ENCRYPTED", "LOCALE", "NOJOINOPTIMIZE",
                    "JOINOPTIMIZECOSTS", "UNION", "INTERSECT", "EXCEPT"});

  if (SkipKeyword("WHERE")) {
    OptimisableConditionPresent = true;
    OptimisableCondition = L.ParseOrExpression(WhereFlags);
  }
  if (SkipKeyword("GROUP")) {
    MatchKeyword("BY");
    Grouped = true;
    do {
      GroupByList.push_back(std::make_unique<TGroupByField>(this));
      ParseGroupByItem(*GroupByList.back());
    } while (L.SkipChar(','));
  }
  if (SkipKeyword("HAVING")) {
    HavingPresent = true;
    HavingGiven = true;
    HavingCondition = L.ParseOrExpression(HavingFlags);
  }
  // A set operand leaves ORDER BY unread; the query that started the set reads it after the last
  // operand.
  if (!IsSetOperand()) ParseOrderBy();
  ParseTrailingClauses();
  if (Parenthesised) L.MatchChar(')');
  // An INSERT's SELECT ends where the INSERT goes on; operands belong to their statement.
  if (IsSetOperand() || Embedding == 1) return;
  // A written ORDER BY closes the query, so no set operation is looked for after it. The implicit
  // order of an IN sub-select does not count as written.
  if (!OrderByPresent || ImplicitOrderBy) ParseSetOperations();
  if (Embedding == 0) ParseEndOfStatement();
}

// Reads one item and sorts it into one of four cases: a column, as in A; an aggregate, as in
// SUM(A); an expression holding aggregates, as in SUM(A) + 1; or a plain expression, as in A + 1.
void TDataQuery::ParseSelectItem() {
  TExpressionParser& L = Lexer();
  ResultFields.push_back(std::make_unique<TResultField>(this));
  TResultField& R = *ResultFields.back();
  L.MarkClauseStart();
  R.ExpressionTree = L.ParseOrExpression(SelectItemFlags);
  // The text is taken before the alias is read, so it covers the expression alone.
  R.ItemText = L.ClauseText();
  // AS is optional: in SELECT A B FROM T, B is the alias. INTO and FROM are excluded because they
  // start the next clause.
  if (SkipKeyword("AS") || (L.TokenIsName() && !IsAnyKeyword({"INTO", "FROM"}))) {
    R.AliasNode = L.ParsePrimary(pfQualified);
    Verifier().ExpectColumnName(*R.AliasNode);
  }
  TExpToken& E = *R.ExpressionTree;
  if (E.Category == ecColumn) {
    R.Expression = false;
    R.TableName = E.TableName;
    R.ColumnName = E.Name;
    if (!R.AliasNode && E.Name != "*") R.ResultName = E.Name;
  } else if (IsAggregateCall(E)) {
    SetupAggregateField(R, R.ItemText);
  } else if (HoldsAggregate(*this, E, 1)) {
    ExtractAggregates(E);
    R.Expression = true;
    R.NestedAggregates = true;
    ComputedColumns = true;
    NestedAggregates = true;
  } else {
    R.Expression = true;
    ComputedColumns = true;
  }
  // Comes last so that the alias wins: SetupAggregateField clears ResultName for an aggregate over
  // a column.
  if (R.AliasNode) {
    R.ResultName = R.AliasNode->Name;
    R.AutomaticName = false;
  }
}

// Also serves ORDER BY. An item is either a column name or a constant giving a column position,
// and ColumnNumber is set only for the latter.
void TDataQuery::ParseGroupByItem(TGroupByField& Item) {
  TExpressionParser& L = Lexer();
  L.MarkClauseStart();
  Item.ItemNode = L.ParsePrimary(pfQualified);
  Item.ItemText = L.ClauseText();
  const TExpToken& N = *Item.ItemNode;
  Verifier().ExpectColumnOrConstant(N);
  if (N.Category == ecColumn) {
    Item.TableName = N.TableName;
    Item.ColumnName = N.Name;
    return;
  }
  Verifier().ExpectIntegerType(N, false);
  // A number past the widest column position names no column; it must not wrap into one.
  const long double Number = NumericFromValue(N.DataType, N.Value());
  // Without the limit, 70000 would wrap to 4464 and might pick a real column. Negative numbers are
  // sent to 65535 as well.
  Item.ColumnNumber = Number < 0 || Number > 65535 ? 65535 : static_cast<uint16_t>(Number);
}

void TDataQuery::ParseOrderBy() {
  TExpressionParser& L = Lexer();
  if (SkipKeyword("ORDER")) {
    MatchKeyword("BY");
    OrderByPresent = true;
    ImplicitOrderBy = false;
    OrderByNoCase = false;
    // Drops the implicit item, if there is one, when a written ORDER BY follows the set operands.
    OrderByList.clear();
    do {
      OrderByList.push_back(std::make_unique<TOrderByField>(this));
      TOrderByField& Item = *OrderByList.back();
      ParseGroupByItem(Item);
      if (SkipKeyword("ASC") || SkipKeyword("ASCENDING")) {
        Item.Descending = false;
      } else if (SkipKeyword("DESC") || SkipKeyword("DESCENDING")) {
        Item.Descending = true;
      }
    } while (L.SkipChar(','));
    // NOCASE stands once after the last item and applies to the whole list.
    if (SkipKeyword("NOCASE")) OrderByNoCase = true;
    return;
  }
  // An IN sub-select is read in the order of its first column.
  if (Embedding != 2 || OrderByPresent) return;
  OrderByPresent = true;
  ImplicitOrderBy = true;
  OrderByNoCase = false;
  auto Item = std::make_unique<TOrderByField>(this);
  Item->ItemText = "1";
  Item->ColumnNumber = 1;
  // Builds by hand the node that a written ORDER BY 1 would supply. The data size is set before
  // the four value bytes are copied in.
  auto One = std::make_unique<TExpToken>();
  One->Text = "1";
  One->Category = ecConstant;
  One->DataType = dtInteger;
  One->Owner = this;
  One->SetDataSize(4);
  const int32_t Value = 1;
  std::memcpy(One->Value(), &Value, sizeof Value);
  Item->ItemNode = std::move(One);
  OrderByList.push_back(std::move(Item));
}

// Each clause is optional, but the order is fixed: TOP after LOCALE is not picked up here.
void TDataQuery::ParseTrailingClauses() {
  TExpressionParser& L = Lexer();
  if (SkipKeyword("TOP")) TopCount = static_cast<int32_t>(ParseInteger(2147483647));
  if (SkipKeyword("LOCALE")) ParseLocale();
  if (L.IsKeyword("ENCRYPTED")) ParseEncryption();
  ParseJoinOptimizeClauses();
}

// Operands are parsed in a loop, each as its own query attached to this one. ALL adds one to the
// kind, so UNION is 1 and UNION ALL is 2; DISTINCT is accepted and changes nothing.
void TDataQuery::ParseSetOperations() {
  TExpressionParser& L = Lexer();
  bool Read = false;
  for (;;) {
    uint8_t Kind;
    if (L.IsKeyword("UNION"))
      Kind = 1;
    else if (L.IsKeyword("INTERSECT"))
      Kind = 3;
    else if (L.IsKeyword("EXCEPT"))
      Kind = 5;
    else
      break;
    L.NextToken();
    if (SkipKeyword("ALL"))
      ++Kind;
    else
      SkipKeyword("DISTINCT");
    auto Operand = std::make_unique<TDataQuery>(FStatement);
    Operand->LiveResultRequested = true;
    Operand->SetOperationKind = Kind;
    // The reference is taken first because the move leaves Operand empty.
    TDataQuery& Q = *Operand;
    AddSetOperand(std::move(Operand));
    ParseNested(Q);
    Read = true;
  }
  // With no operand, the order and trailing clauses have already been read by ParseSelect.
  if (!Read) return;
  // What follows the last operand belongs to the combined result.
  ParseOrderBy();
  ParseTrailingClauses();
}

// ---- aggregate select items

void TDataQuery::SetupAggregateField(TResultField& Field, const std::string& Text) {
  TExpToken& Call = *Field.ExpressionTree;
  TExpToken* First = Call.GetArgument(0);
  // Refuses SUM(MAX(A)). The search starts at depth 2 because the call itself is level 1.
  if (First && HoldsAggregate(*this, *First, 2))
    Verifier().RaiseErrorAt(Call.Line, Call.Column, "Invalid nesting of aggregate functions");
  switch (Call.Code) {
    case fnSum:
      Field.AggregateKind = 1;
      break;
    case fnRunSum:
      Field.AggregateKind = 2;
      RunSumPresent = true;
      break;
    case fnMin:
      Field.AggregateKind = 3;
      break;
    case fnMax:
      Field.AggregateKind = 4;
      break;
    case fnAvg:
      Field.AggregateKind = 5;
      AvgPresent = true;
      break;
    case fnStdDev:
      Field.AggregateKind = 6;
      StdDevPresent = true;
      break;
    case fnCount:
      Field.AggregateKind = 8;
      break;
    default:
      Field.AggregateKind = 9;
      break;
  }
  AggregatesPresent = true;
  if (Call.Code == fnList) {
    // The separator of a list is worked out once, during parsing, with no row at hand. Verifying
    // and evaluating a clone leaves the parsed argument as it was.
    if (TExpToken* Separator = Call.GetArgument(1)) {
      if (ContainsColumnReference(Separator)) Verifier().ExpectConstantValue(*Separator);
      auto Value = CloneExpression(Separator);
      Verifier().Verify(*Value, false, true);
      Verifier().ExpectTextType(*Value, true);
      EvaluateExpression(*Value, nullptr, nullptr, nullptr, Locale);
      Field.ListSeparator = std::string(NodeText(*Value));
    }
  }
  Field.ItemText = Text;
  // SUM(A) is recorded as a column reference, while SUM(A * 2) counts as a computed column. A call
  // without arguments also takes the second path.
  if (First && First->Category == ecColumn) {
    Field.Expression = false;
    Field.TableName = First->TableName;
    Field.ColumnName = First->Name;
    Field.CountStar = Call.Code == fnCount && First->Name == "*";
    Field.ResultName.clear();
  } else {
    Field.Expression = true;
    ComputedColumns = true;
  }
}

// Gives each aggregate inside the expression a hidden field of its own. SUM(A) / COUNT(*) yields
// two, and the outer tree reaches their results through LinkNode.
void TDataQuery::ExtractAggregates(TExpToken& Expression) {
  struct TWalk {
    TDataQuery& Q;
    void operator()(TExpToken& Node, int Depth) {
      CheckDepth(Q, Node, Depth);
      if (IsAggregateCall(Node)) {
        auto Hidden = std::make_unique<TResultField>(&Q);
        Hidden->Hidden = true;
        Hidden->ExpressionTree = CloneExpression(&Node);
        Q.SetupAggregateField(*Hidden, ExpressionToText(&Node));
        // Points into the clone owned by the hidden field, so that field must live as long as this
        // expression is used. Moving the field's unique_ptr does not change the node's address.
        Node.LinkNode = Hidden->ExpressionTree.get();
        Q.FPendingHidden.push_back(std::move(Hidden));
        // Stopping here keeps the columns inside the aggregate from the check below: SUM(A) + 1
        // passes, but SUM(A) + B is refused at B.
        return;
      }
      if (Node.Category == ecColumn)
        Q.Verifier().RaiseErrorAt(Node.Line, Node.Column,
                                  "Invalid use of non-aggregated column in expression");
      ForEachChild(Node, [&](TExpToken& C) { (*this)(C, Depth + 1); });
    }
  };
  TWalk{*this}(Expression, 1);
}

}  // namespace peldan
