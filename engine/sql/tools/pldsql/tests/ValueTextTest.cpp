/*
 * Checks how values become the text of a printed result. The first two tests feed tables of cases
 * straight to the escaping and BCD helpers. The last builds a table through the cursor layer,
 * appends one filled row and one of NULLs, and compares the whole output of WriteResultSet with
 * one literal. Blobs and fields go into a row buffer first, and AppendRecord then stores it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/sql/tools/pldsql/ValueText.h"
#include "engine/support/DateTime.h"
#include "engine/support/Keys.h"

namespace peldan {
namespace {

using namespace cursortest;
using pldsql::BcdText;
using pldsql::EscapeText;
using pldsql::WriteResultSet;

TEST(ValueTextTest, TextsAreEscapedSoARowStaysOneLine) {
  struct {
    const char* Text;
    const char* Shown;
  } Cases[] = {
      {"plain", "plain"},
      {"a|b\\c", "a\\|b\\\\c"},
      {"1\n2\r3\t4", "1\\n2\\r3\\t4"},
      {"\x01\x1F\x7F", "\\x01\\x1F\\x7F"},
      {"NULL", "\\NULL"},
      {"null", "null"},
      {"\xE3\x81\x82", "\xE3\x81\x82"},
  };
  // The text NULL gains a backslash so it can't be mistaken for a missing value; lower-case null
  // needs none, as the match is case-sensitive.
  for (const auto& C : Cases) EXPECT_EQ(EscapeText(C.Text), C.Shown) << C.Text;
  // Bytes that are no CP932 text show as escapes.
  EXPECT_EQ(pldsql::EngineTextToUtf8("a\x82\xA0z\xFD"), "a\xE3\x81\x82z\\xFD");
}

TEST(ValueTextTest, BcdKeepsTheFieldsScale) {
  struct {
    TCurrency Value;  // x 10,000
    int Decimals, Scale;
    const char* Shown;
  } Cases[] = {
      {123450000, 2, 2, "12345.00"}, {-15000, 2, 2, "-1.50"}, {0, 2, 2, "0.00"},
      {120000, 0, 0, "12"},          {-1, 4, 2, "-0.0001"},   {5000, 4, 3, "0.500"},
  };
  // Scale is a minimum, not a limit: 5000 is 0.5 and is padded to 0.500 at scale 3, while -1 is
  // -0.0001 and keeps all four decimals at scale 2.
  for (const auto& C : Cases) {
    TBcd B;
    CurrencyToBcd(C.Decimals, B, C.Value);
    EXPECT_EQ(BcdText(B, C.Scale), C.Shown) << C.Value;
  }
}

class ResultSetTest : public EditTest {};

// Every field type, one row of values and one of NULLs, printed as the shell prints a result.
TEST_F(ResultSetTest, EveryTypePrintsItsGoldenText) {
  TTableDefinition T =
      AppTable({Def("S", dtString, 20), Def("F|X", dtString, 4, false, stFixedChar),
                Def("D", dtDate), Def("M", dtBlob, 0, false, stMemo), Def("G", dtBlob),
                Def("B", dtBoolean), Def("SI", dtSmallInt), Def("I", dtInteger), Def("FL", dtFloat),
                Def("N", dtBcd), Def("BY", dtBytes, 3), Def("T", dtTime), Def("TS", dtTimestamp),
                Def("W", dtWord), Def("L", dtLargeInt), Def("VB", dtVarBytes, 2)},
               {});
  // Index 9 is N, counting from S at 0; inserting a field before it shifts this index.
  T.Fields[9].Scale = 2;
  TDataCursor* C = Make("every", T);

  TRow R = NewRow(*C);
  PutText(*C, R, "S", "a|b\\c\x82\xA0");
  PutText(*C, R, "F|X", "NULL");
  int32_t Day = 0;
  ASSERT_TRUE(TryEncodeDate(2024, 2, 29, Day));
  Put<int32_t>(*C, R, "D", Day);
  const std::string Memo = "line1\r\nline2";
  C->OpenBlob(C->GetFieldNumber("M"), R.data(), TDataCursor::BlobWriteMode);
  C->PutBlob(C->GetFieldNumber("M"), R.data(), false, 0, uint32_t(Memo.size()), Memo.data());
  // The leading zero byte shows that the length passed, not a terminator, bounds the blob.
  const uint8_t Bin[] = {0x00, 0xAB, 0x7F};
  C->OpenBlob(C->GetFieldNumber("G"), R.data(), TDataCursor::BlobWriteMode);
  C->PutBlob(C->GetFieldNumber("G"), R.data(), false, 0, 3, Bin);
  Put<uint16_t>(*C, R, "B", 1);
  Put<int16_t>(*C, R, "SI", -32768);
  Put<int32_t>(*C, R, "I", 2147483647);
  Put<double>(*C, R, "FL", 0.1);
  TBcd Bcd;
  // In ten-thousandths, -12345600 is -1234.56, which fits the two decimals of N.
  CurrencyToBcd(2, Bcd, -12345600);
  Put<TBcd>(*C, R, "N", Bcd);
  const uint8_t Bytes[3] = {0x01, 0x02, 0xFE};
  C->SetField(C->GetFieldNumber("BY"), R.data(), false, false, Bytes);
  int32_t Time = 0;
  ASSERT_TRUE(TryEncodeTime(23, 59, 58, 7, Time));
  Put<int32_t>(*C, R, "T", Time);
  // Reuses Day and Time, so TS must print the same date and time as D and T.
  Put<double>(*C, R, "TS", TimeStampToMSecs(TTimeStamp{Day, Time}));
  Put<uint16_t>(*C, R, "W", 65535);
  // Written as a subtraction because 9223372036854775808 doesn't fit a signed 64-bit literal.
  Put<int64_t>(*C, R, "L", -9223372036854775807LL - 1);
  const uint8_t Var[2] = {0xCA, 0xFE};
  C->SetField(C->GetFieldNumber("VB"), R.data(), false, false, Var);
  C->AppendRecord(R.data());

  // A zeroed buffer with no field set reads as NULL throughout, not as 0, FALSE or empty text.
  TRow Empty(C->RecordSize + 8u, 0);
  C->AppendRecord(Empty.data());

  std::string Out;
  WriteResultSet(*C, Out);
  EXPECT_EQ(Out,
            "S|F\\|X|D|M|G|B|SI|I|FL|N|BY|T|TS|W|L|VB\n"
            "a\\|b\\\\c\xE3\x81\x82|\\NULL|2024-02-29|line1\\r\\nline2|0x00AB7F|TRUE|-32768|"
            "2147483647|0.1|-1234.56|0x0102FE|23:59:58.007|2024-02-29 23:59:58.007|65535|"
            "-9223372036854775808|0xCAFE\n"
            "NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL\n"
            "(2 rows)\n");
}

}  // namespace
}  // namespace peldan
