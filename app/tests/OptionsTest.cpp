// The options dialog: the SETTING values, the proxy checks and the shared row of Opcfg.
#include <QCheckBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>

#include "app/SharedSettings.h"
#include "app/TessOP.h"
#include "app/tests/ShellFixture.h"

namespace tessary {
namespace {

using test::ShellTest;

// Drives the options dialog offscreen, clicking controls by name, and checks what a save leaves
// behind: the SETTING values in the registry, the row and post count of the fake Opcfg, and the
// recorded messages. Tests that need stored settings write them before Open(), since the dialog is
// expected to show them as it opens. The dialog, the fake and the beep count belong to the
// fixture, so they carry over between several Open() calls in one test.
class OptionsTest : public ShellTest {
 protected:
  // Replaces the form, so a reference from an earlier call dangles afterwards. The beep count and
  // opcfg are not reset here.
  TTessOPF& Open() {
    form = std::make_unique<TTessOPF>(opcfg, nullptr, registry.get());
    form->Beep = [this] { ++beeps; };
    test::ShowOffscreen(*form);
    return *form;
  }
  QString Setting(const char* name) {
    return Ini().ReadString(QStringLiteral("SETTING"), QLatin1String(name),
                            QStringLiteral("<none>"));
  }
  void ProxyOn(const QString& address, int port) {
    Ini().WriteString(QStringLiteral("SETTING"), QStringLiteral("PROXY"), QStringLiteral("YES"));
    Ini().WriteString(QStringLiteral("SETTING"), QStringLiteral("PROXY_ADDRESS"), address);
    Ini().WriteInteger(QStringLiteral("SETTING"), QStringLiteral("PROXY_PORT"), port);
  }

  // Declared before the form, which is constructed with it, so it is destroyed after the form.
  test::TFakeOpcfg opcfg;
  std::unique_ptr<TTessOPF> form;
  int beeps = 0;
};

TEST_F(OptionsTest, ProxyOffShowsAddressAndPortDisabledUntilChecked) {
  TTessOPF& f = Open();
  EXPECT_EQ(f.windowTitle(), QStringLiteral("環境設定"));
  EXPECT_EQ(f.size(), QSize(483, 299));
  EXPECT_FALSE(f.CheckBox21->isChecked());
  EXPECT_FALSE(f.Edit3->isEnabled());
  EXPECT_FALSE(f.Edit4->isEnabled());
  // No PROXY_PORT is stored here, so 80 is the dialog's default.
  EXPECT_EQ(f.Edit4->text(), QStringLiteral("80"));
  EXPECT_FALSE(f.SetBtn->isEnabled());

  test::Click(f, "CheckBox21");
  EXPECT_TRUE(f.Edit3->isEnabled());
  EXPECT_TRUE(f.Edit4->isEnabled());
  EXPECT_TRUE(f.SetBtn->isEnabled());
}

TEST_F(OptionsTest, ProxyOnOpensWithItsValuesAndSaveDisabled) {
  ProxyOn(QStringLiteral("proxy.example"), 8080);
  TTessOPF& f = Open();
  EXPECT_TRUE(f.CheckBox21->isChecked());
  EXPECT_TRUE(f.Edit3->isEnabled());
  EXPECT_EQ(f.Edit3->text(), QStringLiteral("proxy.example"));
  EXPECT_EQ(f.Edit4->text(), QStringLiteral("8080"));
  // Filling the controls from the registry must not count as a change.
  EXPECT_FALSE(f.SetBtn->isEnabled());
}

TEST_F(OptionsTest, EmptyAddressWarnsAndWritesNothing) {
  TTessOPF& f = Open();
  test::Click(f, "CheckBox21");
  test::Click(f, "SetBtn");
  EXPECT_EQ(services.messages.LastText(), QStringLiteral("【アドレス】を入力して下さい。"));
  EXPECT_EQ(services.messages.Shown().back().icon, TMsgIcon::Warning);
  EXPECT_EQ(QApplication::focusWidget(), f.Edit3);
  EXPECT_EQ(Setting("PROXY"), QStringLiteral("<none>"));
  EXPECT_EQ(opcfg.posts, 0);
  EXPECT_TRUE(f.isVisible());
}

TEST_F(OptionsTest, PortTakesDigitsOnly) {
  TTessOPF& f = Open();
  test::Click(f, "CheckBox21");
  f.Edit4->clear();
  test::FocusOn(f.Edit4);
  // The 8 and the 0 go in and the a is refused with one beep, leaving "80".
  test::Keys(f.Edit4, QStringLiteral("8a0"));
  EXPECT_EQ(f.Edit4->text(), QStringLiteral("80"));
  EXPECT_EQ(beeps, 1);
  test::Keys(f.Edit4, QStringLiteral("\b"));  // Backspace is refused too
  EXPECT_EQ(f.Edit4->text(), QStringLiteral("80"));
  EXPECT_EQ(beeps, 2);
}

TEST_F(OptionsTest, ChangingOnlyThePortWritesRegistryAndOpcfg) {
  ProxyOn(QStringLiteral("proxy.example"), 8080);
  TTessOPF& f = Open();
  // setText bypasses the key handling, so the save button has to follow the text itself, not
  // keystrokes.
  f.Edit4->setText(QStringLiteral("3128"));
  ASSERT_TRUE(f.SetBtn->isEnabled());
  test::Click(f, "SetBtn");
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(Ini().ReadInteger(QStringLiteral("SETTING"), QStringLiteral("PROXY_PORT"), 0), 3128);
  EXPECT_EQ(Setting("SEIREKI"), QStringLiteral("<none>"));  // unchanged: not written
  // Asserted, because the lines below dereference the row.
  ASSERT_EQ(opcfg.posts, 1);
  EXPECT_EQ(opcfg.row->HENSAIHOUHOU_TAB, kOpcfgProxy);
  EXPECT_EQ(opcfg.row->PROXY_ADDRESS, QStringLiteral("proxy.example"));
  EXPECT_EQ(opcfg.row->PROXY_PORT, 3128);
  EXPECT_TRUE(services.messages.Shown().empty());
}

TEST_F(OptionsTest, PortMustBe1To65535AndRoundTripsThroughOpcfg) {
  struct {
    const char* port;
    bool saved;
  } cases[] = {{"", false}, {"0", false}, {"70000", false}, {"1", true}, {"65535", true}};
  for (const auto& c : cases) {
    services.messages.Clear();
    // Clears the posts and row of the previous pass, so each case counts from 0.
    opcfg = {};
    // Puts the stored port back to 80, because a case that saves overwrites it.
    ProxyOn(QStringLiteral("proxy.example"), 80);
    TTessOPF& f = Open();
    // Set directly, as these cases are about the range check at saving, not the filter on typed
    // keys.
    f.Edit4->setText(QString::fromLatin1(c.port));
    test::Click(f, "SetBtn");
    if (!c.saved) {
      EXPECT_EQ(services.messages.LastText(),
                QStringLiteral("【ポート】は1～65535の範囲で入力して下さい。"))
          << c.port;
      EXPECT_EQ(QApplication::focusWidget(), f.Edit4) << c.port;
      EXPECT_EQ(opcfg.posts, 0) << c.port;
      EXPECT_EQ(Ini().ReadInteger(QStringLiteral("SETTING"), QStringLiteral("PROXY_PORT"), 0), 80);
      continue;
    }
    ASSERT_EQ(opcfg.posts, 1) << c.port;
    // The Smallint holds the port's 16-bit pattern: 65535 is -1.
    EXPECT_EQ(opcfg.row->PROXY_PORT, QString::fromLatin1(c.port) == "65535" ? -1 : 1);
    // Read back into a machine's registry as the port again.
    TRegIniFile ini = Ini();
    // Overwrites the port the save just stored, so the check below passes only if the load really
    // wrote it.
    ini.WriteInteger(QStringLiteral("SETTING"), QStringLiteral("PROXY_PORT"), 80);
    ASSERT_TRUE(LoadSettingsFromDb(opcfg, ini));
    EXPECT_EQ(Ini().ReadInteger(QStringLiteral("SETTING"), QStringLiteral("PROXY_PORT"), 0),
              QString::fromLatin1(c.port).toInt());
  }
  EXPECT_EQ(ProxyPortToField(65535), -1);
  EXPECT_EQ(ProxyPortFromField(-1), 65535);
  // 32768 is the first port that turns negative in the field, as -32768, and it must still come
  // back unchanged.
  EXPECT_EQ(ProxyPortFromField(ProxyPortToField(32768)), 32768);
}

TEST_F(OptionsTest, SharedRowBitsAndProxyOff) {
  Ini().WriteString(QStringLiteral("SETTING"), QStringLiteral("SEIREKI"), QStringLiteral("YES"));
  ProxyOn(QStringLiteral("proxy.example"), 8080);
  TTessOPF& f = Open();
  ASSERT_TRUE(f.CheckBox5->isChecked());
  // Set to the opposite of the stored SEIREKI, so the check after saving shows that the save
  // refreshes this global even though CheckBox5 was not touched.
  UseWesternDates = false;
  test::Click(f, "CheckBox20");
  // The proxy was stored as on, so this click switches it off.
  test::Click(f, "CheckBox21");
  test::Click(f, "SetBtn");
  EXPECT_TRUE(UseWesternDates);
  EXPECT_EQ(Setting("UPDATEKANRI"), QStringLiteral("YES"));
  EXPECT_EQ(Setting("PROXY"), QStringLiteral("NO"));
  // Switching off replaces the old address and 8080 with an empty string and 80.
  EXPECT_EQ(Setting("PROXY_ADDRESS"), QString());
  EXPECT_EQ(Ini().ReadInteger(QStringLiteral("SETTING"), QStringLiteral("PROXY_PORT"), 0), 80);
  ASSERT_EQ(opcfg.posts, 1);
  EXPECT_EQ(opcfg.row->HENSAIHOUHOU_TAB, kOpcfgSeireki | kOpcfgUpdateKanri);

  // The row back into a machine's registry: bit 0x800 clear drops address and port.
  opcfg.row = TOpcfgSettings{kOpcfgSeireki | kOpcfgProxy, QStringLiteral("p.example"), 8080};
  TRegIniFile ini = Ini();
  ASSERT_TRUE(LoadSettingsFromDb(opcfg, ini));
  // The save above left YES here; the row lacks kOpcfgUpdateKanri, so loading has to write NO over
  // it.
  EXPECT_EQ(Setting("UPDATEKANRI"), QStringLiteral("NO"));
  EXPECT_EQ(Setting("PROXY"), QStringLiteral("YES"));
  EXPECT_EQ(Setting("PROXY_ADDRESS"), QStringLiteral("p.example"));
  // Only the bits are cleared. The row still holds p.example and 8080, so the results below depend
  // on the proxy bit alone.
  opcfg.row->HENSAIHOUHOU_TAB = 0;
  ASSERT_TRUE(LoadSettingsFromDb(opcfg, ini));
  EXPECT_EQ(Setting("PROXY_ADDRESS"), QString());
  EXPECT_EQ(Ini().ReadInteger(QStringLiteral("SETTING"), QStringLiteral("PROXY_PORT"), 0), 80);
}

TEST_F(OptionsTest, ClosingWithChanges) {
  const QString question = QStringLiteral(
      "データは変更されていますが\r\n保存されていません。\r\n保存してから「終了」しますか？");
  {
    TTessOPF& f = Open();
    test::Click(f, "CheckBox5");
    // Cancel keeps the dialog open with its change, so the next click on BackBtn asks again.
    services.messages.Answer(TMsgResult::Cancel);
    test::Click(f, "BackBtn");
    EXPECT_TRUE(f.isVisible());
    services.messages.Answer(TMsgResult::No);
    test::Click(f, "BackBtn");
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(f.result(), QDialog::Rejected);
    EXPECT_EQ(services.messages.LastText(), question);
    EXPECT_EQ(services.messages.Shown().back().icon, TMsgIcon::Information);
    EXPECT_EQ(Setting("SEIREKI"), QStringLiteral("<none>"));
    EXPECT_EQ(opcfg.posts, 0);
  }
  {
    // Yes whose save stops at the address warning keeps the dialog open.
    TTessOPF& f = Open();
    // The first dialog saved nothing, so the proxy is still off and this click turns it on with an
    // empty address.
    test::Click(f, "CheckBox21");
    services.messages.Answer(TMsgResult::Yes);
    f.Close();
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(services.messages.LastText(), QStringLiteral("【アドレス】を入力して下さい。"));
    f.Edit3->setText(QStringLiteral("proxy.example"));
    // The failed save left the changes pending, so closing asks again and needs another answer.
    services.messages.Answer(TMsgResult::Yes);
    f.Close();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(f.result(), QDialog::Accepted);
    EXPECT_EQ(Setting("PROXY"), QStringLiteral("YES"));
    // Both blocks share opcfg, so a count of 1 also shows that the save stopped by the warning
    // posted nothing.
    EXPECT_EQ(opcfg.posts, 1);
  }
}

TEST_F(OptionsTest, FunctionKeysAndHelp) {
  TTessOPF& f = Open();
  test::Key(f.CheckBox5, Qt::Key_F3);  // nothing to save yet
  EXPECT_EQ(opcfg.posts, 0);
  test::Click(f, "CheckBox5");
  test::FocusOn(f.CheckBox5);
  test::Key(f.CheckBox5, Qt::Key_F3);
  EXPECT_EQ(opcfg.posts, 1);
  EXPECT_FALSE(f.isVisible());

  // Opening again destroys the first form, so f must not be used from here on.
  TTessOPF& g = Open();
  test::Click(g, "SBHint");
  EXPECT_EQ(help.calls, std::vector<QString>{QStringLiteral("context 68")});
  test::FocusOn(g.CheckBox5);
  // Return moves the focus on to the next control, here from CheckBox5 to CheckBox20.
  test::Key(g.CheckBox5, Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), g.CheckBox20);
  // F1 closes the dialog; nothing was changed in this one, so no answer is queued for a question.
  test::Key(g.CheckBox20, Qt::Key_F1);
  EXPECT_FALSE(g.isVisible());
}

}  // namespace
}  // namespace tessary
