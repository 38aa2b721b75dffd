#include <cstddef>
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
#include "engine/support/Keys.h"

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
  std::vector<TRepairedRecord> Records;
  std::string Copy;
};

// Bytes written straight into a closed table's file at Offset.
void DamageFile(const std::filesystem::path& Path, std::streamoff Offset,
                std::initializer_list<uint8_t> Bytes) {
  std::fstream F(Path, std::ios::in | std::ios::out | std::ios::binary);
  F.seekp(Offset);
  for (uint8_t B : Bytes) F.put(char(B));
}

// Names of the DAMAGED_ folders in Dir.
std::vector<std::string> DamagedFolders(const std::filesystem::path& Dir) {
  std::vector<std::string> Found;
  for (const auto& E : std::filesystem::directory_iterator(Dir)) {
    const std::string Name = E.path().filename().string();
    if (Name.rfind("DAMAGED_", 0) == 0) Found.push_back(Name);
  }
  return Found;
}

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
    try {
      R.Result = C->RepairTable(VerifyOnly, false, false, false, Force, Recover);
    } catch (...) {
      TDataCursor::Destroy(C);
      throw;
    }
    R.Records = C->RepairedRecords();
    R.Copy = C->RepairCopyFolder();
    TDataCursor::Destroy(C);
    return R;
  }
  // Where physical record Slot of Table starts in its data file, and the offset of Field in it.
  std::streamoff SlotOffset(const std::string& Table, uint32_t Slot, const std::string& Field) {
    TDataCursor* C = CursorOn(Table);
    const std::streamoff At = std::streamoff(
        C->Table->DataFile().DataOffset() + uint64_t(Slot - 1) * C->Table->GetRecordSize() +
        (Field.empty() ? 0 : C->GetFieldDefinition(C->GetFieldNumber(Field))->Offset));
    TDataCursor::Destroy(C);
    return At;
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
    R->MarkDirty();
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
    S->MarkDirty();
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
  ASSERT_EQ(R.Records.size(), 1u);
  EXPECT_EQ(R.Records[0].RecordID, 2);
  EXPECT_TRUE(R.Records[0].Dropped);
  ExpectClean();
  TDataCursor* C = CursorOn("Loans");
  EXPECT_EQ(C->Table->GetRecordCount(), 3u);
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

// A record whose bytes no longer give its stored hash is never handed out: the read raises
// 8962 naming the record; records stored without a hash are read unchecked, and the engine's
// switch turns the check off.
TEST_F(CursorRepairTest, RecordFailingItsHashIsReportedNotShown) {
  MakeLoans();
  const std::streamoff Name2 = SlotOffset("Loans", 2, "NAME") + 3;
  const std::streamoff Slot3 = SlotOffset("Loans", 3, "");
  const std::streamoff Slot4 = SlotOffset("Loans", 4, "");
  DamageFile(Dir / "Loans.dat", Name2, {'X'});
  // Slot 3 as an older version stored it: no hash. Slot 4 zeroed: no hash and no ID.
  DamageFile(Dir / "Loans.dat", Slot3 + 9,
             std::initializer_list<uint8_t>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  DamageFile(Dir / "Loans.dat", Slot4 + 5, {0, 0, 0, 0});
  DamageFile(Dir / "Loans.dat", Slot4 + 9,
             std::initializer_list<uint8_t>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The record ID of the read's 8962, -1 without an error.
  auto ReadError = [&](TDataCursor& C, uint32_t ID) -> int64_t {
    TRow Key = NewRow(C);
    Put<int32_t>(C, Key, "ID", int32_t(ID));
    TRow R = NewRow(C);
    try {
      EXPECT_TRUE(C.FindRecordKey(Key.data()));
      EXPECT_EQ(C.GetCurrentRecord(R.data()), PELDAN_NONE);
    } catch (const EPELDANEngineError& E) {
      EXPECT_EQ(E.ErrorCode, PELDAN_FILECORRUPT);
      EXPECT_EQ(E.ErrorTable, "Loans");
      return E.ErrorRecordID;
    }
    return -1;
  };
  TDataCursor* C = CursorOn("Loans");
  EXPECT_EQ(ReadError(*C, 10), -1);
  EXPECT_EQ(ReadError(*C, 20), 2);
  EXPECT_EQ(ReadError(*C, 30), -1);
  EXPECT_EQ(ReadError(*C, 40), 0) << "a zeroed slot has ID 0";
  // A scan through the records meets it too.
  EXPECT_EQ(ReadError(*C, 10), -1);
  C->SetIndexNumber(NaturalOrderIndex);
  TRow R = NewRow(*C);
  C->SetToBegin();
  uint16_t Result = PELDAN_NONE;
  EXPECT_EQ(ErrorCodeOf([&] {
              while (Result == PELDAN_NONE) Result = C->GetNextRecord(R.data());
            }),
            PELDAN_FILECORRUPT);
  TDataCursor::Destroy(C);

  GetEngine().CheckRecordHashes = false;
  C = CursorOn("Loans");
  EXPECT_EQ(ReadError(*C, 20), -1);
  EXPECT_EQ(Get<int32_t>(*C, C->GetCurrentRecordData(), "ID"), 20);
  TDataCursor::Destroy(C);
  GetEngine().CheckRecordHashes = true;
}

TEST_F(CursorRepairTest, RepairCopiesTheFilesFirstAndNamesTheRecords) {
  MakeLoans();
  // Nothing to mend: nothing copied.
  const TRun Sound = Run(false);
  EXPECT_TRUE(Sound.Result);
  EXPECT_TRUE(Sound.Copy.empty());
  EXPECT_TRUE(Sound.Records.empty());
  EXPECT_TRUE(DamagedFolders(Dir.Path()).empty());

  Plant([](TDataCursor& C) {
    PokeSlot(C, 4, [](uint8_t* R) { R[9] ^= 0x5A; });
    LoopBackChain(C, 3);
  });
  std::map<std::string, std::string> Before;
  for (const char* F : {"Loans.dat", "Loans.idx", "Loans.blb"}) Before[F] = FileBytes(Dir / F);
  const TRun R = Run(false);
  EXPECT_FALSE(R.Result);
  const std::filesystem::path Copy = R.Copy.substr(0, R.Copy.size() - 1);
  ASSERT_EQ(DamagedFolders(Dir.Path()), std::vector<std::string>{Copy.filename().string()});
  for (const auto& [F, Bytes] : Before) EXPECT_EQ(FileBytes(R.Copy + F), Bytes) << F;
  ASSERT_EQ(R.Records.size(), 2u);
  EXPECT_EQ(R.Records[0].RecordID, 3);
  EXPECT_EQ(R.Records[1].RecordID, 4);
  EXPECT_FALSE(R.Records[0].Dropped || R.Records[1].Dropped);
  // The record's ID goes with each finding of the log.
  EXPECT_TRUE(R.Logged("(logical record ID of 4) is invalid")) << R.All();
  ExpectClean();
}

// Damaged bytes that verification once passed over: each is reported, mended by the repair,
// and gone afterwards.
TEST_F(CursorRepairTest, DamagedDefinitionAndHeaderBytesAreReportedAndMended) {
  struct TCase {
    const char* Table;
    const char* File;
    std::streamoff Offset;
    std::vector<uint8_t> Bytes;
    std::string Finding;
  };
  const std::streamoff ByName = 512 + 768;
  const TCase Cases[] = {
      {"Loans", ".idx", ByName, {254}, "Invalid index name (too long) for index ByName"},
      {"Loans", ".idx", ByName, {255}, "Invalid index name (too long) for index ByName"},
      {"Loans", ".idx", ByName + 129, {7}, "Invalid key compression of 7 for index ByName"},
      {"Loans", ".idx", ByName + 129, {8}, "Invalid key compression of 8 for index ByName"},
      {"Loans", ".idx", 512 + 129, {255}, "Invalid key compression of 255 for index "},
      {"Loans", ".idx", 29, {0, 0, 0, 0x40}, "Invalid next index page pointer of 1073741824"},
      {"Plain", ".dat", 49, {1, 0}, "Invalid BLOB field count in table header"},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Finding);
    MakeLoans();
    TDataCursor::Destroy(Make("Plain", AppTable({Def("ID", dtInteger, 0, true)}, {1})));
    {
      std::fstream F(Dir / (std::string(K.Table) + K.File),
                     std::ios::in | std::ios::out | std::ios::binary);
      F.seekp(K.Offset);
      for (uint8_t B : K.Bytes) F.put(char(B));
    }
    auto RunOn = [&](bool VerifyOnly) {
      TDataCursor* C = CursorOn(K.Table, false);
      C->Exclusive = true;
      TRun R;
      C->SetLogCallback([&](const std::string& L) { R.Lines.push_back(L); });
      R.Result = C->RepairTable(VerifyOnly);
      TDataCursor::Destroy(C);
      return R;
    };
    const TRun V = RunOn(true);
    EXPECT_FALSE(V.Result);
    EXPECT_TRUE(V.Logged(K.Finding)) << V.All();
    const TRun R = RunOn(false);
    EXPECT_TRUE(R.Logged(K.Finding + ", error fixed")) << R.All();
    const TRun After = RunOn(true);
    EXPECT_TRUE(After.Result) << After.All();
    TDataCursor* C = CursorOn(K.Table);
    ExpectCensus(*C);
    TDataCursor::Destroy(C);
    Fresh();
  }
}

// A repair ends with a table that verifies clean or fails with the error its next read would
// raise, never returning as if it had mended what it could not: a text field of no size cannot
// be mended; a BLOB file cut mid-block under a data header counting no BLOB fields, with a
// garbage journal flagged, is (the BLOB file is verified and cut to its last whole block, and
// the memos it lost are named).
TEST_F(CursorRepairTest, ARepairThatCannotMendTheTableFailsWithItsError) {
  const struct {
    const char* Name;
    std::function<void()> Damage;
    uint16_t Error;
    std::vector<std::string> Findings;
  } Cases[] = {
      {"a text field of no size",
       [&] {
         DamageFile(Dir / "Loans.dat", 512 + 768 + std::streamoff(offsetof(TFieldDefinition, Size)),
                    {0, 0});
       },
       PELDAN_HEADERCORRUPT,
       {"error cannot be fixed"}},
      {"a cut BLOB file, no BLOB fields counted and a garbage journal",
       [&] {
         const auto Blobs = Dir / "Loans.blb";
         std::filesystem::resize_file(Blobs, std::filesystem::file_size(Blobs) / 2);
         DamageFile(Dir / "Loans.dat", std::streamoff(offsetof(TDataFileHeader, BlobFieldCount)),
                    {0, 0});
         DamageFile(Dir / "Loans.dat", 4, {1});
         std::ofstream Journal(Dir / "Loans.jnl", std::ios::binary);
         for (int I = 0; I < 3000; ++I) Journal.put(char(I * 37 + 11));
       },
       PELDAN_NONE,
       {"Invalid BLOB field count in table header, error fixed",
        "BLOB blocks not aligned on even block size boundaries, error fixed",
        "Invalid BLOB offset into BLOB file for physical record # 3"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fresh();
    MakeLoans();
    Case.Damage();
    TDataCursor* C = CursorOn("Loans", false);
    C->Exclusive = true;
    TRun R;
    C->SetLogCallback([&](const std::string& L) { R.Lines.push_back(L); });
    EXPECT_EQ(ErrorCodeOf([&] { C->RepairTable(false); }), Case.Error) << R.All();
    for (const std::string& Finding : Case.Findings) EXPECT_TRUE(R.Logged(Finding)) << R.All();
    EXPECT_FALSE(C->RepairCopyFolder().empty()) << "the files as they were are kept";
    TDataCursor::Destroy(C);
    if (Case.Error != PELDAN_NONE) continue;
    ExpectClean();
    C = CursorOn("Loans");
    EXPECT_EQ(C->Table->GetRecordCount(), 4u);
    TDataCursor::Destroy(C);
  }
}

// The table's indexes as its opener knows them.
std::vector<TIndexDefinition> LoanIndexes() {
  const TTableDefinition T = LoanTable();
  return {T.Indexes[0], T.Indexes[1]};
}

TEST_F(CursorRepairTest, LostIndexFileComesBackWithEveryIndexExpected) {
  MakeLoans();
  std::filesystem::remove(Dir / "Loans.idx");
  TDataCursor* C = CursorOn("Loans", false);
  C->ExpectedIndexes = LoanIndexes();
  C->Open();
  EXPECT_EQ(C->Table->GetIndexCount(), 1u);
  ExpectCensus(*C);
  C->SetIndexName("ByName");
  TDataCursor::Destroy(C);
  ExpectClean();

  // Without the opener's knowledge only the built-in primary index comes back; verification
  // told what the table had reports the others, and repair puts them back.
  std::filesystem::remove(Dir / "Loans.idx");
  TDataCursor::Destroy(CursorOn("Loans"));
  auto RunExpecting = [&](bool VerifyOnly) {
    TDataCursor* R = CursorOn("Loans", false);
    R->Exclusive = true;
    R->ExpectedIndexes = LoanIndexes();
    TRun Result;
    R->SetLogCallback([&](const std::string& L) { Result.Lines.push_back(L); });
    Result.Result = R->RepairTable(VerifyOnly);
    TDataCursor::Destroy(R);
    return Result;
  };
  const TRun V = RunExpecting(true);
  EXPECT_FALSE(V.Result);
  EXPECT_TRUE(V.Logged("Definition of the primary index differs from the one expected")) << V.All();
  EXPECT_TRUE(V.Logged("Index ByName missing from index file")) << V.All();
  const TRun R = RunExpecting(false);
  EXPECT_TRUE(R.Logged("Index ByName missing from index file, error fixed")) << R.All();
  EXPECT_TRUE(RunExpecting(true).Result);
  C = CursorOn("Loans");
  EXPECT_EQ(C->Table->GetIndexCount(), 1u);
  ExpectCensus(*C);
  TDataCursor::Destroy(C);
}

// Keys of a record that went, with the record count agreeing with the records in use.
TEST_F(CursorRepairTest, IndexWithMoreKeysThanRecordsIsReported) {
  MakeLoans();
  Plant([](TDataCursor& C) {
    PokeSlot(C, 2, [](uint8_t* R) { TDataCursor::SetRecordStatus(R, TRecord::FreeSlot); });
    C.Table->SetRecordCount(3);
  });
  const TRun V = Run(true);
  EXPECT_FALSE(V.Result);
  EXPECT_TRUE(V.Logged("Key count of 4 for the primary index does not match the record count of 3"))
      << V.All();
  Run(false);
  ExpectClean();
}

// Records a repair cannot keep are named by the keys the old index held for them: a data file
// that ends before the slots its header counts (verification before any open reports it), one
// whose counts a power cut's open already lowered to the records there, and a record zeroed in
// place, whose bytes name nothing. A record damaged elsewhere than its key keeps its key, and
// without the index file nothing can be named. Each repair leaves the table clean.
TEST_F(CursorRepairTest, RecordsTheRepairCannotKeepAreNamedByTheOldIndexKeys) {
  const std::filesystem::path Data = Dir / "Loans.dat";
  auto Put32At = [&](std::streamoff At, uint32_t V) {
    DamageFile(Data, At, {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)});
  };
  auto CutAt = [&](std::streamoff At) { std::filesystem::resize_file(Data, uint64_t(At)); };
  auto ZeroSlots = [&](uint32_t First, uint32_t Last) {
    const std::streamoff At = SlotOffset("Loans", First, "");
    const std::string Zeros(size_t(SlotOffset("Loans", Last + 1, "") - At), '\0');
    std::fstream F(Data, std::ios::in | std::ios::out | std::ios::binary);
    F.seekp(At);
    F.write(Zeros.data(), std::streamsize(Zeros.size()));
  };
  auto Delete = [&](int32_t ID) {
    TDataCursor* C = CursorOn("Loans");
    TRow R(C->RecordSize + 8u, 0);
    C->SetToBegin();
    while (C->GetNextRecord(R.data()) == PELDAN_NONE)
      if (Get<int32_t>(*C, R.data(), "ID") == ID) {
        ASSERT_EQ(C->GetCurrentRecord(R.data(), true), PELDAN_NONE);
        C->DeleteRecord(R.data());
        break;
      }
    TDataCursor::Destroy(C);
  };
  // The primary index's entry for From given the key To instead, in the index file's bytes.
  auto RekeyEntry = [&](int32_t From, int32_t To) {
    const std::string Index = Dir / "Loans.idx";
    std::string Bytes = FileBytes(Index);
    std::string Old(5, '\1'), New(5, '\1');
    EncodeIntegerKey(From, reinterpret_cast<uint8_t*>(Old.data()) + 1);
    EncodeIntegerKey(To, reinterpret_cast<uint8_t*>(New.data()) + 1);
    const size_t At = Bytes.find(Old);
    ASSERT_NE(At, std::string::npos);
    ASSERT_EQ(Bytes.find(Old, At + 1), std::string::npos);
    DamageFile(
        Index, std::streamoff(At),
        {uint8_t(New[0]), uint8_t(New[1]), uint8_t(New[2]), uint8_t(New[3]), uint8_t(New[4])});
  };
  const struct {
    const char* Name;
    std::function<void()> Damage;
    const char* Finding;                             // what verification reports first
    std::vector<std::pair<int32_t, uint32_t>> Lost;  // ID and slot of each record lost
    uint32_t Left;                                   // records after the repair
  } Cases[] = {
      {"cut inside slot 3",
       [&] { CutAt(SlotOffset("Loans", 3, "") + 7); },
       "Physical record count not correct",
       {{30, 3}, {40, 4}},
       2},
      {"cut inside slot 3, index file gone",
       [&] {
         CutAt(SlotOffset("Loans", 3, "") + 7);
         std::filesystem::remove(Dir / "Loans.idx");
       },
       "Physical record count not correct",
       {},
       2},
      {"cut after slot 2, counts lowered",
       [&] {
         CutAt(SlotOffset("Loans", 3, ""));
         Put32At(29, 3);  // the next slot
         Put32At(41, 2);  // the record count
       },
       "Indexes do not match record data and are invalid",
       {{30, 3}, {40, 4}},
       2},
      // A zeroed slot holds no record to keep: it is freed, and named lost only where the old
      // index led to it (a deleted record's slot held none).
      {"slot 2 zeroed",
       [&] { ZeroSlots(2, 2); },
       "Record ID 0 for physical record # 2 is invalid",
       {{20, 2}},
       3},
      {"slots 3 (deleted) and 4 zeroed",
       [&] {
         Delete(30);
         ZeroSlots(3, 4);
       },
       "Record ID 0 for physical record # 3 is invalid",
       {{40, 4}},
       2},
      // An index whose keys do not ascend names nothing for sure.
      {"slot 2 zeroed, its key put out of order",
       [&] {
         ZeroSlots(2, 2);
         RekeyEntry(20, 35);
       },
       "Record ID 0 for physical record # 2 is invalid",
       {},
       3},
      {"a name byte of slot 2 flipped",
       [&] { DamageFile(Data, SlotOffset("Loans", 2, "NAME") + 3, {'#'}); },
       "Checksum for physical record # 2",
       {},
       4},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fresh();
    Folder = NewFolder();
    MakeLoans();
    Case.Damage();
    const TRun V = Run(true);
    EXPECT_FALSE(V.Result);
    EXPECT_TRUE(V.Logged(Case.Finding)) << V.All();

    TDataCursor* C = CursorOn("Loans", false);
    C->Exclusive = true;
    EXPECT_FALSE(C->RepairTable(false));
    std::vector<TLostPrimaryKey> Lost;
    for (const auto& [ID, Slot] : Case.Lost) {
      std::vector<uint8_t> Key(5, 1);
      EncodeIntegerKey(ID, Key.data() + 1);
      Lost.push_back({Key, Slot});
    }
    EXPECT_EQ(C->LostPrimaryKeys(), Lost);
    TDataCursor::Destroy(C);
    ExpectClean();
    C = CursorOn("Loans");
    EXPECT_EQ(C->Table->GetRecordCount(), Case.Left);
    TDataCursor::Destroy(C);
  }
}

// The primary keys of an index file read on its own, its data file aside: every key of a tree
// that branches, in key order; nothing from a file that is not an index of that page size.
TEST_F(CursorRepairTest, AnIndexFileReadOnItsOwnGivesItsPrimaryKeys) {
  TDataCursor* C = Make("Loans", LoanTable());
  std::vector<std::vector<uint8_t>> Expected;
  for (int32_t ID = 1; ID <= 1500; ++ID) {
    TRow R = NewRow(*C);
    Put<int32_t>(*C, R, "ID", ID);
    C->AppendRecord(R.data());
    std::vector<uint8_t> Key(5, 1);
    EncodeIntegerKey(ID, Key.data() + 1);
    Expected.push_back(Key);
  }
  const uint32_t PageSize = C->Table->GetIndexPageSize();
  ASSERT_GT(C->Table->GetIndexPageCount(), 3u) << "a root that branches";
  TDataCursor::Destroy(C);
  const std::string Index = Dir / "Loans.idx";
  EXPECT_EQ(TDataCursor::PrimaryKeysInIndexFile(Index, PageSize), Expected);
  for (const uint32_t Other : {0u, 1000u, PageSize * 2})
    EXPECT_TRUE(TDataCursor::PrimaryKeysInIndexFile(Index, Other).size() < Expected.size())
        << Other;
  EXPECT_TRUE(TDataCursor::PrimaryKeysInIndexFile(Dir / "Loans.dat", PageSize).empty());
  EXPECT_TRUE(TDataCursor::PrimaryKeysInIndexFile(Dir / "none.idx", PageSize).empty());
}

// A normal walk of an index meets the damage it reads anyway: a page number outside the file,
// an entry leading to another record than its key's, or an empty primary index beside counted
// records raises an error instead of showing other rows (or none), and the read takes no page
// past the end of the file.
TEST_F(CursorRepairTest, AWalkOverADamagedIndexRaisesInsteadOfShowingOtherRows) {
  const struct {
    const char* Name;
    // Rows added to the four, enough for a root that branches.
    int32_t MoreRows;
    std::function<void(TDataCursor&)> Damage;
    // A root in the index header is checked with the header as the table opens.
    uint16_t Error = PELDAN_INDEXCORRUPT;
  } Cases[] = {
      {"an entry leading to another record", 0,
       [](TDataCursor& C) {
         TPage* P = C.ReadIndexPage(C.GetRootPage());
         ASSERT_NE(P, nullptr);
         ASSERT_TRUE(P->IsLeaf());
         P->SetEntryReference(3, P->GetEntryReference(2));
         P->MarkDirty();
         C.ReleaseIndexPage(P);
       }},
      {"no root page beside counted records", 0, [](TDataCursor& C) { C.SetRootPage(0); }},
      {"a root page just past the end of the file", 0,
       [](TDataCursor& C) { C.SetRootPage(C.Table->GetIndexPageCount() + 1); },
       PELDAN_HEADERCORRUPT},
      {"a root page far past the end of the file", 0,
       [](TDataCursor& C) { C.SetRootPage(0x7FFFFFF0u); }, PELDAN_HEADERCORRUPT},
      {"a child page just past the end of the file", 1000,
       [](TDataCursor& C) {
         TPage* P = C.ReadIndexPage(C.GetRootPage());
         ASSERT_NE(P, nullptr);
         ASSERT_TRUE(P->IsBranch());
         for (uint32_t N = 1; N <= P->GetKeyCount(); ++N)
           P->SetEntryReference(N, C.Table->GetIndexPageCount() + 1);
         P->MarkDirty();
         C.ReleaseIndexPage(P);
       }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fresh();
    Folder = NewFolder();
    MakeLoans();
    if (Case.MoreRows > 0) {
      TDataCursor* C = CursorOn("Loans");
      for (int32_t I = 1; I <= Case.MoreRows; ++I) {
        TRow R = NewRow(*C);
        Put<int32_t>(*C, R, "ID", 1000 + I);
        C->AppendRecord(R.data());
      }
      TDataCursor::Destroy(C);
    }
    Plant([&](TDataCursor& C) {
      C.SetIndexNumber(0);
      Case.Damage(C);
    });
    const auto IndexSize = std::filesystem::file_size(Dir / "Loans.idx");
    // Opened on the primary index, the cursor stands on its first record.
    TDataCursor* C = CursorOn("Loans", false);
    EXPECT_EQ(ErrorCodeOf([&] {
                C->Open();
                C->SetIndexNumber(0);
                TRow R = NewRow(*C);
                C->SetToBegin();
                uint16_t Result = PELDAN_NONE;
                while (Result == PELDAN_NONE) Result = C->GetNextRecord(R.data());
              }),
              Case.Error);
    TDataCursor::Destroy(C);
    EXPECT_EQ(std::filesystem::file_size(Dir / "Loans.idx"), IndexSize)
        << "a read takes no page past the end";
    // The repair mends it, every row kept.
    Run(false);
    ExpectClean();
    C = CursorOn("Loans");
    EXPECT_EQ(C->Table->GetRecordCount(), uint32_t(4 + Case.MoreRows));
    TDataCursor::Destroy(C);
  }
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
// 3.5 GB, or of 128 MB with the index file lost (no page of such a size is ever taken: an open
// that would make the index file again is refused as header damage; the repair rebuilds the
// indexes at the size the definitions give), and a computed flag on the stored memo field (the
// rebuild refused to read the memo).
TEST_F(CursorRepairTest, DamagedHeaderBytesAreRepaired) {
  struct TCase {
    std::streamoff Offset;
    uint8_t Value;
    std::string Finding;
    bool IndexLost = false;
  };
  const TCase Cases[] = {
      {62, 0xD4, "Invalid index page size of 3556773888 in table header"},
      {62, 0x08, "Invalid index page size of 134221824 in table header", true},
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
    if (K.IndexLost) {
      std::filesystem::remove(Dir / "Loans.idx");
      EXPECT_EQ(ErrorCodeOf([&] { TDataCursor::Destroy(CursorOn("Loans")); }),
                PELDAN_HEADERCORRUPT);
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

// A cut mark whose counts no cut of the file could give is header damage: refused at open, and
// repaired without a word of records lost; every record stays. A mark that fits is a cut.
TEST_F(CursorRepairTest, ACutMarkThatDoesNotFitTheFileIsHeaderDamage) {
  struct TCase {
    const char* Name;
    uint32_t Mark, Counted, Kept, Slots;
    bool Fits;
  };
  const TCase Cases[] = {
      {"kept above counted", 1, 3, 4, 4, false},
      {"slots past the file's end", 1, 4, 4, 9, false},
      {"slots short of the file's", 1, 200, 2, 2, false},
      {"counted far beyond any file", 1, 4000000000u, 4, 4, false},
      // Below the engine's record count, above what a file of this record length can hold.
      {"counted past what a file can hold", 1, 150000000u, 4, 4, false},
      {"random bytes after the flag", 0xA7C3E101u, 445908835u, 1187623192u, 0x5A5A5A5Au, false},
      {"a flag that is no flag", 7, 0, 0, 0, false},
      {"a mark that fits", 1, 6, 4, 4, true},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    Fresh();
    Folder = NewFolder();
    MakeLoans();
    const std::filesystem::path Data = Dir / "Loans.dat";
    std::streamoff At = 198;
    for (const uint32_t V : {K.Mark, K.Counted, K.Kept, K.Slots}) {
      DamageFile(Data, At, {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)});
      At += 4;
    }
    EXPECT_EQ(ErrorCodeOf([&] { TDataCursor::Destroy(CursorOn("Loans")); }), PELDAN_HEADERCORRUPT);
    const TRun V = Run(true);
    EXPECT_FALSE(V.Result);
    EXPECT_EQ(V.Logged("Invalid crash cut mark in table header"), !K.Fits) << V.All();

    TDataCursor* C = CursorOn("Loans", false);
    C->Exclusive = true;
    std::vector<std::string> Lines;
    C->SetLogCallback([&](const std::string& L) { Lines.push_back(L); });
    EXPECT_FALSE(C->RepairTable(false));
    EXPECT_EQ(C->TableCut().Pending, K.Fits);
    if (K.Fits) EXPECT_EQ(C->TableCut().CountedRecords, K.Counted);
    EXPECT_TRUE(C->LostPrimaryKeys().empty());
    EXPECT_TRUE(C->RepairedRecords().empty());
    const bool Named =
        std::find(Lines.begin(), Lines.end(),
                  "Invalid crash cut mark in table header, error fixed") != Lines.end();
    EXPECT_EQ(Named, !K.Fits);
    TDataCursor::Destroy(C);
    ExpectClean();
    C = CursorOn("Loans");
    EXPECT_EQ(C->Table->GetRecordCount(), 4u);
    ExpectCensus(*C);
    TDataCursor::Destroy(C);
  }
}

// Repairs a table other than Loans; the log lines and the keys it named lost.
struct TTableRepair : TLogLines {
  std::vector<TLostPrimaryKey> Lost;
};

// The key of an integer primary key field holding V, as the index holds it.
std::vector<uint8_t> IntegerKey(int32_t V) {
  std::vector<uint8_t> Key(5, 1);
  EncodeIntegerKey(V, Key.data() + 1);
  return Key;
}

void FlipBit(const std::filesystem::path& Path, std::streamoff Offset, uint8_t Mask) {
  std::fstream F(Path, std::ios::in | std::ios::out | std::ios::binary);
  F.seekg(Offset);
  const char B = char(F.get());
  F.seekp(Offset);
  F.put(char(B ^ char(Mask)));
}

class CursorTableRepairTest : public CursorRepairTest {
 protected:
  TTableRepair RepairOf(const std::string& Table, bool VerifyOnly = false) {
    TDataCursor* C = CursorOn(Table, false);
    C->Exclusive = true;
    TTableRepair R;
    C->SetLogCallback([&](const std::string& L) { R.Lines.push_back(L); });
    try {
      C->RepairTable(VerifyOnly);
    } catch (...) {
      TDataCursor::Destroy(C);
      throw;
    }
    R.Lost = C->LostPrimaryKeys();
    TDataCursor::Destroy(C);
    return R;
  }
  // The values of Field in the records of Table, in natural order; NULL as INT32_MIN.
  std::vector<int32_t> Values(const std::string& Table, const std::string& Field) {
    TDataCursor* C = CursorOn(Table);
    std::vector<int32_t> Found;
    TRow R = NewRow(*C);
    C->SetIndexNumber(NaturalOrderIndex);
    C->SetToBegin();
    while (C->GetNextRecord(R.data()) == PELDAN_NONE) {
      bool Null = false;
      int32_t V = 0;
      C->GetField(C->GetFieldNumber(Field), R.data(), Null, &V);
      Found.push_back(Null ? INT32_MIN : V);
    }
    TDataCursor::Destroy(C);
    return Found;
  }
};

// A record failing its hash is freed for a NULL only where the table refuses one: a row the
// engine took with NULL in a key field that allows it keeps its place like any keyed row.
TEST_F(CursorTableRepairTest, AFlippedBitKeepsEveryRowTheEngineTook) {
  struct TCase {
    const char* Name;
    bool KeyRequired;
    bool NullKey;      // the first row's key is NULL
    bool ZeroKeyFlag;  // the second row's key made NULL instead of C's bit flipped
    std::vector<int32_t> Left;
    std::vector<std::vector<uint8_t>> Lost;
  };
  const TCase Cases[] = {
      {"keyed rows", false, false, false, {3, 1, 2}, {}},
      {"a NULL key beside keyed rows", false, true, false, {INT32_MIN, 1, 2}, {}},
      {"NULL where the key is NOT NULL", true, false, true, {3, 2}, {IntegerKey(1)}},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    Fresh();
    Folder = NewFolder();
    {
      TDataCursor* C = Make("K", AppTable({Def("A", dtInteger, 0, K.KeyRequired),
                                           Def("B", dtString, 10), Def("C", dtInteger)},
                                          {1}));
      const int32_t Keys[] = {K.NullKey ? INT32_MIN : 3, 1, 2};
      for (int I = 0; I < 3; ++I) {
        TRow R = NewRow(*C);
        if (Keys[I] != INT32_MIN) Put<int32_t>(*C, R, "A", Keys[I]);
        PutText(*C, R, "B", "row");
        Put<int32_t>(*C, R, "C", 10 + I);
        C->AppendRecord(R.data());
      }
      TDataCursor::Destroy(C);
    }
    // Found before the damage: an open reads the first record.
    const std::streamoff KeyFlag = SlotOffset("K", 2, "A");
    std::vector<std::streamoff> Cs;
    for (uint32_t Slot = 1; Slot <= 3; ++Slot) Cs.push_back(SlotOffset("K", Slot, "C") + 2);
    if (K.ZeroKeyFlag)
      DamageFile(Dir / "K.dat", KeyFlag, {0});
    else
      for (const std::streamoff At : Cs) FlipBit(Dir / "K.dat", At, 0x10);
    const TTableRepair R = RepairOf("K");
    EXPECT_EQ(R.Logged("error fixed but physical record deleted"), K.KeyRequired) << R.All();
    std::vector<std::vector<uint8_t>> Lost;
    for (const TLostPrimaryKey& L : R.Lost) Lost.push_back(L.Key);
    EXPECT_EQ(Lost, K.Lost);
    EXPECT_EQ(RepairOf("K", true).Lines.size(), 2u);
    EXPECT_EQ(Values("K", "A"), K.Left);
  }
}

// Damage that changes a kept record's key leaves no row under a key nobody stored: the record
// is freed and named by the key the old index held for it. Damage beside the key keeps it.
TEST_F(CursorTableRepairTest, ARecordWhoseKeyDamageChangedIsNamedByItsOldKey) {
  struct TCase {
    const char* Name;
    const char* Field;  // zeros start after this field's null byte
    size_t Zeros;
    bool Kept;  // record 5 keeps its place
  };
  const TCase Cases[] = {
      {"V's bytes zeroed", "V", 4, true},
      {"CODE's value zeroed", "CODE", 4, false},
      {"512 zeros from CODE's value on", "CODE", 512, false},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    Fresh();
    Folder = NewFolder();
    {
      TDataCursor* C =
          Make("H", AppTable({Def("CODE", dtInteger, 0, true), Def("V", dtString, 60)}, {1}));
      for (int32_t I = 1; I <= 100; ++I) {
        TRow R = NewRow(*C);
        Put<int32_t>(*C, R, "CODE", I);
        PutText(*C, R, "V", "value " + std::to_string(I));
        C->AppendRecord(R.data());
      }
      TDataCursor::Destroy(C);
    }
    {
      const std::streamoff At = SlotOffset("H", 5, K.Field) + 1;
      const std::string Zeros(K.Zeros, '\0');
      std::fstream F(Dir / "H.dat", std::ios::in | std::ios::out | std::ios::binary);
      F.seekp(At);
      F.write(Zeros.data(), std::streamsize(Zeros.size()));
    }
    const TTableRepair R = RepairOf("H");
    EXPECT_FALSE(R.Logged("Unexpected error")) << R.All();
    const std::vector<int32_t> Codes = Values("H", "CODE");
    const std::set<int32_t> Left(Codes.begin(), Codes.end());
    EXPECT_EQ(Left.count(0), 0u) << "a row nobody stored";
    EXPECT_EQ(Left.count(5), K.Kept ? 1u : 0u);
    // Every key stored is there or named lost, and no other.
    std::set<std::vector<uint8_t>> Lost;
    for (const TLostPrimaryKey& L : R.Lost) Lost.insert(L.Key);
    for (int32_t I = 1; I <= 100; ++I)
      EXPECT_NE(Left.count(I) == 1, Lost.count(IntegerKey(I)) == 1) << "key " << I;
    EXPECT_EQ(Left.size() + Lost.size(), 100u);
    EXPECT_EQ(RepairOf("H", true).Lines.size(), 2u);
  }
}

// The BLOB block size in the data header is the BLOB file's: a damaged one, in range or not,
// is header damage the repair mends from the BLOB file, every memo kept. A table whose BLOB
// file holds no block has nothing to tell the size by: its header stands.
TEST_F(CursorTableRepairTest, ADamagedBlobBlockSizeIsMendedFromTheBlobFile) {
  struct TCase {
    const char* Name;
    uint32_t Size;
    bool Memos;
    bool Finding;
  };
  const TCase Cases[] = {
      {"another valid size, no blocks", 65536, false, false},
      {"another valid size", 65536, true, true},
      {"a smaller valid size", 64, true, true},
      {"a size out of range", 70000, true, true},
  };
  auto Memo = [](int32_t I) { return std::string(size_t(I % 7) * 300 + 1, char('a' + I % 26)); };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    Fresh();
    Folder = NewFolder();
    {
      TDataCursor* C = Make("T", AppTable({Def("ID", dtInteger, 0, true), Def("V", dtString, 60),
                                           Def("M", dtBlob, 0, false, stMemo)},
                                          {1}));
      const uint32_t M = C->GetFieldNumber("M");
      for (int32_t I = 1; I <= 40; ++I) {
        TRow R = NewRow(*C);
        Put<int32_t>(*C, R, "ID", I);
        if (K.Memos) {
          const std::string Text = Memo(I);
          C->OpenBlob(M, R.data(), TDataCursor::BlobWriteMode);
          C->PutBlob(M, R.data(), false, 0, uint32_t(Text.size()), Text.data());
        }
        C->AppendRecord(R.data());
      }
      TDataCursor::Destroy(C);
    }
    DamageFile(
        Dir / "T.dat", 51,
        {uint8_t(K.Size), uint8_t(K.Size >> 8), uint8_t(K.Size >> 16), uint8_t(K.Size >> 24)});
    // A plain open and walk meet the damage as they may; they change no BLOB block.
    const std::string Blocks = FileBytes(Dir / "T.blb");
    TDataCursor* Plain = nullptr;
    try {
      Plain = CursorOn("T");
      TRow Row = NewRow(*Plain);
      while (Plain->GetNextRecord(Row.data()) == PELDAN_NONE) {
      }
    } catch (const EPELDANEngineError&) {
    }
    if (Plain) TDataCursor::Destroy(Plain);
    EXPECT_EQ(FileBytes(Dir / "T.blb"), Blocks);
    const TTableRepair V = RepairOf("T", true);
    EXPECT_EQ(V.Lines.size() > 2u, K.Finding) << V.All();
    const TTableRepair R = RepairOf("T");
    EXPECT_FALSE(R.Logged("Unexpected error")) << R.All();
    EXPECT_FALSE(R.Logged("BLOB offset")) << R.All();
    EXPECT_TRUE(R.Lost.empty());
    EXPECT_EQ(RepairOf("T", true).Lines.size(), 2u) << RepairOf("T", true).All();
    TDataCursor* C = CursorOn("T");
    EXPECT_EQ(C->GetBlobBlockSize(), K.Finding ? 512u : K.Size);
    const uint32_t M = C->GetFieldNumber("M");
    TRow Row = NewRow(*C);
    C->SetIndexNumber(0);
    C->SetToBegin();
    int32_t Rows = 0;
    while (C->GetNextRecord(Row.data()) == PELDAN_NONE) {
      ++Rows;
      const int32_t I = Get<int32_t>(*C, Row.data(), "ID");
      if (!K.Memos) continue;
      const std::string Want = Memo(I);
      std::string Got(Want.size() + 1, '\0');
      C->OpenBlob(M, Row.data(), TDataCursor::BlobReadMode);
      Got.resize(C->GetBlob(M, Row.data(), false, 0, uint32_t(Got.size()), Got.data()));
      C->FreeBlob(M, Row.data());
      EXPECT_EQ(Got, Want) << "memo of " << I;
    }
    EXPECT_EQ(Rows, 40);
    TDataCursor::Destroy(C);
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
