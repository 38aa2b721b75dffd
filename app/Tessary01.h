#pragma once
// The main window ("テサリー"): the case list, the wizard opened to create, change or view a case,
// deleting and duplicating cases, the settings, backup, database-folder and about dialogs, help,
// the web pages and the support mail. Closing it ends the program.
#include <QMainWindow>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "workbench/core/ShellServices.h"

class QAbstractButton;
class QAction;
class QDialog;
class QFrame;
class QMenu;
class QPushButton;
class QTableWidget;

namespace peldan {
class TPELDANDatabase;
class TPELDANTable;
}  // namespace peldan

namespace tessary {

class IBackupHost;
class ICSConMTable;
class TDataModule1;
class IDatabaseFolderRole;
class IOpcfgTable;
class TProgramExceptionHandler;
class TRegistry;
class TTableCaseStore;
class TUpdateChecker;

// What the main window works on besides its controls (none owned): the program takes them from
// the data module, tests from their fixtures.
struct TMainWindowData {
  TTableCaseStore& Cases;
  peldan::TPELDANDatabase& Database;  // disconnected while the backup dialog runs
  peldan::TPELDANTable& CSConM;       // this machine's row, written at the first show
  IOpcfgTable& Opcfg;                 // the options dialog
  ICSConMTable& Machines;             // the about box
  IDatabaseFolderRole& Folder;        // the database-folder dialog
  TRegistry* Registry = nullptr;      // null: the user's own
  int32_t MachineCode = 0;            // this installation's number in CSConM
  QString ComputerName;               // as CSConM's PCNAME holds it
  // A damaged table the start-up met: mended by the exception handler before the list is filled.
  std::exception_ptr TableDamage = nullptr;
};

class TTessary01F : public QMainWindow {
  Q_OBJECT

 public:
  explicit TTessary01F(const TMainWindowData& Data, QWidget* Parent = nullptr);
  ~TTessary01F() override;
  // The program's main window, on the data module's database and tables.
  static std::unique_ptr<TTessary01F> FromDataModule(TDataModule1& Module);

  // The backup dialog, made when "データのバックアップ＆復元" is chosen; unset, the window made
  // by FromDataModule runs the program's own. The database is disconnected while it runs.
  static std::function<std::unique_ptr<QDialog>(TTessary01F&)> BackupDialogFactory;

  // The mode of the wizard being run: 0 new, 1 change, 2 view; 0 otherwise.
  int Tag = 0;

  // ---- Controls ----
  QFrame* Panel1 = nullptr;
  QPushButton* BitBtn5 = nullptr;  // "終了(&X)"
  QFrame* Panel2 = nullptr;
  QPushButton* AddBtn1 = nullptr;  // "新規", Tag 0
  QPushButton* RefBtn1 = nullptr;  // "参照", Tag 2
  QPushButton* UpBtn1 = nullptr;   // "変更", Tag 1
  QPushButton* DelBtn1 = nullptr;  // "削除"
  QTableWidget* ListView1 = nullptr;
  QAction* EndMenu = nullptr;  // "終了(&X)"
  QMenu* File1 = nullptr;
  // The four buttons as menu items, so that the keyboard reaches them from the menu too.
  QAction* AddMenu = nullptr;
  QAction* RefMenu = nullptr;
  QAction* UpMenu = nullptr;
  QAction* DelMenu = nullptr;
  QAction* B1 = nullptr;
  QAction* X1 = nullptr;
  QMenu* M1 = nullptr;
  QAction* B2 = nullptr;
  QAction* K1 = nullptr;
  QAction* H1 = nullptr;
  QAction* C1 = nullptr;
  QMenu* Help1 = nullptr;
  QAction* C2 = nullptr;
  QAction* K2 = nullptr;
  QAction* objectKORVMailMenuTMenuItem1 = nullptr;
  QAction* H3 = nullptr;
  QAction* A1 = nullptr;

  // ---- Handlers ----
  void FormCreate();
  void FormShow();
  // Reads the list again from the tables; the selection stays on the cases that are still there.
  void RefreshCaseList();
  void ListView1Change();
  // Enter or a double click on a case: opens it for a change. Delete asks to delete the
  // selected cases.
  void ListView1Open();
  // For AddBtn1, UpBtn1 and RefBtn1: the sender's Tag is the mode.
  void AddBtn1Click(QAbstractButton* Sender);
  void DelBtn1Click();
  void C1Click();
  void B1Click();
  void B2Click();
  void K1Click();
  void H1Click();
  void A1Click();
  void C2Click();
  void K2Click();
  void H3Click();
  void objectKORVMailMenuTMenuItem1Click();
  void EndMenuExecute() { close(); }

  // The case record of a list row.
  const T_SAIKEN_DATA_REC_NINI& CaseRecordOf(int Row) const;

  // Writes this machine's row of CSConM as the first show does; after a restore emptied the
  // table, so that clients find this server again at once.
  void RegisterThisMachine();
  // What the backup dialog is given of the data module; null unless made by FromDataModule.
  IBackupHost* BackupHost() const { return backupHost_.get(); }

 protected:
  void showEvent(QShowEvent* Event) override;
  // Other machines change the cases: the list is read again whenever the window comes forward.
  void changeEvent(QEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void BuildForm();
  void BuildMenu();
  // Runs a handler; an error it raises goes to HandleError.
  void RunHandler(const std::function<void()>& Handler);
  // RunHandler for a button or menu command that opens a dialog: afterwards the keyboard is in
  // the case list again, on the case the command left selected.
  void RunCommand(const std::function<void()>& Handler);
  // Where handler errors go: shown in an error box until the global exception handler is
  // installed here.
  void HandleError(std::exception_ptr Error);
  // Installs the global exception handler (FormCreate step 1).
  void InstallExceptionHandler();
  // FormShow step 3: the automatic update check, when it is due.
  void StartUpdateCheck();
  void SetRow(int Row, const QString& Creditor, const QString& Debtor, int32_t Seq,
              int32_t RowCount);
  // Makes the row (kept within the list) the current and only selected one.
  void SelectRow(int Row);
  // The selected rows, top to bottom.
  std::vector<int> SelectedRows() const;
  TRegistry& Registry();
  // Opens a page or the mail program; says so when none could be started.
  void OpenExternal(const QUrl& Url, const QString& FailMessage);

  TMainWindowData data_;
  std::unique_ptr<TTableCaseStore> ownStore_;
  std::unique_ptr<TRegistry> ownRegistry_;
  std::unique_ptr<TProgramExceptionHandler> exceptionHandler_;
  std::unique_ptr<TUpdateChecker> updateCheck_;
  // What the backup dialog needs of the data module; set by FromDataModule.
  std::unique_ptr<IBackupHost> backupHost_;
  bool shown_ = false;
  // A refresh on activation that failed is not repeated by the activation its error box gives
  // back; the next time the user leaves the window and comes back, it is.
  bool activationRefreshFailed_ = false;
  // Handlers running (with their message boxes or dialogs open).
  int handlerDepth_ = 0;
};

// ---- Pieces of the handlers, testable on their own ----

// The list's caption of a creditor name ("未入力(n)" when empty) and of a debtor ("未入力").
QString CreditorCaption(const QString& Name, int32_t Seq);
QString DebtorCaption(const QString& Name);
// A row count as "#,##0".
QString RowCountText(int32_t Count);
// The support mail: subject and body percent-encoded in a "mailto:" URL.
QUrl SupportMailUrl(const QString& Address, const QString& User, const QString& Version,
                    const QString& SystemName);
// The running system's name for the mail (PRETTY_NAME of os-release), "不明" when unknown.
QString SystemNameFromOsRelease(const QString& File = QStringLiteral("/etc/os-release"));
// Puts a downloaded "tessUp2.exe" in AppDir in place of "tessUp.exe" by one rename, only when it
// is a regular file of this user, writable by nobody else, not empty and carrying our version
// block. True when it was moved.
bool PutNewUpdaterInPlace(const QString& AppDir);

}  // namespace tessary
