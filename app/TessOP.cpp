/*
 * Edits the date style, the update notice and the proxy server. FormCreate loads the values from
 * the settings and remembers the three check box states; after that an edit in one of the five
 * inputs runs CheckBox5Click, which enables SetBtn. Save checks the proxy fields, writes to the
 * settings, sets UseWesternDates and finally calls SaveSettingsToDb for the Opcfg table. Both
 * SetBtn and the close query save through it.
 */
#include "app/TessOP.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/SharedSettings.h"
#include "workbench/Messages.h"
#include "workbench/Utilities.h"
#include "workbench/core/ShellServices.h"

namespace tessary {

namespace {

const QString kSetting = QStringLiteral("SETTING");

QString YesNo(bool on) {
  return on ? QStringLiteral("YES") : QStringLiteral("NO");
}

QFrame* MakePanel(QWidget* parent, const QString& name, const QRect& at) {
  auto* p = new QFrame(parent);
  p->setObjectName(name);
  p->setFrameShape(QFrame::StyledPanel);
  p->setFrameShadow(QFrame::Raised);
  p->setGeometry(at);
  return p;
}

QCheckBox* MakeCheckBox(QWidget* parent, const QString& name, const QString& caption, int y) {
  auto* b = new QCheckBox(caption, parent);
  b->setObjectName(name);
  b->setGeometry(16, y, 420, 22);
  return b;
}

}  // namespace

TTessOPF::TTessOPF(IOpcfgTable& Opcfg, QWidget* Parent, TRegistry* Registry)
    : TShellDialog(Parent, Registry), opcfg_(Opcfg) {
  SetupForm(QStringLiteral("TessOPF"), QStringLiteral("環境設定"), 483, 299);
  Beep = [] { QApplication::beep(); };

  Panel1 = MakePanel(this, QStringLiteral("Panel1"), {0, 0, 483, 42});
  BackBtn = MakeSpeedButton(Panel1, QStringLiteral("BackBtn"), QStringLiteral("閉じる(&C)"),
                            QStringLiteral("画面を閉じる"), 8, 8, 96, 26);
  SetBtn = MakeSpeedButton(Panel1, QStringLiteral("SetBtn"), QStringLiteral("保存(&S)"),
                           QStringLiteral("ﾃﾞｰﾀを保存"), 108, 8, 96, 26);
  SBHint = MakeSpeedButton(Panel1, QStringLiteral("SBHint"), QStringLiteral("ヘルプ(&H)"),
                           QString(), 395, 8, 80, 26);
  SBHint->setProperty("HelpContext", 68);

  Panel90 = MakePanel(this, QStringLiteral("Panel90"), {8, 50, 467, 241});
  CheckBox5 = MakeCheckBox(Panel90, QStringLiteral("CheckBox5"),
                           QStringLiteral("日付は「西暦」で印字する"), 16);
  CheckBox20 = MakeCheckBox(Panel90, QStringLiteral("CheckBox20"),
                            QStringLiteral("プログラムアップデート確認ダイアログを表示しない"), 48);
  CheckBox21 = MakeCheckBox(Panel90, QStringLiteral("CheckBox21"),
                            QStringLiteral("プロキシサーバーの設定"), 80);
  Panel3 = MakePanel(Panel90, QStringLiteral("Panel3"), {36, 110, 400, 84});
  Label7 = new QLabel(QStringLiteral("アドレス(&E)"), Panel3);
  Label7->setObjectName(QStringLiteral("Label7"));
  Label7->setGeometry(12, 14, 84, 22);
  Edit3 = new QLineEdit(Panel3);
  Edit3->setObjectName(QStringLiteral("Edit3"));
  Edit3->setGeometry(100, 14, 284, 22);
  // The buddy makes the mnemonic in the label work: Alt+E moves the focus to Edit3. Label8 and
  // Edit4 are paired in the same way.
  Label7->setBuddy(Edit3);
  Label8 = new QLabel(QStringLiteral("ポート(&T)"), Panel3);
  Label8->setObjectName(QStringLiteral("Label8"));
  Label8->setGeometry(12, 48, 84, 22);
  // This 80 stays in the field when the proxy is off, because FormCreate loads the port only when
  // it is on.
  Edit4 = new QLineEdit(QStringLiteral("80"), Panel3);
  Edit4->setObjectName(QStringLiteral("Edit4"));
  Edit4->setGeometry(100, 48, 80, 22);
  Label8->setBuddy(Edit4);

  connect(BackBtn, &QPushButton::clicked, this, [this] { BackBtnClick(); });
  connect(SetBtn, &QPushButton::clicked, this, [this] { SetBtnClick(); });
  connect(SBHint, &QPushButton::clicked, this, [this] { SBHintClick(); });

  FormCreate();
  // Connected after FormCreate, because toggled and textChanged also fire for changes made by
  // code, and loading the values is not an edit. A later setText or setChecked from code does
  // count as one.
  for (QCheckBox* b : {CheckBox5, CheckBox20, CheckBox21})
    connect(b, &QCheckBox::toggled, this, [this] { CheckBox5Click(); });
  for (QLineEdit* e : {Edit3, Edit4})
    connect(e, &QLineEdit::textChanged, this, [this] { CheckBox5Click(); });
  PreviewKeys();
}

void TTessOPF::FormCreate() {
  TRegIniFile ini = RegIni();
  CheckBox5->setChecked(SettingIsOn(ini, QStringLiteral("SEIREKI")));
  CheckBox20->setChecked(SettingIsOn(ini, QStringLiteral("UPDATEKANRI")));
  CheckBox21->setChecked(SettingIsOn(ini, QStringLiteral("PROXY")));
  // Save compares the boxes with these states to decide what has to be written.
  seirekiAtOpen_ = CheckBox5->isChecked();
  updateKanriAtOpen_ = CheckBox20->isChecked();
  proxyAtOpen_ = CheckBox21->isChecked();
  if (CheckBox21->isChecked()) {
    Edit3->setText(ini.ReadString(kSetting, QStringLiteral("PROXY_ADDRESS"), QString()));
    Edit4->setText(QString::number(ini.ReadInteger(kSetting, QStringLiteral("PROXY_PORT"), 80)));
  }
  // Address and port can be edited only while the proxy box is checked; CheckBox5Click repeats
  // this after each change.
  EnableControlTree(Panel3, CheckBox21->isChecked());
  SetBtn->setEnabled(false);
}

// Shared by the three check boxes and both edit fields. It does not compare with the values at
// opening, so checking a box and clearing it again still leaves SetBtn enabled.
void TTessOPF::CheckBox5Click() {
  EnableControlTree(Panel3, CheckBox21->isChecked());
  SetBtn->setEnabled(true);
}

// Filters typing in the port field: "7" passes, while "a" and a full-width "７" are refused with a
// beep. Text can also arrive without a key press, as by pasting from the context menu, so Save has
// to check the number again.
bool TTessOPF::Edit4KeyPress(QKeyEvent* Key) {
  const QString text = Key->text();
  // Tab, Enter and Escape can carry a control character as their text. They are let through by
  // key, or the digit test below would swallow them and block moving on or closing. Keys without
  // text, such as the arrows, pass as well.
  if (text.isEmpty() || Key->key() == Qt::Key_Tab || Key->key() == Qt::Key_Backtab ||
      IsEnterKey(Key) || Key->key() == Qt::Key_Escape)
    return false;
  // Digits only; Backspace is refused too (the Delete key still deletes).
  if (text.size() == 1 && text[0] >= u'0' && text[0] <= u'9') return false;
  if (Beep) Beep();
  return true;
}

// Both checks come before the first write, so refused input leaves the settings untouched and puts
// the focus on the field to correct.
bool TTessOPF::Save() {
  if (CheckBox21->isChecked() && Edit3->text().isEmpty()) {
    ShowWarning(QStringLiteral("【アドレス】を入力して下さい。"));
    Edit3->setFocus();
    return false;
  }
  bool portOk = false;
  // toInt gives 0 and clears portOk for text that is not a number. The port matters only with the
  // proxy on, so an odd value in the disabled field does not block saving.
  const int port = Edit4->text().toInt(&portOk);
  if (CheckBox21->isChecked() && (!portOk || !IsValidProxyPort(port))) {
    ShowWarning(QStringLiteral("【ポート】は1～65535の範囲で入力して下さい。"));
    Edit4->setFocus();
    return false;
  }

  TRegIniFile ini = RegIni();
  // The &= operator on bool does not short-circuit, so a failed write does not keep the later ones
  // from being tried, yet written ends up false.
  bool written = true;
  if (CheckBox5->isChecked() != seirekiAtOpen_)
    written &= ini.WriteString(kSetting, QStringLiteral("SEIREKI"), YesNo(CheckBox5->isChecked()));
  // Set outside the comparison, so the running program follows the box without a restart.
  UseWesternDates = CheckBox5->isChecked();
  if (CheckBox20->isChecked() != updateKanriAtOpen_)
    written &=
        ini.WriteString(kSetting, QStringLiteral("UPDATEKANRI"), YesNo(CheckBox20->isChecked()));
  // With the proxy on, the three values are written on each save, because no earlier address or
  // port is kept to compare with.
  if (CheckBox21->isChecked()) {
    written &= ini.WriteString(kSetting, QStringLiteral("PROXY"), QStringLiteral("YES"));
    written &= ini.WriteString(kSetting, QStringLiteral("PROXY_ADDRESS"), Edit3->text());
    written &= ini.WriteInteger(kSetting, QStringLiteral("PROXY_PORT"), port);
  } else if (proxyAtOpen_) {
    written &= ini.WriteString(kSetting, QStringLiteral("PROXY"), QStringLiteral("NO"));
    written &= ini.WriteString(kSetting, QStringLiteral("PROXY_ADDRESS"), QString());
    written &= ini.WriteInteger(kSetting, QStringLiteral("PROXY_PORT"), 80);
  }
  // A failed write stops before the table is updated and leaves SetBtn enabled for another try.
  // Values already written stay in the settings.
  if (!written) {
    ShowError(QStringLiteral("設定を保存できませんでした。"));
    return false;
  }
  SaveSettingsToDb(ini, opcfg_);
  // A disabled SetBtn means there is nothing left to save; the close query is given this same
  // button.
  SetBtn->setEnabled(false);
  return true;
}

void TTessOPF::SetBtnClick() {
  SaveAndClose([this] { return Save(); });
}

bool TTessOPF::FormCloseQuery(int& Result) {
  return AskUnsavedOnClose(
      SetBtn, [this] { return Save(); }, Result);
}

bool TTessOPF::FormKeyDown(QKeyEvent* Key) {
  return DialogKeys(Key, BackBtn, SetBtn, false);
}

bool TTessOPF::eventFilter(QObject* Watched, QEvent* Event) {
  // The event type is tested before the cast, which is valid only for a key event. Returning true
  // discards the key before Edit4 sees it.
  if (Watched == Edit4 && Event->type() == QEvent::KeyPress &&
      Edit4KeyPress(static_cast<QKeyEvent*>(Event)))
    return true;
  return TShellDialog::eventFilter(Watched, Event);
}

}  // namespace tessary
