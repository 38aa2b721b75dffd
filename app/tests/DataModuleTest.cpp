/*
 * Runs the program's start-up on a temporary folder, often several times in one test, and checks
 * which database folder it picks, whether the machine becomes server or LAN client, and what it
 * leaves in files, settings and tables. The tests prepare env (folder reach, sleeps, random
 * numbers, hooks) and the queued message answers before Create(), then inspect the recorded
 * sleeps, the messages and the module. A later start sees what the earlier one left on disk, so
 * the order of the steps within a test matters. Kills and simultaneous set-ups are tried in forked
 * processes.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <csignal>

#include "app/ApplicationTables.h"
#include "app/tests/StartupFixture.h"
#include "engine/components/Field.h"
#include "engine/components/PELDANTable.h"

namespace tessary::test {
namespace {

using peldan::TPELDANTable;
using peldan::TVariant;

const QString kDriveText = QString::fromUtf8(kDriveMessage);

// Opcfg's rows as (bits, address, port).
struct TOpcfgRow {
  int Bits;
  std::string Address;
  int Port;
};

// Reads the whole table and closes it again, so that no open table is left for the next start. The
// number of rows matters as much as their content: the folder must hold exactly one.
std::vector<TOpcfgRow> OpcfgRows(TDataModule1& M) {
  std::vector<TOpcfgRow> Rows;
  M.Opcfg->Open();
  for (M.Opcfg->First(); !M.Opcfg->Eof(); M.Opcfg->Next())
    Rows.push_back({M.Opcfg->FieldByName("HENSAIHOUHOU_TAB")->AsInteger(),
                    M.Opcfg->FieldByName("PROXY_ADDRESS")->AsString(),
                    M.Opcfg->FieldByName("PROXY_PORT")->AsInteger()});
  M.Opcfg->Close();
  return Rows;
}

// Only the last whole component named "tessary" marks the install folder: neither a folder
// that merely starts with it nor one higher up.
TEST_F(StartupTest, DefaultDirIsTheFolderAboveTheLastTessaryComponent) {
  UseApp(root + QStringLiteral("tessary-build/Tessary/korv/tessary/"));
  ASSERT_TRUE(Create());
  // Only the last component is cut off. Stopping at the earlier "Tessary" would have given root +
  // "tessary-build/".
  EXPECT_EQ(Program().ReadString(QStringLiteral("CONST"), QStringLiteral("DefaultDir"), QString()),
            root + QStringLiteral("tessary-build/Tessary/korv/"));
}

TEST_F(StartupTest, FreshStartMakesTheLocalFolderTablesAndTheSharedRow) {
  // There is no shared row yet, so the first start builds it from these settings.
  SetSetting("SEIREKI", QStringLiteral("YES"));
  SetSetting("UPDATEKANRI", QStringLiteral("YES"));
  SetSetting("PROXY", QStringLiteral("NO"));
  ASSERT_TRUE(Create());
  EXPECT_TRUE(messages.Shown().empty());

  EXPECT_EQ(AppDir, app);
  EXPECT_EQ(DBDir, app + QStringLiteral("TessaryDB/"));
  EXPECT_FALSE(IsLanClient);
  EXPECT_EQ(Program().ReadString(QStringLiteral("CONST"), QStringLiteral("DBPath"), QString()),
            DBDir);
  EXPECT_EQ(Program().ReadString(QStringLiteral("CONST"), QStringLiteral("DefaultDir"), QString()),
            root + QStringLiteral("korv/"));
  // Four tables with a data and an index file each; later tests only check the count of 8.
  EXPECT_EQ(TableFiles(DBDir),
            QStringList({"CSConM.dat", "CSConM.idx", "Opcfg.dat", "Opcfg.idx", "SinseiT13.dat",
                         "SinseiT13.idx", "SinseiT32.dat", "SinseiT32.idx"}));
  EXPECT_EQ(DBPathIni(), DBDir);
  // The set-up lock exists only while the tables are being made.
  EXPECT_FALSE(QFile::exists(DBDir + QStringLiteral("DBCreate.ini")));
  EXPECT_EQ(VersionConst("CSKubun"), 1);
  EXPECT_TRUE(env.sleeps.empty());

  auto Rows = OpcfgRows(*module);
  ASSERT_EQ(Rows.size(), 1u);
  // 0x80 for SEIREKI plus 0x400 for UPDATEKANRI; PROXY is NO, so 0x800 stays clear.
  EXPECT_EQ(Rows[0].Bits, 0x480);
  EXPECT_EQ(Rows[0].Port, 80);

  // The next start finds everything in place: the shared row now wins over the registry.
  SetSetting("SEIREKI", QStringLiteral("NO"));
  ASSERT_TRUE(Create());
  EXPECT_EQ(Setting("SEIREKI"), QStringLiteral("YES"));
  // A second start must find the row and not add another.
  EXPECT_EQ(OpcfgRows(*module).size(), 1u);
}

TEST_F(StartupTest, ProgramOutsideAKorvFolderEndsBeforeTouchingAnything) {
  UseApp(root + QStringLiteral("other/tessary/"));
  EXPECT_FALSE(Create());
  ASSERT_EQ(messages.Shown().size(), 1u);
  EXPECT_EQ(messages.LastText(), QString::fromUtf8(kNotInKorvMessage));
  EXPECT_EQ(messages.Shown()[0].icon, TMsgIcon::Error);
  // The refusal has to come before the database folder or DBPath.ini is made.
  EXPECT_FALSE(QFileInfo::exists(app + QStringLiteral("TessaryDB")));
  EXPECT_FALSE(QFileInfo::exists(app + QStringLiteral("DBPath.ini")));

  // An explicit folder does not need the korv folder.
  SetDBPathIni(root + QStringLiteral("shared/db/"));
  EXPECT_TRUE(Create());
  EXPECT_EQ(DBDir, root + QStringLiteral("shared/db/"));
  EXPECT_EQ(TableFiles(DBDir).size(), 8u);
}

TEST_F(StartupTest, SetupLockOfThisMachineGoesAtOnceAnotherMachineIsWaitedFor) {
  const QString Db = app + QStringLiteral("TessaryDB/");
  // A lock that carries this computer's own name is a leftover of an earlier start here, so it is
  // removed without a single wait.
  WriteLock(Db, env.computerName);
  ASSERT_TRUE(Create());
  EXPECT_TRUE(env.sleeps.empty());
  EXPECT_FALSE(QFile::exists(Db + QStringLiteral("DBCreate.ini")));

  // Another machine that finishes during the third wait.
  WriteLock(Db, QStringLiteral("OTHERPC"));
  // Count is the number of waits so far, so the lock disappears during the third and exactly three
  // are recorded.
  env.onSleep = [&](int Count) {
    if (Count == 3) QFile::remove(Db + QStringLiteral("DBCreate.ini"));
  };
  ASSERT_TRUE(Create());
  EXPECT_EQ(env.sleeps, std::vector<int>(3, 3000));
  EXPECT_TRUE(messages.Shown().empty());

  // One that never finishes.
  env.sleeps.clear();
  // The old hook would remove the lock at the third wait once more.
  env.onSleep = nullptr;
  WriteLock(Db, QStringLiteral("OTHERPC"));
  const QByteArray Before = [&] {
    QFile F(Db + QStringLiteral("DBCreate.ini"));
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
  }();
  EXPECT_FALSE(Create());
  // The start gives up after 21 waits of 3000, 63000 in all.
  EXPECT_EQ(env.sleeps, std::vector<int>(21, 3000));
  ASSERT_EQ(messages.Shown().size(), 1u);
  EXPECT_EQ(messages.LastText(), QString::fromUtf8(kSetupLockMessage));
  EXPECT_EQ(messages.Shown()[0].icon, TMsgIcon::Warning);
  QFile F(Db + QStringLiteral("DBCreate.ini"));
  ASSERT_TRUE(F.open(QIODevice::ReadOnly));
  // The other machine's lock stays byte for byte, since giving up does not mean that the other
  // set-up has ended.
  EXPECT_EQ(F.readAll(), Before);
}

class LanStartupTest : public StartupTest {
 protected:
  // A folder set up once by a standalone start, then seen as a network folder.
  void SetUpNetworkFolder() {
    shared = root + QStringLiteral("share/TessaryDB/");
    SetDBPathIni(shared);
    // This start runs before the folder is reported as a network one, so it creates the tables
    // there. Setting the reach first would lead into the search for a server instead.
    ASSERT_TRUE(Create());
    env.reach[shared] = TFolderReach::Network;
    messages.Clear();
  }
  // Needs the module of an earlier start. CS_KUBUN is false for the server and true for a LAN
  // client, the reverse of the CSKubun setting, where 1 is the server and 0 a client.
  void AddMachine(int32_t Code, bool LanClient) {
    TDataModule1& M = *module;
    M.CSConM->Open();
    M.CSConM->Append();
    M.CSConM->FieldByName("VER")->SetAsInteger(MajorVersion);
    M.CSConM->FieldByName("CODE")->SetAsInteger(Code);
    M.CSConM->FieldByName("CS_KUBUN")->SetAsBoolean(LanClient);
    M.CSConM->Post();
    M.CSConM->Close();
  }
  QString shared;
};

TEST_F(LanStartupTest, ANetworkFolderWithItsServerMakesThisMachineALanClient) {
  SetUpNetworkFolder();
  AddMachine(777, false);
  WriteLock(shared, QStringLiteral("OTHERPC"));
  // The lock goes during the first wait, hence the single sleep expected below.
  env.onSleep = [&](int) { QFile::remove(shared + QStringLiteral("DBCreate.ini")); };
  ASSERT_TRUE(Create());
  EXPECT_TRUE(IsLanClient);
  EXPECT_EQ(VersionConst("CSKubun"), 0);
  EXPECT_EQ(env.sleeps.size(), 1u) << "a LAN client waits for the set-up lock too";
  EXPECT_FALSE(QFile::exists(shared + QStringLiteral("DBCreate.ini")));
  EXPECT_TRUE(messages.Shown().empty());

  // This machine's own row as the server's keeps it the server.
  AddMachine(module->MachineCode(), false);
  ASSERT_TRUE(Create());
  // Row 777 still names another server; this machine's own row takes precedence over it.
  EXPECT_FALSE(IsLanClient);
  EXPECT_EQ(VersionConst("CSKubun"), 1);
}

TEST_F(LanStartupTest, WithoutAServerRowTheUserChoosesToEndOrToBecomeTheServer) {
  SetUpNetworkFolder();
  AddMachine(777, true);  // another LAN client
  // Both rows now say LAN client, so the folder has no server and the start has to ask.
  AddMachine(module->MachineCode(), true);

  // Yes ends the start with the machine still recorded as a client; No makes it the server.
  messages.Answer(TMsgResult::Yes);
  EXPECT_FALSE(Create());
  ASSERT_EQ(messages.Shown().size(), 1u);
  EXPECT_EQ(messages.Shown()[0].text, QString::fromUtf8(kServerNotFoundQuestion));
  EXPECT_EQ(messages.Shown()[0].buttons, TMsgButtons::YesNo);
  EXPECT_EQ(VersionConst("CSKubun"), 0);

  messages.Clear();
  messages.Answer(TMsgResult::No);
  // Without these files, their return below proves that taking over also ran the table set-up, not
  // just the change of role.
  QFile::remove(shared + QStringLiteral("Opcfg.dat"));
  QFile::remove(shared + QStringLiteral("Opcfg.idx"));
  ASSERT_TRUE(Create());
  EXPECT_FALSE(IsLanClient);
  EXPECT_EQ(VersionConst("CSKubun"), 1);
  EXPECT_TRUE(QFile::exists(shared + QStringLiteral("Opcfg.dat"))) << "the set-up ran";
  // The existing row, entered above as a LAN client, is changed to the server's.
  EXPECT_EQ(module->RowsOfVersion(MajorVersion)[1].CS_KUBUN, false) << "own row is the server";

  // From now on it is the folder's server without asking.
  messages.Clear();
  ASSERT_TRUE(Create());
  EXPECT_FALSE(IsLanClient);
  EXPECT_TRUE(messages.Shown().empty());
}

TEST_F(LanStartupTest, AnEmptyNetworkFolderCanBeTakenOverButAMissingOneIsNeverSetUp) {
  shared = root + QStringLiteral("share/TessaryDB/");
  SetDBPathIni(shared);
  env.reach[shared] = TFolderReach::Network;

  // A missing network folder is an error, not a reason to create it: the start must not make up an
  // empty database in its place.
  EXPECT_THROW(Create(), std::exception) << "a folder that is not there has no tables to read";
  EXPECT_FALSE(QFileInfo::exists(shared));
  EXPECT_TRUE(messages.Shown().empty());

  // Once the folder exists it merely lacks a server row, so the question is asked and No sets up
  // all the tables.
  QDir().mkpath(shared);
  messages.Answer(TMsgResult::No);
  ASSERT_TRUE(Create());
  EXPECT_EQ(messages.LastText(), QString::fromUtf8(kServerNotFoundQuestion));
  EXPECT_FALSE(IsLanClient);
  EXPECT_EQ(VersionConst("CSKubun"), 1);
  EXPECT_EQ(TableFiles(shared).size(), 8u);
}

TEST_F(StartupTest, AMissingExplicitFolderAsksAndRunsLocallyOnYes) {
  const QString Gone = root + QStringLiteral("mnt/server/TessaryDB/");
  SetDBPathIni(Gone);
  // Unreachable, unlike Network, leads to the question whether to work locally.
  env.reach[Gone] = TFolderReach::Unreachable;

  // Cancel ends the start; Yes, further down, continues with the folder beside the program.
  messages.Answer(TMsgResult::Cancel);
  EXPECT_FALSE(Create());
  EXPECT_EQ(messages.LastText(), kDriveText);
  EXPECT_EQ(messages.Shown()[0].icon, TMsgIcon::Error);
  EXPECT_EQ(messages.Shown()[0].buttons, TMsgButtons::YesCancel);
  EXPECT_FALSE(QFileInfo::exists(Gone));

  messages.Answer(TMsgResult::Yes);
  ASSERT_TRUE(Create());
  EXPECT_EQ(DBDir, app + QStringLiteral("TessaryDB/"));
  EXPECT_EQ(TableFiles(DBDir).size(), 8u);
  // The local folder is used for this run only, so DBPath.ini keeps the configured path.
  EXPECT_EQ(DBPathIni(), Gone) << "the next start asks again";
  EXPECT_FALSE(QFileInfo::exists(Gone));
}

TEST_F(StartupTest, TheRealProbeTellsAMissingShareFromALocalFolder) {
  TStartupEnvironment Real;
  const QString Here = root + QStringLiteral("here/");
  QDir().mkpath(Here);
  EXPECT_EQ(Real.ProbeFolder(Here, true), TFolderReach::Local);
  EXPECT_EQ(Real.ProbeFolder(Here + QStringLiteral("new/"), true), TFolderReach::Local)
      << "the parent exists: the folder is made";
  // Here the parent a/ is missing too. With true that counts as unreachable; with false the same
  // path is still local.
  EXPECT_EQ(Real.ProbeFolder(Here + QStringLiteral("a/b/"), true), TFolderReach::Unreachable);
  EXPECT_EQ(Real.ProbeFolder(Here + QStringLiteral("a/b/"), false), TFolderReach::Local);
}

TEST_F(StartupTest, MachineCodeIsMadeOnceNonZeroAnd31Bit) {
  // Only the low 31 bits count: 0 and 0x80000000 both give 0 and are drawn again, and 0xFFFFFFFF
  // gives 0x7FFFFFFF, which stays positive in a signed 32-bit integer.
  env.randoms = {0u, 0x80000000u, 0xFFFFFFFFu};
  TDataModule1& M = Module();
  EXPECT_EQ(M.MachineCode(), 0x7FFFFFFF) << "zero patterns are drawn again";
  // A different number is on offer, so an unchanged code shows that the stored one is used.
  env.randoms = {5u};
  EXPECT_EQ(M.MachineCode(), 0x7FFFFFFF);
  EXPECT_EQ(VersionConst("MachineCode"), 0x7FFFFFFF);
}

// ---- the case table's upgrade

class UpgradeTest : public StartupTest {
 protected:
  // An old case table without CHECKBOX, holding three cases.
  void MakeOldCaseTable() {
    db = app + QStringLiteral("TessaryDB/");
    QDir().mkpath(db);
    TDataModule1& M = Module();
    // Points the module at the folder without a start-up, which would create the current tables.
    M.SetDatabaseFolder(db, false);
    TPELDANTable& T = *M.SinseiT13;
    T.SetTableName("SinseiT13.dat");
    DefineSinseiT13(T);
    // Relies on DefineSinseiT13 adding CHECKBOX last; 15 fields remain.
    T.FieldDefs().Delete(T.FieldDefs().Count() - 1);
    CreateApplicationTable(T);
    T.Open();
    for (int Seq = 0; Seq < 3; ++Seq) {
      T.Append();
      T.FieldByName("CODE")->SetAsInteger(9999);
      T.FieldByName("SEQ")->SetAsInteger(Seq);
      T.FieldByName("NAME")->SetAsString("債務者" + std::to_string(Seq));
      T.FieldByName("RIRITSU")->SetAsFloat(29.2);
      T.FieldByName("START_KARI")->SetAsInteger(100000 * (Seq + 1));
      T.FieldByName("START_DAY")->SetAsDateTime(40000 + Seq);
      T.FieldByName("SYONITI_UMU")->SetAsBoolean(Seq == 1);
      T.Post();
    }
    T.Close();
    // The module is released so that the following start, or a forked child, opens the old table
    // afresh.
    module.reset();
  }

  void ExpectUpgradedCases() {
    TPELDANTable& T = *module->SinseiT13;
    T.Open();
    // The 15 old fields plus CHECKBOX.
    EXPECT_EQ(T.FieldCount(), 16);
    EXPECT_EQ(T.RecordCount(), 3);
    int Seq = 0;
    for (T.First(); !T.Eof(); T.Next(), ++Seq) {
      EXPECT_EQ(T.FieldByName("SEQ")->AsInteger(), Seq);
      EXPECT_EQ(T.FieldByName("NAME")->AsString(), "債務者" + std::to_string(Seq));
      EXPECT_DOUBLE_EQ(T.FieldByName("RIRITSU")->AsFloat(), 29.2);
      EXPECT_EQ(T.FieldByName("START_KARI")->AsInteger(), 100000 * (Seq + 1));
      EXPECT_EQ(T.FieldByName("START_DAY")->AsDateTime(), 40000 + Seq);
      EXPECT_EQ(T.FieldByName("SYONITI_UMU")->AsBoolean(), Seq == 1);
      EXPECT_EQ(T.FieldByName("CHECKBOX")->AsInteger(), 0);
      // BIKO was never filled in, so the copy must keep it null and not turn it into an empty
      // text.
      EXPECT_TRUE(T.FieldByName("BIKO")->IsNull());
    }
    T.Close();
    // The upgrade works through a copy under this name; nothing of it may remain once it has taken
    // the old table's place.
    EXPECT_TRUE(QDir(db).entryList({QStringLiteral("SinseiT13b*")}, QDir::Files).isEmpty());
  }

  QString db;
};

TEST_F(UpgradeTest, AnOldCaseTableGetsCheckBoxAndKeepsItsCases) {
  MakeOldCaseTable();
  ASSERT_TRUE(Create());
  ExpectUpgradedCases();
  EXPECT_EQ(TableFiles(db).size(), 8u);
}

TEST_F(UpgradeTest, AFailedRenameIsRaisedAndTheNextSetupCompletesIt) {
  MakeOldCaseTable();
  const QString Blocker = db + QStringLiteral("SinseiT13.idx");
  env.onUpgradeStep = [&](TUpgradeStep Step) {
    // A folder with the index file's name blocks the rename just after the old table has gone,
    // when the cases exist only in the copy.
    if (Step == TUpgradeStep::OldTableDeleted) QDir().mkpath(Blocker);
  };
  EXPECT_THROW(Create(), std::exception);
  EXPECT_TRUE(QFile::exists(db + QStringLiteral("DBCreate.ini"))) << "the lock stays";
  QDir().rmdir(Blocker);
  env.onUpgradeStep = nullptr;
  // This start finds no SinseiT13 and has to finish from the copy; creating an empty table instead
  // would lose the cases.
  ASSERT_TRUE(Create());
  ExpectUpgradedCases();
}

TEST_F(UpgradeTest, AKillAtAnyUpgradeStepLosesNoCase) {
  for (TUpgradeStep Stop : {TUpgradeStep::CopyMade, TUpgradeStep::OldTableDeleted}) {
    MakeOldCaseTable();
    // Set before the fork so that the child inherits the hook.
    env.onUpgradeStep = [&](TUpgradeStep Step) {
      // SIGKILL cannot be caught and runs no destructors, so the files stay just as they were at
      // that step.
      if (Step == Stop) raise(SIGKILL);
    };
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      Create();
      // Reached only if the step never came; the parent then sees a normal exit and the
      // WIFSIGNALED check fails.
      _exit(0);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFSIGNALED(Status)) << static_cast<int>(Stop);
    // Left in place, the hook would kill the test process itself during the next start.
    env.onUpgradeStep = nullptr;
    ASSERT_TRUE(Create()) << static_cast<int>(Stop);
    ExpectUpgradedCases();
    module.reset();
    // The next round builds its old table in an empty folder.
    QDir(db).removeRecursively();
  }
}

// ---- the shared settings row

TEST_F(StartupTest, TheSharedRowOverridesThisMachinesSettings) {
  ASSERT_TRUE(Create());
  // Each case gives the stored row first and then the settings expected after a start. The bits
  // are 0x80 for SEIREKI, 0x400 for UPDATEKANRI and 0x800 for PROXY, so 0x880 means YES, NO, YES.
  const struct {
    int Bits;
    const char* Address;
    int Port;
    const char* Seireki;
    const char* Update;
    const char* Proxy;
    const char* WantAddress;
    int WantPort;
  } Cases[] = {
      {0x880, "proxy.example", 8080, "YES", "NO", "YES", "proxy.example", 8080},
      {0x480, "proxy.example", 8080, "YES", "YES", "NO", "", 80},
      {0x000, "", 0, "NO", "NO", "NO", "", 80},
  };
  for (const auto& C : Cases) {
    TOpcfgSettings Row;
    Row.HENSAIHOUHOU_TAB = C.Bits;
    Row.PROXY_ADDRESS = QString::fromUtf8(C.Address);
    Row.PROXY_PORT = static_cast<int16_t>(C.Port);
    // Replaces the shared row rather than adding one, as the count at the end of each round
    // confirms.
    module->PostSettingsRow(Row);
    // A value of this machine's own, which must disappear in every case.
    SetSetting("PROXY_ADDRESS", QStringLiteral("mine"));
    ASSERT_TRUE(Create()) << C.Bits;
    EXPECT_EQ(Setting("SEIREKI"), QString::fromUtf8(C.Seireki)) << C.Bits;
    EXPECT_EQ(Setting("UPDATEKANRI"), QString::fromUtf8(C.Update)) << C.Bits;
    EXPECT_EQ(Setting("PROXY"), QString::fromUtf8(C.Proxy)) << C.Bits;
    // Address and port are taken over only when the proxy bit is set: 0x480 with proxy.example and
    // 8080 still gives an empty address and port 80.
    EXPECT_EQ(Setting("PROXY_ADDRESS"), QString::fromUtf8(C.WantAddress)) << C.Bits;
    EXPECT_EQ(Setting("PROXY_PORT"), QString::number(C.WantPort)) << C.Bits;
    EXPECT_EQ(OpcfgRows(*module).size(), 1u);
  }
}

TEST_F(StartupTest, TwoProcessesSettingUpOneEmptyFolderMakeOneSharedRow) {
  QDir().mkpath(app);
  std::vector<pid_t> Children;
  for (int I = 0; I < 2; ++I) {
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      bool Ok = false;
      try {
        Ok = Create();
      } catch (const std::exception& E) {
        fprintf(stderr, "child %d: %s\n", I, E.what());
      }
      // _exit runs no destructors, so the module is released by hand first.
      module.reset();
      _exit(Ok ? 0 : 1);
    }
    Children.push_back(Child);
  }
  // Both children must have ended before the folder is examined.
  for (pid_t Child : Children) {
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  }
  TDataModule1& M = Module();
  // The folder is opened without a start-up, so that the parent cannot itself complete what the
  // children left undone.
  M.SetDatabaseFolder(app + QStringLiteral("TessaryDB/"), false);
  EXPECT_EQ(TableFiles(DBDir).size(), 8u);
  // Both processes may find the table missing, yet only one of them may write the row.
  EXPECT_EQ(OpcfgRows(M).size(), 1u);
}

}  // namespace
}  // namespace tessary::test
