/*
 * Wraps an engine session in a component that keeps its own copy of every setting and owns the way
 * databases are shared. Starting creates the engine handle, copies the settings into it and, for a
 * remote session, connects and logs in; stopping closes the databases before the handle goes.
 * Setters update the stored copy and either pass it to a running handle or insist on a stopped
 * session. Databases register themselves in a list that lookups, reference-counted opening and
 * shutdown all work on. A handle can also be borrowed from the engine, in which case it is used
 * but never freed here.
 */
#include "engine/components/PELDANSession.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "engine/components/Messages.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/TextCase.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/Paths.h"

namespace peldan {

namespace {

// Engine sessions are named after their component with a number unique in the process.
std::atomic<uint64_t> GEngineSessionCounter{0};

// Raises instead of returning null. Code that may run after the engine component is gone tests
// EngineInstance() first.
TPELDANEngine& EngineComponent() {
  if (!EngineInstance()) throw std::logic_error("The component layer is not initialised");
  return *EngineInstance();
}

}  // namespace

TPELDANSession::TPELDANSession(TComponent* Owner) : TComponent(Owner) {
  // Runs before registration, so a session rejected because a sibling names itself automatically
  // never enters the engine's list.
  CheckAutoSessionOwner(false);
  FRemoteEncryptionPassword = std::string(DefaultPeerPassword);
  EngineComponent().AddSession(this);
}

TPELDANSession::~TPELDANSession() {
  // Stopping comes first: it deletes the temporary databases, so only declared ones remain for the
  // loop below.
  SetActive(false);
  // Declared databases that outlive their session fall back to the default one.
  std::vector<TPELDANDatabase*> Left = FDatabases;
  // Works on a copy, because a database leaving the session may change FDatabases during the loop.
  for (TPELDANDatabase* D : Left) D->SessionRemoved(this);
  // The engine component may already be gone at program end, and EngineComponent() would then
  // raise inside the destructor.
  if (FAutoSessionName && EngineInstance()) EngineComponent().ReleaseSessionNumber(FSessionNumber);
  if (EngineInstance()) EngineComponent().RemoveSession(this);
}

std::string_view TPELDANSession::EngineVersion() const {
  return PELDANEngineVersion;
}

// ---- start and stop

void TPELDANSession::SetActive(bool Value) {
  if (Value == Active()) return;
  if (Value)
    StartSession();
  else
    StopSession();
}

void TPELDANSession::StartSession() {
  TPELDANEngine& E = EngineComponent();
  if (E.EngineType() == TEngineComponentType::etServer && FSessionType == TSessionType::stRemote)
    DatabaseError(SRemoteSessionWithServerEngine, this);
  E.SetActive(true);
  if (OnStartup) OnStartup(*this);
  // Checked after OnStartup, so a name the handler supplies still counts.
  if (FSessionName.empty()) DatabaseError(SSessionNameMissing, this);
  TPELDANSession* Default = GetDefaultSession();
  // The default session is started before any other one; the test against this keeps it from
  // starting itself again.
  if (Default && Default != this) Default->SetActive(true);
  FHandle = CreateDataSession(E.Engine());
  FBorrowed = false;
  try {
    // The process-wide counter keeps engine names apart even when a session restarts: a session
    // "Main" that draws number 3 becomes "Main_3", and at a later start it gets a higher number.
    FHandle->SessionName =
        CutShortString(FSessionName + "_" + std::to_string(++GEngineSessionCounter));
    FHandle->SetPrivateDir(FPrivateDir);
    FHandle->SetStrictChangeDetection(FStrictChangeDetection);
    FHandle->SetForceBufferFlush(FForceBufferFlush);
    FHandle->SetLockRetryCount(FLockRetryCount);
    FHandle->SetLockWaitTime(FLockWaitTime);
    FHandle->SetLockProtocol(FLockProtocol);
    FHandle->SetProgressSteps(FProgressSteps);
    FHandle->SetOnPassword(this, &TPELDANSession::PasswordCallback);
    FHandle->SetApplicationAccess(true);
    // A local session is complete here; everything below concerns the connection.
    if (FSessionType == TSessionType::stLocal) {
      FHandle->SetSessionType(TSessionType::stLocal);
      return;
    }
    FHandle->SetRemoteEncryption(FRemoteEncryption);
    FHandle->SetRemoteEncryptionPassword(FRemoteEncryptionPassword);
    FHandle->RemoteCompression = FRemoteCompression;
    FHandle->RemoteHost = FRemoteHost;
    FHandle->RemoteAddress = FRemoteAddress;
    FHandle->RemotePort = FRemotePort;
    FHandle->RemoteService = FRemoteService;
    FHandle->RemoteTrace = FRemoteTrace;
    FHandle->RemoteUser = FRemoteUser;
    FHandle->RemotePassword = FRemotePassword;
    FHandle->RemoteTimeout = FRemoteTimeout;
    FHandle->SetRemotePing(FRemotePing);
    FHandle->SetRemotePingInterval(FRemotePingInterval);
    FHandle->SetSessionType(TSessionType::stRemote);
    // The order matters: the remote settings are in place before Connect, and the callbacks before
    // Login so that RemoteLogin can supply the credentials. Session parameters are sent once
    // logged in, and the login callback is dropped as it has done its work.
    FHandle->Connect();
    InstallRemoteCallbacks();
    FHandle->Login();
    FHandle->SendSessionParams();
    FHandle->OnRemoteLogin = nullptr;
  } catch (...) {
    // Frees the half-built handle, so a failed start leaves the session stopped. OnShutdown is
    // raised on this path as well.
    StopSession();
    throw;
  }
}

void TPELDANSession::StopSession() {
  std::vector<TPELDANDatabase*> Databases = FDatabases;
  // Goes through a copy from the newest database to the oldest. Closing or deleting one may take
  // others off the list, so each pointer is looked up in FDatabases before it is used.
  for (auto It = Databases.rbegin(); It != Databases.rend(); ++It) {
    TPELDANDatabase* D = *It;
    if (std::find(FDatabases.begin(), FDatabases.end(), D) == FDatabases.end()) continue;
    if (D->Temporary())
      delete D;
    else
      D->Close();
  }
  if (FHandle) {
    TDataSession* H = FHandle;
    // Cleared before the logout, so code called from there no longer finds a handle on the
    // component.
    FHandle = nullptr;
    // A borrowed session belongs to the engine; it is let go without logout or freeing.
    if (!FBorrowed) {
      if (H->IsRemote()) {
        H->Logout();
        // Removed only after Logout, so events during the logout still reach the handlers.
        RemoveRemoteCallbacks(*H);
      }
      H->SetOnPassword(nullptr, nullptr);
      if (EngineInstance()) EngineComponent().Engine().FreeSession(H);
    }
    FBorrowed = false;
  }
  if (OnShutdown) OnShutdown(*this);
}

// Static because the engine calls it with the pointer given to SetOnPassword. An assigned
// OnPassword takes precedence, and the dialog is used only with a client engine. With neither, the
// answer is false and no password is offered.
bool TPELDANSession::PasswordCallback(void* Data, TDataSession&) {
  auto* S = static_cast<TPELDANSession*>(Data);
  bool Continue = false;
  if (S->OnPassword)
    S->OnPassword(*S, Continue);
  else if (PasswordDialog && EngineInstance() &&
           EngineInstance()->EngineType() == TEngineComponentType::etClient)
    Continue = PasswordDialog(*S);
  return Continue;
}

// Each callback looks at its event when called, so handlers may be assigned or removed while
// connected. The callbacks hold a pointer to this component, which is why StopSession takes them
// off again.
void TPELDANSession::InstallRemoteCallbacks() {
  TDataSession& H = *FHandle;
  H.OnRemoteSendProgress = [this](uint32_t NumBytes, uint16_t PercentDone) {
    if (OnRemoteSendProgress) OnRemoteSendProgress(*this, NumBytes, PercentDone);
  };
  H.OnRemoteReceiveProgress = [this](uint32_t NumBytes, uint16_t PercentDone) {
    if (OnRemoteReceiveProgress) OnRemoteReceiveProgress(*this, NumBytes, PercentDone);
  };
  H.OnRemoteTrace = [this](TTraceRecord TraceRecord) {
    if (OnRemoteTrace) OnRemoteTrace(*this, TraceRecord);
  };
  H.OnRemoteTimeout = [this](bool& StayConnected) {
    if (OnRemoteTimeout) OnRemoteTimeout(*this, StayConnected);
  };
  H.OnRemoteReconnect = [this](bool& Continue, bool& StopAsking) {
    if (OnRemoteReconnect) OnRemoteReconnect(*this, Continue, StopAsking);
  };
  H.OnRemoteLogin = [this](std::string& UserName, std::string& Password) {
    return RemoteLogin(UserName, Password);
  };
  H.OnRemoteProcedureProgress = [this](const std::string& Status, uint16_t PercentDone,
                                       bool& Abort) {
    if (OnRemoteProcedureProgress) OnRemoteProcedureProgress(*this, Status, PercentDone, Abort);
  };
}

void TPELDANSession::RemoveRemoteCallbacks(TDataSession& H) {
  H.OnRemoteSendProgress = nullptr;
  H.OnRemoteReceiveProgress = nullptr;
  H.OnRemoteTrace = nullptr;
  H.OnRemoteTimeout = nullptr;
  H.OnRemoteReconnect = nullptr;
  H.OnRemoteLogin = nullptr;
  H.OnRemoteProcedureProgress = nullptr;
}

bool TPELDANSession::RemoteLogin(std::string& UserName, std::string& Password) {
  // A handler that leaves Continue alone accepts the login. Without a handler the dialog decides,
  // and without a dialog the login is refused.
  bool Continue = true;
  if (OnRemoteLogin)
    OnRemoteLogin(*this, UserName, Password, Continue);
  else
    Continue = LoginDialog && LoginDialog(UserName, Password);
  UserName = CutShortString(UserName);
  Password = CutShortString(Password);
  return Continue;
}

// Takes over an existing engine session. The settings are read back from it because the setters
// skip equal values: a stale copy could make them ignore a real change.
void TPELDANSession::AttachEngineSession(TDataSession* EngineSession) {
  FHandle = EngineSession;
  FBorrowed = true;
  FSessionName = EngineSession->SessionName;
  FPrivateDir = EngineSession->GetPrivateDir();
  FStrictChangeDetection = EngineSession->StrictChangeDetection();
  FForceBufferFlush = EngineSession->ForceBufferFlush();
  FLockRetryCount = EngineSession->LockRetryCount();
  FLockWaitTime = EngineSession->LockWaitTime();
  FLockProtocol = EngineSession->LockProtocol();
  FProgressSteps = EngineSession->ProgressSteps();
  EngineSession->SetOnPassword(this, &TPELDANSession::PasswordCallback);
}

void TPELDANSession::CheckActive() const {
  if (!Active()) DatabaseError(SSessionInactive, this);
}

void TPELDANSession::CheckInactive() const {
  if (Active()) DatabaseError(SSessionActive, this);
}

// ---- names

void TPELDANSession::SetSessionName(std::string_view Value) {
  if (Value == FSessionName) return;
  // FNaming is set only while MakeAutoName runs, so an automatic name can be changed by that
  // method and by no direct call.
  if (FAutoSessionName && !FNaming) DatabaseError(SAutoSessionActive, this);
  CheckInactive();
  // An empty name is accepted without the duplicate test; StartSession refuses it later.
  if (!Value.empty()) {
    TPELDANSession* Other = EngineComponent().FindSession(Value);
    if (Other && Other != this) DatabaseErrorFmt(SDuplicateSessionName, {Value}, this);
  }
  FSessionName = Value;
}

void TPELDANSession::SetAutoSessionName(bool Value) {
  if (Value == FAutoSessionName) return;
  if (Value) {
    CheckInactive();
    CheckAutoSessionOwner(true);
    FSessionNumber = EngineComponent().AllocSessionNumber();
    FAutoSessionName = true;
    // Naming can fail, for example on a duplicate name. The flag and the number are then given
    // back, so the session is as it was before the call; -1 stands for no number.
    try {
      MakeAutoName();
    } catch (...) {
      FAutoSessionName = false;
      EngineComponent().ReleaseSessionNumber(FSessionNumber);
      FSessionNumber = -1;
      throw;
    }
  } else {
    // The session keeps its last automatic name, which can be changed freely from now on.
    EngineComponent().ReleaseSessionNumber(FSessionNumber);
    FSessionNumber = -1;
    FAutoSessionName = false;
  }
}

void TPELDANSession::MakeAutoName() {
  FNaming = true;
  try {
    // Numbers are shown from 1: a component "Session1" with number 0 gets the session name
    // "Session1_1".
    SetSessionName(Name() + "_" + std::to_string(FSessionNumber + 1));
  } catch (...) {
    FNaming = false;
    throw;
  }
  FNaming = false;
  ApplyNameToOwnedComponents();
}

// Reaches every database with the same owner, whether registered here or not. This works only with
// a single session per owner, which CheckAutoSessionOwner enforces. Names differing only in case
// are left alone.
void TPELDANSession::ApplyNameToOwnedComponents() {
  if (!Owner()) return;
  for (int I = 0; I < Owner()->ComponentCount(); ++I)
    if (auto* D = dynamic_cast<TPELDANDatabase*>(Owner()->Components(I)))
      if (!SameTextAscii(D->SessionName(), FSessionName)) D->SetSessionName(FSessionName);
}

// Switching automatic naming on fails if the owner has any other session. During construction only
// a sibling that already uses automatic naming is an obstacle.
void TPELDANSession::CheckAutoSessionOwner(bool SwitchingOn) const {
  if (!Owner()) return;
  for (int I = 0; I < Owner()->ComponentCount(); ++I) {
    auto* S = dynamic_cast<TPELDANSession*>(Owner()->Components(I));
    if (!S || S == this) continue;
    if (SwitchingOn) DatabaseError(SAutoSessionExclusive, this);
    if (S->FAutoSessionName) DatabaseError(SAutoSessionExists, this);
  }
}

void TPELDANSession::SetName(std::string_view NewName) {
  TComponent::SetName(NewName);
  // The session name is built from the component name, so it has to follow. A changed name
  // requires a stopped session.
  if (FAutoSessionName) MakeAutoName();
}

// ---- settings

#define PELDAN_A_SETTER(Name, Type)            \
  void TPELDANSession::Set##Name(Type Value) { \
    if (Value == F##Name) return;              \
    F##Name = Value;                           \
    if (FHandle) FHandle->Set##Name(F##Name);  \
  }
// These may change at any time: the value is kept for the next start and handed to a running
// engine session at once.
PELDAN_A_SETTER(PrivateDir, std::string_view)
PELDAN_A_SETTER(ForceBufferFlush, bool)
PELDAN_A_SETTER(StrictChangeDetection, bool)
PELDAN_A_SETTER(LockRetryCount, uint8_t)
PELDAN_A_SETTER(LockWaitTime, uint16_t)
PELDAN_A_SETTER(LockProtocol, TLockProtocol)
#undef PELDAN_A_SETTER

void TPELDANSession::SetProgressSteps(uint16_t Value) {
  // Values above 100 are ignored without an error, leaving the old setting in force.
  if (Value == FProgressSteps || Value > 100) return;
  FProgressSteps = Value;
  if (FHandle) FHandle->SetProgressSteps(Value);
}

#define PELDAN_I_SETTER(Name, Type)            \
  void TPELDANSession::Set##Name(Type Value) { \
    if (Value == F##Name) return;              \
    CheckInactive();                           \
    F##Name = Value;                           \
  }
// StartSession hands these over before connecting, so a change during an active session raises.
// Assigning the present value is allowed even then, since equality is tested first.
PELDAN_I_SETTER(SessionType, TSessionType)
PELDAN_I_SETTER(RemoteEncryption, bool)
PELDAN_I_SETTER(RemoteEncryptionPassword, std::string_view)
PELDAN_I_SETTER(RemoteHost, std::string_view)
PELDAN_I_SETTER(RemoteAddress, std::string_view)
PELDAN_I_SETTER(RemotePort, int32_t)
PELDAN_I_SETTER(RemoteService, std::string_view)
PELDAN_I_SETTER(RemoteUser, std::string_view)
PELDAN_I_SETTER(RemotePassword, std::string_view)
#undef PELDAN_I_SETTER

void TPELDANSession::SetRemoteCompression(uint8_t Value) {
  FRemoteCompression = Value;
  if (FHandle) FHandle->RemoteCompression = Value;
}

void TPELDANSession::SetRemoteTrace(bool Value) {
  FRemoteTrace = Value;
  if (FHandle) FHandle->RemoteTrace = Value;
}

void TPELDANSession::SetRemoteTimeout(uint16_t Value) {
  // Smaller values are raised to 60: a request for 10 is stored and passed on as 60.
  FRemoteTimeout = std::max<uint16_t>(Value, 60);
  if (FHandle) FHandle->RemoteTimeout = FRemoteTimeout;
}

void TPELDANSession::SetRemotePing(bool Value) {
  FRemotePing = Value;
  if (FHandle) FHandle->SetRemotePing(Value);
}

void TPELDANSession::SetRemotePingInterval(uint16_t Value) {
  // The lower limit is 30, applied before both the stored copy and the handle are set.
  FRemotePingInterval = std::max<uint16_t>(Value, 30);
  if (FHandle) FHandle->SetRemotePingInterval(FRemotePingInterval);
}

// ---- passwords

void TPELDANSession::AddPassword(std::string_view Password) {
  // Passwords are held by the engine session alone. The component keeps no copy, so they must be
  // added again after a restart.
  CheckActive();
  FHandle->AddPassword(CutShortString(std::string(Password)));
}

void TPELDANSession::RemovePassword(std::string_view Password) {
  CheckActive();
  // Cut the same way as in AddPassword, so that an overlong password still matches the stored one.
  FHandle->RemovePassword(CutShortString(std::string(Password)));
}

void TPELDANSession::RemoveAllPasswords() {
  CheckActive();
  FHandle->RemoveAllPasswords();
}

// ---- databases

void TPELDANSession::AddDatabase(TPELDANDatabase* Database) {
  // A database is listed once however often it registers, which lets shutdown and lookups treat
  // each entry as a distinct object.
  if (std::find(FDatabases.begin(), FDatabases.end(), Database) == FDatabases.end())
    FDatabases.push_back(Database);
}

void TPELDANSession::RemoveDatabase(TPELDANDatabase* Database) {
  FDatabases.erase(std::remove(FDatabases.begin(), FDatabases.end(), Database), FDatabases.end());
}

namespace {

bool SameDatabaseName(std::string_view A, std::string_view B) {
  // Paths are compared as engine short strings.
  if (IsPathName(B) && !IsInMemoryDatabase(B)) {
    A = A.substr(0, std::min(A.size(), MaxShortStringLength));
    B = B.substr(0, std::min(B.size(), MaxShortStringLength));
  }
  return SameTextAscii(A, B);
}

}  // namespace

// The first match in order of registration wins. An empty name can match a declared database that
// has no name yet; FindNamedDatabase leaves those out.
TPELDANDatabase* TPELDANSession::FindDatabase(std::string_view Name) const {
  for (TPELDANDatabase* D : FDatabases)
    if (SameDatabaseName(D->DatabaseName(), Name)) return D;
  return nullptr;
}

TPELDANDatabase* TPELDANSession::FindNamedDatabase(std::string_view Name) const {
  for (TPELDANDatabase* D : FDatabases)
    if ((!D->DatabaseName().empty() || D->Temporary()) && SameDatabaseName(D->DatabaseName(), Name))
      return D;
  return nullptr;
}

// Finds or creates the database, opens it and counts one user. Each successful call needs its own
// CloseDatabase.
TPELDANDatabase* TPELDANSession::OpenDatabase(std::string_view Name) {
  SetActive(true);
  TPELDANDatabase* D = FindDatabase(Name);
  TPELDANDatabase* Made = nullptr;
  try {
    if (!D) {
      Made = D = new TPELDANDatabase(this);
      D->MakeTemporary();
      D->SetDatabaseName(Name);
      if (FSessionType == TSessionType::stLocal) {
        // For a local session a path serves as both name and directory. An in-memory name gets no
        // directory, and in a remote session the name denotes the database on the server.
        if (IsPathName(Name) && !IsInMemoryDatabase(Name)) D->SetDirectory(Name);
      } else {
        D->SetRemoteDatabase(Name);
      }
      D->SetKeepConnection(KeepConnections);
    }
    D->Open();
  } catch (...) {
    // Made is set only for a database created in this call, so a failure never deletes one that
    // was already registered.
    delete Made;
    throw;
  }
  // Counted after Open has succeeded, so a failed call leaves the count unchanged.
  D->AddReference();
  return D;
}

void TPELDANSession::CloseDatabase(TPELDANDatabase* Database) {
  if (!Database) return;
  // After two OpenDatabase calls the first close leaves a count of 1 and returns; the second
  // reaches 0 and goes on. KeepConnection leaves the database open even at 0.
  if (Database->ReleaseReference() > 0 || Database->KeepConnection()) return;
  if (Database->Temporary()) {
    // A database already being destroyed may arrive here, and deleting it again would free it
    // twice.
    if (!Database->IsDestroying()) delete Database;
  } else {
    Database->Close();
  }
}

}  // namespace peldan
