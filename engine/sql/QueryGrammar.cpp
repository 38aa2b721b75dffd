// The statement dispatcher: the kind from the leading keywords, the end-of-statement rule, table
// names, and the grammar of the transaction statements.
#include <algorithm>

#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

namespace {

constexpr std::string_view FirstKeywords =
    "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, "
    "IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT";

// Statements whose second keyword must be TABLE.
struct TTableKeyword {
  std::string_view Word;
  uint8_t Kind;
};
constexpr TTableKeyword TableStatements[] = {
    {"ALTER", 6},   {"EMPTY", 7},   {"OPTIMIZE", 8}, {"EXPORT", 9},  {"IMPORT", 10},
    {"VERIFY", 11}, {"REPAIR", 12}, {"UPGRADE", 13}, {"RENAME", 15},
};

std::string AsciiUpperCase(std::string S) {
  for (char& C : S)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return S;
}

}  // namespace

void TDataQuery::ParseStatement(TExpressionParser& L, TExpressionQuery* Parent) {
  if (ResultProduced) return;
  ParentQuery = dynamic_cast<TDataQuery*>(Parent);
  uint8_t Kind = 0;
  if (L.TokenIs('(')) {
    L.NextToken();
    L.MarkStatementStart();
    L.MarkClauseStart();
    Parenthesised = true;
    FStartLine = L.TokenLine();
    FStartColumn = L.TokenColumn();
    if (!L.IsKeyword("SELECT")) L.RaiseExpected("SELECT");
    Kind = 1;
  } else {
    L.MarkStatementStart();
    L.MarkClauseStart();
    FStartLine = L.TokenLine();
    FStartColumn = L.TokenColumn();
    if (L.IsKeyword("SELECT")) {
      Kind = 1;
    } else if (L.IsKeyword("INSERT")) {
      Kind = 2;
    } else if (L.IsKeyword("UPDATE")) {
      Kind = 3;
    } else if (L.IsKeyword("DELETE")) {
      Kind = 4;
    } else if (L.IsKeyword("CREATE")) {
      L.NextToken();
      if (L.IsKeyword("TABLE")) {
        Kind = 5;
      } else if (L.IsKeyword("INDEX")) {
        Kind = 16;
      } else if (L.IsKeyword("UNIQUE")) {
        Kind = 16;
        IndexUnique = true;
      } else if (L.IsKeyword("NOCASE")) {
        Kind = 16;
        IndexNoCase = true;
      } else {
        L.RaiseExpected("TABLE, INDEX, UNIQUE, or NOCASE");
      }
    } else if (L.IsKeyword("DROP")) {
      L.NextToken();
      if (L.IsKeyword("TABLE"))
        Kind = 14;
      else if (L.IsKeyword("INDEX"))
        Kind = 17;
      else
        L.RaiseExpected("TABLE or INDEX");
    } else if (L.IsKeyword("START")) {
      L.NextToken();
      if (!L.IsKeyword("TRANSACTION")) L.RaiseExpected("TRANSACTION");
      Kind = 18;
    } else if (L.IsKeyword("ROLLBACK")) {
      Kind = 19;
    } else if (L.IsKeyword("COMMIT")) {
      Kind = 20;
    } else {
      const auto* It = std::find_if(std::begin(TableStatements), std::end(TableStatements),
                                    [&](const TTableKeyword& K) { return L.IsKeyword(K.Word); });
      if (It == std::end(TableStatements)) L.RaiseExpected(FirstKeywords);
      L.NextToken();
      if (!L.IsKeyword("TABLE")) L.RaiseExpected("TABLE");
      Kind = It->Kind;
    }
  }
  StatementKind = Kind;
  L.NextToken();
  const std::string Source = AsciiUpperCase(L.ClauseText()) + " SQL statement";
  L.SourceName = Source;
  Verifier().SourceName = Source;

  switch (Kind) {
    case 5:
    case 6:
    case 14:
    case 15:
    case 16:
    case 17:
      ParseDefinitionStatement();
      break;
    case 18:
    case 19:
    case 20:
      ParseTransactionStatement();
      break;
    default:
      RaiseNotSupported();
  }
  Text = L.StatementText();
}

void TDataQuery::RaiseNotSupported() const {
  const TDataDirectory* D = Database();
  const std::string DatabaseName = D ? D->GetDatabaseName() : std::string();
  GetEngine().RaiseError(PELDAN_SQLPARSE,
                         TErrorArgs{.Database = DatabaseName,
                                    .Message = std::string(StatementKindName(StatementKind)) +
                                               " statements are not supported",
                                    .Line = static_cast<uint32_t>(FStartLine),
                                    .Column = static_cast<uint32_t>(FStartColumn)});
}

void TDataQuery::ParseEndOfStatement() {
  TExpressionParser& L = Lexer();
  // After ";" the rest of the text is never read.
  if (L.TokenIs(';') || L.TokenIs(tkEnd)) return;
  L.RaiseExpected("end of statement");
}

std::string TDataQuery::ParseTableName() {
  TExpressionParser& L = Lexer();
  if (!L.TokenIsName()) L.RaiseExpected("table name");
  std::string Name = L.TokenText();
  L.NextToken();
  if (L.TokenIs('\\')) {
    L.NextToken();
    if (!L.TokenIsName()) L.RaiseExpected("table name");
    Name += '\\';
    Name += L.TokenText();
    L.NextToken();
  }
  return Name;
}

void TDataQuery::ParseTransactionStatement() {
  TExpressionParser& L = Lexer();
  switch (StatementKind) {
    case 18:
      if (L.IsKeyword("WITH")) {
        if (TransactionTables)
          TransactionTables->clear();
        else
          TransactionTables = std::make_unique<std::vector<std::string>>();
        L.NextToken();
        TransactionTables->push_back(ParseTableName());
        while (L.SkipChar(',')) TransactionTables->push_back(ParseTableName());
      }
      break;
    case 19:
      if (L.IsKeyword("WORK")) L.NextToken();
      break;
    case 20:
      if (L.IsKeyword("WORK")) L.NextToken();
      if (L.IsKeyword("FLUSH")) {
        Flush = true;
        L.NextToken();
      }
      break;
    default:
      break;
  }
  ParseEndOfStatement();
}

void TDataQuery::PrepareQuery() {
  switch (StatementKind) {
    case 5:
    case 6:
    case 14:
    case 15:
    case 16:
    case 17:
      PrepareDefinitionStatement();
      break;
    case 18:
    case 19:
    case 20:
      // Transactions work on the statement's folder as it is; they need no right.
      break;
    default:
      CheckDatabaseRight(Database());
      RaiseNotSupported();
  }
}

}  // namespace peldan
