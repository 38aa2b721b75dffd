/*
 * Checks two functions with tables of cases: CheckFieldTypeSize, which refuses sizes a field type
 * can't have, and GetFieldDescription, which turns an engine field definition into a dataset field
 * type with its size and attributes. Each row is run in a loop and names its type in the failure
 * message, so a wrong row can be found without stopping the others.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/components/FieldDescription.h"
#include "engine/components/Messages.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {
namespace {

TEST(FieldDescriptionTest, SizesByFieldType) {
  struct TCase {
    TFieldType Type;
    uint16_t Size;
    bool Valid;
  };
  // Strings are tested on both sides of their limits, 1 and 512, and BCD at 0, 32 and 33. An
  // integer accepts size 0 but not 4, although it is stored in 4 bytes: the size isn't a storage
  // width there.
  const TCase Cases[] = {
      {TFieldType::ftString, 0, false},  {TFieldType::ftString, 1, true},
      {TFieldType::ftString, 512, true}, {TFieldType::ftString, 513, false},
      {TFieldType::ftGuid, 38, true},    {TFieldType::ftVarBytes, 600, false},
      {TFieldType::ftBCD, 0, true},      {TFieldType::ftBCD, 32, true},
      {TFieldType::ftBCD, 33, false},    {TFieldType::ftInteger, 0, true},
      {TFieldType::ftInteger, 4, false}, {TFieldType::ftMemo, 1, false},
  };
  for (const TCase& C : Cases) {
    // The flag lets one loop cover both outcomes. An exception of another type isn't caught and
    // fails the test.
    bool Raised = false;
    try {
      CheckFieldTypeSize(C.Type, C.Size);
    } catch (const EDatabaseError& E) {
      Raised = true;
      EXPECT_EQ(std::string(E.what()), SInvalidFieldSize);
    }
    EXPECT_EQ(Raised, !C.Valid) << int(C.Type) << " size " << C.Size;
  }
}

TEST(FieldDescriptionTest, EngineTypesBecomeFieldTypes) {
  struct TCase {
    uint8_t Type, SubType;
    TFieldType Expected;
    uint16_t Size;
  };
  // The subtype refines the type: an unlisted one such as 99 under type 3 still gives ftBlob,
  // while types 24 and 14 have no counterpart and give ftUnknown.
  const TCase Cases[] = {
      {1, 0, TFieldType::ftString, 40},      {1, 31, TFieldType::ftFixedChar, 40},
      {1, 32, TFieldType::ftWideString, 40}, {1, 50, TFieldType::ftGuid, 40},
      {3, 22, TFieldType::ftMemo, 0},        {3, 26, TFieldType::ftGraphic, 0},
      {3, 33, TFieldType::ftMemo, 0},        {3, 30, TFieldType::ftBlob, 0},
      {3, 99, TFieldType::ftBlob, 0},        {6, 29, TFieldType::ftAutoInc, 0},
      {6, 0, TFieldType::ftInteger, 0},      {7, 21, TFieldType::ftCurrency, 0},
      {8, 0, TFieldType::ftBCD, 4},          {9, 0, TFieldType::ftBytes, 40},
      {15, 0, TFieldType::ftVarBytes, 40},   {12, 0, TFieldType::ftWord, 0},
      {19, 0, TFieldType::ftLargeint, 0},    {23, 0, TFieldType::ftDataSet, 0},
      {24, 0, TFieldType::ftUnknown, 0},     {14, 0, TFieldType::ftUnknown, 0},
  };
  for (const TCase& C : Cases) {
    TFieldDefinition Def;
    std::memset(&Def, 0, sizeof Def);
    Def.FieldNo = 3;
    Def.Name.Set("Amount");
    Def.DataType = C.Type;
    Def.SubType = C.SubType;
    // Size and Scale differ on purpose, so the expected size shows its source: 40 is the declared
    // size, 4 is the scale, as for BCD, and 0 means neither was taken over.
    Def.Size = 40;
    Def.Scale = 4;
    Def.Required = 1;
    Def.CharCase = 2;
    Def.DefaultValue.Set("0");
    TFieldDescription D = GetFieldDescription(Def);
    // The casts make uint8_t print as a number and not as a character.
    EXPECT_EQ(D.DataType, C.Expected) << int(C.Type) << "/" << int(C.SubType);
    EXPECT_EQ(D.Size, C.Size) << int(C.Type) << "/" << int(C.SubType);
    EXPECT_EQ(D.FieldNo, 3);
    EXPECT_EQ(D.Name, "Amount");
    EXPECT_TRUE(D.Required);
    EXPECT_EQ(D.CharCase, 2);
    EXPECT_EQ(D.DefaultValue, "0");
  }
}

}  // namespace
}  // namespace peldan
