/*
 * Creates and frees SQL statement handles and passes their progress, data-loss and log reports to
 * the caller's routines. One process-wide factory, guarded by a mutex, builds the handles, so it
 * must be installed before Create is used. Create hands ownership to the folder and returns a
 * plain pointer; Destroy takes ownership back before freeing. The Do methods call a routine only
 * if it is set.
 */
#include "engine/sql/QueryStatement.h"

#include <mutex>

#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {

namespace {

// Built on first use, like the factory below, so a factory may be installed while other static
// objects are still being initialised.
std::mutex& FactoryLock() {
  static std::mutex M;
  return M;
}

// Returns the shared object itself; callers hold FactoryLock while they touch it.
TQueryStatement::TFactory& Factory() {
  static TQueryStatement::TFactory F;
  return F;
}

}  // namespace

void TQueryStatement::SetFactory(TFactory NewFactory) {
  std::lock_guard Lock(FactoryLock());
  Factory() = std::move(NewFactory);
}

bool TQueryStatement::HasFactory() {
  std::lock_guard Lock(FactoryLock());
  return static_cast<bool>(Factory());
}

TQueryStatement* TQueryStatement::Create(TDataDirectory* Folder) {
  if (!Folder) throw std::invalid_argument("A statement needs a database folder");
  TFactory Make;
  {
    std::lock_guard Lock(FactoryLock());
    // Copied under the lock and called outside it, so a factory that itself calls HasFactory or
    // SetFactory does not deadlock on this non-recursive mutex.
    Make = Factory();
  }
  if (!Make) {
    GetEngine().RaiseError(PELDAN_SQLEXEC, TErrorArgs{.Database = Folder->GetDatabaseName(),
                                                      .Message = "no SQL engine is installed"});
  }
  std::unique_ptr<TQueryStatement> S = Make(*Folder);
  if (!S) {
    GetEngine().RaiseError(PELDAN_SQLEXEC, TErrorArgs{.Database = Folder->GetDatabaseName(),
                                                      .Message = "no SQL engine is installed"});
  }
  // Taken before the move, which leaves S empty.
  TQueryStatement* Result = S.get();
  Folder->AddStatement(std::move(S));
  return Result;
}

void TQueryStatement::Destroy(TQueryStatement* Statement) {
  if (!Statement || !IsValid(Statement)) return;
  // Owner keeps the object alive through FreeResources and deletes it on return.
  std::unique_ptr<TDirectoryStatement> Owner = Statement->FDatabase->RemoveStatement(Statement);
  // Not registered: the folder is freeing its statements itself.
  if (!Owner) return;
  // A failed free is raised to the caller; Owner frees the object either way.
  Statement->FreeResources();
}

// A folder without a session counts as local.
bool TQueryStatement::IsRemote() const {
  return FDatabase->Session() && FDatabase->Session()->IsRemote();
}

// Callbacks without a routine keep their old owner, which is not used.
void TQueryStatement::SetCallbackOwner(void* Owner) {
  if (FQueryProgress.IsSet()) FQueryProgress.Owner = Owner;
  if (FProgress.IsSet()) FProgress.Owner = Owner;
  if (FSteppedProgress.IsSet()) FSteppedProgress.Owner = Owner;
  if (FDataLost.IsSet()) FDataLost.Owner = Owner;
  if (FLog.IsSet()) FLog.Owner = Owner;
}

// Without a routine Abort keeps the value it came with, so the executor must set it beforehand.
void TQueryStatement::DoQueryProgress(uint16_t Percent, bool& Abort) {
  if (FQueryProgress.IsSet()) FQueryProgress.Code(FQueryProgress.Owner, Percent, Abort);
}

void TQueryStatement::DoProgress(uint16_t Percent) {
  if (FProgress.IsSet()) FProgress.Code(FProgress.Owner, Percent);
}

void TQueryStatement::DoSteppedProgress(const std::string& Step, uint16_t Percent) {
  if (FSteppedProgress.IsSet()) FSteppedProgress.Code(FSteppedProgress.Owner, Step, Percent);
}

// Continue and StopAsking likewise stay as passed in when nobody is asked.
void TQueryStatement::DoDataLost(uint8_t Cause, const std::string& Context, bool& Continue,
                                 bool& StopAsking) {
  if (FDataLost.IsSet()) FDataLost.Code(FDataLost.Owner, Cause, Context, Continue, StopAsking);
}

void TQueryStatement::DoLog(const std::string& Message) {
  if (FLog.IsSet()) FLog.Code(FLog.Owner, Message);
}

void TQueryStatement::RaiseExecutionError(std::string_view Message) const {
  const std::string Database = FDatabase->GetDatabaseName();
  GetEngine().RaiseError(PELDAN_SQLEXEC, TErrorArgs{.Database = Database, .Message = Message});
}

}  // namespace peldan
