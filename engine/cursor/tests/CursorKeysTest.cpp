/*
 * Builds index keys from records through a live table cursor, then checks their exact bytes, their
 * order, and the bounds and steps derived from them. A test first opens a table, then may set a
 * locale and select a stored index or one held by the cursor alone, fills zeroed records and turns
 * them into keys. Comparison reads the cursor's current locale, sort table and key layout, so both
 * keys must be built under the state they are compared in. The closing property test checks key
 * order against values read back from the records, which ties building and comparing together.
 */
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Keys.h"
#include "engine/support/Locales.h"

namespace peldan {
namespace {

using namespace cursortest;
using Bytes = std::vector<uint8_t>;

// Run beside locale 0 because the two take different ways: locale 0 steps characters by byte
// value, this one through its sort table.
constexpr uint32_t Japanese = 0x0411;

// memcmp promises only the sign of its result, while the tests expect exactly -1, 0 or 1.
int Sign(int V) {
  return V < 0 ? -1 : V > 0 ? 1 : 0;
}

// Key bytes of a field: 8 for BCD, 4 and 16 for the system fields, else the physical size.
uint32_t KeySizeOf(const std::vector<TFieldDefinition>& Fields, uint16_t No) {
  // The two system fields must be answered before the lookup below, since their numbers do not
  // index the table's fields.
  if (No == RecordIDFieldNo) return 4;
  if (No == RecordHashFieldNo) return 16;
  const TFieldDefinition& D = Fields[No - 1u];
  // A String's physical size counts its closing zero: String 10 gives 11 bytes here, and 12 in the
  // key with the null byte.
  return D.DataType == dtBcd ? 8 : D.PhysicalSize;
}

// A short form of an index definition. An empty one in first place leaves the table with its
// built-in primary index on the record ID.
struct TKeySpec {
  std::vector<uint16_t> FieldNos{};
  std::vector<uint8_t> Descending{};  // per field; missing entries ascending
  bool Unique = true;
  bool CaseInsensitive = false;
  std::string Name{};
};

// Turns a spec into a definition whose key length agrees with its fields, which LoadKeyLayout
// insists on. Fields must already be laid out, as their physical sizes are summed.
TIndexDefinition MakeIndex(const std::vector<TFieldDefinition>& Fields, const TKeySpec& S) {
  TIndexDefinition D;
  D.SetName(S.Name);
  D.SetUnique(S.Unique);
  D.SetCaseInsensitive(S.CaseInsensitive ? 1 : 0);
  D.SetFieldCount(uint8_t(S.FieldNos.size()));
  uint32_t Length = 0;
  for (size_t J = 0; J < S.FieldNos.size(); ++J) {
    D.SetFieldNumber(int(J + 1), S.FieldNos[J]);
    if (J < S.Descending.size()) D.SetFieldFlag(int(J + 1), S.Descending[J]);
    Length += KeySizeOf(Fields, S.FieldNos[J]) + 1;
  }
  // Each field adds a null byte to its value, and a non-unique index adds four bytes for the
  // record ID: two Integers give 5 + 5 + 4 = 14, or 10 when unique.
  D.SetKeyLength(uint16_t(Length + (S.Unique ? 0 : 4)));
  return D;
}

// Owns one cursor for each test. Open must come first, because the other helpers use the cursor
// and the field definitions it leaves behind.
class CursorKeysTest : public CursorTest {
 protected:
  void TearDown() override {
    // The cursor is still null when a test ends before Open has made one.
    if (C) TDataCursor::Destroy(C);
  }

  // A table of the given fields and indexes, opened on its primary index.
  void Open(std::vector<TFieldDefinition> Fields, const std::vector<TKeySpec>& Indexes = {}) {
    TTableCreation Creation;
    Creation.Fields = Layout(std::move(Fields));
    Creation.Settings.IndexPageSize = 16384;
    for (size_t I = 0; I < Indexes.size(); ++I) {
      // The first spec becomes the primary index and the others follow in order, so a spec's place
      // in the list is also its slot number in the table.
      const TIndexDefinition D = MakeIndex(Creation.Fields, Indexes[I]);
      if (I == 0)
        Creation.PrimaryIndex = D;
      else
        Creation.SecondaryIndexes.push_back(D);
    }
    // Kept as laid out, since Use sizes its keys from these definitions later on.
    Defs = Creation.Fields;
    MakeTable("Keys", Creation);
    C = CursorOn("Keys");
  }
  // Switches to an index stored in the table. The layout is loaded last because it is worked out
  // from the definition and checked against the key length set just before.
  void Select(uint8_t Slot) {
    C->ActiveIndex = Slot;
    C->SetActiveIndexInfo(C->Table->GetIndexDefinition(Slot));
    C->ActiveKeyLength = C->ActiveIndexInfo().KeyLength();
    C->LoadKeyLayout();
  }
  // An index that lives in the cursor only.
  void Use(const TKeySpec& S) {
    // Slot 1 need not exist in the table, as the definition goes straight into the cursor. Keys
    // can be built and compared after this, but there is no stored index to search.
    C->ActiveIndex = 1;
    C->SetActiveIndexInfo(MakeIndex(Defs, S));
    C->ActiveKeyLength = C->ActiveIndexInfo().KeyLength();
    C->LoadKeyLayout();
  }
  // Locale and sort table must change together, since text comparison and character stepping would
  // otherwise follow different orders. Set the locale before building keys: case-insensitive ones
  // are upper-cased while they are built.
  void SetLocale(uint32_t Locale) {
    C->LocaleID = Locale;
    C->SortTable = LocaleSortTable(Locale);
  }
  // The record ID defaults to 1 for all records, so records differ in it only where a test asks
  // for that.
  Bytes NewRecord(uint32_t RecordID = 1) {
    Bytes R(C->RecordSize, 0);
    TDataCursor::SetRecordID(R.data(), RecordID);
    return R;
  }
  // The value is handed over by address without its size, so T must be the field's own storage
  // type: int16_t for a SmallInt, uint16_t for a Boolean.
  template <typename T>
  void Set(Bytes& R, uint32_t No, const T& V) {
    C->SetTableField(No, R.data(), false, &V);
  }
  void SetText(Bytes& R, uint32_t No, const char* V) { C->SetTableField(No, R.data(), false, V); }
  // A null value pointer is what stores NULL.
  void SetNull(Bytes& R, uint32_t No) { C->SetTableField(No, R.data(), false, nullptr); }
  Bytes Key(const Bytes& R) {
    // The filler makes a byte that BuildKey left unwritten show up in the comparisons with exact
    // bytes.
    Bytes K(C->ActiveKeyLength, 0xEE);
    C->BuildKey(R.data(), K.data());
    return K;
  }
  // Length 0 stands for the whole key, so an empty prefix cannot be compared through this helper.
  int Compare(const Bytes& A, const Bytes& B, uint32_t Length = 0) {
    return C->CompareKeys(A.data(), B.data(), Length ? Length : C->ActiveKeyLength);
  }

  std::vector<TFieldDefinition> Defs;
  TDataCursor* C = nullptr;
};

// ---- building ----

TEST_F(CursorKeysTest, CaseKeysHaveTheirGoldenBytes) {
  Open({Field("CODE", dtSmallInt), Field("SEQ", dtSmallInt)}, {{{1, 2}}});
  ASSERT_EQ(C->ActiveKeyLength, 6);
  struct TCase {
    bool SeqNull;
    int16_t Seq;
    Bytes Expected;
  };
  // A value is stored high byte first with its sign bit flipped, so that unsigned byte order is
  // numeric order: 9999 is 0x270F and becomes A7 0F, 5 becomes 80 05, -32768 becomes 00 00. NULL
  // has the same zero value bytes as -32768, and only the null byte in front tells them apart.
  const TCase Cases[] = {
      {false, 5, {0x01, 0xA7, 0x0F, 0x01, 0x80, 0x05}},
      {false, 0, {0x01, 0xA7, 0x0F, 0x01, 0x80, 0x00}},
      {true, 0, {0x01, 0xA7, 0x0F, 0x00, 0x00, 0x00}},
      {false, -32768, {0x01, 0xA7, 0x0F, 0x01, 0x00, 0x00}},
  };
  std::vector<Bytes> Keys;
  for (const TCase& T : Cases) {
    Bytes R = NewRecord();
    Set(R, 1, int16_t(9999));
    if (T.SeqNull)
      SetNull(R, 2);
    else
      Set(R, 2, T.Seq);
    Keys.push_back(Key(R));
    EXPECT_EQ(Keys.back(), T.Expected) << T.Seq;
  }
  // NULL sorts before the lowest SmallInt.
  EXPECT_EQ(Compare(Keys[2], Keys[3]), -1);
  EXPECT_EQ(Compare(Keys[3], Keys[1]), -1);
}

TEST_F(CursorKeysTest, NonUniqueKeysEndInTheRecordID) {
  Open({Field("A", dtInteger), Field("B", dtInteger)}, {{}, {{1, 2}, {}, false, false, "ByAB"}});
  EXPECT_EQ(C->ActiveKeyLength, 5);  // the built-in primary index
  Bytes R = NewRecord(7);
  Set(R, 1, int32_t(-1));
  Set(R, 2, int32_t(1));
  // The record ID is treated like an Integer field here: a null byte, then 7 with its sign bit
  // flipped.
  EXPECT_EQ(Key(R), (Bytes{0x01, 0x80, 0x00, 0x00, 0x07}));
  Select(1);
  // Two fields of 1 + 4 bytes and the record ID of 4, which as a suffix has no null byte of its
  // own.
  ASSERT_EQ(C->ActiveKeyLength, 14);
  EXPECT_EQ(Key(R), (Bytes{0x01, 0x7F, 0xFF, 0xFF, 0xFF, 0x01, 0x80, 0x00, 0x00, 0x01, 0x80, 0x00,
                           0x00, 0x07}));
  // The record matches its own key and every prefix of it.
  std::memcpy(C->CurrentRecord->Data(), R.data(), R.size());
  // RecordMatchesKey takes no record and reads the cursor's current one, hence the copy above.
  Bytes K = Key(R);
  EXPECT_TRUE(C->RecordMatchesKey(K.data(), 14));
  EXPECT_TRUE(C->RecordMatchesKey(K.data(), 5));
  // Byte 9 is the last byte of B's value. A prefix of 9 bytes ends just before it and still
  // matches, while the full 14 do not.
  K[9] = 2;
  EXPECT_FALSE(C->RecordMatchesKey(K.data(), 14));
  EXPECT_TRUE(C->RecordMatchesKey(K.data(), 9));
}

TEST_F(CursorKeysTest, CaseInsensitiveKeysUpperCaseWithoutTouchingTrailBytes) {
  Open({Field("S", dtString, 10)}, {{{1}, {}, true, true}});
  // Locale 0 is expected to leave the trail byte alone as well, so both locales must give the same
  // key.
  for (uint32_t Locale : {0u, Japanese}) {
    SetLocale(Locale);
    Bytes R = NewRecord();
    SetText(R, 1,
            "\x83\x61"
            "a");  // a katakana whose trail byte is "a", then "a"
    const Bytes K = Key(R);
    EXPECT_EQ(Bytes(K.begin(), K.begin() + 5), (Bytes{0x01, 0x83, 0x61, 'A', 0x00})) << Locale;
  }
}

TEST_F(CursorKeysTest, BadIndexDefinitionsAreRefused) {
  Open({Field("A", dtInteger), Field("S", dtString, 10)});
  TIndexDefinition D = MakeIndex(Defs, {{1, 2}});
  C->ActiveIndex = 1;
  C->SetActiveIndexInfo(D);
  // The fields need 5 + 12 = 17 bytes and the index is unique, so a length of 18 does not fit the
  // layout.
  C->ActiveKeyLength = uint16_t(D.KeyLength() + 1);
  EXPECT_EQ(ErrorCodeOf([&] { C->LoadKeyLayout(); }), PELDAN_INDEXCORRUPT);
  C->SelectedIndexInfo.SetFieldCount(0);
  EXPECT_EQ(ErrorCodeOf([&] { C->LoadKeyLayout(); }), PELDAN_INDEXCORRUPT);
  C->SetActiveIndexInfo(MakeIndex(Defs, {{1}}));
  // The table has two fields. The key length is still the 18 set above, so this also shows that a
  // bad field number is reported ahead of a length that does not fit.
  C->SelectedIndexInfo.SetFieldNumber(1, 7);
  EXPECT_EQ(ErrorCodeOf([&] { C->LoadKeyLayout(); }), PELDAN_OUTOFRANGE);
}

TEST_F(CursorKeysTest, TheLongestKeyStaysInsideItsBytes) {
  // Seven texts of 512 characters and one of 506: 4,106 bytes, and the record ID.
  std::vector<TFieldDefinition> Fields;
  // With null byte and closing zero, seven fields take 514 bytes each and the last takes 508:
  // 3,598 + 508 = 4,106, and 4 more for the record ID make the 4,110 checked below.
  for (int I = 0; I < 8; ++I)
    Fields.push_back(Field("S" + std::to_string(I), dtString, I < 7 ? 512 : 506));
  Open(Fields);
  for (uint32_t Locale : {0u, Japanese}) {
    SetLocale(Locale);
    Use({{1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 1}, false, true});
    ASSERT_EQ(C->ActiveKeyLength, 4110);
    Bytes A = NewRecord(1), B = NewRecord(2);
    for (uint32_t No = 1; No <= 8; ++No) {
      const std::string Text(No < 8 ? 512 : 506, 'k');
      SetText(A, No, Text.c_str());
      // B differs from A in the last character of each text, so a comparison has to read a field
      // to its end to see it.
      SetText(B, No, (Text.substr(0, Text.size() - 1) + "m").c_str());
    }
    const Bytes KA = Key(A), KB = Key(B);
    // The last field starts at byte 3598 with its null byte. Its 506 characters then fill bytes
    // 3599 to 4104, and the closing zero is at 4105.
    EXPECT_EQ(KA[4104], 'K');
    EXPECT_EQ(KA[4105], 0);
    EXPECT_EQ(Compare(KA, KB), -1) << "the first text decides";
    // 512 bytes are the null byte and 511 characters, one short of the character that differs.
    EXPECT_EQ(Compare(KA, KB, 512), 0);
    // Only the last text differs: "K..K" sorts after "K..M" there.
    Bytes Same = KB;
    // Gives B's key the last text of A, so that the descending field alone decides.
    std::memcpy(&Same[3598], &KA[3598], 508);
    EXPECT_EQ(Compare(Same, KB), 1);
    Bytes Step = KA;
    C->SuccessorKey(Step.data(), KA.data(), 513, true);
    EXPECT_EQ(Compare(Step, KA, 513), 1);
    // Filling starts inside the last text and must still run to the key's final byte, in the
    // record ID.
    C->FillHighKey(Step.data(), 4000);
    EXPECT_EQ(Step[4109], 255);
  }
}

// ---- order ----

TEST_F(CursorKeysTest, NullsSortFirstAscendingAndLastDescending) {
  Open({Field("A", dtInteger), Field("S", dtString, 6)});
  for (uint32_t Locale : {0u, Japanese}) {
    SetLocale(Locale);
    for (uint32_t No : {1u, 2u}) {
      for (uint8_t Descending : {0, 1}) {
        Use({{uint16_t(No)}, {Descending}});
        Bytes Null = NewRecord(), Low = NewRecord(), High = NewRecord();
        SetNull(Null, No);
        if (No == 1) {
          // The lowest Integer is the hardest neighbour for NULL: its value bytes are zero too,
          // which leaves the decision to the null byte.
          Set(Low, No, int32_t(-2147483647 - 1));
          Set(High, No, int32_t(5));
        } else {
          SetText(Low, No, "!");
          SetText(High, No, "b");
        }
        // Descending turns the place of NULL round along with the values, so one factor serves all
        // three comparisons.
        const int Direction = Descending ? -1 : 1;
        EXPECT_EQ(Compare(Key(Null), Key(Low)), -Direction) << No << Locale;
        EXPECT_EQ(Compare(Key(Low), Key(High)), -Direction) << No << Locale;
        EXPECT_EQ(Compare(Key(High), Key(Null)), Direction) << No << Locale;
      }
    }
  }
}

TEST_F(CursorKeysTest, EqualKeyFieldsOrderByRecordIDOrCollide) {
  Open({Field("S", dtString, 6), Field("A", dtInteger)});
  for (uint32_t Locale : {0u, Japanese}) {
    SetLocale(Locale);
    // The record IDs run against the order of creation, so a result of 1 below can only come from
    // the suffix.
    Bytes Lower = NewRecord(9), Upper = NewRecord(3);
    SetText(Lower, 1, "abc");
    SetText(Upper, 1, "ABC");
    Use({{1}, {}, true, true});
    EXPECT_EQ(Compare(Key(Lower), Key(Upper)), 0) << "a unique index collides";
    Use({{1}, {}, false, true});
    EXPECT_EQ(Compare(Key(Lower), Key(Upper)), 1) << "record 3 first";
    // Null byte, six characters and closing zero make 8 bytes, which is the key without its record
    // ID.
    EXPECT_EQ(Compare(Key(Lower), Key(Upper), 8), 0) << "without the suffix";
    Use({{1}, {1}, false, true});
    EXPECT_EQ(Compare(Key(Lower), Key(Upper)), 1) << "the suffix stays ascending";
    Use({{1}, {}, true, false});
    EXPECT_NE(Compare(Key(Lower), Key(Upper)), 0) << "case counts";
  }
}

TEST_F(CursorKeysTest, PrefixLengthsCompareOnlyThePrefix) {
  Open({Field("S", dtString, 8), Field("A", dtInteger)});
  for (uint32_t Locale : {0u, Japanese}) {
    SetLocale(Locale);
    Use({{1, 2}});
    Bytes A = NewRecord(), B = NewRecord();
    SetText(A, 1, "abcX");
    SetText(B, 1, "abcY");
    // The Integers order the opposite way to the texts, so a comparison that skipped the text or
    // read past the prefix would give a different result.
    Set(A, 2, int32_t(1));
    Set(B, 2, int32_t(0));
    const Bytes KA = Key(A), KB = Key(B);
    EXPECT_EQ(Compare(KA, KB, 4), 0) << Locale;  // null byte and three characters
    EXPECT_EQ(Compare(KA, KB, 5), -1) << Locale;
    SetText(B, 1, "abcX");
    const Bytes KB2 = Key(B);
    EXPECT_EQ(Compare(KA, KB2, 10), 0) << Locale;
    EXPECT_EQ(Compare(KA, KB2, 14), 0) << Locale;  // ends inside the Integer: 01 80 00 00
    EXPECT_EQ(Compare(KA, KB2, 15), 1) << Locale;
  }
}

// Short keys are compared as overlapping words: a difference at any byte, with any length
// around the word sizes, must order as memcmp does.
TEST(CompareKeyBytesTest, OrdersAsMemcmpWhereverTheKeysDiffer) {
  for (uint32_t N = 0; N <= 20; ++N) {
    for (uint32_t At = 0; At < N; ++At) {
      // The first two pairs catch bytes compared as signed or words read in the wrong byte order,
      // as 0x80 must sort above 0x7F. The equal pair checks that the result is 0.
      for (const auto& [X, Y] : {std::pair<uint8_t, uint8_t>{0x00, 0xFF}, {0x7F, 0x80}, {5, 5}}) {
        Bytes A(N, 0x41), B(N, 0x41);
        A[At] = X;
        B[At] = Y;
        const int Expected = Sign(std::memcmp(A.data(), B.data(), N));
        ASSERT_EQ(CompareKeyBytes(A.data(), B.data(), N), Expected) << N << " " << At;
        ASSERT_EQ(CompareKeyBytes(B.data(), A.data(), N), -Expected) << N << " " << At;
      }
    }
  }
}

// This index has a fixed key form of 68 bytes: null byte, two bytes of field number, 61 for the
// word and 4 for the record ID.
TEST_F(CursorKeysTest, FullTextKeysCompareFieldWordAndRecord) {
  Open({Field("S", dtString, 10)});
  C->ActiveIndex = kTextIndexSlot;
  C->SetActiveIndexInfo(C->Table->GetIndexDefinition(kTextIndexSlot));
  C->ActiveKeyLength = uint16_t(kTextIndexKeyLength);
  C->LoadKeyLayout();
  Bytes K(68);
  // Field number 258 is 0x0102, which fills both of its bytes and so shows that the high one comes
  // first.
  C->BuildTextKey(258, "word", 7, K.data());
  Bytes Expected(68, 0);
  Expected[0] = 1;
  Expected[1] = 1;
  Expected[2] = 2;
  std::memcpy(&Expected[3], "WORD", 4);
  Expected[64] = 0x80;
  Expected[67] = 7;
  EXPECT_EQ(K, Expected);
  // A long word fills its 61 bytes without cutting a character in two.
  C->BuildTextKey(1, std::string(60, 'x') + "\x83\x61", 1, K.data());
  EXPECT_EQ(K[62], 'X');
  EXPECT_EQ(K[63], 0);
  EXPECT_EQ(K[64], 0x80);

  auto TextKey = [&](uint16_t No, const char* Word, uint32_t ID) {
    Bytes T(68);
    C->BuildTextKey(No, Word, ID, T.data());
    return T;
  };
  for (uint32_t Locale : {0u, Japanese}) {
    SetLocale(Locale);
    // The parts are compared in key order, so the lower field number wins over the later word.
    EXPECT_EQ(Compare(TextKey(1, "zz", 1), TextKey(2, "aa", 1), 1), -1);
    EXPECT_EQ(Compare(TextKey(1, "ab", 9), TextKey(1, "abc", 1), 3), -1);  // length unused
    // Field and word are equal here, so the record ID decides even though the length of 3 would
    // seem to exclude it.
    EXPECT_EQ(Compare(TextKey(1, "ab", 9), TextKey(1, "ab", 2), 3), 1);
    EXPECT_EQ(Compare(TextKey(1, "1", 1), TextKey(1, "A", 1)), -1);
  }
  // Bounds of the full-text index.
  Bytes Low(68), High(68);
  C->LowestKey(Low.data());
  C->HighestKey(High.data());
  // The OR is zero only if each byte is zero, and the AND on the next line is 255 only if each
  // byte is 255.
  EXPECT_EQ(Low[0] | Low[2] | Low[3] | Low[63] | Low[67], 0);
  EXPECT_EQ(High[0] & High[2] & High[64] & High[67], 255);
  EXPECT_EQ(High[3], C->SortTable[255]);
  Bytes Partial = TextKey(1, "ab", 1);
  // The length is not a byte offset in this index: with 3, both characters at bytes 3 and 4 stay
  // and filling starts at byte 5.
  C->FillHighKey(Partial.data(), 3);  // a partial word of two characters
  EXPECT_EQ(Partial[4], 'B');
  EXPECT_EQ(Partial[5], C->SortTable[255]);
  EXPECT_EQ(Partial[64], 255);
}

// ---- lowest, highest, padding ----

TEST_F(CursorKeysTest, LowestAndHighestKeysFollowEachFieldsDirection) {
  Open({Field("A", dtSmallInt), Field("S", dtString, 2)});
  SetLocale(Japanese);
  // The key has 11 bytes: 3 for the SmallInt, 4 for the descending String and 4 for the record ID.
  Use({{1, 2}, {0, 1}, false});
  const uint8_t First = C->SortTable[0], Last = C->SortTable[255];
  Bytes Low(C->ActiveKeyLength), High(C->ActiveKeyLength);
  C->LowestKey(Low.data());
  C->HighestKey(High.data());
  // In the descending String the lowest key carries null byte 1 and the last character of the sort
  // table, because NULL sorts last there. The record ID stays ascending, so it is 0 in the low key
  // and 255 in the high one.
  EXPECT_EQ(Low, (Bytes{0, 0, 0, 1, Last, Last, Last, 0, 0, 0, 0}));
  EXPECT_EQ(High, (Bytes{1, 255, 255, 0, First, First, First, 255, 255, 255, 255}));

  // Padding fills the String field's null byte from the sort table too.
  const Bytes Key = {1, 0x80, 0x05, 1, 'a', 0, 0, 0, 0, 0, 9};
  Bytes Padded = Key;
  // The offset may fall inside a field: bytes 0 and 1 are kept, the SmallInt's low byte is
  // cleared, and later fields are filled by their own direction.
  C->FillLowKey(Padded.data(), 2);
  EXPECT_EQ(Padded, (Bytes{1, 0x80, 0, Last, Last, Last, Last, 0, 0, 0, 0}));
  Padded = Key;
  C->FillHighKey(Padded.data(), 3);
  EXPECT_EQ(Padded, (Bytes{1, 0x80, 0x05, First, First, First, First, 255, 255, 255, 255}));
  // These take byte offsets into the key. Offsets from 7 on belong to the record ID, which has no
  // field type and is never descending.
  EXPECT_EQ(C->KeyFieldTypeAt(2), dtSmallInt);
  EXPECT_EQ(C->KeyFieldTypeAt(3), dtString);
  EXPECT_EQ(C->KeyFieldTypeAt(6), dtString);
  EXPECT_EQ(C->KeyFieldTypeAt(7), 0);
  EXPECT_FALSE(C->IsDescendingAt(0));
  EXPECT_TRUE(C->IsDescendingAt(6));
  EXPECT_FALSE(C->IsDescendingAt(9));
}

// ---- successor and predecessor ----

TEST_F(CursorKeysTest, SuccessorsCarryAndPredecessorsMirrorThem) {
  Open({Field("A", dtSmallInt), Field("S", dtString, 3)});
  struct TCase {
    uint8_t Descending;
    bool Up;
    Bytes Key, Expected;
  };
  // SmallInt first field, then an Integer's worth of bytes of the String that stay put.
  const TCase Cases[] = {
      {0, true, {1, 0x00, 0xFF, 1, 'a'}, {1, 0x01, 0x00, 1, 'a'}},
      {0, true, {1, 0x80, 0x05, 1, 'a'}, {1, 0x80, 0x06, 1, 'a'}},
      {1, true, {1, 0x01, 0x00, 1, 'a'}, {1, 0x00, 0xFF, 1, 'a'}},
      {0, false, {1, 0x01, 0x00, 1, 'a'}, {1, 0x00, 0xFF, 1, 'a'}},
      {1, false, {1, 0x00, 0xFF, 1, 'a'}, {1, 0x01, 0x00, 1, 'a'}},
      // The first field at its end: the key padded to sort past every key.
      {0, true, {1, 0xFF, 0xFF, 1, 'a'}, {255, 255, 255, 1, 'a'}},
      {1, true, {1, 0x00, 0x00, 1, 'a'}, {0, 0, 0, 1, 'a'}},
      {0, false, {1, 0x00, 0x00, 1, 'a'}, {0, 0, 0, 1, 'a'}},
      {1, false, {1, 0xFF, 0xFF, 1, 'a'}, {255, 255, 255, 1, 'a'}},
  };
  // Up and down mean key order, not value. In a descending field the successor therefore has the
  // smaller value: 0x0100 goes to 0x00FF, with a borrow across the two bytes.
  for (const TCase& T : Cases) {
    Use({{1, 2}, {T.Descending}});
    Bytes Key = T.Key;
    Key.resize(C->ActiveKeyLength, 0);
    const Bytes Reference = Key;
    // A length of 3 covers just the SmallInt field, so the String bytes after it must come through
    // unchanged.
    if (T.Up)
      C->SuccessorKey(Key.data(), Reference.data(), 3, false);
    else
      C->PredecessorKey(Key.data(), Reference.data(), 3, false);
    Bytes Expected = T.Expected;
    Expected.resize(C->ActiveKeyLength, 0);
    EXPECT_EQ(Key, Expected) << int(T.Descending) << T.Up << int(T.Key[1]) << int(T.Key[2]);
    // This holds at the field's end too: the null byte itself is overwritten with 255 or 0, which
    // puts the key beyond the reference in that field's direction.
    EXPECT_EQ(Compare(Key, Reference, 3), T.Up ? 1 : -1);
  }
  // Nothing of the index lies above the successor of the highest value.
  Use({{1, 2}});
  Bytes Highest = NewRecord();
  Set(Highest, 1, int16_t(32767));
  SetText(Highest, 2, "zzz");
  Bytes Succ = Key(Highest);
  // Output and reference are the same buffer here, so SuccessorKey must allow stepping a key in
  // place.
  C->SuccessorKey(Succ.data(), Succ.data(), 3, false);
  EXPECT_EQ(Compare(Key(Highest), Succ), -1);
}

TEST_F(CursorKeysTest, StringSuccessorsStepThroughTheSortTable) {
  Open({Field("S", dtString, 3), Field("A", dtSmallInt)});
  Use({{1, 2}});
  // The first four bytes of the stepped key; a step that found a key of the same length has
  // moved strictly past the reference on the compared length.
  auto Step = [&](Bytes Key, uint32_t Length, bool Up, bool Overflows = false) {
    Key.resize(C->ActiveKeyLength, 0);
    const Bytes Reference = Key;
    if (Up)
      C->SuccessorKey(Key.data(), Reference.data(), Length, true);
    else
      C->PredecessorKey(Key.data(), Reference.data(), Length, true);
    // When no further key of that length exists, only the bytes after it are padded. The compared
    // part then equals the reference, and a strict comparison would fail.
    if (!Overflows) {
      EXPECT_EQ(Compare(Key, Reference, Length), Up ? 1 : -1);
    }
    return Bytes(Key.begin(), Key.begin() + 4);
  };
  // Locale 0: the next byte, with the carry over the highest one.
  SetLocale(0);
  EXPECT_EQ(Step({1, 'a', 'b'}, 3, true), (Bytes{1, 'a', 'c', 0}));
  EXPECT_EQ(Step({1, 'a', 'b', 'c'}, 2, true), (Bytes{1, 'b', 'b', 'c'}));  // one character
  // The carry turns 0xFF into 0 and "a" into "b". Going down mirrors it: the zero becomes 0xFF and
  // "a" becomes 0x60.
  EXPECT_EQ(Step({1, 'a', 0xFF}, 3, true), (Bytes{1, 'b', 0, 0}));
  EXPECT_EQ(Step({1, 'a', 0}, 3, false), (Bytes{1, 0x60, 0xFF, 0}));
  // Overflow: the rest of the key from the compared length padded high / low.
  EXPECT_EQ(Step({1, 0xFF, 0xFF}, 3, true, true), (Bytes{1, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Step({1, 0, 0, 'q'}, 3, false, true), (Bytes{1, 0, 0, 0}));

  // Another locale walks the collation order, where "a" is followed by "A".
  SetLocale(Japanese);
  EXPECT_EQ(C->NextChar('a'), 'A');
  EXPECT_EQ(C->PreviousChar('A'), 'a');
  EXPECT_EQ(C->NextChar('Z'), C->SortTable[C->CharSortIndex('Z') + 1]);
  EXPECT_TRUE(C->IsLowestChar(0));
  EXPECT_TRUE(C->IsHighestChar(C->SortTable[255]));
  // At either end of the sort table a character is its own neighbour, so a caller has to test for
  // the end with IsHighestChar or IsLowestChar.
  EXPECT_EQ(C->NextChar(C->SortTable[255]), C->SortTable[255]);
  EXPECT_EQ(C->PreviousChar(0), 0);
  EXPECT_EQ(Step({1, 'x', 'a'}, 3, true), (Bytes{1, 'x', 'A', 0}));
  EXPECT_EQ(Step({1, 'x', 'A'}, 3, false), (Bytes{1, 'x', 'a', 0}));
  const uint8_t Last = C->SortTable[255];
  // The carry leaves "X" and a zero, which collates below "x" and the last character: the step
  // goes on until the key is past the reference.
  EXPECT_EQ(Step({1, 'x', Last}, 3, true), (Bytes{1, 'X', Last, 0}));
}

// ---- choosing an index ----

TEST_F(CursorKeysTest, IndexesForFieldsPreferThePrimaryAndCheckCaseOnlyForStrings) {
  Open({Field("A", dtInteger), Field("S", dtString, 10), Field("B", dtInteger)},
       {{{1}},
        {{2}, {}, false, true, "TextCI"},
        {{1, 3}, {}, false, false, "AB"},
        {{2}, {}, false, false, "Text"},
        {{3}, {1}, false, false, "BDesc"},
        {{3, 1}, {}, false, true, "BA"}});
  struct TCase {
    std::vector<uint16_t> Fields;
    bool CompareDescending, CaseInsensitive;
    int Expected;  // -1: none
  };
  // Field 3 alone first finds slot 4. Once descending flags count, that index is passed over for
  // slot 5, which merely begins with field 3 and has another field after it. Order matters as
  // well: no index starts with fields 2 and 1, so that request finds none.
  const TCase Cases[] = {
      {{1}, false, false, 0},   {{1}, false, true, 0},  // no String: case is not asked
      {{2}, false, true, 1},    {{2}, false, false, 3},     {{1, 3}, false, false, 2},
      {{3}, false, false, 4},   {{3}, true, false, 5},  // descending flags must agree
      {{3, 1}, true, false, 5}, {{2, 1}, false, false, -1}, {{1, 3, 2}, false, false, -1},
  };
  for (const TCase& T : Cases) {
    // No slot has this number, so a found index whose number was never stored would be noticed.
    uint32_t No = 99;
    const bool Found = C->FindIndexForFields(uint32_t(T.Fields.size()), T.Fields.data(),
                                             T.CompareDescending, T.CaseInsensitive, No);
    EXPECT_EQ(Found, T.Expected >= 0) << T.Fields[0] << T.Fields.size();
    if (Found) {
      EXPECT_EQ(int(No), T.Expected) << T.Fields[0] << T.Fields.size();
    }
  }
  // Without more fields allowed the counts must agree.
  const TIndexDefinition& AB = C->Table->GetIndexDefinition(2);
  TIndexDefinition A = MakeIndex(Defs, {{1}});
  EXPECT_TRUE(C->IndexFieldsMatch(A, AB, false, true));
  EXPECT_FALSE(C->IndexFieldsMatch(A, AB, false, false));
}

// ---- the order of built keys against the order of the values ----

class CursorKeysPropertyTest : public CursorKeysTest {
 protected:
  // The fixed seed gives the same random sequence on each run, so the round named in a failure
  // message can be reached again.
  std::mt19937 Random{20261214};

  // N must not be zero. The result lies in 0 to N - 1.
  uint32_t Pick(uint32_t N) { return uint32_t(Random() % N); }
  template <typename T>
  T Choose(std::initializer_list<T> Values) {
    return *(Values.begin() + Pick(uint32_t(Values.size())));
  }

  // Few distinct values, so that ties and NULLs are frequent.
  void FillRandom(Bytes& R) {
    for (uint32_t No = 1; No <= Defs.size(); ++No) {
      // One field in five is NULL on average.
      if (Pick(5) == 0) {
        SetNull(R, No);
        continue;
      }
      switch (Defs[No - 1].DataType) {
        case dtString: {
          std::string Text;
          // Up to four pieces of one or two bytes can exceed what the String fields hold. The
          // reference reads stored values back from the record, so any cutting affects key and
          // reference alike.
          for (uint32_t I = Pick(5); I > 0; --I)
            Text += Choose<const char*>({"a", "A", "b", "z", "Z", "0", "!", " ", "\x83\x61",
                                         "\x82\xA0", "\xB1", "\x83\x41", "\x83\x83"});
          SetText(R, No, Text.c_str());
          break;
        }
        case dtSmallInt:
          Set(R, No, Choose<int16_t>({-32768, -1, 0, 1, 32767}));
          break;
        case dtInteger:
        case dtDate:
        case dtTime:
          Set(R, No, Choose<int32_t>({INT32_MIN, -256, -1, 0, 1, 255, 256, INT32_MAX}));
          break;
        case dtWord:
          Set(R, No, Choose<uint16_t>({0, 1, 255, 256, 65535}));
          break;
        case dtBoolean:
          Set(R, No, Choose<uint16_t>({0, 1}));
          break;
        case dtFloat:
        case dtTimestamp:
          // -0.0 and 0.0 are equal as values, so they must also give equal key bytes.
          Set(R, No, Choose<double>({-1e300, -2.5, -1.0, -0.0, 0.0, 1e-300, 1.0, 2.5, 1e300}));
          break;
        case dtLargeInt:
          Set(R, No, Choose<int64_t>({INT64_MIN, -1, 0, 1, int64_t(1) << 40, INT64_MAX}));
          break;
        case dtBcd: {
          TBcd Bcd{};
          CurrencyToBcd(4, Bcd, Choose<TCurrency>({-125000, -1, 0, 1, 125000, 9223372036LL}));
          Set(R, No, Bcd);
          break;
        }
        default: {
          // Three bytes match the one dtBytes field of the test table. A field of another type or
          // size would need its own case.
          uint8_t Raw[3];
          for (uint8_t& B : Raw) B = Choose<uint8_t>({0, 1, 0x80, 0xFF});
          Set(R, No, Raw);
          break;
        }
      }
    }
  }

  // The values of one field read back from two records, compared as values.
  int CompareValues(uint16_t No, const Bytes& A, const Bytes& B, bool CaseInsensitive) {
    // The record ID is not among the table's fields and is read from the record directly. It is
    // compared as signed, in line with the flipped sign bit in its key bytes.
    if (No == RecordIDFieldNo) {
      const int32_t X = int32_t(TDataCursor::GetRecordID(A.data()));
      const int32_t Y = int32_t(TDataCursor::GetRecordID(B.data()));
      return X < Y ? -1 : X > Y ? 1 : 0;
    }
    // A field added to the test table must fit in these 64 bytes, as its value is written here
    // whole.
    alignas(8) uint8_t VA[64] = {}, VB[64] = {};
    bool NullA = false, NullB = false;
    C->GetTableField(No, A.data(), NullA, VA);
    C->GetTableField(No, B.data(), NullB, VB);
    // Two NULLs count as equal, and the values are looked at only when neither is NULL.
    if (NullA || NullB) return NullA == NullB ? 0 : NullA ? -1 : 1;
    auto Three = [](auto X, auto Y) { return X < Y ? -1 : Y < X ? 1 : 0; };
    auto Get = [](const uint8_t* P, auto Sample) {
      decltype(Sample) V;
      std::memcpy(&V, P, sizeof V);
      return V;
    };
    switch (Defs[No - 1u].DataType) {
      case dtString: {
        std::string X(reinterpret_cast<char*>(VA)), Y(reinterpret_cast<char*>(VB));
        // Upper-casing both copies first mirrors a case-insensitive key, which holds upper-cased
        // text.
        if (CaseInsensitive) {
          LocaleUpperCase(C->LocaleID, X.data());
          LocaleUpperCase(C->LocaleID, Y.data());
        }
        return Sign(LocaleCompareStrings(C->LocaleID, X, Y, false));
      }
      case dtSmallInt:
        return Three(Get(VA, int16_t()), Get(VB, int16_t()));
      case dtInteger:
      case dtDate:
      case dtTime:
        return Three(Get(VA, int32_t()), Get(VB, int32_t()));
      case dtWord:
      case dtBoolean:
        return Three(Get(VA, uint16_t()), Get(VB, uint16_t()));
      case dtFloat:
      case dtTimestamp:
        return Three(Get(VA, double()), Get(VB, double()));
      case dtLargeInt:
        return Three(Get(VA, int64_t()), Get(VB, int64_t()));
      case dtBcd:
        // BCD values are compared as currency amounts, so their order is numeric whatever their
        // stored bytes look like.
        return Three(BcdToCurrency(Get(VA, TBcd())), BcdToCurrency(Get(VB, TBcd())));
      default:
        return Sign(std::memcmp(VA, VB, 3));
    }
  }

  // NULL first, each field in its direction, then the record ID of a non-unique index.
  int Reference(const TKeySpec& S, const Bytes& A, const Bytes& B, size_t FieldCount, bool Suffix) {
    for (size_t J = 0; J < FieldCount; ++J) {
      int R = CompareValues(S.FieldNos[J], A, B, S.CaseInsensitive);
      // Negating the result moves NULL to the end along with reversing the values.
      if (S.Descending[J]) R = -R;
      if (R) return R;
    }
    // The suffix is compared after the loop and so never reversed, whatever the fields'
    // directions.
    if (!Suffix || S.Unique) return 0;
    return CompareValues(RecordIDFieldNo, A, B, false);
  }
};

TEST_F(CursorKeysPropertyTest, KeyOrderIsTheOrderOfTheValues) {
  Open({Field("S", dtString, 6), Field("S2", dtString, 3), Field("SI", dtSmallInt),
        Field("I", dtInteger), Field("W", dtWord), Field("B", dtBoolean), Field("FL", dtFloat),
        Field("BC", dtBcd, 0), Field("LI", dtLargeInt), Field("D", dtDate), Field("T", dtTime),
        Field("TS", dtTimestamp), Field("BY", dtBytes, 3)});
  for (int Round = 0; Round < 150; ++Round) {
    TKeySpec S;
    std::vector<uint16_t> Candidates;
    for (uint16_t No = 1; No <= Defs.size(); ++No) Candidates.push_back(No);
    // The record ID may also be a key field in its own right, descending included, besides being
    // the suffix.
    Candidates.push_back(RecordIDFieldNo);
    std::shuffle(Candidates.begin(), Candidates.end(), Random);
    // Picks one to four different fields from the shuffled list. J runs down to 1, and the list is
    // long enough for the highest index, 4.
    for (uint32_t J = 1 + Pick(4); J > 0; --J) {
      S.FieldNos.push_back(Candidates[J]);
      S.Descending.push_back(uint8_t(Pick(3) == 0));
    }
    S.Unique = Pick(2) == 0;
    S.CaseInsensitive = Pick(2) == 0;
    SetLocale(Pick(2) ? Japanese : 0);
    Use(S);
    const std::string Trace = "round " + std::to_string(Round);

    std::vector<Bytes> Records, Keys;
    for (uint32_t I = 0; I < 24; ++I) {
      // Only four record IDs are shared among 24 records, so even complete non-unique keys can tie
      // and the result 0 is covered.
      Records.push_back(NewRecord(1 + Pick(4)));
      FillRandom(Records.back());
      Keys.push_back(Key(Records.back()));
    }
    const uint32_t L = C->ActiveKeyLength;
    Bytes Lowest(L), Highest(L), Low(L), High(L);
    C->LowestKey(Lowest.data());
    C->HighestKey(Highest.data());
    const TKeyField& First = C->KeyLayout.Fields[0];
    // The extra one is the null byte: an Integer in first place gives 0 + 4 + 1 = 5.
    const uint32_t FirstLength = First.KeyOffset + First.KeySize + 1u;
    for (size_t A = 0; A < Records.size(); ++A) {
      ASSERT_LE(Compare(Lowest, Keys[A]), 0) << Trace;
      ASSERT_GE(Compare(Highest, Keys[A]), 0) << Trace;
      // Both start as the record's own key. Everything after the first field is then replaced by
      // the lowest or highest filling.
      Low = Keys[A];
      High = Keys[A];
      C->FillLowKey(Low.data(), FirstLength);
      C->FillHighKey(High.data(), FirstLength);
      for (size_t B = 0; B < Records.size(); ++B) {
        const int Expected = Reference(S, Records[A], Records[B], S.FieldNos.size(), true);
        ASSERT_EQ(Compare(Keys[A], Keys[B]), Expected) << Trace << " " << A << " " << B;
        // CompareKeys and CompareKeyFields must agree with the reference and so with each other,
        // on whole keys here and on prefixes below.
        ASSERT_EQ(C->CompareKeyFields(Keys[A].data(), Keys[B].data(), L), Expected) << Trace;
        // Prefixes of whole fields.
        for (uint32_t F = 1; F <= S.FieldNos.size(); ++F) {
          const TKeyField& K = C->KeyLayout.Fields[F - 1];
          const uint32_t Length = K.KeyOffset + K.KeySize + 1u;
          // A prefix ends before the record ID, so the suffix is left out even for a non-unique
          // index.
          const int Prefix = Reference(S, Records[A], Records[B], F, false);
          ASSERT_EQ(Compare(Keys[A], Keys[B], Length), Prefix) << Trace << " " << F;
          ASSERT_EQ(C->CompareKeyFields(Keys[A].data(), Keys[B].data(), Length), Prefix) << Trace;
        }
        // Padded first-field keys bound every key with that first field.
        if (Reference(S, Records[A], Records[B], 1, false) == 0) {
          ASSERT_LE(Compare(Low, Keys[B]), 0) << Trace;
          ASSERT_GE(Compare(High, Keys[B]), 0) << Trace;
        }
      }
    }
  }
}

}  // namespace
}  // namespace peldan
