/*
 * Lets the user choose between the local database folder and one picked on another computer, and
 * registers the choice. Three paths are in play: LocalFolder() from the settings, folder_.DBDir()
 * in use now, and ChosenFolder from the browse button. The radio items and the browse button
 * decide which path Edit1 shows and whether SB03 is enabled. Register then writes DBPath.ini,
 * passes the folder to folder_ and, if FolderChanged is set, asks for a restart and calls
 * Terminate.
 */
#include "app/TessAL.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QDir>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>

#include "app/DataModuleServices.h"
#include "platform/desktop/FilePicker.h"
#include "platform/settings/IniFile.h"
#include "workbench/Messages.h"
#include "workbench/Utilities.h"

namespace tessary {

namespace {

const QString kConst = QStringLiteral("CONST");

// Folds only A to Z, by adding 32 ('A' 65 becomes 'a' 97), so "SINSEIT13.DAT" equals
// "SinseiT13.dat". Other characters, full-width letters included, must match exactly, and the
// result does not depend on the locale.
bool SameAsciiName(const QString& a, const QString& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    char16_t x = a[i].unicode(), y = b[i].unicode();
    if (x >= u'A' && x <= u'Z') x += 32;
    if (y >= u'A' && y <= u'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

TTessALF::TTessALF(IDatabaseFolderRole& Folder, QWidget* Parent, TRegistry* Registry)
    : TShellDialog(Parent, Registry), folder_(Folder) {
  SetupForm(QStringLiteral("TessALF"), QStringLiteral("ﾃﾞｰﾀﾍﾞｰｽﾌｫﾙﾀﾞｰの指定"), 533, 262);
  // exit only tells the event loop to stop and then returns, so the code after the Terminate call
  // in Register still runs. The member can be replaced by the owner of the dialog.
  Terminate = [] { QCoreApplication::exit(0); };

  SB01 = MakeSpeedButton(this, QStringLiteral("SB01"), QStringLiteral("閉じる(&C)"),
                         QStringLiteral("画面を閉じる"), 8, 8, 96, 26);
  SB03 = MakeSpeedButton(this, QStringLiteral("SB03"), QStringLiteral("登録(&S)"), QString(), 108,
                         8, 96, 26);
  SBHint = MakeSpeedButton(this, QStringLiteral("SBHint"), QStringLiteral("ヘルプ(&H)"), QString(),
                           445, 8, 80, 26);
  SBHint->setProperty("HelpContext", 42);

  RadioGroup1 = new QGroupBox(QStringLiteral("ﾃﾞｰﾀの場所"), this);
  RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
  RadioGroup1->setGeometry(8, 44, 420, 80);
  RadioItem0 =
      new QRadioButton(QStringLiteral("このｺﾝﾋﾟｭｰﾀ(単体使用orサーバー用PCの場合)"), RadioGroup1);
  RadioItem0->setObjectName(QStringLiteral("RadioItem0"));
  RadioItem0->setGeometry(12, 22, 400, 22);
  RadioItem1 =
      new QRadioButton(QStringLiteral("他のｺﾝﾋﾟｭｰﾀ(C/S使用のクライアント用PCの場合)"), RadioGroup1);
  RadioItem1->setObjectName(QStringLiteral("RadioItem1"));
  RadioItem1->setGeometry(12, 50, 400, 22);
  auto* items = new QButtonGroup(this);
  items->addButton(RadioItem0);
  items->addButton(RadioItem1);
  SpeedButton3 = MakeSpeedButton(this, QStringLiteral("SpeedButton3"),
                                 QStringLiteral("参照(&B)..."), QString(), 436, 90, 89, 26);

  Label2 = new QLabel(QStringLiteral("ＬＡＮ共有する場合は、サーバーの[korv]フォルダを共有設定に"
                                     "し、データベースフォルダに[TessaryDB]を指定してください。"),
                      this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->setWordWrap(true);
  Label2->setGeometry(8, 132, 517, 44);
  Label1 = new QLabel(QStringLiteral("現在のﾃﾞｰﾀﾍﾞｰｽﾌｫﾙﾀﾞｰ"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(8, 186, 300, 20);
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setReadOnly(true);
  Edit1->setFocusPolicy(Qt::NoFocus);
  Edit1->setGeometry(8, 208, 517, 24);
  QPalette yellow = Edit1->palette();
  yellow.setColor(QPalette::Base, Qt::yellow);
  Edit1->setPalette(yellow);

  connect(SB01, &QPushButton::clicked, this, [this] { SB01Click(); });
  connect(SB03, &QPushButton::clicked, this, [this] { SB03Click(); });
  connect(SBHint, &QPushButton::clicked, this, [this] { SBHintClick(); });
  connect(SpeedButton3, &QPushButton::clicked, this,
          [this] { RunHandler([this] { SpeedButton3Click(); }); });
  // clicked is emitted for the user's clicks but not for setChecked. That is why SetItemIndex
  // calls RadioGroup1Click itself, and why one click runs the handler once although both buttons
  // change state.
  for (QRadioButton* b : {RadioItem0, RadioItem1})
    connect(b, &QRadioButton::clicked, this,
            [this] { RunHandler([this] { RadioGroup1Click(); }); });

  FormCreate();
}

// Gives -1 when neither item is checked. RadioGroup1Click and Register test only for 0, so they
// treat -1 like the other computer.
int TTessALF::ItemIndex() const {
  return RadioItem0->isChecked() ? 0 : RadioItem1->isChecked() ? 1 : -1;
}

void TTessALF::SetItemIndex(int Index) {
  (Index == 0 ? RadioItem0 : RadioItem1)->setChecked(true);
  RadioGroup1Click();
}

QString TTessALF::LocalFolder() {
  return RegIni().ReadString(kConst, QStringLiteral("DBPath"), QString());
}

void TTessALF::FormCreate() {
  InitFolderChoice();
  // These resets come last because InitFolderChoice runs RadioGroup1Click through SetItemIndex,
  // and that sets the state of SB03 itself.
  FolderChanged = false;
  SB03->setEnabled(false);
}

void TTessALF::InitFolderChoice() {
  TRegIniFile ini = RegIni();
  // The paths are compared as plain strings: the same folder written with and without a trailing
  // "/" counts as two, and the second item is selected.
  SetItemIndex(LocalFolder() == folder_.DBDir() ? 0 : 1);
  Edit1->setText(folder_.DBDir());
  // A default folder that is not above the install folder (the program moved) is set again to
  // the folder above "Tessary"; where there is none, the value is left alone.
  const QString appDir = folder_.AppDir();
  const QString defaultDir = ini.ReadString(kConst, QStringLiteral("DefaultDir"), QString());
  // A missing DefaultDir reads as empty, and every path starts with an empty string, so nothing is
  // written in that case.
  if (!appDir.startsWith(defaultDir)) {
    const qsizetype at = appDir.indexOf(QStringLiteral("/Tessary"), 0, Qt::CaseInsensitive);
    // The cut keeps the slash before the first match. For "D:/apps/Tessary/bin/" the match is at
    // 7, and left(8) gives "D:/apps/".
    if (at >= 0) ini.WriteString(kConst, QStringLiteral("DefaultDir"), appDir.left(at + 1));
  }
}

void TTessALF::RadioGroup1Click() {
  if (ItemIndex() == 0) {
    const QString local = LocalFolder();
    Edit1->setText(local);
    // The local path comes from the settings, so there is nothing to browse for with this item.
    SpeedButton3->setEnabled(false);
    if (folder_.DBDir() != local) {
      SB03->setEnabled(true);
      FolderChanged = true;
    }
  } else {
    Edit1->setText(folder_.DBDir());
    SpeedButton3->setEnabled(true);
    // Only a picked folder can be registered: an empty one would mean the local folder.
    SB03->setEnabled(!ChosenFolder.isEmpty());
  }
}

// Lists the names and compares them one by one, because a direct lookup would miss a different
// spelling on a case-sensitive file system. Subfolders are not searched, and a folder that does
// not exist gives an empty list and so false.
bool TTessALF::HoldsCaseTable(const QString& Folder) {
  const QStringList files = QDir(Folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
  for (const QString& f : files)
    if (SameAsciiName(f, QStringLiteral("SinseiT13.dat"))) return true;
  return false;
}

void TTessALF::SpeedButton3Click() {
  const QString local = LocalFolder();
  const QString inUse = folder_.DBDir();
  // Browsing starts at the folder in use only if it is not the local one and can be reached now;
  // with a share that is offline it starts in the home folder.
  const QString start = inUse != local && QDir(inUse).exists() ? inUse : QDir::homePath();
  const QString picked = FilePicker().ChooseFolder(this, QStringLiteral("フォルダの指定"), start);
  // A cancelled picker leaves the earlier choice and the state of SB03 as they were.
  if (picked.isEmpty()) return;
  const bool holds = HoldsCaseTable(picked);
  SB03->setEnabled(holds);
  if (!holds) {
    // A refused folder also drops an earlier good pick, so ChosenFolder agrees with the disabled
    // SB03 and Register cannot use a stale path.
    ChosenFolder.clear();
    ShowInformation(QStringLiteral("[TessaryDB]フォルダを選択して下さい。"));
    return;
  }
  ChosenFolder = picked;
  FolderChanged = true;
  Edit1->setText(ChosenFolder);
}

bool TTessALF::Register() {
  const bool lan = ItemIndex() != 0;
  if (lan && ChosenFolder.isEmpty()) return false;
  const QString dbDir = lan ? AddPathDelimiters(ChosenFolder, 1) : LocalFolder();
  // The file name is appended without a separator, so AppDir() has to end with one.
  TIniFile ini(folder_.AppDir() + QStringLiteral("DBPath.ini"));
  // The file is written before folder_ is told. If writing fails, folder_ keeps its old folder and
  // SB03 stays enabled, so the user can try again.
  if (!ini.WriteString(QStringLiteral("PELDAN"), QStringLiteral("PELDANDatabase1"), dbDir)) {
    ShowError(QStringLiteral("DBPath.iniに書き込めませんでした。"));
    return false;
  }
  folder_.SetDatabaseFolder(dbDir, lan);
  SB03->setEnabled(false);
  if (FolderChanged) {
    ShowInformation(QStringLiteral("アプリケーションを再起動して下さい。"));
    if (Terminate) Terminate();
  }
  return true;
}

void TTessALF::SB03Click() {
  SaveAndClose([this] { return Register(); });
}

// Saving from the close query runs the same Register as the button, with the same checks and the
// same restart.
bool TTessALF::FormCloseQuery(int& Result) {
  return AskUnsavedOnClose(
      SB03, [this] { return Register(); }, Result);
}

bool TTessALF::FormKeyDown(QKeyEvent* Key) {
  // The result of DialogKeys is dropped on purpose, since the key counts as handled either way.
  DialogKeys(Key, SB01, SB03, true);
  // Every key that reaches the dialog itself ends here.
  return true;
}

void TTessALF::keyPressEvent(QKeyEvent* Event) {
  // Escape closes as in every other dialog, through the close query as 閉じる does; the form's
  // handler takes every other key.
  if (Event->matches(QKeySequence::Cancel)) {
    Event->accept();
    reject();
    return;
  }
  // The base class keyPressEvent is not called, so QDialog's own treatment of Enter, a click on
  // the default button, does not take place here.
  RunHandler([&] { FormKeyDown(Event); });
  Event->accept();
}

}  // namespace tessary
