// The case store on the two case tables: what goes in comes back, new and copied cases take the
// next free number, a failing write leaves every case as it was, and two processes adding at
// once never share a number.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "app/tests/CaseTables.h"
#include "engine/components/Field.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/tests/LockForwardingMirror.h"

namespace tessary {
namespace {

using test::CaseTablesTest;
using test::MakeCase;

TEST_F(CaseTablesTest, ASavedCaseLoadsBackAndASecondSaveReplacesItsRows) {
  TStoredCase c = MakeCase(4, 3);
  c.Header.Name = std::string(20, 'x') + "あいうえおかきくけこ";  // 40 bytes in CP932
  c.Header.StartDay = 0;                                          // no start date
  c.Header.KeisanKind = -1;                                       // no method chosen
  Store().SaveCase(c);
  EXPECT_EQ(Store().LoadCase(CaseCode, 4), c);
  EXPECT_FALSE(Store().LoadCase(CaseCode, 5));
  EXPECT_FALSE(Store().LoadCase(1, 4));

  c.Header.Biko = "和解済";
  c.Rows = {{0, 40000, 0, 1234, 18.0}};
  Store().SaveCase(c);
  EXPECT_EQ(Store().LoadCase(CaseCode, 4), c);
  const auto list = Store().ListCases(CaseCode);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].RowCount, 1);
  EXPECT_EQ(list[0].Header, c.Header);
}

TEST_F(CaseTablesTest, NewAndCopiedCasesTakeTheNextNumberAfterTheHighest) {
  TStoredCase first = MakeCase(99, 2);
  Store().AddCase(first);
  EXPECT_EQ(first.Header.Seq, 0) << "an empty table starts at 0";
  for (int seq = 1; seq < 8; ++seq) Store().SaveCase(MakeCase(seq, seq));

  TStoredCase added = MakeCase(3, 1);  // the record's number is not used
  Store().AddCase(added);
  EXPECT_EQ(added.Header.Seq, 8);
  EXPECT_EQ(Store().LoadCase(CaseCode, 3), MakeCase(3, 3)) << "case 3 untouched";

  // A debtor name that fills its 40 bytes keeps them; the suffix is lost.
  TStoredCase full = MakeCase(3, 3);
  full.Header.Name = std::string(40, 'N');
  Store().SaveCase(full);
  ASSERT_EQ(Store().CopyCase(CaseCode, 3), 9);
  TStoredCase copy = *Store().LoadCase(CaseCode, 9);
  EXPECT_EQ(copy.Header.Name, std::string(40, 'N'));
  EXPECT_EQ(copy.Header.GyosyaName, "債権者3(コピー)");
  TStoredCase expected = full;
  expected.Header.Seq = 9;
  expected.Header.GyosyaName = copy.Header.GyosyaName;
  EXPECT_EQ(copy, expected);

  // A case that is gone is not copied, and nothing is written.
  EXPECT_TRUE(Store().DeleteCase(CaseCode, 5));
  EXPECT_EQ(Store().CopyCase(CaseCode, 5), std::nullopt);
  EXPECT_EQ(Store().ListCases(CaseCode).size(), 9u);

  // Case numbers are 16-bit: after 32,767 there is none.
  Store().SaveCase(MakeCase(kMaxCaseNumber, 0));
  for (auto call : {+[](TTableCaseStore& s) {
                      TStoredCase c = MakeCase(0, 1);
                      s.AddCase(c);
                    },
                    +[](TTableCaseStore& s) { s.CopyCase(CaseCode, 3); }}) {
    try {
      call(Store());
      ADD_FAILURE() << "no number is left";
    } catch (const ECaseStoreError& e) {
      EXPECT_STREQ(e.what(), kCaseLimitMessage);
    }
  }
  EXPECT_EQ(Store().ListCases(CaseCode).size(), 10u);
}

TEST_F(CaseTablesTest, TheListShowsEachCaseOfTheCodeInKeyOrderWithItsRowCount) {
  for (int seq : {12, 3, 7}) Store().SaveCase(MakeCase(seq, seq));
  TStoredCase big = MakeCase(20, 1234);
  Store().SaveCase(big);
  TStoredCase other = MakeCase(1, 2);
  other.Header.Code = 1;
  Store().SaveCase(other);

  const auto list = Store().ListCases(CaseCode);
  ASSERT_EQ(list.size(), 4u);
  const int expected[][2] = {{3, 3}, {7, 7}, {12, 12}, {20, 1234}};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].Header.Seq, expected[i][0]);
    EXPECT_EQ(list[i].RowCount, expected[i][1]);
  }

  // Deleting takes the header and all rows of that case only.
  EXPECT_TRUE(Store().DeleteCase(CaseCode, 7));
  EXPECT_FALSE(Store().DeleteCase(CaseCode, 7));
  EXPECT_FALSE(Store().LoadCase(CaseCode, 7));
  EXPECT_EQ(Store().ListCases(CaseCode).size(), 3u);
  EXPECT_EQ(Store().LoadCase(1, 1), other);
  EXPECT_EQ(Store().LoadCase(CaseCode, 20)->Rows.size(), 1234u);
  tables->rows.Open();
  EXPECT_EQ(tables->rows.RecordCount(), 3 + 12 + 1234 + 2);
  tables->rows.Close();
}

// A write that fails half-way is rolled back: the header, the rows and the free numbers are as
// before, and the tables are closed again.
TEST_F(CaseTablesTest, AWriteThatFailsHalfWayLeavesEveryCaseAsItWas) {
  const TStoredCase before = MakeCase(2, 4);
  Store().SaveCase(before);
  int posts = 0;
  const struct {
    const char* where;
    std::function<void()> arm;
  } failures[] = {
      {"after the header row",
       [&] { tables->cases.AfterPost = [](peldan::TDataSet&) { throw std::runtime_error("x"); }; }},
      {"at the second row",
       [&] {
         posts = 0;
         tables->rows.BeforePost = [&](peldan::TDataSet&) {
           if (++posts == 2) throw std::runtime_error("x");
         };
       }},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.where);
    TStoredCase changed = MakeCase(2, 6);
    changed.Header.Name = "変更後";
    f.arm();
    EXPECT_THROW(Store().SaveCase(changed), std::runtime_error);
    TStoredCase added = MakeCase(0, 3);
    f.arm();
    EXPECT_THROW(Store().AddCase(added), std::runtime_error);
    f.arm();
    EXPECT_THROW(Store().CopyCase(CaseCode, 2), std::runtime_error);
    tables->cases.AfterPost = nullptr;
    tables->rows.BeforePost = nullptr;
    EXPECT_FALSE(tables->cases.Active());
    EXPECT_FALSE(tables->database.InTransaction());
    EXPECT_EQ(Store().LoadCase(CaseCode, 2), before);
    EXPECT_EQ(Store().ListCases(CaseCode).size(), 1u);
  }
  TStoredCase added = MakeCase(0, 1);
  Store().AddCase(added);
  EXPECT_EQ(added.Header.Seq, 3) << "the failed adds took no number";

  // A text the code page cannot hold names its field and writes nothing.
  TStoredCase emoji = before;
  emoji.Header.GyosyaName = "\xF0\x9F\x98\x80";
  emoji.Rows.clear();
  try {
    Store().SaveCase(emoji);
    FAIL() << "the text must be refused";
  } catch (const ECaseStoreError& e) {
    EXPECT_STREQ(e.what(), "【債権者名】に使用できない文字が含まれています。");
  }
  EXPECT_EQ(Store().LoadCase(CaseCode, 2), before);
}

// A checked write goes ahead only over the case as it was loaded; otherwise it writes nothing and
// hands back what is stored now, on the tables and in memory alike.
TEST_F(CaseTablesTest, ACheckedWriteGoesAheadOnlyOverTheCaseAsLoaded) {
  TMemoryCaseStore memory;
  for (ICaseStore* store :
       {static_cast<ICaseStore*>(&Store()), static_cast<ICaseStore*>(&memory)}) {
    const TStoredCase loaded = MakeCase(2, 3);
    store->SaveCase(loaded);
    TStoredCase mine = loaded;
    mine.Header.Biko = "mine";
    TStoredCase theirs = loaded;
    theirs.Rows.pop_back();

    TStoredCase seen = loaded;
    EXPECT_EQ(store->SaveCaseIfUnchanged(mine, seen), TCaseCheck::Unchanged);
    EXPECT_EQ(store->LoadCase(CaseCode, 2), mine);

    store->SaveCase(theirs);  // another machine
    seen = mine;
    EXPECT_EQ(store->SaveCaseIfUnchanged(mine, seen), TCaseCheck::Changed);
    EXPECT_EQ(store->LoadCase(CaseCode, 2), theirs);
    EXPECT_EQ(seen, theirs) << "what is stored now";
    EXPECT_EQ(store->DeleteCaseIfUnchanged(mine), TCaseCheck::Changed);
    EXPECT_EQ(store->DeleteCaseIfUnchanged(seen), TCaseCheck::Unchanged);
    EXPECT_FALSE(store->LoadCase(CaseCode, 2));

    seen = theirs;
    EXPECT_EQ(store->SaveCaseIfUnchanged(mine, seen), TCaseCheck::Deleted);
    EXPECT_EQ(store->DeleteCaseIfUnchanged(seen), TCaseCheck::Deleted);
    EXPECT_FALSE(store->LoadCase(CaseCode, 2)) << "never brought back";
  }
}

// Adds cases from a fresh component layer once the go pipe closes; the numbers taken as bits,
// or a negative value on failure.
int AddCasesInChild(const std::string& folder, int goFd, int process, int count) {
  try {
    peldan::ShutdownComponentLayer();
    peldan::InitComponentLayer();
    test::TCaseTables mine(folder);
    char c;
    if (read(goFd, &c, 1) != 0) return -1;
    int numbers = 0;
    for (int i = 0; i < count; ++i) {
      TStoredCase added = MakeCase(0, 5);
      added.Header.Name = "process " + std::to_string(process);
      mine.store.AddCase(added);
      numbers |= 1 << added.Header.Seq;
    }
    return numbers;
  } catch (...) {
    return -2;
  }
}

// Two processes add cases at the same moment: every case gets a number of its own and is
// stored whole.
TEST_F(CaseTablesTest, TwoProcessesAddingAtOnceNeverShareANumber) {
  constexpr int kPerProcess = 6;
  const std::string folder = dir.Path();
  tables.reset();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pids[2];
  int reports[2][2];
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(pipe(reports[p]), 0);
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      close(go[1]);
      const int r = AddCasesInChild(folder, go[0], p, kPerProcess);
      (void)!write(reports[p][1], &r, sizeof r);
      _exit(0);
    }
    close(reports[p][1]);
  }
  close(go[0]);
  close(go[1]);  // both start now
  int all = 0;
  for (int p = 0; p < 2; ++p) {
    int r = -3;
    EXPECT_EQ(read(reports[p][0], &r, sizeof r), ssize_t(sizeof r));
    close(reports[p][0]);
    int status = 0;
    waitpid(pids[p], &status, 0);
    ASSERT_GE(r, 0) << "process " << p;
    EXPECT_EQ(all & r, 0) << "a number was given twice";
    all |= r;
  }
  EXPECT_EQ(all, (1 << (2 * kPerProcess)) - 1);

  tables = std::make_unique<test::TCaseTables>(folder);
  const auto list = Store().ListCases(CaseCode);
  ASSERT_EQ(list.size(), size_t(2 * kPerProcess));
  for (const auto& e : list) {
    EXPECT_EQ(e.RowCount, 5) << e.Header.Seq;
    EXPECT_EQ(Store().LoadCase(CaseCode, e.Header.Seq)->Rows, MakeCase(0, 5).Rows);
  }
}

// What a failed save tells the user beside the engine's own text: a lock another computer
// holds, a folder or file not found, and the system's other failures on the folder's files and
// locks (a dead handle, a share gone, a failed lock call), which are no other computer's doing.
TEST_F(CaseTablesTest, AFailureReasonTellsAConnectionFailureFromAnotherComputersLock) {
  const std::string Busy = "他のパソコンがデータベースを使用中です。";
  const std::string Unreachable =
      "データベースフォルダに接続できません（サーバーとの通信が切れた可能性があります）。";
  const struct {
    uint16_t code;
    std::string meaning;
  } Cases[] = {
      {peldan::PELDAN_READLOCK, Busy},
      {peldan::PELDAN_TRANSLOCK, Busy},
      {peldan::PELDAN_OSUNKNOWN, Unreachable},
      {peldan::PELDAN_OSEBADF, Unreachable},
      {peldan::PELDAN_OSENODEV, Unreachable},
      {peldan::PELDAN_OSENOENT,
       "ファイルまたはフォルダが見つかりません（サーバーとの通信が切れた可能性があります）。"},
      {peldan::PELDAN_OSENOMEM, ""},
  };
  for (const auto& c : Cases) {
    peldan::TEngineErrorContext context;
    context.ErrorCode = c.code;
    context.Table = "SinseiT13";
    const peldan::EPELDANEngineError e(context, peldan::FormatEngineErrorMessage(c.code, context));
    EXPECT_EQ(Store().FailureReason(e),
              c.meaning.empty() ? std::string(e.what()) : c.meaning + "\r\n" + e.what())
        << c.code;
  }
}

// The database folder on a share that drops while the program runs: the save fails at once
// and its reason says the connection may be gone, never that another computer is using the
// database; once the share is back the next save goes through.
TEST_F(CaseTablesTest, ASaveOnADroppedShareSaysTheFolderCannotBeReached) {
  tables.reset();
  const std::string source = dir / "server", mount = dir / "share";
  ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
  peldan::ostest::TRemountableMirror share(source, mount);
  if (!share.Mount()) GTEST_SKIP() << "no lock-forwarding mirror: " << share.Why();
  {
    test::TCaseTables onShare(mount + "/");
    onShare.Create();
    TStoredCase c = MakeCase(0, 3);
    onShare.store.AddCase(c);

    share.Drop();
    const auto start = std::chrono::steady_clock::now();
    c.Header.Name = "債務者0改";
    std::string reason;
    try {
      onShare.store.SaveCase(c);
    } catch (const std::exception& e) {
      reason = onShare.store.FailureReason(e);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(reason.find("サーバーとの通信が切れた可能性があります"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("他のパソコン"), std::string::npos) << reason;

    ASSERT_TRUE(share.Mount()) << share.Why();
    onShare.store.SaveCase(c);
    EXPECT_EQ(onShare.store.LoadCase(CaseCode, 0), c);
  }
}

}  // namespace
}  // namespace tessary
