// The grammar of EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR and UPGRADE TABLE. Names are
// only read here; the preparation opens the target and the executors resolve the rest.
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"

namespace peldan {

namespace {

constexpr uint8_t KindExport = 9;
constexpr uint8_t KindImport = 10;

void ParseTransferOptions(TDataQuery& Q) {
  TExpressionParser& L = Q.Lexer();
  if (Q.SkipKeyword("DELIMITER")) Q.Delimiter = Q.ParseCharacterConstant();
  if (Q.SkipKeyword("WITH")) {
    Q.MatchKeyword("HEADERS");
    Q.WithHeaders = true;
  }
  if (Q.SkipKeyword("COLUMNS")) {
    L.MatchChar('(');
    Q.ColumnList = std::make_unique<std::vector<std::string>>();
    do {
      if (!L.TokenIsName()) L.RaiseExpected("column name");
      // Refused here, at the first name too many, so that no file is touched for it.
      if (Q.ColumnList->size() == TDataQuery::MaxFieldDefinitions)
        Q.Verifier().RaiseErrorAt(L.TokenLine(), L.TokenColumn(),
                                  "Maximum number of columns (1024) exceeded");
      Q.ColumnList->push_back(L.TokenText());
      L.NextToken();
    } while (L.SkipChar(','));
    L.MatchChar(')');
  }
  if (Q.SkipKeyword("DATE")) {
    if (!L.TokenIsString()) L.RaiseExpected("date format string");
    Q.DateFormat = L.TokenText();
    L.NextToken();
  }
  if (Q.SkipKeyword("TIME")) {
    if (!L.TokenIsString()) L.RaiseExpected("time format string");
    Q.TimeFormat = L.TokenText();
    L.NextToken();
  }
  if (Q.SkipKeyword("DECIMAL")) Q.DecimalSeparator = Q.ParseCharacterConstant();
}

}  // namespace

char TDataQuery::ParseCharacterConstant() {
  auto Node = Lexer().ParsePrimary(0);
  Verifier().ExpectTextType(*Node, false);
  Verifier().ExpectConstantValue(*Node);
  const std::string_view Text = NodeText(*Node);
  // An empty text has no character: a zero byte as delimiter or decimal mark would write
  // files that read back wrong.
  if (Text.empty()) Verifier().RaiseExpectedAt(*Node, "character");
  return Text.front();
}

void TDataQuery::ParseMaintenanceStatement() {
  TExpressionParser& L = Lexer();
  if (SkipKeyword("IF")) {
    MatchKeyword("EXISTS");
    IfExists = true;
  }
  TargetTableName = ParseTableName();
  switch (StatementKind) {
    case 8:
      if (SkipKeyword("ON")) {
        if (!L.TokenIsName()) L.RaiseExpected("index name");
        IndexName = L.TokenText();
        L.NextToken();
      }
      if (SkipKeyword("NOBACKUP")) NoBackup = true;
      break;
    case KindExport:
    case KindImport:
      if (SkipKeyword("EXCLUSIVE")) Exclusive = true;
      MatchKeyword(StatementKind == KindExport ? "TO" : "FROM");
      // A name token only: a quoted string is no file name here.
      if (!L.TokenIsName()) L.RaiseExpected("file name");
      FileName = L.TokenText();
      L.NextToken();
      ParseTransferOptions(*this);
      break;
    case 12:
      if (SkipKeyword("FORCEINDEXREBUILD")) ForceIndexRebuild = true;
      break;
    default:
      break;
  }
  ParseEndOfStatement();
}

}  // namespace peldan
