// Two machines on one database folder, each with its own engine session, tables and windows:
// a save or delete never overwrites or brings back what the other machine did without the
// user choosing so, a case the other machine deleted does not open, and the lists follow.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QWidget>

#include "app/DamagedTables.h"
#include "app/Tessary01.h"
#include "app/TessaryG.h"
#include "app/backup/TessBUF.h"
#include "app/tests/CaseTables.h"
#include "app/tests/ShellFixture.h"
#include "app/tests/StartupFixture.h"
#include "app/tests/WizardDriver.h"
#include "engine/components/PELDANEngine.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/tests/FaultyFiles.h"
#include "engine/support/tests/LockForwardingMirror.h"
#include "workbench/Dravo50A.h"
#include "workbench/NumEdit.h"

namespace tessary {
namespace {

class TwoMachinesTest : public test::ShellTest {
 protected:
  TwoMachinesTest() {
    RegKey = "Software\\korv\\Tessary_2";
    MajorVersion = 2;
    AppDir = Folder(QStringLiteral("korv/tessary"));
    peldan::InitComponentLayer();
    a = std::make_unique<test::TCaseTables>(db.Path());
    a->Create();
    b = std::make_unique<test::TCaseTables>(db.Path(), "MachineB");
    for (int seq = 0; seq < 3; ++seq) a->store.SaveCase(test::MakeCase(seq, 4));
  }
  ~TwoMachinesTest() override {
    windows.clear();
    b.reset();
    a.reset();
    peldan::ShutdownComponentLayer();
  }

  TTessary01F& WindowOn(test::TCaseTables& t) {
    windows.push_back(std::make_unique<TTessary01F>(
        TMainWindowData{t.store, t.database, t.csconm, opcfg, machines, role, registry.get(), 4711,
                        QStringLiteral("THISPC")}));
    return *windows.back();
  }
  // A wizard on a machine's store with the case loaded for a change, at its last page.
  std::unique_ptr<TDravo50AF> ChangeWizard(test::TCaseTables& t, int32_t seq) {
    auto w = std::make_unique<TDravo50AF>(t.store, nullptr, registry.get());
    w->CaseRecord.Seq = seq;
    EXPECT_TRUE(LoadCase(*w, w->CaseRecord));
    w->RadioButton4->setChecked(true);
    return w;
  }
  static QStringList Creditors(TTessary01F& w) {
    QStringList names;
    for (int r = 0; r < w.ListView1->rowCount(); ++r) names << w.ListView1->item(r, 0)->text();
    return names;
  }
  static void Select(TTessary01F& w, int row) {
    w.ListView1->clearSelection();
    w.ListView1->selectionModel()->select(w.ListView1->model()->index(row, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // The history table cut short by a byte: it waits for its repair, and another program's open
  // of it is refused, naming the repair.
  void CutTheHistoryTable() {
    const QString folder = QString::fromStdString(db.Path()) + u'/';
    QFile file(folder + QStringLiteral("SinseiT32.dat"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.resize(file.size() - 1));
    file.close();
    ASSERT_TRUE(test::RefusedElsewhere(folder, QStringLiteral("SinseiT32")));
  }

  peldan::ostest::TTempDir db;
  std::unique_ptr<test::TCaseTables> a, b;
  test::TFakeOpcfg opcfg;
  test::TFakeCSConM machines;
  test::TFakeFolderRole role;
  std::vector<std::unique_ptr<TTessary01F>> windows;
};

// Machine A saves case 1 while machine B has it open; B's save then finds it changed, and
// each of the user's answers does what it says.
TEST_F(TwoMachinesTest, ASaveOverACaseChangedElsewhereIsTheUsersChoice) {
  const struct {
    TMsgResult answer;
    bool stored;
    const char* caseOneCreditor;  // what case 1 holds afterwards
    int cases;                    // cases stored afterwards
  } answers[] = {
      {TMsgResult::Cancel, false, "甲商事", 3},
      {TMsgResult::Yes, true, "甲商事", 4},  // 別の事案として保存: case 3 is B's
      {TMsgResult::No, true, "乙商事", 3},   // 上書き
  };
  for (const auto& t : answers) {
    SCOPED_TRACE(static_cast<int>(t.answer));
    a->store.SaveCase(test::MakeCase(1, 4));
    while (a->store.ListCases(CaseCode).size() > 3) a->store.DeleteCase(CaseCode, 3);
    auto onB = ChangeWizard(*b, 1);
    auto onA = ChangeWizard(*a, 1);
    onA->LabeledEdit1->setText("甲商事");
    ASSERT_TRUE(SaveCase(*onA));
    EXPECT_TRUE(services.messages.Shown().empty()) << "nothing changed under A";

    onB->LabeledEdit1->setText("乙商事");
    onB->HistoryRows.pop_back();
    services.messages.Clear();
    services.messages.Answer(t.answer);
    EXPECT_EQ(SaveCase(*onB), t.stored);
    ASSERT_EQ(services.messages.Shown().size(), 1u);
    const auto& asked = services.messages.Shown()[0];
    EXPECT_EQ(asked.text, QString::fromUtf8(kCaseChangedElsewhere));
    EXPECT_EQ(asked.captions,
              (QStringList{"別の事案として保存(&S)", "上書き(&O)", "キャンセル(&C)"}));
    EXPECT_EQ(asked.buttons, TMsgButtons::YesNoCancel);
    EXPECT_EQ(asked.defaultButton, TMsgResult::Cancel);
    EXPECT_EQ(a->store.LoadCase(CaseCode, 1)->Header.GyosyaName, t.caseOneCreditor);
    EXPECT_EQ(a->store.ListCases(CaseCode).size(), size_t(t.cases));
    if (t.answer == TMsgResult::Yes) {
      EXPECT_EQ(onB->CaseRecord.Seq, 3);
      const TStoredCase copy = *a->store.LoadCase(CaseCode, 3);
      EXPECT_EQ(copy.Header.GyosyaName, "乙商事");
      EXPECT_EQ(copy.Rows.size(), 3u);
    }
    services.messages.Clear();
  }
}

// Machine A deletes the case B has open: B's save neither brings it back under its number
// nor loses B's input; only 別の事案として保存 stores it, under a new number.
TEST_F(TwoMachinesTest, ASaveOfACaseDeletedElsewhereNeverBringsItBack) {
  a->store.SaveCase(test::MakeCase(5, 2));  // case 1 is not the last one
  auto onB = ChangeWizard(*b, 1);
  ASSERT_TRUE(a->store.DeleteCase(CaseCode, 1));
  onB->LabeledEdit2->setText("丙野太郎");

  services.messages.Answer(TMsgResult::Cancel);
  EXPECT_FALSE(SaveCase(*onB));
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.LastText(), QString::fromUtf8(kCaseDeletedElsewhere));
  EXPECT_EQ(services.messages.Shown()[0].captions,
            (QStringList{"別の事案として保存(&S)", "キャンセル(&C)"}))
      << "nothing to overwrite";
  EXPECT_FALSE(a->store.LoadCase(CaseCode, 1));
  EXPECT_EQ(onB->LabeledEdit2->text(), "丙野太郎") << "the input is kept";

  services.messages.Answer(TMsgResult::Yes);
  EXPECT_TRUE(SaveCase(*onB));
  EXPECT_FALSE(a->store.LoadCase(CaseCode, 1));
  EXPECT_EQ(onB->CaseRecord.Seq, 6);
  EXPECT_EQ(a->store.LoadCase(CaseCode, 6)->Header.Name, "丙野太郎");

  // The wizard's own finish keeps it open on キャンセル.
  auto again = ChangeWizard(*b, 2);
  a->store.DeleteCase(CaseCode, 2);
  again->GotoPage(TDravo50AF::PageRecalc);
  services.messages.Clear();
  services.messages.Answer(TMsgResult::Cancel);
  again->NextBtn->click();
  EXPECT_EQ(again->result(), 0);
  EXPECT_EQ(services.messages.LastText(), QString::fromUtf8(kCaseDeletedElsewhere));
}

// 参照 and 変更 on a case the other machine deleted say so and open nothing; the lists of both
// machines then show what is stored.
TEST_F(TwoMachinesTest, ACaseDeletedElsewhereDoesNotOpenAndTheListFollows) {
  TTessary01F& onB = WindowOn(*b);
  ASSERT_EQ(onB.ListView1->rowCount(), 3);
  ASSERT_TRUE(a->store.DeleteCase(CaseCode, 1));
  for (QPushButton* button : {onB.RefBtn1, onB.UpBtn1}) {
    Select(onB, 1);
    services.messages.Clear();
    bool opened = false;
    test::WhenModal(
        [&](QWidget* modal) {
          opened = true;
          modal->close();
        },
        300);
    button->click();
    QTest::qWait(350);
    EXPECT_FALSE(opened);
    EXPECT_EQ(services.messages.LastText(), QString::fromUtf8(kCaseDeletedElsewhere));
    EXPECT_EQ(Creditors(onB), (QStringList{"債権者0", "債権者2"}));
    a->store.SaveCase(test::MakeCase(1, 4));
    onB.RefreshCaseList();
    ASSERT_TRUE(a->store.DeleteCase(CaseCode, 1));
  }
}

// Machine B's list shows A's new, changed and deleted cases once B's window comes forward;
// the selection stays on the case it was on.
TEST_F(TwoMachinesTest, TheListIsReadAgainWhenTheWindowComesForward) {
  TTessary01F& onB = WindowOn(*b);
  onB.show();
  onB.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&onB));
  Select(onB, 2);

  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  TStoredCase changed = test::MakeCase(2, 7);
  changed.Header.GyosyaName = "変更後";
  a->store.SaveCase(changed);
  a->store.DeleteCase(CaseCode, 0);
  TStoredCase added = test::MakeCase(0, 1);
  a->store.AddCase(added);
  EXPECT_EQ(Creditors(onB), (QStringList{"債権者0", "債権者1", "債権者2"})) << "not yet";

  onB.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&onB));
  EXPECT_EQ(Creditors(onB), (QStringList{"債権者1", "変更後", "債権者0"}));
  EXPECT_EQ(onB.ListView1->item(1, 2)->text(), "7");
  ASSERT_EQ(onB.ListView1->selectedItems().size(), 3);
  EXPECT_EQ(onB.CaseRecordOf(onB.ListView1->selectedItems()[0]->row()).Seq, 2);
  EXPECT_TRUE(onB.UpBtn1->isEnabled());
}

// A client started while the history table waits for its repair: its list stays empty while
// reading fails, also when its window comes forward, and is read again the next time the user
// comes back to it once the server has repaired the table.
TEST_F(TwoMachinesTest, AClientsListFillsAtTheNextActivationOnceTheTablesCanBeRead) {
  ASSERT_NO_FATAL_FAILURE(CutTheHistoryTable());

  IsLanClient = true;
  TTessary01F& onB = WindowOn(*b);
  onB.show();
  onB.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&onB));
  EXPECT_EQ(onB.ListView1->rowCount(), 0);
  ASSERT_FALSE(services.messages.Shown().empty());
  EXPECT_TRUE(services.messages.LastText().endsWith("サーバー機でテサリーを起動して下さい。"))
      << services.messages.LastText().toStdString();

  QWidget other;
  other.show();
  auto comeBack = [&] {
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    onB.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&onB));
  };
  comeBack();
  EXPECT_EQ(onB.ListView1->rowCount(), 0) << "still refused";

  // The server repairs the table.
  a->database.Open();
  TDamageReport report;
  ASSERT_EQ(RepairDamagedTable(*dynamic_cast<peldan::TDataDirectory*>(a->database.Handle()),
                               QStringLiteral("SinseiT32"), false, report),
            TTableRepair::Done);
  services.messages.Clear();
  comeBack();
  EXPECT_EQ(Creditors(onB), (QStringList{"債権者0", "債権者1", "債権者2"}));
  EXPECT_TRUE(services.messages.Shown().empty()) << services.messages.LastText().toStdString();
}

// Boxes that are windows, as on the desktop: each box is a modal window that takes the
// activation from the main window and gives it back when it closes. Past a few boxes no window
// opens, so a refresh that comes back with each box ends at once.
class TWindowedBoxes : public TMessageService {
 public:
  explicit TWindowedBoxes(QWidget& owner) : owner_(owner) {}
  TMsgResult Show(const std::string& text, const std::string&, TMsgIcon, TMsgButtons) override {
    texts << QString::fromStdString(text);
    if (texts.size() > 4) return TMsgResult::Ok;
    QDialog box(&owner_);
    box.setModal(true);
    box.show();
    box.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&box));
    // Open until the window below has seen its activation go, as a box the user reads is.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !owner_.isActiveWindow(); }));
    QTest::qWait(20);
    box.close();
    owner_.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&owner_));
    return TMsgResult::Ok;
  }
  QStringList texts;

 private:
  QWidget& owner_;
};

// The box of a refresh that failed while the tables could not be read takes the activation
// from the main window and gives it back: that is no coming back to the window, and reads
// nothing again (else the same box comes back round after round). Coming back from another
// window tries once more.
TEST_F(TwoMachinesTest, TheBoxOfAFailedRefreshDoesNotBringTheRefreshBack) {
  ASSERT_NO_FATAL_FAILURE(CutTheHistoryTable());

  IsLanClient = true;
  TTessary01F& onB = WindowOn(*b);
  TWindowedBoxes boxes(onB);
  TMessageServiceScope windowed(boxes);
  onB.show();
  onB.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&onB));
  QTest::qWait(50);
  ASSERT_GE(boxes.texts.size(), 1) << "the refresh failed";
  for (const QString& text : boxes.texts)
    EXPECT_TRUE(text.endsWith("サーバー機でテサリーを起動して下さい。")) << text.toStdString();
  EXPECT_EQ(boxes.texts.size(), 1) << boxes.texts.join("\n---\n").toStdString();

  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  boxes.texts.clear();
  onB.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&onB));
  QTest::qWait(50);
  EXPECT_EQ(boxes.texts.size(), 1) << boxes.texts.join("\n---\n").toStdString();
  EXPECT_EQ(onB.ListView1->rowCount(), 0);
}

// Deleting from the list: a case changed elsewhere goes only after a second yes, a case gone
// elsewhere is reported once.
TEST_F(TwoMachinesTest, AListDeleteOfACaseChangedOrDeletedElsewhereAsksOrReports) {
  TTessary01F& onB = WindowOn(*b);
  TStoredCase changed = test::MakeCase(1, 9);
  a->store.SaveCase(changed);
  a->store.DeleteCase(CaseCode, 2);

  onB.ListView1->selectAll();
  services.messages.Answer(TMsgResult::Ok).Answer(TMsgResult::Cancel);
  onB.DelBtn1->click();
  const auto& shown = services.messages.Shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].defaultButton, TMsgResult::Cancel) << "deleting is never the default";
  EXPECT_EQ(shown[1].text,
            QString::fromUtf8(kCaseChangedElsewhere) + "\r\nこのﾃﾞｰﾀを削除してもよろしいですか？");
  EXPECT_EQ(shown[1].defaultButton, TMsgResult::Cancel);
  EXPECT_EQ(shown[2].text, QString::fromUtf8(kCaseDeletedElsewhere));
  EXPECT_EQ(a->store.LoadCase(CaseCode, 1), changed) << "kept on キャンセル";
  EXPECT_FALSE(a->store.LoadCase(CaseCode, 0));
  EXPECT_EQ(Creditors(onB), (QStringList{"債権者1"}));
}

// A save that fails at its commit leaves the wizard open with everything typed and says in
// Japanese which folder failed and why; キャンセル goes back to the wizard, 再試行 stores the case
// whole once the fault is gone. The other machine's case is never touched by the failure.
TEST_F(TwoMachinesTest, ASaveFailingAtItsCommitKeepsTheInputAndARetryStoresItWhole) {
  const TStoredCase before = *a->store.LoadCase(CaseCode, 1);
  auto onB = ChangeWizard(*b, 1);
  onB->LabeledEdit1->setText("乙商事");
  onB->HistoryRows.pop_back();
  onB->GotoPage(TDravo50AF::PageRecalc);

  for (const TMsgResult answer : {TMsgResult::Cancel, TMsgResult::Ok}) {
    SCOPED_TRACE(answer == TMsgResult::Ok ? "再試行" : "キャンセル");
    services.messages.Clear();
    services.messages.Answer(answer);
    {
      // Only the first write of the save fails: the retry meets no fault.
      peldan::testing_faults::TFaultyFiles faults;
      faults.Plan.FailWriteAt = 1;
      onB->NextBtn->click();
      EXPECT_EQ(faults.Plan.Failures, 1);
    }
    ASSERT_EQ(services.messages.Shown().size(), 1u);
    const auto& told = services.messages.Shown()[0];
    EXPECT_TRUE(told.text.startsWith("事案を保存できませんでした。")) << told.text.toStdString();
    EXPECT_TRUE(told.text.contains(QDir::toNativeSeparators(QString::fromStdString(db.Path()))))
        << told.text.toStdString();
    EXPECT_TRUE(told.text.contains("原因：ファイルの読み書きに失敗しました。"))
        << told.text.toStdString();
    EXPECT_EQ(told.captions, (QStringList{"再試行(&R)", "キャンセル(&C)"}));
    EXPECT_EQ(told.defaultButton, TMsgResult::Cancel);
    if (answer == TMsgResult::Cancel) {
      EXPECT_EQ(onB->result(), 0) << "the wizard stays open";
      EXPECT_EQ(onB->CurrentPage(), TDravo50AF::PageRecalc);
      EXPECT_EQ(onB->LabeledEdit1->text(), "乙商事");
      EXPECT_EQ(onB->HistoryRows.size(), 3u);
      EXPECT_EQ(a->store.LoadCase(CaseCode, 1), before) << "nothing of the failed save is stored";
    } else {
      EXPECT_EQ(onB->result(), mrYes);
      const TStoredCase stored = *a->store.LoadCase(CaseCode, 1);
      EXPECT_EQ(stored.Header.GyosyaName, "乙商事");
      EXPECT_EQ(stored.Rows,
                std::vector<TStoredHistoryRow>(before.Rows.begin(), before.Rows.end() - 1));
    }
  }
}

// The second machine reaches the database folder through a share that forwards locks to its
// server (here a FUSE mirror): its new case, and a case stored as another after a conflict, are
// saved, and no commit record is left in the folder.
TEST_F(TwoMachinesTest, AClientOnALockForwardingShareSavesEveryCase) {
  peldan::ostest::TTempDir mountRoot;
  const std::string mountPoint = mountRoot / "share";
  QDir().mkpath(QString::fromStdString(mountPoint));
  peldan::ostest::TLockForwardingMirror mirror(db.Path(), mountPoint);
  if (!mirror.Mounted()) GTEST_SKIP() << "no lock-forwarding mirror: " << mirror.Why();
  b.reset();
  b = std::make_unique<test::TCaseTables>(mirror.Path(), "MachineB");
  auto commitRecords = [&] {
    return QDir(QString::fromStdString(db.Path())).entryList({"*.cmt"}, QDir::Files);
  };

  // A new case.
  auto fresh = std::make_unique<TDravo50AF>(b->store, nullptr, registry.get());
  fresh->RadioButton6->setChecked(true);
  fresh->LabeledEdit1->setText("丁信販");
  fresh->LabeledEdit2->setText("戊田花子");
  for (const TStoredHistoryRow& r : test::MakeCase(7, 3).Rows) {
    auto row = std::make_unique<THistoryRow>();
    row->Date = r.Date;
    row->Borrowed = r.Kariire;
    row->Repaid = r.Hensai;
    row->Rate = ToFixed(static_cast<long double>(r.Riritsu) * FixedScale);
    fresh->HistoryRows.push_back(std::move(row));
  }
  fresh->GotoPage(TDravo50AF::PageRecalc);
  services.messages.Clear();
  fresh->NextBtn->click();
  EXPECT_EQ(fresh->result(), mrYes) << services.messages.LastText().toStdString();
  const int32_t added = fresh->CaseRecord.Seq;
  ASSERT_TRUE(a->store.LoadCase(CaseCode, added));
  EXPECT_EQ(a->store.LoadCase(CaseCode, added)->Header.Name, "戊田花子");
  EXPECT_EQ(a->store.LoadCase(CaseCode, added)->Rows.size(), 3u);
  EXPECT_TRUE(commitRecords().isEmpty()) << commitRecords().join(' ').toStdString();

  // Changed on A meanwhile: stored as another case.
  auto onB = ChangeWizard(*b, 1);
  auto onA = ChangeWizard(*a, 1);
  onA->LabeledEdit1->setText("甲商事");
  ASSERT_TRUE(SaveCase(*onA));
  onB->LabeledEdit1->setText("乙商事");
  onB->GotoPage(TDravo50AF::PageRecalc);
  services.messages.Clear();
  services.messages.Answer(TMsgResult::Yes);
  onB->NextBtn->click();
  EXPECT_EQ(onB->result(), mrYes) << services.messages.LastText().toStdString();
  EXPECT_EQ(services.messages.Shown().size(), 1u) << services.messages.LastText().toStdString();
  EXPECT_EQ(a->store.LoadCase(CaseCode, onB->CaseRecord.Seq)->Header.GyosyaName, "乙商事");
  EXPECT_EQ(a->store.LoadCase(CaseCode, 1)->Header.GyosyaName, "甲商事");
  EXPECT_TRUE(commitRecords().isEmpty()) << commitRecords().join(' ').toStdString();
  onB.reset();
  b.reset();
}

// The second machine's share drops and comes back while its window sits idle, unseen by it:
// its first refresh, list delete and save after the return work without a box, as they did
// before the drop.
TEST_F(TwoMachinesTest, AnIdleClientWorksAtItsFirstTouchAfterItsShareCameBack) {
  peldan::ostest::TTempDir mountRoot;
  const std::string mountPoint = mountRoot / "share";
  QDir().mkpath(QString::fromStdString(mountPoint));
  peldan::ostest::TRemountableMirror mirror(db.Path(), mountPoint);
  if (!mirror.Mount()) GTEST_SKIP() << "no lock-forwarding mirror: " << mirror.Why();
  b.reset();
  b = std::make_unique<test::TCaseTables>(mountPoint, "MachineB");
  TTessary01F& onB = WindowOn(*b);
  onB.show();
  onB.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&onB));
  ASSERT_EQ(Creditors(onB), (QStringList{"債権者0", "債権者1", "債権者2"}));
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));

  mirror.Drop();
  QTest::qWait(300);
  ASSERT_TRUE(mirror.Mount()) << mirror.Why();
  TStoredCase changed = test::MakeCase(2, 7);
  changed.Header.GyosyaName = "変更後";
  a->store.SaveCase(changed);

  services.messages.Clear();
  onB.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&onB));
  EXPECT_EQ(Creditors(onB), (QStringList{"債権者0", "債権者1", "変更後"}));
  EXPECT_TRUE(services.messages.Shown().empty()) << services.messages.LastText().toStdString();

  Select(onB, 0);
  services.messages.Answer(TMsgResult::Ok);
  onB.DelBtn1->click();
  EXPECT_EQ(services.messages.Shown().size(), 1u) << services.messages.LastText().toStdString();
  EXPECT_FALSE(a->store.LoadCase(CaseCode, 0));

  auto wizard = ChangeWizard(*b, 1);
  wizard->LabeledEdit1->setText("再開後");
  services.messages.Clear();
  EXPECT_TRUE(SaveCase(*wizard)) << services.messages.LastText().toStdString();
  EXPECT_EQ(a->store.LoadCase(CaseCode, 1)->Header.GyosyaName, "再開後");
  wizard.reset();
  windows.clear();
  b.reset();
}

}  // namespace
}  // namespace tessary

namespace tessary::test {
namespace {

// The server machine restores a backup while running: the restore empties CSConM, and the
// server writes its row again at once, so a client starting then finds it.
class RestoreOnServerTest : public StartupTest {};

TEST_F(RestoreOnServerTest, AClientStartingAfterARestoreFindsTheServer) {
  const QString shared = root + QStringLiteral("share/TessaryDB/");
  SetDBPathIni(shared);
  ASSERT_TRUE(Create());
  ASSERT_FALSE(IsLanClient);
  {
    auto window = TTessary01F::FromDataModule(*module);
    window->RegisterThisMachine();  // as at its first show
    ASSERT_NE(window->BackupHost(), nullptr);
    window->BackupHost()->DeleteCSConMTable();
    window->BackupHost()->CreateTables();
  }
  module.reset();

  // The other installation: its own settings and machine code, the folder on the network.
  TFakeEnvironment other(root + QStringLiteral("reg2.reg"));
  other.computerName = QStringLiteral("OTHERPC");
  other.randoms = {777};
  other.reach[shared] = TFolderReach::Network;
  TDataModule1 client(&other);
  ASSERT_TRUE(client.DataModuleCreate(nullptr));
  EXPECT_TRUE(IsLanClient);
  EXPECT_TRUE(messages.Shown().empty()) << messages.LastText().toStdString();
}

}  // namespace
}  // namespace tessary::test
