/*
 * Runs the dialog that backs up the database folder and restores it. Saving checks the target,
 * moves an existing backup aside, writes a copy or an archive and records the date after success.
 * Restoring a folder or an archive first fills a staging folder next to the database; once its
 * files pass the checks, ReplaceDatabase swaps them in, with a copy of the current data to fall
 * back on. A busy scope disables the controls during the work, since events are still handled, and
 * busy_ blocks closing and key handling.
 */
#include "app/backup/TessBUF.h"

#include <stdlib.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QUrl>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "app/MakerSettings.h"
#include "app/backup/ArchiveFile.h"
#include "app/backup/ArchiverErrors.h"
#include "app/backup/BackupFiles.h"
#include "app/backup/BackupLocks.h"
#include "app/backup/RestoreCheck.h"
#include "platform/desktop/FilePicker.h"
#include "platform/desktop/ShellOpen.h"
#include "platform/help/Help.h"
#include "platform/settings/Registry.h"
#include "workbench/Fonts.h"
#include "workbench/Messages.h"
#include "workbench/ScreenPrint.h"
#include "workbench/Utilities.h"
#include "workbench/core/ShellServices.h"
#include "workbench/core/Utilities.h"

namespace tessary {

namespace {

const QString kBackup = QStringLiteral("BACKUP");
// Name of the side folder used twice: beside a backup it holds the one just overwritten, beside
// the database it holds the current data during a restore.
const QString kTempName = QStringLiteral("DRA_TEMP");
const QString kCaseTable = QStringLiteral("SinseiT13.dat");

// Shown alone, without a further reason, when the LZH library could not be loaded.
const QString kArchiveRestoreFailed = QStringLiteral(
    "ﾊﾞｯｸｱｯﾌﾟの復元に失敗しました。\r\n復元には[UNLHA32.DLL]が必要です。\r\n"
    "[UNLHA32.DLL]を使用して、かつエラーが出る場合は、\r\n"
    "データベースファイルが破損している可能性があります。\r\n"
    "コルヴァンの引直計算サポートに修復を依頼して下さい。");
const QString kMakeFolderFailed = QStringLiteral("新規ﾃﾞｨﾚｸﾄﾘの作成に失敗しました。");
const QString kRestoreFailed = QStringLiteral("ﾊﾞｯｸｱｯﾌﾟの復元に失敗しました。");
// Far above any real case database; a backup past it is no backup of ours.
constexpr int32_t kDefaultRestoreLimitMB = 4096;

// Turns "/data/BAK/" into "/data/BAK" for calls that create, rename or test the folder itself. The
// size test keeps the root "/" from becoming empty.
QString WithoutSlash(const QString& folder) {
  return folder.size() > 1 && folder.endsWith(u'/') ? folder.chopped(1) : folder;
}

// The folder as the system resolves it (links, "..", doubled "/"), with a trailing "/"; the
// text itself for a folder that does not exist.
QString ResolvedFolder(const QString& folder) {
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(folder.toStdString(), ec);
  return AddPathDelimiters(ec ? folder : QString::fromStdString(resolved.string()), 1);
}

// Inner is the folder itself or lies below it.
bool IsWithin(const QString& inner, const QString& folder) {
  // Both sides end in "/", so the prefix test respects whole names: "/data/DB2/" does not lie
  // within "/data/DB/".
  return StartsWithIgnoringAsciiCase(ResolvedFolder(inner), ResolvedFolder(folder));
}

// The focus moves after the message, so the user lands in the field that needs correcting.
void Warn(const QString& text, QWidget* focus = nullptr) {
  ShowWarning(text);
  if (focus) focus->setFocus();
}

void Inform(const QString& text) {
  Messages().Show(text.toStdString(), std::string(), TMsgIcon::Information, TMsgButtons::Ok);
}

// Day 0 is 1899-12-30, so serial 2 is 1900-01-01 and 45292 is 2024-01-01. The cast drops any part
// of a day.
QDate DateOfSerial(TDate serial) {
  return QDate(1899, 12, 30).addDays(static_cast<qint64>(serial));
}

QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, int x, int y, int w,
                  int h) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setGeometry(x, y, w, h);
  return l;
}

QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption, int x, int y,
                        int w, int h) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  b->setGeometry(x, y, w, h);
  // Buttons take no focus and are not auto-default, because Enter and the arrow keys move between
  // the fields in FormKeyDown and must not press a button.
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoDefault(false);
  return b;
}

QLineEdit* MakeEdit(QWidget* parent, const QString& name, int x, int y, int w, int h) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setGeometry(x, y, w, h);
  return e;
}

}  // namespace

// Work in progress: the busy cursor, the controls disabled (the event loop runs between
// files) and, when asked, the busy bar.
class TTessBUF::TBusyScope {
 public:
  // busy_ is set before anything else, so an event arriving from here on already sees the form as
  // busy.
  TBusyScope(TTessBUF& form, bool showBar) : form_(form) {
    form_.busy_ = true;
    form_.Panel1->setEnabled(false);
    form_.PageControl1->setEnabled(false);
    if (showBar) form_.BusyBar->show();
    QApplication::setOverrideCursor(Qt::WaitCursor);
  }
  // Undoes the constructor on every way out, early returns and exceptions included. Each override
  // cursor set must be matched by one restore, as Qt keeps them on a stack. Hiding a bar that was
  // not shown has no effect.
  ~TBusyScope() {
    QApplication::restoreOverrideCursor();
    form_.BusyBar->hide();
    form_.PageControl1->setEnabled(true);
    form_.Panel1->setEnabled(true);
    form_.busy_ = false;
  }

 private:
  TTessBUF& form_;
};

// Host and a passed Registry are borrowed and must outlive the form. Seams left empty get the real
// functions, except Fail, whose empty state means that no step is made to fail.
TTessBUF::TTessBUF(IBackupHost& Host, QWidget* Parent, TRegistry* Registry, TBackupSeams Seams)
    : QDialog(Parent), host_(Host), registry_(Registry), seams_(std::move(Seams)) {
  if (!seams_.FreeBytes) seams_.FreeBytes = DiskFreeBytes;
  if (!seams_.FolderSize) seams_.FolderSize = FolderFilesSize64;
  if (!seams_.Today) seams_.Today = [] { return QDate::currentDate(); };
  // Without a registry from the caller the form owns one; registry_ points to whichever is in use.
  if (!registry_) {
    ownRegistry_ = std::make_unique<TRegistry>();
    registry_ = ownRegistry_.get();
  }

  setObjectName(QStringLiteral("TessBUF"));
  setWindowTitle(QStringLiteral("ﾃﾞｰﾀのﾊﾞｯｸｱｯﾌﾟと復元"));
  // Taller than the original by what the tab bar takes more, so the page shows its last line.
  setFixedSize(463, 419);
  setFont(JapaneseFont(QStringLiteral("ＭＳ Ｐゴシック"), 9));
  setModal(true);

  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(0, 0, 463, 40);
  CloseBtn =
      MakeButton(Panel1, QStringLiteral("CloseBtn"), QStringLiteral("閉じる(&C)"), 4, 4, 96, 32);
  CloseBtn->setToolTip(QStringLiteral("画面を閉じる"));
  SBHint =
      MakeButton(Panel1, QStringLiteral("SBHint"), QStringLiteral("ヘルプ(&H)"), 379, 4, 80, 32);
  SBHint->setProperty("HelpContext", 70);

  Label1 = MakeLabel(this, QStringLiteral("Label1"), QStringLiteral("前回のﾊﾞｯｸｱｯﾌﾟ日付"), 8, 50,
                     120, 20);
  BackDateLabel = MakeLabel(this, QStringLiteral("BackDateLabel"), QString(), 132, 48, 96, 22);
  BackDateLabel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  BackDateLabel->setAlignment(Qt::AlignCenter);
  BusyBar = new QProgressBar(this);
  BusyBar->setObjectName(QStringLiteral("BusyBar"));
  BusyBar->setGeometry(250, 50, 205, 18);
  // An equal minimum and maximum makes Qt show a moving bar without a percentage, as the length of
  // the work is unknown.
  BusyBar->setRange(0, 0);
  BusyBar->setTextVisible(false);

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  PageControl1->setGeometry(4, 78, 455, 337);

  BackUpTab = new QWidget;
  BackUpTab->setObjectName(QStringLiteral("BackUpTab"));
  PageControl1->addTab(BackUpTab, QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ"));
  StaticText1 = MakeLabel(BackUpTab, QStringLiteral("StaticText1"),
                          QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ先のﾃﾞｨﾚｸﾄﾘ(&D)"), 8, 8, 300, 18);
  DirName1Edit = MakeEdit(BackUpTab, QStringLiteral("DirName1Edit"), 8, 28, 336, 22);
  // Keeps the input method out of the path field, so typed characters go in directly.
  DirName1Edit->setAttribute(Qt::WA_InputMethodEnabled, false);
  StaticText1->setBuddy(DirName1Edit);
  Browse1Btn = MakeButton(BackUpTab, QStringLiteral("Browse1Btn"), QStringLiteral("参照(&B)..."),
                          350, 27, 90, 24);
  StaticText2 = MakeLabel(BackUpTab, QStringLiteral("StaticText2"),
                          QStringLiteral("ﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞ名(&F)"), 8, 58, 300, 18);
  FolderNameEdit = MakeEdit(BackUpTab, QStringLiteral("FolderNameEdit"), 8, 78, 200, 22);
  StaticText2->setBuddy(FolderNameEdit);
  SaveBtn =
      MakeButton(BackUpTab, QStringLiteral("SaveBtn"), QStringLiteral("保存(&S)"), 216, 76, 96, 26);
  Message1Label = MakeLabel(BackUpTab, QStringLiteral("Message1Label"),
                            QStringLiteral("バックアップは完了しました。"), 8, 106, 430, 20);
  QFont bold = Message1Label->font();
  bold.setBold(true);
  Message1Label->setFont(bold);
  Message1Label->setStyleSheet(QStringLiteral("color: blue;"));
  CheckBox1 = new QCheckBox(QStringLiteral("ﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞ内に圧縮ﾊﾞｯｸｱｯﾌﾟﾌｧｲﾙを作る"), BackUpTab);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  CheckBox1->setGeometry(8, 130, 430, 20);
  CheckBox1->setToolTip(QStringLiteral("すべてのデータベースを保存した圧縮ﾌｧｲﾙを作ります"));
  RadioGroup1 = new QGroupBox(QStringLiteral("圧縮種別"), BackUpTab);
  RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
  RadioGroup1->setGeometry(8, 154, 260, 46);
  RadioItemLzh = new QRadioButton(QStringLiteral("LZH圧縮"), RadioGroup1);
  RadioItemLzh->setObjectName(QStringLiteral("RadioItemLzh"));
  RadioItemLzh->setGeometry(12, 18, 110, 22);
  RadioItemCab = new QRadioButton(QStringLiteral("CAB圧縮"), RadioGroup1);
  RadioItemCab->setObjectName(QStringLiteral("RadioItemCab"));
  RadioItemCab->setGeometry(134, 18, 110, 22);
  auto* kinds = new QButtonGroup(this);
  kinds->addButton(RadioItemLzh);
  kinds->addButton(RadioItemCab);
  RadioItemLzh->setChecked(true);
  Label2 = MakeLabel(BackUpTab, QStringLiteral("Label2"), QString(), 8, 206, 436, 18);
  Label4 = MakeLabel(BackUpTab, QStringLiteral("Label4"), QString(), 8, 226, 436, 36);
  Label4->setWordWrap(true);
  Label5 = MakeLabel(BackUpTab, QStringLiteral("Label5"), QStringLiteral("サポートアドレス："), 8,
                     268, 110, 20);
  Edit1 = MakeEdit(BackUpTab, QStringLiteral("Edit1"), 118, 268, 240, 20);
  Edit1->setText(QString::fromUtf8(maker::kSupportMailAddress));
  Edit1->setReadOnly(true);
  Edit1->setFrame(false);
  Edit1->setCursor(Qt::PointingHandCursor);
  QFont link = Edit1->font();
  link.setUnderline(true);
  Edit1->setFont(link);
  Edit1->setStyleSheet(QStringLiteral("color: blue; background: transparent;"));

  OpenTab = new QWidget;
  OpenTab->setObjectName(QStringLiteral("OpenTab"));
  PageControl1->addTab(OpenTab, QStringLiteral("復元"));
  CheckBox2 =
      new QCheckBox(QStringLiteral("ﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞ内の圧縮ﾊﾞｯｸｱｯﾌﾟﾌｧｲﾙを解凍する(LZH)"), OpenTab);
  CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
  CheckBox2->setGeometry(8, 8, 436, 20);
  CheckBox2->setToolTip(QStringLiteral("選択されたLZH圧縮ﾌｧｲﾙを解凍します"));
  StaticText3 = MakeLabel(OpenTab, QStringLiteral("StaticText3"),
                          QStringLiteral("復元するﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞ(&F)"), 8, 38, 300, 18);
  DirName2Edit = MakeEdit(OpenTab, QStringLiteral("DirName2Edit"), 8, 58, 336, 22);
  StaticText3->setBuddy(DirName2Edit);
  Browse2Btn = MakeButton(OpenTab, QStringLiteral("Browse2Btn"), QStringLiteral("参照(&B)..."), 350,
                          57, 90, 24);
  StaticText4 = MakeLabel(OpenTab, QStringLiteral("StaticText4"),
                          QStringLiteral("（※以前ﾊﾞｯｸｱｯﾌﾟしたﾌｫﾙﾀﾞを指定する）"), 8, 84, 436, 18);
  OpenBtn =
      MakeButton(OpenTab, QStringLiteral("OpenBtn"), QStringLiteral("復元(&O)"), 8, 110, 96, 26);
  Message2Label =
      MakeLabel(OpenTab, QStringLiteral("Message2Label"),
                QStringLiteral("バックアップの復元は完了しました。"), 112, 114, 330, 20);

  connect(CloseBtn, &QPushButton::clicked, this, [this] { CloseBtnClick(); });
  connect(SBHint, &QPushButton::clicked, this, [this] { SBHintClick(); });
  connect(Browse1Btn, &QPushButton::clicked, this, [this] { Browse1BtnClick(); });
  connect(SaveBtn, &QPushButton::clicked, this, [this] { SaveBtnClick(); });
  connect(CheckBox1, &QCheckBox::clicked, this, [this] { CheckBox1Click(); });
  for (QRadioButton* b : {RadioItemLzh, RadioItemCab})
    connect(b, &QRadioButton::clicked, this, [this] { RadioGroup1Click(); });
  connect(Browse2Btn, &QPushButton::clicked, this, [this] { Browse2BtnClick(); });
  connect(DirName2Edit, &QLineEdit::textChanged, this, [this] { DirName2EditChange(); });
  connect(CheckBox2, &QCheckBox::clicked, this, [this] { CheckBox2Click(); });
  connect(OpenBtn, &QPushButton::clicked, this, [this] { OpenBtnClick(); });

  installEventFilter(this);
  // findChildren returns the widgets that exist now, so this must follow their creation; one added
  // later would miss the key handling and needs its own filter.
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);

  // The clicked signal comes from user action and not from setChecked, so the first state of the
  // radio group and the label texts have to be set by hand.
  CheckBox1Click();
  RadioGroup1Click();
  // Runs after the connections, so filling DirName2Edit already updates its tooltip.
  FormCreate();
}

TTessBUF::~TTessBUF() = default;

TRegIniFile TTessBUF::RegIni() {
  return TRegIniFile(*registry_, QString::fromStdString(RegKey));
}

// Lets a caller force a chosen step to fail, which makes the recovery paths reachable without a
// real disk error.
bool TTessBUF::Fails(TBackupStep Step) const {
  return seams_.Fail && seams_.Fail(Step);
}

// An empty result means success. A forced failure returns before a file is touched.
QString TTessBUF::Copy(const QString& Source, const QString& Target, bool SkipArchives,
                       TBackupStep Step) {
  if (Fails(Step)) return QStringLiteral("書き込みできませんでした。");
  return CopyDatabaseFiles(Source, Target, SkipArchives);
}

// Fills the form from the values SaveBtnClick stored. The date has three outcomes: none stored
// shows なし, a readable one such as 20240105 shows 2024/01/05, and an unreadable one leaves the
// label blank.
void TTessBUF::FormCreate() {
  TRegIniFile ini = RegIni();
  const QString date = ini.ReadString(kBackup, QStringLiteral("DATE"), QString());
  TDate serial = 0;
  if (date.isEmpty())
    BackDateLabel->setText(QStringLiteral("なし"));
  else if (ParseYyyymmdd(date.toStdString(), serial) == 0)
    BackDateLabel->setText(DateOfSerial(serial).toString(QStringLiteral("yyyy/MM/dd")));
  else
    BackDateLabel->clear();

  const QString backDir =
      ini.ReadString(kBackup, QStringLiteral("BackDir"), ParentFolder(host_.DBDir()));
  const QString backFld = ini.ReadString(kBackup, QStringLiteral("BackFld"), QString());
  DirName1Edit->setText(backDir);
  // The restore tab starts at the last backup folder, or at its parent folder if no name was
  // stored.
  DirName2Edit->setText(backFld.isEmpty() ? backDir : backDir + backFld + u'/');
  // The proposed name carries today's date, for example BAK_I240105, so a second backup on one day
  // meets the overwrite question in CheckBackup.
  FolderNameEdit->setText(QStringLiteral("BAK_I") +
                          seams_.Today().toString(QStringLiteral("yyMMdd")));
  Message1Label->hide();
  Message2Label->hide();
  BusyBar->hide();
  PageControl1->setCurrentWidget(BackUpTab);
}

// Returns true when the key was used up, and eventFilter then keeps it from the focused widget.
// Ctrl+P prints the dialog, Enter and Down go to the next field, Up to the previous one.
bool TTessBUF::FormKeyDown(QKeyEvent* Key) {
  if (Key->key() == Qt::Key_P && Key->modifiers() == Qt::ControlModifier) {
    // ScreenPrintForm is shared state that tells the print routine which window to take, so it is
    // cleared again right after.
    ScreenPrintForm = this;
    PrintScreenImage();
    ScreenPrintForm = nullptr;
    return true;
  }
  const bool enter = Key->key() == Qt::Key_Return || Key->key() == Qt::Key_Enter;
  // Enter with Ctrl or Alt is passed on, while Shift+Enter still moves forward. The arrows count
  // only without a modifier.
  if ((enter && !(Key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) ||
      (Key->key() == Qt::Key_Down && Key->modifiers() == Qt::NoModifier)) {
    focusNextChild();
    return true;
  }
  if (Key->key() == Qt::Key_Up && Key->modifiers() == Qt::NoModifier) {
    focusPreviousChild();
    return true;
  }
  return false;
}

void TTessBUF::CloseBtnClick() {
  if (!busy_) done(Rejected);
}

void TTessBUF::reject() {
  // Escape and the close box wait for the work to end.
  if (!busy_) QDialog::reject();
}

// An ignored close event leaves the window open, so the form cannot go away beneath running work
// that refers to it.
void TTessBUF::closeEvent(QCloseEvent* Event) {
  if (busy_)
    Event->ignore();
  else
    QDialog::closeEvent(Event);
}

void TTessBUF::SBHintClick() {
  // The topic follows the visible tab.
  Help().ShowContext(PageControl1->currentWidget() == BackUpTab ? 70 : 98);
}

void TTessBUF::Browse1BtnClick() {
  const QString picked =
      FilePicker().ChooseFolder(this, QStringLiteral("フォルダの指定"), QString());
  if (!picked.isEmpty()) DirName1Edit->setText(AddPathDelimiters(picked, 1));
}

void TTessBUF::CheckBox1Click() {
  RadioGroup1->setEnabled(CheckBox1->isChecked());
}

void TTessBUF::RadioGroup1Click() {
  const bool cab = RadioItemCab->isChecked();
  const QString dll = cab ? QStringLiteral("【CAB32.DLL】") : QStringLiteral("【UNLHA32.DLL】");
  const QString file = cab ? QStringLiteral("「BAK****.CAB」") : QStringLiteral("「BAK****.LZH」");
  Label2->setText(QStringLiteral("※圧縮ファイルを作るには") + dll + QStringLiteral("が必要です"));
  Label4->setText(QStringLiteral("※エラー解析及びデータ修復をコルヴァンに依頼する場合には、"
                                 "上記のﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞ内の") +
                  file + QStringLiteral("ファイルのみをメールに添付して下さい。"));
}

// Reached from eventFilter, because a line edit has no clicked signal.
void TTessBUF::Edit1Click() {
  if (!ShellOpen().OpenUrl(QUrl(QStringLiteral("mailto:") + Edit1->text() +
                                QStringLiteral("?subject=【重要】データ修復依頼"))))
    ShowWarning(QString::fromUtf8(kMailerFailed));
}

// The path can be longer than the field, so the tooltip shows it in full.
void TTessBUF::DirName2EditChange() {
  DirName2Edit->setToolTip(DirName2Edit->text());
}

// Offers the restore only for a folder holding SinseiT13.dat in any letter case. RestoreFolder
// tests this again, since typing in the field does not come through here.
void TTessBUF::SetOpenByCaseTable() {
  const QString text = DirName2Edit->text();
  OpenBtn->setEnabled(!text.isEmpty() &&
                      !FindFileIgnoringCase(AddPathDelimiters(text, 1), kCaseTable).isEmpty());
}

void TTessBUF::Browse2BtnClick() {
  // Disabled until the new choice is judged. A cancelled archive choice leaves it so, while a
  // cancelled folder choice has the old text judged again.
  OpenBtn->setEnabled(false);
  const QString text = DirName2Edit->text();
  const QString start = text.isEmpty() ? ParentFolder(host_.DBDir()) : text;
  if (CheckBox2->isChecked()) {
    const QString picked =
        FilePicker().ChooseFileToOpen(this, QStringLiteral("開く"), start,
                                      QStringLiteral("圧縮ファイル (*.LZH *.lzh *.CAB *.cab)"));
    if (picked.isEmpty()) return;
    DirName2Edit->setText(picked);
    OpenBtn->setEnabled(true);
    return;
  }
  const QString picked = FilePicker().ChooseFolder(this, QStringLiteral("フォルダの指定"), start);
  if (!picked.isEmpty()) DirName2Edit->setText(AddPathDelimiters(picked, 1));
  SetOpenByCaseTable();
}

// Switching to archive mode tries to find the archive inside the folder already entered, and puts
// its full path into the field if there is one.
void TTessBUF::CheckBox2Click() {
  if (!CheckBox2->isChecked()) {
    SetOpenByCaseTable();
    return;
  }
  const QString text = DirName2Edit->text();
  // Text that already names an archive is kept; the extension is looked for anywhere in it, and
  // the file's existence is not tested here.
  if (text.contains(QStringLiteral(".LZH"), Qt::CaseInsensitive) ||
      text.contains(QStringLiteral(".CAB"), Qt::CaseInsensitive)) {
    OpenBtn->setEnabled(true);
    return;
  }
  if (text.isEmpty()) {
    OpenBtn->setEnabled(false);
    return;
  }
  // The archive a backup puts into its folder carries the folder's name: the name is taken
  // from the last folder of the path, so that a "bak" higher up does not count.
  const QString folder = AddPathDelimiters(text, 1);
  // "/data/BAK_I240105/" gives BAK_I240105 and then BAK_I240105.LZH. Leading text before BAK is
  // cut: OldBAK1 has it at position 3 and gives BAK1.LZH.
  QString name = folder.chopped(1).section(u'/', -1);
  const qsizetype bak = name.indexOf(QStringLiteral("BAK"), 0, Qt::CaseInsensitive);
  if (bak > 0) name = name.mid(bak);
  name = name.left(100) + QStringLiteral(".LZH");
  const QString found = FindFileIgnoringCase(folder, name);
  OpenBtn->setEnabled(!found.isEmpty());
  if (!found.isEmpty()) DirName2Edit->setText(folder + QFileInfo(found).fileName());
}

// Asks and checks in order of danger: overlaps with live data first, then the folder, the space
// and the overwrite. True means Target is free to be created; on an overwrite the old backup has
// been moved by then.
bool TTessBUF::CheckBackup(const QString& Directory, const QString& Target, const QString& Temp) {
  const QString dbDir = host_.DBDir();
  // The database folder inside the target would be moved away by an overwrite, inside the
  // temporary folder deleted.
  if (SameTextIgnoringAsciiCase(Target, dbDir) || IsWithin(dbDir, Target) ||
      IsWithin(dbDir, Temp)) {
    Warn(QStringLiteral("既存の引直計算ﾃﾞｰﾀﾍﾞｰｽと、指定したﾊﾞｯｸｱｯﾌﾟ先のﾃﾞｨﾚｸﾄﾘ\r\n"
                        "及びﾌｫﾙﾀﾞ名が重複します。\r\n何れかを変更して下さい。"),
         FolderNameEdit);
    return false;
  }
  // A later overwrite deletes Temp, so a backup stored there would be lost. The resolved
  // comparison also finds a link leading to it.
  if (SameTextIgnoringAsciiCase(Target, Temp) ||
      SameTextIgnoringAsciiCase(ResolvedFolder(Target), ResolvedFolder(Temp))) {
    Warn(QStringLiteral("引直計算ﾃﾝﾎﾟﾗﾘｰﾌｫﾙﾀﾞにﾊﾞｯｸｱｯﾌﾟすることはできません。"), DirName1Edit);
    return false;
  }
  if (!QFileInfo(Directory).isDir()) {
    Warn(QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ先のﾃﾞｨﾚｸﾄﾘが存在しません。"), DirName1Edit);
    return false;
  }
  // The space needed is the size of the database files plus a reserve of 2000000 bytes; a folder
  // of 5000000 bytes asks for 7000000. An unknown free size skips the test.
  const uint64_t need = seams_.FolderSize(dbDir) + 2000000u;
  const std::optional<uint64_t> free = seams_.FreeBytes(DirName1Edit->text());
  if (free && need > *free) {
    Warn(QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ先のディスク容量が足りません。"));
    return false;
  }
  if (QFileInfo::exists(WithoutSlash(Target))) {
    if (ConfirmDiscard(FolderNameEdit->text() +
                           QStringLiteral(" ﾌｫﾙﾀﾞ は既に存在します。\r\n上書きしますか？"),
                       TMsgButtons::OkCancel, TMsgResult::Cancel) != TMsgResult::Ok)
      return false;
    // Temp must be gone before the rename, as it takes over that name. Should the rename fail,
    // Target still exists, and the mkdir in SaveBtnClick then fails and stops the backup before
    // anything is written into it.
    DeleteFolderTree(Temp);
    // The previous backup stays in the temporary folder until the next overwrite.
    QDir().rename(WithoutSlash(Target), WithoutSlash(Temp));
  }
  return true;
}

// No value means success; a text is the reason for the failure. Exceptions, such as one for an
// archive library that cannot be loaded, are turned into such a text.
std::optional<QString> TTessBUF::WriteBackup(const QString& Target) {
  const QString dbDir = host_.DBDir();
  try {
    // Other users' writes wait while the files are read.
    TFolderTransaction hold(dbDir);
    if (!CheckBox1->isChecked()) {
      const QString failed = Copy(dbDir, Target, false, TBackupStep::CopyToBackup);
      if (!failed.isEmpty()) return failed;
      return std::nullopt;
    }
    const bool cab = RadioItemCab->isChecked();
    TArchiveFile archive;
    // The archive is named after the backup folder, which is the name CheckBox2Click looks for
    // when restoring.
    archive.SetFileName(
        (Target + FolderNameEdit->text() + (cab ? QStringLiteral(".CAB") : QStringLiteral(".LZH")))
            .toStdString());
    archive.SetOutputSize(8192);
    TArchiverOptions& o = archive.Options();
    // jso has to be set: the LHA command line is refused while it is -1.
    o.jso = 1;
    o.n = 1;
    o.c = 0;
    o.m = 0;
    const std::string db = dbDir.toStdString();
    const std::vector<std::string> patterns = {db + "/*.dat", db + "/*.idx", db + "/*.blb"};
    const int result = archive.PackFiles(nullptr, nullptr, std::string(), {patterns});
    if (result != 0) {
      // The library's own output explains an error best; the bare number serves when that output
      // is blank.
      const QString output = QString::fromStdString(archive.OutputText()).trimmed();
      return output.isEmpty() ? QStringLiteral("エラー %1").arg(result) : output;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
}

// Runs in a fixed order: inputs, CheckBackup, creation of the folder, writing, and last the
// registry. Each failure returns before the date is stored.
void TTessBUF::SaveBtnClick() {
  if (busy_ || !SaveBtn->isEnabled()) return;
  Message1Label->hide();
  if (DirName1Edit->text().isEmpty()) {
    Warn(QStringLiteral("ﾊﾞｯｸｱｯﾌﾟ先のﾃﾞｨﾚｸﾄﾘを入力して下さい。"), DirName1Edit);
    return;
  }
  if (FolderNameEdit->text().isEmpty()) {
    Warn(QStringLiteral("ﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞ名を入力して下さい。"), FolderNameEdit);
    return;
  }
  // With "/data" and "BAK_I240105" this gives "/data/", "/data/BAK_I240105/" and
  // "/data/DRA_TEMP/". The trailing "/" matters, because names are appended without a separator.
  const QString directory = AddPathDelimiters(DirName1Edit->text(), 1);
  const QString target = AddPathDelimiters(directory + FolderNameEdit->text(), 1);
  const QString temp = directory + kTempName + u'/';
  if (!CheckBackup(directory, target, temp)) return;

  // Stays disabled for the rest of the dialog's life: enabling the tab control again does not undo
  // a disable set on the button itself.
  SaveBtn->setEnabled(false);
  // Declared outside the block, so that the busy scope has ended and the controls work again when
  // the result is reported.
  std::optional<QString> failure;
  {
    TBusyScope busy(*this, true);
    if (Fails(TBackupStep::CreateTarget) || !QDir().mkdir(WithoutSlash(target))) {
      Warn(kMakeFolderFailed +
           QStringLiteral("\r\nバックアップ先がネットワーク上のパソコンの場合\r\n"
                          "【アクセス権】を適正にして下さい。"));
      return;
    }
    failure = WriteBackup(target);
  }
  if (failure) {
    Warn(QStringLiteral("ﾊﾞｯｸｱｯﾌﾟに失敗しました。\r\n") + *failure);
    return;
  }
  // The date of the last backup names only one that exists.
  const QDate today = seams_.Today();
  // FormCreate reads these three values when the dialog is next built, to show the date and
  // propose the folders.
  TRegIniFile ini = RegIni();
  ini.WriteString(kBackup, QStringLiteral("DATE"), today.toString(QStringLiteral("yyyyMMdd")));
  ini.WriteString(kBackup, QStringLiteral("BackDir"), DirName1Edit->text());
  ini.WriteString(kBackup, QStringLiteral("BackFld"), FolderNameEdit->text());
  BackDateLabel->setText(today.toString(QStringLiteral("yyyy/MM/dd")));
  Inform(QStringLiteral("保存が完了しました。"));
  Message1Label->show();
}

void TTessBUF::OpenBtnClick() {
  if (busy_ || !OpenBtn->isEnabled()) return;
  Message2Label->hide();
  // A LAN client never changes the tables.
  if (host_.IsLanClient()) {
    Warn(QStringLiteral("データの復元はサーバー機で行って下さい。"));
    return;
  }
  if (CheckBox2->isChecked())
    RestoreArchive();
  else
    RestoreFolder();
}

// Swaps the database for the files in Source. The current files are first copied to a side folder;
// if a later step fails, they are copied back. Returns true only if the new data is in place and
// the host has accepted it; on false the user has already been told why, so callers add no
// message.
bool TTessBUF::ReplaceDatabase(const QString& Source, bool SkipArchives,
                               const QString& FailMessage) {
  const QString dbDir = host_.DBDir();
  const QString parent = ParentFolder(dbDir);
  // Held while the current files are copied aside, so the saved set is consistent. It also proves
  // that nobody else is using the tables.
  TExclusiveTables tables;
  if (!tables.Open(dbDir)) {
    Warn(
        QStringLiteral("他のパソコンがデータベースを使用中のため復元できません。\r\n"
                       "全てのパソコンでテサリーを終了してから実行して下さい。"));
    return false;
  }
  const QString temp = parent + kTempName + u'/';
  // A temporary folder left behind holds the only copy of the data a failed restore could not
  // put back: it is never deleted by the next one.
  if (!parent.isEmpty() && QFileInfo::exists(WithoutSlash(temp))) {
    Warn(QStringLiteral("前回の復元で元のデータを「%1」に残しています。\r\n"
                        "内容を確かめてから、このフォルダを移動または削除して下さい。")
             .arg(temp));
    return false;
  }
  // mkdir, not a call that accepts an existing folder: the side folder must start out empty, since
  // its contents are what comes back after a failure.
  if (parent.isEmpty() || !QDir().mkdir(WithoutSlash(temp))) {
    Warn(kMakeFolderFailed);
    return false;
  }
  if (!Copy(dbDir, temp, false, TBackupStep::CopyToTemp).isEmpty()) {
    // The database folder is untouched: the partial copy goes.
    DeleteFolderTree(temp);
    Warn(QStringLiteral("ﾃﾝﾎﾟﾗﾘｰﾌｧｲﾙの作成に失敗しました。"));
    return false;
  }
  // The tables are released before their files are deleted and the host works on the new ones.
  tables.Close();

  // Old files go first, so a table the backup does not contain, such as Opcfg, is not left over
  // from the earlier data and mixed with the new.
  DeleteDatabaseFiles(dbDir);
  bool done = Copy(Source, dbDir, SkipArchives, TBackupStep::CopyIntoDatabase).isEmpty();
  if (done) {
    try {
      // A CSConM table brought in by the backup is dropped before CreateTables runs, so its
      // restored contents are not kept.
      if (!FindFileIgnoringCase(dbDir, QStringLiteral("CSConM.dat")).isEmpty())
        host_.DeleteCSConMTable();
      host_.CreateTables();
      host_.RefreshCaseList();
      ClearFolderReadOnly(dbDir);
    } catch (const std::exception&) {
      // A host error is treated like a failed copy and leads into the same way back.
      done = false;
    }
  }
  if (done) {
    DeleteFolderTree(temp);
    return true;
  }
  // What was copied in goes, so that only the saved files come back.
  DeleteDatabaseFiles(dbDir);
  QString message = FailMessage;
  // The side folder is deleted only once its files are back. If that copy fails too, it is the
  // remaining copy of the data, so it stays and the message names its path.
  if (Copy(temp, dbDir, false, TBackupStep::CopyBack).isEmpty())
    DeleteFolderTree(temp);
  else
    message += QStringLiteral("\r\n元のデータは「%1」に残しています。").arg(temp);
  try {
    // Shows the old cases again. An error here is swallowed, as the warning about the failed
    // restore must still appear.
    host_.RefreshCaseList();
  } catch (const std::exception&) {
  }
  Warn(message);
  return false;
}

// Checks the chosen folder, asks for consent, then copies it to staging and works from there, so
// the backup itself is just read.
void TTessBUF::RestoreFolder() {
  const QString text = DirName2Edit->text();
  if (text.isEmpty()) {
    Warn(QStringLiteral("復元するﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞを入力して下さい。"), DirName2Edit);
    return;
  }
  const QString source = AddPathDelimiters(text, 1);
  if (FindFileIgnoringCase(source, kCaseTable).isEmpty()) {
    Warn(QStringLiteral("指定されたﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞにはＤＢファイルがありません。"), DirName2Edit);
    return;
  }
  const QString dbDir = host_.DBDir();
  const QString temp = ParentFolder(dbDir) + kTempName + u'/';
  // Compared as typed and as resolved, so a link or ".." leading to the database folder is
  // recognised too. Restoring from there would mean deleting the source.
  if (SameTextIgnoringAsciiCase(source, dbDir) ||
      SameTextIgnoringAsciiCase(ResolvedFolder(source), ResolvedFolder(dbDir))) {
    Warn(QStringLiteral("既存の引直計算ﾃﾞｰﾀﾍﾞｰｽと、復元するﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞが重複します。\r\n"
                        "このﾌｫﾙﾀﾞを復元することはできません。"),
         DirName2Edit);
    return;
  }
  // The side folder beside the database is created and deleted by ReplaceDatabase itself, so it
  // cannot be a source.
  if (StartsWithIgnoringAsciiCase(source, temp) || IsWithin(source, temp)) {
    Warn(QStringLiteral("引直計算ﾃﾝﾎﾟﾗﾘｰﾌｫﾙﾀﾞから復元することはできません。"), DirName2Edit);
    return;
  }
  if (!QFileInfo(source).isDir()) {
    Warn(QStringLiteral("復元するﾊﾞｯｸｱｯﾌﾟﾌｫﾙﾀﾞが存在しません。"), DirName2Edit);
    return;
  }
  if (ConfirmDiscard(QStringLiteral("復元することにより、現在のﾃﾞｰﾀﾍﾞｰｽの内容が\r\n"
                                    "書き換えられます。よろしいですか？"),
                     TMsgButtons::OkCancel, TMsgResult::Cancel) != TMsgResult::Ok)
    return;
  // Stays false both when a check fails and when the swap fails; the block below tells the two
  // apart by why.
  bool restored = false;
  {
    TBusyScope busy(*this, true);
    const QString staging = MakeStaging();
    if (staging.isEmpty()) {
      Warn(kMakeFolderFailed);
      return;
    }
    // Each stage runs only while why is empty: copy within the limits, check the staged files,
    // then replace. The first reason found is the one shown.
    QString why = CopyRestoredFiles(source, staging, RestoreLimit(), seams_.FreeBytes(staging));
    if (why.isEmpty()) why = CheckStaged(staging);
    if (why.isEmpty()) restored = ReplaceDatabase(staging, false, kRestoreFailed);
    // Runs after success and failure alike, since the staging folder belongs to this call.
    DeleteFolderTree(staging);
    if (!why.isEmpty()) {
      Warn(kRestoreFailed + QStringLiteral("\r\n") + why);
      return;
    }
  }
  // Reached with false only after ReplaceDatabase has shown its own warning, so nothing more is
  // said.
  if (!restored) return;
  Inform(QStringLiteral("復元が完了しました。"));
  Message2Label->show();
  done(Accepted);
}

namespace {

// The names of the archive's entries; none when it cannot be listed or holds a name that is
// not a plain file name, which the library refuses with its own reason.
std::optional<QStringList> EntryNames(TArchiver& Archiver, const std::string& File) {
  QStringList names;
  const ArcHandle handle = Archiver.OpenArchive(nullptr, File, 0);
  if (!handle) return std::nullopt;
  ArcEntryInfoEx info{};
  bool plain = true;
  // A result of 0 means an entry was delivered. The loop also stops at the first name that is not
  // plain, but the handle is still closed below.
  for (int r = Archiver.FindFirst(handle, &info, "*"); r == 0 && plain;
       r = Archiver.FindNext(handle, &info)) {
    const QString name = QString::fromUtf8(info.Info.FileName);
    // Control characters, both kinds of slash and 0x7F are refused: 0x1F fails, while 0x20, a
    // space, passes. "sub/Opcfg.dat" is therefore no plain name.
    for (const QChar c : name)
      plain = plain && c.unicode() >= 0x20 && c.unicode() != 0x7F && c != u'/' && c != u'\\';
    names << name;
  }
  Archiver.CloseArchive(handle);
  if (!plain) return std::nullopt;
  return names;
}

}  // namespace

// Creates a new folder beside the database folder and returns its path with a trailing "/", or an
// empty string on failure. The caller must delete it.
QString TTessBUF::MakeStaging() {
  const QString parent = ParentFolder(host_.DBDir());
  if (parent.isEmpty()) return {};
  QByteArray pattern = QFile::encodeName(parent + QStringLiteral("DRA_EXTRACT_XXXXXX"));
  // mkdtemp replaces the six X in the buffer with a unique ending, so pattern holds the real name
  // afterwards. The folder is open to its owner alone.
  if (!mkdtemp(pattern.data())) return {};
  return QFile::decodeName(pattern) + u'/';
}

// The limit in bytes, adjustable in the registry; zero or a negative entry falls back to the
// default.
uint64_t TTessBUF::RestoreLimit() {
  const int32_t mb =
      RegIni().ReadInteger(kBackup, QStringLiteral("RestoreLimitMB"), kDefaultRestoreLimitMB);
  // Widened to 64 bits before the shift, because 4096 << 20 is 4294967296 and does not fit into 32
  // bits.
  return static_cast<uint64_t>(mb > 0 ? mb : kDefaultRestoreLimitMB) << 20;
}

QString TTessBUF::CheckStaged(const QString& Staging) {
  // Names come first, so the engine does not open a folder holding unexpected files.
  QString why = CheckRestoredFiles(Staging);
  if (why.isEmpty()) why = VerifyRestoredTables(Staging);
  return why;
}

// Lists the archive, judges its names, extracts it to staging and then follows the same checks and
// swap as RestoreFolder. Library errors, refused names and unsound tables all end up in why.
void TTessBUF::RestoreArchive() {
  bool restored = false;
  {
    TBusyScope busy(*this, false);
    // The archive goes into an empty folder of its own first: nothing in the database folder
    // changes before its contents passed the checks.
    const QString staging = MakeStaging();
    if (staging.isEmpty()) {
      Warn(kMakeFolderFailed);
      return;
    }
    QString why;
    bool missingLibrary = false;
    try {
      TArchiveFile archive;
      archive.SetFileName(DirName2Edit->text().toStdString());
      // A CAB backup goes through its own library; anything else is read as LZH.
      if (archive.ArchiverType() != atLha && archive.ArchiverType() != atCab)
        archive.SetArchiverType(atLha);
      archive.SetOutputSize(8192);
      TArchiverOptions& o = archive.Options();
      // x needs both jso and jse set, or building the LHA command line throws.
      o.jso = 1;
      o.jse = 0;
      o.x = 0;
      o.n = 1;
      o.c = 1;
      o.m = 1;
      // Must precede the extraction, so that the limit is in force while files are being written
      // and not just when they are checked.
      archive.Archiver()->SetExtractLimit(RestoreLimit());
      // The entries are judged by their names before anything is written; an archive the
      // library cannot list is left to the extraction to report.
      if (const auto names = EntryNames(*archive.Archiver(), archive.FileName()))
        why = CheckRestoredNames(*names);
      // Refused names skip the extraction; the 0 then passes over the error branch, and why keeps
      // its reason.
      const int result =
          why.isEmpty()
              ? archive.ExtractFiles(nullptr, nullptr, staging.toStdString(), {std::string()})
              : 0;
      if (result != 0) {
        why = QString::fromStdString(archive.OutputText()).trimmed();
        if (why.isEmpty()) why = QStringLiteral("エラー %1").arg(result);
      }
    } catch (const ENoArchiverDLL& e) {
      // The long note on the LZH library is for the case it was written for.
      why = QString::fromUtf8(e.what());
      // The message text tells the LZH library from the CAB one, so the long note depends on
      // UNLHA32.DLL being named there.
      if (why.contains(QStringLiteral("UNLHA32.DLL"))) missingLibrary = true;
    } catch (const std::exception& e) {
      why = QString::fromUtf8(e.what());
    }
    // The extracted files are checked again by name, which also covers an archive whose entries
    // could not be listed beforehand.
    if (why.isEmpty()) why = CheckStaged(staging);
    if (why.isEmpty()) restored = ReplaceDatabase(staging, false, kRestoreFailed);
    DeleteFolderTree(staging);
    if (!why.isEmpty()) {
      // The conditional applies to the whole sum: either the long note alone, or the short text
      // followed by the reason.
      Warn(missingLibrary ? kArchiveRestoreFailed : kRestoreFailed + QStringLiteral("\r\n") + why);
      return;
    }
  }
  if (!restored) return;
  Inform(QStringLiteral("復元が完了しました。"));
  done(Accepted);
}

// Sees events before the watched widget does, and true ends their way there. A press on the
// address field thus starts the mail and does not place a cursor.
bool TTessBUF::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == Edit1 && Event->type() == QEvent::MouseButtonPress) {
    Edit1Click();
    return true;
  }
  // The window test leaves keys of other windows, such as message boxes, alone. While busy, keys
  // are not used for moving the focus or printing.
  if (Event->type() == QEvent::KeyPress && Watched->isWidgetType() &&
      static_cast<QWidget*>(Watched)->window() == this && !busy_) {
    if (FormKeyDown(static_cast<QKeyEvent*>(Event))) return true;
  }
  return QDialog::eventFilter(Watched, Event);
}

}  // namespace tessary
