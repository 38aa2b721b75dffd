// On a 1366 x 768 screen every window of the program lies within the screen with its frame, and
// no caption, title or frame is cut; dialogs open over the window they belong to. The offscreen
// screen has that size only in a child process of this test program, started with its own platform
// configuration.
#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <cstdlib>

#include "app/NE24.h"
#include "app/TessAB.h"
#include "app/TessAL.h"
#include "app/TessOP.h"
#include "app/Tessary01.h"
#include "app/TessaryG.h"
#include "app/backup/TessBUF.h"
#include "app/tests/CaseTables.h"
#include "app/tests/ShellFixture.h"
#include "engine/components/PELDANEngine.h"
#include "platform/help/HelpViewer.h"
#include "workbench/Dravo50A.h"
#include "workbench/Messages.h"
#include "workbench/ScreenFit.h"

namespace tessary {
namespace {

// Set to 1 only for the child process. The parent's test skips when it is set, so the child cannot
// start a child of its own; the ScreenSizeChild tests skip when it is not, so an ordinary run
// never measures on a screen of another size.
const char kChildVariable[] = "TESSARY_SCREEN_1366";

TEST(ScreenSize, At1366x768EveryWindowFitsAndNothingIsCut) {
  if (qEnvironmentVariableIsSet(kChildVariable)) GTEST_SKIP() << "the child's own run";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString config = dir.filePath(QStringLiteral("screen.json"));
  QFile f(config);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // With windowFrameMargins the offscreen platform gives windows a frame, as a desktop would. At
  // 96 dpi and a ratio of 1, logical and device pixels are the same, so the sizes compared below
  // are screen pixels.
  f.write(R"({"synchronousWindowSystemEvents": false, "windowFrameMargins": true,
  "screens": [{"name": "Laptop", "x": 0, "y": 0, "width": 1366, "height": 768,
  "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
  // Closing flushes the buffered text; the child reads the file as it starts.
  f.close();
  QProcess child;
  // The child inherits the rest of the environment, TESSARY_TEST_TMP for the pictures included.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
  env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=ScreenSizeChild.*")});
  ASSERT_TRUE(child.waitForFinished(180000));
  const QString output = QString::fromUtf8(child.readAll());
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  // The exit code alone proves little: gtest also ends with 0 when tests are skipped or the filter
  // matches none. The number is that of the ScreenSizeChild tests and has to change with them.
  EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 2 tests"))) << output.toStdString();
}

// The text a control shows, without its mnemonic marks.
QString Shown(QString text) {
  // A doubled mark stands for a real ampersand, so it is parked as U+0001 while the single marks
  // are removed: "A&&B(&H)" becomes "A&B(H)".
  return text.replace(QStringLiteral("&&"), QStringLiteral("\x01"))
      .remove(u'&')
      .replace(u'\x01', u'&');
}

// Every visible part of the window: inside its parent, wide enough for its text.
void CheckWindow(QWidget& w, const QString& name) {
  SCOPED_TRACE(name.toStdString());
  // Pending show, resize and layout events are delivered first, or the sizes below could be those
  // from before the layout.
  QCoreApplication::processEvents();
  // Kept for a look at the layout.
  const QString folder =
      qEnvironmentVariable("TESSARY_TEST_TMP", QDir::tempPath()) + QStringLiteral("/screen1366");
  QDir().mkpath(folder);
  // The result of saving is not checked: a picture that cannot be written does not fail the test.
  w.grab().save(folder + u'/' + name + QStringLiteral(".png"));
  const QRect area = w.screen()->availableGeometry();
  // Proves that the child's screen configuration took effect; on a larger screen the fit check
  // below would mean little.
  EXPECT_EQ(area.size(), QSize(1366, 768));
  const QRect outer = w.geometry().marginsAdded(AssumedWindowFrame());
  EXPECT_TRUE(area.contains(outer)) << "window " << outer.x() << "," << outer.y() << " "
                                    << outer.width() << "x" << outer.height();
  EXPECT_GE(w.frameGeometry().width(),
            NeededTitleWidth(w) - AssumedWindowFrame().left() - AssumedWindowFrame().right())
      << "title " << w.windowTitle().toStdString();
  // The search goes down through all levels, and each control is held against its direct parent
  // only. Controls on a page that is not current are not visible to the window and are passed
  // over, which is why callers switch pages and call again. Child windows are skipped too, since
  // their positions are not relative to the parent.
  for (QWidget* c : w.findChildren<QWidget*>()) {
    if (!c->isVisibleTo(&w) || c->isWindow() || !c->parentWidget()) continue;
    const std::string what =
        (c->metaObject()->className() + QStringLiteral(" ") + c->objectName()).toStdString();
    // Scrolled contents may be larger than what shows them.
    const bool scrolled =
        c->parentWidget()->objectName() == QLatin1String("qt_scrollarea_viewport");
    // Cut by its parent's edge; a control placed wholly outside is hidden on purpose.
    const QRect inside = c->parentWidget()->rect();
    // In a parent 100 wide, a control 20 wide at x = 90 overlaps the edge without being contained
    // and fails; at x = 120 it does not intersect and is left alone.
    if (!scrolled && inside.intersects(c->geometry()))
      EXPECT_TRUE(inside.contains(c->geometry()))
          << what << " is cut by " << c->parentWidget()->objectName().toStdString();
    const QFontMetrics fm(c->font());
    // Stays 0 for kinds of control not handled below, which then get no text check.
    int needed = 0;
    QString text;
    if (auto* b = qobject_cast<QPushButton*>(c)) {
      text = Shown(b->text());
      // A text 60 wide with an icon 16 wide needs 60 + 16 + 4 + 6 = 86 pixels; without the icon,
      // 66.
      needed =
          fm.horizontalAdvance(text) + (b->icon().isNull() ? 0 : b->iconSize().width() + 4) + 6;
    } else if (qobject_cast<QCheckBox*>(c) || qobject_cast<QRadioButton*>(c)) {
      text = Shown(static_cast<QAbstractButton*>(c)->text());
      // The size hint counts the indicator and its gap as well as the text.
      needed = c->sizeHint().width();
    } else if (auto* g = qobject_cast<QGroupBox*>(c)) {
      text = g->title();
      needed = fm.horizontalAdvance(Shown(text)) + 16;
    } else if (auto* l = qobject_cast<QLabel*>(c)) {
      // A label that wraps or holds rich text has no single line width to compare. Leaving the
      // loop here skips only the text check; the parent's edge was already checked above.
      if (l->wordWrap() || l->text().isEmpty() || Qt::mightBeRichText(l->text())) continue;
      text = l->text();
      needed = l->sizeHint().width();
    }
    if (needed > 0)
      EXPECT_LE(needed, c->width()) << what << " cuts \"" << text.toStdString() << "\"";
  }
}

// The fixture is built before a test body can skip, so its set-up and tear-down also run in an
// ordinary run of the test program, not just in the child.
class ScreenSizeChild : public test::ShellTest {
 protected:
  ScreenSizeChild() {
    RegKey = "Software\\korv\\Tessary_2";
    MajorVersion = 2;
    AppDir = Folder(QStringLiteral("korv/tessary"));
    DBDir = QString::fromStdString(db.Path()) + u'/';
    peldan::InitComponentLayer();
    tables = std::make_unique<test::TCaseTables>(db.Path());
    tables->Create();
    InstallScreenFit();
  }
  ~ScreenSizeChild() override {
    // The tables must go before the component layer is shut down. Left to the member's own
    // destruction, they would go after this body, when the layer is already down.
    tables.reset();
    peldan::ShutdownComponentLayer();
  }

  peldan::ostest::TTempDir db;
  std::unique_ptr<test::TCaseTables> tables;
  test::TFakeOpcfg opcfg;
  test::TFakeCSConM machines;
  test::TFakeFolderRole role;
};

// Answers the folder and says it is no LAN client; the operations do nothing, so a backup dialog
// cannot drop or create tables through it.
class TNoBackupHost : public IBackupHost {
 public:
  explicit TNoBackupHost(QString dir) : dir_(std::move(dir)) {}
  QString DBDir() override { return dir_; }
  bool IsLanClient() override { return false; }
  void DeleteCSConMTable() override {}
  void CreateTables() override {}
  void RefreshCaseList() override {}

 private:
  QString dir_;
};

TEST_F(ScreenSizeChild, Windows) {
  if (!qEnvironmentVariableIsSet(kChildVariable)) GTEST_SKIP() << "run by ScreenSize";
  TStoredCase c = test::MakeCase(0, 40);
  c.Header.GyosyaName = "甲金融株式会社";
  tables->store.SaveCase(c);

  TTessary01F main(TMainWindowData{tables->store, tables->database, tables->csconm, opcfg, machines,
                                   role, registry.get(), 4711, QStringLiteral("THISPC")});
  main.show();
  CheckWindow(main, QStringLiteral("main window"));

  // Declared after main, its parent, as are the dialogs below. Locals are destroyed in reverse
  // order, so each leaves main's list of children before main goes; otherwise main would delete an
  // object that lives on the stack.
  TDravo50AF wizard(tables->store, &main, registry.get());
  wizard.CaseRecord.Seq = 0;
  ASSERT_TRUE(LoadCase(wizard, wizard.CaseRecord));
  wizard.show();
  for (int page = 0; page < TDravo50AF::PageCount; ++page) {
    wizard.PageControl1->setCurrentIndex(page);
    CheckWindow(wizard, QStringLiteral("wizard page %1").arg(page));
  }

  // The statement's preview, as the wizard's button opens it.
  CopyHistoryRows(wizard.HistoryRows, wizard.RecalcRows);
  wizard.RunLenderGrid();
  wizard.RunRecalcGrid();
  bool previewed = false;
  // Arranged before the click, because the preview is modal: the click comes back only after this
  // callback has rejected it. The flag shows that a preview appeared at all.
  test::WhenModal([&](QWidget* preview) {
    previewed = true;
    CheckWindow(*preview, QStringLiteral("preview"));
    static_cast<QDialog*>(preview)->reject();
  });
  wizard.SpeedButton5->click();
  EXPECT_TRUE(previewed);
  wizard.hide();

  TTessOPF options(opcfg, &main, registry.get());
  TTessALF folder(role, &main, registry.get());
  TNEN4F dates(&main, registry.get());
  TTessABF about(machines, MajorVersion, &main);
  TNoBackupHost host(DBDir);
  TTessBUF backup(host, &main, registry.get());
  const std::pair<QDialog*, const char*> dialogs[] = {
      {&options, "options"}, {&folder, "folder"}, {&dates, "date input"}, {&about, "about"}};
  for (const auto& [dialog, name] : dialogs) {
    dialog->show();
    CheckWindow(*dialog, QString::fromUtf8(name));
    dialog->hide();
  }
  backup.show();
  // Only the current tab's controls count as visible, so each tab is made current and checked in
  // turn, under a picture name of its own.
  for (int tab = 0; tab < backup.PageControl1->count(); ++tab) {
    backup.PageControl1->setCurrentIndex(tab);
    CheckWindow(backup, QStringLiteral("backup tab %1").arg(tab));
  }
  backup.hide();

  // Short messages under the shortest titles.
  TQtMessageService boxes;
  // Within this scope Messages() shows real Qt boxes in place of the fixture's scripted ones.
  TMessageServiceScope scope(boxes);
  for (TMsgIcon icon : {TMsgIcon::Information, TMsgIcon::Error, TMsgIcon::Warning}) {
    test::WhenModal([&](QWidget* box) {
      CheckWindow(*box, box->windowTitle());
      // Ends the box, so that Show returns and the next icon gets its turn.
      static_cast<QMessageBox*>(box)->done(0);
    });
    Messages().Show("済", "", icon, TMsgButtons::Ok);
  }

  // Hides the fixture's recording help service of the same name: here the real viewer's window is
  // measured.
  THelpViewer help;
  help.ShowContents();
  ASSERT_NE(help.Window(), nullptr);
  CheckWindow(*help.Window(), QStringLiteral("help"));
  help.Close();
}

// Each dialog, message box and the wizard opens with its centre over the main window, wherever
// that stands, and is moved only as far as it must be to lie whole on the screen. The help
// buttons answer their mnemonic.
TEST_F(ScreenSizeChild, DialogsOpenOverTheirOwner) {
  if (!qEnvironmentVariableIsSet(kChildVariable)) GTEST_SKIP() << "run by ScreenSize";
  tables->store.SaveCase(test::MakeCase(0, 3));
  TTessary01F main(TMainWindowData{tables->store, tables->database, tables->csconm, opcfg, machines,
                                   role, registry.get(), 4711, QStringLiteral("THISPC")});
  test::ShowOffscreen(main);
  TNoBackupHost host(DBDir);
  // The factory is a static member and outlives this test, while the function put into it refers
  // to the local host and to the fixture's registry. Hence it is cleared at the end.
  TTessary01F::BackupDialogFactory = [&](TTessary01F& w) -> std::unique_ptr<QDialog> {
    return std::make_unique<TTessBUF>(host, &w, registry.get());
  };
  TQtMessageService boxes;
  const QRect area = main.screen()->availableGeometry();
  const QMargins frame = AssumedWindowFrame();

  auto check = [&](QWidget& d, const std::string& name) {
    SCOPED_TRACE(name);
    // Read anew at each call, since main is moved between rounds. geometry() leaves the frame out,
    // so the checks against the screen add it.
    const QRect r = d.geometry();
    const QRect owner = main.geometry();
    EXPECT_TRUE(main.frameGeometry().contains(r.center()))
        << "centre " << r.center().x() << "," << r.center().y();
    EXPECT_TRUE(area.contains(r.marginsAdded(frame)))
        << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    // Off the owner's centre only where an edge of the screen stops it.
    if (std::abs(r.center().x() - owner.center().x()) > 1)
      EXPECT_TRUE(r.left() - frame.left() == area.left() ||
                  r.right() + frame.right() == area.right())
          << "moved sideways " << r.center().x() - owner.center().x();
    // One pixel is allowed because centres are rounded to whole pixels. Beyond that the framed
    // dialog must touch an edge exactly: with a frame of 30 above and 8 below, on a screen with
    // rows 0 to 767, its top is at 30 or its bottom at 759.
    if (std::abs(r.center().y() - owner.center().y()) > 1)
      EXPECT_TRUE(r.top() - frame.top() == area.top() ||
                  r.bottom() + frame.bottom() == area.bottom())
          << "moved up or down " << r.center().y() - owner.center().y();
  };
  // Opens the dialog as the user does and checks it; -1: no help button.
  auto open = [&](const std::string& name, const std::function<void()>& how, int helpContext) {
    // As the window system gives the activation back when a dialog closes.
    test::FocusOn(main.ListView1);
    // Without this flag, a command that opens nothing would pass, as the checks run only inside
    // the callback.
    bool seen = false;
    test::WhenModal([&](QWidget* d) {
      seen = true;
      check(*d, name);
      if (helpContext >= 0) {
        // Forgets calls made for earlier dialogs, so that the comparison below demands exactly one
        // call, for this dialog's context.
        help.calls.clear();
        // A mnemonic is matched only in the active window.
        QApplication::setActiveWindow(d);
        QTest::keyClick(d, Qt::Key_H, Qt::AltModifier);
        // Waits at most 50 times 20 ms, one second, and stops at the first call.
        for (int i = 0; i < 50 && help.calls.empty(); ++i) QTest::qWait(20);
        EXPECT_EQ(help.calls, std::vector<QString>{QStringLiteral("context %1").arg(helpContext)})
            << name;
      }
      // Whatever the kind, the dialog must be closed here, or how() would not return. A message
      // box is a QDialog as well, so it is asked for first.
      if (auto* box = qobject_cast<QMessageBox*>(d))
        box->done(0);
      else if (auto* wizard = dynamic_cast<TDravo50AF*>(d))
        wizard->done(mrCancel);
      else
        static_cast<QDialog*>(d)->done(QDialog::Rejected);
    });
    how();
    EXPECT_TRUE(seen) << name;
  };

  for (const QPoint at : {QPoint(900, 200), QPoint(60, 40), QPoint(480, 100)}) {
    SCOPED_TRACE(std::to_string(at.x()) + "," + std::to_string(at.y()));
    main.move(at);
    QCoreApplication::processEvents();
    // With main in the middle of the screen, a dialog centred on the screen instead of on its
    // owner would go unnoticed.
    ASSERT_NE(main.geometry().center(), area.center());
    open(
        "options", [&] { main.K1->trigger(); }, 68);
    open(
        "folder", [&] { main.B2->trigger(); }, 42);
    open(
        "date input", [&] { main.H1->trigger(); }, -1);
    open(
        "about", [&] { main.A1->trigger(); }, 83);
    open(
        "backup", [&] { main.B1->trigger(); }, 70);
    open(
        "wizard", [&] { main.AddBtn1->click(); }, -1);
    open(
        "message box",
        [&] {
          // Real boxes are needed for this one step only; the scope ends once the box is closed,
          // and the scripted services answer again.
          TMessageServiceScope scope(boxes);
          ShowInformation(QStringLiteral("複製完了！"));
        },
        -1);
  }
  TTessary01F::BackupDialogFactory = nullptr;
}

}  // namespace
}  // namespace tessary
