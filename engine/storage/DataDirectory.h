#pragma once
// A session's handle on one local database folder (or the in-memory database "Memory"): its lock
// file, the tables open in it, the cursors and SQL statements that belong to it, and its
// transaction over all or some of its tables; also the backup and restore of its tables.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/DataDirectoryLocks.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/DataTable.h"
#include "engine/support/SafeObject.h"

namespace peldan {

// A cursor as the folder sees it; the folder owns the cursors registered with it.
class TDirectoryCursor {
 public:
  virtual ~TDirectoryCursor() = default;
  // Closes the cursor and releases what it holds.
  virtual void FreeCursor() = 0;
  virtual void SetCallbackData(void* Data) = 0;
};

// An SQL statement as the folder sees it; the folder owns the statements registered with it.
class TDirectoryStatement {
 public:
  virtual ~TDirectoryStatement() = default;
  virtual void FreeResources() = 0;
  virtual void SetCallbackOwner(void* Data) = 0;
};

// Progress (a text and a percentage) and log texts of backup and restore.
using TDirectoryProgress = void (*)(void* Data, const std::string& Text, int Percent);
using TDirectoryLog = void (*)(void* Data, const std::string& Text);

class TDataDirectory;

// The requests of a folder of a remote session. The client layer builds it, so that the folder
// itself stays free of wire details; each call is one exchange with the server.
class TDirectoryRemote {
 public:
  virtual ~TDirectoryRemote() = default;
  virtual void GetTableNames(TDataDirectory& Folder, std::vector<std::string>& List) = 0;
  virtual bool TableExists(TDataDirectory& Folder, const std::string& Name) = 0;
  virtual void StartTransaction(TDataDirectory& Folder, const std::vector<std::string>* Tables) = 0;
  virtual void Commit(TDataDirectory& Folder, bool Flush, bool EndTransaction) = 0;
  virtual void Rollback(TDataDirectory& Folder) = 0;
  // Progress and log lines the server sends back go to the folder's DoProgress and DoLog.
  virtual bool Backup(TDataDirectory& Folder, const std::string& FileName,
                      const std::string& Description, int Compression,
                      const std::vector<std::string>& Tables, bool WantProgress, bool WantLog) = 0;
  virtual bool GetBackupInfo(TDataDirectory& Folder, const std::string& FileName,
                             std::string& Description, double& BackupDate,
                             std::vector<std::string>& Tables) = 0;
  virtual bool Restore(TDataDirectory& Folder, const std::string& FileName,
                       const std::vector<std::string>& Tables, bool WantProgress, bool WantLog) = 0;
  // The in-memory tables the server keeps for this client process.
  virtual void DeleteAllMemoryTables(TDataDirectory& Folder) = 0;
  virtual int64_t ServerVersion() = 0;
};

// The session keeps it as its folder object (name, folder text, use count, KeepTablesOpen).
class TDataDirectory : public TSafeObject, public TSessionFolder, public TLockFileFolder {
 public:
  static constexpr size_t MaxDatabaseNameLength = 60;
  static constexpr size_t MaxTableNameLength = 60;

  // A local folder: creates and opens its lock file; a folder whose lock file could not be
  // created or opened for writing is read-only. An in-memory folder given a path other than
  // "Memory" keeps its files under that path (a server keeps each client's apart so).
  TDataDirectory(TDataSession* Session, const std::string& Path, const std::string& Name);
  // A database of a remote session: no lock file; the server's handle and its read-only mark.
  TDataDirectory(TDataSession* Session, const std::string& Name, uint32_t Handle, bool ReadOnly,
                 std::unique_ptr<TDirectoryRemote> Remote);
  ~TDataDirectory() override;

  bool IsRemote() const { return FRemote != nullptr; }
  TDirectoryRemote* RemoteSide() const { return FRemote.get(); }
  // The server's handle of the folder, sent first in every folder request; 0 when local.
  uint32_t RemoteHandle = 0;
  // The connected server's version x 10,000; 0 for a local folder.
  int64_t GetServerVersion() const { return FRemote ? FRemote->ServerVersion() : 0; }
  // Removes the in-memory tables the server keeps for this client process.
  void DeleteAllMemoryTables();

  TDataSession* Session() const { return FSession; }
  // The folder path with its trailing "/"; empty for the in-memory database.
  const std::string& Path() const { return FPath; }
  // The text messages name the folder by.
  std::string GetDatabaseName() const;
  bool IsInMemory() const;
  TDataDirectoryLocks* Locks() const { return FLocks.get(); }

  bool ReadOnlyFolder = false;
  bool InTransaction() const { return FInTransaction; }
  bool RestrictedTransaction() const { return FRestrictedTransaction; }

  void IncUseCount() { ++UseCount; }
  void DecUseCount() {
    if (UseCount > 0) --UseCount;
  }

  // Cursors and statements.
  void AddCursor(std::unique_ptr<TDirectoryCursor> Cursor);
  // Hands the cursor back to its caller (null when it is not registered or the folder is
  // freeing it anyway).
  std::unique_ptr<TDirectoryCursor> RemoveCursor(TDirectoryCursor* Cursor);
  void AddStatement(std::unique_ptr<TDirectoryStatement> Statement);
  std::unique_ptr<TDirectoryStatement> RemoveStatement(TDirectoryStatement* Statement);
  void SetCallbackData(void* Data);

  // Tables.
  void GetTableNames(std::vector<std::string>& List, bool Wide = false);
  bool TableExists(const std::string& Name, bool OpenOnly, bool Temporary);
  std::string GetTempTableName();
  TDataTable* FindOpenTable(const std::string& Name) const;
  const std::vector<std::unique_ptr<TDataTable>>& OpenTables() const { return FTables; }
  TDataTable* CreateTable(const std::string& Name, bool Temporary, const TTableCreation& Creation);
  TDataTable* OpenTable(const std::string& TableName, const std::string& FileName, bool Exclusive,
                        bool Temporary, bool QueryResult, bool QueryResultShared,
                        bool ReuseOpenTable, bool CheckHeaders);
  void CloseTable(TDataTable* Table, bool Release, bool QueryResult, bool QueryResultShared,
                  bool ReuseOpenTable);
  void RenameTable(const std::string& OldName, TDataDirectory* TargetFolder,
                   const std::string& NewName, bool ToBackup);
  void DeleteTable(const std::string& Name);

  // The complete closed table Built of this folder takes the name Table: the old files are set
  // aside (as the backup files, or under a temporary name deleted at the end with NoBackup) and
  // the built ones renamed in. On disk a record of it stands from before the first rename to
  // after the last, so that a process killed in between leaves a replacement the next open
  // completes (the in-memory database, which dies with the process, keeps none). A failure puts
  // the old table back; BeforeMoveIn runs once the old files are aside.
  void ReplaceTable(const std::string& Table, const std::string& Built, bool NoBackup,
                    const std::function<void()>& BeforeMoveIn = nullptr);
  // Completes a replacement of the table that a killed process left; 11013 while a live one
  // is under way. Every open, create, rename and delete of a table does it first.
  void FinishInterruptedReplacement(const std::string& Name);
  // True when a replacement of the table is still recorded.
  bool ReplacementPending(const std::string& Name) const;
  // Tests only: runs before each file operation of a replacement (a kill there stands for a
  // crash at that point).
  static inline std::function<void()> ReplacementStep;

  // Transactions: over the whole folder, or over the named tables only.
  void StartTransaction(const std::vector<std::string>* Tables = nullptr);
  void Commit(bool Flush, bool EndTransaction);
  void Rollback();
  void CommitPendingTransaction();
  // A remote statement ran START TRANSACTION, COMMIT or ROLLBACK on the server: the folder's
  // own state follows it without asking the server again.
  void MarkRemoteTransaction(bool Started, const std::vector<std::string>* Tables = nullptr);

  // Backup and restore; locally they never raise: failures are logged and give False. A remote
  // folder raises what the server refuses (rights, a file outside its backup folder).
  bool Backup(const std::string& FileName, const std::string& Description, int Compression,
              const std::vector<std::string>& Tables);
  bool GetBackupInfo(const std::string& FileName, std::string& Description, double& BackupDate,
                     std::vector<std::string>& Tables);
  bool Restore(const std::string& FileName, const std::vector<std::string>& Tables);
  void SetOnProgress(void* Data, TDirectoryProgress Code) { FOnProgress = {Data, Code}; }
  void SetOnLog(void* Data, TDirectoryLog Code) { FOnLog = {Data, Code}; }
  void DoProgress(const std::string& FileName, int Percent);
  void DoLog(const std::string& Text);

  // The table name of a name given with or without folder and data extension, cut to 60.
  std::string TableKey(const std::string& Name, bool Temporary = false) const;

  // The lock file's view of the folder.
  std::string LockFolderPath() override { return FPath; }
  bool LockFolderInMemory() override { return IsInMemory(); }
  std::string LockDatabaseText() override { return GetDatabaseName(); }
  std::vector<std::string> LockTableNames() override;

 private:
  void CheckWritable(const std::string& TableName) const;
  size_t FindPlace(const std::string& Key, bool& Found) const;
  void Insert(std::unique_ptr<TDataTable> Table);
  std::unique_ptr<TDataTable> Extract(TDataTable* Table);
  void CloseForRenameOrDelete(TDataTable* Table);
  void CloseUnusedTables();
  void RollbackTables(const std::vector<TDataTable*>& Tables);
  // Commits each table, last first as given; when more than one of them writes, through the
  // folder's commit record, so that a crash leaves all of their parts or none. Undone: a failure
  // put parts of such a commit back.
  void CommitTables(const std::vector<TDataTable*>& Tables, bool Flush, bool EndTransaction,
                    bool& Undone);
  void RollbackAfterFailure();
  // The state a remote transaction leaves when it ends, however it ends.
  void EndRemoteTransaction();
  [[noreturn]] void Raise(uint16_t Code, const std::string& Table) const;
  struct TReplacement;
  std::string ReplacementRecordName(const std::string& Key) const;
  void SetOldFilesAside(const TReplacement& R);
  void MoveBuiltFilesIn(const TReplacement& R);
  void DropAsideFiles(const TReplacement& R);
  void PutOldFilesBack(const TReplacement& R);
  void FinishInterruptedReplacements();

  TDataSession* FSession;
  std::string FPath;
  std::unique_ptr<TDataDirectoryLocks> FLocks;
  std::unique_ptr<TDirectoryRemote> FRemote;
  bool FInTransaction = false;
  bool FRestrictedTransaction = false;
  std::vector<std::unique_ptr<TDataTable>> FTables;  // sorted by table name
  std::vector<TDataTable*> FTransactionTables;       // in lock order
  std::vector<std::unique_ptr<TDirectoryCursor>> FCursors;
  std::vector<std::unique_ptr<TDirectoryStatement>> FStatements;

  bool FFreeing = false;
  uint32_t FTempCounter = 0;
  struct {
    void* Data = nullptr;
    TDirectoryProgress Code = nullptr;
  } FOnProgress;
  struct {
    void* Data = nullptr;
    TDirectoryLog Code = nullptr;
  } FOnLog;
};

}  // namespace peldan

namespace peldan {
// Makes sessions open local folders as TDataDirectory objects; called once at engine start.
void InstallDataDirectories();
}  // namespace peldan
