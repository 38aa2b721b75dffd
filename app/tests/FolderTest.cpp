// The database-folder dialog: the local folder or a shared one, registered in DBPath.ini.
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "app/TessAL.h"
#include "app/tests/ShellFixture.h"
#include "platform/settings/IniFile.h"

namespace tessary {
namespace {

using test::ShellTest;

// Runs the database-folder dialog against temporary local and shared folders and checks what it
// registers in DBPath.ini, what it changes in the folder role and what it asks. The constructor
// prepares both folders, and just the shared one gets the case table file. Open puts the folder in
// use into the role and then builds a new form, which destroys the one before. Each test then
// clicks or types and compares the registered path, the messages and the count of requested
// terminations.
class FolderTest : public ShellTest {
 protected:
  FolderTest() {
    role.appDir = Folder(QStringLiteral("korv/tessary"));
    local = role.appDir + QStringLiteral("TessaryDB/");
    QDir().mkpath(local);
    // The registry entry supplies the path the dialog shows for this computer, whichever folder is
    // in use.
    Ini().WriteString(QStringLiteral("CONST"), QStringLiteral("DBPath"), local);
    shared = Folder(QStringLiteral("server/korv/tessary/TessaryDB"));
    Touch(shared + QStringLiteral("SinseiT13.dat"));
  }
  TTessALF& Open(const QString& dbDir) {
    // Set before the form is built, since the folder in use decides which radio button it opens
    // on: 0 for the local folder, 1 for a shared one.
    role.dbDir = dbDir;
    form = std::make_unique<TTessALF>(role, nullptr, registry.get());
    // Counting in place of ending the program keeps the test process alive and shows that a
    // restart was really requested.
    form->Terminate = [this] { ++terminated; };
    test::ShowOffscreen(*form);
    return *form;
  }
  QString Registered() {
    return TIniFile(role.appDir + QStringLiteral("DBPath.ini"))
        .ReadString(QStringLiteral("PELDAN"), QStringLiteral("PELDANDatabase1"),
                    QStringLiteral("<none>"));
  }

  test::TFakeFolderRole role;
  QString local, shared;
  std::unique_ptr<TTessALF> form;
  int terminated = 0;
};

TEST_F(FolderTest, StandaloneOpensOnThisComputerWithNothingToRegister) {
  TTessALF& f = Open(local);
  EXPECT_EQ(f.windowTitle(), QStringLiteral("ﾃﾞｰﾀﾍﾞｰｽﾌｫﾙﾀﾞｰの指定"));
  EXPECT_EQ(f.size(), QSize(533, 262));
  EXPECT_EQ(f.ItemIndex(), 0);
  EXPECT_EQ(f.Edit1->text(), local);
  EXPECT_FALSE(f.SB03->isEnabled());
  EXPECT_FALSE(f.SpeedButton3->isEnabled());
  test::Click(f, "SB01");
  EXPECT_FALSE(f.isVisible());
  EXPECT_TRUE(services.messages.Shown().empty());
  // Closing without a change must not create an entry.
  EXPECT_EQ(Registered(), QStringLiteral("<none>"));
}

TEST_F(FolderTest, LanClientBackToTheLocalFolderAsksForARestart) {
  TTessALF& f = Open(shared);
  EXPECT_EQ(f.ItemIndex(), 1);
  EXPECT_EQ(f.Edit1->text(), shared);
  EXPECT_FALSE(f.SB03->isEnabled());
  test::Click(f, "RadioItem0");
  EXPECT_EQ(f.Edit1->text(), local);
  // ASSERT, because a click on a disabled button does nothing and the checks below would fail for
  // the wrong reason.
  ASSERT_TRUE(f.SB03->isEnabled());
  test::Click(f, "SB03");
  EXPECT_EQ(Registered(), local);
  // Saving updates the role as well as the file, and the local folder turns the LAN client flag
  // off.
  EXPECT_EQ(role.dbDir, local);
  EXPECT_FALSE(role.isLanClient);
  EXPECT_EQ(services.messages.LastText(), QStringLiteral("アプリケーションを再起動して下さい。"));
  EXPECT_EQ(services.messages.Shown().back().icon, TMsgIcon::Information);
  EXPECT_EQ(terminated, 1);
  EXPECT_FALSE(f.isVisible());
}

TEST_F(FolderTest, BrowsingNeedsTheCaseTable) {
  // This folder exists but holds no case table, which is what makes the dialog refuse it.
  const QString empty = Folder(QStringLiteral("server/other"));
  TTessALF& f = Open(local);
  test::Click(f, "RadioItem1");
  EXPECT_TRUE(f.SpeedButton3->isEnabled());
  EXPECT_FALSE(f.SB03->isEnabled());

  // Two answers, used in order: a cancel, then the folder. chopped(1) drops the trailing slash to
  // give the path as a folder picker returns it.
  picker.Answer(QString()).Answer(empty.chopped(1));
  test::Click(f, "SpeedButton3");  // cancelled
  EXPECT_TRUE(services.messages.Shown().empty());
  test::Click(f, "SpeedButton3");
  EXPECT_EQ(services.messages.LastText(), QStringLiteral("[TessaryDB]フォルダを選択して下さい。"));
  EXPECT_FALSE(f.SB03->isEnabled());
  // A refused folder does not replace the path shown.
  EXPECT_EQ(f.Edit1->text(), local);
  // ASSERT, since the questions are indexed below.
  ASSERT_EQ(picker.Questions().size(), 2u);
  EXPECT_EQ(picker.Questions()[0].kind, QStringLiteral("folder"));
  EXPECT_EQ(picker.Questions()[0].caption, QStringLiteral("フォルダの指定"));
  EXPECT_EQ(picker.Questions()[0].startFolder, QDir::homePath());  // no shared folder in use

  // Switching over to this computer and back does not make an empty folder registrable.
  test::Click(f, "RadioItem0");
  test::Click(f, "RadioItem1");
  EXPECT_FALSE(f.SB03->isEnabled());
}

TEST_F(FolderTest, SharedFolderIsRegisteredWithATrailingSlash) {
  // The table's name is found whatever the letter case of the file.
  const QString other = Folder(QStringLiteral("server2/TessaryDB"));
  Touch(other + QStringLiteral("sinseit13.DAT"));
  TTessALF& f = Open(shared);
  picker.Answer(other.chopped(1));
  test::Click(f, "SpeedButton3");
  EXPECT_EQ(picker.Questions().back().startFolder, shared);
  ASSERT_TRUE(f.SB03->isEnabled());
  EXPECT_TRUE(f.FolderChanged);
  // The field shows the path as picked; the slash is there once it is registered by F3 below.
  EXPECT_EQ(f.Edit1->text(), other.chopped(1));
  test::Key(&f, Qt::Key_F3);
  EXPECT_EQ(Registered(), other);
  EXPECT_EQ(role.dbDir, other);
  EXPECT_TRUE(role.isLanClient);
  EXPECT_EQ(terminated, 1);
}

TEST_F(FolderTest, ClosingWithAChangeAsks) {
  TTessALF& f = Open(shared);
  test::Click(f, "RadioItem0");
  // Cancel answers the click on SB01 and leaves the form open; No answers F1 and closes it without
  // saving.
  services.messages.Answer(TMsgResult::Cancel).Answer(TMsgResult::No);
  test::Click(f, "SB01");
  EXPECT_TRUE(f.isVisible());
  test::Key(&f, Qt::Key_F1);
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(services.messages.LastText(),
            QStringLiteral("データは変更されていますが\r\n保存されていません。\r\n"
                           "保存してから「終了」しますか？"));
  EXPECT_EQ(Registered(), QStringLiteral("<none>"));
  EXPECT_EQ(role.changes, 0);

  // f is destroyed by this call and must not be used from here on. Open also puts the shared
  // folder back into the role.
  TTessALF& g = Open(shared);
  test::Click(g, "RadioItem0");
  services.messages.Answer(TMsgResult::Yes);
  g.Close();
  EXPECT_FALSE(g.isVisible());
  // Yes saves before closing, so the result is Accepted; closing without saving gives Rejected, as
  // the Escape test checks.
  EXPECT_EQ(g.result(), QDialog::Accepted);
  EXPECT_EQ(Registered(), local);
  EXPECT_EQ(terminated, 1);
}

// Escape closes the dialog as 閉じる does, from the dialog or from its radio buttons: at once
// with nothing to register, after the close question with a change.
TEST_F(FolderTest, EscapeClosesThroughTheCloseQuestion) {
  const struct {
    const char* what;
    bool change;
    const char* focus;  // the widget the key is sent to; empty: the dialog
    std::vector<TMsgResult> answers;
    bool open;  // still open after Escape
  } cases[] = {
      {"nothing changed", false, "", {}, false},
      {"from a radio button", false, "RadioItem1", {}, false},
      {"a change, キャンセル", true, "", {TMsgResult::Cancel}, true},
      {"a change, いいえ", true, "RadioItem0", {TMsgResult::No}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTessALF& f = Open(shared);
    if (c.change) test::Click(f, "RadioItem0");
    // Drops the messages of earlier rows, so the count below belongs to this row alone.
    services.messages.Clear();
    for (TMsgResult a : c.answers) services.messages.Answer(a);
    QWidget* target = *c.focus ? test::Find<QWidget>(f, c.focus) : &f;
    test::FocusOn(target);
    QTest::keyClick(target, Qt::Key_Escape);
    EXPECT_EQ(f.isVisible(), c.open);
    // One question for each scripted answer: none without a change, exactly one with it.
    EXPECT_EQ(services.messages.Shown().size(), c.answers.size());
    if (!c.open) EXPECT_EQ(f.result(), QDialog::Rejected);
    EXPECT_EQ(Registered(), QStringLiteral("<none>"));
  }
}

TEST_F(FolderTest, DefaultFolderFollowsAMovedProgram) {
  // The folder above the install folder's "tessary".
  const QString above = role.appDir.chopped(QStringLiteral("tessary/").size());
  const struct {
    QString stored, after;
  } cases[] = {
      {QStringLiteral("/mnt/old/korv/"), above},  // not above the program: set again
      {above, above},
      {QString(), QString()},  // empty: the data module's start-up fills it
  };
  for (const auto& c : cases) {
    Ini().WriteString(QStringLiteral("CONST"), QStringLiteral("DefaultDir"), c.stored);
    // Opening the dialog is enough to correct the entry; no button is pressed.
    Open(local);
    // The default "?" would show a missing entry, so the last row passes only if an empty text is
    // still stored. A null QString compares equal to an empty one.
    EXPECT_EQ(Ini().ReadString(QStringLiteral("CONST"), QStringLiteral("DefaultDir"), "?"), c.after)
        << c.stored.toStdString();
  }
}

}  // namespace
}  // namespace tessary
