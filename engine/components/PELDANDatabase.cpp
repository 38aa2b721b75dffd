/*
 * Connects a database component to a folder opened through a session, and runs SQL and
 * transactions on it. The component belongs to one session at a time, and connecting first
 * resolves the session by name, activates it and then has its handle open the folder kept in
 * FHandle. FHandle also decides whether the database counts as open, so most setters refuse a
 * change while it is set. Disconnecting closes the datasets, then the folder unless it was
 * borrowed. Transaction calls go to the folder when it is a TDataDirectory.
 */
#include "engine/components/PELDANDatabase.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "engine/components/DataSet.h"
#include "engine/components/Messages.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/PELDANQuery.h"
#include "engine/components/PELDANSession.h"
#include "engine/storage/DataDirectory.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {

std::string Slashed(std::string_view Value) {
  std::string S(Value);
  std::replace(S.begin(), S.end(), '\\', '/');
  return S;
}

// Only the ends are trimmed: "/a/b/" gives "a/b", and a string of nothing but slashes gives an
// empty one.
std::string TrimSeparators(std::string S) {
  size_t B = S.find_first_not_of('/');
  if (B == std::string::npos) return {};
  size_t E = S.find_last_not_of('/');
  return S.substr(B, E - B + 1);
}

}  // namespace

TPELDANDatabase::TPELDANDatabase(TComponent* Owner) : TCustomConnection(Owner) {
  auto* S = dynamic_cast<TPELDANSession*>(Owner);
  // Placed beside a session with an automatic name, the database uses that session.
  for (int I = 0; !S && Owner && I < Owner->ComponentCount(); ++I) {
    auto* Sibling = dynamic_cast<TPELDANSession*>(Owner->Components(I));
    if (Sibling && Sibling->AutoSessionName()) S = Sibling;
  }
  SetSession(S ? S : GetDefaultSession());
}

TPELDANDatabase::~TPELDANDatabase() {
  // Disconnecting comes first because DoDisconnect closes the folder through FSession, which must
  // still be linked then.
  SetConnected(false);
  if (FSession) {
    FSession->RemoveDatabase(this);
    RemoveFreeNotification(FSession);
  }
}

std::string_view TPELDANDatabase::EngineVersion() const {
  return PELDANEngineVersion;
}

// Takes over the session's own name as well, so a caller that wants to keep another FSessionName
// has to put it back. With a null Session the old name stays.
void TPELDANDatabase::SetSession(TPELDANSession* Session) {
  if (FSession == Session) return;
  if (FSession) {
    FSession->RemoveDatabase(this);
    RemoveFreeNotification(FSession);
  }
  FSession = Session;
  if (FSession) {
    FSessionName = FSession->SessionName();
    FreeNotification(FSession);
    FSession->AddDatabase(this);
  }
}

// The folder is closed while the session is still linked. The database then moves to the default
// session, unless that is the very one going away, in which case it stays without a session.
void TPELDANDatabase::SessionRemoved(TPELDANSession* Session) {
  if (FSession != Session) return;
  SetConnected(false);
  FSession->RemoveDatabase(this);
  RemoveFreeNotification(FSession);
  FSession = nullptr;
  FSessionName.clear();
  if (GetDefaultSession() != Session) SetSession(GetDefaultSession());
}

void TPELDANDatabase::Notification(TComponent* Component, TOperation Operation) {
  TCustomConnection::Notification(Component, Operation);
  if (Operation == TOperation::opRemove && Component == FSession) SessionRemoved(FSession);
}

// ---- properties

void TPELDANDatabase::CheckConnected() const {
  if (!FHandle) DatabaseError(SDatabaseClosed, this);
}

// While the component is loading, an open handle does not block property changes.
void TPELDANDatabase::CheckInactive() const {
  if (FHandle && !IsLoading()) DatabaseError(SDatabaseOpen, this);
}

void TPELDANDatabase::CheckDatabaseName() const {
  if (FDatabaseName.empty() && !FTemporary) DatabaseError(SDatabaseNameMissing, this);
}

void TPELDANDatabase::SetDatabaseName(std::string_view Value) {
  std::string S = Slashed(Value);
  if (S == FDatabaseName) return;
  CheckInactive();
  if (!FTemporary && !S.empty() && IsPathName(S)) DatabaseErrorFmt(SInvalidDatabaseName, {S}, this);
  // Runs before the assignment, so a name already taken leaves the old one in place.
  CheckDuplicateName(S);
  FDatabaseName = S;
}

void TPELDANDatabase::SetDirectory(std::string_view Value) {
  std::string S = Slashed(Value);
  // One trailing slash is dropped, "/data/" becoming "/data", but a lone "/" is kept as the root.
  if (S.size() > 1 && S.back() == '/') S.pop_back();
  if (S == FDirectory) return;
  CheckInactive();
  FDirectory = S;
}

void TPELDANDatabase::SetRemoteDatabase(std::string_view Value) {
  std::string S = TrimSeparators(Slashed(Value));
  if (S == FRemoteDatabase) return;
  CheckInactive();
  FRemoteDatabase = S;
}

void TPELDANDatabase::SetKeepConnection(bool Value) {
  if (Value == FKeepConnection) return;
  FKeepConnection = Value;
  // With no references left, nothing else would hold the connection open, so it closes at once.
  if (!Value && FRefCount == 0) Close();
}

void TPELDANDatabase::SetKeepTablesOpen(bool Value) {
  if (Value == FKeepTablesOpen) return;
  CheckInactive();
  FKeepTablesOpen = Value;
}

void TPELDANDatabase::SetSessionName(std::string_view Value) {
  if (Value == FSessionName) return;
  CheckInactive();
  FSessionName = Value;
  // Not required here: if no session of that name is found, the name is kept and looked up again
  // on connecting.
  LinkSession(false);
}

void TPELDANDatabase::LinkSession(bool Required) {
  TPELDANEngine* E = EngineInstance();
  if (!E) throw std::logic_error("The component layer is not initialised");
  TPELDANSession* S = Required ? E->GetSession(FSessionName) : E->FindSession(FSessionName);
  if (S && S != FSession) {
    // SetSession overwrites FSessionName with the session's own name, so the requested one is
    // saved and restored.
    const std::string Name = FSessionName;
    SetSession(S);
    FSessionName = Name;
  }
  CheckDuplicateName(FDatabaseName);
  if (Required && FSession) FSession->SetActive(true);
}

void TPELDANDatabase::CheckDuplicateName(std::string_view Name) {
  if (Name.empty() || !FSession) return;
  TPELDANDatabase* Other = FSession->FindNamedDatabase(Name);
  if (!Other || Other == this) return;
  // A temporary database without references gives way and is deleted, which also takes it off its
  // session's list; any other holder of the name raises the error.
  if (!Other->FTemporary || Other->FRefCount > 0)
    DatabaseErrorFmt(SDuplicateDatabaseName, {Name}, this);
  delete Other;
}

// ---- connecting

void TPELDANDatabase::DoConnect() {
  if (FHandle) return;
  CheckDatabaseName();
  LinkSession(true);
  FSession->SetActive(true);
  TDataSession* ES = FSession->Handle();
  TSessionFolder* F;
  if (FSession->SessionType() == TSessionType::stRemote) {
    F = ES->OpenDataDirectory(FRemoteDatabase, {}, false, FKeepTablesOpen);
  } else {
    // A name that is a path is kept whole; others lose their separators.
    std::string Name = IsPathName(FDatabaseName) && !IsInMemoryDatabase(FDatabaseName)
                           ? FDatabaseName
                           : TrimSeparators(FDatabaseName);
    F = ES->OpenDataDirectory(Name, FDirectory, false, FKeepTablesOpen);
  }
  FHandle = F;
  FBorrowed = false;
}

void TPELDANDatabase::DoDisconnect() {
  if (!FHandle) return;
  CloseAllDataSets();
  // A folder taken by AttachDirectory is only let go, since its opener still owns it.
  if (!FBorrowed && FSession && FSession->Handle()) FSession->Handle()->CloseDataDirectory(FHandle);
  FBorrowed = false;
  FHandle = nullptr;
  FRefCount = 0;
}

void TPELDANDatabase::CloseAllDataSets() {
  // Runs backwards and checks the bound again, because closing one dataset may shorten the list by
  // more than one.
  for (int I = DataSetCount() - 1; I >= 0; --I)
    if (I < DataSetCount()) DataSets(I)->Close();
}

// Sets the fields directly, passing by the setters' open and duplicate-name checks. As FHandle is
// then set, DoConnect opens nothing.
void TPELDANDatabase::AttachDirectory(TSessionFolder* Folder) {
  FHandle = Folder;
  FBorrowed = true;
  FDatabaseName = Folder->DatabaseName;
  FDirectory = Folder->FolderPath;
}

// ---- SQL

uint32_t TPELDANDatabase::Execute(std::string_view SQL, const TPELDANParams* Params,
                                  TPELDANQuery* Query) {
  Open();
  std::unique_ptr<TPELDANQuery> Own;
  if (!Query) {
    Own = std::make_unique<TPELDANQuery>(nullptr);
    Query = Own.get();
  }
  // A query passed in is closed before its session, database and SQL are replaced, and it keeps
  // these new settings afterwards. A query made here is destroyed on return.
  Query->Close();
  Query->SetSessionName(FSessionName);
  Query->SetDatabaseName(FDatabaseName);
  Query->SetSQL(SQL);
  if (Params) Query->SetParams(*Params);
  Query->Execute();
  return Query->RowsAffected();
}

// ---- transactions

TDataDirectory* TPELDANDatabase::Folder() const {
  // Null both without a connection and when the open folder is of another kind; InTransaction then
  // answers false.
  return dynamic_cast<TDataDirectory*>(FHandle);
}

bool TPELDANDatabase::InTransaction() const {
  TDataDirectory* D = Folder();
  return D && D->InTransaction();
}

void TPELDANDatabase::StartTransaction(const std::vector<std::string>* Tables) {
  CheckConnected();
  if (InTransaction()) DatabaseErrorFmt(SDatabaseInTransaction, {FDatabaseName}, this);
  TDataDirectory* D = Folder();
  if (!D) DatabaseError(SDatabaseClosed, this);
  D->StartTransaction(Tables);
}

void TPELDANDatabase::Commit(bool ForceFlush) {
  CheckConnected();
  EndTransaction(true, ForceFlush);
}

void TPELDANDatabase::Rollback() {
  CheckConnected();
  EndTransaction(false, false);
}

void TPELDANDatabase::EndTransaction(bool Commit, bool ForceFlush) {
  // Passing this check also proves that Folder() is not null for the calls below.
  if (!InTransaction()) DatabaseErrorFmt(SDatabaseNoTransaction, {FDatabaseName}, this);
  if (Commit)
    Folder()->Commit(ForceFlush, true);
  else
    Folder()->Rollback();
}

}  // namespace peldan
