// The main window on real case tables: the list, new, changed and viewed cases through the
// wizard, deleting and duplicating, the menu's dialogs, pages and mail, and the first show.
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <QUrlQuery>
#include <optional>

#include "app/NE24.h"
#include "app/TessAB.h"
#include "app/TessAL.h"
#include "app/TessOP.h"
#include "app/Tessary01.h"
#include "app/TessaryG.h"
#include "app/tests/CaseTables.h"
#include "app/tests/ShellFixture.h"
#include "app/tests/WizardDriver.h"
#include "engine/components/Field.h"
#include "engine/components/PELDANEngine.h"
#include "workbench/Dravo50A.h"
#include "workbench/NumEdit.h"
#include "workbench/Utilities.h"
#include "workbench/tests/PrintTestSupport.h"

namespace tessary {
namespace {

void WriteFile(const QString& name, const QByteArray& bytes) {
  QFile f(name);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

class MainWindowTest : public test::ShellTest {
 protected:
  MainWindowTest() {
    RegKey = "Software\\korv\\Tessary_2";
    MajorVersion = 2;
    AppDir = Folder(QStringLiteral("korv/tessary"));
    peldan::InitComponentLayer();
    tables = std::make_unique<test::TCaseTables>(db.Path());
    tables->Create();
  }
  ~MainWindowTest() override {
    window.reset();
    tables.reset();
    peldan::ShutdownComponentLayer();
  }

  TTessary01F& Window() {
    window = std::make_unique<TTessary01F>(
        TMainWindowData{tables->store, tables->database, tables->csconm, opcfg, machines, role,
                        registry.get(), 4711, QStringLiteral("THISPC")});
    return *window;
  }
  TTableCaseStore& Store() { return tables->store; }

  QStringList Row(int r) {
    QStringList cells;
    for (int c = 0; c < 3; ++c) cells << window->ListView1->item(r, c)->text();
    return cells;
  }
  void Select(std::initializer_list<int> rows) {
    window->ListView1->clearSelection();
    for (int r : rows)
      window->ListView1->selectionModel()->select(
          window->ListView1->model()->index(r, 0),
          QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  static std::vector<int> SelectedRows(TTessary01F& w) {
    std::vector<int> rows;
    for (int r = 0; r < w.ListView1->rowCount(); ++r)
      if (w.ListView1->item(r, 0)->isSelected()) rows.push_back(r);
    return rows;
  }
  static std::vector<bool> Enabled(TTessary01F& w) {
    return {w.AddBtn1->isEnabled(), w.RefBtn1->isEnabled(), w.UpBtn1->isEnabled(),
            w.DelBtn1->isEnabled()};
  }

  // Answers the wizard that the button opens: from the names page to "完了" with the given rows.
  static void FinishNewCase(TDravo50AF& w, const QString& creditor, const QString& debtor,
                            int rows) {
    ASSERT_EQ(w.CurrentPage(), TDravo50AF::PageNames);
    w.LabeledEdit1->setText(creditor);
    w.LabeledEdit2->setText(debtor);
    for (int i = 0; i < 3; ++i) w.NextBtn->click();  // start date, opening balance, terms
    w.NumEdit10->SetValue(18);
    w.NextBtn->click();
    ASSERT_EQ(w.CurrentPage(), TDravo50AF::PageHistory);
    for (const auto& r : test::MakeCase(0, rows).Rows) {
      auto row = std::make_unique<THistoryRow>();
      row->Date = r.Date;
      row->Borrowed = r.Kariire;
      row->Repaid = r.Hensai;
      row->Rate = 180000;
      w.HistoryRows.push_back(std::move(row));
    }
    for (int i = 0; i < 3; ++i) w.NextBtn->click();  // lender's grid, recalculation, finish
  }

  peldan::ostest::TTempDir db;
  std::unique_ptr<test::TCaseTables> tables;
  test::TFakeOpcfg opcfg;
  test::TFakeCSConM machines;
  test::TFakeFolderRole role;
  std::unique_ptr<TTessary01F> window;
};

TEST_F(MainWindowTest, AnEmptyListOffersOnlyNewAndTheFirstCaseIsNumberedZero) {
  TTessary01F& w = Window();
  EXPECT_EQ(w.windowTitle(), "テサリー");
  EXPECT_EQ(w.ListView1->rowCount(), 0);
  EXPECT_EQ(Enabled(w), (std::vector<bool>{true, false, false, false}));
  const QStringList headings = {"債権者の名称", "債務者", "件数"};
  for (int c = 0; c < 3; ++c) EXPECT_EQ(w.ListView1->horizontalHeaderItem(c)->text(), headings[c]);
  EXPECT_EQ(w.ListView1->columnWidth(2), 70);

  test::WithWizard(w.AddBtn1, [&](TDravo50AF& z) {
    EXPECT_EQ(w.Tag, 0);
    EXPECT_TRUE(z.RadioButton6->isChecked());
    FinishNewCase(z, "", "", 5);
  });
  EXPECT_EQ(w.Tag, 0);
  ASSERT_EQ(w.ListView1->rowCount(), 1);
  EXPECT_EQ(w.CaseRecordOf(0).Seq, 0);
  EXPECT_EQ(Row(0), (QStringList{"未入力(0)", "未入力", "5"}));
  EXPECT_EQ(Store().LoadCase(CaseCode, 0)->Rows.size(), 5u);
}

TEST_F(MainWindowTest, NewCasesAndCopiesTakeTheNextStoredNumber) {
  for (int seq = 0; seq < 8; ++seq) Store().SaveCase(test::MakeCase(seq, seq));
  TStoredCase unnamed = test::MakeCase(5, 1234);
  unnamed.Header.GyosyaName.clear();
  Store().SaveCase(unnamed);
  TTessary01F& w = Window();
  ASSERT_EQ(w.ListView1->rowCount(), 8);
  EXPECT_EQ(Row(5), (QStringList{"未入力(5)", "債務者5", "1,234"}));
  EXPECT_EQ(w.ListView1->item(5, 2)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));

  // Another machine stored case 8 meanwhile: the new case is 9, not the list's 8.
  Store().SaveCase(test::MakeCase(8, 1));
  test::WithWizard(w.AddBtn1, [&](TDravo50AF& z) {
    EXPECT_EQ(z.CaseRecord.Seq, 8);
    FinishNewCase(z, "丁商事", "佐藤花子", 2);
  });
  // The list is read again after the save: the other machine's case 8 shows too.
  ASSERT_EQ(w.ListView1->rowCount(), 10);
  EXPECT_EQ(w.CaseRecordOf(8).Seq, 8);
  EXPECT_EQ(w.CaseRecordOf(9).Seq, 9);
  EXPECT_EQ(Row(9), (QStringList{"丁商事", "佐藤花子", "2"}));
  EXPECT_EQ(Store().LoadCase(CaseCode, 8), test::MakeCase(8, 1)) << "never overwritten";

  // The duplicate of case 3 takes 10, the highest + 1, and the list is read again.
  Select({3});
  services.messages.Clear();
  w.C1->trigger();
  EXPECT_EQ(services.messages.LastText(), "複製完了！");
  ASSERT_EQ(w.ListView1->rowCount(), 11);
  EXPECT_EQ(Row(10), (QStringList{"債権者3(コピー)", "債務者3(コピー)", "3"}));
  EXPECT_EQ(w.CaseRecordOf(10).Seq, 10);

  // A duplicate that fails shows its error and no "複製完了！".
  Select({1});
  services.messages.Clear();
  tables->rows.BeforePost = [](peldan::TDataSet&) { throw std::runtime_error("書込エラー"); };
  w.C1->trigger();
  tables->rows.BeforePost = nullptr;
  // The global handler shows it, then asks whether to end the program (answered No).
  ASSERT_EQ(services.messages.Shown().size(), 2u);
  EXPECT_EQ(services.messages.Shown()[0].text, "書込エラー");
  EXPECT_EQ(services.messages.Shown()[1].buttons, TMsgButtons::YesNo);
  EXPECT_EQ(w.ListView1->rowCount(), 11);
  EXPECT_EQ(Store().ListCases(CaseCode).size(), 11u);

  // Nothing selected: nothing copied, nothing said.
  w.ListView1->clearSelection();
  services.messages.Clear();
  w.C1->trigger();
  EXPECT_TRUE(services.messages.Shown().empty());
}

TEST_F(MainWindowTest, TwoSelectedCasesCanOnlyBeDeletedAndGoWithTheirRows) {
  for (int seq = 0; seq < 4; ++seq) Store().SaveCase(test::MakeCase(seq, 3));
  TTessary01F& w = Window();
  Select({1});
  EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, true, true}));
  Select({1, 3});
  EXPECT_EQ(Enabled(w), (std::vector<bool>{true, false, false, true}));

  services.messages.Answer(TMsgResult::Cancel);
  w.DelBtn1->click();
  EXPECT_EQ(w.ListView1->rowCount(), 4);
  services.messages.Clear();
  services.messages.Answer(TMsgResult::Ok);
  w.DelBtn1->click();
  ASSERT_EQ(services.messages.Shown().size(), 1u);
  EXPECT_EQ(services.messages.LastText(), "このﾃﾞｰﾀを削除してもよろしいですか？");
  EXPECT_EQ(services.messages.Shown()[0].buttons, TMsgButtons::OkCancel);
  ASSERT_EQ(w.ListView1->rowCount(), 2);
  EXPECT_EQ(w.CaseRecordOf(0).Seq, 0);
  EXPECT_EQ(w.CaseRecordOf(1).Seq, 2);
  // The case now in the first deleted one's place is selected.
  EXPECT_EQ(w.ListView1->selectedItems().size(), 3);
  EXPECT_TRUE(w.ListView1->item(1, 0)->isSelected());
  EXPECT_EQ(Enabled(w), (std::vector<bool>{true, true, true, true}));
  tables->rows.Open();
  EXPECT_EQ(tables->rows.RecordCount(), 6);
  tables->rows.Close();
}

TEST_F(MainWindowTest, ChangeAndViewOpenTheStoredCaseAndCancelLeavesTheList) {
  for (int seq = 0; seq < 3; ++seq) Store().SaveCase(test::MakeCase(seq, 4));
  TTessary01F& w = Window();
  const QStringList before = Row(1);

  // Closed without "Yes": the list stays.
  Select({1});
  test::WithWizard(w.UpBtn1, [&](TDravo50AF& z) { z.done(mrCancel); });
  EXPECT_EQ(Row(1), before);
  EXPECT_TRUE(w.ListView1->item(1, 0)->isSelected());

  // View: the lender's grid of the stored rows, nothing written, the list untouched.
  test::WithWizard(w.RefBtn1, [&](TDravo50AF& z) {
    EXPECT_EQ(w.Tag, 2);
    EXPECT_TRUE(z.RadioButton3->isChecked());
    EXPECT_EQ(z.CurrentPage(), TDravo50AF::PageLender);
    EXPECT_EQ(z.HistoryRows.size(), 4u);
    EXPECT_EQ(z.RecalcRows.size(), 4u);
    EXPECT_FALSE(QString::fromStdString(z.Grid1.Cell(0, 1)).isEmpty());
    z.NextBtn->click();
    z.NextBtn->click();
  });
  EXPECT_EQ(Row(1), before);

  // Change: from the names page; the row shows the new names and is deselected.
  test::WithWizard(w.UpBtn1, [&](TDravo50AF& z) {
    EXPECT_EQ(w.Tag, 1);
    EXPECT_TRUE(z.RadioButton4->isChecked());
    ASSERT_EQ(z.CurrentPage(), TDravo50AF::PageNames);
    z.LabeledEdit1->setText("戊ファイナンス");
    for (int i = 0; i < 7; ++i) z.NextBtn->click();
  });
  EXPECT_EQ(Row(1), (QStringList{"戊ファイナンス", "債務者1", "4"}));
  EXPECT_FALSE(w.ListView1->item(1, 0)->isSelected());
  EXPECT_EQ(Store().LoadCase(CaseCode, 1)->Header.GyosyaName, "戊ファイナンス");
  EXPECT_EQ(w.CaseRecordOf(1).Seq, 1);
}

// A name longer than its 40-byte field cannot be typed or pasted whole: the edit shows what the
// field holds, and the case stored and opened again has exactly the names the user saw.
TEST_F(MainWindowTest, ANameLongerThanItsFieldIsStoredAsTheUserSawIt) {
  TTessary01F& w = Window();
  const QString creditor = QStringLiteral("株式会社東日本中央総合消費者金融サービスセンター");
  const QString debtor = QStringLiteral("山田花子").repeated(6) + QStringLiteral("様");
  ASSERT_EQ(creditor.size(), 24);
  ASSERT_EQ(debtor.size(), 25);
  QString shownCreditor, shownDebtor;
  test::WithWizard(w.AddBtn1, [&](TDravo50AF& z) {
    ASSERT_EQ(z.CurrentPage(), TDravo50AF::PageNames);
    z.LabeledEdit1->setFocus();
    QInputMethodEvent commit;  // the name as the input method hands it over
    commit.setCommitString(creditor);
    QCoreApplication::sendEvent(z.LabeledEdit1, &commit);
    z.LabeledEdit2->setFocus();
    QApplication::clipboard()->setText(debtor);
    QTest::keyClick(z.LabeledEdit2, Qt::Key_V, Qt::ControlModifier);
    shownCreditor = z.LabeledEdit1->text();
    shownDebtor = z.LabeledEdit2->text();
    FinishNewCase(z, shownCreditor, shownDebtor, 2);
  });
  EXPECT_EQ(shownCreditor, creditor.left(20));
  EXPECT_EQ(shownDebtor, debtor.left(20));
  const std::optional<TStoredCase> stored = Store().LoadCase(CaseCode, 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(QString::fromStdString(stored->Header.GyosyaName), shownCreditor);
  EXPECT_EQ(QString::fromStdString(stored->Header.Name), shownDebtor);
  Select({0});
  test::WithWizard(w.UpBtn1, [&](TDravo50AF& z) {
    EXPECT_EQ(z.LabeledEdit1->text(), shownCreditor);
    EXPECT_EQ(z.LabeledEdit2->text(), shownDebtor);
    z.done(mrCancel);
  });
}

TEST_F(MainWindowTest, MenuItemsOpenTheirDialogsHelpAndPages) {
  TTessary01F& w = Window();
  EXPECT_EQ(w.menuBar()->actions().size(), 3);
  const struct {
    QAction* item;
    std::function<bool(QWidget*)> isIt;
  } dialogs[] = {
      {w.K1, [](QWidget* d) { return dynamic_cast<TTessOPF*>(d) != nullptr; }},
      {w.B2, [](QWidget* d) { return dynamic_cast<TTessALF*>(d) != nullptr; }},
      {w.H1, [](QWidget* d) { return dynamic_cast<TNEN4F*>(d) != nullptr; }},
      {w.A1, [](QWidget* d) { return dynamic_cast<TTessABF*>(d) != nullptr; }},
  };
  for (const auto& d : dialogs) {
    bool opened = false;
    test::WhenModal([&](QWidget* modal) {
      opened = d.isIt(modal);
      static_cast<QDialog*>(modal)->done(QDialog::Rejected);
    });
    d.item->trigger();
    EXPECT_TRUE(opened) << d.item->objectName().toStdString();
  }
  w.B1->trigger();  // no backup dialog yet: nothing happens

  w.C2->trigger();
  ASSERT_FALSE(help.calls.empty());
  EXPECT_EQ(help.calls.back(), "contents");
  w.K2->trigger();
  w.H3->trigger();
  w.objectKORVMailMenuTMenuItem1->trigger();
  ASSERT_EQ(shell.urls.size(), 3u);
  EXPECT_EQ(shell.urls[0].scheme(), "https");
  EXPECT_EQ(shell.urls[1].scheme(), "https");
  EXPECT_EQ(shell.urls[2].scheme(), "mailto");
  EXPECT_TRUE(services.messages.Shown().empty());

  // No browser or mail program: the user is told, not left guessing.
  shell.result = false;
  for (QAction* item : {w.K2, w.H3, w.objectKORVMailMenuTMenuItem1}) item->trigger();
  ASSERT_EQ(services.messages.Shown().size(), 3u);
  EXPECT_EQ(services.messages.Shown()[0].text, QString::fromUtf8(kBrowserFailed));
  EXPECT_EQ(services.messages.Shown()[1].text, QString::fromUtf8(kBrowserFailed));
  EXPECT_EQ(services.messages.Shown()[2].text, QString::fromUtf8(kMailerFailed));
  EXPECT_EQ(services.messages.Shown()[2].icon, TMsgIcon::Warning);
}

// Every action of the main window without the mouse: the buttons in tab order and by their
// mnemonics or menu items, Enter and a double click opening the case for a change, Home and
// End going to the first and last case.
TEST_F(MainWindowTest, EveryActionIsReachableFromTheKeyboard) {
  for (int seq = 0; seq < 4; ++seq) Store().SaveCase(test::MakeCase(seq, 2));
  TTessary01F& w = Window();
  test::ShowOffscreen(w);
  Select({1});
  test::FocusOn(w.AddBtn1);
  QList<QWidget*> order;
  for (int i = 0; i < 5; ++i) {
    order << QApplication::focusWidget();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(order, (QList<QWidget*>{w.AddBtn1, w.RefBtn1, w.UpBtn1, w.DelBtn1, w.ListView1}));

  auto key = [&](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    return [&w, k, m] {
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w, k, m);
    };
  };
  const struct {
    const char* what;
    std::function<void()> press;
    int tag;  // the wizard's mode; -1: the delete question
  } actions[] = {
      {"Alt+N", key(Qt::Key_N, Qt::AltModifier), 0},
      {"Alt+V", key(Qt::Key_V, Qt::AltModifier), 2},
      {"Alt+U", key(Qt::Key_U, Qt::AltModifier), 1},
      {"Alt+D", key(Qt::Key_D, Qt::AltModifier), -1},
      {"Enter", key(Qt::Key_Return), 1},
      {"keypad Enter", key(Qt::Key_Enter, Qt::KeypadModifier), 1},
      {"double click",
       [&] {
         const QRect cell = w.ListView1->visualItemRect(w.ListView1->item(1, 1));
         // As the window system delivers a double click: press, release, double click, release.
         QWidget* port = w.ListView1->viewport();
         const QPoint at = cell.center();
         for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                   QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
           const bool down = type != QEvent::MouseButtonRelease;
           QMouseEvent e(type, at, port->mapToGlobal(at), Qt::LeftButton,
                         down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
           QApplication::sendEvent(port, &e);
         }
       },
       1},
      {"menu 新規", [&] { w.AddMenu->trigger(); }, 0},
      {"menu 参照", [&] { w.RefMenu->trigger(); }, 2},
      {"menu 変更", [&] { w.UpMenu->trigger(); }, 1},
      {"menu 削除", [&] { w.DelMenu->trigger(); }, -1},
      {"Delete", key(Qt::Key_Delete), -1},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(a.what);
    Select({1});
    test::FocusOn(w.ListView1);
    services.messages.Clear();
    if (a.tag >= 0) {
      auto seen = std::make_shared<int>(-2);
      test::WhenModal([seen, &w](QWidget* modal) {
        *seen = w.Tag;
        static_cast<QDialog*>(modal)->done(mrCancel);
      });
      a.press();
      // A mnemonic presses its button a moment later, as a click the user can see.
      for (int i = 0; i < 100 && *seen == -2; ++i) QTest::qWait(20);
      EXPECT_EQ(*seen, a.tag);
    } else {
      a.press();
      QTest::qWait(300);
      ASSERT_EQ(services.messages.Shown().size(), 1u);
      EXPECT_EQ(services.messages.LastText(), "このﾃﾞｰﾀを削除してもよろしいですか？");
      EXPECT_EQ(services.messages.Shown()[0].defaultButton, TMsgResult::Cancel);
    }
    EXPECT_EQ(w.ListView1->rowCount(), 4) << "nothing deleted or added";
  }

  // Home and End (with or without Ctrl) go to the first and last case, not cell.
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    int row;
  } moves[] = {{Qt::Key_End, Qt::NoModifier, 3},
               {Qt::Key_Home, Qt::NoModifier, 0},
               {Qt::Key_End, Qt::ControlModifier, 3},
               {Qt::Key_Home, Qt::ControlModifier, 0}};
  test::FocusOn(w.ListView1);
  for (const auto& m : moves) {
    QTest::keyClick(w.ListView1, m.key, m.mods);
    ASSERT_EQ(w.ListView1->selectedItems().size(), 3);
    EXPECT_EQ(w.ListView1->selectedItems()[0]->row(), m.row);
    EXPECT_TRUE(w.UpBtn1->isEnabled());
  }
}

// After a save or a delete the keyboard goes on from the nearest case: a new case and the case
// after a deleted one are selected; a changed case is deselected but stays current, so that
// Enter takes it up again. F1 opens the help.
TEST_F(MainWindowTest, TheKeyboardGoesOnFromTheNearestCase) {
  for (int seq = 0; seq < 6; ++seq) Store().SaveCase(test::MakeCase(seq, 2));
  TTessary01F& w = Window();
  test::ShowOffscreen(w);
  auto selectedSeqs = [&] {
    std::vector<int32_t> seqs;
    for (int r = 0; r < w.ListView1->rowCount(); ++r)
      if (w.ListView1->item(r, 0)->isSelected()) seqs.push_back(w.CaseRecordOf(r).Seq);
    return seqs;
  };
  // Enter in the list: the case the change wizard opens with, -1 when none opens.
  auto enterOpens = [&] {
    test::FocusOn(w.ListView1);
    auto seen = std::make_shared<int32_t>(-1);
    test::WhenModal(
        [seen](QWidget* modal) {
          auto* z = static_cast<TDravo50AF*>(modal);
          *seen = z->CaseRecord.Seq;
          z->done(mrCancel);
        },
        1000);
    QTest::keyClick(w.ListView1, Qt::Key_Return);
    for (int i = 0; i < 50 && *seen == -1; ++i) QTest::qWait(20);
    return *seen;
  };

  const struct {
    const char* what;
    std::vector<int> select;
    std::vector<int32_t> selectedAfter;
  } deletes[] = {
      {"a middle case: the next one", {1}, {2}},       // 0 2 3 4 5 left
      {"the last case: the one before", {4}, {4}},     // 0 2 3 4
      {"two cases: the one after them", {0, 1}, {3}},  // 3 4
  };
  for (const auto& d : deletes) {
    SCOPED_TRACE(d.what);
    Select({});
    for (int r : d.select)
      w.ListView1->selectionModel()->select(
          w.ListView1->model()->index(r, 0),
          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    services.messages.Answer(TMsgResult::Ok);
    test::FocusOn(w.ListView1);
    QTest::keyClick(w.ListView1, Qt::Key_Delete);
    EXPECT_EQ(selectedSeqs(), d.selectedAfter);
    EXPECT_TRUE(w.DelBtn1->isEnabled());
    EXPECT_EQ(enterOpens(), d.selectedAfter.front());
  }
  ASSERT_EQ(w.ListView1->rowCount(), 2);

  // A new case is selected once saved.
  test::WithWizard(w.AddBtn1, [&](TDravo50AF& z) { FinishNewCase(z, "丙商事", "鈴木一郎", 2); });
  ASSERT_EQ(w.ListView1->rowCount(), 3);
  const int32_t added = w.CaseRecordOf(2).Seq;
  EXPECT_EQ(selectedSeqs(), std::vector<int32_t>{added});
  EXPECT_TRUE(w.UpBtn1->isEnabled());
  EXPECT_EQ(enterOpens(), added);

  // A changed case is deselected; Enter takes up the current case again.
  Select({0});
  w.ListView1->setCurrentCell(0, 0, QItemSelectionModel::NoUpdate);
  test::WithWizard(w.UpBtn1, [&](TDravo50AF& z) {
    z.LabeledEdit1->setText(QStringLiteral("丁商事"));
    for (int i = 0; i < 7; ++i) z.NextBtn->click();
  });
  EXPECT_TRUE(selectedSeqs().empty());
  EXPECT_EQ(w.ListView1->currentRow(), 0);
  EXPECT_EQ(enterOpens(), 3);

  help.calls.clear();
  test::FocusOn(w.ListView1);
  QTest::keyClick(w.ListView1, Qt::Key_F1);
  EXPECT_EQ(help.calls, std::vector<QString>{QStringLiteral("contents")});
}

// After a command's dialog closes the keyboard is in the case list again, whether a mnemonic or
// a menu opened it: Home, the arrows, Delete and Enter work at once on the selected case.
TEST_F(MainWindowTest, TheKeyboardIsBackInTheListAfterADialog) {
  for (int seq = 0; seq < 4; ++seq) Store().SaveCase(test::MakeCase(seq, 2));
  TTessary01F& w = Window();
  test::ShowOffscreen(w);
  const struct {
    const char* what;
    QWidget* from;  // where the focus is before (on 新規 when the window opens)
    std::function<void()> open;
    std::function<void(TDravo50AF&)> wizard;  // null: no wizard opens
    int rowsAfter;
  } commands[] = {
      {"Alt+N, saved", w.AddBtn1, [&] { QTest::keyClick(w.AddBtn1, Qt::Key_N, Qt::AltModifier); },
       [](TDravo50AF& z) { FinishNewCase(z, "丙商事", "鈴木一郎", 2); }, 5},
      {"Alt+N, cancelled", w.AddBtn1,
       [&] { QTest::keyClick(w.AddBtn1, Qt::Key_N, Qt::AltModifier); },
       [](TDravo50AF& z) { z.done(mrCancel); }, 5},
      {"Alt+D", w.AddBtn1,
       [&] {
         services.messages.Answer(TMsgResult::Ok);
         QTest::keyClick(w.AddBtn1, Qt::Key_D, Qt::AltModifier);
       },
       nullptr, 4},
      {"Alt+U from the list", w.ListView1,
       [&] { QTest::keyClick(w.ListView1, Qt::Key_U, Qt::AltModifier); },
       [](TDravo50AF& z) { z.done(mrCancel); }, 4},
      {"menu データの複製を作る", w.DelBtn1, [&] { w.C1->trigger(); }, nullptr, 5},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.what);
    Select({1});
    test::FocusOn(c.from);
    services.messages.Clear();
    auto answered = std::make_shared<bool>(c.wizard == nullptr);
    if (c.wizard)
      test::WhenModal([&c, answered](QWidget* modal) {
        auto* z = dynamic_cast<TDravo50AF*>(modal);
        ASSERT_NE(z, nullptr);
        c.wizard(*z);
        if (z->isVisible()) z->done(mrCancel);
        *answered = true;
      });
    c.open();
    // A mnemonic presses its button a moment later, as a click the user can see.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return *answered && w.ListView1->rowCount() == c.rowsAfter; }, 5000));
    QTest::qWait(150);
    ASSERT_FALSE(QApplication::activeModalWidget());
    // The window comes forward again with the widget that had the focus in it.
    QApplication::setActiveWindow(&w);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_EQ(focus, w.ListView1) << (focus ? focus->objectName().toStdString() : "none");
    EXPECT_FALSE(SelectedRows(w).empty());

    QTest::keyClick(focus, Qt::Key_Home);
    EXPECT_EQ(SelectedRows(w), std::vector<int>{0});
    QTest::keyClick(focus, Qt::Key_Down);
    EXPECT_EQ(SelectedRows(w), std::vector<int>{1});
    services.messages.Clear();
    QTest::keyClick(focus, Qt::Key_Delete);  // unanswered: キャンセル
    ASSERT_EQ(services.messages.Shown().size(), 1u);
    EXPECT_EQ(services.messages.LastText(), "このﾃﾞｰﾀを削除してもよろしいですか？");
    auto opened = std::make_shared<int32_t>(-1);
    test::WhenModal([opened](QWidget* modal) {
      auto* z = static_cast<TDravo50AF*>(modal);
      *opened = z->CaseRecord.Seq;
      z->done(mrCancel);
    });
    QTest::keyClick(focus, Qt::Key_Return);
    EXPECT_EQ(*opened, w.CaseRecordOf(1).Seq);
  }
}

// The window as the user sees it, kept as a PNG: every character of its captions, menus and
// headings drawn by the font it uses, and the heading row not blank.
TEST_F(MainWindowTest, ThePictureShowsEveryCaptionInTheWindowsFont) {
  TStoredCase c = test::MakeCase(0, 12);
  c.Header.GyosyaName = "甲金融株式会社";
  c.Header.Name = "山田太郎";
  Store().SaveCase(c);
  Store().SaveCase(test::MakeCase(1, 1234));
  TTessary01F& w = Window();
  test::ShowOffscreen(w);
  const QImage picture = test::Grab(w);
  ASSERT_FALSE(picture.isNull());
  const QString folder =
      qEnvironmentVariable("TESSARY_TEST_TMP", QDir::tempPath()) + QStringLiteral("/dialogs");
  QDir().mkpath(folder);
  picture.save(folder + QStringLiteral("/Tessary01F.png"));
  EXPECT_TRUE(QFontInfo(w.font()).family().contains("CJK"))
      << QFontInfo(w.font()).family().toStdString();
  EXPECT_EQ(w.width(), 409);

  QStringList texts = {w.windowTitle()};
  for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) texts << b->text();
  for (QMenu* m : w.findChildren<QMenu*>()) {
    texts << m->title();
    for (QAction* a : m->actions()) texts << a->text();
  }
  for (int col = 0; col < 3; ++col) texts << w.ListView1->horizontalHeaderItem(col)->text();
  for (int r = 0; r < w.ListView1->rowCount(); ++r) texts << Row(r);
  const QFontMetrics metrics(w.font());
  int checked = 0;
  for (const QString& text : texts)
    for (char32_t ch : text.toUcs4()) {
      if (ch == U' ' || ch == U'&') continue;
      EXPECT_TRUE(metrics.inFontUcs4(ch))
          << "U+" << std::hex << uint32_t(ch) << " in " << text.toStdString();
      ++checked;
    }
  EXPECT_GT(checked, 100);

  // The heading row holds dark pixels of its texts.
  const QImage heading = w.ListView1->horizontalHeader()->grab().toImage();
  int dark = 0;
  for (int y = 0; y < heading.height(); ++y)
    for (int x = 0; x < heading.width(); ++x) dark += qGray(heading.pixel(x, y)) < 100;
  EXPECT_GT(dark, 30);
}

// The first show records this program's version, writes this machine's row of CSConM and puts a
// downloaded updater in place.
TEST_F(MainWindowTest, TheFirstShowRegistersThisMachine) {
  const QString version = ProgramVersionText();
  const QString versionKey = QStringLiteral("Software\\korv\\TessaryVer");
  registry->WriteString(versionKey + QStringLiteral("\\CONST"), "Version", version);
  QFile self(ProgramFileName());
  ASSERT_TRUE(self.open(QIODevice::ReadOnly));
  WriteFile(AppDir + "tessUp2.exe", self.readAll());
  WriteFile(AppDir + "tessUp.exe", "old");

  auto row = [&](int32_t code) {
    peldan::TPELDANTable& t = tables->csconm;
    t.Open();
    QStringList fields;
    if (t.FindByKeyValues({peldan::TVariant(2), peldan::TVariant(code)}))
      for (const char* f : {"PCNAME", "USERNAME", "CS_KUBUN", "LOGON_KUBUN", "VERSION", "VERUPFLG"})
        fields << QString::fromStdString(t.FieldByName(f)->AsString());
    t.Close();
    return fields;
  };
  const QString user = GetLogonUserName();
  TTessary01F& w = Window();
  test::ShowOffscreen(w);
  QCoreApplication::processEvents();
  EXPECT_EQ(TRegIniFile(*registry, versionKey).ReadString("CONST", "NowVersion", ""), version);
  EXPECT_EQ(row(4711), (QStringList{"THISPC", user, "False", "True", version, "True"}));
  EXPECT_FALSE(QFile::exists(AppDir + "tessUp2.exe"));
  EXPECT_EQ(QFileInfo(AppDir + "tessUp.exe").size(), self.size());
  EXPECT_TRUE(services.messages.Shown().empty()) << services.messages.LastText().toStdString();

  // A LAN client learns the latest version from a server machine that runs it; its own row is
  // marked a client and keeps its flag. A row of another computer under our code stays.
  tables->csconm.Open();
  tables->csconm.Append();
  for (auto [f, v] : {std::pair{"VER", "2"},
                      {"CODE", "1"},
                      {"PCNAME", "SERVER"},
                      {"CS_KUBUN", "False"},
                      {"VERSION", "2.1.0.0"},
                      {"VERUPFLG", "True"}})
    tables->csconm.FieldByName(f)->SetAsString(v);
  tables->csconm.Post();
  tables->csconm.Close();
  IsLanClient = true;
  window->FormShow();
  EXPECT_EQ(TRegIniFile(*registry, versionKey).ReadString("CONST", "Version", ""), "2.1.0.0");
  EXPECT_EQ(row(4711), (QStringList{"THISPC", user, "True", "True", version, "True"}));
  window.reset();
  auto other = std::make_unique<TTessary01F>(
      TMainWindowData{tables->store, tables->database, tables->csconm, opcfg, machines, role,
                      registry.get(), 1, QStringLiteral("THISPC")});
  other->FormShow();
  EXPECT_EQ(row(1), (QStringList{"SERVER", "", "False", "", "2.1.0.0", "True"}));
}

TEST(MainWindowParts, TheSupportMailCarriesEveryTextExactly) {
  const QString user = QStringLiteral("a&b#c+d %0D?=");
  const QUrl url = SupportMailUrl(QStringLiteral("support@korv.example"), user,
                                  QStringLiteral("2.0.0.0"), QStringLiteral("Debian GNU/Linux 12"));
  EXPECT_EQ(url.scheme(), "mailto");
  EXPECT_EQ(url.path(), "support@korv.example");
  const QString encoded = url.toString(QUrl::FullyEncoded);
  EXPECT_TRUE(encoded.contains("%0D%0A")) << encoded.toStdString();
  EXPECT_FALSE(encoded.contains('#')) << encoded.toStdString();
  const QUrlQuery query(QUrl(encoded).query(QUrl::FullyEncoded));
  EXPECT_EQ(query.allQueryItemValues("body", QUrl::FullyDecoded).size(), 1);
  EXPECT_EQ(QUrl::fromPercentEncoding(query.queryItemValue("subject", QUrl::FullyEncoded).toUtf8()),
            "【引直計算】問い合わせ");
  EXPECT_EQ(QUrl::fromPercentEncoding(query.queryItemValue("body", QUrl::FullyEncoded).toUtf8()),
            "利用者名＝" + user +
                "\r\nProgram Version＝2.0.0.0\r\nWindowsの種類＝Debian GNU/Linux 12\r\n"
                "*******問い合わせの内容をご記入下さい*******");
}

TEST(MainWindowParts, ListTextsAndTheSystemName) {
  EXPECT_EQ(CreditorCaption("", 5), "未入力(5)");
  EXPECT_EQ(CreditorCaption("甲", 5), "甲");
  EXPECT_EQ(DebtorCaption(""), "未入力");
  for (auto [n, text] : {std::pair{0, "0"}, {999, "999"}, {1234, "1,234"}, {32767, "32,767"}})
    EXPECT_EQ(RowCountText(n), text);

  test::TTempDir dir;
  const QString file = dir.File("os-release");
  for (auto [content, name] : {std::pair{"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                                         "Debian GNU/Linux 12 (bookworm)"},
                               {"PRETTY_NAME=Plain\n", "Plain"},
                               {"NAME=x\n", "不明"}}) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    EXPECT_EQ(SystemNameFromOsRelease(file), name);
  }
  EXPECT_EQ(SystemNameFromOsRelease(dir.File("none")), "不明");
}

// Only a file that is surely ours replaces the updater; otherwise both stay as they are.
TEST(MainWindowParts, ADownloadedUpdaterReplacesTheOldOneOnlyWhenItIsOurs) {
  QFile self(ProgramFileName());
  ASSERT_TRUE(self.open(QIODevice::ReadOnly));
  const QByteArray ours = self.readAll();
  ASSERT_FALSE(GetFileVersionText(ProgramFileName()).isEmpty());
  const struct {
    const char* what;
    std::function<void(const QString& fresh, const QString& dir)> make;
    bool moved;
  } cases[] = {
      {"ours", [&](const QString& f, const QString&) { WriteFile(f, ours); }, true},
      {"empty", [&](const QString& f, const QString&) { WriteFile(f, {}); }, false},
      {"no version block", [&](const QString& f, const QString&) { WriteFile(f, "#!/bin/sh\n"); },
       false},
      {"world-writable",
       [&](const QString& f, const QString&) {
         WriteFile(f, ours);
         QFile::setPermissions(f, QFile::permissions(f) | QFile::WriteOther);
       },
       false},
      {"symlink",
       [&](const QString& f, const QString& d) {
         WriteFile(d + "elsewhere", ours);
         QFile::link(d + "elsewhere", f);
       },
       false},
      {"folder", [&](const QString& f, const QString&) { QDir().mkpath(f); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TTempDir dir;
    const QString folder = dir.File("");
    WriteFile(folder + "tessUp.exe", "old");
    c.make(folder + "tessUp2.exe", folder);
    EXPECT_EQ(PutNewUpdaterInPlace(folder), c.moved);
    QFile target(folder + "tessUp.exe");
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll() == ours, c.moved);
    EXPECT_EQ(
        QFileInfo::exists(folder + "tessUp2.exe") || QFileInfo(folder + "tessUp2.exe").isSymLink(),
        !c.moved);
  }
  test::TTempDir none;
  EXPECT_FALSE(PutNewUpdaterInPlace(none.File("")));
}

}  // namespace
}  // namespace tessary
