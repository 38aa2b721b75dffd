/*
 * Checks how custom SQL functions declared on the engine component become the fixed definition
 * records that the engine works with. The fixture adds functions to the engine's own collection.
 * The tests then either call BuildDefinitions on it directly or activate the engine, which applies
 * the same checks. Definitions can change only while the engine is inactive, so the order of
 * SetActive and the setters matters throughout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/components/PELDANFunctions.h"
#include "engine/components/tests/ComponentLayerFixture.h"
#include "engine/storage/DataEngine.h"

namespace peldan {
namespace {

using FT = TFieldType;

class FunctionsTest : public ComponentLayerTest {
 public:
  TPELDANFunctions& Functions() { return Engine().Functions(); }
  // Adds to the collection the engine itself owns, so the returned pointer stays the collection's
  // and a later Clear ends its use.
  TPELDANFunction* Add(std::string_view Name, FT Result, std::initializer_list<FT> Params = {}) {
    TPELDANFunction* F = Functions().AddFunction();
    F->SetName(Name);
    F->SetResultType(Result);
    for (FT P : Params) F->Params().AddParam()->SetDataType(P);
    return F;
  }
};

TEST_F(FunctionsTest, BuildDefinitions) {
  TFunctionDefinitions Defs;
  EXPECT_EQ(Functions().BuildDefinitions(Defs), 0);

  Add("NOPARAMS", FT::ftMemo);
  // A name of 130 characters is cut to 128 in the definition, while the function itself is still
  // accepted.
  Add(std::string(130, 'N'), FT::ftInteger, {FT::ftCurrency, FT::ftAutoInc});
  Add("Twin", FT::ftString, {FT::ftGuid});
  Add("twin", FT::ftBoolean);
  ASSERT_EQ(Functions().BuildDefinitions(Defs), 4);
  ASSERT_EQ(Defs.size(), 4u);
  EXPECT_EQ(Defs[0]->GetName(), "NOPARAMS");
  EXPECT_EQ(Defs[0]->ResultType, 3);
  EXPECT_EQ(Defs[0]->ResultSubType, 22);
  EXPECT_EQ(Defs[0]->ParamCount, 0);
  // Unused parameter slots must be zero, which also lets the memcmp below compare two whole
  // definitions.
  for (auto& P : Defs[0]->Params) EXPECT_TRUE(P[0] == 0 && P[1] == 0);
  EXPECT_EQ(Defs[1]->GetName(), std::string(128, 'N'));
  EXPECT_EQ(Defs[1]->ParamCount, 2);
  EXPECT_EQ(Defs[1]->Params[0][0], 7);
  EXPECT_EQ(Defs[1]->Params[0][1], 21);
  EXPECT_EQ(Defs[1]->Params[1][0], 6);
  EXPECT_EQ(Defs[1]->Params[1][1], 29);
  // Both of one name come from the first of them, whose result type the second one set.
  EXPECT_EQ(std::memcmp(Defs[2].get(), Defs[3].get(), sizeof(TFunctionDefinition)), 0);
  EXPECT_EQ(Defs[3]->GetName(), "Twin");
  EXPECT_EQ(Defs[3]->ResultType, 4);
  EXPECT_EQ(Defs[3]->Params[0][1], 50);
  EXPECT_EQ(Functions().Items(2)->ResultType(), FT::ftBoolean);
  // Lookup ignores case and gives the first match, so "TWIN" finds item 2 and not "twin" at item
  // 3.
  EXPECT_EQ(Functions().FindFunction("TWIN"), Functions().Items(2));
  EXPECT_EQ(ErrorText([&] { Functions().FunctionByName("none"); }), "Function 'none' not found");
}

// Each case puts a valid function ahead of the refused one, to show that a failure drops the whole
// set and not just the bad entry.
TEST_F(FunctionsTest, RefusedDefinitionsLeaveTheEngineInactive) {
  const struct {
    std::function<void(FunctionsTest&)> Define;
    std::string Message;
  } Cases[] = {
      {[](FunctionsTest& T) { T.Add("R", FT::ftUnknown); },
       "No function result type for function 'R'"},
      {[](FunctionsTest& T) { T.Add("V", FT::ftVariant); },
       "No function result type for function 'V'"},
      {[](FunctionsTest& T) {
         T.Add("P", FT::ftInteger, {FT::ftInteger, FT::ftUnknown});
       },
       "Function parameter data type missing for function 'P'"},
      {[](FunctionsTest& T) {
         TPELDANFunction* F = T.Add("M", FT::ftInteger);
         for (int I = 0; I < 65; ++I) F->Params().AddParam()->SetDataType(FT::ftInteger);
       },
       "Too many parameters for function 'M'"},
      {[](FunctionsTest& T) {
         // With GOOD in front this makes 1025 functions, one of the counts that is refused.
         for (int I = 0; I < 1024; ++I) T.Add("F" + std::to_string(I), FT::ftInteger);
       },
       "Too many custom functions"},
  };
  for (const auto& C : Cases) {
    // The collection lives as long as the fixture's engine, so without this the refused function
    // of the previous case would raise its message again.
    Functions().Clear();
    Add("GOOD", FT::ftInteger);
    C.Define(*this);
    TFunctionDefinitions Defs;
    EXPECT_EQ(ErrorText([&] { Functions().BuildDefinitions(Defs); }), C.Message);
    EXPECT_TRUE(Defs.empty());
    // Activation must fail with the same message as the direct call, and leave even GOOD
    // unregistered.
    EXPECT_EQ(ErrorText([&] { Engine().SetActive(true); }), C.Message);
    EXPECT_FALSE(Engine().Active());
    EXPECT_EQ(Engine().Engine().FindCustomFunction("GOOD"), nullptr);
  }
}

TEST_F(FunctionsTest, ChangesWaitForAnInactiveEngine) {
  TPELDANFunction* F = Add("F", FT::ftInteger, {FT::ftString});
  Engine().SetActive(true);
  ASSERT_NE(Engine().Engine().FindCustomFunction("f"), nullptr);
  const std::string Active = "Cannot perform this operation when the engine is active";
  F->SetResultType(FT::ftInteger);  // the same type: nothing to refuse
  F->SetName("F");
  F->Params().Items(0)->SetDataType(FT::ftString);
  // From here on the values differ from the current ones, so each setter throws and must leave the
  // old value in place.
  EXPECT_EQ(ErrorText([&] { F->SetResultType(FT::ftFloat); }), Active);
  EXPECT_EQ(ErrorText([&] { F->SetName("G"); }), Active);
  EXPECT_EQ(ErrorText([&] { F->Params().Items(0)->SetDataType(FT::ftMemo); }), Active);
  TPELDANFunctions Other(nullptr);
  EXPECT_EQ(ErrorText([&] { Engine().SetFunctions(Other); }), Active);
  EXPECT_EQ(F->ResultType(), FT::ftInteger);
  Engine().SetActive(false);
  EXPECT_EQ(Engine().Engine().FindCustomFunction("F"), nullptr);

  TPELDANFunctions Copy(nullptr);
  // Assign takes the parameters along with the name, into a collection that has no engine behind
  // it.
  Copy.Assign(Functions());
  ASSERT_EQ(Copy.Count(), 1);
  EXPECT_EQ(Copy.Items(0)->Name(), "F");
  EXPECT_EQ(Copy.Items(0)->Params().Items(0)->DataType(), FT::ftString);
}

}  // namespace
}  // namespace peldan
