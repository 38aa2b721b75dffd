// On a 1366 x 768 screen every window of the program lies within the screen with its frame, and
// no caption, title or frame is cut. The offscreen screen has that size only in a child process
// of this test program, started with its own platform configuration.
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
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>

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

const char kChildVariable[] = "TESSARY_SCREEN_1366";

TEST(ScreenSize, At1366x768EveryWindowFitsAndNothingIsCut) {
  if (qEnvironmentVariableIsSet(kChildVariable)) GTEST_SKIP() << "the child's own run";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString config = dir.filePath(QStringLiteral("screen.json"));
  QFile f(config);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"synchronousWindowSystemEvents": false, "windowFrameMargins": true,
  "screens": [{"name": "Laptop", "x": 0, "y": 0, "width": 1366, "height": 768,
  "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
  f.close();
  QProcess child;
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
  EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

// The text a control shows, without its mnemonic marks.
QString Shown(QString text) {
  return text.replace(QStringLiteral("&&"), QStringLiteral("\x01"))
      .remove(u'&')
      .replace(u'\x01', u'&');
}

// Every visible part of the window: inside its parent, wide enough for its text.
void CheckWindow(QWidget& w, const QString& name) {
  SCOPED_TRACE(name.toStdString());
  QCoreApplication::processEvents();
  // Kept for a look at the layout.
  const QString folder =
      qEnvironmentVariable("TESSARY_TEST_TMP", QDir::tempPath()) + QStringLiteral("/screen1366");
  QDir().mkpath(folder);
  w.grab().save(folder + u'/' + name + QStringLiteral(".png"));
  const QRect area = w.screen()->availableGeometry();
  EXPECT_EQ(area.size(), QSize(1366, 768));
  const QRect outer = w.geometry().marginsAdded(AssumedWindowFrame());
  EXPECT_TRUE(area.contains(outer)) << "window " << outer.x() << "," << outer.y() << " "
                                    << outer.width() << "x" << outer.height();
  EXPECT_GE(w.frameGeometry().width(),
            NeededTitleWidth(w) - AssumedWindowFrame().left() - AssumedWindowFrame().right())
      << "title " << w.windowTitle().toStdString();
  for (QWidget* c : w.findChildren<QWidget*>()) {
    if (!c->isVisibleTo(&w) || c->isWindow() || !c->parentWidget()) continue;
    const std::string what =
        (c->metaObject()->className() + QStringLiteral(" ") + c->objectName()).toStdString();
    // Scrolled contents may be larger than what shows them.
    const bool scrolled =
        c->parentWidget()->objectName() == QLatin1String("qt_scrollarea_viewport");
    // Cut by its parent's edge; a control placed wholly outside is hidden on purpose.
    const QRect inside = c->parentWidget()->rect();
    if (!scrolled && inside.intersects(c->geometry()))
      EXPECT_TRUE(inside.contains(c->geometry()))
          << what << " is cut by " << c->parentWidget()->objectName().toStdString();
    const QFontMetrics fm(c->font());
    int needed = 0;
    QString text;
    if (auto* b = qobject_cast<QPushButton*>(c)) {
      text = Shown(b->text());
      needed =
          fm.horizontalAdvance(text) + (b->icon().isNull() ? 0 : b->iconSize().width() + 4) + 6;
    } else if (qobject_cast<QCheckBox*>(c) || qobject_cast<QRadioButton*>(c)) {
      text = Shown(static_cast<QAbstractButton*>(c)->text());
      needed = c->sizeHint().width();
    } else if (auto* g = qobject_cast<QGroupBox*>(c)) {
      text = g->title();
      needed = fm.horizontalAdvance(Shown(text)) + 16;
    } else if (auto* l = qobject_cast<QLabel*>(c)) {
      if (l->wordWrap() || l->text().isEmpty() || Qt::mightBeRichText(l->text())) continue;
      text = l->text();
      needed = l->sizeHint().width();
    }
    if (needed > 0)
      EXPECT_LE(needed, c->width()) << what << " cuts \"" << text.toStdString() << "\"";
  }
}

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
    tables.reset();
    peldan::ShutdownComponentLayer();
  }

  peldan::ostest::TTempDir db;
  std::unique_ptr<test::TCaseTables> tables;
  test::TFakeOpcfg opcfg;
  test::TFakeCSConM machines;
  test::TFakeFolderRole role;
};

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
  for (int tab = 0; tab < backup.PageControl1->count(); ++tab) {
    backup.PageControl1->setCurrentIndex(tab);
    CheckWindow(backup, QStringLiteral("backup tab %1").arg(tab));
  }
  backup.hide();

  // Short messages under the shortest titles.
  TQtMessageService boxes;
  TMessageServiceScope scope(boxes);
  for (TMsgIcon icon : {TMsgIcon::Information, TMsgIcon::Error, TMsgIcon::Warning}) {
    test::WhenModal([&](QWidget* box) {
      CheckWindow(*box, box->windowTitle());
      static_cast<QMessageBox*>(box)->done(0);
    });
    Messages().Show("済", "", icon, TMsgButtons::Ok);
  }

  THelpViewer help;
  help.ShowContents();
  ASSERT_NE(help.Window(), nullptr);
  CheckWindow(*help.Window(), QStringLiteral("help"));
  help.Close();
}

}  // namespace
}  // namespace tessary
