#pragma once
// The backup and restore dialog ("ﾃﾞｰﾀのﾊﾞｯｸｱｯﾌﾟと復元"): copies the database folder into a
// backup folder, plainly or packed into one LZH or CAB archive, and puts a backup folder or an
// LZH archive back in its place.
#include <QDate>
#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QWidget;

namespace tessary {

class TRegistry;
class TRegIniFile;

// What the dialog needs of the data module and the main window.
class IBackupHost {
 public:
  virtual ~IBackupHost() = default;
  // The database folder, with a trailing "/". Its database component is disconnected while
  // the dialog is open.
  virtual QString DBDir() = 0;
  virtual bool IsLanClient() = 0;
  // Deletes the files of the machine list CSConM through its table component.
  virtual void DeleteCSConMTable() = 0;
  // Creates the missing tables and upgrades the others.
  virtual void CreateTables() = 0;
  virtual void RefreshCaseList() = 0;
};

// Steps a test can make fail, as if the file system had refused them.
enum class TBackupStep { CreateTarget, CopyToBackup, CopyToTemp, CopyIntoDatabase, CopyBack };

// What the dialog asks of the machine; tests replace any of them.
struct TBackupSeams {
  // Free bytes of the volume of a folder; none when the system cannot tell.
  std::function<std::optional<uint64_t>(const QString&)> FreeBytes;
  // Bytes a backup of the folder needs.
  std::function<uint64_t(const QString&)> FolderSize;
  // True makes the step fail.
  std::function<bool(TBackupStep)> Fail;
  std::function<QDate()> Today;
};

class TTessBUF : public QDialog {
  Q_OBJECT

 public:
  // Without a registry the dialog opens the default one.
  TTessBUF(IBackupHost& Host, QWidget* Parent = nullptr, TRegistry* Registry = nullptr,
           TBackupSeams Seams = {});
  ~TTessBUF() override;

  QWidget* Panel1 = nullptr;
  QPushButton* CloseBtn = nullptr;  // "閉じる(&C)"
  QPushButton* SBHint = nullptr;    // "ヘルプ", help context 70 (98 on the restore tab)
  QLabel* Label1 = nullptr;
  QLabel* BackDateLabel = nullptr;
  // Runs while files are copied, in place of the copy animation.
  QProgressBar* BusyBar = nullptr;
  QTabWidget* PageControl1 = nullptr;
  QWidget* BackUpTab = nullptr;
  QLabel* StaticText1 = nullptr;
  QLineEdit* DirName1Edit = nullptr;
  QPushButton* Browse1Btn = nullptr;
  QLabel* StaticText2 = nullptr;
  QLineEdit* FolderNameEdit = nullptr;
  QPushButton* SaveBtn = nullptr;
  QLabel* Message1Label = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QGroupBox* RadioGroup1 = nullptr;
  QRadioButton* RadioItemLzh = nullptr;
  QRadioButton* RadioItemCab = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;
  QLineEdit* Edit1 = nullptr;  // the support mail address
  QWidget* OpenTab = nullptr;
  QCheckBox* CheckBox2 = nullptr;
  QLabel* StaticText3 = nullptr;
  QLineEdit* DirName2Edit = nullptr;
  QPushButton* Browse2Btn = nullptr;
  QLabel* StaticText4 = nullptr;
  QPushButton* OpenBtn = nullptr;
  QLabel* Message2Label = nullptr;

  void FormCreate();
  bool FormKeyDown(QKeyEvent* Key);
  void CloseBtnClick();
  void SBHintClick();
  void Browse1BtnClick();
  void SaveBtnClick();
  void CheckBox1Click();
  void RadioGroup1Click();
  void Edit1Click();
  void Browse2BtnClick();
  void DirName2EditChange();
  void CheckBox2Click();
  void OpenBtnClick();

  // True while a backup or restore runs.
  bool Busy() const { return busy_; }

  void reject() override;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  class TBusyScope;

  TRegIniFile RegIni();
  bool Fails(TBackupStep Step) const;
  QString Copy(const QString& Source, const QString& Target, bool SkipArchives, TBackupStep Step);
  // The checks before a backup; true when the work may start.
  bool CheckBackup(const QString& Directory, const QString& Target, const QString& Temp);
  // The plain copy or the archive into Target; the reason when it failed.
  std::optional<QString> WriteBackup(const QString& Target);
  void RestoreFolder();
  void RestoreArchive();
  // Puts the files of Source in place of the database folder's, keeping a copy of them in
  // "DRA_TEMP" until that succeeded. Shows what went wrong; true when done.
  bool ReplaceDatabase(const QString& Source, bool SkipArchives, const QString& FailMessage);
  void SetOpenByCaseTable();
  // A new empty folder beside the database folder that holds a backup's files while they are
  // checked; empty when none could be made.
  QString MakeStaging();
  // The most bytes a restore may bring in (setting BACKUP\RestoreLimitMB).
  uint64_t RestoreLimit();
  // Why the staged files may not replace the database's; empty when they may.
  QString CheckStaged(const QString& Staging);

  IBackupHost& host_;
  std::unique_ptr<TRegistry> ownRegistry_;
  TRegistry* registry_;
  TBackupSeams seams_;
  bool busy_ = false;
};

}  // namespace tessary
