// The data port's database requests: in-memory clean-up, table lists, opening and closing
// databases, table passwords, transactions, backup and restore, and what the user may see of
// the configuration.
#include <filesystem>

#include "engine/server/DataRequests.h"
#include "engine/server/DataServer.h"
#include "engine/server/ServerSession.h"
#include "engine/server/ServerThread.h"
#include "engine/storage/BaseFile.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/support/Locales.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {

// Answers data port requests that concern whole databases rather than cursors. A handler reads its
// parameters in the order they were sent, works through the session, a database handle or the
// server's configuration, and only then begins its reply, so that a check that fails raises before
// any reply is started. Opening a database hands out the handle that listing, transaction, backup,
// restore and close requests later send back. The function at the end enters the handlers in the
// dispatch table by request code.
constexpr uint8_t RightRead = 0;
constexpr uint8_t RightBackup = 9;
constexpr uint8_t RightRestore = 10;

TConfiguration& Config(TDataRequest& R) {
  return R.Thread().Server().Configuration();
}

// The reply for requests that have no values to return: a frame is still finished, without
// parameters, so the client learns that the work is done.
void Done(TDataRequest& R) {
  R.BeginReply();
  R.Finish();
}

void HandleDeleteAllMemoryTables(TDataRequest& R) {
  // The pattern is read and not used: a client only ever clears its own in-memory tables, which
  // live under its private key.
  R.ReadText();
  std::string Key;
  R.Thread().GetDatabaseDirectoryCallback(std::string(InMemoryFolderText), Key);
  // The trailing separator keeps keys with a common start apart: with it, key "k1" matches "k1/t"
  // but not "k12/t".
  const std::string Prefix = AddTrailingBackslash(Key);
  const TDataEngine& E = R.Engine();
  // Data, index and blob files, each in its plain, backup, upgrade and temporary form. A file with
  // any other ending is left alone.
  const std::string* Extensions[] = {
      &E.TableDataExtension,        &E.TableIndexExtension,        &E.TableBlobExtension,
      &E.TableDataBackupExtension,  &E.TableIndexBackupExtension,  &E.TableBlobBackupExtension,
      &E.TableDataUpgradeExtension, &E.TableIndexUpgradeExtension, &E.TableBlobUpgradeExtension,
      &E.TableDataTempExtension,    &E.TableIndexTempExtension,    &E.TableBlobTempExtension};
  for (const std::string& Name : GetFileTable().MemoryFileNames()) {
    if (Name.size() <= Prefix.size() || Name.compare(0, Prefix.size(), Prefix) != 0) continue;
    // A further slash after the prefix means the file lies in a deeper folder, and only files
    // directly under the key are cleared.
    if (Name.find('/', Prefix.size()) != std::string::npos) continue;
    for (const std::string* Ext : Extensions) {
      // The strict comparison asks for at least one character between prefix and extension: with a
      // prefix of 3 and an extension of 4, a name needs 8 characters or more.
      if (Name.size() > Ext->size() + Prefix.size() &&
          SameFileName(std::string_view(Name).substr(Name.size() - Ext->size()), *Ext)) {
        // A file still open in a table stays; the rest go.
        GetFileTable().DeleteFile(Name, true);
        // One match is enough; going on could ask for the same file to be deleted twice.
        break;
      }
    }
  }
  Done(R);
}

void HandleGetTableNames(TDataRequest& R) {
  TDataDirectory& D = R.ReadHandle<TDataDirectory>();
  std::vector<std::string> List;
  D.GetTableNames(List);
  R.BeginReply();
  R.AppendTextList(List);
  R.Finish();
}

void HandleOpenDatabase(TDataRequest& R) {
  std::string Name = R.ReadText();
  // Every spelling of the in-memory database is the client's own one, known by one name.
  if (IsInMemoryDatabase(Name)) Name = InMemoryFolderText;
  // An older client does not send this byte, so it is read only behind the gate; 0 then means
  // tables are not kept open.
  const uint8_t KeepTablesOpen =
      HasVersionGate(TVersionGate::KeepTablesOpen, R.ClientVersion()) ? R.ReadU8() : 0;
  std::string Folder;
  if (Name == InMemoryFolderText) {
    R.Thread().GetDatabaseDirectoryCallback(Name, Folder);
  } else {
    // Only databases from the configuration need a lookup and the read right; the in-memory one
    // skips both. An unknown database and one the user may not read give the same error, so the
    // answer does not tell them apart. The right is a bit number: 1u << 0 tests the lowest bit.
    const std::string User = R.Thread().GetUserName();
    if (!Config(R).GetDatabaseDirectory(User, Name, Folder) ||
        !(Config(R).GetDatabaseRights(User, Name) & (1u << RightRead)))
      R.Engine().RaiseError(PELDAN_REMOTENODB, TErrorArgs{.Database = Name});
  }
  TDataSession& S = R.Session();
  TSessionFolder* F = S.OpenDataDirectory(Name, Folder, true, KeepTablesOpen != 0);
  auto* D = dynamic_cast<TDataDirectory*>(F);
  // A folder of another kind is closed again before the request is refused, so it does not stay
  // open in the session. The code below dereferences D and relies on Invalid not returning.
  if (!D) {
    S.CloseDataDirectory(F);
    R.Invalid();
  }
  R.Own(*D);
  R.BeginReply();
  R.Out().AppendHandle(D->Handle());
  R.Out().AppendBool(D->ReadOnlyFolder);
  R.Finish();
}

void HandleCloseDatabase(TDataRequest& R) {
  TDataDirectory& D = R.ReadHandle<TDataDirectory>();
  R.Session().CloseDataDirectory(&D);
  Done(R);
}

// Table passwords belong to the session, not to one database, so no handle is read here or in the
// two removals.
void HandleAddPassword(TDataRequest& R) {
  const std::string Password = R.ReadText();
  R.Session().AddPassword(Password);
  Done(R);
}

void HandleRemovePassword(TDataRequest& R) {
  const std::string Password = R.ReadText();
  R.Session().RemovePassword(Password);
  Done(R);
}

void HandleRemoveAllPasswords(TDataRequest& R) {
  R.Session().RemoveAllPasswords();
  Done(R);
}

void HandleStartTransaction(TDataRequest& R) {
  TDataDirectory& D = R.ReadHandle<TDataDirectory>();
  std::vector<std::string> Tables;
  if (HasVersionGate(TVersionGate::StartTransTables, R.ClientVersion())) Tables = R.ReadTextList();
  // An empty list and an older client that sends none are treated alike: a null pointer is passed,
  // not a pointer to an empty list.
  D.StartTransaction(Tables.empty() ? nullptr : &Tables);
  Done(R);
}

void HandleCommit(TDataRequest& R) {
  TDataDirectory& D = R.ReadHandle<TDataDirectory>();
  const bool EndTransaction = R.ReadBool();
  const bool Flush = R.ReadBool();
  // The request carries the end flag first, while Commit takes the flush flag first. Both are
  // bool, so a swap would compile without complaint.
  D.Commit(Flush, EndTransaction);
  Done(R);
}

void HandleRollback(TDataRequest& R) {
  TDataDirectory& D = R.ReadHandle<TDataDirectory>();
  D.Rollback();
  Done(R);
}

// Backup, backup info and restore all resolve names through this folder, so a name used for a
// backup leads the other two to the same place. An empty setting falls back to "backup".
std::string BackupFolder(TDataRequest& R) {
  const std::string& Folder = R.Thread().Server().Settings().BackupFolder;
  return Folder.empty() ? std::string("backup") : Folder;
}

void HandleBackup(TDataRequest& R) {
  TDataDirectory& D = R.ReadHandle<TDataDirectory>();
  R.CheckRight(D, RightBackup);
  const std::string Name = R.ReadText();
  const std::string Description = R.ReadText();
  const uint8_t Compression = R.ReadU8();
  const std::vector<std::string> Tables = R.ReadTextList();
  const bool Progress = R.ReadBool();
  const bool Log = R.ReadBool();
  const std::string File = ResolveBackupFile(BackupFolder(R), Name);
  // The callbacks are installed once all parameters are read and before the backup runs, since
  // progress and log output can only arise during that call.
  R.InstallFolderCallbacks(D, Progress, Log);
  const bool Result = D.Backup(File, Description, Compression, Tables);
  R.BeginReply();
  R.Out().AppendBool(Result);
  R.Finish();
}

void HandleBackupInfo(TDataRequest& R) {
  TDataDirectory& D = R.ReadHandle<TDataDirectory>();
  // Looking into a backup takes the restore right, not the backup right.
  R.CheckRight(D, RightRestore);
  const std::string Name = R.ReadText();
  const std::string File = ResolveBackupFile(BackupFolder(R), Name);
  std::string Description;
  double Date = 0;
  std::vector<std::string> Tables;
  const bool Result = D.GetBackupInfo(File, Description, Date, Tables);
  R.BeginReply();
  // The reply has the same four parameters whatever the result, so the client can read it in one
  // way; Result tells whether the rest means anything.
  R.Out().AppendBool(Result);
  R.Out().AppendText(Description);
  R.Out().AppendDouble(Date);
  R.AppendTextList(Tables);
  R.Finish();
}

void HandleRestore(TDataRequest& R) {
  TDataDirectory& D = R.ReadHandle<TDataDirectory>();
  R.CheckRight(D, RightRestore);
  const std::string Name = R.ReadText();
  // Unlike a backup request, a restore carries no description or compression, so the table list
  // follows the name directly.
  const std::vector<std::string> Tables = R.ReadTextList();
  const bool Progress = R.ReadBool();
  const bool Log = R.ReadBool();
  const std::string File = ResolveBackupFile(BackupFolder(R), Name);
  R.InstallFolderCallbacks(D, Progress, Log);
  const bool Result = D.Restore(File, Tables);
  R.BeginReply();
  R.Out().AppendBool(Result);
  R.Finish();
}

void HandleTableExists(TDataRequest& R) {
  TDataDirectory& D = R.ReadHandle<TDataDirectory>();
  const std::string Name = R.ReadText();
  const bool Exists = D.TableExists(Name, false, false);
  R.BeginReply();
  R.Out().AppendBool(Exists);
  R.Finish();
}

void HandleSetOwnPassword(TDataRequest& R) {
  const std::string User = R.ReadText();
  std::string Password = R.ReadText();
  // Only the signed-in user's own name passes. For another name the && below stops before
  // SetUserPassword is called, and the error is the same as when the configuration refuses.
  const bool Own = SameText(User, R.Thread().GetUserName());
  // The configuration stores only the password's salted hash.
  const bool Set = Own && Config(R).SetUserPassword(User, Password);
  // The clear text is overwritten before the raise below, which would otherwise leave the function
  // with it still in place.
  std::fill(Password.begin(), Password.end(), '\0');
  if (!Set) R.Engine().RaiseError(PELDAN_REMOTENOUSER, TErrorArgs{.User = User});
  Done(R);
}

void HandleGetDatabaseNames(TDataRequest& R) {
  std::vector<std::string> List;
  // The user name comes from the connection's thread, not from the request, so a client cannot ask
  // for another user's list.
  Config(R).GetDatabaseNames(R.Thread().GetUserName(), true, List);
  R.BeginReply();
  R.AppendTextList(List);
  R.Finish();
}

void HandleGetProcedureNames(TDataRequest& R) {
  std::vector<std::string> List;
  Config(R).GetProcedureNames(R.Thread().GetUserName(), true, List);
  R.BeginReply();
  R.AppendTextList(List);
  R.Finish();
}

void HandleGetDatabaseUser(TDataRequest& R) {
  const std::string Database = R.ReadText();
  const std::string User = R.ReadText();
  // This comes before the database is looked up: asking about someone else gives the same error
  // whether or not the database exists.
  if (!SameText(User, R.Thread().GetUserName()))
    R.Engine().RaiseError(PELDAN_REMOTENODBUSER, TErrorArgs{.User = User, .Database = Database});
  std::string Description, Directory;
  // Called only to learn whether the database exists; its description and directory are not sent
  // to the client.
  if (!Config(R).GetDatabase(Database, Description, Directory))
    R.Engine().RaiseError(PELDAN_REMOTENODB, TErrorArgs{.Database = Database});
  uint32_t Rights = 0;
  if (!Config(R).GetDatabaseUser(Database, User, Rights))
    R.Engine().RaiseError(PELDAN_REMOTENODBUSER, TErrorArgs{.User = User, .Database = Database});
  R.BeginReply();
  R.Out().AppendU32(Rights);
  R.Finish();
}

}  // namespace

// The handlers are local to this file, so a request reaches one only through its entry here.
void AddDatabaseHandlers(TDataHandlerTable& Table) {
  Table[REQUEST_DELALLMEMTABLES] = HandleDeleteAllMemoryTables;
  Table[REQUEST_GETTABLENAMES] = HandleGetTableNames;
  Table[REQUEST_OPENDATADIR] = HandleOpenDatabase;
  Table[REQUEST_CLOSEDATADIR] = HandleCloseDatabase;
  Table[REQUEST_ADDPASSWORD] = HandleAddPassword;
  Table[REQUEST_DELPASSWORD] = HandleRemovePassword;
  Table[REQUEST_DELALLPASSWORDS] = HandleRemoveAllPasswords;
  Table[REQUEST_STARTTRANS] = HandleStartTransaction;
  Table[REQUEST_COMMITTRANS] = HandleCommit;
  Table[REQUEST_ROLLBACKTRANS] = HandleRollback;
  Table[REQUEST_BACKUP] = HandleBackup;
  Table[REQUEST_BACKUPINFO] = HandleBackupInfo;
  Table[REQUEST_RESTORE] = HandleRestore;
  Table[REQUEST_TABLEEXISTS] = HandleTableExists;
  // Under this code a client changes its own password.
  Table[REQUEST_UNNAMED840] = HandleSetOwnPassword;
  Table[REQUEST_GETDBNAMES] = HandleGetDatabaseNames;
  Table[REQUEST_GETPROCNAMES] = HandleGetProcedureNames;
  Table[REQUEST_GETDBUSER] = HandleGetDatabaseUser;
}

}  // namespace peldan
