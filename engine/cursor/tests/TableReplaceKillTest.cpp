// A process killed while optimise or alter table puts the rebuilt table in the old one's place:
// a forked child dies before each file operation of the replacement in turn, and the next open
// in another process finds the table whole, in its old or its new form, with every record.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/cursor/tests/TableOpsTestUtil.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/tests/FaultyFiles.h"

namespace peldan {
namespace {

using namespace cursortest;

constexpr int kKilled = 77;
constexpr int kStopped = 78;

using TLoans = std::map<uint32_t, TLoan>;
using TOperation = std::function<void(TDataCursor&)>;

// An alter matches fields by number; a new table numbers them by position.
TTableDefinition WithoutMemo(TTableDefinition T, bool Renumbered) {
  T.Fields.erase(T.Fields.begin() + 4);
  if (Renumbered) T.Fields.back().FieldNo = uint16_t(T.Fields.size());
  return T;
}

TTableDefinition KeepingCounters(TTableDefinition T) {
  T.LastAutoIncValue = 0xFFFFFFFFu;
  return T;
}

class TableReplaceKillTest : public TableOpsTest {
 protected:
  void TearDown() override { TDataDirectory::ReplacementStep = nullptr; }

  // Every file of the folder but the lock files goes; then the loans table is made anew.
  void Reset(const TTableDefinition& T) {
    for (const auto& E : std::filesystem::directory_iterator(Dir.Path()))
      if (!LockFiles(E.path())) std::filesystem::remove(E);
    TDataCursor::Destroy(MakeLoans(12, {2, 7}, T));
  }
  // The lock file and its change stamps beside it.
  static bool LockFiles(const std::filesystem::path& P) {
    return P.filename() == GetEngine().LockFileName ||
           P.filename() == GetEngine().LockFileName + ".stamp";
  }
  std::set<std::string> Files() {
    std::set<std::string> Names;
    for (const auto& E : std::filesystem::directory_iterator(Dir.Path()))
      if (!LockFiles(E.path())) Names.insert(E.path().filename());
    return Names;
  }
  // Op on the loans table in a child whose Step-th file operation of a replacement does not
  // happen: it dies there, or with Stop it stays alive, holding what it holds, until killed.
  int Run(const TOperation& Op, int Step, bool Stop = false) {
    Child = std::make_unique<TChild>([&, Step, Stop](int, int Out) {
      TDataSession S(GetEngine());
      S.SetPrivateDir(Private.Path());
      int Count = 0;
      TDataDirectory::ReplacementStep = [&] {
        if (++Count != Step) return;
        if (!Stop) _exit(kKilled);
        TChild::WriteLine(Out, "stopped");
        pause();
      };
      TDataDirectory F(&S, Dir.Path(), "Cases");
      TDataCursor* C = TDataCursor::Create(&F);
      C->SetTableName("Loans");
      C->Exclusive = true;
      Op(*C);
      TDataCursor::Destroy(C);
      return 0;
    });
    if (Stop) {
      EXPECT_TRUE(Child->Receive(60000)) << "the child never reached step " << Step;
      return kStopped;
    }
    const int Exit = Child->Wait(60000);
    Child.reset();
    return Exit;
  }
  TLoans Current() {
    TDataCursor* C = Closed("Loans");
    const TLoans Result = LoansOf(*C);
    TDataCursor::Destroy(C);
    return Result;
  }
  // The loans as a cursor of Into sees them; the table verifies clean. Slots tells the forms
  // apart: the rebuilt table has no free slots.
  TLoans Reopened(TDataDirectory& Into) {
    TDataCursor* C = CursorOn("Loans", false, &Into);
    C->Exclusive = true;
    TLoans Result;
    Slots = 0;
    try {
      C->Open();
      Slots = C->Table->GetPhysicalRecordCount();
      C->Close();
      Result = LoansOf(*C);
      EXPECT_TRUE(C->RepairTable(true)) << "the table does not verify clean";
    } catch (const std::exception& E) {
      ADD_FAILURE() << "the table does not open: " << E.what();
    }
    TDataCursor::Destroy(C);
    return Result;
  }

  // Kills Op before each file operation of its replacement in turn, on a fresh table each time;
  // then opens the table, in turns through a new folder object and through one that was open
  // all along. Answers the steps there were.
  int KillAtEveryStep(const TTableDefinition& Table, const TOperation& Op, bool KeepsBackup) {
    Reset(Table);
    const TLoans Before = Reopened(*Folder);
    EXPECT_EQ(Run(Op, 0), 0);
    const uint32_t OldSlots = Slots;
    const TLoans After = Reopened(*Folder);
    const uint32_t NewSlots = Slots;
    EXPECT_EQ(After.size(), Before.size());
    EXPECT_LT(NewSlots, OldSlots);
    const std::set<std::string> Done = Files();
    std::set<std::string> Allowed = {"Loans.dat", "Loans.idx", "Loans.blb"};
    if (KeepsBackup) Allowed.insert({"Loans.dbk", "Loans.ibk", "Loans.bbk"});
    for (const std::string& Name : Done) EXPECT_TRUE(Allowed.count(Name)) << Name;

    int Step = 1;
    for (;; ++Step) {
      SCOPED_TRACE("killed at step " + std::to_string(Step));
      Reset(Table);
      const std::set<std::string> Old = Files();
      const int Exit = Run(Op, Step);
      if (Exit == 0) break;
      EXPECT_EQ(Exit, kKilled);
      const bool Recorded = std::filesystem::exists(Dir / "loans.rpl");
      // Before the record stands only the old table counts; the built one is left as a kill
      // during the build leaves it.
      if (Step == 1) {
        EXPECT_FALSE(Recorded);
      }
      std::unique_ptr<TDataDirectory> Fresh = Step % 2 ? NewFolder() : nullptr;
      const TLoans Now = Reopened(Fresh ? *Fresh : *Folder);
      EXPECT_TRUE(Now == Before || Now == After) << "neither the old nor the new table";
      if (Step > 1) {
        EXPECT_EQ(Now, After) << "the record stood: the replacement goes forward";
        EXPECT_EQ(Slots, NewSlots);
      } else {
        EXPECT_EQ(Slots, OldSlots);
      }
      const std::set<std::string> Left = Files();
      if (Step > 1)
        for (const std::string& Name : Left) EXPECT_TRUE(Allowed.count(Name)) << Name;
      else
        for (const std::string& Name : Old) EXPECT_TRUE(Left.count(Name)) << Name;
      if (HasFailure()) break;
    }
    return Step - 1;
  }

  static TOperation Optimise(bool NoBackup) {
    return [NoBackup](TDataCursor& C) { C.OptimizeTable("ByAmount", NoBackup); };
  }
  static TOperation Alter(TTableDefinition T, bool NoBackup) {
    return [T, NoBackup](TDataCursor& C) mutable { C.AlterTable(T, NoBackup); };
  }

  TSharingTempFolder Private;
  std::unique_ptr<TChild> Child;
  uint32_t Slots = 0;
};

TEST_F(TableReplaceKillTest, AKillAtAnyStepLeavesTheWholeTableOldOrNew) {
  TTableDefinition Wider = KeepingCounters(LoanTable());
  Wider.Fields[3].Size = 30;  // NOTE
  struct TCase {
    const char* Name;
    TTableDefinition Table;
    TOperation Op;
    bool KeepsBackup;
  };
  const TCase Cases[] = {
      {"optimise", LoanTable(), Optimise(false), true},
      {"optimise without backup", LoanTable(), Optimise(true), false},
      {"optimise without a BLOB file", WithoutMemo(LoanTable(), true), Optimise(true), false},
      // Built in the session's private folder, the table moves beside the old one first.
      {"alter", LoanTable(), Alter(Wider, false), true},
      {"alter dropping the BLOB file", LoanTable(),
       Alter(KeepingCounters(WithoutMemo(LoanTable(), false)), true), false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const int Steps = KillAtEveryStep(Case.Table, Case.Op, Case.KeepsBackup);
    EXPECT_GE(Steps, 6) << "a record, the renames and its removal";
    if (HasFailure()) break;
  }
}

TEST_F(TableReplaceKillTest, ACompletionKilledAtAnyStepIsCompletedByTheNext) {
  const TOperation Op = Optimise(false);
  Reset(LoanTable());
  const TLoans Before = Current();
  int Step = 1;
  for (;; ++Step) {
    SCOPED_TRACE("completion killed at step " + std::to_string(Step));
    Reset(LoanTable());
    // Killed with the data file aside and nothing moved in yet.
    ASSERT_EQ(Run(Op, 4), kKilled);
    ASSERT_FALSE(std::filesystem::exists(Dir / "Loans.dat"));
    const int Exit = Run([](TDataCursor& C) { C.Open(); }, Step);
    EXPECT_TRUE(Exit == 0 || Exit == kKilled) << Exit;
    EXPECT_EQ(Reopened(*NewFolder()), Before);
    EXPECT_TRUE(std::filesystem::exists(Dir / "Loans.dbk"));
    EXPECT_FALSE(std::filesystem::exists(Dir / "loans.rpl"));
    if (Exit == 0 || HasFailure()) break;
  }
  EXPECT_GE(Step, 5) << "the BLOB file set aside, three renames in, the record removed";
}

TEST_F(TableReplaceKillTest, AReplacementUnderWayIsLeftToItsProcess) {
  Reset(LoanTable());
  const TLoans Before = Current();
  // Stopped with the old files aside: the table is in use, not missing.
  Run(Optimise(false), 4, true);
  ASSERT_FALSE(std::filesystem::exists(Dir / "Loans.dat"));
  EXPECT_TRUE(Folder->TableExists("Loans", false, false));
  TDataCursor* C = Closed("Loans");
  EXPECT_EQ(ErrorCodeOf([&] { C->Open(); }), PELDAN_OSEACCES);
  EXPECT_EQ(ErrorCodeOf([&] { C->DeleteTable(); }), PELDAN_OSEACCES);
  {
    // A folder opened meanwhile leaves it alone too.
    auto Other = NewFolder();
    EXPECT_FALSE(std::filesystem::exists(Dir / "Loans.dat"));
    EXPECT_TRUE(Other->ReplacementPending("Loans"));
  }
  Child.reset();  // killed
  EXPECT_EQ(LoansOf(*C), Before);
  EXPECT_FALSE(Folder->ReplacementPending("Loans"));
  TDataCursor::Destroy(C);
}

TEST_F(TableReplaceKillTest, ARecordNotWrittenWholeIsDroppedAndMovesNothing) {
  Reset(LoanTable());
  const TLoans Before = Current();
  // The record as a replacement writes it: the child dies right after.
  ASSERT_EQ(Run(Optimise(true), 2), kKilled);
  const std::string Whole = FileBytes(Dir / "loans.rpl");
  ASSERT_FALSE(Whole.empty());
  // The same record with the built table's name leading out of the folder, its check
  // value made again.
  std::vector<std::string> Lines;
  for (size_t From = 0; From < Whole.size();) {
    const size_t End = Whole.find('\n', From);
    Lines.push_back(Whole.substr(From, End - From));
    From = End + 1;
  }
  ASSERT_EQ(Lines.size(), 6u);
  Lines[2] = "../" + Lines[2];
  std::string OtherFolder;
  for (size_t I = 0; I < 5; ++I) OtherFolder += Lines[I] + "\n";
  uint32_t Hash = 2166136261u;
  for (const char Ch : OtherFolder) Hash = (Hash ^ uint8_t(Ch)) * 16777619u;
  OtherFolder += std::to_string(Hash) + "\n";
  const std::vector<std::pair<const char*, std::string>> Records = {
      {"empty", ""},
      {"cut short", Whole.substr(0, Whole.size() - 3)},
      {"a byte changed", std::string(Whole).replace(Whole.size() / 2, 1, "#")},
      {"a name outside the folder", OtherFolder},
  };
  for (const auto& [Name, Text] : Records) {
    SCOPED_TRACE(Name);
    std::ofstream(Dir / "loans.rpl", std::ios::binary | std::ios::trunc) << Text;
    EXPECT_EQ(Reopened(*NewFolder()), Before);
    EXPECT_FALSE(std::filesystem::exists(Dir / "loans.rpl"));
    EXPECT_FALSE(std::filesystem::exists(Dir / "Loans.dbk"));
  }
}

TEST_F(TableReplaceKillTest, AFailedPutBackLeavesTheReplacementToTheNextOpen) {
  Reset(LoanTable());
  const TLoans Before = Current();
  TDataCursor* C = Closed("Loans");
  {
    testing_faults::TFaultyFiles Faults;
    // Three renames set the old files aside; the first to bring one back fails.
    Faults.Plan.FailRenameAt = 4;
    TDataCursor::BeforeTableReplace = [] { throw EDatabaseError("the disk went away"); };
    EXPECT_THROW(C->OptimizeTable("ByNote", false), EDatabaseError);
    TDataCursor::BeforeTableReplace = nullptr;
    EXPECT_EQ(Faults.Plan.Failures, 1);
  }
  EXPECT_TRUE(Folder->ReplacementPending("Loans"));
  EXPECT_EQ(LoansOf(*C), Before);
  EXPECT_FALSE(Folder->ReplacementPending("Loans"));
  EXPECT_EQ(Files(), (std::set<std::string>{"Loans.dat", "Loans.idx", "Loans.blb", "Loans.dbk",
                                            "Loans.ibk", "Loans.bbk"}));
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
