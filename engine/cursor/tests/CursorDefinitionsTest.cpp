/*
 * Exercises the checking, completing, comparing and renumbering of table definitions. Most tests
 * build a definition from a small base, change it and run it through a fixture helper that turns a
 * refusal into an error code. The check works on the caller's own definition and writes derived
 * sizes, offsets, names and key lengths back into it, so tests read their results from the same
 * object they passed in. Other tests call the cursor directly: for the index page size, for the
 * comparisons behind altering a table, for placing computed fields, and for renumbering a table
 * that was really created.
 */
#include <functional>

#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

// Gives each test a cursor to run checks on and a definition that passes them, so that a refusal
// can be put down to the test's own change.
class CursorDefinitionsTest : public CursorTest {
 protected:
  // The definition checks need no table named Work to exist; only the renumbering test creates it
  // through this cursor.
  TDataCursor* C = CursorOn("Work", false);

  // An Integer "A" and a String 10 "B", keyed on A.
  static TTableDefinition Base() {
    // Keys name fields by field number, not by place in the vector: the 1 in the key is the number
    // Numbered gives the first field, Fields[0].
    TTableDefinition T;
    T.Fields = Numbered({Def("A", dtInteger), Def("B", dtString, 10)});
    T.Indexes[0] = Key({1});
    return T;
  }
  // The error code of the check, and the field and index it names.
  uint16_t Check(TTableDefinition& T, std::string* Field = nullptr, std::string* Index = nullptr) {
    // T is passed by reference because the check completes it in place. Only engine errors become
    // codes; another kind of exception leaves the helper and fails the test.
    try {
      C->ValidateTableDefinition(T);
    } catch (const EPELDANEngineError& E) {
      // Written only on a refusal. After a check that passes, the caller's strings still hold
      // whatever an earlier refusal put there.
      if (Field) *Field = E.ErrorField;
      if (Index) *Index = E.ErrorIndex;
      return E.ErrorCode;
    }
    // Zero stands for a definition that passed, which is why the valid cases below expect 0.
    return 0;
  }
};

// Index slots are made as they are used: a slot never used reads as zeros, and a copy or an
// assignment brings over what was set and leaves none of what the target held before.
TEST(IndexDefinitionSlotsTest, UnusedSlotsReadAsZerosThroughCopiesAndAssignments) {
  const TIndexDefinition Zero{};
  TTableDefinition A;
  // Reading through a const reference selects the const subscript, so the test looks at a slot
  // that nothing has written to.
  const TTableDefinition& ReadOnly = A;
  EXPECT_EQ(ReadOnly.Indexes[7], Zero);
  A.Indexes[1].SetName("ByName");
  A.Indexes[1].SetFieldNumber(1, 2);
  TTableDefinition B;
  // The target holds two old slots: 5, which the source never used and the assignment has to
  // clear, and 1, which the source did set and the assignment has to overwrite.
  B.Indexes[5].SetName("Old");
  B.Indexes[1].SetName("Older");
  B = A;
  const TTableDefinition& BRead = B;
  EXPECT_EQ(BRead.Indexes[1], A.Indexes[1]);
  EXPECT_EQ(BRead.Indexes[5], Zero) << "a slot the source never used is cleared";
  TTableDefinition C(A);
  EXPECT_EQ(C.Indexes[1].Name(), "ByName");
  // The row of slots: every slot a definition, the unused ones zero.
  const TIndexDefinition* Row = C.Indexes.data();
  // Slot 1 is skipped because it came over with the copy from A; the loop shows that the copy
  // brought nothing else.
  for (size_t S = 0; S < kIndexSlotCount; ++S)
    if (S != 1) EXPECT_EQ(Row[S], Zero) << S;
  // Assigning a plain array replaces the whole set too: slot 1, filled by the copy, goes back to
  // zeros and slot 3 takes its name.
  std::array<TIndexDefinition, kIndexSlotCount> Plain{};
  Plain[3].SetName("Third");
  C.Indexes = Plain;
  EXPECT_EQ(C.Indexes[1], Zero);
  EXPECT_EQ(C.Indexes[3].Name(), "Third");
}

// Each case makes one change to a fresh base definition and expects one code, 0 meaning that it
// passes.
TEST_F(CursorDefinitionsTest, ChecksStopAtTheFirstFailureWithItsCode) {
  struct TCase {
    const char* What;
    // A std::function rather than a plain function pointer, because the changes built by the
    // helpers below capture their arguments.
    std::function<void(TTableDefinition&)> Change;
    uint16_t Code;
  };
  auto Name = [](int I, const char* N) {
    return [=](TTableDefinition& T) { T.Fields[size_t(I)].Name.Set(N); };
  };
  auto Strings = [](std::initializer_list<uint16_t> Sizes) {
    return [=](TTableDefinition& T) {
      std::vector<TFieldDefinition> F;
      uint16_t N = 0;
      for (uint16_t S : Sizes) F.push_back(Def("S" + std::to_string(++N), dtString, S));
      T.Fields = Numbered(F);
      T.Indexes[0] = Key({});
      for (uint16_t I = 1; I <= N; ++I) T.Indexes[0].SetFieldNumber(I, I);
    };
  };
  // Raises the count first and then fills the slot of that number, so secondaries start at slot 1
  // and slot 0 stays the primary index. Applied twice to one definition, it fills slots 1 and 2.
  auto Secondary = [](TIndexDefinition D) {
    return [=](TTableDefinition& T) { T.Indexes[++T.SecondaryIndexCount] = D; };
  };
  // Many limits are shown from both sides, so a shift by one breaks a case: a password of 128
  // characters passes and 129 fails, a String of 512 passes and 513 fails, a wide one of 256
  // passes and 257 fails, BLOB compression 9 passes and 10 fails.
  const TCase Cases[] = {
      {"valid", [](TTableDefinition&) {}, 0},
      {"empty password", [](TTableDefinition& T) { T.Encrypted = true, T.Password = "  "; },
       PELDAN_INVALIDPASSWORD},
      {"129-character password",
       [](TTableDefinition& T) { T.Encrypted = true, T.Password = std::string(129, 'p'); },
       PELDAN_INVALIDPASSWORD},
      {"128-character password",
       [](TTableDefinition& T) { T.Encrypted = true, T.Password = std::string(128, 'p'); }, 0},
      {"unknown locale", [](TTableDefinition& T) { T.Locale = 12345; }, PELDAN_CANNOTLOADLDDRV},
      {"Japanese locale", [](TTableDefinition& T) { T.Locale = 0x0411; }, 0},
      {"no fields", [](TTableDefinition& T) { T.Fields.clear(); }, PELDAN_FLDLIMIT},
      {"1,025 fields", [](TTableDefinition& T) { T.Fields.resize(1025, Def("X", dtInteger)); },
       PELDAN_FLDLIMIT},
      {"page 1016", [](TTableDefinition& T) { T.IndexPageSize = 1016; }, PELDAN_INDEXLIMIT},
      {"page 16392", [](TTableDefinition& T) { T.IndexPageSize = 16392; }, PELDAN_INDEXLIMIT},
      {"31 secondary indexes", [](TTableDefinition& T) { T.SecondaryIndexCount = 31; },
       PELDAN_INDEXLIMIT},
      {"block 63", [](TTableDefinition& T) { T.BlobBlockSize = 63; }, PELDAN_BLOBLIMIT},
      {"block 65537", [](TTableDefinition& T) { T.BlobBlockSize = 65537; }, PELDAN_BLOBLIMIT},
      {"recordid", Name(1, "recordid"), PELDAN_INVALIDFIELDNAME},
      {"RecordHash", Name(1, "RECORDHASH"), PELDAN_INVALIDFIELDNAME},
      {"blank name", Name(1, "   "), PELDAN_INVALIDFIELDNAME},
      {"digit first", Name(1, "1B"), PELDAN_INVALIDFIELDNAME},
      {"same name trimmed", Name(1, " a "), PELDAN_INVALIDFIELDNAME},
      {"String 512", [](TTableDefinition& T) { T.Fields[1].Size = 512; }, 0},
      {"String 513", [](TTableDefinition& T) { T.Fields[1].Size = 513; }, PELDAN_INVALIDFLDTYPE},
      {"String 0", [](TTableDefinition& T) { T.Fields[1].Size = 0; }, PELDAN_INVALIDFLDTYPE},
      {"wide 256",
       [](TTableDefinition& T) { T.Fields[1].SubType = stWideChar, T.Fields[1].Size = 256; }, 0},
      {"wide 257",
       [](TTableDefinition& T) { T.Fields[1].SubType = stWideChar, T.Fields[1].Size = 257; },
       PELDAN_INVALIDFLDTYPE},
      {"Bytes 513",
       [](TTableDefinition& T) { T.Fields[1].DataType = dtBytes, T.Fields[1].Size = 513; },
       PELDAN_INVALIDFLDTYPE},
      {"two fields 65535",
       [](TTableDefinition& T) {
         T.Fields[0].FieldNo = T.Fields[1].FieldNo = 65535;
         // The base key names field 1, which no field carries after the renumbering. Left in place
         // it would be refused as a key field outside the set, and the case would not show that
         // 65535 may repeat where 3 may not.
         T.Indexes[0] = Key({});
       },
       0},
      {"two fields 3", [](TTableDefinition& T) { T.Fields[0].FieldNo = T.Fields[1].FieldNo = 3; },
       PELDAN_INVALIDFLDTYPE},
      {"type 0", [](TTableDefinition& T) { T.Fields[1].DataType = 0; }, PELDAN_INVALIDFLDTYPE},
      {"bad default", [](TTableDefinition& T) { T.Fields[0].DefaultValue.Set("abc"); },
       PELDAN_INVALIDVCHKSTRUCT},
      {"bad maximum", [](TTableDefinition& T) { T.Fields[0].MaxValue.Set("1x"); },
       PELDAN_INVALIDVCHKSTRUCT},
      {"good minimum", [](TTableDefinition& T) { T.Fields[0].MinValue.Set("-5"); }, 0},
      {"compressed Integer", [](TTableDefinition& T) { T.Fields[0].Compression = 5; },
       PELDAN_INVALIDFLDTYPE},
      {"BLOB level 10",
       [](TTableDefinition& T) { T.Fields[1].DataType = dtBlob, T.Fields[1].Compression = 10; },
       PELDAN_INVALIDFLDTYPE},
      {"BLOB level 9",
       [](TTableDefinition& T) { T.Fields[1].DataType = dtBlob, T.Fields[1].Compression = 9; }, 0},
      {"computed", [](TTableDefinition& T) { T.Fields[1].Computed = 1; }, PELDAN_INVALIDFLDTYPE},
      {"key gap", [](TTableDefinition& T) { T.Indexes[0].SetFieldNumber(3, 2); },
       PELDAN_INVALIDIDXDESC},
      {"key field not in the set",
       [](TTableDefinition& T) {
         // The set holds fields 1 and 2 only, so the second key field, 9, is found nowhere.
         T.Indexes[0] = Key({1, 9});
       },
       PELDAN_INVALIDIDXDESC},
      {"BLOB key",
       [](TTableDefinition& T) {
         T.Fields[1].DataType = dtBlob;
         T.Indexes[0] = Key({2});
       },
       PELDAN_SEARCHCOLREQD},
      {"RecordHash key",
       [](TTableDefinition& T) {
         // 65534 passes although no field in the set carries that number, unlike the 9 above.
         T.Indexes[0] = Key({65534, 1});
       },
       0},
      {"key of 1,361", Strings({512, 512, 331}), 0},
      {"key of 1,362", Strings({512, 512, 332}), PELDAN_INVALIDKEY},
      {"secondary without name", Secondary(Key({2}, false)), PELDAN_INVALIDINDEXNAME},
      {"secondary named 9x", Secondary(Key({2}, false, "9x")), PELDAN_INVALIDINDEXNAME},
      {"secondary without fields", Secondary(Key({}, false, "ByNothing")), PELDAN_INVALIDKEY},
      {"two secondaries of one name",
       [&](TTableDefinition& T) {
         // The second name differs from the first only in case and in the blanks around it, and
         // still counts as the same.
         Secondary(Key({2}, false, "ByB"))(T);
         Secondary(Key({1}, false, " byb "))(T);
       },
       PELDAN_INDEXEXISTS},
      {"full text over an Integer", [](TTableDefinition& T) { T.Indexes[31] = Key({1}); },
       PELDAN_SEARCHCOLREQD},
      {"full text over a String", [](TTableDefinition& T) { T.Indexes[31] = Key({2}); }, 0},
      {"full text over a memo",
       [](TTableDefinition& T) {
         // The memo subtype is what the full text index accepts here; a BLOB as a primary key
         // field is refused in the case above.
         T.Fields[1].DataType = dtBlob, T.Fields[1].SubType = stMemo;
         T.Indexes[31] = Key({2});
       },
       0},
      {"full text gap",
       [](TTableDefinition& T) {
         // Key positions count from 1. The key fills position 1 and the next line position 3, so
         // position 2 is left empty and the check refuses the gap.
         T.Indexes[31] = Key({2});
         T.Indexes[31].SetFieldNumber(3, 2);
       },
       PELDAN_INVALIDIDXDESC},
  };
  for (const TCase& Case : Cases) {
    // A new definition for every case, since both the change and the check write to it.
    TTableDefinition T = Base();
    Case.Change(T);
    EXPECT_EQ(Check(T), Case.Code) << Case.What;
  }
}

TEST_F(CursorDefinitionsTest, ErrorsNameTheFieldOrIndex) {
  TTableDefinition T = Base();
  // Reserved names are matched without case, but the error carries the name as it was spelled
  // here.
  T.Fields[0].Name.Set("recordID");
  std::string Field, Index;
  EXPECT_EQ(Check(T, &Field), PELDAN_INVALIDFIELDNAME);
  EXPECT_EQ(Field, "recordID");

  // The primary index is named "Primary", a secondary by its name.
  T = Base();
  // A String of size n takes n + 2 bytes in a key, so these come to 514 + 514 + 334 = 1,362, one
  // more than the default page accepts.
  T.Fields =
      Numbered({Def("S1", dtString, 512), Def("S2", dtString, 512), Def("S3", dtString, 332)});
  T.Indexes[0] = Key({1, 2, 3});
  EXPECT_EQ(Check(T, nullptr, &Index), PELDAN_INVALIDKEY);
  EXPECT_EQ(Index, "Primary");
  // The primary key is emptied so that the long key is refused as the secondary's and the error
  // names that index.
  T.Indexes[0] = Key({});
  T.SecondaryIndexCount = 1;
  T.Indexes[1] = Key({1, 2, 3}, false, "Long");
  EXPECT_EQ(Check(T, nullptr, &Index), PELDAN_INVALIDKEY);
  EXPECT_EQ(Index, "Long");
  // The same key fits on a page of 8192.
  T.IndexPageSize = 8192;
  EXPECT_EQ(Check(T), 0);
}

TEST_F(CursorDefinitionsTest, ChecksCompleteTheDefinitions) {
  TTableDefinition T;
  T.Fields = Numbered({Def(" A ", dtInteger), Def("Name", dtString, 20), Def("Price", dtBcd),
                       Def("Wide", dtString, 5, false, stWideChar), Def("Flag", dtBoolean)});
  T.Fields[0].Size = 99;  // ignored for an Integer
  T.Fields[0].Scale = 3;
  T.Fields[2].Scale = 2;
  T.SecondaryIndexCount = 2;
  // One field may appear twice in a key, and each appearance counts toward its length and field
  // count.
  T.Indexes[1] = Key({1, 1}, false, "  ByA  ");
  T.Indexes[2] = Key({3, 65535}, true, "ByPrice");
  T.Indexes[31] = Key({2});
  // An assertion, because everything after it reads values that only a completed check has filled
  // in.
  ASSERT_EQ(Check(T), 0);

  EXPECT_EQ(T.Fields[0].Name.Get(), "A");
  EXPECT_EQ(uint16_t(T.Fields[0].Size), 0);
  EXPECT_EQ(T.Fields[0].Scale, 0);
  EXPECT_EQ(T.Fields[2].PhysicalScale, 2);
  // Each field starts one byte past the end of the one before: 25 + 4 + 1 = 30, then 30 + 21 + 1 =
  // 52, 52 + 34 + 1 = 87 and 87 + 11 + 1 = 99.
  const std::vector<uint16_t> Offsets{25, 30, 52, 87, 99};
  const std::vector<uint16_t> Sizes{4, 21, 34, 11, 2};
  for (size_t I = 0; I < T.Fields.size(); ++I) {
    EXPECT_EQ(uint16_t(T.Fields[I].Offset), Offsets[I]) << I;
    EXPECT_EQ(uint16_t(T.Fields[I].PhysicalSize), Sizes[I]) << I;
  }
  // No key given: the built-in primary index on the record ID.
  EXPECT_TRUE(T.Indexes[0].IsDefaultPrimary());
  EXPECT_EQ(T.Indexes[0].KeyLength(), 5);
  EXPECT_TRUE(T.Indexes[0].Unique());
  // (4 + 1) x 2 + 4 for a non-unique key of two Integers; a BCD key takes 8 bytes.
  EXPECT_EQ(T.Indexes[1].Name(), "ByA");
  EXPECT_EQ(T.Indexes[1].KeyLength(), 14);
  EXPECT_EQ(T.Indexes[1].FieldCount(), 2);
  // Nine bytes for the BCD field, its 8 and one more, and five for the 65535 entry. The index is
  // unique, so the 4 bytes added to the non-unique key above are missing.
  EXPECT_EQ(T.Indexes[2].KeyLength(), 9 + 5);
  EXPECT_EQ(T.Indexes[31].Name(), "Sys Text");
  EXPECT_EQ(T.Indexes[31].KeyLength(), 68);
  EXPECT_EQ(T.Indexes[31].Compression(), icFull);
  EXPECT_TRUE(T.Indexes[31].NoKeyStatistics());
  EXPECT_EQ(T.Indexes[31].FieldCount(), 1);
}

TEST_F(CursorDefinitionsTest, PageSizeFollowsTheLongestKey) {
  // The sizes sit on the borders: 254 gives a key of 256 bytes and keeps the 4096 page, 255 gives
  // 257 and moves to 8192; 510 gives 512 and stays there, 511 gives 513 and moves to 16384.
  for (auto [Size, Page] : {std::pair{254, 4096u}, {255, 8192u}, {510, 8192u}, {511, 16384u}}) {
    // A String of declared size n keys n + 2 bytes.
    const auto Fields = Numbered({Def("A", dtInteger), Def("S", dtString, uint16_t(Size))});
    std::array<TIndexDefinition, 32> Indexes{};
    Indexes[1] = Key({2}, true, "ByS");
    TFieldDefinition Completed[2] = {Fields[0], Fields[1]};
    // The page size is worked out from completed fields, so the field check runs first, on a copy
    // it can write to.
    C->ValidateFieldDefinitions(true, 2, Completed, false);
    EXPECT_EQ(TDataCursor::CalcIndexPageSize(2, Completed, 1, Indexes.data()), Page) << Size;
  }
  // The default primary key alone fits the smallest.
  const auto One = Numbered({Def("A", dtInteger)});
  std::array<TIndexDefinition, 32> None{};
  EXPECT_EQ(TDataCursor::CalcIndexPageSize(1, One.data(), 0, None.data()), 4096u);
}

TEST_F(CursorDefinitionsTest, ChangedDefinitionsForAlterTable) {
  TFieldDefinition Old = Def("A", dtInteger, 0, false, stAutoInc);
  Old.FieldNo = 1;
  Old.DefaultValue.Set("current_date");
  TFieldDefinition New = Old;
  New.DefaultValue.Set("CURRENT_DATE");
  // Renaming alone does not count as a change either; the expectation below covers both the name
  // and the default's case.
  New.Name.Set("Renamed");
  EXPECT_FALSE(TDataCursor::FieldDefinitionChanged(Old, New)) << "texts compare without case";
  New.SubType = 0;
  EXPECT_TRUE(TDataCursor::FieldDefinitionChanged(Old, New)) << "AutoInc dropped";
  // Starts again from the old definition. With the dropped subtype still in place, the next
  // expectation would hold whether or not Required is compared.
  New = Old;
  New.Required = 1;
  EXPECT_TRUE(TDataCursor::FieldDefinitionChanged(Old, New));

  const auto Fields = Numbered({Def("A", dtInteger), Def("B", dtInteger)});
  const TIndexDefinition A = Key({1}), B = Key({2});
  TIndexDefinition Descending = A;
  // Only the flag on the first key field differs from A, and that is enough to count as a changed
  // index.
  Descending.SetFieldFlag(1, 1);
  EXPECT_TRUE(C->IndexDefinitionChanged(A, B, Fields.data(), 2));
  EXPECT_TRUE(C->IndexDefinitionChanged(A, Descending, Fields.data(), 2));
  EXPECT_FALSE(C->IndexDefinitionChanged(Key({65535}), Key({65535}), Fields.data(), 2));
  // Both sides are equal, yet the call throws: the comparison looks up the key's fields, and 7 is
  // neither in the set nor accepted without a field as 65535 is.
  EXPECT_EQ(ErrorCodeOf([&] { C->IndexDefinitionChanged(Key({7}), Key({7}), Fields.data(), 2); }),
            PELDAN_OUTOFRANGE);
}

TEST_F(CursorDefinitionsTest, ComputedFieldsFollowTheStoredRecord) {
  MakeIntegerTable("Cases", {1});
  TDataCursor* Open = CursorOn("Cases");
  // Taken before the definitions are set, because placing the computed fields enlarges RecordSize.
  const uint16_t Stored = Open->RecordSize;
  auto Fields = Numbered({Def("N", dtInteger), Def("Twice", dtInteger), Def("Label", dtString, 9)});
  Fields[0].Offset = 25;
  Fields[1].Computed = Fields[2].Computed = 1;
  Open->SetFieldDefinitions(3, Fields.data());
  EXPECT_TRUE(Open->HasComputedFields);
  EXPECT_EQ(Open->FieldCount, 3);
  EXPECT_EQ(uint16_t(Open->GetFieldDefinition(1)->Offset), 25);
  // Computed fields go behind the stored record, one after another. The Integer takes 4 + 1 = 5
  // bytes, so Label starts at Stored + 5 and its 11 bytes end the record.
  EXPECT_EQ(uint16_t(Open->GetFieldDefinition(2)->Offset), Stored);
  EXPECT_EQ(uint16_t(Open->GetFieldDefinition(3)->Offset), Stored + 5);
  EXPECT_EQ(Open->RecordSize, Stored + 5 + 11);
  // Placing them again starts from the stored record, not from the last placement.
  Open->PrepareFieldDefinitions();
  EXPECT_EQ(Open->RecordSize, Stored + 5 + 11);
  EXPECT_EQ(Open->GetFieldDefinition(2)->TableName.Get(), "Cases.Twice");
  // A set the field check refuses leaves the cursor's definitions alone.
  Fields[1].Name.Set("RecordID");
  EXPECT_EQ(ErrorCodeOf([&] { Open->SetFieldDefinitions(3, Fields.data()); }),
            PELDAN_INVALIDFIELDNAME);
  EXPECT_EQ(Open->GetFieldDefinition(2)->Name.Get(), "Twice");
  TDataCursor::Destroy(Open);
}

TEST_F(CursorDefinitionsTest, RenumberingGivesFieldsTheirPositions) {
  TTableDefinition T = Base();
  // The numbers start with gaps so that a renumbered field differs from its old number: 10 becomes
  // 1 and 20 becomes 2.
  T.Fields[0].FieldNo = 10;
  T.Fields[1].FieldNo = 20;
  T.Indexes[0] = Key({20, 65535});
  T.SecondaryIndexCount = 1;
  T.Indexes[1] = Key({10}, false, "ByA");
  T.Indexes[31] = Key({20});
  C->Exclusive = true;
  C->SetTableName("Work");
  // The cursor has to be open on the new table for the renumbering and the reads that follow.
  T.Reopen = true;
  C->CreateTable(T);
  C->RenumberFields();
  // The keys have to follow their fields, or they would name numbers that no longer exist: {20,
  // 65535} turns into {2, 65535}. The 65535 entry keeps its value, and the secondary and full text
  // indexes are carried along in the same way.
  EXPECT_EQ(C->GetIndexDefinition(0).FieldNumber(1), 2);
  EXPECT_EQ(C->GetIndexDefinition(0).FieldNumber(2), 65535);
  EXPECT_EQ(C->GetIndexDefinition(1).FieldNumber(1), 1);
  EXPECT_EQ(C->GetIndexDefinition(31).FieldNumber(1), 2);
  EXPECT_EQ(uint16_t(C->GetPhysicalFieldDefinition(1)->FieldNo), 1);
  EXPECT_EQ(uint16_t(C->GetPhysicalFieldDefinition(2)->FieldNo), 2);
  C->Close();
}

}  // namespace
}  // namespace peldan
