/*
 * Checks how a data cursor finds its field definitions and moves values between a caller's buffer
 * and a raw record image. The fixture builds a table with one field per case, opens a cursor on it
 * and keeps a zeroed record that the tests fill with SetField and read back with GetField. That
 * record is never appended, so these writes change memory only. Later tests cover bookmarks, a
 * damaged table header and name handling, and some of them create a second table or replace the
 * fixture's cursor.
 */
#include <cstring>
#include <fstream>

#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/support/DataTypes.h"

namespace peldan {
namespace {

using namespace cursortest;

class CursorFieldsTest : public CursorTest {
 protected:
  // One field of every type, text fields with their options.
  void SetUp() override {
    // Order matters here: a field's number is its position plus one, so "S" is 1, "FL" is 10 and
    // "LI" is 17. The tests use these numbers directly, and the subscripts below count from zero.
    std::vector<TFieldDefinition> Fields{
        Field("S", dtString, 40), Field("F", dtString, 10, stFixedChar),
        Field("U", dtString, 10), Field("L", dtString, 10),
        Field("D", dtDate),       Field("M", dtBlob, 0, stMemo),
        Field("B", dtBoolean),    Field("SI", dtSmallInt),
        Field("I", dtInteger),    Field("FL", dtFloat),
        Field("BC", dtBcd, 0),    Field("BY", dtBytes, 6),
        Field("T", dtTime),       Field("TS", dtTimestamp),
        Field("W", dtWord),       Field("VB", dtVarBytes, 5),
        Field("LI", dtLargeInt),
    };
    // 2 makes "U" store upper case, and 1 on the next line makes "L" store lower case.
    Fields[2].CharCase = 2;
    Fields[3].CharCase = 1;
    // Subscript 8 is "I" and 9 is "FL". The required flag and the default value are what
    // HasConstraints and HasDefaults are later checked against.
    Fields[8].Required = 1;
    Fields[9].DefaultValue.Set("1.5");
    TTableCreation Creation;
    Creation.Fields = Layout(Fields);
    Creation.Settings.IndexPageSize = 1024;
    Creation.Settings.BlobBlockSize = 512;
    MakeTable("Cases", Creation);
    C = CursorOn("Cases");
    Record.assign(C->RecordSize, 0);
  }
  // The fixture owns C. A test that destroys the cursor itself must put null or a new cursor in C,
  // or it would be destroyed twice.
  void TearDown() override { TDataCursor::Destroy(C); }

  // An unknown name gives 0, which is no valid field number, so a misspelt name does not reach
  // another field.
  uint32_t No(const char* Name) { return C->GetFieldNumber(Name); }
  // The text a String field reads, or "<null>".
  std::string Text(const char* Name) {
    char Buffer[64] = {};
    bool IsNull = false;
    C->GetField(No(Name), Record.data(), IsNull, Buffer);
    return IsNull ? "<null>" : std::string(Buffer);
  }
  std::string SetText(const char* Name, const std::string& Value) {
    // The first false is the BLOB null flag, which matters to the memo field. The second is the
    // force flag, which lets a computed field be written.
    C->SetField(No(Name), Record.data(), false, false, Value.c_str());
    return Text(Name);
  }

  TDataCursor* C = nullptr;
  std::vector<uint8_t> Record;
};

TEST_F(CursorFieldsTest, DefinitionsAreTheCursorsOwnCopies) {
  ASSERT_EQ(C->FieldCount, 17);
  const TFieldDefinition* S = C->GetFieldDefinition(1);
  // The cursor's definition is a separate object, so a test can change it without touching the
  // table's. TableName then holds the origin as table, dot and field.
  EXPECT_NE(S, C->Table->GetFieldDefinition(1));
  EXPECT_EQ(S->TableName.Get(), "Cases.S");
  EXPECT_EQ(uint16_t(S->SourceFieldNo), 1);
  EXPECT_EQ(S->DatabaseName.Get(), Dir.Path());
  EXPECT_TRUE(C->HasConstraints);
  EXPECT_TRUE(C->HasDefaults);
  EXPECT_FALSE(C->HasAutoInc);

  EXPECT_EQ(C->GetFieldNumber("fl"), 10u);
  EXPECT_EQ(C->GetFieldNumber("recordid"), RecordIDFieldNo);
  EXPECT_EQ(C->GetFieldNumber("RecordHash"), RecordHashFieldNo);
  EXPECT_EQ(C->GetFieldNumber("Nothing"), 0u);
  EXPECT_TRUE(C->FieldExists("s"));
  EXPECT_EQ(C->FindFieldDefinition("li"), C->GetCursorFieldDefinition(17));
  EXPECT_EQ(C->FindTableFieldDefinition("LI"), C->Table->GetFieldDefinition(17));
  EXPECT_EQ(C->FindTableFieldDefinition("Nothing"), nullptr);
  EXPECT_EQ(uint16_t(C->GetTableFieldDefinition(RecordIDFieldNo)->Offset), 5);

  std::string Field;
  // Runs a call and returns its engine error code, or 0 if nothing was thrown. Field is cleared
  // first so that text from an earlier error cannot satisfy a later check.
  auto Fails = [&](auto Call) {
    Field.clear();
    try {
      Call();
    } catch (const EPELDANEngineError& E) {
      Field = E.ErrorField;
      return E.ErrorCode;
    }
    // The cast keeps both returns of one type, which the lambda's deduced return type requires.
    return uint16_t(0);
  };
  // Valid numbers run from 1 to 17, so 0 and 18 are the nearest misses on either side. The error
  // names what was asked for: the number as text here, the field name in a failed lookup by name.
  EXPECT_EQ(Fails([&] { C->GetFieldDefinition(0); }), PELDAN_OUTOFRANGE);
  EXPECT_EQ(Field, "0");
  EXPECT_EQ(Fails([&] { C->GetFieldDefinition(18); }), PELDAN_OUTOFRANGE);
  EXPECT_EQ(Fails([&] { C->GetFieldDefinition(65533); }), PELDAN_OUTOFRANGE);
  // The record ID has a definition at table level, as read above, but none among the cursor's own
  // fields.
  EXPECT_EQ(Fails([&] { C->GetCursorFieldDefinition(RecordIDFieldNo); }), PELDAN_OUTOFRANGE);
  EXPECT_EQ(Fails([&] { C->GetTableFieldDefinition(18); }), PELDAN_OUTOFRANGE);
  EXPECT_EQ(Fails([&] { C->GetPhysicalFieldDefinition(18); }), PELDAN_OUTOFRANGE);
  EXPECT_EQ(Fails([&] { C->FindFieldDefinition("Nothing"); }), PELDAN_OUTOFRANGE);
  EXPECT_EQ(Field, "Nothing");
  EXPECT_EQ(Fails([&] { C->GetIndexDefinition(1); }), PELDAN_OUTOFRANGE);
  EXPECT_EQ(C->GetIndexNumber(""), 0);
  // Not found is -1 here rather than 0, because 0 is a valid index number.
  EXPECT_EQ(C->GetIndexNumber("Nothing"), -1);
  EXPECT_EQ(C->FindIndexDefinition(""), &C->GetIndexDefinition(0));

  // While restructuring, cursor field numbers are the fields' own numbers.
  C->FieldDefs[0]->FieldNo = 40;
  // The lookup now goes by FieldNo instead of position: the first definition answers to 40, and 1
  // finds nothing although a first definition exists.
  C->OpenForAlter = true;
  EXPECT_EQ(C->GetFieldDefinition(40), C->FieldDefs[0].get());
  EXPECT_EQ(Fails([&] { C->GetFieldDefinition(1); }), PELDAN_OUTOFRANGE);
  C->OpenForAlter = false;
}

TEST_F(CursorFieldsTest, StringsAreCutTrimmedAndCasedWithoutSplittingCharacters) {
  struct TCase {
    const char* Field;
    std::string Value;
    std::string Reads;
  };
  const std::string Text41(41, 'x');
  // Byte 40 starts a double-byte character ("あ" is 82 A0): it does not fit whole.
  const std::string Split = std::string(39, 'x') + "\x82\xA0" + "y";
  // Fixed-length "F" keeps trailing blanks that "S" loses, and a text of blanks alone becomes
  // null. In the split case the lead byte would be byte 40 and its trail byte 41, so both go and
  // 39 bytes remain; after 38 bytes the same character ends exactly at 40 and stays.
  const TCase Cases[] = {
      {"S", "", "<null>"},
      {"S", "ab  ", "ab"},
      {"S", "   ", "<null>"},
      {"F", "ab  ", "ab  "},
      {"S", Text41, std::string(40, 'x')},
      {"S", Split, std::string(39, 'x')},
      {"S", std::string(38, 'x') + "\x82\xA0", std::string(38, 'x') + "\x82\xA0"},
      {"U", "abc", "ABC"},
      {"U", "\x82\x81", "\x82\x60"},  // full-width a to A
      {"U", "\x83\x61", "\x83\x61"},  // the trail byte of this kana looks like "a"
      {"L", "ABC\x83\x41", "abc\x83\x41"},
  };
  for (const TCase& T : Cases) EXPECT_EQ(SetText(T.Field, T.Value), T.Reads) << T.Value;
  // Nothing beyond the stored text is left in the value area.
  SetText("S", Text41);
  SetText("S", "ab");
  const TFieldDefinition* S = C->GetFieldDefinition(No("S"));
  // The null byte sits at Offset and the text starts one byte later. Position 2 is the first byte
  // after "ab" and 39 the last of the 40, and both held an x before.
  EXPECT_EQ(Record[S->Offset + 1 + 2], 0);
  EXPECT_EQ(Record[S->Offset + 1 + 39], 0);
}

TEST_F(CursorFieldsTest, ValuesOfEveryTypeGoInAndOut) {
  struct TCase {
    const char* Field;
    std::vector<uint8_t> Value;
    std::vector<uint8_t> Reads;  // empty: as written
  };
  // Takes the value's bytes as they lie in memory, the form in which SetField and GetField
  // exchange values.
  auto Bytes = [](auto V) {
    std::vector<uint8_t> B(sizeof(V));
    std::memcpy(B.data(), &V, sizeof(V));
    return B;
  };
  TBcd Bcd{};
  Bcd.Precision = 4;
  Bcd.Fraction[0] = 0x12;
  // Any nonzero boolean is stored as 1, so 2 reads back as 1. The integer values need their full
  // width: -70000 does not fit 16 bits, and the "LI" value does not fit 32.
  const TCase Cases[] = {
      {"D", Bytes(int32_t(739000)), {}},
      {"B", Bytes(uint16_t(2)), Bytes(uint16_t(1))},
      {"B", Bytes(uint16_t(0)), {}},
      {"SI", Bytes(int16_t(-5)), {}},
      {"I", Bytes(int32_t(-70000)), {}},
      {"FL", Bytes(1.25), {}},
      {"BC", Bytes(Bcd), {}},
      {"BY", {1, 2, 3, 4, 5, 6}, {}},
      {"T", Bytes(int32_t(3600000)), {}},
      {"TS", Bytes(6.5e13), {}},
      {"W", Bytes(uint16_t(65535)), {}},
      {"VB", {9, 8, 7, 6, 5}, {}},
      {"LI", Bytes(int64_t(-1) << 40), {}},
  };
  for (const TCase& T : Cases) {
    C->SetField(No(T.Field), Record.data(), false, false, T.Value.data());
    // The 0xEE filling and the true IsNull make a read that leaves its outputs untouched fail.
    std::vector<uint8_t> Out(T.Value.size(), 0xEE);
    bool IsNull = true;
    C->GetField(No(T.Field), Record.data(), IsNull, Out.data());
    EXPECT_FALSE(IsNull) << T.Field;
    EXPECT_EQ(Out, T.Reads.empty() ? T.Value : T.Reads) << T.Field;
    // Nil sets null and clears the value.
    C->SetField(No(T.Field), Record.data(), false, false, nullptr);
    C->GetField(No(T.Field), Record.data(), IsNull, Out.data());
    EXPECT_TRUE(IsNull) << T.Field;
    // Out still held the value from the first read, so reading a null must itself write zeros to
    // the caller's buffer.
    EXPECT_EQ(Out, std::vector<uint8_t>(T.Value.size(), 0)) << T.Field;
  }
}

TEST_F(CursorFieldsTest, BlobFieldsKeepTheirReferenceAndNullRules) {
  const uint32_t M = No("M");
  const TFieldDefinition* D = C->GetFieldDefinition(M);
  // An open BLOB's negative handle: the null byte follows the BLOB null flag.
  const int32_t Handle = -7;
  C->SetField(M, Record.data(), false, false, &Handle);
  bool IsNull = true;
  int32_t Out = 0;
  C->GetField(M, Record.data(), IsNull, &Out);
  EXPECT_FALSE(IsNull);
  EXPECT_EQ(Out, -7);
  C->SetField(M, Record.data(), true, false, &Handle);
  C->GetField(M, Record.data(), IsNull, &Out);
  EXPECT_TRUE(IsNull);
  // A block number leaves the null byte alone; nil keeps the reference bytes.
  const int32_t Block = 12;
  // The field is null from the write before. A positive reference is stored even so, but the false
  // flag does not make the field non-null as it did for the negative handle.
  C->SetField(M, Record.data(), false, false, &Block);
  C->GetField(M, Record.data(), IsNull, &Out);
  EXPECT_TRUE(IsNull);
  EXPECT_EQ(Out, 12);
  C->SetBlobUpdateNumber(M, Record.data(), false, 99);
  EXPECT_EQ(C->GetBlobUpdateNumber(M, Record.data(), true), 99u);
  C->SetField(M, Record.data(), false, false, nullptr);
  C->GetField(M, Record.data(), IsNull, &Out);
  EXPECT_TRUE(IsNull);
  EXPECT_EQ(Out, 12);
  // The null byte takes offset 0 and the four-byte reference 1 to 4, so the update number starts
  // at 5, low byte first. Setting nil left it in place, unlike the other types, whose value is
  // cleared.
  EXPECT_EQ(Record[D->Offset + 5], 99);
}

TEST_F(CursorFieldsTest, SystemAndComputedFieldsAreNotWritten) {
  TDataCursor::SetRecordID(Record.data(), 0);
  bool IsNull = true;
  uint32_t ID = 1;
  C->GetField(RecordIDFieldNo, Record.data(), IsNull, &ID);
  EXPECT_FALSE(IsNull);  // never null, even when 0
  EXPECT_EQ(ID, 0u);
  const uint32_t NewID = 77;
  // Comparing the whole record shows that a refused write changes neither the field nor a null
  // flag beside it.
  const std::vector<uint8_t> Before = Record;
  // Even the force flag does not open the system fields; it works only for the computed field
  // below.
  C->SetField(RecordIDFieldNo, Record.data(), false, true, &NewID);
  C->SetField(RecordHashFieldNo, Record.data(), false, true, &NewID);
  C->SetTableField(RecordIDFieldNo, Record.data(), false, &NewID);
  C->SetField(RecordIDFieldNo, Record.data(), false, false, nullptr);
  EXPECT_EQ(Record, Before);
  uint8_t Hash[16] = {};
  C->GetTableField(RecordHashFieldNo, Record.data(), IsNull, Hash);
  EXPECT_FALSE(IsNull);

  const int32_t Value = 5;
  // Field numbers start at 1 and FieldDefs at 0. Only the cursor's copy becomes computed, which is
  // why the write through SetTableField further down still takes effect.
  C->FieldDefs[No("I") - 1]->Computed = 1;
  C->SetField(No("I"), Record.data(), false, false, &Value);
  EXPECT_EQ(Record, Before);
  C->SetField(No("I"), Record.data(), false, true, &Value);  // forced: the evaluator's write
  int32_t Out = 0;
  C->GetField(No("I"), Record.data(), IsNull, &Out);
  EXPECT_EQ(Out, 5);
  // The table field behind it is a stored field.
  C->SetTableField(No("I"), Record.data(), false, nullptr);
  C->GetTableField(No("I"), Record.data(), IsNull, &Out);
  EXPECT_TRUE(IsNull);
}

TEST_F(CursorFieldsTest, BookmarksInNaturalOrderAndOnAnIndex) {
  const uint8_t Primary = C->ActiveIndex;
  C->ActiveIndex = NaturalOrderIndex;
  ASSERT_EQ(C->GetBookmarkSize(), 4u);
  uint8_t A[4], B[4];
  C->PhysicalRecordNumber = 3;
  C->GetBookmark(A);
  // As a signed number this is -2147483647, which is below 3, so A compares as the greater.
  C->PhysicalRecordNumber = 0x80000001u;  // negative as a signed number: sorts first
  C->GetBookmark(B);
  EXPECT_EQ(C->CompareBookmarks(A, B), 1);
  EXPECT_EQ(C->CompareBookmarks(B, A), -1);
  EXPECT_EQ(C->CompareBookmarks(A, A), 0);

  C->ActiveIndex = Primary;
  const uint32_t Size = C->GetBookmarkSize();
  ASSERT_EQ(Size, C->Table->GetIndexDefinition(0).KeyLength());
  std::vector<uint8_t> Key(Size, 0xAA);
  C->PageEntry = 1;  // no entry on the page: zero bytes
  C->GetBookmark(Key.data());
  EXPECT_EQ(Key, std::vector<uint8_t>(Size, 0));
  // The keys differ in their last byte only, so the comparison has to cover the whole key length.
  std::vector<uint8_t> Low(Size, 1), High(Size, 1);
  High.back() = 2;
  EXPECT_EQ(C->CompareBookmarks(Low.data(), High.data()), -1);
  C->ClearBookmark(High.data());
  EXPECT_EQ(High, std::vector<uint8_t>(Size, 0));
}

TEST_F(CursorFieldsTest, DamagedFieldOffsetsAreRefusedAtOpen) {
  TDataCursor::Destroy(C);
  // If a step before the new cursor fails, TearDown must not find the destroyed one here.
  C = nullptr;
  // Field 1's record offset (definition byte 172) pointed past the record.
  {
    std::fstream F(Dir / "Cases.dat", std::ios::in | std::ios::out | std::ios::binary);
    // Field definitions follow the table header directly, so the first one starts at
    // TableHeaderSize. The enclosing block closes the stream, which puts the bytes in the file
    // before the cursor reads it.
    F.seekp(TableHeaderSize + 172);
    const uint16_t Offset = 65000;
    F.write(reinterpret_cast<const char*>(&Offset), 2);
  }
  // False leaves the cursor unopened, so that the error comes from the Open call under test.
  C = CursorOn("Cases", false);
  EXPECT_EQ(ErrorCodeOf([&] { C->Open(); }), PELDAN_HEADERCORRUPT);
  EXPECT_FALSE(C->Active);
}

TEST_F(CursorFieldsTest, LongOriginsAreCutOnACharacterBoundary) {
  // The origin has 39 bytes left after table name and dot. That is an odd number, so a plain cut
  // would end on the lead byte of the twentieth character.
  const std::string Table(60, 'K');
  std::string Name;
  for (int I = 0; I < 30; ++I) Name += "\x82\xA0";  // 30 double-byte characters
  TTableCreation Creation;
  Creation.Fields = Layout({Field(Name, dtInteger)});
  Creation.Settings.IndexPageSize = 1024;
  MakeTable(Table, Creation);
  TDataCursor* Long = CursorOn(Table);
  // 61 bytes of table and dot, then 19 whole characters: 99 of the 100 bytes.
  EXPECT_EQ(Long->GetFieldDefinition(1)->TableName.Get(), Table + "." + Name.substr(0, 38));
  TDataCursor::Destroy(Long);
}

TEST_F(CursorFieldsTest, FieldNumbersAreFoundWhateverTheCase) {
  // Full-width letters fold as the single-byte ones do.
  const std::string Wide = "\x82\x60\x82\x61", WideLower = "\x82\x81\x82\x82";
  TTableCreation Creation;
  Creation.Fields = Layout({Field("Amount", dtInteger), Field(Wide, dtInteger)});
  Creation.Settings.IndexPageSize = 1024;
  MakeTable("Named", Creation);
  TDataCursor* Named = CursorOn("Named");
  // A match needs the whole name: one letter short or one too many finds nothing, and neither does
  // the first full-width letter of a two-letter name.
  const std::pair<std::string, uint32_t> Cases[] = {
      {"amount", 1},
      {"AMOUNT", 1},
      {"Amoun", 0},
      {"Amounts", 0},
      {WideLower, 2},
      {Wide.substr(0, 2), 0},
      {"recordid", RecordIDFieldNo},
      {"RECORDHASH", RecordHashFieldNo},
      {"", 0},
  };
  for (const auto& [Name, Expected] : Cases)
    EXPECT_EQ(Named->GetFieldNumber(Name), Expected) << Name;
  TDataCursor::Destroy(Named);
}

}  // namespace
}  // namespace peldan
