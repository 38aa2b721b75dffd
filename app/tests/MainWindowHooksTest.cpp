// The main window's part in error handling and the update check: its creation makes the global
// exception handler the program's sink (until it goes), and its first showing sends the request.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <chrono>

#include "app/ExceptionActions.h"
#include "app/Tessary01.h"
#include "app/UpdateCheck.h"
#include "app/tests/CaseTables.h"
#include "app/tests/FakeUpdateService.h"
#include "app/tests/ShellFixture.h"
#include "engine/storage/EngineErrors.h"
#include "workbench/core/ExceptionSink.h"

namespace tessary {
namespace {

// Runs a real main window over case tables in a temporary folder and checks what its life and its
// first showing do to error handling and the update check. The tables are made with the fixture,
// but the window is built only when a test calls Window(), so a test can fill the registry first.
// The derived fixture needs no window: it stores known cases, damages the table files byte by byte
// and passes engine errors straight to an exception handler of its own. Messages, files and
// reloaded cases then show what the handler did.
class MainWindowHooksTest : public test::ShellTest {
 protected:
  MainWindowHooksTest() {
    peldan::InitComponentLayer();
    tables = std::make_unique<test::TCaseTables>(db.Path());
    tables->Create();
  }
  // The order matters: the window works on the tables, and the tables need the component layer.
  // Left to the members' own destruction, both would go only after the layer had been shut down.
  ~MainWindowHooksTest() override {
    window.reset();
    tables.reset();
    peldan::ShutdownComponentLayer();
  }
  TTessary01F& Window() {
    window = std::make_unique<TTessary01F>(TMainWindowData{tables->store,
                                                           tables->database,
                                                           tables->csconm,
                                                           opcfg,
                                                           machines,
                                                           role,
                                                           registry.get(),
                                                           0,
                                                           {}});
    return *window;
  }

  peldan::ostest::TTempDir db;
  std::unique_ptr<test::TCaseTables> tables;
  test::TFakeOpcfg opcfg;
  test::TFakeCSConM machines;
  test::TFakeFolderRole role;
  std::unique_ptr<TTessary01F> window;
};

TEST_F(MainWindowHooksTest, TheWindowInstallsTheHandlerForItsLifetime) {
  peldan::TEngineErrorContext C;
  C.ErrorCode = peldan::PELDAN_KEYVIOL;
  const peldan::EPELDANEngineError Duplicate(C, "duplicate");
  Window();
  HandleException(std::make_exception_ptr(Duplicate));
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.Shown()[0].icon, TMsgIcon::Information);

  // Destroying the window is what takes its handler away. The same exception, shown as information
  // before, must now come out as an error.
  window.reset();
  services.messages.Clear();
  HandleException(std::make_exception_ptr(Duplicate));
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.Shown()[0].icon, TMsgIcon::Error);
}

TEST_F(MainWindowHooksTest, FirstShowSendsTheUpdateRequest) {
  test::TFakeService Service({{0, "30#11#2.3.0.0"}});
  const QString Versions = QStringLiteral("Software\\korv\\TessaryVer\\CONST");
  // Host and port must be in the registry before FormShow, which sends the request; the port is
  // the one the fake service took.
  registry->WriteString(Versions, QStringLiteral("UpdateHost"), QStringLiteral("127.0.0.1"));
  registry->WriteInteger(Versions, QStringLiteral("UpdatePort"), Service.port);
  TTessary01F& w = Window();
  w.FormShow();
  // The answer arrives some time after FormShow returns, so the loop keeps handling events until
  // the version is stored. After 30 seconds it gives up and the check below it fails.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (registry->ReadString(Versions, QStringLiteral("Version")) != QStringLiteral("2.3.0.0") &&
         std::chrono::steady_clock::now() < Deadline) {
    QCoreApplication::processEvents();
    QThread::msleep(5);
  }
  EXPECT_EQ(registry->ReadString(Versions, QStringLiteral("Version")), QStringLiteral("2.3.0.0"));
  ASSERT_EQ(Service.Requests().size(), 1u);
  EXPECT_TRUE(Service.Requests()[0].startsWith("3#01#TESSARY#02#"));
  // A second showing in the same run sends nothing more.
  w.FormShow();
  QThread::msleep(50);
  EXPECT_EQ(Service.Requests().size(), 1u);
}

// The handler on real case tables, as the program runs it.
class DamagedCaseTablesTest : public MainWindowHooksTest {
 protected:
  DamagedCaseTablesTest() {
    // Four cases with three rows each make 4 case records and 12 history rows, the numbers the
    // salvage messages are checked against. MakeCase gives equal cases for equal arguments, so a
    // reloaded case can be compared with a fresh one.
    for (int32_t Seq = 0; Seq < 4; ++Seq) tables->store.SaveCase(test::MakeCase(Seq, 3));
    role.appDir = QString::fromStdString(db.Path()) + QStringLiteral("/");
  }
  QString File(const char* Name) { return QString::fromStdString(db / Name); }
  QByteArray Bytes(const char* Name) {
    QFile F(File(Name));
    return F.open(QIODevice::ReadOnly) ? F.readAll() : QByteArray();
  }
  // Overwrites bytes in place: the file is opened without truncation, so everything outside the
  // range keeps its content and position.
  void Garbage(const char* Name, qint64 Offset, qint64 Count) {
    QFile F(File(Name));
    ASSERT_TRUE(F.open(QIODevice::ReadWrite));
    ASSERT_TRUE(F.seek(Offset));
    F.write(QByteArray(Count, '\x5A'));
  }
  // Hands the handler an error as the engine would word it, without waiting for a table to run
  // into the damage. Code and Table tell the handler what is wrong and where.
  void Raise(TProgramExceptionHandler& Program, uint16_t Code, const std::string& Table) {
    peldan::TEngineErrorContext C;
    C.ErrorCode = Code;
    C.Table = Table;
    Program.Handler().AppExceptionHandler(
        nullptr, std::make_exception_ptr(
                     peldan::EPELDANEngineError(C, peldan::FormatEngineErrorMessage(Code, C))));
  }
  // The handler asks through a lambda, so a test can change this between two calls of Raise.
  bool lan = false;
  int recreated = 0;
  // The set-up again creates the history table only when it is missing.
  TProgramExceptionHandler program{tables->database, role, [this] { return lan; },
                                   [this] {
                                     // Counted before the early return, so the number tells how
                                     // often the set-up was asked for, not how often a table was
                                     // made.
                                     ++recreated;
                                     if (QFile::exists(File("SinseiT32.dat"))) return;
                                     DefineSinseiT32(tables->rows);
                                     tables->rows.CreateTableFromDefs(0, 1, 0, false, "", "", 4096,
                                                                      512, -1, "", nullptr, "", "");
                                   }};
};

TEST_F(DamagedCaseTablesTest, DamagedRowsTableIsRepairedInPlace) {
  const qint64 Size = Bytes("SinseiT32.idx").size();
  // Only the index's last 4096 bytes are spoilt. The data file is whole, so every row must come
  // back without the set-up being called.
  Garbage("SinseiT32.idx", Size - 4096, 4096);
  Raise(program, peldan::PELDAN_FILECORRUPT, "SinseiT32");
  EXPECT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(recreated, 0);
  for (int32_t Seq = 0; Seq < 4; ++Seq)
    EXPECT_EQ(tables->store.LoadCase(CaseCode, Seq), test::MakeCase(Seq, 3)) << Seq;
  // The files as they were before the repair are kept.
  EXPECT_EQ(QDir(QString::fromStdString(db.Path())).entryList({"DAMAGED_*"}, QDir::Dirs).size(), 1);
}

TEST_F(DamagedCaseTablesTest, UnrepairableRowsTableIsMadeAnewWithEveryWholeRow) {
  // A fixed clock makes the folder name predictable: 1 March 2024, 9:00:05 gives
  // DAMAGED_20240301_090005.
  program.Now = [] { return QDateTime(QDate(2024, 3, 1), QTime(9, 0, 5)); };
  int Refreshed = 0;
  program.Refresh = [&] { ++Refreshed; };
  Garbage("SinseiT32.dat", 0, 128);
  const QByteArray Damaged = Bytes("SinseiT32.dat");
  const QByteArray Cases = Bytes("SinseiT13.dat");
  Raise(program, peldan::PELDAN_FILECORRUPT, "SinseiT32");
  EXPECT_EQ(recreated, 1);
  EXPECT_EQ(Refreshed, 1);
  QFile Kept(File("DAMAGED_20240301_090005/SinseiT32.dat"));
  ASSERT_TRUE(Kept.open(QIODevice::ReadOnly));
  // Compared from byte 512 on, so the kept copy may differ in its first 512 bytes but nowhere
  // after them.
  EXPECT_EQ(Kept.readAll().mid(512), Damaged.mid(512));
  EXPECT_EQ(Bytes("SinseiT13.dat"), Cases);
  EXPECT_TRUE(services.messages.LastText().endsWith(
      File("DAMAGED_20240301_090005/") +
      QStringLiteral("\r\n読み取れたレコード12件を新しいファイルに移しました。"
                     "移せなかったレコードは0件です。")));
  for (int32_t Seq = 0; Seq < 4; ++Seq)
    EXPECT_EQ(tables->store.LoadCase(CaseCode, Seq), test::MakeCase(Seq, 3)) << Seq;
}

// The case table's field definitions unreadable, one record with a flipped byte and a torn slot
// at the end: the whole records are carried over, the rest counted and named as far as a key
// or a field tells their case.
TEST_F(DamagedCaseTablesTest, SalvageCarriesOverWholeRecordsAndNamesTheRest) {
  program.Now = [] { return QDateTime(QDate(2024, 3, 1), QTime(9, 0, 5)); };
  QByteArray Data = Bytes("SinseiT13.dat");
  // Reads two bytes, low byte first: 0x10 0x01 gives 0x0110, or 272. The casts keep bytes above
  // 0x7F from turning negative.
  auto Word = [&](int At) { return int(uint8_t(Data[At]) | uint8_t(Data[At + 1]) << 8); };
  // The records' place is worked out from the file itself. If the word at 47 were 10, Start would
  // be 512 + 7680 = 8192.
  const int Length = Word(45), Start = 512 + 768 * Word(47);
  // Cases were saved in the order 0 to 3, so skipping two record lengths lands in case 2. One
  // flipped bit spoils the record but leaves its number and debtor readable for the message.
  Data[Start + 2 * Length + 278] ^= '\x01';  // case 2's start day
  // Replaced by the same number of bytes, so the records behind do not move.
  Data.replace(512, 512, QByteArray(512, '\x5A'));
  Data.append(QByteArray(20, '\x33'));
  {
    // The inner block closes the file, so the damaged bytes are written out before the handler
    // reads them.
    QFile F(File("SinseiT13.dat"));
    ASSERT_TRUE(F.open(QIODevice::WriteOnly | QIODevice::Truncate));
    F.write(Data);
  }
  Raise(program, peldan::PELDAN_HEADERCORRUPT, "SinseiT13");
  // Four records and the torn slot make five: three are moved, and the two lost are case 2, which
  // is named, and the slot, which has no known case.
  EXPECT_EQ(services.messages.LastText(),
            QStringLiteral("次の事案のデータは破損していたため復元できませんでした。\r\n"
                           "事案番号：2　債務者：債務者2\r\n\r\n"
                           "どの事案のものか分からないレコード1件は復元できませんでした。\r\n\r\n"
                           "修復できなかったファイルを次のフォルダに保存しました。\r\n") +
                File("DAMAGED_20240301_090005/") +
                QStringLiteral("\r\n読み取れたレコード3件を新しいファイルに移しました。"
                               "移せなかったレコードは2件です。"));
  QFile Kept(File("DAMAGED_20240301_090005/SinseiT13.dat"));
  ASSERT_TRUE(Kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(Kept.readAll().mid(512), Data.mid(512));
  for (int32_t Seq : {0, 1, 3})
    EXPECT_EQ(tables->store.LoadCase(CaseCode, Seq), test::MakeCase(Seq, 3)) << Seq;
  // The damaged case must be absent, not stored with a wrong day.
  EXPECT_FALSE(tables->store.LoadCase(CaseCode, 2));
}

TEST_F(DamagedCaseTablesTest, CorruptCaseIndexIsRebuiltAndALanClientTouchesNothing) {
  const qint64 Size = Bytes("SinseiT13.idx").size();
  Garbage("SinseiT13.idx", Size - 4096, 4096);
  // Taken after the damage, so the comparison below proves that a LAN client leaves even the
  // broken index as it is.
  const QByteArray Index = Bytes("SinseiT13.idx");
  lan = true;
  Raise(program, peldan::PELDAN_INDEXCORRUPT, "SinseiT13");
  EXPECT_TRUE(services.messages.LastText().endsWith(
      QStringLiteral("サーバー機でテサリーを起動して下さい。")));
  EXPECT_EQ(Bytes("SinseiT13.idx"), Index);

  // The index is still broken; only the role changes, and the same error now leads to a rebuild.
  lan = false;
  Raise(program, peldan::PELDAN_INDEXCORRUPT, "SinseiT13");
  tables->cases.Open();
  // A search by key goes through the rebuilt index, which reading the records in sequence would
  // not prove.
  EXPECT_TRUE(tables->cases.FindByKeyValues({peldan::TVariant(CaseCode), peldan::TVariant(3)}));
  tables->cases.Close();
  EXPECT_EQ(tables->store.LoadCase(CaseCode, 3), test::MakeCase(3, 3));
}

}  // namespace
}  // namespace tessary
