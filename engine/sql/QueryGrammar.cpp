// The statement dispatcher: the kind from the leading keywords, the end-of-statement rule, table
// names, and the grammar of the transaction statements.
#include <algorithm>

#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

// Used only as the text of the error raised when no leading keyword matches. Parsing does not
// consult it, so a new statement has to be added here as well as in ParseStatement or
// TableStatements.
constexpr std::string_view FirstKeywords =
    "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, "
    "IMPORT, VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT";

// Statements whose second keyword must be TABLE.
struct TTableKeyword {
  std::string_view Word;
  uint8_t Kind;
};
// CREATE and DROP are absent because other words than TABLE may follow them; ParseStatement tests
// those itself. The numbers are the kinds that the switches in parsing, preparing and executing
// select on, so they must stay equal to TStatementKind.
constexpr TTableKeyword TableStatements[] = {
    {"ALTER", 6},   {"EMPTY", 7},   {"OPTIMIZE", 8}, {"EXPORT", 9},  {"IMPORT", 10},
    {"VERIFY", 11}, {"REPAIR", 12}, {"UPGRADE", 13}, {"RENAME", 15},
};

// Changes a to z only, whatever the process locale, so a clause typed as "Select" is named
// "SELECT" in messages.
std::string AsciiUpperCase(std::string S) {
  for (char& C : S)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return S;
}

}  // namespace

// Works in a fixed order: find the kind from the leading keywords, name the statement for
// messages, let the kind's own parser read the rest, then keep the text. A query whose result is
// already produced is not read again.
void TDataQuery::ParseStatement(TExpressionParser& L, TExpressionQuery* Parent) {
  if (ResultProduced) return;
  // Null for a top statement and also for a parent that is not a TDataQuery. The restore at the
  // end therefore tests Parent, not ParentQuery.
  ParentQuery = dynamic_cast<TDataQuery*>(Parent);
  // A nested statement names itself in messages while it is read; the statement around it
  // takes back its name and its marks afterwards.
  const TExpressionParser::TMarks OuterMarks = L.GetMarks();
  const std::string OuterSource = L.SourceName;
  const std::string OuterVerifierSource = Verifier().SourceName;
  uint8_t Kind = 0;
  // The marks are set after the parenthesis is passed, so the statement's text and start position
  // begin at SELECT. Only a SELECT may stand in parentheses, and the closing one is not read in
  // this function.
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
      // UNIQUE and NOCASE decide the kind by themselves. The shared NextToken below steps over
      // them, so the definition parser starts at the word after UNIQUE or NOCASE, but after INDEX
      // in a plain CREATE INDEX.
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
      // Comes last, after the keywords with rules of their own. RaiseExpected must not return
      // here, since It would otherwise be dereferenced past the end of the table.
      const auto* It = std::find_if(std::begin(TableStatements), std::end(TableStatements),
                                    [&](const TTableKeyword& K) { return L.IsKeyword(K.Word); });
      if (It == std::end(TableStatements)) L.RaiseExpected(FirstKeywords);
      L.NextToken();
      if (!L.IsKeyword("TABLE")) L.RaiseExpected("TABLE");
      Kind = It->Kind;
    }
  }
  StatementKind = Kind;
  // Each branch above stops on the last keyword that decided the kind. This one step moves past
  // it, so for DROP TABLE T the definition parser starts at T.
  L.NextToken();
  const std::string Source = AsciiUpperCase(L.ClauseText()) + " SQL statement";
  // Lexer and verifier both raise errors, so both get the name; setting one alone would leave the
  // other naming the surrounding statement.
  L.SourceName = Source;
  Verifier().SourceName = Source;

  switch (Kind) {
    case 1:
      ParseSelect();
      break;
    case 2:
      ParseInsert();
      break;
    case 3:
      ParseUpdate();
      break;
    case 4:
      ParseDelete();
      break;
    case 5:
    case 6:
    case 14:
    case 15:
    case 16:
    case 17:
      ParseDefinitionStatement();
      break;
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
      ParseMaintenanceStatement();
      break;
    case 18:
    case 19:
    case 20:
      ParseTransactionStatement();
      break;
    default:
      // Guards the dispatch only: the branches above either set a kind from 1 to 20 or raise.
      RaiseNotSupported();
  }
  // Must be read before the outer marks come back, or the text would be measured from the
  // surrounding statement. The plan header prints it for sub-queries and set operands.
  Text = L.StatementText();
  // A top statement has nothing to give back, so its name stays on the lexer and verifier for
  // later messages.
  if (Parent) {
    L.SetMarks(OuterMarks);
    L.SourceName = OuterSource;
    Verifier().SourceName = OuterVerifierSource;
  }
}

bool TDataQuery::IsTopStatement() const {
  return FStatement->Query() == this;
}

// Makes Query the lexer's current query while it is read. The guard puts the old one back in its
// destructor, so the lexer does not keep pointing at Query when parsing raises.
void TDataQuery::ParseNested(TDataQuery& Query) {
  TExpressionParser& L = Lexer();
  TExpressionOwner* const Saved = L.CurrentQuery;
  struct TRestore {
    TExpressionOwner*& Slot;
    TExpressionOwner* Value;
    ~TRestore() { Slot = Value; }
  } Restore{L.CurrentQuery, Saved};
  L.CurrentQuery = &Query;
  Query.ParseStatement(L, this);
}

// Reports the position where the statement starts, not the current token, so it gives the same
// place during parsing and during preparation.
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

// Checks the current token without consuming it.
void TDataQuery::ParseEndOfStatement() {
  TExpressionParser& L = Lexer();
  // After ";" the rest of the text is never read.
  if (L.TokenIs(';') || L.TokenIs(tkEnd)) return;
  L.RaiseExpected("end of statement");
}

// Reads a name, or two names joined by a backslash. FNameText, FNameLine and FNameColumn describe
// the last part read: for Main\Orders the result is the whole text, but an error raised from these
// fields points at Orders.
std::string TDataQuery::ParseTableName() {
  TExpressionParser& L = Lexer();
  auto ReadName = [&] {
    if (!L.TokenIsName()) L.RaiseExpected("table name");
    FNameText = L.TokenRawText();
    FNameLine = L.TokenLine();
    FNameColumn = L.TokenColumn();
    std::string Name = L.TokenText();
    L.NextToken();
    return Name;
  };
  std::string Name = ReadName();
  if (L.TokenIs('\\')) {
    L.NextToken();
    Name += '\\';
    Name += ReadName();
  }
  return Name;
}

// ---- tokens

bool TDataQuery::SkipKeyword(std::string_view Word) {
  TExpressionParser& L = Lexer();
  if (!L.IsKeyword(Word)) return false;
  L.NextToken();
  return true;
}

// The mandatory counterpart of SkipKeyword: a different token raises an error instead of returning
// false.
void TDataQuery::MatchKeyword(std::string_view Word) {
  Lexer().ExpectKeyword(Word);
  Lexer().NextToken();
}

bool TDataQuery::IsAnyKeyword(std::initializer_list<std::string_view> Words) const {
  const TExpressionParser& L = Lexer();
  return std::any_of(Words.begin(), Words.end(),
                     [&](std::string_view W) { return L.IsKeyword(W); });
}

// Accepts values from 0 to Maximum inclusive and steps past the token. Callers pass the largest
// value their field can hold, so that narrowing the result loses nothing.
uint64_t TDataQuery::ParseInteger(uint64_t Maximum) {
  TExpressionParser& L = Lexer();
  if (!L.TokenIs(tkInteger)) L.RaiseExpected("Integer");
  // Digits only; a number past the field's width is refused rather than wrapped.
  uint64_t Value = 0;
  for (const char C : L.TokenRawText()) {
    if (C < '0' || C > '9') L.RaiseExpected("Integer");
    const uint64_t Digit = static_cast<uint64_t>(C - '0');
    // The first test keeps Value * 10 within Maximum, and so keeps the subtraction in the second
    // from wrapping. With Maximum 4294967295, after 429496729 a digit 5 is accepted and a 6
    // refused, because only 5 is left above 4294967290.
    if (Value > Maximum / 10 || Digit > Maximum - Value * 10) L.RaiseExpected("Integer");
    Value = Value * 10 + Digit;
  }
  L.NextToken();
  return Value;
}

std::string TDataQuery::ParseString() {
  TExpressionParser& L = Lexer();
  if (!L.TokenIsString()) L.RaiseExpected("String");
  std::string Text = L.TokenText();
  L.NextToken();
  return Text;
}

// For a token the lexer has already passed: the caller supplies the position and text it saved,
// such as the FName fields left by ParseTableName.
void TDataQuery::RaiseExpectedAt(int32_t Line, int32_t Column, std::string_view What,
                                 std::string_view Found) const {
  Verifier().RaiseErrorAt(
      Line, Column, "Expected " + std::string(What) + " but instead found " + std::string(Found));
}

void TDataQuery::ParseEncryption() {
  // The statement handle shows the password of any error at it as '***'.
  TExpressionParser& L = Lexer();
  // The caller leaves the lexer on the word before WITH; it is stepped over unchecked.
  L.NextToken();
  L.ExpectKeyword("WITH");
  L.NextToken();
  if (!L.TokenIsString()) L.RaiseExpected("String");
  Password = L.TokenText();
  // An empty password turns encryption off, while EncryptionGiven still records that the clause
  // was written. The two flags together tell "no encryption asked for" from "clause absent".
  Encrypted = !Password.empty();
  EncryptionGiven = true;
  L.NextToken();
}

void TDataQuery::ParseLocale() {
  TExpressionParser& L = Lexer();
  const TDataEngine& Engine = GetEngine();
  if (L.IsKeyword("CODE")) {
    L.NextToken();
    if (!L.TokenIs(tkInteger)) L.RaiseExpected("locale code");
    uint64_t Code = 0;
    for (const char C : L.TokenRawText()) {
      // Tested before multiplying, so Code cannot outgrow 64 bits. It can still end slightly above
      // 32 bits: 4294967299 passes this test digit by digit and is refused by the range check
      // after the loop.
      if (C < '0' || C > '9' || Code > 0xFFFFFFFFu / 10) L.RaiseExpected("locale code");
      Code = Code * 10 + static_cast<uint64_t>(C - '0');
    }
    if (Code > 0xFFFFFFFFu || !Engine.IsValidLocale(static_cast<uint32_t>(Code)))
      L.RaiseExpected("locale code");
    Locale = static_cast<uint32_t>(Code);
  } else {
    // The name is checked before GetLocaleID is asked, so an unknown constant is reported at its
    // own token.
    if (!L.TokenIsName() || !Engine.LocaleNameExists(L.TokenText()))
      L.RaiseExpected("locale constant");
    Locale = Engine.GetLocaleID(L.TokenText());
  }
  LocaleGiven = true;
  L.NextToken();
}

// The clause is optional and its order fixed: COMMIT INTERVAL n, then perhaps FLUSH, or COMMIT
// FLUSH alone. An INTERVAL written after FLUSH stays unread for the caller.
void TDataQuery::ParseCommitClause() {
  TExpressionParser& L = Lexer();
  if (!SkipKeyword("COMMIT")) return;
  if (SkipKeyword("INTERVAL")) {
    CommitInterval = static_cast<uint32_t>(ParseInteger(0xFFFFFFFFu));
    CommitIntervalGiven = true;
    if (SkipKeyword("FLUSH")) Flush = true;
  } else if (SkipKeyword("FLUSH")) {
    Flush = true;
  } else {
    L.RaiseExpected("INTERVAL and/or FLUSH");
  }
}

// Both words are optional but read in this order only; a NOJOINOPTIMIZE after JOINOPTIMIZECOSTS is
// left for the caller.
void TDataQuery::ParseJoinOptimizeClauses() {
  if (SkipKeyword("NOJOINOPTIMIZE")) NoJoinOptimize = true;
  if (SkipKeyword("JOINOPTIMIZECOSTS")) JoinOptimizeCosts = true;
}

// ---- table references

bool TDataQuery::TShortTextLess::operator()(const std::string& A, const std::string& B) const {
  // Names that CompareShortText finds equal count as one key in a container ordered by this.
  return CompareShortText(A, B) < 0;
}

// Takes its position from the current token, so it must be called before the table name is read.
// ParseNumber counts from 1 in reading order. SourceTables owns the object, and the returned
// pointer stays good when the vector grows.
TSourceTable* TDataQuery::NewSourceTable() {
  TExpressionParser& L = Lexer();
  auto T = std::make_unique<TSourceTable>(this);
  T->ParseNumber = static_cast<uint16_t>(SourceTables.size() + 1);
  T->Line = L.TokenLine();
  T->Column = L.TokenColumn();
  SourceTables.push_back(std::move(T));
  return SourceTables.back().get();
}

// Without AS, a name is taken as the correlation name unless it is in Stops. Words that may follow
// a table, EXCLUSIVE among them, must therefore be in the caller's list or they are swallowed as a
// name. After AS the list is not consulted.
void TDataQuery::ParseCorrelationName(TSourceTable& Table, TStopWords Stops) {
  TExpressionParser& L = Lexer();
  if (SkipKeyword("AS")) {
    if (!L.TokenIsName()) L.RaiseExpected("table correlation name");
    Table.SetCorrelationName(L.TokenText());
    L.NextToken();
  } else if (L.TokenIsName() && !IsAnyKeyword(Stops)) {
    Table.SetCorrelationName(L.TokenText());
    L.NextToken();
  }
  if (SkipKeyword("EXCLUSIVE")) Table.Exclusive = true;
}

void TDataQuery::RegisterCorrelation(TSourceTable& Table) {
  // Keys are cut to MaxNodeNameLength, so two names that differ only beyond it collide.
  // Registering the same table again is allowed; a clash is reported at the table registered
  // first.
  const auto [It, Added] =
      FCorrelations.try_emplace(Table.CorrelationName.substr(0, MaxNodeNameLength), &Table);
  if (!Added && It->second != &Table)
    Verifier().RaiseErrorAt(It->second->Line, It->second->Column,
                            "Duplicate table or table correlation name " + Table.CorrelationName);
}

// Searches SourceTables directly, so it also covers tables not yet entered in FCorrelations.
// ExceptTable lets a table be checked without clashing with itself.
void TDataQuery::CheckDuplicateCorrelation(std::string_view Name,
                                           const TSourceTable* ExceptTable) const {
  for (const auto& T : SourceTables)
    if (T.get() != ExceptTable && SameText(T->CorrelationName.substr(0, MaxNodeNameLength),
                                           Name.substr(0, MaxNodeNameLength)))
      Verifier().RaiseErrorAt(T->Line, T->Column,
                              "Duplicate table or table correlation name " + std::string(Name));
}

// Reads the comma-separated tables with their JOIN clauses. When UpdateTable is given, the first
// entry must name that same table again; it is matched with the existing object and adds no source
// table.
void TDataQuery::ParseTableList(TStopWords Stops, TSourceTable* UpdateTable) {
  TExpressionParser& L = Lexer();
  // Parentheses opened before entries close after JOIN clauses, across the whole list.
  int Open = 0;
  bool First = true;
  do {
    while (L.SkipChar('(')) ++Open;
    if (First && UpdateTable) {
      const std::string Name = ParseTableName();
      // A temporary that only puts the name through SetTableName, so that table names are compared
      // rather than the raw text. It never enters SourceTables and uses up no ParseNumber.
      TSourceTable Check(this);
      Check.SetTableName(Name);
      if (!SameText(Check.TableName, UpdateTable->TableName))
        RaiseExpectedAt(FNameLine, FNameColumn, "UPDATE table name", FNameText);
      const bool As = SkipKeyword("AS");
      // The correlation name may be left out here, but one that is written must be the one the
      // UPDATE table already has.
      if (As || (L.TokenIsName() && !IsAnyKeyword(Stops))) {
        if (!L.TokenIsName()) L.RaiseExpected("table correlation name");
        if (!SameText(L.TokenText(), UpdateTable->CorrelationName))
          L.RaiseExpected("UPDATE table correlation name");
        L.NextToken();
      }
      if (SkipKeyword("EXCLUSIVE")) UpdateTable->Exclusive = true;
      RegisterCorrelation(*UpdateTable);
    } else {
      TSourceTable* T = NewSourceTable();
      T->SetTableName(ParseTableName());
      ParseCorrelationName(*T, Stops);
      RegisterCorrelation(*T);
    }
    First = false;
    if (IsAnyKeyword({"JOIN", "INNER", "LEFT", "RIGHT"})) ParseJoinClauses(Open);
    if (!L.TokenIs(',')) break;
    L.NextToken();
    // A comma counts as a join too, even when no JOIN keyword appears.
    JoinsPresent = true;
  } while (true);
}

// Expects the lexer on JOIN, INNER, LEFT or RIGHT and reads clauses until none follows. Each adds
// a source table and a join expression. Open is shared with ParseTableList because a parenthesis
// opened before one entry may close after a later one.
void TDataQuery::ParseJoinClauses(int& Open) {
  TExpressionParser& L = Lexer();
  for (;;) {
    // 1 is an inner join, written JOIN or INNER JOIN; 2 is left and 3 right, each with an optional
    // OUTER.
    uint8_t Type = 1;
    if (SkipKeyword("INNER")) {
      L.ExpectKeyword("JOIN");
    } else if (SkipKeyword("LEFT")) {
      Type = 2;
      SkipKeyword("OUTER");
      L.ExpectKeyword("JOIN");
    } else if (SkipKeyword("RIGHT")) {
      Type = 3;
      SkipKeyword("OUTER");
      L.ExpectKeyword("JOIN");
    }
    L.NextToken();  // JOIN
    JoinsPresent = true;
    TSourceTable* T = NewSourceTable();
    T->SetTableName(ParseTableName());
    ParseCorrelationName(*T, {"EXCLUSIVE", "ON"});
    RegisterCorrelation(*T);
    L.ExpectKeyword("ON");
    L.NextToken();
    auto Join = std::make_unique<TJoinExpression>(this);
    Join->Table = T;
    Join->JoinType = Type;
    Join->Condition = L.ParseOrExpression(pfPredicates | pfParameters | pfQualified);
    JoinExpressions.push_back(std::move(Join));
    // Only parentheses opened in this list are closed. For ((A JOIN B ON x) JOIN C ON y) Open
    // starts at 2, falls to 1 after x and to 0 after y. At 0 a further parenthesis is left for
    // whoever opened it, such as a surrounding sub-query.
    while (Open > 0 && L.TokenIs(')')) {
      L.NextToken();
      --Open;
    }
    if (IsAnyKeyword({"JOIN", "INNER", "LEFT", "RIGHT"})) continue;
    if (L.IsKeyword("FULL")) L.RaiseInvalidExpression();
    // Once a JOIN has been read, every open parenthesis must be closed before a comma or the next
    // clause.
    if (Open > 0) L.RaiseExpectedChar(')');
    return;
  }
}

void TDataQuery::ParseTransactionStatement() {
  TExpressionParser& L = Lexer();
  switch (StatementKind) {
    case 18:
      if (L.IsKeyword("WITH")) {
        // The list exists only when WITH was written; execution passes a null pointer to
        // StartTransaction otherwise. An existing list is emptied first, so names from an earlier
        // parse do not stay in it.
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
        // Handed to the folder's Commit when the statement runs.
        Flush = true;
        L.NextToken();
      }
      break;
    default:
      break;
  }
  ParseEndOfStatement();
}

// Groups the kinds as ParseStatement does, so a new kind needs a case in both, and in
// ExecuteQuery.
void TDataQuery::PrepareQuery() {
  Lexer().CheckMemory();
  switch (StatementKind) {
    case 1:
      PrepareSelect();
      break;
    case 2:
      PrepareInsert();
      break;
    case 3:
    case 4:
      PrepareChange();
      break;
    case 5:
    case 6:
    case 14:
    case 15:
    case 16:
    case 17:
      PrepareDefinitionStatement();
      break;
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
      // Maintenance statements need nothing more prepared than the cursor on their table.
      OpenTargetCursor();
      break;
    case 18:
    case 19:
    case 20:
      // Transactions work on the statement's folder as it is; they need no right.
      break;
    default:
      // The right is checked first, so an error from that check comes before the one about the
      // unsupported statement.
      CheckDatabaseRight(Database());
      RaiseNotSupported();
  }
}

}  // namespace peldan
