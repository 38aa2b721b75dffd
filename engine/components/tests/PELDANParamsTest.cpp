/*
 * Covers SQL parameters from text to record. ParseSQL cuts a script into statements, turns each
 * marker into "?" and collects the names in a TPELDANParams. BuildDefinitions then encodes the
 * values as field definitions plus one record, with long values held as separate BLOB copies, and
 * LoadFromDefinitions reads all of that back. The record refers to those copies by handle, so the
 * list that owns them has to outlive any use of the record. The remaining tests cover the binary
 * stream format and copying between lists.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/components/MemoryStream.h"
#include "engine/components/Messages.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/tests/ComponentLayerFixture.h"
#include "engine/support/DataTypes.h"

namespace peldan {
namespace {

// One statement as the scanner returned it, with the one-based line and column where it starts.
struct TScan {
  std::string Statement;
  int Line, Column;
};

// Collects the statements of a script one call at a time. Nothing here moves Position, so ParseSQL
// has to advance it on each call or the loop would not end. First is true for the first call
// alone, and an empty text gives no statement at all.
std::vector<TScan> ScanAll(std::string_view SQL, TPELDANParams* Params = nullptr) {
  std::vector<TScan> Result;
  size_t Position = 0;
  int Line = 1, Column = 1;
  bool First = true;
  while (Position < SQL.size()) {
    TScan S;
    ParseSQL(Params, SQL, Position, Line, Column, S.Line, S.Column, First, S.Statement);
    First = false;
    Result.push_back(S);
  }
  return Result;
}

TEST(ParseSQLTest, NamedMarkersShareOneValue) {
  TPELDANParams Params(nullptr);
  auto S = ScanAll("SELECT * FROM t WHERE a = :x OR b = :x", &Params);
  ASSERT_EQ(S.size(), 1u);
  EXPECT_EQ(S[0].Statement, "SELECT * FROM t WHERE a = ? OR b = ?");
  // The list keeps one entry for each marker, but Items resolves a repeated name to its first
  // entry. A value set through Items(1) is therefore read back through both positions.
  ASSERT_EQ(Params.Count(), 2);
  Params.Items(1)->SetAsInteger(7);
  EXPECT_EQ(Params.Items(0)->AsInteger(), 7);
  EXPECT_EQ(static_cast<TPELDANParam*>(Params.Item(1))->AsInteger(), 7);
  EXPECT_EQ(Params.Items(0), Params.Items(1));
}

// Names lists the parameters expected in order of their markers. A lone colon and a plain "?" both
// leave a "?" in the statement without adding a parameter, so the count can be lower than the
// number of question marks. Text in quotes, brackets and comments is copied unchanged, and a
// doubled quote does not end its literal.
TEST(ParseSQLTest, MarkersLiteralsAndComments) {
  struct {
    std::string_view SQL, Statement;
    std::vector<std::string> Names;
  } Cases[] = {
      {"a = :", "a = ?", {}},
      {"a = : b", "a = ? b", {}},
      {"a = ':x' and [c:d] = \":y\"", "a = ':x' and [c:d] = \":y\"", {}},
      {"'it''s :x' = :y", "'it''s :x' = ?", {"y"}},
      {"a = :\"my name\" and b = :[other one] and c = :p$1@!",
       "a = ? and b = ? and c = ?",
       {"my name", "other one", "p$1@!"}},
      {"-- :x\r\n/* :y */ a = :z", "-- :x\r\n/* :y */ a = ?", {"z"}},
      {"a = ? and b = :b", "a = ? and b = ?", {"b"}},
  };
  for (const auto& C : Cases) {
    TPELDANParams Params(nullptr);
    auto S = ScanAll(C.SQL, &Params);
    ASSERT_EQ(S.size(), 1u) << C.SQL;
    EXPECT_EQ(S[0].Statement, C.Statement);
    ASSERT_EQ(Params.Count(), int(C.Names.size())) << C.SQL;
    for (int I = 0; I < Params.Count(); ++I) EXPECT_EQ(Params.Items(I)->Name(), C.Names[I]);
  }
}

TEST(ParseSQLTest, StatementStartPositions) {
  auto S = ScanAll("a; b;\r\n\r\nc");
  ASSERT_EQ(S.size(), 3u);
  EXPECT_EQ(S[0].Statement, "a; ");
  EXPECT_EQ(S[1].Statement, "b;\r\n\r\n");
  EXPECT_EQ(S[2].Statement, "c");
  EXPECT_EQ((std::vector<int>{S[0].Line, S[1].Line, S[2].Line}), (std::vector<int>{1, 1, 3}));
  EXPECT_EQ((std::vector<int>{S[0].Column, S[1].Column, S[2].Column}), (std::vector<int>{1, 4, 1}));

  auto T = ScanAll("a; b; c");
  ASSERT_EQ(T.size(), 3u);
  EXPECT_EQ((std::vector<int>{T[0].Column, T[1].Column, T[2].Column}), (std::vector<int>{1, 4, 7}));
  EXPECT_EQ(T[2].Line, 1);
}

// The scan has to reach the end of the text even when the closing character never comes. In the
// last text the doubled quote stands for one quote inside the name, so that name is still open.
TEST(ParseSQLTest, UnclosedConstructsRunToTheEnd) {
  for (std::string_view SQL : {"'abc", "[abc", "/* abc", ":\"abc", ":[abc", "\"a\"\""}) {
    TPELDANParams Params(nullptr);
    auto S = ScanAll(SQL, &Params);
    ASSERT_EQ(S.size(), 1u) << SQL;
  }
}

class ParamsTest : public ComponentLayerTest {};

TEST_F(ParamsTest, ValuesTypesAndNull) {
  TPELDANParams Params(nullptr);
  TPELDANParam* P = Params.AddParam();
  P->SetName("x");
  EXPECT_TRUE(P->IsNull());
  EXPECT_FALSE(P->Bound());
  // A parameter of unknown type takes its type from the first value, here ftInteger, and counts as
  // bound from then on.
  P->SetValue(TVariant(int32_t(5)));
  EXPECT_EQ(P->DataType(), TFieldType::ftInteger);
  EXPECT_TRUE(P->Bound());
  // Changing the type drops the value. A null parameter then reads as an empty string or zero and
  // does not throw.
  P->SetDataType(TFieldType::ftString);
  EXPECT_TRUE(P->IsNull());
  EXPECT_EQ(P->AsString(), "");
  EXPECT_EQ(P->AsInteger(), 0);
  P->SetAsBoolean(true);
  EXPECT_EQ(P->AsString(), "True");
  P->SetValue(TVariant::FromCurrency(15000));
  EXPECT_EQ(P->DataType(), TFieldType::ftBoolean);  // a known type stays

  EXPECT_EQ(ErrorText([&] { Params.ParamByName("y"); }), "パラメータ 'y' が見つかりません");
  EXPECT_EQ(Params.ParamByName("X"), P);

  TPELDANParams Other(nullptr);
  Other.AddParam()->SetName("z");
  Other.AddParam()->SetName("x");
  Other.Items(0)->SetAsInteger(1);
  Other.Items(1)->SetAsString("from other");
  // Values are matched by name and not by position: "x" is second in Other but first here. "z" has
  // no partner and is left out, so no parameter is added.
  Params.AssignValues(Other);
  EXPECT_EQ(P->AsString(), "from other");
  EXPECT_EQ(Params.Count(), 1);
  EXPECT_FALSE(Params.IsEqual(Other));
}

// A slot in the record is one flag byte, 1 for a value and 0 for NULL, followed by the data. The
// order of the Add calls fixes the indexes used in the checks below.
TEST_F(ParamsTest, BuildDefinitionsEncodesEachType) {
  TPELDANParams Params(nullptr);
  auto Add = [&](const char* Name) {
    TPELDANParam* P = Params.AddParam();
    P->SetName(Name);
    return P;
  };
  Add("s")->SetAsString("abc  ");
  Add("blank")->SetAsString("   ");
  // The type comes before the value, because a value set on an unknown type would choose the type
  // itself.
  Add("fixed")->SetDataType(TFieldType::ftFixedChar);
  Params.Items(2)->SetValue(TVariant("   "));
  Add("i")->SetAsInteger(-3);
  Add("b")->SetAsBoolean(true);
  Add("c")->SetAsCurrency(12345);
  Add("d")->SetAsDate(45352);
  Add("long")->SetAsString(std::string(513, 'q'));
  Add("n")->SetDataType(TFieldType::ftLargeint);

  std::vector<TFieldDefinition> Defs;
  std::vector<uint8_t> Record;
  TParamBlobCopies Blobs;
  ASSERT_EQ(Params.BuildDefinitions(Defs, Record, Blobs), 9);
  auto Slot = [&](int I) { return Record.data() + Defs[I].Offset; };
  EXPECT_EQ(+Defs[0].FieldNo, 1);
  EXPECT_EQ(Defs[0].Name.Get(), "s");
  EXPECT_EQ(Slot(0)[0], 1);
  // Trailing blanks of an ordinary string are cut off, so "abc  " is stored as "abc".
  EXPECT_STREQ(reinterpret_cast<const char*>(Slot(0) + 1), "abc");
  EXPECT_EQ(Slot(1)[0], 0);  // blanks are NULL
  EXPECT_EQ(Slot(2)[0], 1);  // but fixed characters keep them
  EXPECT_EQ(Defs[2].SubType, 31);
  int32_t I32;
  // The data starts one byte after the flag and may not be aligned for an int32_t, hence the copy.
  std::memcpy(&I32, Slot(3) + 1, 4);
  EXPECT_EQ(I32, -3);
  EXPECT_EQ(Slot(4)[1], 1);
  EXPECT_EQ(Defs[5].DataType, 7);
  EXPECT_EQ(Defs[5].SubType, 21);
  std::memcpy(&I32, Slot(6) + 1, 4);
  // Days are shifted by a fixed 693594 on their way into the record: 45352 becomes 738946. Loading
  // takes the shift off again.
  EXPECT_EQ(I32, 45352 + 693594);
  // At 513 characters a string no longer lies in the record. It is declared as a memo of 8 bytes,
  // the length first and then the handle of a copy kept in Blobs.
  EXPECT_EQ(Defs[7].DataType, 3);
  EXPECT_EQ(Defs[7].SubType, 22);
  EXPECT_EQ(+Defs[7].PhysicalSize, 8);
  uint32_t Length, Id;
  std::memcpy(&Length, Slot(7) + 1, 4);
  std::memcpy(&Id, Slot(7) + 5, 4);
  EXPECT_EQ(Length, 513u);
  auto* Copy = TSafeObject::FromHandle<TParamBlobCopy>(Id);
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(std::string(Copy->Bytes.begin(), Copy->Bytes.end()), std::string(513, 'q'));
  EXPECT_EQ(Slot(8)[0], 0);
  // The last slot ends exactly where the record ends: its offset, the flag byte and its data size.
  EXPECT_EQ(Defs[8].Offset + 1u + Defs[8].PhysicalSize, Record.size());

  // Back again: values, NULLs and the BLOB through its handle.
  TPELDANParams Loaded(nullptr);
  Loaded.LoadFromDefinitions(uint16_t(Defs.size()), Defs.data(), Record.data(),
                             uint32_t(Record.size()));
  ASSERT_EQ(Loaded.Count(), 9);
  EXPECT_EQ(Loaded.Items(0)->AsString(), "abc");
  EXPECT_TRUE(Loaded.Items(1)->IsNull());
  EXPECT_EQ(Loaded.Items(3)->AsInteger(), -3);
  EXPECT_TRUE(Loaded.Items(4)->AsBoolean());
  EXPECT_EQ(Loaded.Items(5)->DataType(), TFieldType::ftCurrency);
  EXPECT_EQ(Loaded.Items(5)->AsCurrency(), 12345);
  EXPECT_DOUBLE_EQ(Loaded.Items(6)->AsDateTime(), 45352);
  // The long string comes back as a memo, since the definition carries the type it travelled as
  // and not the one it had.
  EXPECT_EQ(Loaded.Items(7)->DataType(), TFieldType::ftMemo);
  EXPECT_EQ(Loaded.Items(7)->AsString(), std::string(513, 'q'));
  EXPECT_TRUE(Loaded.Items(8)->IsNull());

  // A freed copy is not found again, and a record too short leaves values out.
  Blobs.clear();
  Loaded.LoadFromDefinitions(uint16_t(Defs.size()), Defs.data(), Record.data(),
                             uint32_t(Record.size()));
  EXPECT_TRUE(Loaded.Items(7)->IsNull());
  // Four bytes cannot hold all the slots, yet the nine parameters are still created from their
  // definitions, with NULL where the data is out of reach.
  Loaded.LoadFromDefinitions(uint16_t(Defs.size()), Defs.data(), Record.data(), 4);
  EXPECT_EQ(Loaded.Count(), 9);
  EXPECT_TRUE(Loaded.Items(3)->IsNull());
}

TEST_F(ParamsTest, BuildDefinitionsRefusesBeforeBuilding) {
  std::vector<TFieldDefinition> Defs;
  std::vector<uint8_t> Record;
  TParamBlobCopies Blobs;
  {
    TPELDANParams Params(nullptr);
    // This one could be encoded and would need a BLOB copy. The error at the second parameter must
    // come before that copy is made, so that all three outputs stay empty.
    Params.AddParam()->SetAsBlob("bytes");
    Params.AddParam()->SetName("x");
    EXPECT_EQ(ErrorText([&] { Params.BuildDefinitions(Defs, Record, Blobs); }),
              "項目 'x' の型がわかりません");
    Params.Items(1)->SetDataType(TFieldType::ftCursor);
    EXPECT_EQ(ErrorText([&] { Params.BuildDefinitions(Defs, Record, Blobs); }),
              "項目 'x' はサポートされていない種類です。");
    EXPECT_TRUE(Defs.empty() && Record.empty() && Blobs.empty());
  }
  {
    TPELDANParams Params(nullptr);
    for (int I = 0; I < 1024; ++I) Params.AddParam()->SetAsInteger(I);
    EXPECT_EQ(ErrorText([&] { Params.BuildDefinitions(Defs, Record, Blobs); }),
              "Too many parameters");
  }
  {
    TPELDANParams Params(nullptr);
    // The size is limited as well as the count: 200 parameters are far fewer than the 1024 above,
    // but their text alone comes to 80,000 bytes.
    for (int I = 0; I < 200; ++I) Params.AddParam()->SetAsString(std::string(400, 'a'));
    EXPECT_EQ(ErrorText([&] { Params.BuildDefinitions(Defs, Record, Blobs); }),
              "Too many parameters");
  }
}

// An empty memo is a value and not NULL, unlike a string of blanks. It needs a BLOB copy of length
// zero to keep that difference through the record.
TEST_F(ParamsTest, AnEmptyMemoTravelsAsAnEmptyBlob) {
  TPELDANParams Params(nullptr);
  Params.AddParam()->SetAsMemo("");
  std::vector<TFieldDefinition> Defs;
  std::vector<uint8_t> Record;
  TParamBlobCopies Blobs;
  ASSERT_EQ(Params.BuildDefinitions(Defs, Record, Blobs), 1);
  ASSERT_EQ(Blobs.size(), 1u);
  TPELDANParams Loaded(nullptr);
  Loaded.LoadFromDefinitions(1, Defs.data(), Record.data(), uint32_t(Record.size()));
  EXPECT_FALSE(Loaded.Items(0)->IsNull());
  EXPECT_EQ(Loaded.Items(0)->AsString(), "");
}

// The stream holds a parameter count and then, for each parameter, the name length and name, a
// type byte, the value length and value, a null flag and a bound flag. A parameter of unknown type
// has no value length and no value, so its flags follow the type directly.
TEST_F(ParamsTest, ReadBinaryDataAndBrokenInput) {
  TMemoryStream S;
  auto U32 = [&](uint32_t V) { S.WriteBuffer(&V, 4); };
  auto Byte = [&](uint8_t V) { S.WriteBuffer(&V, 1); };
  U32(2);
  U32(1);
  S.WriteBuffer("a", 1);
  Byte(uint8_t(TFieldType::ftInteger));
  U32(4);
  int32_t V = 99;
  S.WriteBuffer(&V, 4);
  Byte(0);
  Byte(1);
  U32(1);
  S.WriteBuffer("b", 1);
  Byte(uint8_t(TFieldType::ftUnknown));
  Byte(1);
  Byte(0);
  S.SetPosition(0);
  TPELDANParams Params(nullptr);
  Params.ReadBinaryData(S);
  ASSERT_EQ(Params.Count(), 2);
  EXPECT_EQ(Params.Items(0)->AsInteger(), 99);
  EXPECT_TRUE(Params.Items(0)->Bound());
  EXPECT_TRUE(Params.Items(1)->IsNull());

  // Cut anywhere, or a huge length, gives the read error and never a crash.
  const std::vector<uint8_t> All = S.Bytes();
  // The whole stream is 28 bytes, so the cuts run from 0 to 27 and fall inside lengths, names,
  // values and flags. Params is reused, so each read starts from whatever the failed one before it
  // left.
  for (size_t Cut = 0; Cut < All.size(); ++Cut) {
    TMemoryStream T;
    T.WriteBuffer(All.data(), int64_t(Cut));
    T.SetPosition(0);
    EXPECT_THROW(Params.ReadBinaryData(T), EReadError) << Cut;
  }
  TMemoryStream Huge;
  // One parameter whose name claims almost 4 GB, with nothing behind it. The length has to be
  // refused as a read error; a failed allocation would not satisfy the check.
  uint32_t H[2] = {1, 0xFFFFFFF0u};
  Huge.WriteBuffer(H, 8);
  Huge.SetPosition(0);
  EXPECT_THROW(Params.ReadBinaryData(Huge), EReadError);
}

TEST_F(ParamsTest, StreamsAndAssign) {
  TPELDANParams Params(nullptr);
  TPELDANParam* P = Params.AddParam();
  TMemoryStream In;
  In.WriteBuffer("\x01\x02\x03", 3);
  // The stream is not rewound after the write, unlike those given to ReadBinaryData, and still all
  // three bytes have to arrive.
  P->LoadFromStream(In, TFieldType::ftGraphic);
  EXPECT_EQ(P->DataType(), TFieldType::ftGraphic);
  EXPECT_EQ(P->Value().AsBytes(), (std::vector<uint8_t>{1, 2, 3}));
  TMemoryStream Out;
  P->SaveToStream(Out);
  EXPECT_EQ(Out.Bytes(), (std::vector<uint8_t>{1, 2, 3}));

  TPELDANParams Copy(nullptr);
  TPELDANParam* Q = Copy.AddParam();
  P->SetName("p");
  Q->Assign(*P);
  EXPECT_EQ(Q->Name(), "p");
  EXPECT_EQ(Q->DataType(), TFieldType::ftGraphic);
  EXPECT_TRUE(Params.IsEqual(Copy));
  // A parameter without a name is shown by its class name and zero-based index.
  EXPECT_EQ(TPELDANParams(nullptr).AddParam()->DisplayName(), "TPELDANParam0");
}

}  // namespace
}  // namespace peldan
