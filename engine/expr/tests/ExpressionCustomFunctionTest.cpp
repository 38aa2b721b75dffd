/*
 * Runs custom functions through the engine's two hooks and checks what the hook receives and what
 * becomes of its answer. The fixture installs LoadFunctions and CallFunction, then reloads the
 * definitions; Eval verifies and evaluates an expression, CallFunction copies the call into the
 * global Log, and the test reads Log afterwards. The hooks and Log are shared by the whole
 * process, so they are set up and cleared around each fixture test. The last test needs no hooks:
 * it uses a fake source and a fake query to follow text searches and autoinc lookups.
 */
#include <gtest/gtest.h>

#include "engine/expr/ExpressionQuery.h"
#include "engine/expr/tests/ExprRecord.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/EngineHooks.h"

namespace peldan {
namespace {

using namespace exprtest;

// Holds copies of the last call's arguments, so that a test can look at them after evaluation has
// returned. The next call overwrites them.
struct TCallLog {
  std::string Name;
  uint16_t Count = 0;
  uint32_t RecordSize = 0;
  std::vector<TFieldDefinition> Params;
  std::vector<uint8_t> Record;
  int Calls = 0;
};
TCallLog Log;

// Runs inside LoadFunctions() of the engine. Ownership of each definition moves into the list, and
// all parameters are declared as strings.
void LoadFunctions(void*, TFunctionDefinitions& Definitions, uint16_t) {
  auto Add = [&](const char* Name, uint8_t Result, int Params) {
    auto F = std::make_unique<TFunctionDefinition>();
    F->SetName(Name);
    F->ResultType = Result;
    F->ParamCount = static_cast<uint8_t>(Params);
    for (int I = 0; I < Params; ++I) F->Params[I][0] = dtString;
    Definitions.push_back(std::move(F));
  };
  Add("Echo", dtString, 1);
  Add("Boom", dtInteger, 1);
  Add("Nothing", dtInteger, 1);
  Add("Wide", dtInteger, 64);
  Add("IsSet", dtBoolean, 1);
}

// Answers by name, which arrives in upper case although the functions are defined in mixed case. A
// result is the raw bytes of the declared type; leaving Result empty means NULL.
void CallFunction(void*, const TCustomFunctionCall& Call,
                  std::optional<std::vector<uint8_t>>& Result) {
  ++Log.Calls;
  Log.Name = std::string(Call.Name);
  Log.Count = Call.ParamCount;
  Log.RecordSize = Call.ParamRecordSize;
  Log.Params.assign(Call.Params, Call.Params + Call.ParamCount);
  Log.Record.assign(Call.ParamRecord, Call.ParamRecord + Call.ParamRecordSize);
  if (Log.Name == "BOOM") throw std::runtime_error("custom function failed");
  if (Log.Name == "NOTHING") return;
  if (Log.Name == "ECHO") {
    // Byte 0 of a parameter is its flag, 1 for a value and 0 for NULL, so the text starts at byte
    // 1. The copied length includes the terminator.
    const char* Text = reinterpret_cast<const char*>(Call.ParamRecord + 1);
    Result.emplace(Text, Text + std::strlen(Text) + 1);
  } else if (Log.Name == "ISSET") {
    Result.emplace(2, 0);
    (*Result)[0] = Call.ParamRecord[0];
  } else {
    Result.emplace(4, 0);
    (*Result)[0] = 42;
  }
}

class ExpressionCustomFunctionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The hooks must be in place before LoadFunctions(), which asks them for the definitions.
    GetEngine().SetOnLoadFunctions(nullptr, LoadFunctions);
    GetEngine().SetOnCustomFunction(nullptr, CallFunction);
    GetEngine().LoadFunctions();
    Log = {};
  }
  void TearDown() override {
    GetEngine().SetOnLoadFunctions(nullptr, nullptr);
    GetEngine().SetOnCustomFunction(nullptr, nullptr);
    // Reloading with no hook drops the definitions, so later tests do not see these functions.
    GetEngine().LoadFunctions();
  }
  TTestRecord R;
};

// The record for 'ab  ' takes 6 bytes: one flag byte and a field of 5, four characters and a
// terminator. The trailing blanks are gone by the time the function reads the text.
TEST_F(ExpressionCustomFunctionTest, ArgumentsReachTheHookAsARecord) {
  EXPECT_EQ(Eval(R, "echo('ab  ')"), "'ab'");
  EXPECT_EQ(Log.Name, "ECHO");
  ASSERT_EQ(Log.Count, 1);
  EXPECT_EQ(Log.Params[0].Name.View(), "Param_1");
  EXPECT_EQ(int{Log.Params[0].DataType}, dtString);
  EXPECT_EQ(int{Log.Params[0].PhysicalSize}, 5);
  EXPECT_EQ(Log.RecordSize, 6u);
  EXPECT_EQ(Log.Record[0], 1);

  EXPECT_EQ(Eval(R, "IsSet('   ')"), "false");  // blanks only: passed as NULL
  EXPECT_EQ(Log.Record[0], 0);
  EXPECT_EQ(Eval(R, "IsSet(Suffix)"), "false");
  EXPECT_EQ(Eval(R, "IsSet(Name)"), "true");
  // A parameter that is a column carries the column's name and its position; one that is a
  // constant is called Param_ and its position.
  EXPECT_EQ(Log.Params[0].Name.View(), "_Name_1");
  // A FixedChar keeps its blanks.
  EXPECT_EQ(Eval(R, "Echo(Fixed)"), "'ab  '");
}

// Each argument takes 1 + 512 + 1 = 514 bytes, so 64 of them make 32896, more than a signed 16-bit
// size can hold. The letters differ from one argument to the next, which would reveal a wrong
// offset.
TEST_F(ExpressionCustomFunctionTest, WideRecordsArriveIntact) {
  std::string Text = "Wide(";
  for (int I = 0; I < 64; ++I) {
    if (I) Text += ", ";
    Text += "'" + std::string(512, char('A' + I % 26)) + "'";
  }
  Text += ")";
  EXPECT_EQ(Eval(R, Text), "42");
  ASSERT_EQ(Log.Count, 64);
  EXPECT_EQ(Log.RecordSize, 64u * 514u);
  for (int I = 0; I < 64; ++I) {
    const TFieldDefinition& D = Log.Params[I];
    ASSERT_EQ(int{D.Offset}, I * 514);
    ASSERT_EQ(Log.Record[D.Offset], 1);
    const std::string Value(reinterpret_cast<const char*>(&Log.Record[D.Offset + 1]));
    ASSERT_EQ(Value, std::string(512, char('A' + I % 26))) << I;
  }
}

// An exception thrown by the hook and a result left empty both become NULL, so the rest of the
// expression is still evaluated.
TEST_F(ExpressionCustomFunctionTest, FailingFunctionsAreNullAndEvaluationGoesOn) {
  EXPECT_EQ(Eval(R, "Boom('a') IS NULL AND Num = 5"), "true");
  EXPECT_EQ(Eval(R, "Nothing('a')"), "NULL");
  EXPECT_EQ(Eval(R, "COALESCE(Boom('a'), 7)"), "7");
}

// A Boolean function standing alone as a condition becomes a comparison with TRUE. An integer
// passed for a string parameter is refused at verification, before any call.
TEST_F(ExpressionCustomFunctionTest, VerifiedAndRewrittenInConditions) {
  EXPECT_EQ(Shape(Verified(R, "IsSet(Name)", true).get()), "=(IsSet(Name),TRUE)");
  EXPECT_NE(VerifyError(R, "Echo(5)"), "");
}

// The tree is verified while Echo exists and evaluated after it is gone, so the definition has to
// be looked up again at evaluation. The message gives the name as written in the expression.
TEST_F(ExpressionCustomFunctionTest, VanishedDefinitionRaises) {
  auto T = Verified(R, "Echo('a')");
  GetEngine().SetOnLoadFunctions(nullptr, nullptr);
  GetEngine().LoadFunctions();
  try {
    EvaluateExpression(*T, &R, nullptr, TTestRecord::Read, 0);
    FAIL();
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_SQLPARSE);
    EXPECT_EQ(E.ErrorMessage, "Internal error: Function \"Echo\" is no longer defined");
  }
}

class TFakeSource : public TColumnSource {
 public:
  bool TextSearch(uint16_t FieldNo, std::string_view FieldName, std::string_view Search,
                  std::string_view ColumnText) override {
    Seen = std::to_string(FieldNo) + ":" + std::string(FieldName) + ":" + std::string(Search) +
           ":" + std::string(ColumnText);
    return ColumnText.find(Search) != std::string_view::npos;
  }
  // The fixed 3 differs from the real count, 1 for 'ab' in 'abc', so a 3 in the result can only
  // come from here.
  uint32_t TextOccurs(uint16_t, std::string_view, std::string_view, std::string_view) override {
    return 3;
  }
  int32_t LastAutoIncValue() override { return 77; }
  std::string SourceName() const override { return "Src"; }
  std::string Seen;
};

class TFakeQuery : public TExpressionQuery {
 public:
  void ParseStatement(TExpressionParser&, TExpressionQuery*) override {}
  std::string StatementText() const override { return {}; }
  void ApplySubQueryFilter(TExpToken&, const void*, void*, TColumnCallback) override {}
  uint32_t ResultRecordCount() override { return 0; }
  // Hands out a pointer to its own member, so the query must outlive the evaluation of a tree
  // verified with it.
  TColumnSource* AddSourceTable(std::string_view TableName) override {
    Added = std::string(TableName);
    return &Source;
  }
  std::string Added;
  TFakeSource Source;
};

TEST(ExpressionSourcesTest, TextSearchAndLastAutoIncGoThroughTheirSources) {
  TTestRecord R;
  EXPECT_EQ(Eval(R, "TEXTSEARCH('ab' IN Name)"), "false");  // no source
  TFakeSource Source;
  R.Source = &Source;
  EXPECT_EQ(Eval(R, "TEXTSEARCH('ab' IN Name)"), "true");
  EXPECT_EQ(Source.Seen, "11:Name:ab:abc");
  EXPECT_EQ(Eval(R, "TEXTOCCURS('ab' IN Name)"), "3");
  // Without a query there is no table to ask, so the result is 0 even though the record has a
  // source.
  EXPECT_EQ(Eval(R, "LASTAUTOINC('Orders')"), "0");

  TFakeQuery Query;
  auto T = Verified(R, "LASTAUTOINC('Orders')", false, true, FilterParseFlags, &Query);
  // The table is added during verification; evaluation then only reads the source's value.
  EXPECT_EQ(Query.Added, "Orders");
  EvaluateExpression(*T, &R, nullptr, TTestRecord::Read, 0);
  EXPECT_EQ(ValueText(*T), "77");
}

}  // namespace
}  // namespace peldan
