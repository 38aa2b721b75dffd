// Tables whose writes were not synced when the power went: what the next open finds, reads and
// verifies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/tests/EditTestUtil.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/tests/FaultyFiles.h"
#include "engine/storage/tests/SharingTestUtil.h"
#include "engine/support/Keys.h"

namespace peldan {
namespace {

using namespace cursortest;

class CursorPowerCutTest : public EditTest {
 protected:
  // Records with IDs 10, 20, .. and names "borrower 1", "borrower 2", ..
  void MakeLoans(int32_t Count) {
    TDataCursor* C = Make("Loans", IndexedLoanTable());
    for (int32_t I = 1; I <= Count; ++I) {
      TRow R = NewRow(*C);
      Put<int32_t>(*C, R, "ID", I * 10);
      PutText(*C, R, "NAME", "borrower " + std::to_string(I));
      C->AppendRecord(R.data());
    }
    TDataCursor::Destroy(C);
  }
  // Four records, the last of them deleted: where the data file's slots start, and their length.
  std::pair<uint64_t, uint64_t> FourLoansTheLastDeleted() {
    MakeLoans(4);
    TDataCursor* C = CursorOn("Loans");
    C->SetIndexNumber(NaturalOrderIndex);
    C->SetToEnd();
    TRow R(C->RecordSize + 8u, 0);
    EXPECT_EQ(C->GetPriorRecord(R.data()), PELDAN_NONE);
    EXPECT_EQ(C->GetCurrentRecord(R.data(), true), PELDAN_NONE);
    C->DeleteRecord(R.data());
    const std::pair<uint64_t, uint64_t> Slots{C->Table->DataFile().DataOffset(),
                                              C->Table->GetRecordSize()};
    TDataCursor::Destroy(C);
    return Slots;
  }
  // The IDs a walk of the table meets, by index slot (NaturalOrderIndex: record order), forward
  // or Back, and the error that ended it (or refused the open), if any.
  std::pair<std::vector<int32_t>, uint16_t> Walk(uint8_t Index, bool Back) {
    TDataCursor* C = CursorOn("Loans", false);
    std::vector<int32_t> IDs;
    const uint16_t Code = ErrorCodeOf([&] {
      C->Open();
      C->SetIndexNumber(Index);
      Back ? C->SetToEnd() : C->SetToBegin();
      TRow R(C->RecordSize + 8u, 0);
      while ((Back ? C->GetPriorRecord(R.data()) : C->GetNextRecord(R.data())) == PELDAN_NONE)
        IDs.push_back(Get<int32_t>(*C, R.data(), "ID"));
    });
    TDataCursor::Destroy(C);
    return {IDs, Code};
  }
};

// The message a cursor meets on a table a crash cut short until it is repaired: 8961, naming
// the table and the repair, and never index damage or a false duplicate.
std::string RefusalOf(const std::function<void()>& Open) {
  try {
    Open();
  } catch (const EPELDANEngineError& E) {
    return std::to_string(E.ErrorCode) + " " + E.what();
  }
  return "opened";
}

// A power cut kept the header that counts six appends but not the last two slots: the open cuts
// the table to the four records there, notes the loss and marks it in the data header. Every
// cursor, in the process that cut and in a later one, is then refused with the repair named,
// since the indexes still lead to the lost records. The repair names those by the old index's
// keys and tells the cut as numbers; then walks by every index answer with the four, both
// ways, in any process, and a lost key goes in again and is found.
TEST_F(CursorPowerCutTest, ATableCutAtOpenIsRefusedEverywhereUntilItsRepairNamesWhatWent) {
  MakeLoans(6);
  const std::filesystem::path Data = Dir / "Loans.dat";
  TDataCursor* Probe = CursorOn("Loans");
  const uint64_t Slot5 =
      Probe->Table->DataFile().DataOffset() + 4 * uint64_t(Probe->Table->GetRecordSize());
  TDataCursor::Destroy(Probe);
  Folder.reset();
  std::filesystem::resize_file(Data, Slot5 + 3);
  GetEngine().TakeCrashRepairs();
  Folder = NewFolder();

  const std::string Refused =
      "8961 PELDAN Engine Error # 8961 Header information corrupt in the "
      "table 'Loans' - records a crash cut off the end of its data file "
      "are still in its indexes; repair the table (REPAIR TABLE Loans)";
  EXPECT_EQ(RefusalOf([&] { TDataCursor::Destroy(CursorOn("Loans")); }), Refused);
  const std::vector<std::string> Notes = GetEngine().TakeCrashRepairs();
  ASSERT_EQ(Notes.size(), 1u);
  EXPECT_NE(Notes[0].find("table Loans was cut from 6 to 4 records"), std::string::npos)
      << Notes[0];
  EXPECT_EQ(std::filesystem::file_size(Data), Slot5);
  for (const uint8_t Index : {NaturalOrderIndex, uint8_t(0), uint8_t(1)})
    EXPECT_EQ(Walk(Index, false), std::make_pair(std::vector<int32_t>{}, PELDAN_HEADERCORRUPT));
  // A later process, whose engine never saw the cut, is refused alike.
  Folder.reset();
  auto InChild = [&](const std::function<int()>& Body) {
    testing_sharing::TChild Child([&](int, int) { return Body(); });
    return Child.Wait(30000);
  };
  EXPECT_EQ(InChild([&] {
              Folder = NewFolder();
              return RefusalOf([&] { TDataCursor::Destroy(CursorOn("Loans")); }) == Refused ? 0 : 1;
            }),
            0);
  Folder = NewFolder();

  TDataCursor* V = CursorOn("Loans", false);
  V->Exclusive = true;
  std::vector<std::string> Log;
  V->SetLogCallback([&](const std::string& L) { Log.push_back(L); });
  EXPECT_FALSE(V->RepairTable(true));
  EXPECT_NE(std::find(Log.begin(), Log.end(), "Data file cut by a crash from 6 to 4 records"),
            Log.end())
      << testing::PrintToString(Log);
  EXPECT_FALSE(V->RepairTable(false));
  std::vector<TLostPrimaryKey> Lost;
  for (const auto& [ID, Slot] : {std::pair<int32_t, uint32_t>{50, 5}, {60, 6}}) {
    std::vector<uint8_t> Key(5, 1);
    EncodeIntegerKey(ID, Key.data() + 1);
    Lost.push_back({Key, Slot});
  }
  EXPECT_EQ(V->LostPrimaryKeys(), Lost);
  EXPECT_TRUE(V->TableCut().Pending);
  EXPECT_EQ(V->TableCut().CountedRecords, 6u);
  EXPECT_EQ(V->TableCut().KeptRecords, 4u);
  EXPECT_EQ(V->TableCut().KeptSlots, 4u);
  EXPECT_TRUE(V->RepairTable(true));
  EXPECT_FALSE(V->TableCut().Pending);
  TDataCursor::Destroy(V);

  const std::vector<int32_t> Kept{10, 20, 30, 40};
  for (const uint8_t Index : {NaturalOrderIndex, uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE("walk by index " + std::to_string(Index));
    EXPECT_EQ(Walk(Index, false), std::make_pair(Kept, uint16_t(0)));
    EXPECT_EQ(Walk(Index, true),
              std::make_pair(std::vector<int32_t>(Kept.rbegin(), Kept.rend()), uint16_t(0)));
  }
  TDataCursor* C = CursorOn("Loans");
  TRow R = NewRow(*C);
  Put<int32_t>(*C, R, "ID", 50);
  PutText(*C, R, "NAME", "borrower 5 again");
  C->AppendRecord(R.data());
  TDataCursor::Destroy(C);
  Folder.reset();
  EXPECT_EQ(InChild([&] {
              Folder = NewFolder();
              const std::vector<int32_t> All{10, 20, 30, 40, 50};
              for (const uint8_t Index : {uint8_t(0), uint8_t(1)})
                if (Walk(Index, false) != std::make_pair(All, uint16_t(0))) return 1;
              return 0;
            }),
            0);
  Folder = NewFolder();
}

// A cursor that was open before the cut (a file server that lost its power under a process
// holding the table): once another process's open has cut and marked the table, the cursor's
// first write and every operation after it, in whatever order, is refused with the repair named, as
// a new cursor is, instead of following the old index to the records lost (index damage) or
// appending over their slots. Once the cursor is closed and the table repaired, it opens and works
// again.
TEST_F(CursorPowerCutTest, ACursorOpenBeforeAnotherProcessCutTheTableIsRefusedToo) {
  const std::filesystem::path Data = Dir / "Loans.dat";
  TRow R;
  auto WalkBy = [&](TDataCursor& H, uint8_t Index) {
    H.SetIndexNumber(Index);
    H.SetToBegin();
    while (H.GetNextRecord(R.data()) == PELDAN_NONE) {
    }
  };
  auto Append = [&](TDataCursor& H, int32_t ID) {
    TRow N = NewRow(H);
    Put<int32_t>(H, N, "ID", ID);
    PutText(H, N, "NAME", "borrower");
    H.AppendRecord(N.data());
  };
  const struct {
    const char* Name;
    std::function<void(TDataCursor&)> Operation;
  } Operations[] = {
      {"a commit",
       [&](TDataCursor& H) {
         Folder->StartTransaction(nullptr);
         try {
           Append(H, 101);
           Folder->Commit(true, true);
         } catch (...) {
           // A refused commit may have ended the transaction already.
           if (Folder->InTransaction()) Folder->Rollback();
           throw;
         }
       }},
      {"a walk by the primary index", [&](TDataCursor& H) { WalkBy(H, 0); }},
      {"a walk by the name index", [&](TDataCursor& H) { WalkBy(H, 1); }},
      {"an append", [&](TDataCursor& H) { Append(H, 70); }},
      {"a find",
       [&](TDataCursor& H) {
         H.SetIndexNumber(0);
         TRow Row = NewRow(H);
         Put<int32_t>(H, Row, "ID", 30);
         H.Find(false, Row.data(), 0, false, 0, R.data());
       }},
  };
  // The first operation that meets the cut is one that takes the table's lock (a read from the
  // cache alone notices no other process's change); then every operation, twice over.
  for (const auto& First : {Operations[0], Operations[3]}) {
    SCOPED_TRACE(std::string("first ") + First.Name);
    Folder.reset();
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    Folder = NewFolder();
    MakeLoans(6);
    TDataCursor* H = CursorOn("Loans");
    R.assign(H->RecordSize + 8u, 0);
    const uint64_t Slot5 =
        H->Table->DataFile().DataOffset() + 4 * uint64_t(H->Table->GetRecordSize());
    WalkBy(*H, 0);
    std::filesystem::resize_file(Data, Slot5 + 3);
    testing_sharing::TChild Cutter([&](int, int) {
      std::unique_ptr<TDataDirectory> Other = NewFolder();
      TDataCursor* C = nullptr;
      const uint16_t Code = ErrorCodeOf([&] { C = CursorOn("Loans", true, Other.get()); });
      if (C) TDataCursor::Destroy(C);
      return Code == PELDAN_HEADERCORRUPT ? 0 : 1;
    });
    ASSERT_EQ(Cutter.Wait(30000), 0);

    EXPECT_EQ(ErrorCodeOf([&] { First.Operation(*H); }), PELDAN_HEADERCORRUPT);
    for (int Round = 0; Round < 2; ++Round)
      for (const auto& Then : Operations)
        EXPECT_EQ(ErrorCodeOf([&] { Then.Operation(*H); }), PELDAN_HEADERCORRUPT) << Then.Name;
    EXPECT_EQ(std::filesystem::file_size(Data), Slot5);

    H->Close();
    TDataCursor* Repair = CursorOn("Loans", false);
    Repair->Exclusive = true;
    Repair->RepairTable(false);
    TDataCursor::Destroy(Repair);
    H->Open();
    for (const auto& Then : Operations)
      EXPECT_EQ(ErrorCodeOf([&] { Then.Operation(*H); }), PELDAN_NONE) << Then.Name;
    TDataCursor::Destroy(H);
  }
}

// Only a deleted slot went with the cut: no record was lost, so nothing is told or refused. The
// header's free chain led into a slot holding a record: it is dropped, and the appends after the
// restart go to new slots instead of over that record.
TEST_F(CursorPowerCutTest, ACutThatTookOnlyAFreeSlotLosesNothingAndAppendsKeepEveryRecord) {
  const auto [Start, Length] = FourLoansTheLastDeleted();
  const uint64_t Slot4 = Start + 3 * Length;
  Folder.reset();
  const std::filesystem::path Data = Dir / "Loans.dat";
  {
    std::fstream Header(Data, std::ios::in | std::ios::out | std::ios::binary);
    const uint32_t Head = 2;  // the slot of record 20
    Header.seekp(25).write(reinterpret_cast<const char*>(&Head), 4);
  }
  std::filesystem::resize_file(Data, Slot4 + 3);
  GetEngine().TakeCrashRepairs();
  Folder = NewFolder();

  TDataCursor* C = CursorOn("Loans");
  EXPECT_EQ(C->GetRecordCount(), 3u);
  for (const int32_t ID : {50, 60}) {
    TRow New = NewRow(*C);
    Put<int32_t>(*C, New, "ID", ID);
    PutText(*C, New, "NAME", "borrower " + std::to_string(ID / 10));
    C->AppendRecord(New.data());
  }
  TDataCursor::Destroy(C);
  EXPECT_EQ(GetEngine().TakeCrashRepairs(), std::vector<std::string>{});
  const std::vector<int32_t> All{10, 20, 30, 50, 60};
  for (const uint8_t Index : {NaturalOrderIndex, uint8_t(0), uint8_t(1)})
    EXPECT_EQ(Walk(Index, false), std::make_pair(All, uint16_t(0))) << int(Index);
  TDataCursor* V = CursorOn("Loans", false);
  V->Exclusive = true;
  EXPECT_TRUE(V->RepairTable(true));
  TDataCursor::Destroy(V);
}

// A cut that took only a free slot, while a page of the slots kept never came: slot 2 holds
// zeros. No record count went down, yet the indexes lead to the zeroed slot: the table is marked
// and refused with the repair named, where a walk by an index would fail on it part-way. The
// repair names the record by its old key and keeps the others.
TEST_F(CursorPowerCutTest, ACutThatKeptAZeroedSlotIsMarkedForTheRepair) {
  const auto [Start, Length] = FourLoansTheLastDeleted();
  const uint64_t Slot2 = Start + Length;
  Folder.reset();
  const std::filesystem::path Data = Dir / "Loans.dat";
  {
    std::fstream F(Data, std::ios::in | std::ios::out | std::ios::binary);
    const std::string Zeros(Length, '\0');
    F.seekp(std::streamoff(Slot2)).write(Zeros.data(), std::streamsize(Length));
  }
  std::filesystem::resize_file(Data, Slot2 + 2 * Length + 3);
  GetEngine().TakeCrashRepairs();
  Folder = NewFolder();

  for (const uint8_t Index : {uint8_t(0), uint8_t(1)})
    EXPECT_EQ(Walk(Index, false).second, PELDAN_HEADERCORRUPT) << int(Index);
  TDataCursor* C = CursorOn("Loans", false);
  C->Exclusive = true;
  EXPECT_FALSE(C->RepairTable(false));
  std::vector<uint8_t> Key(5, 1);
  EncodeIntegerKey(20, Key.data() + 1);
  EXPECT_EQ(C->LostPrimaryKeys(), (std::vector<TLostPrimaryKey>{{Key, 2}}));
  TDataCursor::Destroy(C);
  const std::vector<int32_t> Left{10, 30};
  for (const uint8_t Index : {uint8_t(0), uint8_t(1)})
    EXPECT_EQ(Walk(Index, false), std::make_pair(Left, uint16_t(0))) << int(Index);
}

// Gives the record of ID the name, through a locked edit of the cursor.
void Rename(TDataCursor& C, int32_t ID, const std::string& Name) {
  C.SetIndexNumber(NaturalOrderIndex);
  C.SetToBegin();
  TRow R(C.RecordSize + 8u, 0);
  while (C.GetNextRecord(R.data()) == PELDAN_NONE) {
    if (Get<int32_t>(C, R.data(), "ID") != ID) continue;
    if (C.GetCurrentRecord(R.data(), true) != PELDAN_NONE) throw std::runtime_error("not locked");
    PutText(C, R, "NAME", Name);
    C.ModifyRecord(R.data());
    return;
  }
  throw std::runtime_error("no record " + std::to_string(ID));
}

// Slots the data file holds and the slots and records its header counts, read from the bytes.
struct TDiskCounts {
  uint32_t Slots = 0, CountedSlots = 0, CountedRecords = 0;
};
TDiskCounts DiskCounts(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  const std::string Bytes{std::istreambuf_iterator<char>(In), {}};
  TDiskCounts D;
  uint32_t Next = 0;
  uint16_t Length = 0, Fields = 0;
  std::memcpy(&Next, Bytes.data() + 29, 4);
  std::memcpy(&D.CountedRecords, Bytes.data() + 41, 4);
  std::memcpy(&Length, Bytes.data() + 45, 2);
  std::memcpy(&Fields, Bytes.data() + 47, 2);
  const uint64_t Offset = 512 + 768 * uint64_t(Fields);
  D.CountedSlots = Next - 1;
  D.Slots = Bytes.size() > Offset && Length ? uint32_t((Bytes.size() - Offset) / Length) : 0;
  return D;
}

// Appends and renames posted through a cursor outside a transaction are never synced; every
// other round is a transaction committed with a flush. A power cut at every step, keeping none or
// random pieces of what was not synced: the table opens, or, where records were lost, is refused
// until a repair; every synced record is there with a name it was given since, and slots its
// header counted but the disk lost are reported as a cut to the records there.
TEST_F(CursorPowerCutTest, APowerCutAfterUnsyncedPostsKeepsEverySyncedRecord) {
  using testing_faults::TFaultPlan;
  constexpr int32_t kBatch = 8;
  for (int CutAt = 1;; ++CutAt) {
    SCOPED_TRACE("cut at " + std::to_string(CutAt));
    Folder.reset();
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    Folder = NewFolder();
    MakeLoans(2);
    // Per ID, the names it held since the last synced round; the IDs that round left.
    std::map<int32_t, std::set<std::string>> Names{{10, {"borrower 1"}}, {20, {"borrower 2"}}};
    std::set<int32_t> Synced{10, 20};
    bool Cut = false;
    TFaultPlan Run;
    {
      testing_faults::TFaultyFiles Faults;
      Faults.Plan.CutAt = CutAt;
      Folder = NewFolder();
      TDataCursor* C = CursorOn("Loans");
      int32_t Next = 3;
      try {
        for (int Round = 1; Round <= 4 && !Faults.Plan.Dead; ++Round) {
          const bool Sync = Round % 2 == 0;
          if (Sync) Folder->StartTransaction();
          std::map<int32_t, std::string> Round_;
          for (int32_t I = 0; I < kBatch; ++I, ++Next) {
            TRow R = NewRow(*C);
            Put<int32_t>(*C, R, "ID", Next * 10);
            PutText(*C, R, "NAME", "borrower " + std::to_string(Next));
            C->AppendRecord(R.data());
            Round_[Next * 10] = "borrower " + std::to_string(Next);
          }
          const std::string Renamed = "renamed in round " + std::to_string(Round);
          Rename(*C, 10 * Round, Renamed);
          Round_[10 * Round] = Renamed;
          if (Sync) Folder->Commit(true, true);
          if (Faults.Plan.Dead) break;
          for (const auto& [ID, Name] : Round_) Names[ID].insert(Name);
          if (Sync) {
            for (const auto& [ID, Name] : Round_) Names[ID] = {Name};
            for (auto& [ID, Held] : Names) {
              Synced.insert(ID);
              if (!Round_.count(ID)) Held = {*std::prev(Held.end())};
            }
          }
        }
      } catch (const EPELDANEngineError&) {
        // A write after the cut may fail on what the cut left behind: the run ends there.
        if (!Faults.Plan.Dead) throw;
      }
      Cut = Faults.Plan.Dead;
      Faults.Plan.Dead = true;
      TDataCursor::Destroy(C);
      Folder.reset();
      Run = Faults.Plan;
    }
    testing_faults::ForEachPowerCut(Run, Dir.Path(), [&] {
      const TDiskCounts Disk = DiskCounts(Dir / "Loans.dat");
      GetEngine().TakeCrashRepairs();
      Folder = NewFolder();
      {
        TDataCursor* C = nullptr;
        const uint16_t Code = ErrorCodeOf([&] { C = CursorOn("Loans"); });
        if (Disk.CountedSlots > Disk.Slots) {
          // Records were lost while the indexes still lead to them: refused until repaired.
          ASSERT_EQ(Code, PELDAN_HEADERCORRUPT);
          TDataCursor* Repair = CursorOn("Loans", false);
          Repair->Exclusive = true;
          Repair->RepairTable(false);
          TDataCursor::Destroy(Repair);
          ASSERT_EQ(ErrorCodeOf([&] { C = CursorOn("Loans"); }), 0);
        } else {
          ASSERT_EQ(Code, 0);
        }
        // Slot by slot: an unsynced slot whose page never came while a later one did reads as
        // zeros, a record the reads report (8962) rather than show.
        std::map<int32_t, std::string> Found;
        for (auto& [Slot, R] : RecordsInUse(*C)) {
          uint32_t RecordID = 0;
          std::memcpy(&RecordID, R.data() + 5, 4);
          if (RecordID == 0) continue;
          char Name[41] = {};
          bool Null = false;
          C->GetField(C->GetFieldNumber("NAME"), R.data(), Null, Name);
          Found[Get<int32_t>(*C, R.data(), "ID")] = Name;
        }
        for (const int32_t ID : Synced) {
          ASSERT_TRUE(Found.count(ID)) << "synced record " << ID << " lost";
          EXPECT_TRUE(Names[ID].count(Found[ID]) || (Cut && Found[ID].rfind("renamed", 0) == 0))
              << ID << " holds " << Found[ID];
        }
        TDataCursor::Destroy(C);
      }
      const std::vector<std::string> Notes = GetEngine().TakeCrashRepairs();
      if (Disk.CountedSlots > Disk.Slots) {
        ASSERT_EQ(Notes.size(), 1u);
        EXPECT_NE(Notes[0].find("was cut from " + std::to_string(Disk.CountedRecords) + " to "),
                  std::string::npos)
            << Notes[0];
      } else {
        EXPECT_EQ(Notes, std::vector<std::string>{});
      }
      Folder.reset();
    });
    if (HasFailure() || !Cut) break;
  }
}

}  // namespace
}  // namespace peldan
