// The INSERT, UPDATE and DELETE statements. The changed table is always the first source table.
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"

namespace peldan {

namespace {

// VALUES gets neither pfQualified nor pfSubSelect, SET values add pfQualified, and of these three
// sets only WHERE passes pfSubSelect.
constexpr uint8_t InsertValueFlags = pfPredicates | pfParameters;
constexpr uint8_t UpdateValueFlags = pfPredicates | pfParameters | pfQualified;
constexpr uint8_t WhereFlags = pfPredicates | pfParameters | pfSubSelect | pfQualified;

}  // namespace

// Marks the clause start before reading, so that ClauseText returns the text of this one column.
// ParsePrimary stops before an "=", which ParseUpdate then matches itself.
void TDataQuery::ParseUpdateColumn() {
  TExpressionParser& L = Lexer();
  L.MarkClauseStart();
  auto Node = L.ParsePrimary(pfQualified);
  Verifier().ExpectColumnName(*Node);
  auto Field = std::make_unique<TUpdateField>(this);
  Field->ItemText = L.ClauseText();
  Field->TableName = Node->TableName;
  Field->ColumnName = Node->Name;
  // Moved last, because the lines above still read the names through Node.
  Field->ColumnNode = std::move(Node);
  UpdateColumns.push_back(std::move(Field));
}

// Appends one entry per call. ParseUpdate calls it straight after ParseUpdateColumn, so columns
// and values pair by index: SET a = 1, b = 2 puts b and 2 both at index 1.
void TDataQuery::ParseValue(uint8_t Flags) {
  TExpressionParser& L = Lexer();
  Values.push_back(std::make_unique<TUpdateValue>(this));
  TUpdateValue& V = *Values.back();
  L.MarkClauseStart();
  V.ValueExpression = L.ParseOrExpression(Flags);
  V.ItemText = L.ClauseText();
}

void TDataQuery::ParseInsert() {
  TExpressionParser& L = Lexer();
  LiveResultRequested = true;
  MatchKeyword("INTO");
  TSourceTable* T = NewSourceTable();
  T->SetTableName(ParseTableName());
  // The words that may follow the table are passed along so that none of them is taken for its
  // correlation name.
  ParseCorrelationName(*T, {"EXCLUSIVE", "VALUES", "SELECT"});

  // All columns in table order, named "*" at the table's name.
  auto AllColumns = [&] {
    auto Field = std::make_unique<TUpdateField>(this);
    Field->ColumnName = "*";
    Field->ItemText = "*";
    auto Node = std::make_unique<TExpToken>();
    Node->Category = ecColumn;
    Node->Name = "*";
    Node->Text = "*";
    Node->Line = FNameLine;
    Node->Column = FNameColumn;
    Node->Owner = this;
    Field->ColumnNode = std::move(Node);
    UpdateColumns.push_back(std::move(Field));
  };
  bool SelectInParentheses = false;
  // An opening parenthesis starts either a column list or a SELECT, and the next keyword decides.
  // For a SELECT the parenthesis stays open until the nested query has been read.
  if (L.SkipChar('(')) {
    if (L.IsKeyword("SELECT")) {
      AllColumns();
      SelectInParentheses = true;
    } else {
      do {
        ParseUpdateColumn();
      } while (L.SkipChar(','));
      L.MatchChar(')');
    }
  } else {
    AllColumns();
  }

  if (!SelectInParentheses && SkipKeyword("VALUES")) {
    L.MatchChar('(');
    do {
      ParseValue(InsertValueFlags);
    } while (L.SkipChar(','));
    L.MatchChar(')');
  } else if (L.IsKeyword("SELECT")) {
    auto Select = std::make_unique<TDataQuery>(FStatement);
    Select->LiveResultRequested = true;
    // This mark is how BuildInsertSelectValues finds the query among the SubQueries. Values stays
    // empty until that method fills it from the result fields.
    Select->Embedding = 1;
    // Taken before the move: the object keeps its address when SubQueries takes ownership, so Q
    // remains usable.
    TDataQuery& Q = *Select;
    AddSubQuery(std::move(Select));
    ParseNested(Q);
    if (SelectInParentheses) L.MatchChar(')');
  } else {
    L.RaiseExpected("VALUES or SELECT");
  }
  ParseCommitClause();
  ParseEndOfStatement();
}

void TDataQuery::ParseUpdate() {
  TExpressionParser& L = Lexer();
  LiveResultRequested = true;
  if (!L.TokenIsName()) L.RaiseExpected("table name");
  TSourceTable* T = NewSourceTable();
  T->SetTableName(ParseTableName());
  ParseCorrelationName(*T, {"EXCLUSIVE", "SET"});
  MatchKeyword("SET");
  do {
    ParseUpdateColumn();
    L.MatchChar('=');
    ParseValue(UpdateValueFlags);
  } while (L.SkipChar(','));
  // The target is already in place when FROM adds its tables, so it keeps the first position.
  if (SkipKeyword("FROM"))
    ParseTableList({"EXCLUSIVE", "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "COMMIT",
                    "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS"},
                   T);
  if (SkipKeyword("WHERE")) {
    OptimisableConditionPresent = true;
    // Kept here as one tree; PrepareChange verifies it and then has it split.
    OptimisableCondition = L.ParseOrExpression(WhereFlags);
  }
  ParseCommitClause();
  ParseJoinOptimizeClauses();
  ParseEndOfStatement();
}

// Creates no target of its own: the first table of the FROM list is the one changed, and any
// others serve the joins. UpdateColumns and Values stay empty.
void TDataQuery::ParseDelete() {
  TExpressionParser& L = Lexer();
  LiveResultRequested = true;
  MatchKeyword("FROM");
  ParseTableList({"EXCLUSIVE", "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "COMMIT",
                  "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS"});
  if (SkipKeyword("WHERE")) {
    OptimisableConditionPresent = true;
    OptimisableCondition = L.ParseOrExpression(WhereFlags);
  }
  ParseCommitClause();
  ParseJoinOptimizeClauses();
  ParseEndOfStatement();
}

}  // namespace peldan
