// The grammar of CREATE TABLE, ALTER TABLE, CREATE INDEX, DROP TABLE, RENAME TABLE and DROP
// INDEX. Names are only read here; the preparation resolves them.
#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/expr/CharStep.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/sql/DataQuery.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

namespace {

// The current integer token when it fits the field it goes into; a value that would wrap is
// refused at the token, the same way as a token that is no integer. The token stays current.
int64_t ReadIntegerToken(TExpressionParser& L, int64_t Min, int64_t Max) {
  // The checks below count on RaiseExpected not returning; nothing after a failed one could cope
  // with a bad token.
  if (!L.TokenIs(tkInteger)) L.RaiseExpected("Integer");
  int64_t Value = 0;
  for (const char C : L.TokenRawText()) {
    const int64_t Digit = C - '0';
    // The limit is tested before the multiplication, so Value can never overflow. With Max 255,
    // "255" reaches 25 and then 25 > (255 - 5) / 10 = 25 is false, so it passes; "256" gives 25 >
    // 24 and is refused.
    if (Digit < 0 || Digit > 9 || Value > (Max - Digit) / 10) L.RaiseExpected("Integer");
    Value = Value * 10 + Digit;
  }
  if (Value < Min) L.RaiseExpected("Integer");
  return Value;
}

bool ParseIfExists(TDataQuery& Q) {
  // Once IF has been read there is no way back: EXISTS has to follow. Without IF no token is
  // consumed.
  if (!Q.SkipKeyword("IF")) return false;
  Q.MatchKeyword("EXISTS");
  return true;
}

bool ParseIfNotExists(TDataQuery& Q) {
  if (!Q.SkipKeyword("IF")) return false;
  Q.MatchKeyword("NOT");
  Q.MatchKeyword("EXISTS");
  return true;
}

// DEFAULT, MIN and MAX values: a few words, a string, a number, or a sign and one token.
std::string ParseDefaultValue(TDataQuery& Q, std::string_view Error) {
  TExpressionParser& L = Q.Lexer();
  // The value is kept as text and not compared with the column's type here. MIN and MAX come
  // through the same path, so they take the same words as DEFAULT.
  if (Q.IsAnyKeyword(
          {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_GUID", "TRUE", "FALSE"}) ||
      L.TokenIs(tkString) || L.TokenIs(tkInteger) || L.TokenIs(tkReal)) {
    std::string Text = L.TokenText();
    L.NextToken();
    return Text;
  }
  if (L.TokenIs('-') || L.TokenIs('+')) {
    // The kind of a one-character token is the character itself. Sign and value are joined without
    // a gap, so "- 5" is stored as "-5".
    std::string Text(1, static_cast<char>(L.TokenKind()));
    L.NextToken();
    if (L.TokenIs(tkEnd)) L.RaiseExpected(Error);
    Text += L.TokenText();
    L.NextToken();
    return Text;
  }
  L.RaiseExpected(Error);
}

// Both options may be absent, but their order is fixed: a COMPRESS after NOKEYSTATS stays unread,
// and the caller's check for what follows meets it.
void ParseIndexOptions(TExpressionParser& L, TCreateIndex& Index) {
  if (L.IsKeyword("COMPRESS")) {
    L.NextToken();
    if (L.IsKeyword("FULL"))
      Index.KeyCompression = 3;
    else if (L.IsKeyword("DUPBYTE"))
      Index.KeyCompression = 1;
    else if (L.IsKeyword("TRAILBYTE"))
      Index.KeyCompression = 2;
    else if (L.IsKeyword("NONE"))
      Index.KeyCompression = 0;
    else
      L.RaiseExpected("FULL, DUPBYTE, TRAILBYTE, or NONE");
    L.NextToken();
  }
  if (L.IsKeyword("NOKEYSTATS")) {
    Index.NoKeyStats = true;
    L.NextToken();
  }
}

void SkipConstraintName(TExpressionParser& L) {
  if (!L.IsKeyword("CONSTRAINT")) return;
  L.NextToken();
  // Whatever the name is, it is not kept.
  if (!L.TokenIs(tkEnd)) L.NextToken();
}

// Takes the position of the current token, so it has to be called before that token is consumed.
void SetIndexPosition(TExpressionParser& L, TCreateIndex& Index) {
  Index.Line = L.TokenLine();
  Index.Column = L.TokenColumn();
}

}  // namespace

// ---- items shared by the statements

void TDataQuery::ParseIndexColumn(TCreateIndex& Index) {
  TExpressionParser& L = Lexer();
  auto Field = std::make_unique<TCreateIndexField>(this);
  // The raw text is taken now because ParsePrimary moves past the token.
  Field->ItemText = L.TokenRawText();
  auto Node = L.ParsePrimary(0);
  if (L.IsKeyword("ASC") || L.IsKeyword("ASCENDING")) {
    L.NextToken();
  } else if (L.IsKeyword("DESC") || L.IsKeyword("DESCENDING")) {
    Field->Descending = true;
    L.NextToken();
  }
  // Any primary expression is parsed first and only then held to be a column name. The name is
  // copied out before the node is moved into the field.
  Verifier().ExpectColumnName(*Node);
  Field->ColumnName = Node->Name;
  Field->ColumnNode = std::move(Node);
  Index.Fields.push_back(std::move(Field));
}

namespace {

void ParseIndexColumns(TDataQuery& Q, TCreateIndex& Index) {
  TExpressionParser& L = Q.Lexer();
  L.MatchChar('(');
  // Empty parentheses are accepted and leave the index without fields.
  if (L.SkipChar(')')) return;
  Q.ParseIndexColumn(Index);
  while (L.SkipChar(',')) Q.ParseIndexColumn(Index);
  L.MatchChar(')');
}

// [CONSTRAINT name] [UNIQUE] [NOCASE] PRIMARY KEY (columns) [COMPRESS ...] [NOKEYSTATS]
void ParsePrimaryKey(TDataQuery& Q, TCreateIndex& Index) {
  TExpressionParser& L = Q.Lexer();
  SkipConstraintName(L);
  // UNIQUE is read only before NOCASE. In the other order MatchKeyword finds UNIQUE where PRIMARY
  // must stand.
  if (L.IsKeyword("UNIQUE")) {
    Index.Unique = true;
    L.NextToken();
  }
  if (L.IsKeyword("NOCASE")) {
    Index.NoCase = true;
    L.NextToken();
  }
  Q.MatchKeyword("PRIMARY");
  Q.MatchKeyword("KEY");
  ParseIndexColumns(Q, Index);
  ParseIndexOptions(L, Index);
}

}  // namespace

// Reads a name and, if there is one, a type. ALTER calls it twice on the same field when a
// REDEFINE renames the column; the presence of NameNode tells the second call from the first.
void TDataQuery::ParseColumnName(TCreateField& Field, bool TypeRequired) {
  TExpressionParser& L = Lexer();
  auto Node = L.ParsePrimary(0);
  Verifier().ExpectColumnName(*Node);
  // A second name of a REDEFINE is the new one.
  if (Field.NameNode) {
    Field.NewName = Node->Name;
    Field.NewNameNode = std::move(Node);
  } else {
    Field.Name = Node->Name;
    Field.NameNode = std::move(Node);
  }
  TExpToken Type;
  // With no type present the field's type, size and scale stay as they were, which is how a
  // REDEFINE can leave the type unstated.
  if (!L.ParseDataType(Type, 0, !TypeRequired)) return;
  Verifier().SetFunctionResultSize(Type);
  Field.DataType = Type.DataType;
  Field.SubType = Type.SubType;
  // Size and scale are cleared first, so a type read by a second call keeps nothing of the type
  // before it.
  Field.Size = 0;
  Field.Scale = 0;
  switch (Type.DataType) {
    case dtString:
      // The data size of a string is one more than the column length, so 21 becomes a Size of 20.
      // Byte columns have no such extra and keep the full size.
      Field.Size = static_cast<uint16_t>(Type.DataSize() - 1);
      break;
    case dtBytes:
    case dtVarBytes:
      Field.Size = static_cast<uint16_t>(Type.DataSize());
      break;
    case dtBcd:
      Field.Scale = Type.Scale;
      break;
    default:
      break;
  }
}

// The attributes are read in one fixed order, each at most once, and an attribute out of order
// stays unread. In CREATE TABLE "DEFAULT 0 NOT NULL" stops at NOT, the column loop ends there, and
// the statement fails on the missing ")".
void TDataQuery::ParseColumnAttributes(TCreateField& Field) {
  TDataQuery& Q = *this;
  TExpressionParser& L = Lexer();
  if (L.IsKeyword("DESCRIPTION")) {
    L.NextToken();
    Field.Description = L.TokenText();
    // The Given flags tell an attribute that was written from one left out. NULLABLE, for one,
    // sets Required to false yet RequiredGiven to true.
    Field.DescriptionGiven = true;
    if (!L.TokenIs(tkEnd)) L.NextToken();
  }
  if (L.IsKeyword("NOT")) {
    L.NextToken();
    Q.MatchKeyword("NULL");
    Field.Required = true;
    Field.RequiredGiven = true;
  } else if (L.IsKeyword("NULLABLE")) {
    L.NextToken();
    Field.Required = false;
    Field.RequiredGiven = true;
  }
  // A column of an ALTER item keeps its new name for the index it gets.
  const std::string& ColumnName = Field.NewName.empty() ? Field.Name : Field.NewName;
  // Turns a PRIMARY KEY or UNIQUE on a column into a one-column index definition, next to those
  // from table-level clauses. A primary one has no name and follows the item's ADD or REDEFINE; a
  // unique one is named after the column.
  auto ColumnIndex = [&](bool Primary) {
    auto Index = std::make_unique<TCreateIndex>(this);
    SetIndexPosition(L, *Index);
    // This is a plain pointer to the field. It stays valid as more columns are added because the
    // callers put the field into ColumnDefinitions, which holds it by unique_ptr, before they
    // parse its attributes.
    Index->ColumnItem = &Field;
    if (Primary) {
      Index->Add = Field.Add;
      Index->Redefine = Field.Redefine;
    } else {
      Index->Name = ColumnName;
      Index->Unique = true;
    }
    auto Column = std::make_unique<TCreateIndexField>(this);
    Column->ColumnName = ColumnName;
    Column->ItemText = ColumnName;
    // The node must match ColumnName, so the new name's node wins when there is one. It is copied
    // because the field keeps its own.
    const TExpToken* NameNode = Field.NewNameNode ? Field.NewNameNode.get() : Field.NameNode.get();
    if (NameNode) {
      Column->ColumnNode = std::make_unique<TExpToken>();
      Column->ColumnNode->Assign(*NameNode);
    }
    Index->Fields.push_back(std::move(Column));
    IndexDefinitions.push_back(std::move(Index));
  };
  if (L.IsKeyword("PRIMARY")) {
    // The index is made before the keyword is consumed, so that its position is that of PRIMARY;
    // UNIQUE below works the same way.
    ColumnIndex(true);
    L.NextToken();
    Q.MatchKeyword("KEY");
  } else if (L.IsKeyword("UNIQUE")) {
    ColumnIndex(false);
    L.NextToken();
  }
  if (L.IsKeyword("DEFAULT")) {
    L.NextToken();
    Field.Default = ParseDefaultValue(*this, "default expression");
    Field.DefaultGiven = true;
  }
  if (L.IsKeyword("MIN") || L.IsKeyword("MINIMUM")) {
    L.NextToken();
    Field.Minimum = ParseDefaultValue(*this, "minimum expression");
    Field.MinimumGiven = true;
  }
  if (L.IsKeyword("MAX") || L.IsKeyword("MAXIMUM")) {
    L.NextToken();
    Field.Maximum = ParseDefaultValue(*this, "maximum expression");
    Field.MaximumGiven = true;
  }
  if (L.IsKeyword("CHARCASE")) {
    L.NextToken();
    if (L.IsKeyword("UPPER"))
      Field.CharCase = 2;
    else if (L.IsKeyword("LOWER"))
      Field.CharCase = 1;
    else if (L.IsKeyword("NOCHANGE"))
      Field.CharCase = 0;
    else
      L.RaiseExpected("UPPER, LOWER, or NOCHANGE");
    Field.CharCaseGiven = true;
    L.NextToken();
  }
  if (L.IsKeyword("COMPRESS")) {
    L.NextToken();
    // The limit passed is the largest value the field holds, so the cast cannot cut off a digit.
    // The other integer options follow the same rule.
    Field.Compression = static_cast<uint8_t>(Q.ParseInteger(255));
    Field.CompressionGiven = true;
  }
}

namespace {

// The full-text lists are constants: a column in them is refused where it stands.
bool RefuseListColumn(void* Query, TExpToken& Column) {
  // This has the resolver's signature but never resolves: the raise leaves the function, so there
  // is no result to return.
  static_cast<TDataQuery*>(Query)->Verifier().RaiseCategoryExpected(Column, 1u << ecConstant);
}

// Parses a text expression, checks it and evaluates it in place, so callers read the result from
// the returned node with NodeText. The expression may be composed, as long as it uses constants
// only.
std::unique_ptr<TExpToken> ParseTextList(TDataQuery& Q) {
  auto Node = Q.Lexer().ParseAdditiveExpression(0);
  TExpressionVerifier& V = Q.Verifier();
  V.SetColumnResolver(&Q, RefuseListColumn);
  // The verifier belongs to the query and serves the rest of the statement, so the column-refusing
  // resolver must come off on every way out, including an error thrown by Verify.
  struct TReset {
    TExpressionVerifier& V;
    ~TReset() { V.SetColumnResolver(nullptr, nullptr); }
  } Reset{V};
  V.Verify(*Node, false, true);
  V.ExpectTextType(*Node, true);
  EvaluateExpression(*Node, nullptr, nullptr, nullptr, Q.Locale);
  return Node;
}

}  // namespace

void TDataQuery::ParseStopWords() {
  auto Node = ParseTextList(*this);
  // Text is a view into the node's value, so Node has to live until the last word has been copied.
  const std::string_view Text = NodeText(*Node);
  // A list from an earlier clause is replaced, not extended.
  if (StopWords)
    StopWords->clear();
  else
    StopWords = std::make_unique<std::vector<std::string>>();
  std::size_t P = 0;
  while (P < Text.size()) {
    while (P < Text.size() && Text[P] == ' ') ++P;
    // Runs of spaces count as one separator, and leading or trailing ones make no empty word: "
    // the  of " gives "the" and "of". An empty text gives an empty list that still counts as
    // given.
    std::size_t E = P;
    while (E < Text.size() && Text[E] != ' ') ++E;
    if (E > P) StopWords->emplace_back(Text.substr(P, E - P));
    P = E;
  }
  StopWordsGiven = true;
}

std::bitset<256> TDataQuery::ParseCharacterList() {
  auto Node = ParseTextList(*this);
  std::bitset<256> Set;
  // The set is indexed by byte value. Without the cast a byte from 0x80 up could be negative where
  // char is signed and turn into an index far outside the 256 bits. Repeated characters set the
  // same bit.
  for (char C : NodeText(*Node)) Set.set(static_cast<unsigned char>(C));
  return Set;
}

namespace {

// All options may be left out, but they are read in this order only, and STOP WORDS, SPACE CHARS
// and INCLUDE CHARS only after a TEXT INDEX clause. What is not recognised stays for the caller,
// whose check of the statement's end refuses it.
void ParseTableOptions(TDataQuery& Q, bool Alter) {
  TExpressionParser& L = Q.Lexer();
  if (L.IsKeyword("TEXT")) {
    L.NextToken();
    Q.MatchKeyword("INDEX");
    Q.TextIndexDefinition = std::make_unique<TCreateIndex>(&Q);
    SetIndexPosition(L, *Q.TextIndexDefinition);
    ParseIndexColumns(Q, *Q.TextIndexDefinition);
    if (L.IsKeyword("STOP")) {
      L.NextToken();
      Q.MatchKeyword("WORDS");
      Q.ParseStopWords();
    }
    if (L.IsKeyword("SPACE")) {
      L.NextToken();
      Q.MatchKeyword("CHARS");
      Q.SpaceCharacters = Q.ParseCharacterList();
      Q.SpaceCharactersGiven = true;
    }
    if (L.IsKeyword("INCLUDE")) {
      L.NextToken();
      Q.MatchKeyword("CHARS");
      Q.IncludeCharacters = Q.ParseCharacterList();
      Q.IncludeCharactersGiven = true;
    }
  }
  if (L.IsKeyword("DESCRIPTION")) {
    L.NextToken();
    Q.Description = L.TokenText();
    Q.DescriptionGiven = true;
    if (!L.TokenIs(tkEnd)) L.NextToken();
  }
  if (L.IsKeyword("INDEX")) {
    L.NextToken();
    Q.MatchKeyword("PAGE");
    Q.MatchKeyword("SIZE");
    Q.IndexPageSize = static_cast<uint32_t>(Q.ParseInteger(std::numeric_limits<uint32_t>::max()));
    Q.IndexPageSizeGiven = true;
  }
  if (L.IsKeyword("BLOB")) {
    L.NextToken();
    Q.MatchKeyword("BLOCK");
    Q.MatchKeyword("SIZE");
    Q.BlobBlockSize = static_cast<uint32_t>(Q.ParseInteger(std::numeric_limits<uint32_t>::max()));
    Q.BlobBlockSizeGiven = true;
  }
  if (L.IsKeyword("LOCALE")) {
    L.NextToken();
    if (L.IsKeyword("CODE")) {
      // A code past the field's width is the integer error, as for every integer option.
      L.NextToken();
      if (!L.TokenIs(tkInteger)) L.RaiseExpected("locale code");
      const int64_t Code = ReadIntegerToken(L, 0, std::numeric_limits<uint32_t>::max());
      // The code token is still current here, so an unknown locale is reported at the code itself.
      // It is consumed only after both checks.
      if (!GetEngine().IsValidLocale(static_cast<uint32_t>(Code))) L.RaiseExpected("locale code");
      Q.Locale = static_cast<uint32_t>(Code);
      Q.LocaleGiven = true;
      L.NextToken();
    } else {
      Q.ParseLocale();
    }
  }
  // The password never shows in a message.
  if (L.IsKeyword("ENCRYPTED")) Q.ParseEncryption();
  // Two rounds let MAJOR and MINOR come in either order or alone. Naming the same one twice keeps
  // the later value, and a third USER stays unread.
  for (int Round = 0; Round < 2 && L.IsKeyword("USER"); ++Round) {
    L.NextToken();
    const bool Major = L.IsKeyword("MAJOR");
    if (!Major && !L.IsKeyword("MINOR")) L.RaiseExpected("MAJOR or MINOR");
    L.NextToken();
    Q.MatchKeyword("VERSION");
    const auto Value = static_cast<uint16_t>(Q.ParseInteger(65535));
    if (Major) {
      Q.UserMajorVersion = Value;
      Q.UserMajorGiven = true;
    } else {
      Q.UserMinorVersion = Value;
      Q.UserMinorGiven = true;
    }
  }
  if (L.IsKeyword("LAST")) {
    L.NextToken();
    Q.MatchKeyword("AUTOINC");
    // The limit keeps the value within a signed field and never negative, since TableDefinitionOf
    // takes a negative one as not given.
    Q.LastAutoInc = static_cast<int32_t>(Q.ParseInteger(std::numeric_limits<int32_t>::max()));
    // Without this an ALTER TABLE that only sets LAST AUTOINC would count as unchanged, and
    // ExecuteAlterTable would return before touching the table.
    Q.StructureChanged = true;
  }
  // In CREATE TABLE the word is left unread, so the check for ")" refuses it.
  if (Alter && L.IsKeyword("NOBACKUP")) {
    Q.NoBackup = true;
    L.NextToken();
  }
}

void ParseCreateTable(TDataQuery& Q) {
  TExpressionParser& L = Q.Lexer();
  Q.IfNotExists = ParseIfNotExists(Q);
  Q.TargetTableName = Q.ParseTableName();
  if (!L.TokenIs('(')) L.RaiseExpected("(");
  L.NextToken();
  // The words listed begin the primary key clause or a table option, so one of them ends the
  // columns. The test runs again after each comma, which is why options may follow the last column
  // with a comma or without.
  while (!L.TokenIs(')') && !L.TokenIs(tkEnd) &&
         !Q.IsAnyKeyword({"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE", "TEXT", "DESCRIPTION",
                          "BLOB", "LOCALE", "ENCRYPTED", "USER"})) {
    auto Field = std::make_unique<TCreateField>(&Q);
    TCreateField& F = *Field;
    // The field is handed over before it is parsed, as its attributes may create an index that
    // points to it. The reference F stays good because only the unique_ptr is moved.
    Q.ColumnDefinitions.push_back(std::move(Field));
    Q.ParseColumnName(F, true);
    if (!L.TokenIs(',')) Q.ParseColumnAttributes(F);
    if (!L.SkipChar(',')) break;
  }
  // One table-level key clause at most is read, and it stands after the columns.
  if (Q.IsAnyKeyword({"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) {
    auto Index = std::make_unique<TCreateIndex>(&Q);
    SetIndexPosition(L, *Index);
    TCreateIndex& I = *Index;
    Q.IndexDefinitions.push_back(std::move(Index));
    ParsePrimaryKey(Q, I);
  }
  ParseTableOptions(Q, false);
  // The table options belong inside the parentheses, so the closing one is expected only after
  // them.
  if (!L.TokenIs(')')) L.RaiseExpected(")");
  L.NextToken();
  Q.ParseEndOfStatement();
}

void ParseCreateIndex(TDataQuery& Q) {
  TExpressionParser& L = Q.Lexer();
  auto Index = std::make_unique<TCreateIndex>(&Q);
  TCreateIndex& I = *Index;
  Q.IndexDefinitions.push_back(std::move(Index));
  // The flags may already be set on the query before this function runs; a keyword read here can
  // only add to them, and both are written back below.
  I.Unique = Q.IndexUnique;
  I.NoCase = Q.IndexNoCase;
  if (L.IsKeyword("UNIQUE")) {
    I.Unique = true;
    L.NextToken();
  }
  if (L.IsKeyword("NOCASE")) {
    I.NoCase = true;
    L.NextToken();
  }
  // After UNIQUE or NOCASE the word INDEX is still to come. With neither flag set it is not looked
  // for, and the next token is IF or the index name.
  if (I.Unique || I.NoCase) Q.MatchKeyword("INDEX");
  Q.IndexUnique = I.Unique;
  Q.IndexNoCase = I.NoCase;
  Q.IfNotExists = ParseIfNotExists(Q);
  if (!L.TokenIsName()) L.RaiseExpected("index name");
  // The position is that of the index name, not of the statement's start.
  SetIndexPosition(L, I);
  I.Name = L.TokenText();
  Q.IndexName = I.Name;
  L.NextToken();
  Q.MatchKeyword("ON");
  Q.TargetTableName = Q.ParseTableName();
  ParseIndexColumns(Q, I);
  ParseIndexOptions(L, I);
  Q.ParseEndOfStatement();
}

void ParseAlterTable(TDataQuery& Q) {
  TExpressionParser& L = Q.Lexer();
  Q.IfExists = ParseIfExists(Q);
  Q.TargetTableName = Q.ParseTableName();
  while (Q.IsAnyKeyword({"ADD", "REDEFINE", "DROP"})) {
    const bool Add = L.IsKeyword("ADD");
    const bool Redefine = L.IsKeyword("REDEFINE");
    // The position is taken before the word is consumed, so a key item points to its ADD, REDEFINE
    // or DROP.
    const int32_t Line = L.TokenLine(), Column = L.TokenColumn();
    L.NextToken();
    // A constraint word after ADD or REDEFINE makes the item a primary key; for DROP only
    // CONSTRAINT and PRIMARY do. Everything else is a column item, with or without the word
    // COLUMN.
    if ((Add || Redefine) && Q.IsAnyKeyword({"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) {
      auto Index = std::make_unique<TCreateIndex>(&Q);
      Index->Add = Add;
      Index->Redefine = Redefine;
      Index->Line = Line;
      Index->Column = Column;
      TCreateIndex& I = *Index;
      Q.IndexDefinitions.push_back(std::move(Index));
      ParsePrimaryKey(Q, I);
    } else if (!Add && !Redefine && Q.IsAnyKeyword({"CONSTRAINT", "PRIMARY"})) {
      auto Index = std::make_unique<TCreateIndex>(&Q);
      Index->Drop = true;
      Index->Line = Line;
      Index->Column = Column;
      Q.IndexDefinitions.push_back(std::move(Index));
      SkipConstraintName(L);
      Q.MatchKeyword("PRIMARY");
      Q.MatchKeyword("KEY");
    } else {
      auto Field = std::make_unique<TCreateField>(&Q);
      TCreateField& F = *Field;
      Q.ColumnDefinitions.push_back(std::move(Field));
      F.Add = Add;
      F.Redefine = Redefine;
      F.Drop = !Add && !Redefine;
      if (L.IsKeyword("COLUMN")) L.NextToken();
      // Adding can only clash with a column that is there, the other two only with one that is
      // not, hence the different conditions.
      if (Add)
        F.IfNotExists = ParseIfNotExists(Q);
      else
        F.IfExists = ParseIfExists(Q);
      Q.ParseColumnName(F, Add);
      // A token that neither starts an attribute or option nor ends the item is taken as the new
      // name. "REDEFINE Qty Amount INTEGER" finds no type after Qty, so Amount becomes NewName and
      // INTEGER the type.
      if (Redefine && !L.TokenIs(tkEnd) &&
          !Q.IsAnyKeyword({"AT",       "DESCRIPTION", "NOT",     "NULLABLE",  "DEFAULT",
                           "MIN",      "MINIMUM",     "MAX",     "MAXIMUM",   "CHARCASE",
                           "COMPRESS", "TEXT",        "STOP",    "SPACE",     "INCLUDE",
                           "INDEX",    "BLOB",        "LOCALE",  "ENCRYPTED", "USER",
                           "LAST",     "NOBACKUP",    "PRIMARY", "UNIQUE"}) &&
          !L.TokenIs(';') && !L.TokenIs(',')) {
        // A type after the first name stays the new type unless the second name brings one.
        const uint8_t Type = F.DataType, SubType = F.SubType, Scale = F.Scale;
        const uint16_t Size = F.Size;
        Q.ParseColumnName(F, false);
        if (F.DataType == 0) {
          F.DataType = Type;
          F.SubType = SubType;
          F.Size = Size;
          F.Scale = Scale;
        }
      }
      // DROP takes neither a position nor attributes. AT is read before the attributes and nowhere
      // among them.
      if ((Add || Redefine) && !L.TokenIs(',')) {
        if (L.IsKeyword("AT")) {
          L.NextToken();
          F.Position = static_cast<uint16_t>(Q.ParseInteger(65535));
        }
        Q.ParseColumnAttributes(F);
      }
    }
    // Without a comma the items end, and what follows has to be a table option or the end of the
    // statement.
    if (!L.SkipChar(',')) break;
  }
  ParseTableOptions(Q, true);
  Q.ParseEndOfStatement();
}

}  // namespace

// Dispatches on the kind already set for the statement. A kind without a case here reads no token
// and changes nothing.
void TDataQuery::ParseDefinitionStatement() {
  TDataQuery& Q = *this;
  TExpressionParser& L = Lexer();
  switch (StatementKind) {
    case 5:
      ParseCreateTable(*this);
      break;
    case 6:
      ParseAlterTable(*this);
      break;
    case 16:
      ParseCreateIndex(*this);
      break;
    case 14:
      IfExists = ParseIfExists(Q);
      TargetTableName = ParseTableName();
      ParseEndOfStatement();
      break;
    case 15: {
      IfExists = ParseIfExists(Q);
      TargetTableName = ParseTableName();
      Q.MatchKeyword("TO");
      // The new name is a plain name: a folder in it would move the table out of its database.
      if (!L.TokenIsName()) L.RaiseExpected("table name");
      const std::string Name = L.TokenText();
      // The name is walked by whole characters, because in some double-byte code pages the second
      // byte of a character can equal a backslash, and a plain byte search would refuse such a
      // name.
      for (std::size_t I = 0; I < Name.size(); I = CharStep(Name, I))
        if (Name[I] == '\\' || Name[I] == '/' || Name[I] == ':') L.RaiseExpected("table name");
      L.NextToken();
      // The loop above sees only what lies inside the name token. A separator written after an
      // unquoted name arrives as a token of its own and is caught here.
      if (L.TokenIs('\\') || L.TokenIs('/') || L.TokenIs(':')) L.RaiseExpected("table name");
      NewTableName = Name;
      ParseEndOfStatement();
      break;
    }
    case 17:
      IfExists = ParseIfExists(Q);
      TargetTableName = ParseTableName();
      // The index name is optional in the grammar. ExecuteDropIndex decides about an empty one: an
      // error, or nothing at all under IF EXISTS.
      if (L.SkipChar('.')) {
        if (!L.TokenIsName()) L.RaiseExpected("index name");
        IndexName = L.TokenText();
        L.NextToken();
      }
      ParseEndOfStatement();
      break;
    default:
      break;
  }
}

}  // namespace peldan
