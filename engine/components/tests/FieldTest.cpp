/*
 * Runs typed fields against TFakeDataSet and compares both the bytes they store and the values
 * they read back. A write goes from the field's setter through conversion and SetFieldData into
 * the active buffer, and Post carries it into the table, so tests look at ActiveStored before a
 * post and at Stored after it. Separate tests cover refused values, null and old values, BLOB
 * streams, and field and index definitions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/components/BlobField.h"
#include "engine/components/Field.h"
#include "engine/components/FieldDefs.h"
#include "engine/components/IndexDefs.h"
#include "engine/components/IntegerField.h"
#include "engine/components/MemoryStream.h"
#include "engine/components/Messages.h"
#include "engine/components/tests/FakeDataSet.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Keys.h"

namespace peldan {
namespace {

// Gives the value's bytes as they lie in memory, the form in which the dataset stores numbers. T
// must be trivially copyable.
template <typename T>
std::vector<uint8_t> Bytes(T V) {
  std::vector<uint8_t> B(sizeof V);
  std::memcpy(B.data(), &V, sizeof V);
  return B;
}

// One record with a field of every stored kind, in edit state.
class FieldTest : public ::testing::Test {
 protected:
  FieldTest()
      : D(nullptr, {{"SEQ", TFieldType::ftSmallint},
                    {"W", TFieldType::ftWord},
                    {"N", TFieldType::ftInteger},
                    {"L", TFieldType::ftLargeint},
                    {"FLAG", TFieldType::ftBoolean},
                    {"F", TFieldType::ftFloat},
                    {"CUR", TFieldType::ftCurrency},
                    {"AMT", TFieldType::ftBCD, 2},
                    {"D", TFieldType::ftDate},
                    {"T", TFieldType::ftTime},
                    {"DT", TFieldType::ftDateTime},
                    {"NAME", TFieldType::ftString, 5},
                    {"RAW", TFieldType::ftBytes, 3}}) {
    // The record has to exist before Open so that there is one to edit. It is zeroed, so every
    // field starts out null.
    D.AddRecord();
    D.Open();
    D.Edit();
  }
  ~FieldTest() override {
    // A test that posted is already out of edit state and has nothing to cancel.
    if (D.State() == TDataSetState::dsEdit) D.Cancel();
  }
  TField* F(const char* Name) { return D.FieldByName(Name); }
  // Returns a fixed text when nothing is thrown, so a missing error shows up as a text mismatch
  // instead of passing.
  std::string ErrorOf(const std::function<void()>& Fn) {
    try {
      Fn();
    } catch (const EDatabaseError& E) {
      return E.what();
    }
    return "no error";
  }

  TFakeDataSet D;
};

TEST_F(FieldTest, StoredBytesOfEveryKind) {
  // The amount 12.34. Its 32 digits are packed two to a byte in the first 16 bytes, so the last
  // four, 1234, fall in bytes 14 and 15, and two of them are decimals.
  TBcd Bcd{};
  Bcd.Precision = 32;
  Bcd.SignSpecialPlaces = 2;
  Bcd.Fraction[14] = 0x12;
  Bcd.Fraction[15] = 0x34;
  struct TCase {
    const char* Field;
    std::function<void(TField*)> Set;
    std::vector<uint8_t> Stored;
  };
  // Currency values are scaled by 10000, so 123456 is 12.3456. Dates are stored as a day number
  // 693594 higher than the TDateTime day: 45352 becomes 738946. Times are milliseconds, 45296.789
  // s giving 45296789, and a date with time is day number times 86400000 plus milliseconds, half a
  // day being 43200000. Strings are cut to 5 bytes: the third two-byte character would need bytes
  // 5 and 6, so it is dropped whole.
  const TCase Cases[] = {
      {"SEQ", [](TField* f) { f->SetAsInteger(-32768); }, Bytes<int16_t>(-32768)},
      {"SEQ", [](TField* f) { f->SetAsString(" 32767"); }, Bytes<int16_t>(32767)},
      {"W", [](TField* f) { f->SetAsInteger(65535); }, Bytes<uint16_t>(65535)},
      {"N", [](TField* f) { f->SetAsFloat(2.5); }, Bytes<int32_t>(2)},  // half to even
      {"L", [](TField* f) { f->SetAsLargeInt(INT64_MIN); }, Bytes<int64_t>(INT64_MIN)},
      {"FLAG", [](TField* f) { f->SetAsBoolean(true); }, Bytes<uint16_t>(1)},
      {"FLAG", [](TField* f) { f->SetAsString("False"); }, Bytes<uint16_t>(0)},
      {"F", [](TField* f) { f->SetAsString("-1.5"); }, Bytes<double>(-1.5)},
      {"CUR", [](TField* f) { f->SetAsCurrency(123456); }, Bytes<double>(12.3456)},
      {"AMT", [](TField* f) { f->SetAsCurrency(123400); }, Bytes(Bcd)},
      {"D", [](TField* f) { f->SetAsDateTime(0); }, Bytes<int32_t>(693594)},
      {"D", [](TField* f) { f->SetAsDateTime(45352); }, Bytes<int32_t>(738946)},
      {"T", [](TField* f) { f->SetAsDateTime((12 * 3600 + 34 * 60 + 56.789) / 86400.0); },
       Bytes<int32_t>(45296789)},
      {"DT", [](TField* f) { f->SetAsDateTime(45352.5); },
       Bytes<double>(738946.0 * 86400000.0 + 43200000.0)},
      {"NAME", [](TField* f) { f->SetAsString("あいう"); }, {0x82, 0xA0, 0x82, 0xA2, 0x00, 0x00}},
      {"NAME", [](TField* f) { f->SetAsString("abcdefg"); }, {'a', 'b', 'c', 'd', 'e', 0}},
      {"RAW",
       [](TField* f) {
         // Two bytes for a field of three; the missing one is stored as zero.
         f->SetAsBytes({1, 2});
       },
       {1, 2, 0}},
  };
  // The rows share one edit buffer, so where a field occurs twice the later row's value remains
  // for the checks after the post.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Field);
    C.Set(F(C.Field));
    EXPECT_EQ(D.ActiveStored(C.Field), C.Stored);
  }
  D.Post();
  EXPECT_EQ(D.Stored(0, "AMT"), Bytes(Bcd));
  EXPECT_EQ(D.Stored(0, "T"), Bytes<int32_t>(45296789));
  // What was stored reads back.
  EXPECT_EQ(F("AMT")->AsCurrency(), 123400);
  EXPECT_EQ(F("AMT")->AsString(), "12.34");
  EXPECT_EQ(F("CUR")->AsCurrency(), 123456);
  // The 789 milliseconds are stored but don't appear in the text.
  EXPECT_EQ(F("T")->AsString(), "12:34:56");
  EXPECT_DOUBLE_EQ(F("DT")->AsDateTime(), 45352.5);
  EXPECT_EQ(F("D")->AsString(), "2024-03-01");
  EXPECT_EQ(F("NAME")->AsString(), "abcde");
  EXPECT_EQ(F("L")->Value(), TVariant(int64_t(INT64_MIN)));
  EXPECT_TRUE(F("FLAG")->Value() == TVariant(false));
}

TEST_F(FieldTest, RangeTextAndUnmappableErrors) {
  // A smallint ends at 32767. The value is refused with an error and not wrapped around.
  EXPECT_EQ(ErrorOf([&] { F("SEQ")->SetAsInteger(40000); }), "値 40000 は項目 'SEQ' の範囲外です");
  EXPECT_EQ(ErrorOf([&] { F("SEQ")->SetAsString("-32769"); }),
            "値 -32769 は項目 'SEQ' の範囲外です");
  EXPECT_EQ(ErrorOf([&] { F("W")->SetAsInteger(-1); }), "値 -1 は項目 'W' の範囲外です");
  EXPECT_EQ(ErrorOf([&] { F("N")->SetAsString("12a"); }),
            "'12a' は項目 'N' の値として正しくありません");
  EXPECT_EQ(ErrorOf([&] { F("D")->SetAsString("2024-13-01"); }),
            "'2024-13-01' は項目 'D' の値として正しくありません");
  // -700000 + 693594 = -6406, a negative day number, which can't be stored.
  EXPECT_EQ(ErrorOf([&] { F("D")->SetAsDateTime(-700000); }), "値 -700000 は項目 'D' の範囲外です");
  // This character has no code in CP932, the code page strings are stored in.
  EXPECT_EQ(ErrorOf([&] { F("NAME")->SetAsString("𠮷"); }),
            "項目 'NAME' に使用できない文字が含まれています");
  // A boolean has no meaning as a date, so the read itself is refused.
  EXPECT_EQ(ErrorOf([&] { (void)F("FLAG")->AsDateTime(); }), "型変換が正しくありません");
  EXPECT_TRUE(F("NAME")->IsNull());  // refused writes left nothing behind

  // Characters of CP932's vendor rows go there and back unchanged. The minus sign U+2212 is
  // stored as CP932's minus and reads back as that code's character, U+FF0D.
  F("NAME")->SetAsString("～−①ｱ");
  // The first two characters fill 4 bytes and the third needs 2 more. The half-width one after it
  // would fit in the fifth byte but isn't taken: the text ends at the first character that doesn't
  // fit.
  EXPECT_EQ(D.ActiveStored("NAME"), (std::vector<uint8_t>{0x81, 0x60, 0x81, 0x7C, 0, 0}));
  EXPECT_EQ(F("NAME")->AsString(), "～－");  // cut at 5 bytes on a character boundary
  // With 10 bytes the whole text fits: 2 + 2 + 2 + 1 = 7, followed by 4 zero bytes up to the
  // stored size of 11.
  TFakeDataSet Wide(nullptr, {{"NAME", TFieldType::ftString, 10}});
  Wide.Open();
  Wide.Append();
  Wide.FieldByName("NAME")->SetAsString("～－①ｱ");
  Wide.Post();
  EXPECT_EQ(Wide.FieldByName("NAME")->AsString(), "～－①ｱ");
  EXPECT_EQ(Wide.Stored(0, "NAME"),
            (std::vector<uint8_t>{0x81, 0x60, 0x81, 0x7C, 0x87, 0x40, 0xB1, 0, 0, 0, 0}));
}

TEST_F(FieldTest, ValueNullClearAndOldValue) {
  // A string variant is converted to the field's own type.
  F("N")->SetValue(TVariant("17"));
  EXPECT_EQ(F("N")->AsInteger(), 17);
  // The old value comes from the copy made when the edit began, when the record was still null,
  // and isn't touched by the write.
  EXPECT_EQ(F("N")->OldValue().VarType(), varNull);
  F("N")->SetValue(TVariant::Null());
  EXPECT_TRUE(F("N")->IsNull());
  EXPECT_EQ(F("N")->AsString(), "");
  // 25000 is 2.5 in units of 1/10000; the text drops the trailing zeros.
  F("CUR")->SetValue(TVariant::FromCurrency(25000));
  EXPECT_EQ(F("CUR")->Value().VarType(), varCurrency);
  EXPECT_EQ(F("CUR")->AsString(), "2.5");
  std::vector<std::string> Order;
  F("N")->OnValidate = [&](TField&) { Order.push_back("validate"); };
  F("N")->OnChange = [&](TField&) { Order.push_back("change"); };
  F("N")->SetAsInteger(3);
  // Validation runs before the bytes are written, the change event after.
  EXPECT_EQ(Order, (std::vector<std::string>{"validate", "change"}));
  F("N")->OnValidate = [](TField& f) { DatabaseErrorFmt(SFieldRequired, {f.FieldName()}); };
  // The handler's exception stops the write before it reaches the buffer, so the 3 set earlier is
  // still there.
  EXPECT_THROW(F("N")->SetAsInteger(4), EDatabaseError);
  EXPECT_EQ(F("N")->AsInteger(), 3);
}

TEST(BlobFieldTest, ContentsGoThroughTheDataSetsStreams) {
  // The record itself holds just an 8-byte reference for each of these fields; the contents are
  // kept in Blobs.
  TFakeDataSet D(nullptr, {{"DATA", TFieldType::ftBlob}, {"NOTE", TFieldType::ftMemo}});
  D.Open();
  EXPECT_EQ(D.FieldByName("NOTE")->ClassName(), "TMemoField");
  D.Append();
  D.FieldByName("DATA")->SetAsBytes({1, 2, 3});
  D.FieldByName("NOTE")->SetAsString("メモ①");
  EXPECT_TRUE(static_cast<TBlobField*>(D.FieldByName("DATA"))->Modified);
  // Text that can't be converted is refused without harm to the earlier memo: the checks below
  // find its contents unchanged and its copy still the last one in Blobs.
  EXPECT_THROW(D.FieldByName("NOTE")->SetAsString("𠮷"), EDatabaseError);
  D.Post();
  // Posting resets the flag that the write stream had set.
  EXPECT_FALSE(static_cast<TBlobField*>(D.FieldByName("DATA"))->Modified);
  EXPECT_EQ(D.FieldByName("DATA")->AsBytes(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(D.FieldByName("NOTE")->AsString(), "メモ①");
  // NOTE was written after DATA, so its copy is last. The memo is kept as CP932 bytes, two for
  // each of the three characters.
  EXPECT_EQ(D.Blobs.back(), (std::vector<uint8_t>{0x83, 0x81, 0x83, 0x82, 0x87, 0x40}));
  // The dataset refuses to make a write stream outside edit and insert state.
  EXPECT_THROW(D.FieldByName("DATA")->SetAsBytes({4}), EDatabaseError);  // browse state
  TMemoryStream Out;
  static_cast<TBlobField*>(D.FieldByName("DATA"))->SaveToStream(Out);
  EXPECT_EQ(Out.Size(), 3);
}

TEST(DefinitionsTest, FindAddAndUpdate) {
  TFakeDataSet D(nullptr, {{"CODE", TFieldType::ftInteger, 0, true}});
  // Loads the definitions while the dataset is still closed.
  D.FieldDefs().Update();
  EXPECT_TRUE(D.FieldDefs().Updated());
  ASSERT_EQ(D.FieldDefs().Count(), 1);
  EXPECT_TRUE(D.FieldDefs().Items(0)->Required());
  // Names are found regardless of case, and field numbers start at 1.
  EXPECT_EQ(D.FieldDefs().FindDef("code")->FieldNo(), 1);
  try {
    D.FieldDefs().FindDef("X");
    // Must throw; going on to the next line fails the test.
    ADD_FAILURE();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "項目 'X' が見つかりません");
  }
  EXPECT_THROW(D.FieldDefs().Add("", TFieldType::ftInteger), EDatabaseError);
  // The refused definition with an empty name hasn't been added to the list.
  EXPECT_EQ(D.FieldDefs().Count(), 1);
  D.FieldDefs().Add("SEQ", TFieldType::ftSmallint);
  // Adding a definition by hand means the list no longer counts as up to date.
  EXPECT_FALSE(D.FieldDefs().Updated());

  TIndexDefs I(&D);
  I.Add("", "CODE;SEQ", ixPrimary | ixUnique);
  // An index without a name is shown as its class name plus its position in the list.
  EXPECT_EQ(I.Items(0)->DisplayName(), "TIndexDef0");
  I.Add("BYSEQ", "SEQ", 0);
  try {
    // Differs from BYSEQ in case alone, which still counts as a duplicate.
    I.Add("byseq", "CODE", 0);
    ADD_FAILURE();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "インデックス名 'byseq' が重複しています");
  }
  try {
    I.FindDef("NONE");
    ADD_FAILURE();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "インデックス 'NONE' が見つかりません");
  }

  // A lookup field is not built.
  auto* L = new TIntegerField(&D);
  L->SetFieldName("LK");
  L->SetFieldKind(TFieldKind::fkLookup);
  L->SetDataSet(&D);
  try {
    D.Open();
    ADD_FAILURE();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "項目 'LK' はサポートされていない種類です。");
  }
  // An open that fails on a field must leave the dataset closed.
  EXPECT_FALSE(D.Active());
}

}  // namespace
}  // namespace peldan
