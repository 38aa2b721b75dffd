// Table files under failed writes and syncs, power cuts and cache resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineFile.h"
#include "engine/storage/tests/FaultyFiles.h"
#include "engine/storage/tests/FilesTestUtil.h"
#include "engine/storage/tests/SharingTableUtil.h"

namespace peldan {
namespace {

using testing_faults::TFaultPlan;
using testing_faults::TFaultyFiles;
using testing_files::TTempFolder;

TEST(FaultyFiles, FailedWritesAndSyncsRaiseWithTheirCauseAndACutLosesUnsyncedBytes) {
  TTempFolder Dir;
  TFaultyFiles Faults;
  TEngineFile F;
  F.FileName = Dir / "cut.dat";
  F.CreateFile();
  F.WriteBuffer("abc", 3);
  F.FlushOS();
  F.WriteBuffer("def", 3);

  Faults.Plan.FailWriteAt = Faults.Plan.Writes + 1;
  try {
    F.WriteBuffer("ghi", 3);
    ADD_FAILURE() << "the write did not fail";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_WRITEERR);
    EXPECT_EQ(E.OSErrorCode, OSErrorFromErrno(EIO));
    EXPECT_EQ(E.ErrorTable, F.FileName);
  }
  Faults.Plan.FailSyncAt = Faults.Plan.Syncs + 1;
  try {
    F.FlushOS();
    ADD_FAILURE() << "the sync did not fail";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_WRITEERR);
    EXPECT_EQ(E.OSErrorCode, OSErrorFromErrno(EIO));
  }
  F.Seek(0, 1);
  F.WriteBuffer("x", 1);  // overwrites a synced byte: the cut puts it back
  Faults.PowerCut();
  F.CloseFile();

  TEngineFile Back;
  Back.FileName = F.FileName;
  Back.OpenFile();
  char Bytes[8] = {};
  EXPECT_EQ(Back.ReadBuffer(Bytes, 8, true), 3u);
  EXPECT_EQ(std::string(Bytes, 3), "abc");
}

using namespace testing_sharing;

// Record N of a table made by BlobTable: N in its Integer field, and in its BLOB field a chain of
// two blocks whose bytes all follow from N; the field holds the first block and update number.
std::vector<uint8_t> MemoOf(int32_t N) {
  std::vector<uint8_t> Bytes(700);
  for (size_t I = 0; I < Bytes.size(); ++I) Bytes[I] = uint8_t(N * 31 + I);
  return Bytes;
}

void AppendWithMemo(TDataTable& T, int32_t N) {
  const std::vector<uint8_t> Memo = MemoOf(N);
  const uint32_t Update = T.NextBlobUpdateNumber();
  const uint32_t First =
      T.BlobFile().WriteChain(nullptr, 0, Update, Memo.data(), uint32_t(Memo.size()));
  TRecord* R = T.GetRecordBuffer(nullptr, T.GetPhysicalRecordCount() + 1);
  ASSERT_TRUE(R);
  R->SetStatus(0);
  R->SetRecordID(T.NextRecordID());
  R->Data()[25] = 1;
  std::memcpy(R->Data() + 26, &N, 4);
  R->Data()[30] = 1;
  std::memcpy(R->Data() + 31, &First, 4);
  std::memcpy(R->Data() + 35, &Update, 4);
  R->MarkDirty();
  T.IncRecordCount();
  T.ReleaseRecordBuffer(R);
}

// The record's value and its BLOB field: first block and update number.
std::tuple<int32_t, uint32_t, uint32_t> MemoFieldsOf(const TRecord& R) {
  int32_t N;
  uint32_t First, Update;
  std::memcpy(&N, R.Data() + 26, 4);
  std::memcpy(&First, R.Data() + 31, 4);
  std::memcpy(&Update, R.Data() + 35, 4);
  return {N, First, Update};
}

// Adds Add to the value of the records in Slots and rewrites their memos in place to match (with
// Add 0, the memos alone, with the same bytes).
void Rewrite(TDataTable& T, const std::vector<uint32_t>& Slots, int32_t Add = 100) {
  for (const uint32_t Slot : Slots) {
    TRecord* R = T.GetRecordBuffer(nullptr, Slot);
    auto [N, First, Update] = MemoFieldsOf(*R);
    N += Add;
    const std::vector<uint8_t> Memo = MemoOf(N);
    T.BlobFile().WriteChain(nullptr, First, Update, Memo.data(), uint32_t(Memo.size()));
    if (Add) {
      std::memcpy(R->Data() + 26, &N, 4);
      R->MarkDirty();
    }
    T.ReleaseRecordBuffer(R);
  }
}

// Every record slot the header counts holds a record whose memo reads back whole; answers the
// values in slot order.
std::vector<int32_t> CheckedValues(TDataTable& T) {
  std::vector<int32_t> Values;
  EXPECT_EQ(T.GetRecordCount(), T.GetPhysicalRecordCount());
  for (uint32_t Slot = 1; Slot <= T.GetPhysicalRecordCount(); ++Slot) {
    TRecord* R = T.GetRecordBuffer(nullptr, Slot);
    const auto [N, First, Update] = MemoFieldsOf(*R);
    T.ReleaseRecordBuffer(R);
    std::vector<uint8_t> Memo;
    const uint16_t Code =
        testing_files::ErrorCodeOf([&] { T.BlobFile().ReadChain(nullptr, First, Update, Memo); });
    EXPECT_EQ(Code, 0) << "slot " << Slot;
    EXPECT_EQ(Memo, MemoOf(N)) << "slot " << Slot;
    Values.push_back(N);
  }
  return Values;
}

class TableCrashTest : public ::testing::Test {
 protected:
  TEngineLockSettings Settings;
  TSharingTempFolder Dir;
  TDataSession Session{GetEngine()};

  std::unique_ptr<TDataDirectory> NewFolder() {
    return std::make_unique<TDataDirectory>(&Session, Dir.Path(), "Cases");
  }
  TDataTable* OpenShared(TDataDirectory& F) {
    return F.OpenTable("Cases", "", false, false, false, false, false, true);
  }
  // A table with records 1 .. Count, synced.
  // Cases holding 1 .. Count, synced; with a memo field each unless WholeNumbersOnly.
  void MakeTable(int32_t Count, bool WholeNumbersOnly = false) {
    auto F = NewFolder();
    TDataTable* T =
        F->CreateTable("Cases", false, WholeNumbersOnly ? IntegerTable() : BlobTable());
    for (int32_t N = 1; N <= Count; ++N)
      WholeNumbersOnly ? AppendInteger(*T, N) : AppendWithMemo(*T, N);
    T->FlushBuffers(false, true, true, true, true);
    F->CloseTable(T, true, false, false, false);
  }
  // After a crash: the table opens (repaired where the crash left its headers behind), every
  // record it counts is whole, and it holds 1 .. Committed at least.
  std::vector<int32_t> Reopen(int32_t Committed) {
    auto F = NewFolder();
    TDataTable* T = nullptr;
    EXPECT_EQ(testing_files::ErrorCodeOf([&] { T = OpenShared(*F); }), 0);
    if (!T) return {};
    std::vector<int32_t> Values = CheckedValues(*T);
    for (int32_t N = 1; N <= Committed; ++N)
      EXPECT_TRUE(std::find(Values.begin(), Values.end(), N) != Values.end()) << N;
    F->CloseTable(T, true, false, false, false);
    return Values;
  }
  // After a run that ended with the power gone: for each cut seed, the folder as the run left
  // it, cut with that seed, then Check.
  void ForEachCut(const TFaultPlan& Run, const std::function<void()>& Check) {
    testing_faults::ForEachPowerCut(Run, Dir.Path(), Check);
  }
};

TEST_F(TableCrashTest, AnAbandonedAppendDoesNotAdvanceTheHeader) {
  MakeTable(2);
  auto F = NewFolder();
  TDataTable* T = OpenShared(*F);
  T->AcquireWriteLock();
  TRecord* R = T->GetRecordBuffer(nullptr, 3);  // the caller fails before filling it
  T->ReleaseRecordBuffer(R);
  T->FlushBuffers(false, true, false, false, true);
  T->ReleaseWriteLock();
  EXPECT_EQ(T->GetPhysicalRecordCount(), 2u);
  F->CloseTable(T, true, false, false, false);
  EXPECT_EQ(Reopen(2), (std::vector<int32_t>{1, 2}));
}

// A slot on disk past the header's count (an append killed before its header) is cut at open
// instead of the table being refused with 8961; the free chain stays.
TEST_F(TableCrashTest, OpenCutsAnUncommittedTailInsteadOfRefusingTheTable) {
  MakeTable(3);
  const std::string Data = Dir / "Cases.dat";
  const auto Size = std::filesystem::file_size(Data);
  std::filesystem::resize_file(Data, Size + 40);  // one 40-byte slot
  EXPECT_EQ(Reopen(3), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(std::filesystem::file_size(Data), Size);
}

// The findings of a verify of the data and BLOB headers, which change nothing.
std::vector<std::string> HeaderFindings(TDataTable& T) {
  std::vector<std::string> Log;
  auto Collect = [&](const std::string& Text) { Log.push_back(Text); };
  T.DataFile().VerifyHeader(Collect, true);
  T.BlobFile().VerifyHeader(Collect, true);
  return Log;
}

// BLOB blocks past the header's count (an append killed after its blocks and before the BLOB
// header) are cut at open as a data file's tail is; a BLOB file that lost its last block to a
// power cut is counted as it is. Either way the table verifies clean afterwards.
TEST_F(TableCrashTest, OpenFitsDataAndBlobFilesToTheirHeaders) {
  struct TCase {
    const char* Name;
    const char* File;
    int64_t Change;
    std::vector<int32_t> Values;  // the records whose memos read back whole
  };
  // Three records of 40 bytes, each with a memo of two 512-byte blocks.
  const TCase Cases[] = {
      {"two blocks and a part past the count", "Cases.blb", 2 * 512 + 100, {1, 2, 3}},
      {"a part of a block", "Cases.blb", 100, {1, 2, 3}},
      {"the last block lost", "Cases.blb", -512, {1, 2}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    MakeTable(3);
    const std::string Name = Dir / C.File;
    const auto Size = std::filesystem::file_size(Name);
    std::filesystem::resize_file(Name, uint64_t(int64_t(Size) + C.Change));
    auto F = NewFolder();
    TDataTable* T = nullptr;
    ASSERT_EQ(testing_files::ErrorCodeOf([&] { T = OpenShared(*F); }), 0);
    EXPECT_EQ(HeaderFindings(*T), std::vector<std::string>{});
    EXPECT_EQ(std::filesystem::file_size(Name),
              std::min<uint64_t>(Size, uint64_t(int64_t(Size) + C.Change)));
    std::vector<int32_t> Whole;
    for (uint32_t Slot = 1; Slot <= T->GetPhysicalRecordCount(); ++Slot) {
      TRecord* R = T->GetRecordBuffer(nullptr, Slot);
      const auto [N, First, Update] = MemoFieldsOf(*R);
      T->ReleaseRecordBuffer(R);
      std::vector<uint8_t> Memo;
      testing_files::ErrorCodeOf([&] { T->BlobFile().ReadChain(nullptr, First, Update, Memo); });
      if (Memo == MemoOf(N)) Whole.push_back(N);
    }
    EXPECT_EQ(Whole, C.Values);
    EXPECT_EQ(T->GetRecordCount(), T->GetPhysicalRecordCount());
    F->CloseTable(T, true, false, false, false);
  }
}

// Appends written without a sync reach the disk in any order, so a power cut can leave a header
// counting slots the disk never got: the open lowers the count to the whole records there (the
// free chain kept only while it stays among them), cuts a torn slot, and reports the cut. A
// header whose counts disagree among themselves is damage no crash leaves: refused with 8961,
// nothing written.
TEST_F(TableCrashTest, ADataFileEndingBeforeItsCountIsCutToItsWholeRecords) {
  const struct {
    const char* Name;
    uint32_t Deleted;      // slot deleted (joining the free chain) before the cut, 0 none
    int64_t Change;        // of the file's size; three records of 40 bytes
    uint32_t RecordCount;  // put into the header after the cut, 0 as it is
    uint32_t NextRecordNo;
    bool Refused;
    std::vector<int32_t> Kept;
    uint32_t FirstFree;
  } Cases[] = {
      {"the last slot", 0, -40, 0, 0, false, {1, 2}, 0},
      {"inside a slot", 0, -60, 0, 0, false, {1}, 0},
      {"one byte", 0, -1, 0, 0, false, {1, 2}, 0},
      {"every slot", 0, -120, 0, 0, false, {}, 0},
      {"a deleted slot kept", 2, -40, 0, 0, false, {1}, 2},
      {"the chain into the lost slot", 3, -40, 0, 0, false, {1, 2}, 0},
      {"more records than slots counted", 0, -40, 4, 0, true, {}, 0},
      {"a count past any table", 0, -40, 0, 0xFFFFFFF0u, true, {}, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    MakeTable(3);
    if (C.Deleted) {
      auto F = NewFolder();
      TDataTable* T = OpenShared(*F);
      T->AcquireWriteLock();
      TRecord* R = T->GetRecordBuffer(nullptr, C.Deleted);
      R->SetStatus(TRecord::FreeSlot);
      R->SetNextFree(0);
      T->ReleaseRecordBuffer(R);
      T->DataFile().SetFirstFreeRecord(C.Deleted);
      T->DataFile().DecRecordCount();
      T->FlushBuffers(false, true, false, false, true);
      T->ReleaseWriteLock();
      F->CloseTable(T, true, false, false, false);
    }
    const std::string Name = Dir / "Cases.dat";
    const auto Whole = std::filesystem::file_size(Name);
    const auto Size = uint64_t(int64_t(Whole) + C.Change);
    std::filesystem::resize_file(Name, Size);
    if (C.RecordCount || C.NextRecordNo) {
      std::fstream Header(Name, std::ios::in | std::ios::out | std::ios::binary);
      if (C.NextRecordNo) Header.seekp(29).write(reinterpret_cast<const char*>(&C.NextRecordNo), 4);
      if (C.RecordCount) Header.seekp(41).write(reinterpret_cast<const char*>(&C.RecordCount), 4);
    }
    GetEngine().TakeCrashRepairs();
    auto F = NewFolder();
    TDataTable* T = nullptr;
    const uint16_t Code = testing_files::ErrorCodeOf([&] { T = OpenShared(*F); });
    if (C.Refused) {
      EXPECT_EQ(Code, PELDAN_HEADERCORRUPT);
      EXPECT_EQ(std::filesystem::file_size(Name), Size);
      EXPECT_TRUE(GetEngine().TakeCrashRepairs().empty());
      continue;
    }
    ASSERT_EQ(Code, 0);
    const uint32_t Slots = uint32_t(C.Kept.size()) + (C.Deleted && C.FirstFree ? 1 : 0);
    EXPECT_EQ(T->GetPhysicalRecordCount(), Slots);
    EXPECT_EQ(T->GetRecordCount(), C.Kept.size());
    EXPECT_EQ(T->DataFile().FirstFreeRecord(), C.FirstFree);
    std::vector<int32_t> Values;
    for (uint32_t Slot = 1; Slot <= Slots; ++Slot) {
      TRecord* R = T->GetRecordBuffer(nullptr, Slot);
      if (R->Status() != TRecord::FreeSlot) Values.push_back(std::get<0>(MemoFieldsOf(*R)));
      T->ReleaseRecordBuffer(R);
    }
    EXPECT_EQ(Values, C.Kept);
    EXPECT_EQ(HeaderFindings(*T), std::vector<std::string>{});
    // A cut that took only a free slot lost no record: nothing to tell, nothing to repair.
    const size_t Counted = C.Deleted ? 2 : 3;
    EXPECT_EQ(T->DataFile().PendingCut().Pending, Counted > C.Kept.size());
    F->CloseTable(T, true, false, false, false);
    EXPECT_EQ(std::filesystem::file_size(Name), Whole - 120 + 40 * Slots);
    const std::vector<std::string> Notes = GetEngine().TakeCrashRepairs();
    if (Counted == C.Kept.size()) {
      EXPECT_EQ(Notes, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(Notes.size(), 1u);
    EXPECT_NE(Notes[0].find("table Cases was cut from " + std::to_string(Counted) + " to " +
                            std::to_string(C.Kept.size()) + " records"),
              std::string::npos)
        << Notes[0];
  }
}

TEST_F(TableCrashTest, ARecordHeldAcrossARollbackStaysValid) {
  MakeTable(2);
  auto F = NewFolder();
  TDataTable* T = OpenShared(*F);
  F->StartTransaction();
  THeldBuffer<TRecord> Held(T->GetRecordBuffer(nullptr, 2));
  T->AcquireWriteLock();
  AppendWithMemo(*T, 3);
  T->ReleaseWriteLock();
  F->Rollback();  // clears the caches
  int32_t N;
  std::memcpy(&N, Held->Data() + 26, 4);
  EXPECT_EQ(N, 2);
  EXPECT_EQ(Held->Status(), 0);
  Held.Reset();
  EXPECT_EQ(T->DataFile().OrphanCount(), 0);
  F->CloseTable(T, true, false, false, false);
}

// An exclusive table keeps changes cached until it closes; when the folder goes with the table
// still open and that last write fails, the failure is noted, not dropped.
TEST_F(TableCrashTest, AFailedWriteWhileTheTableGoesIsNoted) {
  MakeTable(1);
  TFaultyFiles Faults;
  auto F = NewFolder();
  TDataTable* T = F->OpenTable("Cases", "", true, false, false, false, false, true);
  AppendWithMemo(*T, 2);
  Faults.Plan.FailWriteAt = Faults.Plan.Writes + 1;
  const uint32_t Before = GetEngine().UnraisedErrorCount();
  F.reset();
  EXPECT_EQ(GetEngine().UnraisedErrorCount(), Before + 1);
  EXPECT_NE(GetEngine().LastUnraisedError().find("9218"), std::string::npos)
      << GetEngine().LastUnraisedError();
}

// A close whose last write fails raises, yet closes: the folder no longer lists the table, and
// the next open finds the files as the write's journal puts them back.
TEST_F(TableCrashTest, AFailedCloseStillClosesTheTable) {
  MakeTable(1);
  auto F = NewFolder();
  {
    TFaultyFiles Faults;
    TDataTable* T = F->OpenTable("Cases", "", true, false, false, false, false, true);
    for (int32_t N = 2; N <= 40; ++N) AppendWithMemo(*T, N);
    Faults.Plan.FailWriteAt = Faults.Plan.Writes + 2;
    EXPECT_EQ(testing_files::ErrorCodeOf([&] { F->CloseTable(T, true, false, false, false); }),
              PELDAN_WRITEERR);
  }
  EXPECT_EQ(F->FindOpenTable("Cases"), nullptr);
  TDataTable* T = OpenShared(*F);
  EXPECT_EQ(CheckedValues(*T), std::vector<int32_t>{1});
  F->CloseTable(T, true, false, false, false);
}

// A power cut at every write and sync of a run of commits, keeping nothing unsynced or a few
// random subsets of its pages: whatever was synced before it stays whole, and nothing
// half-written is counted. Each commit appends more records than a page holds, so that a cut can
// keep some of their pages and lose others.
// Each commit appends a batch and rewrites two committed records and their memos in place (an
// early one, another each time, and the last one), so that it overwrites units of both files
// besides their headers: a journal short of any before-image it needs, or not synced before an
// overwrite, leaves a mix of old and new.
TEST_F(TableCrashTest, PowerCutAtEveryStepOfACommitKeepsWhatWasCommitted) {
  for (int CutAt = 1;; ++CutAt) {
    SCOPED_TRACE("cut at " + std::to_string(CutAt));
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    MakeTable(2);
    // The values by slot as the last commit left them, and as the one the power cut would have.
    std::vector<int32_t> Committed{1, 2}, Next;
    bool Cut = false;
    TFaultPlan Run;
    {
      TFaultyFiles Faults;
      Faults.Plan.CutAt = CutAt;
      {
        auto F = NewFolder();
        TDataTable* T = OpenShared(*F);
        const int32_t Batch = 4096 / T->GetRecordSize() + 2;
        for (int Commit = 0; Commit < 3 && !Faults.Plan.Dead; ++Commit) {
          Next = Committed;
          const uint32_t Last = uint32_t(Committed.size());
          const std::vector<uint32_t> Rewritten{uint32_t(Commit + 1), Last};
          F->StartTransaction();
          T->AcquireWriteLock();
          for (int32_t N = 1; N <= Batch; ++N) {
            AppendWithMemo(*T, int32_t(Last) + N);
            Next.push_back(int32_t(Last) + N);
          }
          Rewrite(*T, Rewritten);
          for (const uint32_t Slot : Rewritten) Next[Slot - 1] += 100;
          T->ReleaseWriteLock();
          F->Commit(true, true);
          if (!Faults.Plan.Dead) Committed = Next;
        }
        Cut = Faults.Plan.Dead;
        Faults.Plan.Dead = true;
        F->CloseTable(T, true, false, false, false);
      }
      Run = Faults.Plan;
    }
    ForEachCut(Run, [&] {
      const std::vector<int32_t> Values = Reopen(0);
      EXPECT_TRUE(Values == Committed || (Cut && Values == Next))
          << "records " << Values.size() << " of " << Committed.size() << " committed";
    });
    if (HasFailure() || !Cut) break;
  }
}

// Writes that are never synced (autocommit posts, commits without a flush) reach the disk in any
// order, so a power cut may leave a header counting appends whose slots never came. At every
// step of a run of commits that append and rewrite, every other one synced: the table always
// opens, keeps every synced commit, holds in each slot one of the values it was given since, and
// any records the header counted but the disk lost are reported as a cut.
TEST_F(TableCrashTest, APowerCutAfterUnsyncedWritesNeverRefusesTheTable) {
  constexpr int kCommits = 4;
  for (int CutAt = 1;; ++CutAt) {
    SCOPED_TRACE("cut at " + std::to_string(CutAt));
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    MakeTable(2, true);
    // Per slot, the values it held since the last synced commit; the slots that commit left.
    std::vector<std::set<int32_t>> Held{{1}, {2}};
    size_t Synced = 2;
    bool Cut = false;
    TFaultPlan Run;
    {
      TFaultyFiles Faults;
      Faults.Plan.CutAt = CutAt;
      auto F = NewFolder();
      TDataTable* T = OpenShared(*F);
      const int32_t Batch = 4096 / T->GetRecordSize() + 2;
      for (int Commit = 1; Commit <= kCommits && !Faults.Plan.Dead; ++Commit) {
        const bool Sync = Commit % 2 == 0;
        T->AcquireWriteLock();
        const uint32_t Last = T->GetPhysicalRecordCount();
        for (int32_t N = 1; N <= Batch; ++N) AppendInteger(*T, int32_t(Last) + N);
        // Rewritten in place: an early slot and the last one before the batch.
        for (const uint32_t Slot : {uint32_t(Commit), Last}) {
          TRecord* R = T->GetRecordBuffer(nullptr, Slot);
          const int32_t V = 1000 * Commit + int32_t(Slot);
          std::memcpy(R->Data() + 26, &V, 4);
          R->MarkDirty();
          T->ReleaseRecordBuffer(R);
        }
        T->FlushBuffers(false, true, false, false, Sync);
        T->ReleaseWriteLock();
        if (Faults.Plan.Dead) break;
        for (int32_t N = 1; N <= Batch; ++N) Held.push_back({int32_t(Last) + N});
        for (const uint32_t Slot : {uint32_t(Commit), Last})
          Held[Slot - 1].insert(1000 * Commit + int32_t(Slot));
        if (Sync) {
          Synced = Held.size();
          for (auto& Values : Held) Values = {*std::prev(Values.end())};
        }
      }
      // The versions a commit cut half-way may have left too.
      Cut = Faults.Plan.Dead;
      Faults.Plan.Dead = true;
      F->CloseTable(T, true, false, false, false);
      F.reset();
      Run = Faults.Plan;
    }
    ForEachCut(Run, [&] {
      uint32_t Counted = 0;
      {
        std::ifstream Header(Dir / "Cases.dat", std::ios::binary);
        Header.seekg(41).read(reinterpret_cast<char*>(&Counted), 4);
      }
      GetEngine().TakeCrashRepairs();
      auto F = NewFolder();
      TDataTable* T = nullptr;
      ASSERT_EQ(testing_files::ErrorCodeOf([&] { T = OpenShared(*F); }), 0);
      const uint32_t Slots = T->GetPhysicalRecordCount();
      EXPECT_GE(Slots, Synced);
      EXPECT_EQ(T->GetRecordCount(), Slots);
      for (uint32_t Slot = 1; Slot <= Slots; ++Slot) {
        TRecord* R = T->GetRecordBuffer(nullptr, Slot);
        int32_t V;
        std::memcpy(&V, R->Data() + 26, 4);
        // An unsynced slot whose page never came while a later one did reads as zeros: a
        // record without ID or hash, which the record check reports.
        const bool Zeroed = R->RecordID() == 0 && !T->DataFile().RecordHashHolds(*R);
        T->ReleaseRecordBuffer(R);
        // A slot of the batch the cut stopped holds its number, an early slot maybe the cut
        // commit's rewrite.
        const bool Known = Slot <= Held.size() ? Held[Slot - 1].count(V) > 0 : V == int32_t(Slot);
        EXPECT_TRUE(Known || (Cut && V % 1000 == int32_t(Slot)) || (Slot > Synced && Zeroed))
            << "slot " << Slot << " holds " << V;
      }
      const std::vector<std::string> Notes = GetEngine().TakeCrashRepairs();
      if (Slots < Counted) {
        ASSERT_EQ(Notes.size(), 1u);
        EXPECT_NE(Notes[0].find("from " + std::to_string(Counted) + " to " + std::to_string(Slots) +
                                " records"),
                  std::string::npos)
            << Notes[0];
      } else {
        EXPECT_EQ(Notes, std::vector<std::string>{});
      }
      F->CloseTable(T, true, false, false, false);
    });
    if (HasFailure() || !Cut) break;
  }
}

// A commit with flush that rewrites records and memos in place, scattered over both files, and
// appends more: its before-images are journaled together and synced once, so the commit syncs the
// journal, the BLOB file and the records (both written before either is synced) and the header,
// and no more; and it reads back whole.
TEST_F(TableCrashTest, ACommitWithFlushSyncsFourTimesHoweverMuchItOverwrites) {
  MakeTable(10);
  TFaultyFiles Faults;
  Faults.Plan.FailSyncAt = INT_MAX;  // counts the syncs
  auto F = NewFolder();
  TDataTable* T = OpenShared(*F);
  F->StartTransaction();
  T->AcquireWriteLock();
  Rewrite(*T, {1, 3, 5, 7, 10});
  for (int32_t N = 11; N <= 13; ++N) AppendWithMemo(*T, N);
  T->ReleaseWriteLock();
  const int Before = Faults.Plan.Syncs;
  F->Commit(true, true);
  EXPECT_EQ(Faults.Plan.Syncs - Before, 4);
  F->CloseTable(T, true, false, false, false);
  F.reset();
  EXPECT_EQ(Reopen(0), (std::vector<int32_t>{101, 2, 103, 4, 105, 6, 107, 8, 9, 110, 11, 12, 13}));
}

// A commit of many appended records overwrites nothing but headers: the journal holds its start
// and the headers' images alone, each file's new units go out in a few long writes, the
// commit syncs four times, and the caches keep no more than their own size afterwards.
TEST_F(TableCrashTest, ACommitOfManyAppendsJournalsOnlyHeadersAndWritesInRuns) {
  constexpr int32_t kAppended = 3000;
  MakeTable(10);
  TFaultyFiles Faults;
  Faults.Plan.FailSyncAt = INT_MAX;  // counts the syncs
  auto F = NewFolder();
  TDataTable* T = OpenShared(*F);
  F->StartTransaction();
  T->AcquireWriteLock();
  for (int32_t N = 11; N <= 10 + kAppended; ++N) AppendWithMemo(*T, N);
  T->ReleaseWriteLock();
  const uint64_t DataBytes = T->DataFile().FileSize() - T->DataFile().GetSize();
  const uint64_t BlobBytes = T->BlobFile().FileSize() - T->BlobFile().GetSize();
  ASSERT_GT(DataBytes, 100'000u);
  ASSERT_GT(BlobBytes, 2'000'000u);
  const uint32_t DataWrites = T->DataFile().SystemWrites;
  const uint32_t BlobWrites = T->BlobFile().SystemWrites;
  const int Syncs = Faults.Plan.Syncs;
  F->Commit(true, true);
  EXPECT_EQ(Faults.Plan.Syncs - Syncs, 4);
  EXPECT_LE(T->DataFile().SystemWrites - DataWrites, DataBytes / 65536 + 1);
  EXPECT_LE(T->BlobFile().SystemWrites - BlobWrites, BlobBytes / 65536 + 1);
  const std::string Journal = (std::filesystem::path(Dir.Path()) / "Cases.jnl").string();
  ASSERT_TRUE(std::filesystem::exists(Journal));
  EXPECT_LE(std::filesystem::file_size(Journal), 4096u) << "images of appended units";
  EXPECT_LE(T->DataFile().CachedCount(), T->DataFile().MaxBufferCount());
  EXPECT_LE(T->BlobFile().CachedCount(), T->BlobFile().MaxBufferCount());
  F->CloseTable(T, true, false, false, false);
  F.reset();
  std::vector<int32_t> All(10 + kAppended);
  std::iota(All.begin(), All.end(), 1);
  EXPECT_EQ(Reopen(0), All);
}

// A transaction that outgrows a small spill threshold: records appended and memos written, then
// early ones (spilled by then) rewritten. Its changed units go to a spill file in the private
// folder, which no crash ever reads.
class SpillTest : public TableCrashTest {
 protected:
  static constexpr int32_t kLast = 1000;
  uint64_t Kept = GetEngine().MaxTransactionBufferSize;
  TSharingTempFolder PrivateDir;
  std::string Private = PrivateDir.Path();
  std::vector<int32_t> Old{1, 2}, New;

  void SetUp() override {
    GetEngine().MaxTransactionBufferSize = 4096;
    for (int32_t N = 1; N <= kLast; ++N)
      New.push_back(N == 1 || N == 2 || N == 3 || N == 50 ? N + 100 : N);
  }
  void TearDown() override { GetEngine().MaxTransactionBufferSize = Kept; }
  void Fresh() {
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    MakeTable(2);
    Session.SetPrivateDir(Private);
  }
  // Leaves the transaction open, its units partly spilled.
  void Fill(TDataDirectory& F, TDataTable& T) {
    F.StartTransaction();
    T.AcquireWriteLock();
    for (int32_t N = 3; N <= kLast; ++N) AppendWithMemo(T, N);
    Rewrite(T, {1, 2, 3, 50});
    T.ReleaseWriteLock();
  }
  size_t PrivateFiles() const {
    return size_t(std::distance(std::filesystem::directory_iterator(Private), {}));
  }
};

TEST_F(SpillTest, CommitReadsTheSpilledUnitsBackAndRollbackDropsThem) {
  for (const bool Commit : {true, false}) {
    SCOPED_TRACE(Commit ? "commit" : "rollback");
    Fresh();
    {
      auto F = NewFolder();
      TDataTable* T = OpenShared(*F);
      Fill(*F, *T);
      EXPECT_GT(T->DataFile().SpilledCount(), 0);
      EXPECT_GT(T->BlobFile().SpilledCount(), 0);
      // Memory stays at the cache's own size, however far the transaction goes.
      EXPECT_LE(T->DataFile().CachedCount(), T->DataFile().MaxBufferCount() + 1);
      EXPECT_LE(T->BlobFile().CachedCount(), T->BlobFile().MaxBufferCount() + 1);
      EXPECT_EQ(PrivateFiles(), 2u);
      // Read back inside the transaction: its own changes, spilled or not.
      EXPECT_EQ(CheckedValues(*T), New);
      if (Commit)
        F->Commit(true, true);
      else
        F->Rollback();
      EXPECT_EQ(PrivateFiles(), 0u);
      EXPECT_EQ(CheckedValues(*T), Commit ? New : Old);
      F->CloseTable(T, true, false, false, false);
    }
    EXPECT_EQ(Reopen(0), Commit ? New : Old);
  }
}

// The threshold is shared by the table's files: records cached while the memos were few make
// room as the memos grow, so the transaction's memory stays near the threshold, and the commit
// still writes every record.
TEST_F(SpillTest, RecordsMakeRoomAsTheOtherFilesGrow) {
  const uint64_t Max = 256 * 1024;
  GetEngine().MaxTransactionBufferSize = Max;
  Fresh();
  auto F = NewFolder();
  TDataTable* T = OpenShared(*F);
  F->StartTransaction();
  T->AcquireWriteLock();
  for (int32_t N = 3; N <= 6000; ++N) AppendWithMemo(*T, N);
  T->ReleaseWriteLock();
  EXPECT_GT(T->DataFile().SpilledCount(), 0);
  const uint64_t Blobs = T->BlobFile().CacheMemory() + T->IndexFile().CacheMemory();
  EXPECT_GT(Blobs, Max / 2);
  const uint64_t Unit = T->DataFile().CacheMemory() / std::max(1, T->DataFile().CachedCount());
  EXPECT_LE(T->DataFile().CacheMemory(), std::max(Max / 8, Max - std::min(Max, Blobs)) + Unit);
  F->Commit(true, true);
  EXPECT_EQ(T->GetRecordCount(), 6000u);
  F->CloseTable(T, true, false, false, false);
  const std::vector<int32_t> Values = Reopen(6000);
  EXPECT_EQ(Values.size(), 6000u);
}

// A power cut before the commit or at each of its writes and syncs, keeping nothing unsynced or
// random pages of it: the table is as before the transaction or as it committed, never anything
// the spill file held alone.
TEST_F(SpillTest, APowerCutAtAnyStepLeavesTheTableAsBeforeOrCommitted) {
  for (int CutAt = 0;; ++CutAt) {
    SCOPED_TRACE("cut at commit step " + std::to_string(CutAt));
    Fresh();
    bool Cut = false;
    TFaultPlan Run;
    {
      TFaultyFiles Faults;
      Faults.Plan.CutAt = INT_MAX;  // counts the steps
      auto F = NewFolder();
      TDataTable* T = OpenShared(*F);
      Fill(*F, *T);
      Faults.Plan.CutAt = Faults.Plan.Operations + std::max(CutAt, 1);
      if (CutAt == 0)
        Faults.Plan.Dead = true;
      else
        F->Commit(true, true);
      Cut = Faults.Plan.Dead;
      Faults.Plan.Dead = true;
      F->CloseTable(T, true, false, false, false);
      Run = Faults.Plan;
    }
    ForEachCut(Run, [&] {
      const std::vector<int32_t> Values = Reopen(0);
      EXPECT_TRUE(Values == Old || Values == New) << Values.size();
      if (!Cut) EXPECT_EQ(Values, New);
    });
    if (HasFailure() || !Cut) break;
  }
}

// A failed write or sync anywhere in a commit raises the engine error; after the process dies
// the table holds the records committed before, whole.
TEST_F(TableCrashTest, FailedWriteOrSyncInACommitRaisesAndLosesNothingCommitted) {
  for (const bool Sync : {false, true}) {
    for (int At = 1;; ++At) {
      SCOPED_TRACE((Sync ? "sync " : "write ") + std::to_string(At));
      std::filesystem::remove_all(Dir.Path());
      std::filesystem::create_directories(Dir.Path());
      MakeTable(2);
      uint16_t Code = 0;
      TFaultPlan Run;
      {
        TFaultyFiles Faults;
        (Sync ? Faults.Plan.FailSyncAt : Faults.Plan.FailWriteAt) = At;
        {
          auto F = NewFolder();
          TDataTable* T = OpenShared(*F);
          F->StartTransaction();
          T->AcquireWriteLock();
          for (int32_t N = 3; N <= 5; ++N) AppendWithMemo(*T, N);
          T->ReleaseWriteLock();
          Code = testing_files::ErrorCodeOf([&] { F->Commit(true, true); });
          EXPECT_TRUE(Code == 0 || Code == PELDAN_WRITEERR) << Code;
          if (Code) {
            EXPECT_EQ(Faults.Plan.Failures, 1);
          }
          Faults.Plan.Dead = true;
          if (Code) testing_files::ErrorCodeOf([&] { F->Rollback(); });
          F->CloseTable(T, true, false, false, false);
        }
        Run = Faults.Plan;
      }
      ForEachCut(Run, [&] { Reopen(Code ? 2 : 5); });
      if (HasFailure() || Code == 0) break;
    }
  }
}

// BLOB chains and records rewritten in place by a writer killed before any one of its writes:
// the next opener rolls the whole write back, or finds it whole.
TEST_F(TableCrashTest, AnInPlaceRewriteKilledBeforeAnyWriteIsWholeOrGone) {
  for (int Step = 1;; ++Step) {
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    MakeTable(2);
    TChild Writer([&](int, int) {
      TFaultyFiles Faults;
      Faults.Plan.CutAt = Step;
      Faults.Plan.ExitAtCut = true;
      auto F = NewFolder();
      TDataTable* T = OpenShared(*F);
      T->AcquireWriteLock();
      Rewrite(*T, {1, 2});
      T->FlushBuffers(false, false, false, false, false);
      T->ReleaseWriteLock();
      return 0;
    });
    const int Exit = Writer.Wait(60000);
    ASSERT_TRUE(Exit == 0 || Exit == testing_faults::kKilledExit) << Exit;
    const std::vector<int32_t> Values = Reopen(0);
    const std::vector<int32_t> Old{1, 2}, New{101, 102};
    if (Exit == 0) {
      EXPECT_EQ(Values, New);
      break;
    }
    EXPECT_TRUE(Values == Old || Values == New) << "killed at write " << Step;
    if (HasFailure()) break;
  }
}

// A synced rewrite of records 1 and 3 .. 10 under a power cut at each of its steps that keeps
// nothing unsynced or random pages of it: the journal is read only as far as its images are
// whole, so the image of the second memo run, torn across pages, is not put back (its overwrite
// never came).
TEST_F(TableCrashTest, AnInPlaceRewriteCutByAPowerFailureIsWholeOrGone) {
  std::vector<uint32_t> Slots{1};
  std::vector<int32_t> Old{1, 2}, New{101, 2};
  for (int32_t N = 3; N <= 10; ++N) {
    Slots.push_back(uint32_t(N));
    Old.push_back(N);
    New.push_back(N + 100);
  }
  for (int CutAt = 1;; ++CutAt) {
    SCOPED_TRACE("cut at " + std::to_string(CutAt));
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    MakeTable(10);
    bool Cut = false;
    TFaultPlan Run;
    {
      TFaultyFiles Faults;
      Faults.Plan.CutAt = CutAt;
      {
        auto F = NewFolder();
        TDataTable* T = OpenShared(*F);
        T->AcquireWriteLock();
        Rewrite(*T, Slots);
        T->FlushBuffers(false, false, false, false, true);
        T->ReleaseWriteLock();
        Cut = Faults.Plan.Dead;
        Faults.Plan.Dead = true;
        F->CloseTable(T, true, false, false, false);
      }
      Run = Faults.Plan;
    }
    ForEachCut(Run, [&] {
      const std::vector<int32_t> Values = Reopen(0);
      EXPECT_TRUE(Values == Old || Values == New);
      if (!Cut) EXPECT_EQ(Values, New);
    });
    if (HasFailure() || !Cut) break;
  }
}

// Two rewrites through one open table: the first one's journal stays in the file, kept for the
// next write to reuse, then a smaller one, whose images are the first one's but its last, is
// killed at each of its steps. The first journal's last image is stale and must not be put back:
// the table comes back as either rewrite left it.
TEST_F(TableCrashTest, AStaleJournalIsNotRolledBackWithALaterSmallerWrite) {
  struct TRun {
    int Writes;  // of the first rewrite
    bool Cut;
  };
  auto Run = [&](int FailWriteAt, int CutAt) {
    TFaultyFiles Faults;
    Faults.Plan.FailWriteAt = FailWriteAt;
    Faults.Plan.CutAt = INT_MAX;  // counts the steps
    auto F = NewFolder();
    TDataTable* T = OpenShared(*F);
    T->AcquireWriteLock();
    Rewrite(*T, {1, 3});
    T->FlushBuffers(false, false, false, false, false);
    T->ReleaseWriteLock();
    EXPECT_GT(std::filesystem::file_size(Dir / "Cases.jnl"), 0u);
    TRun R{Faults.Plan.Writes, false};
    if (CutAt) {
      Faults.Plan.CutAt = Faults.Plan.Operations + CutAt;
      T->AcquireWriteLock();
      Rewrite(*T, {1});
      Rewrite(*T, {3}, 0);
      T->FlushBuffers(false, false, false, false, false);
      T->ReleaseWriteLock();
      R.Cut = Faults.Plan.Dead;
    }
    Faults.Plan.Dead = true;
    F->CloseTable(T, true, false, false, false);
    return R;
  };
  for (int CutAt = 1;; ++CutAt) {
    SCOPED_TRACE("second rewrite cut at " + std::to_string(CutAt));
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    MakeTable(3);
    const bool Cut = Run(INT_MAX, CutAt).Cut;
    const std::vector<int32_t> Values = Reopen(0);
    EXPECT_TRUE(Values == (std::vector<int32_t>{101, 2, 103}) ||
                Values == (std::vector<int32_t>{201, 2, 103}));
    if (HasFailure() || !Cut) break;
  }
}

}  // namespace
}  // namespace peldan
