#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "engine/cursor/tests/AppendKillLoop.h"
#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/cursor/tests/LogTestUtil.h"
#include "engine/storage/DataEngine.h"

namespace peldan {
namespace {

using namespace cursortest;

constexpr uint32_t Room = 512 - BlobBlockHeaderSize;

// ID (primary), a name under a second index, a memo; name and memo are full-text indexed.
TTableDefinition LoanTable() {
  TTableDefinition T = AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 40),
                                 Def("MEMO", dtBlob, 0, false, stMemo)},
                                {1});
  T.SecondaryIndexCount = 1;
  T.Indexes[1] = Key({2}, false, "ByName");
  T.Indexes[kTextIndexSlot].SetFieldNumber(1, 2);
  T.Indexes[kTextIndexSlot].SetFieldNumber(2, 3);
  return T;
}

struct TRun : TLogLines {
  bool Result = false;
};

class CursorRepairTest : public EditTest {
 protected:
  // Four records; the third has a memo of three blocks.
  void MakeLoans() {
    TDataCursor* C = Make("Loans", LoanTable());
    const uint32_t Memo = C->GetFieldNumber("MEMO");
    for (int32_t I = 1; I <= 4; ++I) {
      TRow R = NewRow(*C);
      Put<int32_t>(*C, R, "ID", I * 10);
      PutText(*C, R, "NAME", "borrower " + std::to_string(I));
      const std::string Text = I == 3 ? std::string(Room * 2 + 100, 'm') : "repaid in full";
      C->OpenBlob(Memo, R.data(), TDataCursor::BlobWriteMode);
      C->PutBlob(Memo, R.data(), false, 0, uint32_t(Text.size()), Text.data());
      C->AppendRecord(R.data());
    }
    TDataCursor::Destroy(C);
  }
  TRun Run(bool VerifyOnly, bool Force = false, bool Recover = false) {
    TDataCursor* C = CursorOn("Loans", false);
    C->Exclusive = true;
    TRun R;
    C->SetLogCallback([&](const std::string& L) { R.Lines.push_back(L); });
    R.Result = C->RepairTable(VerifyOnly, false, false, false, Force, Recover);
    TDataCursor::Destroy(C);
    return R;
  }
  // Damage planted through an exclusive cursor straight into the files.
  void Plant(const std::function<void(TDataCursor&)>& Damage) {
    TDataCursor* C = CursorOn("Loans", false);
    C->Exclusive = true;
    C->Open();
    Damage(*C);
    C->FlushBuffers(true, false, true, true, true);
    TDataCursor::Destroy(C);
  }
  static void PokeSlot(TDataCursor& C, uint32_t Slot, const std::function<void(uint8_t*)>& F) {
    TRecord* R = C.Table->GetRecordBuffer(&C, Slot);
    ASSERT_NE(R, nullptr);
    F(R->Data());
    R->Dirty = true;
    C.Table->ReleaseRecordBuffer(R);
  }
  static uint32_t MemoFirstBlock(TDataCursor& C, uint32_t Slot) {
    uint32_t First = 0;
    PokeSlot(C, Slot, [&](uint8_t* R) {
      std::memcpy(&First, R + C.GetFieldDefinition(C.GetFieldNumber("MEMO"))->Offset + 1, 4);
    });
    return First;
  }
  // The memo's second block points back to its first.
  static void LoopBackChain(TDataCursor& C, uint32_t Slot) {
    const uint32_t First = MemoFirstBlock(C, Slot);
    TBlock* B = C.GetBlobBlock(First);
    const uint32_t Second = B->NextBlock();
    C.ReleaseBlobBlock(B);
    TBlock* S = C.GetBlobBlock(Second);
    S->SetNextBlock(First);
    S->Dirty = true;
    C.ReleaseBlobBlock(S);
  }
  // Every cursor is gone: the next round starts in an empty folder.
  void Fresh() {
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
  }
  void ExpectClean() {
    const TRun After = Run(true);
    EXPECT_TRUE(After.Result) << After.All();
    EXPECT_EQ(After.Lines.size(), 2u) << After.All();
  }
};

TEST_F(CursorRepairTest, SoundTableLogsOnlyItsStartAndEnd) {
  MakeLoans();
  const TRun V = Run(true);
  EXPECT_TRUE(V.Result);
  ASSERT_EQ(V.Lines.size(), 2u) << V.All();
  EXPECT_EQ(V.Lines[0].rfind("Verification of table Loans started at ", 0), 0u) << V.Lines[0];
  EXPECT_EQ(V.Lines[1].rfind("Verification of table Loans completed at ", 0), 0u);
  // yyyy-mm-dd hh:nn:ss
  const std::string Stamp = V.Lines[0].substr(V.Lines[0].size() - 19);
  EXPECT_EQ(Stamp[4], '-');
  EXPECT_EQ(Stamp[10], ' ');
  EXPECT_EQ(Stamp[13], ':');

  // A forced rebuild rebuilds quietly and leaves a sound table.
  const TRun F = Run(false, true);
  EXPECT_TRUE(F.Result) << F.All();
  EXPECT_FALSE(F.Logged("Invalid indexes fixed"));
  EXPECT_EQ(F.Lines.size(), 2u) << F.All();
  ExpectClean();
  TDataCursor* C = CursorOn("Loans");
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

TEST_F(CursorRepairTest, PreconditionsComeInOrder) {
  MakeLoans();
  TDataCursor* C = CursorOn("Loans");
  EXPECT_EQ(ErrorCodeOf([&] { C->RepairTable(true); }), PELDAN_TABLEOPEN);
  C->Close();
  EXPECT_EQ(ErrorCodeOf([&] { C->RepairTable(true); }), PELDAN_NEEDEXCLACCESS);
  C->Exclusive = true;
  C->ReadOnly = true;
  EXPECT_EQ(ErrorCodeOf([&] { C->RepairTable(false); }), PELDAN_OSEACCES);
  EXPECT_TRUE(C->RepairTable(true));
  TDataCursor::Destroy(C);
}

struct TFault {
  const char* Name;
  std::function<void(TDataCursor&)> Damage;
  std::string Verified;  // the finding of the verification
  std::string Repaired;  // the line of the repair
};

TEST_F(CursorRepairTest, PlantedFaultsAreReportedRepairedAndGone) {
  const std::vector<TFault> Faults = {
      {"duplicate record ID",
       [](TDataCursor& C) { PokeSlot(C, 2, [](uint8_t* R) { TDataCursor::SetRecordID(R, 1); }); },
       "Record ID 1 for physical record # 2 is invalid",
       "Record ID 1 for physical record # 2 is invalid, error fixed"},
      {"changed hash", [](TDataCursor& C) { PokeSlot(C, 4, [](uint8_t* R) { R[9] ^= 0x5A; }); },
       "Checksum for physical record # 4 (logical record ID of 4) is invalid and the data is "
       "most likely corrupted",
       "the data is most likely corrupted, error fixed"},
      {"BLOB chain back into itself", [](TDataCursor& C) { LoopBackChain(C, 3); },
       "Recursive intra-block pointer in BLOB file for physical record # 3 (logical record ID "
       "of 3)",
       "Recursive intra-block pointer in BLOB file for physical record # 3 (logical record ID "
       "of 3), error fixed"},
      {"key missing from an index",
       [](TDataCursor& C) {
         C.SetIndexNumber(1);
         TRecord* R = C.Table->GetRecordBuffer(&C, 2);
         std::vector<uint8_t> Key(RangeKeySize);
         C.BuildKey(R->Data(), Key.data());
         C.Table->ReleaseRecordBuffer(R);
         C.RemoveKey(Key.data());
       },
       "Indexes do not match record data and are invalid", "Invalid indexes fixed"},
      {"next record ID at the top", [](TDataCursor& C) { C.Table->SetLastRecordID(2147483647); },
       "Invalid next available record ID of 2147483647",
       "Invalid next available record ID of 2147483647, error fixed"},
      {"record count", [](TDataCursor& C) { C.Table->SetRecordCount(9); },
       "Invalid total record count of 9", "Invalid total record count of 9, error fixed"},
  };
  for (const TFault& F : Faults) {
    SCOPED_TRACE(F.Name);
    MakeLoans();
    Plant(F.Damage);
    const TRun V = Run(true);
    EXPECT_FALSE(V.Result);
    EXPECT_TRUE(V.Logged(F.Verified)) << V.All();
    EXPECT_FALSE(V.Logged("error fixed")) << V.All();
    // Verification changed nothing: it finds the same again.
    EXPECT_EQ(Run(true).Lines.size(), V.Lines.size());
    const TRun R = Run(false);
    EXPECT_FALSE(R.Result);
    EXPECT_TRUE(R.Logged(F.Repaired)) << R.All();
    ExpectClean();
    TDataCursor* C = CursorOn("Loans");
    ExpectCensus(*C);
    TDataCursor::Destroy(C);
    Fresh();
  }
}

TEST_F(CursorRepairTest, RepairKeepsDataCutsChainsAndGivesFreshIDs) {
  MakeLoans();
  Plant([](TDataCursor& C) {
    PokeSlot(C, 2, [](uint8_t* R) { TDataCursor::SetRecordID(R, 1); });
    PokeSlot(C, 4, [](uint8_t* R) { R[9] ^= 0x5A; });
    LoopBackChain(C, 3);
  });
  EXPECT_FALSE(Run(false).Result);
  ExpectClean();
  TDataCursor* C = CursorOn("Loans");
  const auto Records = RecordsInUse(*C);
  ASSERT_EQ(Records.size(), 4u);
  // The second record took the next ID above those in use.
  EXPECT_EQ(TDataCursor::GetRecordID(Records.at(2).data()), 5u);
  EXPECT_EQ(Get<int32_t>(*C, Records.at(4).data(), "ID"), 40);
  // The cut chain keeps the two blocks before the loop.
  StandOn(*C, 3);
  TRow R = CurrentRow(*C);
  const uint32_t Memo = C->GetFieldNumber("MEMO");
  EXPECT_EQ(C->OpenBlob(Memo, R.data(), TDataCursor::BlobReadMode), Room * 2);
  C->FreeBlob(Memo, R.data());
  TDataCursor::Destroy(C);
}

TEST_F(CursorRepairTest, DuplicateKeyBehindAClearedIndexLosesTheRecord) {
  MakeLoans();
  Plant([](TDataCursor& C) {
    C.Table->ClearIndexFile();
    PokeSlot(C, 2, [&](uint8_t* R) {
      const int32_t Ten = 10;
      std::memcpy(R + C.GetFieldDefinition(C.GetFieldNumber("ID"))->Offset + 1, &Ten, 4);
      TDataCursor::SetRecordHash(R, C.ComputeRecordHash(R).data());
    });
  });
  const TRun V = Run(true);
  EXPECT_TRUE(V.Logged("Indexes do not match record data and are invalid")) << V.All();
  const TRun R = Run(false);
  EXPECT_TRUE(
      R.Logged("Error rebuilding index keys for physical record # 2 (logical record ID "
               "of 2), error fixed but physical record deleted"))
      << R.All();
  ExpectClean();
  TDataCursor* C = CursorOn("Loans");
  EXPECT_EQ(C->Table->GetRecordCount(), 3u);
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

// A slot taken in by the header repair after a crash: no ID, the counters behind.
TEST_F(CursorRepairTest, SlotWithoutIDGetsOneNeverRepeated) {
  MakeLoans();
  Plant([](TDataCursor& C) {
    PokeSlot(C, 4, [](uint8_t* R) { TDataCursor::SetRecordID(R, 0); });
    C.Table->SetLastRecordID(2);
    C.Table->SetRecordCount(3);
  });
  const TRun V = Run(true);
  EXPECT_TRUE(V.Logged("Record ID 0 for physical record # 4 is invalid")) << V.All();
  EXPECT_TRUE(V.Logged("Invalid next available record ID of 2")) << V.All();
  EXPECT_TRUE(V.Logged("Invalid total record count of 3")) << V.All();
  Run(false);
  ExpectClean();
  TDataCursor* C = CursorOn("Loans");
  TRow R = NewRow(*C);
  Put<int32_t>(*C, R, "ID", 50);
  C->AppendRecord(R.data());
  std::set<uint32_t> IDs;
  for (const auto& [Slot, Bytes] : RecordsInUse(*C))
    IDs.insert(TDataCursor::GetRecordID(Bytes.data()));
  EXPECT_EQ(IDs.size(), 5u);
  EXPECT_EQ(IDs.count(0), 0u);
  TDataCursor::Destroy(C);
}

// Single damaged bytes of the data header that once broke the repair: an index page size of
// 3.5 GB (no page of that size may be read; the indexes are rebuilt at the size the definitions
// give) and a computed flag on the stored memo field (the rebuild refused to read the memo).
TEST_F(CursorRepairTest, DamagedHeaderBytesAreRepaired) {
  struct TCase {
    std::streamoff Offset;
    uint8_t Value;
    std::string Finding;
  };
  const TCase Cases[] = {
      {62, 0xD4, "Invalid index page size of 3556773888 in table header"},
      {512 + 2 * 768 + 480, 0x56, "Invalid computed flag for field MEMO in table header"},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Finding);
    MakeLoans();
    {
      std::fstream F(Dir / "Loans.dat", std::ios::in | std::ios::out | std::ios::binary);
      F.seekp(K.Offset);
      F.put(char(K.Value));
    }
    const TRun V = Run(true);
    EXPECT_FALSE(V.Result);
    EXPECT_TRUE(V.Logged(K.Finding)) << V.All();
    EXPECT_EQ(Run(true).Lines.size(), V.Lines.size());
    const TRun R = Run(false);
    EXPECT_TRUE(R.Logged(K.Finding + ", error fixed")) << R.All();
    EXPECT_FALSE(R.Logged("Unexpected error")) << R.All();
    ExpectClean();
    TDataCursor* C = CursorOn("Loans");
    EXPECT_EQ(C->GetIndexPageSize(), 4096u);
    ExpectCensus(*C);
    TDataCursor::Destroy(C);
    Fresh();
  }
}

TEST_F(CursorRepairTest, DeletedRecordsComeBackWhenAsked) {
  MakeLoans();
  TDataCursor* C = CursorOn("Loans");
  StandOn(*C, 2);
  TRow R = CurrentRow(*C);
  C->DeleteRecord(R.data());
  TDataCursor::Destroy(C);
  ExpectClean();
  const TRun Rec = Run(false, false, true);
  EXPECT_TRUE(Rec.Logged("Record count adjusted to reflect undeleted records")) << Rec.All();
  ExpectClean();
  C = CursorOn("Loans");
  EXPECT_EQ(RecordsInUse(*C).size(), 4u);
  EXPECT_EQ(C->Table->DataFile().FirstFreeRecord(), 0u);
  TDataCursor::Destroy(C);
}

// The short form of random damage: verify never fails hard, and after a repair either the table
// verifies clean or opening it raises the engine's error.
// The long form: TESSARY_REPAIR_ROUNDS rounds from seed TESSARY_REPAIR_SEED.
TEST_F(CursorRepairTest, RandomDamageNeverBreaksVerifyOrRepair) {
  const char* Rounds = std::getenv("TESSARY_REPAIR_ROUNDS");
  const char* Seed = std::getenv("TESSARY_REPAIR_SEED");
  const int RoundCount = Rounds ? std::atoi(Rounds) : 12;
  std::mt19937 Random(Seed ? uint32_t(std::strtoul(Seed, nullptr, 10)) : 35u);
  for (int Round = 0; Round < RoundCount; ++Round) {
    SCOPED_TRACE(Round);
    MakeLoans();
    for (const char* Ext : {".dat", ".idx", ".blb"}) {
      const auto Path = Dir / ("Loans" + std::string(Ext));
      std::fstream F(Path, std::ios::in | std::ios::out | std::ios::binary);
      const auto Size = std::filesystem::file_size(Path);
      for (int Hit = 0; Hit < 6; ++Hit) {
        F.seekp(std::streamoff(Random() % Size));
        F.put(char(Random()));
      }
    }
    bool Opened = true;
    TRun Repair;
    try {
      Run(true);
      Repair = Run(false);
    } catch (const EPELDANEngineError&) {
      Opened = false;
    }
    if (Opened) {
      try {
        const TRun After = Run(true);
        EXPECT_TRUE(After.Result) << Repair.All() << "----\n" << After.All();
      } catch (const EPELDANEngineError&) {
      }
    }
    Fresh();
  }
}

// After a writer was killed mid-append, repair counts the slots in use and indexes every one.
TEST(CursorRepairKillTest, RepairAfterAKilledWriter) {
  testing_sharing::TEngineLockSettings Settings;
  testing_sharing::TSharingTempFolder Dir;
  TDataSession Session(GetEngine());
  MakeAppendKillTable(Session, Dir.Path());
  RunAppendKillLoop(Session, Dir.Path(), 2, 7, [](const std::string&) {});
  TDataDirectory Folder(&Session, Dir.Path(), "Kill");
  TDataCursor* C = OpenKillTable(Folder, true);
  C->RepairTable(false);
  std::vector<std::string> Lines;
  C->SetLogCallback([&](const std::string& L) { Lines.push_back(L); });
  EXPECT_TRUE(C->RepairTable(true));
  EXPECT_EQ(Lines.size(), 2u);
  C->Open();
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
