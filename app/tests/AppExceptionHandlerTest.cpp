/*
 * Feeds errors to the application's exception handler and compares the message boxes it shows and
 * the actions it requests with what is expected. Scripted services record the boxes and supply the
 * answers, while a fake set of actions logs repair, salvage, setting aside, recreation, refresh
 * and termination in call order. Most tests call the handler directly with an exception pointer;
 * the last one goes through the installed handler and the event loop. A temporary folder stands in
 * for the program's folder, so whether DBPath.ini exists there can be controlled and checked. In
 * the tables of cases, an asterisk is replaced by the engine's own message once the error has been
 * built.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/AppExceptionHandler.h"
#include "engine/components/Abort.h"
#include "engine/storage/EngineErrors.h"
#include "workbench/core/ExceptionSink.h"
#include "workbench/tests/FormHarness.h"

namespace tessary {
namespace {

using peldan::EPELDANEngineError;

// The same context goes into both the message and the exception, so the code and table held by the
// error agree with its text. An empty table name makes an error that belongs to no table.
EPELDANEngineError EngineError(uint16_t Code, const std::string& Table = "") {
  peldan::TEngineErrorContext C;
  C.ErrorCode = Code;
  C.Table = Table;
  return EPELDANEngineError(C, peldan::FormatEngineErrorMessage(Code, C));
}

QString TextOf(const std::exception& E) {
  return QString::fromUtf8(E.what());
}

// Records what the handler asks of the program.
class TFakeActions : public IExceptionActions {
 public:
  QString AppDir() override { return appDir; }
  bool IsLanClient() override { return lan; }
  // The call is logged before the scripted result is returned, so a failed attempt shows in the
  // log as well. A rebuild of the index alone is told apart by the suffix: "repair SinseiT13
  // index".
  TTableRepair RepairTable(const QString& Table, bool RebuildIndex,
                           TDamageReport& Report) override {
    calls.push_back("repair " + Table + (RebuildIndex ? " index" : ""));
    Report = repairReport;
    return repair;
  }
  TTableRepair SalvageTable(const QString& Table, TDamageReport& Report) override {
    calls.push_back("salvage " + Table);
    Report = salvageReport;
    return salvage;
  }
  // The fixed folder name lets a test spell out the whole text that tells the user where the file
  // went.
  TTableRepair SetAsideTable(const QString& Table, QString& Folder) override {
    calls.push_back("aside " + Table);
    Folder = QStringLiteral("/db/DAMAGED_20240301_101500/");
    return setAside;
  }
  void RecreateTables() override { calls.push_back(QStringLiteral("recreate")); }
  void Terminate() override { calls.push_back(QStringLiteral("terminate")); }
  void RefreshCaseList() override { calls.push_back(QStringLiteral("refresh")); }

  QString appDir;
  bool lan = false;
  TTableRepair repair = TTableRepair::Done;
  // Unlike the other two results this starts as Failed. It matters only once a repair has failed,
  // and tests that get that far set it themselves.
  TTableRepair salvage = TTableRepair::Failed;
  TTableRepair setAside = TTableRepair::Done;
  TDamageReport repairReport, salvageReport;
  QStringList calls;
};

class AppExceptionHandlerTest : public ::testing::Test {
 protected:
  // The trailing slash is needed because DBPathIni appends the file name directly.
  AppExceptionHandlerTest() { actions.appDir = dir.path() + QLatin1Char('/'); }
  template <class E>
  void Raise(const E& Error) {
    // A template, because make_exception_ptr copies its argument by static type. Taking a
    // std::exception& here would slice the error, and the handler could no longer tell an engine
    // error from any other.
    handler.AppExceptionHandler(nullptr, std::make_exception_ptr(Error));
  }
  QStringList Texts() const {
    QStringList T;
    for (const auto& S : services.messages.Shown()) T << S.text;
    return T;
  }
  QString DBPathIni() const { return actions.appDir + QStringLiteral("DBPath.ini"); }
  // An empty file is enough, as these tests depend on whether it exists and not on its contents. A
  // failed ASSERT leaves just this helper; the calling test would carry on.
  void MakeDBPathIni() {
    QFile F(DBPathIni());
    ASSERT_TRUE(F.open(QIODevice::WriteOnly));
  }

  QTemporaryDir dir;
  test::TScriptedServices services;
  // Must stay above handler, which is initialised from it.
  TFakeActions actions;
  TAppExceptionHandler handler{actions};
};

const QString Contact = QStringLiteral("メニュー「ヘルプ」の「KORV へのメール」からご連絡下さい。");

// The result is the table's own spelling, whatever the case of the input, so "/db/CSCONM.dat"
// gives "CSConM". A folder in front and a .dat extension are accepted.
TEST_F(AppExceptionHandlerTest, TableOfAnErrorIsOneOfTheFourIgnoringCase) {
  EXPECT_EQ(AppTableOfError("SinseiT32"), QStringLiteral("SinseiT32"));
  EXPECT_EQ(AppTableOfError("sinseit13.DAT"), QStringLiteral("SinseiT13"));
  EXPECT_EQ(AppTableOfError("/db/CSCONM.dat"), QStringLiteral("CSConM"));
  EXPECT_EQ(AppTableOfError("opcfg"), QStringLiteral("Opcfg"));
  // The name has to match in full: "SinseiT3" is too short and "SinseiT13x" too long.
  // "../SinseiT13.idx" gives nothing either, although its base name is that of a table.
  for (const char* Other : {"", "SinseiT3", "SinseiT13x", "Temp1", "../SinseiT13.idx"})
    EXPECT_EQ(AppTableOfError(Other), QString()) << Other;
}

TEST_F(AppExceptionHandlerTest, EngineCodesShowTheirTextsAndEndWhereTheyMust) {
  struct TCase {
    uint16_t code;
    QString expected;  // the first box; "*" stands for the engine's own message
    TMsgIcon icon;
    bool terminates;
  };
  // The four outcomes differ in two ways: whether the engine's message is shown or replaced by
  // another text, and whether the program ends. 13060 keeps the message, adds a line and
  // terminates; 15001 shows a general text with the code and goes on running.
  const std::vector<TCase> Cases = {
      {9729, QStringLiteral("*"), TMsgIcon::Information, false},
      {11047,
       QStringLiteral(
           "認識できないオペレーティングシステム内部エラーです。\r\n再起動をして下さい。\r\n"
           "ＬＡＮで利用されている場合は、サーバーとの間で通信できない場合に発生します。\r\n"
           "サーバーは起動しているか、ＬＡＮケーブルは抜けていないか確認をして下さい。"),
       TMsgIcon::None, true},
      {13060, QStringLiteral("*\r\n再起動して下さい。"), TMsgIcon::Information, true},
      {15001,
       QStringLiteral("予期しないエラーが発生しました。\r\n再起動後、エラーが再現する場合には、\r\n"
                      "Windowsの種類、ソフトのバージョン及び\r\n"
                      "下記コードをメモして当社にメール又はFAXで連絡して下さい。\r\n") +
           Contact + QStringLiteral("\r\n\r\nエラーコード＝　15001"),
       TMsgIcon::None, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.code);
    // Boxes and calls pile up across cases, so both logs are emptied before the next error is
    // raised.
    services.messages.Clear();
    actions.calls.clear();
    const EPELDANEngineError E = EngineError(C.code, "SinseiT13");
    Raise(E);
    ASSERT_EQ(services.messages.Shown().size(), 1u);
    // The message depends on the code and table of this case, so it can be put in only after E
    // exists. For 9729 the expected text becomes exactly E.what().
    QString Expected = C.expected;
    Expected.replace(QLatin1Char('*'), TextOf(E));
    EXPECT_EQ(Texts().at(0), Expected);
    EXPECT_EQ(services.messages.Shown()[0].icon, C.icon);
    EXPECT_EQ(actions.calls, C.terminates ? QStringList{"terminate"} : QStringList{});
  }

  // The SQL parse error ends with the contact and its code.
  services.messages.Clear();
  // Only the beginning and the end of this text are compared, and no table name is given, so the
  // code alone has to select it.
  Raise(EngineError(11949));
  ASSERT_EQ(Texts().size(), 1);
  EXPECT_TRUE(Texts()[0].startsWith(QStringLiteral("【SQL構文解析エラーです】\r\n")));
  EXPECT_TRUE(Texts()[0].endsWith(QStringLiteral("連絡して下さい。\r\n") + Contact +
                                  QStringLiteral("\r\n\r\nエラーコード＝　11949")));
}

TEST_F(AppExceptionHandlerTest, MissingFolderOffersTheLocalFolderAndEnds) {
  MakeDBPathIni();
  // Answers are used in the order they are queued: the first closes the explanation, the second
  // accepts the change of folder. Accepting deletes DBPath.ini, and the program then ends.
  services.messages.Answer(TMsgResult::Ok).Answer(TMsgResult::Ok);
  Raise(EngineError(11010, "SinseiT13"));
  ASSERT_EQ(Texts().size(), 2);
  EXPECT_TRUE(Texts()[0].startsWith(
      QStringLiteral("【データベースフォルダ】のファイルまたはディレクトリが存在しません。\r\n")));
  EXPECT_EQ(Texts()[1],
            QStringLiteral("データベースフォルダを【このコンピュータ】に変更しますか？"));
  EXPECT_EQ(services.messages.Shown()[1].defaultButton, TMsgResult::Cancel)
      << "Enter keeps the registered folder";
  EXPECT_FALSE(QFile::exists(DBPathIni()));
  EXPECT_EQ(actions.calls, QStringList{"terminate"});

  // Declined: the file stays; the program ends all the same.
  MakeDBPathIni();
  services.messages.Clear();
  actions.calls.clear();
  // Cancel now answers the question, so the file must survive. Termination does not depend on the
  // answer.
  services.messages.Answer(TMsgResult::Ok).Answer(TMsgResult::Cancel);
  Raise(EngineError(11010));
  EXPECT_TRUE(QFile::exists(DBPathIni()));
  EXPECT_EQ(actions.calls, QStringList{"terminate"});
}

TEST_F(AppExceptionHandlerTest, AccessDeniedAsksOnlyWhenAFolderIsRegistered) {
  // One answer is enough, since the fresh temporary folder holds no DBPath.ini and no question
  // follows. This half has to run before the file is created below.
  services.messages.Answer(TMsgResult::Ok);
  Raise(EngineError(11013, "SinseiT13"));
  ASSERT_EQ(Texts().size(), 1);
  EXPECT_TRUE(Texts()[0].startsWith(
      QStringLiteral("【データベースフォルダ】へのアクセスが拒否されました。\r\n")));
  EXPECT_EQ(actions.calls, QStringList{"terminate"});

  MakeDBPathIni();
  services.messages.Clear();
  // With the file present the same code brings a second box, again with Cancel as its default; Ok
  // removes the file.
  services.messages.Answer(TMsgResult::Ok).Answer(TMsgResult::Ok);
  Raise(EngineError(11013, "SinseiT13"));
  ASSERT_EQ(Texts().size(), 2);
  EXPECT_EQ(services.messages.Shown()[1].defaultButton, TMsgResult::Cancel);
  EXPECT_FALSE(QFile::exists(DBPathIni()));
}

// The steps run from mildest to most drastic: repair, then salvage, then set aside, each tried
// only when the one before it returned Failed. InUse at any step stops the sequence with a box and
// no further calls. A successful repair needs just a refresh, while salvage and setting aside are
// followed by recreating the tables and then a refresh.
TEST_F(AppExceptionHandlerTest, DamagedTablesAreRepairedSalvagedOrSetAsideNeverJustDeleted) {
  struct TCase {
    const char* name;
    uint16_t code;
    std::string table;
    bool lan;
    TTableRepair repair, salvage, setAside;
    QStringList calls;
    QStringList texts;  // "*" stands for the engine's message
  };
  const QString Recreate = QStringLiteral("*\r\n該当ファイルを再作成します。");
  const QString Reindex = QStringLiteral("*\r\n該当ファイルのインデックスを再構築します。");
  const QString InUse = QStringLiteral(
      "他のパソコンがデータベースを使用中のため修復できません。\r\n"
      "全てのパソコンでテサリーを終了してから、再度起動して下さい。");
  const QString Aside = QStringLiteral(
      "修復できなかったファイルを次のフォルダに保存しました。\r\n/db/DAMAGED_20240301_101500/");
  // Both counts are 0 because the report used in this test sets nothing but its folder.
  const QString Salvaged =
      QStringLiteral(
          "修復できなかったファイルを次のフォルダに保存しました。\r\n/db/DAMAGED_1/\r\n") +
      QStringLiteral(
          "読み取れたレコード0件を新しいファイルに移しました。移せなかったレコードは0件です。");
  using R = TTableRepair;
  // The calls that follow a failed repair when salvage fails too. Their order is compared as well:
  // the damaged table must be out of the way before new tables are created.
  const QStringList AsideCalls = {"salvage SinseiT32", "aside SinseiT32", "recreate", "refresh"};
  // The table name in the calls is the normalised one, so an error naming "sinseit13" leads to
  // "repair SinseiT13". On a LAN client, or for a table that is not one of the four, no action is
  // requested even though the fake would report Done. Code 8965 asks for the index alone to be
  // rebuilt and has its own text.
  const std::vector<TCase> Cases = {
      {"repaired in place",
       8962,
       "SinseiT32",
       false,
       R::Done,
       R::Done,
       R::Done,
       {"repair SinseiT32", "refresh"},
       {Recreate}},
      {"header",
       8961,
       "sinseit13",
       false,
       R::Done,
       R::Done,
       R::Done,
       {"repair SinseiT13", "refresh"},
       {Recreate}},
      {"bad signature, salvaged",
       12036,
       "SinseiT32",
       false,
       R::Failed,
       R::Done,
       R::Done,
       {"repair SinseiT32", "salvage SinseiT32", "recreate", "refresh"},
       {Recreate, Salvaged}},
      {"old version, salvaged",
       12035,
       "SinseiT13",
       false,
       R::Failed,
       R::Done,
       R::Done,
       {"repair SinseiT13", "salvage SinseiT13", "recreate", "refresh"},
       {Recreate, Salvaged}},
      {"unreadable",
       8962,
       "SinseiT32",
       false,
       R::Failed,
       R::Failed,
       R::Done,
       QStringList{"repair SinseiT32"} + AsideCalls,
       {Recreate, Aside}},
      {"index rebuilt",
       8965,
       "SinseiT13",
       false,
       R::Done,
       R::Done,
       R::Done,
       {"repair SinseiT13 index", "refresh"},
       {Reindex}},
      {"held by another process",
       8962,
       "SinseiT32",
       false,
       R::InUse,
       R::Done,
       R::Done,
       {"repair SinseiT32"},
       {Recreate, InUse}},
      {"held when salvaging",
       12036,
       "SinseiT13",
       false,
       R::Failed,
       R::InUse,
       R::Done,
       {"repair SinseiT13", "salvage SinseiT13"},
       {Recreate, InUse}},
      {"held when setting aside",
       8961,
       "Opcfg",
       false,
       R::Failed,
       R::Failed,
       R::InUse,
       {"repair Opcfg", "salvage Opcfg", "aside Opcfg"},
       {Recreate, InUse}},
      {"LAN client",
       12036,
       "SinseiT13",
       true,
       R::Done,
       R::Done,
       R::Done,
       {},
       {QStringLiteral("*\r\nサーバー機でテサリーを起動して下さい。")}},
      {"not a table of ours",
       12036,
       "Temp7",
       false,
       R::Done,
       R::Done,
       R::Done,
       {},
       {QStringLiteral("*")}},
  };
  // Differs from the folder SetAsideTable returns, so the text shows which route was taken. The
  // repair report stays empty, which is why a successful repair shows one box here and not two.
  actions.salvageReport.Folder = QStringLiteral("/db/DAMAGED_1/");
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.name);
    services.messages.Clear();
    actions.calls.clear();
    actions.lan = C.lan;
    actions.repair = C.repair;
    actions.salvage = C.salvage;
    actions.setAside = C.setAside;
    const EPELDANEngineError E = EngineError(C.code, C.table);
    Raise(E);
    QStringList Expected = C.texts;
    for (QString& T : Expected) T.replace(QLatin1Char('*'), TextOf(E));
    EXPECT_EQ(Texts(), Expected);
    EXPECT_EQ(actions.calls, C.calls);
  }
}

TEST_F(AppExceptionHandlerTest, ChangedAndLostCasesAreNamed) {
  // The first list holds cases that were repaired, the second those that were lost. A number of -1
  // is shown as unknown and an empty name as unreadable, so {-1, ""} still gets a line of its own.
  // Repair keeps its default result, Done, so this report is the one shown.
  actions.repairReport = {QStringLiteral("/db/DAMAGED_2/"),
                          {{3, QStringLiteral("山田太郎")}, {-1, QString()}},
                          {{7, QString()}}};
  Raise(EngineError(8962, "SinseiT13"));
  ASSERT_EQ(Texts().size(), 2);
  EXPECT_EQ(
      Texts()[1],
      QStringLiteral("次の事案のデータが破損していたため修復しました。内容を確認して下さい。\r\n"
                     "事案番号：3　債務者：山田太郎\r\n"
                     "事案番号：不明　債務者：（読み取れません）\r\n\r\n"
                     "次の事案のデータは破損していたため復元できませんでした。\r\n"
                     "事案番号：7　債務者：（読み取れません）\r\n\r\n"
                     "修復前のファイルは次のフォルダに保存しました。\r\n/db/DAMAGED_2/"));
  EXPECT_EQ(services.messages.Shown()[1].icon, TMsgIcon::Warning);

  // A salvage names its folder, its counts and the cases it could not carry over.
  services.messages.Clear();
  actions.repair = TTableRepair::Failed;
  actions.salvage = TTableRepair::Done;
  // The first list is empty, so its heading is left out of the text. The numbers at the end are
  // the records carried over, 38, and those that could not be, 2; a salvage states them, while the
  // repair report above shows no counts.
  actions.salvageReport = {
      QStringLiteral("/db/DAMAGED_3/"), {}, {{2, QStringLiteral("乙")}}, 38, 2};
  Raise(EngineError(12036, "SinseiT32"));
  ASSERT_EQ(Texts().size(), 2);
  EXPECT_EQ(Texts()[1],
            QStringLiteral("次の事案のデータは破損していたため復元できませんでした。\r\n"
                           "事案番号：2　債務者：乙\r\n\r\n"
                           "修復できなかったファイルを次のフォルダに保存しました。\r\n"
                           "/db/DAMAGED_3/\r\n"
                           "読み取れたレコード38件を新しいファイルに移しました。"
                           "移せなかったレコードは2件です。"));

  // Records lost whose cases no key or field tells: counted, never left unsaid.
  services.messages.Clear();
  actions.repair = TTableRepair::Done;
  // The last value counts lost records that cannot be tied to a case. Both lists are empty, yet
  // these 4 records alone are enough to bring up the second box.
  actions.repairReport = {QStringLiteral("/db/DAMAGED_4/"), {}, {}, 0, 0, 4};
  Raise(EngineError(8962, "SinseiT32"));
  ASSERT_EQ(Texts().size(), 2);
  EXPECT_EQ(Texts()[1],
            QStringLiteral("どの事案のものか分からないレコード4件は復元できませんでした。"
                           "\r\n\r\n修復前のファイルは次のフォルダに保存しました。\r\n"
                           "/db/DAMAGED_4/"));
}

TEST_F(AppExceptionHandlerTest, OtherErrorsByTheirText) {
  struct TCase {
    const char* name;
    // Held as a pointer so that errors of different types can share one table without losing their
    // type.
    std::exception_ptr error;
    QStringList texts;
    std::vector<TMsgIcon> icons;
  };
  // Shown as a second box after the error's own text, when nothing more specific applies.
  const QString Quit =
      QStringLiteral(
          "処理の継続が不可能なエラーが発生しました。\r\nWindowsの種類、ソフトのバー"
          "ジョン及びエラーの内容をメモして当社にメール又はＦＡＸで連絡して下さい。\r\n") +
      Contact + QStringLiteral("\r\n\r\nプログラムを終了しますか？");
  // Type and text both count. The same busy text leads to printing advice when it comes as
  // EOutOfResources, but to the question about quitting when it comes as a runtime_error. An abort
  // and the two harmless texts show nothing at all, and a component error shows its message
  // without the question.
  const std::vector<TCase> Cases = {
      {"abort", std::make_exception_ptr(peldan::EAbort()), {}, {}},
      {"component misuse",
       std::make_exception_ptr(peldan::EDatabaseError("Missing table name")),
       {QStringLiteral("Missing table name")},
       {TMsgIcon::None}},
      {"harmless", std::make_exception_ptr(std::runtime_error("入力値が不正です。")), {}, {}},
      {"harmless too",
       std::make_exception_ptr(std::runtime_error("起動されたオブジェクトは切断")),
       {},
       {}},
      {"archiver library missing",
       std::make_exception_ptr(
           std::runtime_error("LHA 形式書庫 を扱うには UNLHA32.DLL が 必要です。")),
       {QStringLiteral("LHA 形式書庫 を扱うには UNLHA32.DLL が 必要です。")},
       {TMsgIcon::Error}},
      {"printer busy",
       std::make_exception_ptr(EOutOfResources("現在印刷中です")),
       {QStringLiteral("現在印刷中です"),
        QStringLiteral("テサリーを再起動後【印刷プレビュー】をしないで【印刷】して下さい。")},
       {TMsgIcon::Error, TMsgIcon::Error}},
      {"busy text of another kind",
       std::make_exception_ptr(std::runtime_error("現在印刷中です")),
       {QStringLiteral("現在印刷中です"), Quit},
       {TMsgIcon::Error, TMsgIcon::Error}},
      {"anything else",
       std::make_exception_ptr(std::out_of_range("bad index")),
       {QStringLiteral("bad index"), Quit},
       {TMsgIcon::Error, TMsgIcon::Error}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.name);
    services.messages.Clear();
    // Raise is not used because the error is already an exception_ptr; wrapping it again would
    // hand the handler a pointer to a pointer, with the real type hidden.
    handler.AppExceptionHandler(nullptr, C.error);
    EXPECT_EQ(Texts(), C.texts);
    std::vector<TMsgIcon> Icons;
    for (const auto& S : services.messages.Shown()) Icons.push_back(S.icon);
    EXPECT_EQ(Icons, C.icons);
    // No answer was queued, so this also shows that the question does not end the program unless
    // Yes is chosen.
    EXPECT_TRUE(actions.calls.isEmpty());
  }

  // Yes to the question ends the program.
  services.messages.Clear();
  // The first answer closes the error's text; Yes then goes to the question.
  services.messages.Answer(TMsgResult::Ok).Answer(TMsgResult::Yes);
  Raise(std::logic_error("broken"));
  EXPECT_EQ(services.messages.Shown().back().buttons, TMsgButtons::YesNo);
  EXPECT_EQ(actions.calls, QStringList{"terminate"});
}

// The routes into the handler: an event handler inside a modal dialog, and an error the
// handler raises itself, which comes back as a new error.
TEST_F(AppExceptionHandlerTest, ErrorsEscapingHandlersReachTheInstalledHandler) {
  // Uninstalls in its destructor, so a failed ASSERT that returns early does not leave a handler
  // from this test installed for the tests that follow.
  struct TInstall {
    explicit TInstall(TAppExceptionHandler& H) { InstallAppExceptionHandler(&H); }
    ~TInstall() { InstallAppExceptionHandler(nullptr); }
  } Install(handler);

  QDialog Dialog;
  auto* Button = new QPushButton(QStringLiteral("実行"), &Dialog);
  // Queued, as the event loop then runs the handler itself: unwinding through the button's own
  // frames would skip their clean-up, which the leak checker reports.
  QObject::connect(
      Button, &QPushButton::clicked, &Dialog, [] { throw EngineError(9729, "SinseiT13"); },
      Qt::QueuedConnection);
  // Runs once exec has started its loop. The click queues the throwing slot, and the reject queued
  // after it closes the dialog; without that, exec would not return.
  QTimer::singleShot(0, &Dialog, [&] {
    QTest::mouseClick(Button, Qt::LeftButton);
    QTimer::singleShot(0, &Dialog, &QDialog::reject);
  });
  Dialog.exec();
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_TRUE(Texts()[0].startsWith(QStringLiteral("PELDAN Engine Error # 9729 ")));

  // The set-up after setting a table aside fails: its error is handled next, on its own.
  services.messages.Clear();
  // Reached because both results below are Failed while setting aside keeps its default, Done, so
  // the handler goes on to recreate the tables. The throw therefore happens while the first error
  // is still being handled.
  struct TFailingSetUp : TFakeActions {
    void RecreateTables() override { throw EngineError(11010, "SinseiT32"); }
  } Failing;
  Failing.repair = TTableRepair::Failed;
  Failing.salvage = TTableRepair::Failed;
  TAppExceptionHandler Second(Failing);
  InstallAppExceptionHandler(&Second);
  HandleException(std::make_exception_ptr(EngineError(8962, "SinseiT32")));
  // The two boxes belong to the damaged table. The error raised inside the handler must not have
  // been shown yet, as it is not handled in a nested call.
  EXPECT_EQ(Texts().size(), 2);
  // Lets the event loop deliver the second error. Code 11010 then adds its explanation and its
  // question, making four boxes, and ends the program.
  QTest::qWait(1);
  QCoreApplication::processEvents();
  ASSERT_EQ(Texts().size(), 4);
  EXPECT_TRUE(Texts()[2].startsWith(QStringLiteral("【データベースフォルダ】のファイル")));
  EXPECT_EQ(Failing.calls.back(), QStringLiteral("terminate"));
}

}  // namespace
}  // namespace tessary
