/*
 * Keeps a client's session on the server while worker threads come and go. Attach ties a worker to
 * the session and copies its connection data; Detach reports the logout or disconnect, closes the
 * connection and unties it. Two locks do different jobs: a re-entrant one marks the thread that is
 * using the session, and a short one guards the descriptive fields. The server session adds an
 * engine session, whose questions about folders, rights and passwords reach the attached worker
 * through a services object that the engine session owns.
 */
#include "engine/server/ServerSession.h"

#include <filesystem>

#include "engine/server/DataServer.h"
#include "engine/server/ServerThread.h"
#include "engine/storage/DataSession.h"

namespace peldan {

// TBaseSession -------------------------------------------------------------------------------

TBaseSession::TBaseSession(TDataServer& Owner) : FOwner(Owner) {
  FCreatedTime = FLastActivityTime = EngineNow();
}

TBaseSession::~TBaseSession() {
  Retire();
}

void TBaseSession::Attach(TBaseThread& Thread) {
  Thread.SetSession(this);
  {
    std::lock_guard Guard(FDataLock);
    FConnectAddress = Thread.ClientAddress();
    // The Last values are copies that outlive the connection: Detach clears the current address
    // and encryption flag but leaves these.
    FLastConnectAddress = FConnectAddress;
    FClientIdentity = Thread.ClientIdentity();
    FClientToken = Thread.ClientToken();
    FIsEncrypted = FLastEncrypted = Thread.IsEncrypted();
    FLastActivityTime = EngineNow();
  }
  // Published after the fields are filled, so code that finds a thread here also finds the
  // connection data in place.
  FThread = &Thread;
}

void TBaseSession::Detach() {
  // A session without a user name is logged out, while one with a name is only disconnected. This
  // runs before the thread and the address are cleared, so the handlers still see both.
  if (UserName().empty())
    DoLogout();
  else
    DoDisconnect();
  if (TBaseThread* Thread = FThread.load()) {
    Thread->CloseConnection();
    Thread->SetSession(nullptr);
    // Taken after the two calls on the thread, so closing the connection does not happen under the
    // data lock.
    std::lock_guard Guard(FDataLock);
    FLastActivityTime = EngineNow();
    FConnectAddress.clear();
    FIsEncrypted = false;
  }
  FThread = nullptr;
}

void TBaseSession::Lock() {
  std::unique_lock Guard(FLockState);
  const auto Me = std::this_thread::get_id();
  // The holder passes at once and others wait for depth 0. A thread that locks twice reaches depth
  // 2 and must unlock twice before another gets in.
  FLockFree.wait(Guard, [&] { return FLockDepth == 0 || FLockOwner == Me; });
  FLockOwner = Me;
  ++FLockDepth;
}

// Never waits for another holder. Success counts as a level of its own, also for the thread that
// already holds the lock, and needs its own Unlock.
bool TBaseSession::TryLock() {
  std::lock_guard Guard(FLockState);
  const auto Me = std::this_thread::get_id();
  if (FLockDepth != 0 && FLockOwner != Me) return false;
  FLockOwner = Me;
  ++FLockDepth;
  return true;
}

void TBaseSession::Unlock() {
  std::lock_guard Guard(FLockState);
  // An Unlock at depth 0 does nothing. Waiters are woken only when the last level is released, and
  // each tests the condition again, so one of them gets the lock.
  if (FLockDepth > 0 && --FLockDepth == 0) {
    FLockOwner = {};
    FLockFree.notify_all();
  }
}

// True only when another thread holds the lock; the holder itself gets false. HeldByCaller is the
// counterpart, and both are false while the session is free.
bool TBaseSession::Busy() {
  std::lock_guard Guard(FLockState);
  return FLockDepth != 0 && FLockOwner != std::this_thread::get_id();
}

bool TBaseSession::HeldByCaller() {
  std::lock_guard Guard(FLockState);
  return FLockDepth != 0 && FLockOwner == std::this_thread::get_id();
}

// This and the getters below return copies made under the data lock, so the caller's value stays
// valid when the session changes afterwards.
std::string TBaseSession::UserName() const {
  std::lock_guard Guard(FDataLock);
  return FUserName;
}
void TBaseSession::SetUserName(const std::string& Name) {
  std::lock_guard Guard(FDataLock);
  FUserName = Name;
}
std::string TBaseSession::ConnectAddress() const {
  std::lock_guard Guard(FDataLock);
  return FConnectAddress;
}
std::string TBaseSession::LastConnectAddress() const {
  std::lock_guard Guard(FDataLock);
  return FLastConnectAddress;
}
std::string TBaseSession::ClientIdentity() const {
  std::lock_guard Guard(FDataLock);
  return FClientIdentity;
}
uint32_t TBaseSession::ClientToken() const {
  std::lock_guard Guard(FDataLock);
  return FClientToken;
}
bool TBaseSession::IsEncrypted() const {
  std::lock_guard Guard(FDataLock);
  return FIsEncrypted;
}
bool TBaseSession::LastEncrypted() const {
  std::lock_guard Guard(FDataLock);
  return FLastEncrypted;
}
TDateTime TBaseSession::CreatedTime() const {
  std::lock_guard Guard(FDataLock);
  return FCreatedTime;
}
TDateTime TBaseSession::LastActivityTime() const {
  std::lock_guard Guard(FDataLock);
  return FLastActivityTime;
}
void TBaseSession::SetLastActivityTime(TDateTime Time) {
  std::lock_guard Guard(FDataLock);
  FLastActivityTime = Time;
}

// The services on the internal session --------------------------------------------------------

class TServerSideServices : public TSessionServerSide {
 public:
  // Atomic because Attach and Detach set it while the engine may be asking. Each method loads it
  // once and uses that copy for both the null test and the call.
  std::atomic<TServerThread*> Thread{nullptr};

  bool GetDatabaseDirectory(const std::string& Name, std::string& Path) override {
    TServerThread* T = Thread.load();
    // Without a worker Path is left untouched and false tells the caller so; the rights query
    // below answers 0, no rights.
    if (!T) return false;
    T->GetDatabaseDirectoryCallback(Name, Path);
    return true;
  }
  uint32_t GetDatabaseRights(const std::string& Name) override {
    TServerThread* T = Thread.load();
    return T ? T->GetDatabaseRightsCallback(Name) : 0;
  }
  void CheckDatabaseRight(TSessionFolder& Folder, uint8_t Right) override {
    TServerThread* T = Thread.load();
    if (T)
      T->CheckDatabaseRightCallback(Folder, Right);
    else if (Right <= 10)
      GetEngine().RaiseError(PELDAN_REMOTENOTAUTH, {.Database = Folder.DatabaseName});
  }
};

// A plain function because the engine session takes a routine and a data pointer. Data is the
// services object registered in the constructor, and false is returned when no worker is attached.
static bool PasswordThunk(void* Data, TDataSession&) {
  auto* Services = static_cast<TServerSideServices*>(Data);
  TServerThread* T = Services->Thread.load();
  return T && T->PasswordCallback();
}

// TServerSession -----------------------------------------------------------------------------

TServerSession::TServerSession(TDataServer& Owner) : TBaseSession(Owner) {
  // Added directly: the shared maker resets engine-wide routines on every call, which workers
  // making sessions at once would race on. The server sets them once when it is made.
  FSession = Owner.Engine().AddSession(
      TSessionOwner(new TDataSession(Owner.Engine()), [](TDataSession* S) { delete S; }));
  TConfigSettings Settings;
  std::vector<std::string> Allowed, Blocked;
  Owner.Configuration().GetSettings(Settings, Allowed, Blocked);
  // An empty setting leaves the engine session's own private folder in place. If the path cannot
  // be made absolute, the configured text is used as it stands.
  if (!Settings.TempFolder.empty()) {
    std::error_code Ec;
    const auto Full = std::filesystem::absolute(Settings.TempFolder, Ec);
    FSession->SetPrivateDir(Ec ? Settings.TempFolder : Full.string());
  }
  auto Services = std::make_unique<TServerSideServices>();
  // Fixed now, so a later change of the working folder moves no client's files.
  const std::string Transfer =
      Owner.Settings().TransferFolder.empty() ? "transfer" : Owner.Settings().TransferFolder;
  std::error_code Ec;
  const auto TransferPath = std::filesystem::absolute(Transfer, Ec);
  Services->TransferFolder = Ec ? Transfer : TransferPath.string();
  // The raw pointer is kept before ownership moves to the engine session. It must not be used once
  // FSession has been freed.
  FServices = Services.get();
  FSession->SetServerSide(std::move(Services));
  FSession->SetOnPassword(FServices, PasswordThunk);
}

TServerSession::~TServerSession() {
  // Called here although the base destructor calls it too: by then this class's overrides can no
  // longer be reached and FSession is gone. Retire must therefore bear a second call.
  Retire();
  Owner().Engine().FreeSession(FSession);
}

void TServerSession::BindServices(TServerThread* Thread) {
  FServices->Thread = Thread;
}

void TServerSession::Attach(TBaseThread& Thread) {
  TBaseSession::Attach(Thread);
  FSession->RemoteAddress = ConnectAddress();
  // A thread of another kind gives null here, and the services then answer as if no worker were
  // attached. The base Attach must come first, since it fills the address copied above.
  BindServices(dynamic_cast<TServerThread*>(&Thread));
}

void TServerSession::Detach() {
  // The base part runs first, so the logout or disconnect handlers still find the worker behind
  // the services. The address copied at the end is then the cleared one.
  TBaseSession::Detach();
  BindServices(nullptr);
  FSession->RemoteAddress = ConnectAddress();
}

void TServerSession::DoConnect() {
  Owner().Engine().DoServerConnect(IsEncrypted(), ConnectAddress(), UserData);
}

void TServerSession::DoReconnect() {
  Owner().Engine().DoServerReconnect(IsEncrypted(), ConnectAddress(), UserData);
}

void TServerSession::DoLogin() {
  Owner().Engine().DoServerLogin(UserName(), UserData);
}

void TServerSession::DoLogout() {
  Owner().Engine().DoServerLogout(UserData);
}

void TServerSession::DoDisconnect() {
  // Uses the last address, which is still known when the current one has been cleared.
  Owner().Engine().DoServerDisconnect(UserData, LastConnectAddress());
}

}  // namespace peldan
