// Edits whose keys change in ways the key bytes may hide or exaggerate: only the letter case
// under a case-insensitive unique index, a descending index, values going to and from NULL.
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/tests/EditTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

class KeyChangeTest : public EditTest {
 protected:
  // Stands on the record with the ID and changes it as Change says; the engine's error code.
  static uint16_t Edit(TDataCursor& C, int32_t ID, const std::function<void(TRow&)>& Change) {
    C.SetIndexNumber(0);
    TRow Key = NewRow(C);
    Put<int32_t>(C, Key, "ID", ID);
    TRow R(C.RecordSize + 8u, 0);
    if (!C.FindRecordKey(Key.data(), R.data())) return 0xFFFF;
    C.BeginRecordEdit(R.data());
    Change(R);
    const uint16_t Code = ErrorCodeOf([&] { C.ModifyRecord(R.data()); });
    if (Code) C.CancelRecord();
    return Code;
  }
  static std::string Name(TDataCursor& C, int32_t ID) {
    for (const auto& [Slot, Bytes] : RecordsInUse(C))
      if (Get<int32_t>(C, Bytes.data(), "ID") == ID) {
        char Text[32] = {};
        bool IsNull = false;
        C.GetField(C.GetFieldNumber("NAME"), Bytes.data(), IsNull, Text);
        return Text;
      }
    return "<missing>";
  }
  // Accounts with IDs 1 to Count, each named by its ID, AMOUNT equal to the ID.
  TDataCursor* MakeAccounts(int32_t Count) {
    TDataCursor* C = Make("Accounts", Accounts());
    for (int32_t ID = 1; ID <= Count; ++ID) {
      TRow R = NewRow(*C);
      Put<int32_t>(*C, R, "ID", ID);
      PutText(*C, R, "NAME", "name" + std::to_string(ID));
      Put<int32_t>(*C, R, "AMOUNT", ID);
      C->AppendRecord(R.data());
    }
    return C;
  }
  // The AMOUNT values in the order of the descending index, NULL as -1.
  static std::vector<int32_t> AmountsInKeyOrder(TDataCursor& C) {
    C.SetIndexNumber(2);
    C.SetToBegin();
    std::vector<int32_t> Out;
    TRow R(C.RecordSize + 8u, 0);
    while (C.GetNextRecord(R.data()) == PELDAN_NONE) {
      bool IsNull = false;
      int32_t V = 0;
      C.GetField(C.GetFieldNumber("AMOUNT"), R.data(), IsNull, &V);
      Out.push_back(IsNull ? -1 : V);
    }
    C.SetIndexNumber(0);
    return Out;
  }
};

TEST_F(KeyChangeTest, EditsThatChangeKeysSubtlyKeepEveryIndexExact) {
  TDataCursor* C = Make("Accounts", Accounts());
  for (int32_t ID = 1; ID <= 400; ++ID) {
    TRow R = NewRow(*C);
    Put<int32_t>(*C, R, "ID", ID);
    PutText(*C, R, "NAME", "name" + std::to_string(ID));
    if (ID % 50 != 0) Put<int32_t>(*C, R, "AMOUNT", ID * 3);
    C->AppendRecord(R.data());
  }
  struct TCase {
    const char* What;
    int32_t ID;
    std::function<void(TDataCursor&, TRow&)> Change;
    uint16_t Code;
  } Cases[] = {
      {"the case of a unique name alone", 5,
       [](TDataCursor& D, TRow& R) { PutText(D, R, "NAME", "NAME5"); }, 0},
      {"a name taken in another case", 6,
       [](TDataCursor& D, TRow& R) { PutText(D, R, "NAME", "Name7"); }, PELDAN_KEYVIOL},
      {"the case and the amount", 8,
       [](TDataCursor& D, TRow& R) {
         PutText(D, R, "NAME", "nAmE8");
         Put<int32_t>(D, R, "AMOUNT", 5000);
       },
       0},
      {"an amount to NULL", 9, [](TDataCursor& D, TRow& R) { PutNull(D, R, "AMOUNT"); }, 0},
      {"a NULL amount to a value", 50,
       [](TDataCursor& D, TRow& R) { Put<int32_t>(D, R, "AMOUNT", 1); }, 0},
      {"an amount onto another's", 10,
       [](TDataCursor& D, TRow& R) { Put<int32_t>(D, R, "AMOUNT", 33); }, 0},
      {"a name to NULL", 12, [](TDataCursor& D, TRow& R) { PutNull(D, R, "NAME"); }, 0},
      {"a second NULL name", 13, [](TDataCursor& D, TRow& R) { PutNull(D, R, "NAME"); },
       PELDAN_KEYVIOL},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.What);
    const std::string Before = Name(*C, T.ID);
    EXPECT_EQ(Edit(*C, T.ID, [&](TRow& R) { T.Change(*C, R); }), T.Code);
    if (T.Code) {
      EXPECT_EQ(Name(*C, T.ID), Before);
    }
    ExpectCensus(*C);
  }
  EXPECT_EQ(Name(*C, 5), "NAME5");
  EXPECT_EQ(Name(*C, 8), "nAmE8");
  const std::vector<int32_t> Amounts = AmountsInKeyOrder(*C);
  ASSERT_EQ(Amounts.size(), 400u);
  EXPECT_EQ(Amounts.front(), 5000);
  for (size_t I = 1; I < Amounts.size(); ++I) EXPECT_GE(Amounts[I - 1], Amounts[I]) << "at " << I;
  TDataCursor::Destroy(C);
}

// An edit that leaves the key bytes of an index alone leaves its key alone; an index the open
// cursor replaced since it last wrote, on another field, takes the keys of its new field.
TEST_F(KeyChangeTest, AnIndexReplacedSinceTheLastEditKeysItsNewField) {
  TDataCursor* C = MakeAccounts(50);
  C->Close();
  C->Exclusive = true;
  C->Open();
  EXPECT_EQ(Edit(*C, 3, [&](TRow& R) { PutText(*C, R, "NAME", "other3"); }), 0);
  ExpectCensus(*C);
  C->DeleteIndex("ByAmount");
  C->AddSecondaryIndex(Key({2}, false, "ByNameExact"), false);
  EXPECT_EQ(Edit(*C, 4, [&](TRow& R) { Put<int32_t>(*C, R, "AMOUNT", 400); }), 0);
  EXPECT_EQ(Edit(*C, 5, [&](TRow& R) { PutText(*C, R, "NAME", "other5"); }), 0);
  ExpectCensus(*C);
  EXPECT_EQ(Name(*C, 5), "other5");
  TDataCursor::Destroy(C);
}

// The same replacement made by another cursor while this one was closed: reopened, it keys the
// new field, in edits and in deletes, though it kept the layout of the old one.
TEST_F(KeyChangeTest, AnIndexReplacedWhileTheCursorWasClosedKeysItsNewField) {
  TDataCursor* C = MakeAccounts(50);
  EXPECT_EQ(Edit(*C, 3, [&](TRow& R) { Put<int32_t>(*C, R, "AMOUNT", 300); }), 0);
  C->Close();
  TDataCursor* Other = CursorOn("Accounts", false);
  Other->Exclusive = true;
  Other->Open();
  Other->DeleteIndex("ByAmount");
  Other->AddSecondaryIndex(Key({2}, false, "ByNameExact"), false);
  TDataCursor::Destroy(Other);
  C->Open();
  EXPECT_EQ(Edit(*C, 4, [&](TRow& R) { PutText(*C, R, "NAME", "other4"); }), 0);
  C->SetIndexNumber(0);
  TRow Key = NewRow(*C);
  Put<int32_t>(*C, Key, "ID", 5);
  TRow R(C->RecordSize + 8u, 0);
  ASSERT_TRUE(C->FindRecordKey(Key.data(), R.data()));
  C->DeleteRecord(R.data(), true);
  ExpectCensus(*C);
  EXPECT_EQ(Name(*C, 4), "other4");
  EXPECT_EQ(Name(*C, 5), "<missing>");
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
