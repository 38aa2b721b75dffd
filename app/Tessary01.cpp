/*
 * Builds the program's main window around a list of cases and carries out its button and menu
 * commands. Button and menu handlers run through RunCommand, which reports exceptions and gives
 * the keyboard back to the list. Handlers work on the case store and then read the list again, so
 * the rows follow the stored data rather than the edits made on screen. A column 0 cell carries
 * its row's case record, and the other methods find a case through it. Construction builds the
 * widgets, then the menu, then fills the list; update check and machine registration wait until
 * the window has been shown once.
 */
#include "app/Tessary01.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDate>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTableWidget>
#include <QTextStream>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "app/DataModule.h"
#include "app/ExceptionActions.h"
#include "app/MakerSettings.h"
#include "app/NE24.h"
#include "app/OpenTables.h"
#include "app/TableCaseStore.h"
#include "app/TessAB.h"
#include "app/TessAL.h"
#include "app/TessOP.h"
#include "app/TessaryG.h"
#include "app/UpdateCheck.h"
#include "app/backup/TessBUF.h"
#include "engine/components/Field.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/support/CodePage.h"
#include "platform/desktop/ShellOpen.h"
#include "platform/help/Help.h"
#include "platform/settings/Registry.h"
#include "workbench/Dravo50A.h"
#include "workbench/Fonts.h"
#include "workbench/Messages.h"
#include "workbench/Utilities.h"
#include "workbench/core/HistoryRow.h"
#include "workbench/core/Utilities.h"

namespace tessary {

// B1Click prefers this factory, when one is set, to the built-in backup dialog, even if the window
// has a backup host. It is static, so one setting applies to every window.
std::function<std::unique_ptr<QDialog>(TTessary01F&)> TTessary01F::BackupDialogFactory;

namespace {

// A list row's first cell owns the case record of the row; it goes with the row.
class TCaseItem : public QTableWidgetItem {
 public:
  // Rows read by RefreshCaseList pass their list entry; a row that AddBtn1Click inserts after a
  // save has none, and DelBtn1Click then deletes it by number without a comparison.
  explicit TCaseItem(const T_SAIKEN_DATA_REC_NINI& record,
                     std::optional<TCaseListEntry> listed = std::nullopt)
      : Record(record), Listed(std::move(listed)) {}
  // For rows made by RefreshCaseList only Seq differs from what NewCaseRecord returns. The full
  // case is loaded when it is opened, so do not read other fields from here and expect stored
  // values.
  T_SAIKEN_DATA_REC_NINI Record;
  // The case as the list read it; a delete goes ahead only while the tables still hold it.
  std::optional<TCaseListEntry> Listed;
};

// The busy cursor for a scope.
class TBusyCursor {
 public:
  // Qt keeps override cursors on a stack, so each set needs exactly one restore. That is why
  // copying is deleted: a copy would restore once too often.
  TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

// The tag is kept as a dynamic property that AddBtn1Click reads to tell its three buttons apart: 0
// new, 1 change, 2 view. DelBtn1 also carries 0, but its click goes to DelBtn1Click, which does
// not look at it.
QPushButton* MakeSpeedButton(QWidget* parent, const char* name, const QString& caption, int tag) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(QString::fromLatin1(name));
  // Reached by Tab and their mnemonics; Enter in the list must not press one by default.
  b->setFocusPolicy(Qt::StrongFocus);
  b->setAutoDefault(false);
  b->setFixedSize(72, 28);
  b->setProperty("Tag", tag);
  return b;
}

QAction* AddItem(QMenu* menu, const char* name, const QString& caption) {
  QAction* a = menu->addAction(caption);
  a->setObjectName(QString::fromLatin1(name));
  return a;
}

}  // namespace

// The number keeps unnamed cases apart in the list: an empty name with seq 7 is shown as 未入力(7).
QString CreditorCaption(const QString& name, int32_t seq) {
  return name.isEmpty() ? QStringLiteral("未入力(%1)").arg(seq) : name;
}

QString DebtorCaption(const QString& name) {
  return name.isEmpty() ? QStringLiteral("未入力") : name;
}

QString RowCountText(int32_t count) {
  // Qt's C locale leaves out group separators unless its number options are reset, so this gives
  // 1,234 for 1234 whatever the language of the desktop.
  QLocale c(QLocale::C);
  c.setNumberOptions(QLocale::DefaultNumberOptions);
  return c.toString(count);
}

QUrl SupportMailUrl(const QString& address, const QString& user, const QString& version,
                    const QString& systemName) {
  const QString body = QStringLiteral("利用者名＝") + user +
                       QStringLiteral("\r\nProgram Version＝") + version +
                       QStringLiteral("\r\nWindowsの種類＝") + systemName +
                       QStringLiteral("\r\n*******問い合わせの内容をご記入下さい*******");
  // Every value fully percent-encoded, so that "&", "#", "+" or a line break in a name can
  // neither end the value nor change what the mail program is asked to do.
  auto encoded = [](const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); };
  QUrlQuery query;
  // The values go in already encoded, and the query is later taken out fully encoded, so an "&" in
  // a user name travels as %26 and the line breaks of the body as %0D%0A.
  query.addQueryItem(QStringLiteral("subject"), encoded(QStringLiteral("【引直計算】問い合わせ")));
  query.addQueryItem(QStringLiteral("body"), encoded(body));
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  url.setPath(address);
  // Strict mode takes the query as it stands; it is already encoded, and the tolerant parser's
  // corrections are not wanted here.
  url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
  return url;
}

// Returns the first non-empty PRETTY_NAME value with one pair of matching quotes removed, so
// PRETTY_NAME="Linux 1" gives Linux 1. A file that cannot be opened or has no such value gives 不明.
QString SystemNameFromOsRelease(const QString& file) {
  QFile f(file);
  if (f.open(QIODevice::ReadOnly | QIODevice::Text)) {
    QTextStream in(&f);
    while (!in.atEnd()) {
      const QString line = in.readLine().trimmed();
      if (!line.startsWith(QLatin1String("PRETTY_NAME="))) continue;
      // 12 is the length of "PRETTY_NAME=".
      QString v = line.mid(12);
      // The size test comes first: front() and back() need a non-empty string, and a lone quote
      // would otherwise match itself as both ends.
      if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
      if (!v.isEmpty()) return v;
    }
  }
  return QStringLiteral("不明");
}

// Returns true only when tessUp2.exe has been renamed to tessUp.exe; a missing new file is just
// false. The file names are appended directly, so appDir must end with its separator.
bool PutNewUpdaterInPlace(const QString& appDir) {
  const QByteArray fresh = (appDir + QStringLiteral("tessUp2.exe")).toUtf8();
  const QByteArray target = (appDir + QStringLiteral("tessUp.exe")).toUtf8();
  // Checked on the opened file itself, never through a link, so what is checked is what moves;
  // non-blocking, so that a pipe of that name is refused instead of waited on.
  const int fd = open(fresh.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The new file must be a non-empty regular file that belongs to the running user and that
  // neither the group nor others may write. A download that left 0 bytes, for example, is refused
  // and the old updater stays.
  bool good = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size > 0;
  if (good) {
    struct stat named {};
    // Device and inode are compared because the rename works on the name while the checks above
    // worked on the descriptor. The version is read through /proc/self/fd for the same reason: it
    // comes from the opened file, whatever the name points to.
    good = lstat(fresh.constData(), &named) == 0 && named.st_dev == st.st_dev &&
           named.st_ino == st.st_ino &&
           !GetFileVersionText(QStringLiteral("/proc/self/fd/%1").arg(fd)).isEmpty();
  }
  close(fd);
  // One rename: the old updater stays whole until the new one has taken its name.
  return good && std::rename(fresh.constData(), target.constData()) == 0;
}

// ---- The form ----------------------------------------------------------------------------------

TTessary01F::TTessary01F(const TMainWindowData& data, QWidget* parent)
    : QMainWindow(parent), data_(data) {
  // The order matters: BuildMenu pairs its items with the buttons and takes over the EndMenu
  // action, both made by BuildForm, and FormCreate fills the list.
  BuildForm();
  BuildMenu();
  FormCreate();
}

TTessary01F::~TTessary01F() = default;

namespace {

// The backup dialog's view of the program: the data module's folder, role and tables.
class TDataModuleBackupHost : public IBackupHost {
 public:
  TDataModuleBackupHost(TDataModule1& Module, TTessary01F& Window)
      : module_(Module), window_(Window) {}
  // Without the namespace qualifier the name would find this member function instead of the
  // program's setting.
  QString DBDir() override { return tessary::DBDir; }
  bool IsLanClient() override { return tessary::IsLanClient; }
  void DeleteCSConMTable() override {
    module_.CSConM->Close();
    module_.CSConM->DeleteTableFiles();
  }
  void CreateTables() override {
    // Stays outside the try block, so a failure to create the tables still reaches the dialog;
    // only the failure to write this machine's row is swallowed.
    tessary::CreateTables(module_);
    // A restore emptied CSConM: clients starting now must find this machine's row. The restore
    // itself has succeeded; a row that cannot be written now is written at the next start.
    try {
      window_.RegisterThisMachine();
    } catch (const std::exception&) {
    }
  }
  void RefreshCaseList() override { window_.RefreshCaseList(); }

 private:
  // Both are plain references. The window owns this host through backupHost_, and the module must
  // outlive the window.
  TDataModule1& module_;
  TTessary01F& window_;
};

}  // namespace

std::unique_ptr<TTessary01F> TTessary01F::FromDataModule(TDataModule1& m) {
  // The store has to exist before the window, because the window's constructor already lists the
  // cases.
  auto store = std::make_unique<TTableCaseStore>(*m.PELDANDatabase1, *m.SinseiT13, *m.SinseiT32);
  auto window = std::make_unique<TTessary01F>(
      TMainWindowData{*store, *m.PELDANDatabase1, *m.CSConM, m, m, m, &m.Registry(),
                      m.MachineCode(), m.Environment().ComputerName(), m.TakeTableDamage()});
  // Moving the pointer leaves the store object at the address the window was given, and from here
  // on the window keeps it alive.
  window->ownStore_ = std::move(store);
  // The host needs the finished window, so it can only be added afterwards. A window constructed
  // directly has no host, and its backup command does nothing unless BackupDialogFactory is set.
  window->backupHost_ = std::make_unique<TDataModuleBackupHost>(m, *window);
  return window;
}

// A registry handed in by the caller wins. Otherwise one is created at the first call and kept for
// the life of the window, so dialogs may hold its address while they run.
TRegistry& TTessary01F::Registry() {
  if (data_.Registry) return *data_.Registry;
  if (!ownRegistry_) ownRegistry_ = std::make_unique<TRegistry>();
  return *ownRegistry_;
}

void TTessary01F::BuildForm() {
  setObjectName(QStringLiteral("Tessary01F"));
  setWindowTitle(QStringLiteral("テサリー"));
  QFont font = JapaneseFont(QStringLiteral("ＭＳ Ｐゴシック"));
  font.setPixelSize(12);
  setFont(font);

  auto* client = new QWidget(this);
  setCentralWidget(client);
  auto* layout = new QVBoxLayout(client);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  Panel1 = new QFrame(client);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameShape(QFrame::Panel);
  Panel1->setFrameShadow(QFrame::Raised);
  Panel1->setFixedHeight(41);
  auto* top = new QHBoxLayout(Panel1);
  top->setContentsMargins(8, 6, 8, 6);
  top->addStretch();
  BitBtn5 = new QPushButton(QStringLiteral("終了(&X)"), Panel1);
  BitBtn5->setObjectName(QStringLiteral("BitBtn5"));
  BitBtn5->setFixedSize(89, 27);
  top->addWidget(BitBtn5);
  layout->addWidget(Panel1);

  Panel2 = new QFrame(client);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setFrameShape(QFrame::Panel);
  Panel2->setFrameShadow(QFrame::Raised);
  auto* rest = new QVBoxLayout(Panel2);
  rest->setContentsMargins(8, 6, 8, 8);
  rest->setSpacing(6);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(4);
  // Alt+E opens the 保守 menu, so 変更 takes U.
  AddBtn1 = MakeSpeedButton(Panel2, "AddBtn1", QStringLiteral("新規(&N)"), 0);
  RefBtn1 = MakeSpeedButton(Panel2, "RefBtn1", QStringLiteral("参照(&V)"), 2);
  UpBtn1 = MakeSpeedButton(Panel2, "UpBtn1", QStringLiteral("変更(&U)"), 1);
  DelBtn1 = MakeSpeedButton(Panel2, "DelBtn1", QStringLiteral("削除(&D)"), 0);
  for (QPushButton* b : {AddBtn1, RefBtn1, UpBtn1, DelBtn1}) buttons->addWidget(b);
  buttons->addStretch();
  rest->addLayout(buttons);
  // The list starts empty, so the commands that need a row start disabled. BuildMenu copies this
  // state to its items, and ListView1Change keeps it up to date from then on.
  for (QPushButton* b : {RefBtn1, UpBtn1, DelBtn1}) b->setEnabled(false);

  ListView1 = new QTableWidget(0, 3, Panel2);
  ListView1->setObjectName(QStringLiteral("ListView1"));
  ListView1->setHorizontalHeaderLabels(
      {QStringLiteral("債権者の名称"), QStringLiteral("債務者"), QStringLiteral("件数")});
  ListView1->horizontalHeaderItem(2)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  ListView1->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  ListView1->horizontalHeader()->setHighlightSections(false);
  ListView1->horizontalHeader()->setStretchLastSection(false);
  ListView1->verticalHeader()->hide();
  ListView1->verticalHeader()->setDefaultSectionSize(18);
  ListView1->setColumnWidth(0, 130);
  ListView1->setColumnWidth(1, 130);
  ListView1->setColumnWidth(2, 70);
  ListView1->setShowGrid(true);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Several rows can be selected, but only deletion works on all of them; ListView1Change disables
  // change and view for more than one.
  ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setWordWrap(false);
  rest->addWidget(ListView1);
  layout->addWidget(Panel2, 1);

  EndMenu = new QAction(QStringLiteral("終了(&X)"), this);
  EndMenu->setObjectName(QStringLiteral("EndMenu"));
  connect(EndMenu, &QAction::triggered, this, [this] { EndMenuExecute(); });
  // The button triggers the action that the file menu also shows, so both ways out run
  // EndMenuExecute.
  connect(BitBtn5, &QPushButton::clicked, EndMenu, &QAction::trigger);
  // The clicked button is captured and passed on because its Tag property decides what
  // AddBtn1Click does.
  for (QPushButton* b : {AddBtn1, RefBtn1, UpBtn1})
    connect(b, &QPushButton::clicked, this, [this, b] { RunCommand([&] { AddBtn1Click(b); }); });
  connect(DelBtn1, &QPushButton::clicked, this, [this] { RunCommand([&] { DelBtn1Click(); }); });
  connect(ListView1, &QTableWidget::itemSelectionChanged, this, [this] { ListView1Change(); });
  // Not wrapped in RunCommand: ListView1Open clicks UpBtn1, and that click's own connection does
  // the wrapping.
  connect(ListView1, &QTableWidget::itemDoubleClicked, this, [this] { ListView1Open(); });
  // Key presses go to the focused list, not to the window, so they have to be caught on the list
  // itself; see eventFilter.
  ListView1->installEventFilter(this);
  setTabOrder(AddBtn1, RefBtn1);
  setTabOrder(RefBtn1, UpBtn1);
  setTabOrder(UpBtn1, DelBtn1);
  setTabOrder(DelBtn1, ListView1);
  setTabOrder(ListView1, BitBtn5);
}

void TTessary01F::BuildMenu() {
  QMenuBar* bar = menuBar();
  bar->setObjectName(QStringLiteral("MainMenu1"));
  File1 = bar->addMenu(QStringLiteral("ファイル(&F)"));
  File1->setObjectName(QStringLiteral("File1"));
  AddMenu = AddItem(File1, "AddMenu", QStringLiteral("新規(&N)..."));
  RefMenu = AddItem(File1, "RefMenu", QStringLiteral("参照(&V)..."));
  UpMenu = AddItem(File1, "UpMenu", QStringLiteral("変更(&U)..."));
  DelMenu = AddItem(File1, "DelMenu", QStringLiteral("削除(&D)"));
  const std::pair<QAction*, QPushButton*> buttonItems[] = {
      {AddMenu, AddBtn1}, {RefMenu, RefBtn1}, {UpMenu, UpBtn1}, {DelMenu, DelBtn1}};
  // Menu items click their button instead of calling the handler, so button and item share one
  // route, including RunCommand. The enabled state is checked again at that moment. The
  // init-capture is needed because C++17 does not allow a structured binding to be captured by its
  // plain name.
  for (const auto& [item, button] : buttonItems) {
    item->setEnabled(button->isEnabled());
    connect(item, &QAction::triggered, button, [button = button] {
      if (button->isEnabled()) button->click();
    });
  }
  File1->addSeparator();
  B1 = AddItem(File1, "B1", QStringLiteral("データのバックアップ＆復元(&B)..."));
  File1->addSeparator();
  File1->addAction(EndMenu);
  // X1 and EndMenu are one and the same action, so a change made to either shows in both.
  X1 = EndMenu;

  M1 = bar->addMenu(QStringLiteral("保守(&E)"));
  M1->setObjectName(QStringLiteral("M1"));
  B2 = AddItem(M1, "B2", QStringLiteral("ﾃﾞｰﾀﾍﾞｰｽﾌｫﾙﾀﾞｰの指定(&B)..."));
  K1 = AddItem(M1, "K1", QStringLiteral("環境設定(&K)..."));
  H1 = AddItem(M1, "H1", QStringLiteral("日付入力方式の設定(&H)..."));
  M1->addSeparator();
  C1 = AddItem(M1, "C1", QStringLiteral("データの複製を作る(&C)"));

  Help1 = bar->addMenu(QStringLiteral("ヘルプ(&H)"));
  Help1->setObjectName(QStringLiteral("Help1"));
  C2 = AddItem(Help1, "C2", QStringLiteral("目次(&C)"));
  // The main window's help is the contents; dialogs keep F1 for their own buttons.
  C2->setShortcut(QKeySequence(Qt::Key_F1));
  Help1->addSeparator();
  K2 = AddItem(Help1, "K2", QStringLiteral("機能説明書のダウンロード(&K)"));
  Help1->addSeparator();
  objectKORVMailMenuTMenuItem1 =
      AddItem(Help1, "objectKORVMailMenuTMenuItem1", QStringLiteral("KORV へのメール(&M)"));
  H3 = AddItem(Help1, "H3", QStringLiteral("テサリーのホームページ(&H)"));
  Help1->addSeparator();
  A1 = AddItem(Help1, "A1", QStringLiteral("バージョン情報(&A)..."));

  // Pairs the remaining items with member functions, so that a single loop connects them and each
  // runs inside RunCommand. A new menu command needs its item created above and a line here.
  const std::pair<QAction*, void (TTessary01F::*)()> handlers[] = {
      {B1, &TTessary01F::B1Click},
      {B2, &TTessary01F::B2Click},
      {K1, &TTessary01F::K1Click},
      {H1, &TTessary01F::H1Click},
      {C1, &TTessary01F::C1Click},
      {C2, &TTessary01F::C2Click},
      {K2, &TTessary01F::K2Click},
      {objectKORVMailMenuTMenuItem1, &TTessary01F::objectKORVMailMenuTMenuItem1Click},
      {H3, &TTessary01F::H3Click},
      {A1, &TTessary01F::A1Click}};
  for (const auto& [action, handler] : handlers)
    connect(action, &QAction::triggered, this,
            [this, handler = handler] { RunCommand([&] { (this->*handler)(); }); });

  // Client area 409 x 513 below the menu; the width is fixed.
  setMinimumWidth(409);
  setMaximumWidth(409);
  // resize() counts the menu bar as part of the window, so its height is added: with a bar of 22
  // pixels the window becomes 535 high and 513 remain below it.
  const int menuHeight = bar->sizeHint().height();
  setMinimumHeight(200);
  resize(409, 513 + menuHeight);
  if (QScreen* screen = QApplication::primaryScreen()) {
    QRect r = geometry();
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
  }
}

// Runs a handler and passes whatever it throws to HandleError, so that it does not travel on into
// Qt's event loop. The depth guard is declared before the try block and so still counts while
// HandleError shows its message; closing that message does not start a new read. It is a count
// rather than a flag, so the end of a nested handler does not lift the protection of the outer
// one.
void TTessary01F::RunHandler(const std::function<void()>& handler) {
  // A handler's own message boxes hand the activation back to this window; the list must not
  // be read again under a handler that works on its rows.
  struct TDepth {
    int& depth;
    explicit TDepth(int& d) : depth(d) { ++depth; }
    ~TDepth() { --depth; }
  } depth(handlerDepth_);
  try {
    handler();
  } catch (...) {
    HandleError(std::current_exception());
  }
}

void TTessary01F::RunCommand(const std::function<void()>& handler) {
  RunHandler(handler);
  // A mnemonic left the focus on its button, where Home, the arrows, Enter and Delete do
  // nothing; a window on its way out keeps its focus.
  if (isVisible() && ListView1->isEnabled()) ListView1->setFocus(Qt::OtherFocusReason);
}

void TTessary01F::HandleError(std::exception_ptr error) {
  HandleException(error);
}

// Must run before anything can be reported. The callback captures this window, which owns the
// handler, and lets the handler have the list read again.
void TTessary01F::InstallExceptionHandler() {
  exceptionHandler_ = std::make_unique<TProgramExceptionHandler>(data_.Database, data_.Folder);
  exceptionHandler_->Refresh = [this] { RefreshCaseList(); };
}

// The checker is created at the first call and kept. The two settings are read here again rather
// than passed in, with the same defaults as in FormShow: NO and day 0.
void TTessary01F::StartUpdateCheck() {
  TRegIniFile program(Registry(), QString::fromStdString(RegKey));
  if (!updateCheck_)
    updateCheck_ =
        std::make_unique<TUpdateChecker>(Registry(), program.Key(), ProgramUpdateIdentity());
  updateCheck_->StartIfDue(
      IsLanClient,
      program.ReadString(QStringLiteral("SETTING"), QStringLiteral("UPDATEKANRI"),
                         QStringLiteral("NO")),
      program.ReadInteger(QStringLiteral("CONST"), QStringLiteral("UP_KAKUNIN_DAY"), 0));
}

void TTessary01F::FormCreate() {
  // Comes first because both steps below may report an error.
  InstallExceptionHandler();
  // As the entry read it, unless the program file carries no version block.
  if (const int major = GetFileMajorVersion(ProgramFileName()); major > 0) MajorVersion = major;
  // std::exchange clears the stored error before it is reported, so damage found while opening the
  // tables is shown once, and before the list is read.
  if (data_.TableDamage) HandleError(std::exchange(data_.TableDamage, nullptr));
  RunHandler([&] { RefreshCaseList(); });
}

void TTessary01F::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Qt sends a show event each time the window is shown again; only the first one may start
  // FormShow. The flag also keeps changeEvent from reading the list before that.
  if (shown_) return;
  shown_ = true;
  // After the window is on the screen, so that an error of the first show is seen above it.
  QTimer::singleShot(0, this, [this] { RunHandler([&] { FormShow(); }); });
}

// ---- The case list -----------------------------------------------------------------------------

void TTessary01F::SetRow(int row, const QString& creditor, const QString& debtor, int32_t seq,
                         int32_t rowCount) {
  // The caller must already have put a TCaseItem into column 0; this only sets its text, so the
  // record it holds is kept. Columns 1 and 2 get new items, and the table deletes the ones they
  // replace.
  auto* first = static_cast<TCaseItem*>(ListView1->item(row, 0));
  first->setText(CreditorCaption(creditor, seq));
  ListView1->setItem(row, 1, new QTableWidgetItem(DebtorCaption(debtor)));
  auto* count = new QTableWidgetItem(RowCountText(rowCount));
  count->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  ListView1->setItem(row, 2, count);
}

// The reference lives only as long as the row's item. RefreshCaseList destroys all items, so copy
// the record if it is needed after a refresh. The cast relies on column 0 holding nothing but
// TCaseItem.
const T_SAIKEN_DATA_REC_NINI& TTessary01F::CaseRecordOf(int row) const {
  return static_cast<const TCaseItem*>(ListView1->item(row, 0))->Record;
}

// Rows come back in ascending order: callers take front() as the topmost row, and DelBtn1Click
// walks the result backwards. Column 0 stands for the whole row.
std::vector<int> TTessary01F::SelectedRows() const {
  std::vector<int> rows;
  for (int r = 0; r < ListView1->rowCount(); ++r)
    if (ListView1->item(r, 0) && ListView1->item(r, 0)->isSelected()) rows.push_back(r);
  return rows;
}

void TTessary01F::RefreshCaseList() {
  // Read first: a failed read leaves the list as it was.
  const std::vector<TCaseListEntry> cases = data_.Cases.ListCases(CaseCode);
  // The selection is remembered by case number, not by row, because rows may shift. If the case
  // with Seq 5 was selected in row 2 and another machine deleted one above it, Seq 5 is selected
  // again in row 1.
  std::set<int32_t> selected;
  for (int r : SelectedRows()) selected.insert(CaseRecordOf(r).Seq);
  const int currentRow = ListView1->currentRow();
  // -1 stands for no current row.
  const int32_t current =
      currentRow >= 0 && ListView1->item(currentRow, 0) ? CaseRecordOf(currentRow).Seq : -1;
  {
    // Silences the widget's own signals, so ListView1Change does not run on half-built rows; it is
    // called once by hand below. The selection model is a separate object and still tells the view
    // what to repaint.
    const QSignalBlocker block(ListView1);
    // Dropping to zero rows first destroys the old items together with their records and
    // selection.
    ListView1->setRowCount(0);
    ListView1->setRowCount(static_cast<int>(cases.size()));
    for (int r = 0; r < static_cast<int>(cases.size()); ++r) {
      const TCaseListEntry& e = cases[r];
      std::unique_ptr<T_SAIKEN_DATA_REC_NINI> record = NewCaseRecord();
      record->Seq = e.Header.Seq;
      // Has to be in place before SetRow, which writes its caption into this item.
      ListView1->setItem(r, 0, new TCaseItem(*record, e));
      SetRow(r, QString::fromStdString(e.Header.GyosyaName), QString::fromStdString(e.Header.Name),
             e.Header.Seq, e.RowCount);
    }
    for (int r = 0; r < ListView1->rowCount(); ++r) {
      const int32_t seq = CaseRecordOf(r).Seq;
      const QModelIndex index = ListView1->model()->index(r, 0);
      // NoUpdate moves the current row without selecting it, so a case that was current but not
      // selected stays that way.
      if (seq == current)
        ListView1->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
      if (selected.count(seq))
        ListView1->selectionModel()->select(
            index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }
  // A read that succeeded, whoever asked for it, lets the next activation read again.
  activationRefreshFailed_ = false;
  ListView1Change();
}

// With no row selected the three commands are off, with one they are all on, and with two or more
// only deletion remains.
void TTessary01F::ListView1Change() {
  const size_t selected = SelectedRows().size();
  for (QPushButton* b : {UpBtn1, RefBtn1, DelBtn1}) b->setEnabled(selected > 0);
  if (selected > 1) {
    UpBtn1->setEnabled(false);
    RefBtn1->setEnabled(false);
  }
  const std::pair<QAction*, QPushButton*> items[] = {
      {RefMenu, RefBtn1}, {UpMenu, UpBtn1}, {DelMenu, DelBtn1}};
  // The menu items repeat the buttons' state. The null test allows a call before BuildMenu has
  // created them.
  for (const auto& [item, button] : items)
    if (item) item->setEnabled(button->isEnabled());
}

void TTessary01F::ListView1Open() {
  // A changed case is left deselected but current: Enter takes it up again.
  const int current = ListView1->currentRow();
  // The selection signal runs ListView1Change at once, so UpBtn1 is already enabled when the next
  // line looks at it. With several rows selected it stays disabled and nothing opens.
  if (SelectedRows().empty() && current >= 0) SelectRow(current);
  if (UpBtn1->isEnabled()) UpBtn1->click();
}

// Accepts a row that no longer exists: with 3 rows left, 5 becomes 2. An empty list must return
// first, because std::clamp is undefined when the upper bound, here -1, is below the lower.
void TTessary01F::SelectRow(int row) {
  if (ListView1->rowCount() == 0) return;
  row = std::clamp(row, 0, ListView1->rowCount() - 1);
  ListView1->setCurrentCell(row, 0,
                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Reads the list again when the window becomes active, to pick up what other machines stored
// meanwhile. It does not do so before the first show, while a handler is running, or after a read
// that failed.
void TTessary01F::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::ActivationChange || !shown_) return;
  if (!isActiveWindow()) {
    // The user went to another window, not to a box of ours: coming back reads the list again,
    // whatever the last try met.
    if (!QApplication::activeModalWidget() && !QApplication::activePopupWidget())
      activationRefreshFailed_ = false;
    return;
  }
  if (activationRefreshFailed_ || handlerDepth_ > 0) return;
  try {
    RefreshCaseList();
  } catch (...) {
    // Set before the error is shown: closing the message box activates this window again, and
    // without the flag that would start another failing read and another box, without end.
    activationRefreshFailed_ = true;
    HandleError(std::current_exception());
  }
}

bool TTessary01F::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ListView1 && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Keys on the number pad carry KeypadModifier; it is removed so that the pad's Enter counts as
    // a plain Enter.
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    switch (key->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
        if (mods != Qt::NoModifier) break;
        ListView1Open();
        // Returning true keeps the key from the list's own handling. Combinations that break out
        // of the switch, such as Shift+Home, still reach it.
        return true;
      case Qt::Key_Delete:
        if (mods != Qt::NoModifier) break;
        if (DelBtn1->isEnabled()) DelBtn1->click();
        return true;
      case Qt::Key_Home:
      case Qt::Key_End: {
        // The list is one case a row: Home and End go to the first and last case, not cell.
        if (mods != Qt::NoModifier && mods != Qt::ControlModifier) break;
        // End on an empty list gives -1, which the test below skips.
        const int row = key->key() == Qt::Key_Home ? 0 : ListView1->rowCount() - 1;
        if (row >= 0)
          ListView1->setCurrentCell(
              row, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        return true;
      }
      default:
        break;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// Serves three buttons: the sender's tag chooses between a new case (0), changing one (1) and
// viewing one (2). The wizard works on its own copy of the record, and what it saved is shown in
// the list afterwards.
void TTessary01F::AddBtn1Click(QAbstractButton* sender) {
  // Puts Tag back to 0 on every way out, including early returns and exceptions.
  struct TResetTag {
    int& tag;
    ~TResetTag() { tag = 0; }
  } resetTag{Tag};
  auto wizard = std::make_unique<TDravo50AF>(data_.Cases, nullptr, &Registry());
  Tag = sender->property("Tag").toInt();
  const std::vector<int> selected = SelectedRows();
  if (Tag == 1 || Tag == 2) {
    if (selected.empty()) return;
    wizard->CaseRecord = CaseRecordOf(selected.front());
    // False is treated as a case that has been removed since the list was read: the user is told,
    // and the refresh drops the row.
    if (!LoadCase(*wizard, wizard->CaseRecord)) {
      ShowInformation(QString::fromUtf8(kCaseDeletedElsewhere));
      RefreshCaseList();
      return;
    }
    if (Tag == 1) {
      wizard->RadioButton4->setChecked(true);
      wizard->GotoPage(TDravo50AF::PageNames);
    } else {
      // Viewing skips the names page: the recalculation rows are filled from the stored history,
      // and the wizard opens at the lender page.
      wizard->RadioButton3->setChecked(true);
      CopyHistoryRows(wizard->HistoryRows, wizard->RecalcRows);
      wizard->RunLenderGrid();
      wizard->GotoPage(TDravo50AF::PageLender);
    }
  } else {
    // The store gives a new case its number when it is saved (the highest stored + 1); the list's
    // last number + 1 is only what the wizard starts with.
    const int rows = ListView1->rowCount();
    wizard->CaseRecord = *NewCaseRecord();
    // After a last row with Seq 7 the wizard starts with 8; with an empty list it starts with 0.
    wizard->CaseRecord.Seq = rows == 0 ? 0 : CaseRecordOf(rows - 1).Seq + 1;
    wizard->RadioButton6->setChecked(true);
    wizard->GotoPage(TDravo50AF::PageNames);
  }

  const int result = wizard->exec();
  // Whatever the wizard did, the list then shows what is stored (a case saved as a new one, or
  // one another machine changed meanwhile).
  struct TRefresh {
    TTessary01F& window;
    ~TRefresh() {
      try {
        window.RefreshCaseList();
      } catch (...) {
      }
    }
  } refresh{*this};
  // From here on each return, and the normal end, runs the refresh above. Its destructor swallows
  // errors because a destructor must not throw; if that read fails, the row written below is what
  // the user goes on seeing.
  if (result != mrYes) return;
  // Only the choices set for changing (RadioButton4) and for a new case (RadioButton6) write to
  // the list. The user may have switched to another one inside the wizard.
  if (!wizard->RadioButton4->isChecked() && !wizard->RadioButton6->isChecked()) return;
  int row;
  if (Tag == 0) {
    row = ListView1->rowCount();
    ListView1->insertRow(row);
    // Made without a list entry, since the tables have not been read back yet. The refresh at the
    // end replaces it with a row that has one.
    ListView1->setItem(row, 0, new TCaseItem(wizard->CaseRecord));
  } else {
    // This row number dates from before the wizard ran. It still fits because RunHandler's depth
    // count keeps changeEvent from reading the list while the wizard is open.
    row = selected.front();
    ListView1->item(row, 0)->setSelected(false);
    for (int c = 0; c < 3; ++c) ListView1->item(row, c)->setSelected(false);
  }
  SetRow(row, wizard->LabeledEdit1->text(), wizard->LabeledEdit2->text(), wizard->CaseRecord.Seq,
         static_cast<int32_t>(wizard->HistoryRows.size()));
  // The keyboard goes on from the case just saved: a new one is selected, a changed one stays
  // the current row.
  if (Tag == 0)
    SelectRow(row);
  else
    ListView1->selectionModel()->setCurrentIndex(ListView1->model()->index(row, 0),
                                                 QItemSelectionModel::NoUpdate);
  ListView1Change();
}

// Deletes the selected cases one by one, row and stored data together. An error part way leaves
// the rows already deleted out of the list and the rest in it, and RunHandler reports it.
void TTessary01F::DelBtn1Click() {
  std::vector<int> selected = SelectedRows();
  if (selected.empty()) return;
  // Cancel is the preset answer, so a stray Enter after the Delete key deletes nothing.
  if (ConfirmDiscard(QStringLiteral("このﾃﾞｰﾀを削除してもよろしいですか？"), TMsgButtons::OkCancel,
                     TMsgResult::Cancel) != TMsgResult::Ok)
    return;
  ListView1->setUpdatesEnabled(false);
  // Painting is switched on again by the destructor, also when a deletion throws.
  struct TRestore {
    QTableWidget* list;
    ~TRestore() { list->setUpdatesEnabled(true); }
  } restore{ListView1};
  TBusyCursor busy;
  bool goneElsewhere = false;
  // Bottom up, so the rows still to go keep their places.
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    const auto* item = static_cast<const TCaseItem*>(ListView1->item(*it, 0));
    const int32_t seq = item->Record.Seq;
    // Stays Unchanged for a row without a list entry, which DeleteCase removes by number. For the
    // others DeleteListedCase compares the entry with the tables and deletes only if they still
    // agree.
    TCaseCheck found = TCaseCheck::Unchanged;
    if (item->Listed)
      found = data_.Cases.DeleteListedCase(*item->Listed);
    else
      data_.Cases.DeleteCase(CaseCode, seq);
    // The row goes from the list all the same; the user is told once after the loop, however many
    // cases were affected.
    if (found == TCaseCheck::Deleted) {
      goneElsewhere = true;
    } else if (found == TCaseCheck::Changed) {
      // What another machine changed is deleted only after a second, explicit yes.
      if (ConfirmDiscard(QString::fromUtf8(kCaseChangedElsewhere) + QStringLiteral("\r\n") +
                             QStringLiteral("このﾃﾞｰﾀを削除してもよろしいですか？"),
                         TMsgButtons::OkCancel, TMsgResult::Cancel) != TMsgResult::Ok)
        continue;
      data_.Cases.DeleteCase(CaseCode, seq);
    }
    // Destroys the item, which is why seq was copied out of it. With rows 1 and 3 selected, row 3
    // goes first and row 1 keeps its number.
    ListView1->removeRow(*it);
  }
  // The case now where the first deleted one was, or the last, takes the selection, so that the
  // keyboard and the buttons go on working.
  if (SelectedRows().empty()) SelectRow(selected.front());
  if (goneElsewhere) ShowInformation(QString::fromUtf8(kCaseDeletedElsewhere));
  RefreshCaseList();
}

// Copies only the topmost selected case. The menu item is not disabled with the selection, so an
// empty one is handled here by doing nothing.
void TTessary01F::C1Click() {
  const std::vector<int> selected = SelectedRows();
  if (selected.empty()) return;
  std::optional<int32_t> copied;
  try {
    // Limited to the try block, so the normal cursor is back before a message appears.
    TBusyCursor busy;
    copied = data_.Cases.CopyCase(CaseCode, CaseRecordOf(selected.front()).Seq);
  } catch (...) {
    // The list still shows what is stored; the copy's own error is the one to report.
    try {
      RefreshCaseList();
    } catch (...) {
    }
    throw;
  }
  // An empty result means no copy was made; the list is read again, but no success is announced.
  if (copied) ShowInformation(QStringLiteral("複製完了！"));
  RefreshCaseList();
}

// ---- Menu commands ---------------------------------------------------------------------------

void TTessary01F::B1Click() {
  std::unique_ptr<QDialog> dialog;
  if (BackupDialogFactory)
    dialog = BackupDialogFactory(*this);
  else if (backupHost_)
    dialog = std::make_unique<TTessBUF>(*backupHost_, this, &Registry());
  if (!dialog) return;
  // Closed only once there is a dialog to run, since a restore replaces the tables. The refresh
  // afterwards shows the cases as the dialog left them.
  data_.Database.Close();
  dialog->exec();
  RefreshCaseList();
}

void TTessary01F::B2Click() {
  TTessALF dialog(data_.Folder, this, &Registry());
  dialog.exec();
}

void TTessary01F::K1Click() {
  TTessOPF dialog(data_.Opcfg, this, &Registry());
  dialog.exec();
}

void TTessary01F::H1Click() {
  TNEN4F dialog(this, &Registry());
  dialog.exec();
}

void TTessary01F::A1Click() {
  TTessABF dialog(data_.Machines, MajorVersion, this);
  dialog.exec();
}

void TTessary01F::C2Click() {
  Help().ShowContents();
}

// A failure to open is shown as a warning rather than thrown, with the text chosen by the caller
// for a browser or a mail program.
void TTessary01F::OpenExternal(const QUrl& url, const QString& failMessage) {
  if (!ShellOpen().OpenUrl(url)) ShowWarning(failMessage);
}

void TTessary01F::K2Click() {
  OpenExternal(QUrl(QString::fromUtf8(maker::kManualPageUrl)), QString::fromUtf8(kBrowserFailed));
}

void TTessary01F::H3Click() {
  OpenExternal(QUrl(QString::fromUtf8(maker::kProductPageUrl)), QString::fromUtf8(kBrowserFailed));
}

void TTessary01F::objectKORVMailMenuTMenuItem1Click() {
  OpenExternal(SupportMailUrl(QString::fromUtf8(maker::kSupportMailAddress), GetLogonUserName(),
                              ProgramVersionText(), SystemNameFromOsRelease()),
               QString::fromUtf8(kMailerFailed));
}

// ---- First show ------------------------------------------------------------------------------

namespace {

// Holds two values under CONST: NowVersion, the version running here, written at each start, and
// Version, the latest one known. RegisterThisMachine compares them.
const QString kVersionKey = QStringLiteral("Software\\korv\\TessaryVer");

// Today as a whole day number, so that dates compare as integers.
int32_t TodaySerial() {
  const QDate d = QDate::currentDate();
  return static_cast<int32_t>(EncodeDate(d.year(), d.month(), d.day()));
}

// A computer or user name as the 30-byte CP932 field keeps it, so that a stored name compares
// equal to the name it was written from.
std::string AsNameField(const QString& name) {
  bool ok = true;
  const std::string cp = peldan::Utf8ToCp932(name.toStdString(), &ok);
  // The cut is made on the CP932 bytes, not on the UTF-8 text. Twenty two-byte characters take 40
  // bytes, so at most 15 of them remain.
  return peldan::Cp932ToUtf8(std::string_view(cp).substr(0, peldan::CutToByteWidth(cp, 30)));
}

}  // namespace

// Runs once after the first show, inside RunHandler, so an error in one step skips the steps after
// it. Both version values are written before RegisterThisMachine, which compares them.
void TTessary01F::FormShow() {
  TRegIniFile program(Registry(), QString::fromStdString(RegKey));
  const int32_t checkedDay =
      program.ReadInteger(QStringLiteral("CONST"), QStringLiteral("UP_KAKUNIN_DAY"), 0);
  const QString updateKanri = program.ReadString(
      QStringLiteral("SETTING"), QStringLiteral("UPDATEKANRI"), QStringLiteral("NO"));
  TRegIniFile versions(Registry(), kVersionKey);
  const QString version = ProgramVersionText();
  versions.WriteString(QStringLiteral("CONST"), QStringLiteral("NowVersion"), version);

  // Asks at most from the day after the stored one: with 45000 stored, day 45000 does not qualify
  // and 45001 does. Without a stored day the default 0 makes any day qualify. LAN clients never
  // start a check here.
  if (!IsLanClient && updateKanri == QLatin1String("NO") && TodaySerial() > checkedDay)
    StartUpdateCheck();

  peldan::TPELDANTable& machines = data_.CSConM;
  if (IsLanClient) {
    // A client learns the latest version from a server machine that runs it.
    TOpenTables open{&machines};
    // The same value at both ends limits the loop to rows of this major version.
    machines.SetKeyRange({peldan::TVariant(MajorVersion)}, {peldan::TVariant(MajorVersion)});
    for (machines.First(); !machines.Eof(); machines.Next()) {
      const QString rowVersion =
          QString::fromStdString(machines.FieldByName("VERSION")->AsString());
      // Only rows of machines that are not clients and are marked as up to date count. If several
      // differ from the running version, the last one read wins.
      if (!machines.FieldByName("CS_KUBUN")->AsBoolean() &&
          machines.FieldByName("VERUPFLG")->AsBoolean() && rowVersion != version)
        versions.WriteString(QStringLiteral("CONST"), QStringLiteral("Version"), rowVersion);
    }
    // RegisterThisMachine uses the same table object next, so the range must not stay on it.
    machines.ClearKeyRange();
    open.Close();
  }

  RegisterThisMachine();
  // The result is ignored because false also covers the ordinary case that no new updater is
  // waiting.
  PutNewUpdaterInPlace(AppDir);
}

// Updates or adds this machine's row in CSConM, found by major version and machine code. Besides
// FormShow, the backup dialog's host calls it after recreating the tables, so it must work on an
// empty table.
void TTessary01F::RegisterThisMachine() {
  TRegIniFile versions(Registry(), kVersionKey);
  const QString version = ProgramVersionText();
  peldan::TPELDANTable& machines = data_.CSConM;
  // The two defaults differ on purpose: when neither value is stored, 保有 and 最新 do not match and
  // the machine does not count as up to date. A client never does.
  const bool upToDate =
      !IsLanClient && versions.ReadString(QStringLiteral("CONST"), QStringLiteral("NowVersion"),
                                          QStringLiteral("保有")) ==
                          versions.ReadString(QStringLiteral("CONST"), QStringLiteral("Version"),
                                              QStringLiteral("最新"));
  {
    const std::string pcName = AsNameField(data_.ComputerName);
    const std::string userName = AsNameField(GetLogonUserName());
    TOpenTables open{&machines};
    if (machines.FindByKeyValues(
            {peldan::TVariant(MajorVersion), peldan::TVariant(data_.MachineCode)})) {
      // A row with this code but another computer's name is left untouched, so one machine does
      // not overwrite another's entry. Both sides have the stored form of the name, otherwise a
      // long one would never match.
      if (machines.FieldByName("PCNAME")->AsString() == pcName) {
        machines.Edit();
        machines.FieldByName("USERNAME")->SetAsString(userName);
        machines.FieldByName("LOGON_KUBUN")->SetAsBoolean(true);
        machines.FieldByName("VERSION")->SetAsString(version.toStdString());
        // A client leaves the flag of an existing row as it is; only in a row it adds does it
        // write false.
        if (!IsLanClient) machines.FieldByName("VERUPFLG")->SetAsBoolean(upToDate);
        machines.FieldByName("CS_KUBUN")->SetAsBoolean(IsLanClient);
        machines.Post();
      }
    } else {
      machines.Append();
      // VER and CODE are the values the search above uses, so the next start finds this row and
      // edits it instead of adding another.
      machines.FieldByName("VER")->SetAsInteger(MajorVersion);
      machines.FieldByName("CODE")->SetAsInteger(data_.MachineCode);
      machines.FieldByName("PCNAME")->SetAsString(pcName);
      machines.FieldByName("USERNAME")->SetAsString(userName);
      machines.FieldByName("CS_KUBUN")->SetAsBoolean(IsLanClient);
      // Written only when the row is added; later starts do not change it.
      machines.FieldByName("CreateDate")->SetAsDateTime(TodaySerial());
      machines.FieldByName("LOGON_KUBUN")->SetAsBoolean(true);
      machines.FieldByName("VERSION")->SetAsString(version.toStdString());
      machines.FieldByName("VERUPFLG")->SetAsBoolean(upToDate);
      machines.Post();
    }
    open.Close();
  }
}

}  // namespace tessary
