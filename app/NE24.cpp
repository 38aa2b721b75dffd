/*
 * Builds the dialog in code, loads the stored input mode into radio buttons and writes it back
 * when the user saves. The mode is a number from 0 to 3: FormCreate turns it into checked buttons
 * and CurrentMode turns the buttons back into it. FormCloseQuery compares that with the values
 * noted at loading to decide whether to ask about saving. The test fields and buttons lead to
 * Test1BtnClick, which opens the input window for the buttons as they stand, saved or not. Keys
 * arrive through eventFilter, first the dialog-wide ones, then those of Test1Edit.
 */
#include "app/NE24.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "platform/desktop/ClosedImeEdit.h"
#include "platform/help/Help.h"
#include "workbench/DateInput.h"
#include "workbench/Messages.h"
#include "workbench/core/Formats.h"
#include "workbench/core/ShellServices.h"
#include "workbench/core/Utilities.h"

namespace tessary {

namespace {

const QString kCalendar = QStringLiteral("CALENDAR");

// HelpContext goes into a dynamic property, where TShellDialog::ShowHelpOf looks it up. The
// rectangle is relative to the parent, so buttons inside a group box count from the corner of that
// box.
QRadioButton* MakeRadio(QWidget* parent, const QString& name, const QString& caption,
                        const QString& hint, int helpContext, const QRect& at) {
  auto* b = new QRadioButton(caption, parent);
  b->setObjectName(name);
  b->setToolTip(hint);
  b->setProperty("HelpContext", helpContext);
  b->setGeometry(at);
  return b;
}

// Read-only stops typing, but a click can still give the field focus, so its keys reach
// eventFilter. Click focus also keeps it out of the Tab order, which the Enter key follows in
// DialogKeys. Tag tells Test1BtnClick which field to fill.
QLineEdit* MakeTestEdit(QWidget* parent, const QString& name, int tag, const QRect& at) {
  // Its digits open the date dialog, so they must not go to an input method.
  auto* e = new TClosedImeLineEdit(parent);
  e->setObjectName(name);
  e->setReadOnly(true);
  e->setFocusPolicy(Qt::ClickFocus);
  e->setProperty("Tag", tag);
  e->setGeometry(at);
  return e;
}

QString QtText(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

// Order matters at the end: FormCreate needs the buttons and their groups, and PreviewKeys reaches
// just the children that exist when it runs, so new widgets belong above it.
TNEN4F::TNEN4F(QWidget* Parent, TRegistry* Registry) : TShellDialog(Parent, Registry) {
  SetupForm(QStringLiteral("NEN4F"), QStringLiteral("日付入力方式の設定"), 401, 184);
  setProperty("HelpContext", 15);
  Today = [] { return QDate::currentDate(); };

  Panel1 = new QFrame(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameShape(QFrame::StyledPanel);
  Panel1->setGeometry(0, 0, 401, 40);
  BackBtn = MakeSpeedButton(Panel1, QStringLiteral("BackBtn"), QStringLiteral("閉じる(&C)"),
                            QStringLiteral("画面を閉じる"), 8, 7, 96, 26);
  SetBtn = MakeSpeedButton(Panel1, QStringLiteral("SetBtn"), QStringLiteral("設定(&S)"), QString(),
                           108, 7, 96, 26);

  Label1 = new QLabel(QStringLiteral("◆ 一般入力方式"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(8, 48, 180, 20);
  Test1Edit = MakeTestEdit(this, QStringLiteral("Test1Edit"), 0, {196, 47, 124, 22});
  Test1Edit->setToolTip(QStringLiteral("ｽﾍﾟｰｽ又はｸﾘｯｸでｶﾚﾝﾀﾞｰが開きます"));
  Test1Edit->setProperty("HelpContext", 173);
  Test1Btn = new QPushButton(QStringLiteral("ﾃｽﾄ表示"), this);
  Test1Btn->setObjectName(QStringLiteral("Test1Btn"));
  Test1Btn->setToolTip(QStringLiteral("ｸﾘｯｸでｶﾚﾝﾀﾞｰが開きます"));
  Test1Btn->setProperty("Tag", 0);
  Test1Btn->setAutoDefault(false);
  Test1Btn->setGeometry(326, 47, 67, 22);

  QFont bold = font();
  bold.setBold(true);
  RadioButton1 = MakeRadio(this, QStringLiteral("RadioButton1"), QStringLiteral("カレンダー入力"),
                           QString(), 178, {16, 76, 180, 20});
  RadioButton2 = MakeRadio(this, QStringLiteral("RadioButton2"), QStringLiteral("キーボード入力"),
                           QString(), 179, {212, 76, 180, 20});
  RadioButton1->setFont(bold);
  RadioButton2->setFont(bold);

  GroupBox2 = new QGroupBox(this);
  GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
  GroupBox2->setGeometry(8, 98, 188, 78);
  RadioButton4 =
      MakeRadio(GroupBox2, QStringLiteral("RadioButton4"), QStringLiteral("常に本日を表示"),
                QStringLiteral("カレンダーで今日の属する月を表示"), 181, {12, 12, 170, 22});
  RadioButton3 =
      MakeRadio(GroupBox2, QStringLiteral("RadioButton3"), QStringLiteral("前回入力値の翌月を表示"),
                QStringLiteral("カレンダーで前回入力日の翌月を表示"), 180, {12, 44, 170, 22});
  GroupBox3 = new QGroupBox(this);
  GroupBox3->setObjectName(QStringLiteral("GroupBox3"));
  GroupBox3->setGeometry(204, 98, 188, 78);
  RadioButton5 = MakeRadio(GroupBox3, QStringLiteral("RadioButton5"), QStringLiteral("和暦で入力"),
                           QStringLiteral("450207（昭和45年2月7日）"), 182, {12, 12, 170, 22});
  RadioButton6 = MakeRadio(GroupBox3, QStringLiteral("RadioButton6"), QStringLiteral("西暦で入力"),
                           QStringLiteral("19700207（1970年2月7日）"), 183, {12, 44, 170, 22});

  // Below the dialog's fixed client area: built, never shown at this size.
  MyLabel2 = new TMyLabel(QStringLiteral("◆ 保険加入歴の期間入力"), this);
  MyLabel2->setObjectName(QStringLiteral("MyLabel2"));
  MyLabel2->setGeometry(8, 196, 180, 20);
  Test2Edit = MakeTestEdit(this, QStringLiteral("Test2Edit"), 1, {196, 195, 124, 22});
  Test2Btn = new QPushButton(QStringLiteral("ﾃｽﾄ表示"), this);
  Test2Btn->setObjectName(QStringLiteral("Test2Btn"));
  Test2Btn->setProperty("Tag", 1);
  Test2Btn->setAutoDefault(false);
  Test2Btn->setGeometry(326, 195, 67, 22);
  MyLabel3 =
      new TMyLabel(QStringLiteral("上記の一般入力方式の設定に関わらず、保険加入歴入力時に"), this);
  MyLabel3->setObjectName(QStringLiteral("MyLabel3"));
  MyLabel3->HelpContext = 432;
  MyLabel3->setGeometry(8, 222, 385, 20);
  CheckBox1 = new QCheckBox(QStringLiteral("年月カレンダーを使用 （日付指定は不要）"), this);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  CheckBox1->setProperty("HelpContext", 432);
  CheckBox1->setGeometry(16, 244, 300, 22);

  // A click on the checked button of a pair leaves it checked.
  for (auto [a, b] : {std::pair{RadioButton1, RadioButton2}, std::pair{RadioButton3, RadioButton4},
                      std::pair{RadioButton5, RadioButton6}}) {
    // FormCreate and RadioButton1Click rely on the group being exclusive: checking one button
    // clears its partner.
    auto* group = new QButtonGroup(this);
    group->addButton(a);
    group->addButton(b);
  }

  // These two need no RunHandler here, since Close and SaveAndClose wrap their own work in it.
  connect(BackBtn, &QPushButton::clicked, this, [this] { BackBtnClick(); });
  connect(SetBtn, &QPushButton::clicked, this, [this] { SetBtnClick(); });
  for (QPushButton* b : {Test1Btn, Test2Btn})
    connect(b, &QPushButton::clicked, this, [this, b] { RunHandler([&] { Test1BtnClick(b); }); });
  for (QRadioButton* b :
       {RadioButton1, RadioButton2, RadioButton3, RadioButton4, RadioButton5, RadioButton6})
    connect(b, &QRadioButton::clicked, this, [this] { RadioButton1Click(); });

  // setChecked does not emit clicked, so RadioButton1Click does not run during loading and
  // FormCreate sets the enabled states itself.
  FormCreate();
  PreviewKeys();
}

void TNEN4F::FormCreate() {
  TRegIniFile ini = RegIni();
  SettingsSaved = false;
  CheckBox1->setChecked(ini.ReadBool(kCalendar, QStringLiteral("MON_CALENDAR"), false));
  // The wizard's default: a machine that never set it types Western years.
  const int32_t input = ini.ReadInteger(kCalendar, QStringLiteral("INPUT"), 3);
  // Guards the index into variant. A stored 7 checks no mode button, so CurrentMode gives 3, which
  // differs from 7, and closing asks about saving even when nothing was clicked.
  const bool known = input >= 0 && input <= 3;
  if (known) {
    // Stored 1, for example, checks RadioButton1 and RadioButton4, leaves RadioButton5 checked but
    // disabled, and disables RadioButton6.
    const bool calendar = input <= 1;
    (calendar ? RadioButton1 : RadioButton2)->setChecked(true);
    QRadioButton* variant[4] = {RadioButton3, RadioButton4, RadioButton5, RadioButton6};
    variant[input]->setChecked(true);
    // The other group keeps its first button checked, disabled.
    (calendar ? RadioButton5 : RadioButton3)->setChecked(true);
    for (QRadioButton* b : {RadioButton3, RadioButton4}) b->setEnabled(calendar);
    for (QRadioButton* b : {RadioButton5, RadioButton6}) b->setEnabled(!calendar);
  }
  InitialInputMode = static_cast<int16_t>(input);
  InitialMonthCalendar = CheckBox1->isChecked();
}

// Runs for a click on any of the six radio buttons. The click has already moved the check mark, so
// this just brings the two groups into line with RadioButton1, and repeating it changes nothing.
void TNEN4F::RadioButton1Click() {
  const bool calendar = RadioButton1->isChecked();
  QRadioButton* on[2] = {calendar ? RadioButton3 : RadioButton5,
                         calendar ? RadioButton4 : RadioButton6};
  QRadioButton* off[2] = {calendar ? RadioButton5 : RadioButton3,
                          calendar ? RadioButton6 : RadioButton4};
  for (QRadioButton* b : on) b->setEnabled(true);
  // A choice made earlier in this group survives a switch away and back; the first button is taken
  // just when neither is checked, as after an unknown stored mode.
  if (!on[0]->isChecked() && !on[1]->isChecked()) on[0]->setChecked(true);
  for (QRadioButton* b : off) b->setEnabled(false);
}

// Reads the group that belongs to the chosen method and ignores the check mark in the disabled
// one. With nothing checked it falls through to 3.
int TNEN4F::CurrentMode() const {
  if (RadioButton1->isChecked()) return RadioButton3->isChecked() ? 0 : 1;
  return RadioButton5->isChecked() ? 2 : 3;
}

bool TNEN4F::Save() {
  TRegIniFile ini = RegIni();
  bool written = ini.WriteInteger(kCalendar, QStringLiteral("INPUT"), CurrentMode());
  // &= does not short-circuit, so this value is written even when the first write failed.
  written &= ini.WriteBool(kCalendar, QStringLiteral("MON_CALENDAR"), CheckBox1->isChecked());
  if (!written) {
    ShowError(QStringLiteral("設定を保存できませんでした。"));
    return false;
  }
  // Lets the Close that follows pass FormCloseQuery without a question, though the Initial values
  // are still the old ones.
  SettingsSaved = true;
  return true;
}

void TNEN4F::SetBtnClick() {
  SaveAndClose([this] { return Save(); });
}

bool TNEN4F::FormCloseQuery(int& Result) {
  // Stays Rejected when closing needs no question, also after SetBtn has saved; Accepted comes
  // from a Yes whose save worked.
  Result = Rejected;
  if (CurrentMode() == InitialInputMode && CheckBox1->isChecked() == InitialMonthCalendar)
    return true;
  if (SettingsSaved) return true;
  return AskSaveOnClose(
      QStringLiteral("内容が変更されています。設定しますか？"), TMsgIcon::Confirmation,
      [this] { return Save(); }, Result);
}

void TNEN4F::FormClose() {
  Help().Close();
}

// A null sender or one without a Tag counts as 0, the general test. An empty result or an invalid
// date leaves the field as it was.
void TNEN4F::Test1BtnClick(QObject* Sender) {
  const int tag = Sender ? Sender->property("Tag").toInt() : 0;
  const QPoint at = frameGeometry().topLeft();
  const QString key = QString::fromStdString(RegKey);
  QString result;
  if (tag == 0) {
    if (RadioButton1->isChecked()) {
      result = RadioButton4->isChecked() ? DateInput().ShowCalendar2(at.x() + 20, at.y() + 180, key)
                                         : DateInput().ShowCalendar(at.x() + 20, at.y() + 180, key);
    } else if (RadioButton5->isChecked()) {
      // This call takes today's date as eight digits, such as 20240710, where the other three get
      // the registry key.
      result = DateInput().ShowDyginpEX(at.x() + 40, at.y() + 180,
                                        Today().toString(QStringLiteral("yyyyMMdd")));
    } else {
      result = DateInput().ShowDysinp(at.x() + 40, at.y() + 180, key);
    }
  } else {
    // A day is added because ParseYyyymmdd needs a full date: 202407 becomes 20240710. An empty
    // answer leaves the bare 10, which the next line turns back into empty.
    result = DateInput().ShowMonCalendar(at.x() + 40, at.y() + 50) + QStringLiteral("10");
    if (result == QStringLiteral("10")) result.clear();
  }
  if (result.isEmpty()) return;
  TDate date = 0;
  if (ParseYyyymmdd(result.toStdString(), date) != 0) {
    ShowError(QStringLiteral("日付が不正です。"));
    return;
  }
  const QString western = QtText(WesternLongDate(date));
  const QString era = QtText(EraLongDate(date));
  if (tag == 0) {
    Test1Edit->setText(UseWesternDates ? western : era);
  } else {
    // Year and month only: the long forms without their "dd日".
    Test2Edit->setText((UseWesternDates ? western : era).chopped(3));
  }
}

bool TNEN4F::Test1EditKeyDown(QKeyEvent* Key) {
  // Digits on the number pad carry KeypadModifier, which would fail the NoModifier test below.
  const Qt::KeyboardModifiers mods = Key->modifiers() & ~Qt::KeypadModifier;
  const int k = Key->key();
  if (((k >= Qt::Key_0 && k <= Qt::Key_9) || (k >= Qt::Key_A && k <= Qt::Key_Z)) &&
      mods == Qt::NoModifier) {
    Test1BtnClick(Test1Edit);
    return true;
  }
  if (k == Qt::Key_Space) {
    Test1BtnClick(Test1Edit);
    return true;
  }
  if (k == Qt::Key_Backspace || k == Qt::Key_Delete) {
    Test1Edit->clear();
    return true;
  }
  return false;
}

bool TNEN4F::FormKeyDown(QKeyEvent* Key) {
  return DialogKeys(Key, BackBtn, SetBtn, true);
}

bool TNEN4F::eventFilter(QObject* Watched, QEvent* Event) {
  // The dialog-wide keys such as Enter and F3 go first and stop here when used.
  if (TShellDialog::eventFilter(Watched, Event)) return true;
  if (Watched == Test1Edit && Event->type() == QEvent::KeyPress) {
    bool handled = false;
    RunHandler([&] { handled = Test1EditKeyDown(static_cast<QKeyEvent*>(Event)); });
    return handled;
  }
  if ((Watched == Test1Edit || Watched == Test2Edit) &&
      Event->type() == QEvent::MouseButtonRelease) {
    RunHandler([&] { Test1BtnClick(Watched); });
    return true;
  }
  return false;
}

}  // namespace tessary
