/*
 * Builds and deletes indexes on small tables, then checks index counts, record counts, raw file
 * bytes and the census helper's result. A helper on the fixture writes rows with chosen duplicate
 * amounts and reopens the table exclusively, the state that index changes need. The tests cover
 * what happens to duplicates under a unique key: refusal, purging with consent, or a callback that
 * decides during the build. The rest cover key limits, deletion with page reuse, and rebuilding a
 * lost index file.
 */
#include <filesystem>

#include "engine/cursor/tests/EditTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

class CursorIndexesTest : public EditTest {
 protected:
  // SinseiT32 with rows (1, n) for n in 0..Rows-1; KARIIRE is 100 * n, but the rows of
  // Twins share one value.
  TDataCursor* HistoryTable(int16_t Rows, std::vector<int16_t> Twins = {}) {
    TDataCursor* C = Make("SinseiT32", SinseiT32());
    for (int16_t N = 0; N < Rows; ++N) {
      const bool Twin = std::find(Twins.begin(), Twins.end(), N) != Twins.end();
      // 777 is no multiple of 100, so a twin can collide only with another twin.
      TRow R = HistoryRow(*C, 1, N, Twin ? 777 : 100 * N);
      C->AppendRecord(R.data());
    }
    TDataCursor::Destroy(C);
    C = CursorOn("SinseiT32", false);
    // Set before Open, because a cursor opened shared is refused index changes with
    // PELDAN_NEEDEXCLACCESS.
    C->Exclusive = true;
    C->Open();
    return C;
  }
  static TIndexDefinition OnAmount(bool Unique, const std::string& Name = "ByAmount") {
    return Key({5}, Unique, Name);
  }
  // Callers close the cursor first and compare two snapshots, so equality covers records and index
  // pages alike.
  std::vector<std::string> Files() {
    return {FileBytes(Dir / "SinseiT32.dat"), FileBytes(Dir / "SinseiT32.idx")};
  }
};

TEST_F(CursorIndexesTest, AUniqueIndexOverDuplicatesIsRefusedWithoutConsent) {
  TDataCursor* C = HistoryTable(6, {2, 4});
  C->Close();
  const auto Before = Files();
  C->Open();
  // Amounts are 0, 100, 777, 300, 777, 500. With neither consent nor a data-lost callback, the
  // repeated 777 raises an error.
  const uint16_t Code = ErrorCodeOf([&] { C->AddSecondaryIndex(OnAmount(true), false); });
  EXPECT_EQ(Code, PELDAN_KEYVIOL);
  EXPECT_EQ(C->Table->GetIndexCount(), 0);
  EXPECT_EQ(C->GetRecordCount(), 6u);
  C->Close();
  EXPECT_TRUE(Files() == Before);
  TDataCursor::Destroy(C);
}

TEST_F(CursorIndexesTest, DroppingDuplicatesPurgesTheLaterRecord) {
  TDataCursor* C = HistoryTable(6, {2, 4});
  std::vector<uint16_t> Progress;
  C->SetProgressCallback([&](uint16_t P) { Progress.push_back(P); });
  // A non-unique index accepts both 777 rows. It must then lose its entry for the purged record
  // when the unique index is built.
  C->AddSecondaryIndex(OnAmount(false, "Plain"), false);
  C->AddSecondaryIndex(OnAmount(true), true);
  EXPECT_EQ(C->Table->GetIndexCount(), 2);
  EXPECT_EQ(C->GetRecordCount(), 5u);
  const auto Records = RecordsInUse(*C);
  // Record IDs start at 1, so row 4 is record 5 and the surviving row 2 is record 3.
  EXPECT_EQ(Records.count(5), 0u);  // slot of row 4, the second of the pair
  EXPECT_EQ(Records.count(3), 1u);
  ExpectCensus(*C);
  // The list spans both builds: its first value comes from the plain index, its last from the
  // unique one.
  EXPECT_EQ(Progress.front(), 0);
  EXPECT_EQ(Progress.back(), 100);
  TDataCursor::Destroy(C);
}

TEST_F(CursorIndexesTest, APrimaryIndexReplacesTheBuiltInOneBesideSecondaries) {
  TDataCursor* C = HistoryTable(5, {1, 3});
  // Start from the built-in primary index on the record ID, with one secondary index.
  C->DeleteIndex("");
  C->DeleteAllIndexes();
  EXPECT_TRUE(C->Table->HasDefaultPrimaryIndex());
  EXPECT_EQ(C->Table->GetRecordCount(), 5u);
  ExpectCensus(*C);
  C->AddSecondaryIndex(Key({3}, false, "BySeqNo"), false);
  // Rows 1 and 3 share 777, so consent costs one of the five records.
  C->AddPrimaryIndex(OnAmount(true, ""), true);
  EXPECT_FALSE(C->Table->HasDefaultPrimaryIndex());
  EXPECT_EQ(C->GetRecordCount(), 4u);
  ExpectCensus(*C);
  // Only one user primary index.
  EXPECT_EQ(ErrorCodeOf([&] { C->AddPrimaryIndex(Key({3}), true); }), PELDAN_PRIMARYKEYREDEFINE);
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

TEST_F(CursorIndexesTest, ACallbackThatStopsLeavesTheTableAsItWas) {
  TDataCursor* C = HistoryTable(8, {1, 3, 5});
  C->Close();
  const auto Before = Files();
  C->Open();
  std::vector<std::pair<uint8_t, std::string>> Losses;
  C->SetDataLostCallback([&](uint8_t Cause, const std::string& Message, bool& Continue, bool&) {
    Losses.emplace_back(Cause, Message);
    // True at the first loss, false at the second, so the build stops with one duplicate already
    // accepted. That one must come back too.
    Continue = Losses.size() < 2;
  });
  // A stop through the callback returns normally, unlike the PELDAN_KEYVIOL raised when no
  // callback is set.
  C->AddSecondaryIndex(OnAmount(true), false);
  EXPECT_EQ(Losses,
            (std::vector<std::pair<uint8_t, std::string>>{{1, "ByAmount"}, {1, "ByAmount"}}));
  EXPECT_EQ(C->Table->GetIndexCount(), 0);
  EXPECT_EQ(C->GetRecordCount(), 8u);
  C->Close();
  EXPECT_TRUE(Files() == Before);

  // Going on with stop asking: one question, both later twins purged.
  C->Open();
  Losses.clear();
  // Continue is left untouched, which counts as going on. Rows 3 and 5 are lost after one
  // question, leaving 6 of 8.
  C->SetDataLostCallback([&](uint8_t Cause, const std::string& Message, bool&, bool& StopAsking) {
    Losses.emplace_back(Cause, Message);
    StopAsking = true;
  });
  C->AddSecondaryIndex(OnAmount(true), false);
  EXPECT_EQ(Losses.size(), 1u);
  EXPECT_EQ(C->GetRecordCount(), 6u);
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

TEST_F(CursorIndexesTest, KeyLengthsAreChecked) {
  // Seven texts of 513 key bytes and one of 508: 4,107 bytes with their null bytes.
  std::vector<TFieldDefinition> Fields;
  for (int I = 0; I < 7; ++I) Fields.push_back(Def("T" + std::to_string(I), dtString, 512));
  Fields.push_back(Def("LAST", dtString, 507));
  TTableDefinition T = AppTable(Fields, {});
  T.IndexPageSize = 16384;
  TDataCursor* C = Make("Wide", T);
  TDataCursor::Destroy(C);
  C = CursorOn("Wide", false);
  C->Exclusive = true;
  C->Open();
  TIndexDefinition Wide = Key({1, 2, 3, 4, 5, 6, 7, 8});
  std::string Table;
  try {
    C->AddPrimaryIndex(Wide, false);
    // ADD_FAILURE does not return, so the cursor is still destroyed at the end.
    ADD_FAILURE() << "accepted";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_INVALIDKEY);
    EXPECT_EQ(E.ErrorIndex, "Primary");
  }
  // One byte less fits.
  C->AddPrimaryIndex(Key({1, 2, 3, 4, 5, 6, 7}), false);
  EXPECT_EQ(ErrorCodeOf([&] { C->AddSecondaryIndex(Key({}, false, "Empty"), false); }),
            PELDAN_INVALIDKEY);
  TDataCursor::Destroy(C);
  // A shared cursor may not change indexes.
  C = CursorOn("Wide");
  EXPECT_EQ(ErrorCodeOf([&] { C->AddSecondaryIndex(Key({1}, false, "ByT0"), false); }),
            PELDAN_NEEDEXCLACCESS);
  EXPECT_EQ(ErrorCodeOf([&] { C->DeleteIndex(""); }), PELDAN_NEEDEXCLACCESS);
  TDataCursor::Destroy(C);
}

TEST_F(CursorIndexesTest, DeletingIndexesLeavesTheBuiltInPrimaryIndex) {
  TDataCursor* C = HistoryTable(20);
  C->AddSecondaryIndex(OnAmount(false), false);
  C->AddSecondaryIndex(Key({3, 2}, true, "Other"), false);
  EXPECT_EQ(ErrorCodeOf([&] { C->DeleteIndex("Nothing"); }), PELDAN_INVALIDINDEXNAME);
  // Index names match without regard to case: this removes "ByAmount".
  C->DeleteIndex("BYAMOUNT");
  EXPECT_EQ(C->Table->GetIndexCount(), 1);
  // Secondary indexes are numbered from 1, so the only one left is at 1.
  EXPECT_EQ(C->Table->GetIndexDefinition(1).Name(), "Other");
  ExpectCensus(*C);
  // Taken while "Other" still exists, as the ceiling for the rebuild below.
  const uint32_t PagesBefore = C->Table->GetIndexPageCount();
  C->DeleteAllIndexes();
  EXPECT_EQ(C->Table->GetIndexCount(), 0);
  EXPECT_TRUE(C->Table->HasDefaultPrimaryIndex());
  EXPECT_EQ(C->Table->GetRecordCount(), 20u);
  ExpectCensus(*C);
  // Freed pages are used again before the file grows.
  C->AddSecondaryIndex(OnAmount(false), false);
  EXPECT_LE(C->Table->GetIndexPageCount(), PagesBefore);
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

TEST_F(CursorIndexesTest, AMissingIndexFileIsMadeAgainWithTheRecordIDKeys) {
  TDataCursor* C = HistoryTable(30);
  TDataCursor::Destroy(C);
  // The cursor is destroyed first, so the file is gone before the next open, which has to build
  // the keys from the 30 records.
  std::filesystem::remove(Dir / "SinseiT32.idx");
  C = CursorOn("SinseiT32");
  EXPECT_TRUE(C->Table->HasDefaultPrimaryIndex());
  EXPECT_EQ(C->GetRecordCount(), 30u);
  ExpectCensus(*C);
  // A second shared cursor, opened while the first is still open, must see the same rebuilt index.
  TDataCursor* Other = CursorOn("SinseiT32");
  EXPECT_EQ(Other->GetRecordCount(), 30u);
  ExpectCensus(*Other);
  TDataCursor::Destroy(Other);
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
