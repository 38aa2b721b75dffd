/*
 * Runs the main and admin ports, the session lists, the log and the scheduled events. Each
 * TServerListener has an accept thread that hands connections to pooled workers under FLock; a
 * worker serves one connection, then waits for another or exits. A logged-in session outlives its
 * connection: DetachSession leaves it listed for ReconnectSession, and RemoveDeadSessions clears
 * it by timer. The list lock comes before a session's lock, and a session that may be busy is
 * tried, not waited for. Destruction stops timers, listeners and event threads in that order and
 * frees the sessions last.
 */
#include "engine/server/DataServer.h"

#include <openssl/crypto.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "engine/server/AdminThread.h"
#include "engine/server/RequestCodes.h"
#include "engine/storage/DataSession.h"
#include "engine/support/Clock.h"
#include "engine/support/OS.h"

namespace peldan {

namespace {

// Below normal priority for workers and event threads, so a busy server leaves the machine
// responsive.
void LowerThreadPriority() {
  // getpriority can return -1 as a real value, so errno is cleared first to tell that from a
  // failure. A higher nice value means a lower priority, and on Linux the id 0 applies to the
  // calling thread alone.
  errno = 0;
  const int Nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) ::setpriority(PRIO_PROCESS, 0, Nice + 1);
}

void SleepMs(int Ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

// Writes a length byte and then the text, without a terminator. Longer text is cut: a field of 21
// bytes keeps the first 20 characters of a text of 30. FieldSize must be at least 1, or the
// subtraction wraps around.
void PutText(uint8_t* Field, size_t FieldSize, std::string_view Text) {
  const size_t N = std::min(Text.size(), FieldSize - 1);
  Field[0] = static_cast<uint8_t>(N);
  if (N) std::memcpy(Field + 1, Text.data(), N);
}

std::string AddressText(const std::string& Address, int32_t Port, bool Admin, bool Starting) {
  std::string Text = Starting ? "Starting " : "Stopping ";
  if (Admin) Text += "admin ";
  Text += "server on ";
  Text += Address.empty() ? "all addresses" : "address " + Address;
  return Text + " and port " + std::to_string(Port);
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the time taken does not
// tell how much of a guess was right.
bool SameToken(uint32_t A, uint32_t B) {
  return CRYPTO_memcmp(&A, &B, sizeof(A)) == 0;
}

// The comparison needs equal lengths, so the sizes are tested first; a mismatch there returns
// early.
bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

}  // namespace

// Reads back what PutText wrote: the first byte is the length, and the characters follow it.
std::string LogRecordText(const uint8_t* Field) {
  return std::string(reinterpret_cast<const char*>(Field + 1), Field[0]);
}

TLogRecord LogRecordFromBytes(const TLogRecordBytes& Bytes) {
  TLogRecord R;
  // Copied and not cast, because a byte array need not have the alignment of the record.
  std::memcpy(&R, Bytes.data(), sizeof(R));
  return R;
}

// TServerListener ----------------------------------------------------------------------------

void TServerListener::Start(const std::string& Address, int32_t Port, int32_t CacheSize,
                            std::function<int()> MaxOpen, int MaxLogin, TFactory Factory) {
  // A listener that is still running is shut down first, with its workers joined, so Start also
  // serves as a restart.
  Stop();
  // The range is tested before the port is narrowed to 16 bits, where 65537 would become 1. A port
  // out of range may leave no error in the listener, and then EINVAL supplies the text.
  if (Port < 0 || Port > 65535 || !FListener.Listen(Address, static_cast<uint16_t>(Port)))
    throw std::runtime_error("Cannot listen on " + (Address.empty() ? "*" : Address) + ":" +
                             std::to_string(Port) + ": " +
                             std::strerror(FListener.LastError() ? FListener.LastError() : EINVAL));
  {
    std::lock_guard Guard(FLock);
    FCacheSize = std::max(CacheSize, 0);
    FMaxOpen = std::move(MaxOpen);
    FMaxLogin = std::max(MaxLogin, 1);
    FOpen = 0;
    FOverLogged = false;
    FFactory = std::move(Factory);
  }
  // The flags are set before the accept thread exists, because its loop ends at once if it finds
  // FStopping still set. The port is read back from the listener, since the one asked for may be
  // 0.
  FStopping = false;
  FPort = FListener.Port();
  FActive = true;
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

void TServerListener::Stop() {
  // The exchange lets one caller do the shutdown. A second caller returns at once, possibly before
  // the first has finished.
  if (!FActive.exchange(false)) return;
  FStopping = true;
  FListener.Shutdown();
  // The accept thread goes first: it is the one that adds and removes workers, so after this join
  // the list keeps its shape and can be walked below without the lock.
  if (FAcceptThread.joinable()) FAcceptThread.join();
  {
    std::lock_guard Guard(FLock);
    for (TWorker& W : FWorkers) {
      W.Thread->Terminate();
      W.Thread->CloseConnection();
    }
    // Idle workers sleep on FWake and leave when they see FStopping. Without this wake-up the
    // joins below would wait for them without end.
    FWake.notify_all();
  }
  // Joined outside the lock: a worker ending its connection comes back to it.
  for (TWorker& W : FWorkers)
    if (W.Runner.joinable()) W.Runner.join();
  std::lock_guard Guard(FLock);
  FWorkers.clear();
  FOpen = 0;
  FListener.Close();
  FPort = 0;
}

int TServerListener::OpenConnections() {
  std::lock_guard Guard(FLock);
  return FOpen;
}

int TServerListener::WorkerCount() {
  std::lock_guard Guard(FLock);
  int N = 0;
  for (const TWorker& W : FWorkers) N += W.Exited ? 0 : 1;
  return N;
}

int TServerListener::IdleCount() {
  std::lock_guard Guard(FLock);
  int N = 0;
  for (const TWorker& W : FWorkers) N += !W.Exited && !W.Busy ? 1 : 0;
  return N;
}

// Call runs with FLock held, which keeps the worker from being removed under it. Accepting and
// finishing connections wait meanwhile, so Call should be short and must not come back into the
// listener.
void TServerListener::ForEachBusyWorker(const std::function<void(TBaseThread&)>& Call) {
  std::lock_guard Guard(FLock);
  for (TWorker& W : FWorkers)
    if (W.Busy) Call(*W.Thread);
}

void TServerListener::Reap() {
  // Under FLock.
  for (auto It = FWorkers.begin(); It != FWorkers.end();) {
    // A worker sets Exited under FLock as its last step, and seeing it here means the lock has
    // been let go. The join is therefore brief and cannot wait on the lock held here.
    if (It->Exited && It->Runner.joinable()) {
      It->Runner.join();
      It = FWorkers.erase(It);
    } else {
      ++It;
    }
  }
}

void TServerListener::MakeRoomForLogin() {
  // A connection counts as waiting from its hand-over until a user logs in on it; one that
  // has ended or is being closed no longer counts.
  int Waiting = 0;
  // Stays null when the waiting connections have yet to be served, and then nothing is closed.
  TWorker* Oldest = nullptr;
  for (TWorker& W : FWorkers) {
    if (W.Exited || !W.Busy || W.Closing) continue;
    if (W.HasPending || W.Thread->ServeCount() == W.ServesWhenTaken) {
      // Not yet picked up by its worker, or picked up and not yet served: no connection to
      // close yet. Left out, a burst of strangers would pass the bound in that moment.
      ++Waiting;
      continue;
    }
    // Ended (its worker not yet free), or a user's.
    if (!W.Thread->Connected() || W.Thread->LoggedIn()) continue;
    ++Waiting;
    if (!Oldest || W.Since < Oldest->Since) Oldest = &W;
  }
  // With FMaxLogin at 3, two waiting connections leave room for the new one, while a third makes
  // the oldest served one give way.
  if (Waiting < FMaxLogin || !Oldest) return;
  // The mark keeps a later pass from counting or choosing this worker again, and lets AcceptLoop
  // leave it out of the open total before it has really ended.
  Oldest->Closing = true;
  Oldest->Thread->CloseConnection();
}

void TServerListener::AcceptLoop() {
  while (!FStopping) {
    TSocketConnection Connection = FListener.Accept(200);
    // Asked before FLock is taken, because the main port's routine reads the configuration and
    // that should not happen inside the lock.
    const int MaxOpen = Connection.Valid() ? FMaxOpen() : 0;
    std::unique_lock Guard(FLock);
    // Also reached when Accept comes back without a connection, so exited workers are cleared on a
    // quiet port too.
    Reap();
    if (!Connection.Valid() || FStopping) continue;
    // Strangers that never log in must not keep a user out: the newest one displaces the
    // oldest, so holding the port takes a stream of connections faster than a login.
    MakeRoomForLogin();
    int Closing = 0;
    for (const TWorker& W : FWorkers) Closing += W.Busy && W.Closing ? 1 : 0;
    // Connections being closed still count in FOpen until their workers return. With a bound of
    // 10, ten open and one of them closing, 9 is compared and the newcomer is let in; with none
    // closing it is turned away.
    if (FOpen - Closing >= MaxOpen) {
      // Closed unanswered: past the bound even a refusal would cost a worker.
      Connection.Close();
      // One log entry for a whole run of refusals. The flag is cleared when a connection is next
      // admitted, so a flood does not fill the log.
      if (!FOverLogged) {
        FOverLogged = true;
        Guard.unlock();
        FServer.LogServer(LogWarning, 11,
                          "Connection closed, too many open connections on the " +
                              std::string(FAdmin ? "admin" : "main") + " port");
      }
      continue;
    }
    FOverLogged = false;
    ++FOpen;
    TWorker* Idle = nullptr;
    for (TWorker& W : FWorkers)
      if (!W.Exited && !W.Busy && !W.HasPending) {
        Idle = &W;
        break;
      }
    if (!Idle) {
      // The new thread keeps the Idle pointer for its whole life, so FWorkers must be a container
      // that leaves its elements in place when others are added or erased.
      try {
        FWorkers.emplace_back();
        Idle = &FWorkers.back();
        Idle->Thread = FFactory();
        Idle->Runner = std::thread([this, Idle] { WorkerLoop(Idle); });
      } catch (const std::exception& E) {
        --FOpen;
        // Takes back an entry whose thread was not started, as when the factory throws. Left in
        // the list without a runner, it would look idle and be given connections that nobody
        // serves.
        if (Idle && !Idle->Runner.joinable()) FWorkers.pop_back();
        Guard.unlock();
        FServer.LogServer(LogError, 0, std::string("Internal error [") + E.what() + "]");
        continue;
      }
    }
    Idle->Pending = std::move(Connection);
    Idle->HasPending = true;
    Idle->Busy = true;
    Idle->Closing = false;
    Idle->Since = std::chrono::steady_clock::now();
    // The workers share one condition, so waking a single one could rouse the wrong worker, which
    // would go back to sleep and leave the connection waiting.
    FWake.notify_all();
  }
}

void TServerListener::WorkerLoop(TWorker* Worker) {
  LowerThreadPriority();
  Worker->Thread->SetThreadID(CurrentThreadId());
  std::unique_lock Guard(FLock);
  for (;;) {
    FWake.wait(Guard, [&] { return Worker->HasPending || FStopping; });
    // Reached without a connection when the listener is stopping. One already handed over is still
    // taken and passed to Serve.
    if (!Worker->HasPending) break;
    TSocketConnection Connection = std::move(Worker->Pending);
    Worker->HasPending = false;
    // Recorded under the lock before serving starts. While the thread's count still equals this
    // number, MakeRoomForLogin knows that the connection has not been served yet.
    Worker->ServesWhenTaken = Worker->Thread->ServeCount();
    // Serve lasts as long as the connection does, so it must run without FLock, or one client
    // would hold up the whole port.
    Guard.unlock();
    if (FServer.Options().BeforeServe) FServer.Options().BeforeServe();
    Worker->Thread->Serve(std::move(Connection));
    Guard.lock();
    Worker->Busy = false;
    --FOpen;
    int Idle = 0;
    for (const TWorker& W : FWorkers) Idle += !W.Exited && !W.Busy && &W != Worker ? 1 : 0;
    // Enough other idle workers make this one superfluous. With a cache size of 2 it exits if two
    // others are idle and stays if one is; with 0 it exits after each connection.
    if (FStopping || Idle >= FCacheSize) break;
  }
  Worker->Busy = false;
  Worker->Exited = true;
}

// TDataServer --------------------------------------------------------------------------------

TDataServer::TDataServer(TDataEngine& Engine, const TServerSettings& Settings,
                         TDataServerOptions Options)
    : FEngine(Engine),
      FSettings(Settings),
      FOptions(std::move(Options)),
      FFrameMemory(Settings.MaxFrameMemory),
      FPreparedMemory(std::make_shared<TSharedMemoryBound>(Settings.MaxPreparedMemory)) {
  FEngine.SetSessionAccessRoutines({[](const TDataSession& S) { return S.ApplicationAccess(); },
                                    [](TDataSession& S, bool On) { S.SetApplicationAccess(On); }});
  FCipher = MakeFrameCipher(FEngine, FSettings.EncryptionPassword);

  TConfigSecrets Secrets;
  if (!FSettings.ConfigPassword.empty()) Secrets.ConfigurationPassword = FSettings.ConfigPassword;
  Secrets.AdminUser = FSettings.DefaultAdminUser;
  Secrets.AdminPassword = FSettings.DefaultAdminPassword;
  Secrets.PasswordHashIterations = FSettings.PasswordHashIterations;
  // Copied before Secrets is moved away below. It holds the configured password, or the default of
  // TConfigSecrets when the settings leave it empty.
  const std::string Password = Secrets.ConfigurationPassword;
  FConfiguration = std::make_unique<TConfiguration>(
      std::move(Secrets), [this](uint16_t Category, const std::string& Message) {
        LogServer(LogError, static_cast<uint8_t>(Category), Message);
      });
  std::filesystem::path File(FSettings.ConfigFileName.empty() ? "pldsrvr"
                                                              : FSettings.ConfigFileName);
  File.replace_extension(".scf");
  FConfiguration->SetFileName(File.string());
  FConfiguration->SetPassword(Password);
  // The outcome is remembered: after a failed load neither port starts, and the destructor does
  // not save over the file that could not be read.
  FConfigLoaded = FConfiguration->LoadFromFile();
  FConfiguration->EnsureTempFolder(&FMadeFolders);

  // The timers come last because their routines run on other threads and use the configuration and
  // the session list, which must be complete by then.
  if (FOptions.StartTimers) {
    TConfigSettings S;
    std::vector<std::string> Allowed, Blocked;
    FConfiguration->GetSettings(S, Allowed, Blocked);
    FDeadSessionTimer = std::make_unique<TThreadTimer>();
    FDeadSessionTimer->SetOnTimer([this](TThreadTimer*) { RemoveDeadSessions(); });
    // A period of 0 leaves the sweep off, as a later change to 0 does.
    FDeadSessionTimer->SetInterval(static_cast<uint32_t>(S.DeadSessionSweepPeriod) * 1000u);
    FDeadSessionTimer->SetEnabled(true);
    FEventTimer = std::make_unique<TThreadTimer>();
    FEventTimer->SetOnTimer([this](TThreadTimer*) { CheckScheduledEvents(); });
    FEventTimer->SetInterval(EventTimerInterval);
    FEventTimer->SetEnabled(true);
  }
}

TDataServer::~TDataServer() {
  {
    // SetDeadSessionSweepPeriod and DeadSessionSweepInterval test and use this pointer under the
    // same lock, so it cannot disappear between the two steps.
    std::lock_guard Guard(FTimerLock);
    FDeadSessionTimer.reset();
  }
  // Without this timer no further event threads are started, so the wait below meets a list that
  // has stopped growing.
  FEventTimer.reset();
  // Workers go before the sessions they may be serving.
  StopMainServer();
  StopAdminServer();
  // StopMainServer returns early when the server is marked stopped, so the listener is also
  // stopped directly; for an inactive one this does nothing.
  FMainListener.Stop();
  FAdminListener.Stop();
  // Event threads use the engine and the configuration, so they have to end before the file is
  // saved and the members are destroyed.
  WaitScheduledEvents();
  if (FConfigLoaded) FConfiguration->SaveToFile();
  FreeAllSessions();
  FreeAllAdminSessions();
}

int TDataServer::ConnectionTimeoutMs() const {
  // The option is in milliseconds and wins when positive. The configured value is in seconds and
  // counts as at least 1, so a setting of 0 gives 1000.
  if (FOptions.ConnectionTimeoutMs > 0) return FOptions.ConnectionTimeoutMs;
  TConfigSettings S;
  std::vector<std::string> Allowed, Blocked;
  FConfiguration->GetSettings(S, Allowed, Blocked);
  return std::max<int>(S.ConnectionTimeout, 1) * 1000;
}

int TDataServer::LoginTimeoutMs() const {
  return std::max<int>(FSettings.LoginTimeout, 1) * 1000;
}

void TDataServer::StartMainServer() {
  std::lock_guard Guard(FStartLock);
  if (!FMainStopped) return;
  LogServer(LogInformation, 1, AddressText(FSettings.MainAddress, FSettings.MainPort, false, true));
  try {
    if (!FConfigLoaded) throw std::runtime_error("the configuration file cannot be read");
    FMainListener.Start(
        FSettings.MainAddress, FSettings.MainPort, FSettings.MainThreadCacheSize,
        [this] {
          TConfigSettings S;
          std::vector<std::string> Allowed, Blocked;
          FConfiguration->GetSettings(S, Allowed, Blocked);
          // Connections still logging in get places on top of the user limit: 100 users and 5
          // logins allow 105. The sum is worked out anew for each accepted connection, so a
          // changed limit applies without a restart.
          return S.MaxConnections + std::max(FSettings.MaxLoginConnections, 1);
        },
        FSettings.MaxLoginConnections,
        [this]() -> std::unique_ptr<TBaseThread> {
          if (FOptions.MainThreadFactory) return FOptions.MainThreadFactory(*this);
          return std::make_unique<TServerThread>(*this);
        });
    // Reached after the port is listening. If Start throws, FMainStopped stays true and the server
    // can be started again.
    FStartTime = EngineNow();
    FMainStopped = false;
    FEngine.DoServerStart();
  } catch (const std::exception& E) {
    LogServer(LogError, 1, std::string("Internal error starting server [") + E.what() + "]");
  }
}

void TDataServer::StopMainServer() {
  std::lock_guard Guard(FStartLock);
  if (FMainStopped) return;
  LogServer(LogInformation, 2,
            AddressText(FSettings.MainAddress, FSettings.MainPort, false, false));
  try {
    // Set before the listener stops, so GetConnectedCount already answers 0 while the workers are
    // being joined.
    FMainStopped = true;
    FMainListener.Stop();
    FEngine.DoServerStop();
  } catch (const std::exception& E) {
    LogServer(LogError, 2, std::string("Internal error stopping server [") + E.what() + "]");
  }
}

void TDataServer::StartAdminServer() {
  std::lock_guard Guard(FStartLock);
  LogServer(LogInformation, 1,
            AddressText(FSettings.AdminAddress, FSettings.AdminPort, true, true));
  if (FAdminListener.Active()) return;
  try {
    if (!FConfigLoaded) throw std::runtime_error("the configuration file cannot be read");
    FAdminListener.Start(
        FSettings.AdminAddress, FSettings.AdminPort, FSettings.AdminThreadCacheSize,
        [this] { return std::max(FSettings.MaxAdminConnections, 1); },
        std::min(FSettings.MaxLoginConnections, FSettings.MaxAdminConnections),
        [this] { return std::make_unique<TAdminThread>(*this); });
  } catch (const std::exception& E) {
    LogServer(LogError, 1, std::string("Internal error starting admin server [") + E.what() + "]");
  }
}

void TDataServer::StopAdminServer() {
  std::lock_guard Guard(FStartLock);
  if (!FAdminListener.Active()) return;
  LogServer(LogInformation, 2,
            AddressText(FSettings.AdminAddress, FSettings.AdminPort, true, false));
  try {
    FAdminListener.Stop();
  } catch (const std::exception& E) {
    LogServer(LogError, 2, std::string("Internal error stopping admin server [") + E.what() + "]");
  }
}

// Log ----------------------------------------------------------------------------------------

void TDataServer::LogEvent(TLogEventType Type, uint8_t Category, const TBaseSession* Session,
                           uint32_t ThreadID, uint16_t RequestCode, const std::string& UserName,
                           bool IsEncrypted, const std::string& ClientAddress,
                           int64_t ClientVersion, int64_t ServerVersion, const std::string& Message,
                           TDateTime Time) {
  // An entry without a session carries the session number 0.
  LogEventForHandle(Type, Category, Session ? Session->Handle() : 0, ThreadID, RequestCode,
                    UserName, IsEncrypted, ClientAddress, ClientVersion, ServerVersion, Message,
                    Time);
}

void TDataServer::LogEventForHandle(TLogEventType Type, uint8_t Category, uint32_t SessionID,
                                    uint32_t ThreadID, uint16_t RequestCode,
                                    const std::string& UserName, bool IsEncrypted,
                                    const std::string& ClientAddress, int64_t ClientVersion,
                                    int64_t ServerVersion, const std::string& Message,
                                    TDateTime Time) {
  TLogRecord R;
  R.LogTime = Time;
  R.EventType = Type;
  R.Category = Category;
  PutText(R.Message, sizeof(R.Message), Message);
  R.ServerVersion = ServerVersion;
  R.ClientVersion = ClientVersion;
  PutText(R.ClientAddress, sizeof(R.ClientAddress), ClientAddress);
  R.IsEncrypted = IsEncrypted ? 1 : 0;
  PutText(R.UserName, sizeof(R.UserName), UserName);
  R.RequestCode = RequestCode;
  PutText(R.RequestName, sizeof(R.RequestName), GetRequestName(RequestCode));
  R.ThreadID = ThreadID;
  R.SessionID = SessionID;
  TLogRecordBytes Bytes;
  std::memcpy(Bytes.data(), &R, sizeof(R));
  // The record is built outside the lock, which covers just the hand-over to the engine. It is the
  // same lock under which GetLogCount and GetLogRecord read.
  std::lock_guard Guard(FLogLock);
  FEngine.DoServerLogEvent(Bytes);
}

void TDataServer::LogServer(TLogEventType Type, uint8_t Category, const std::string& Message) {
  LogEvent(Type, Category, nullptr, 0, 0, {}, false, {}, 0, PeldanEngineVersion, Message,
           EngineNow());
}

uint32_t TDataServer::GetLogCount() {
  std::lock_guard Guard(FLogLock);
  return FEngine.DoServerLogCount();
}

bool TDataServer::GetLogRecord(uint32_t Number, TLogRecord& Record) {
  std::lock_guard Guard(FLogLock);
  Record = LogRecordFromBytes(FEngine.DoServerLogRecord(Number));
  return true;
}

// Sessions -----------------------------------------------------------------------------------

bool TDataServer::LockListAndSession(std::unique_lock<std::recursive_mutex>& List,
                                     TBaseSession& Session, bool Admin) {
  // On true the caller holds both the list lock, through List, and the session's lock, and must
  // release the latter itself. On false the session is no longer listed, and List still holds the
  // list.
  for (;;) {
    List.lock();
    // Session may already have been freed by another thread, so its address alone is compared
    // until it has been found in the list.
    bool Listed = false;
    if (Admin) {
      for (const auto& S : FAdminSessions) Listed |= S.get() == &Session;
    } else {
      Listed = std::find(FSessions.begin(), FSessions.end(), &Session) != FSessions.end();
    }
    if (!Listed) return false;
    if (Session.TryLock()) return true;
    // A long request must not hold up the whole list.
    List.unlock();
    SleepMs(BusySessionRetryMs);
  }
}

TServerSession* TDataServer::NewSession(TServerThread& Thread) {
  auto Owned = std::make_unique<TServerSession>(*this);
  TServerSession* S = Owned.get();
  std::lock_guard List(FSessionLock);
  // The list holds plain pointers, so from here on the object is owned by it and deleted through
  // FreeSessionObject or FreeAllSessions.
  FSessions.push_back(Owned.release());
  // Taken while the list lock is still held, so no other thread can find the session and lock it
  // before it is set up.
  S->Lock();
  S->SetUserName({});
  S->Attach(Thread);
  ++FSessionCount;
  ++FConnectedCount;
  try {
    S->DoConnect();
  } catch (...) {
    S->Unlock();
    throw;
  }
  S->Unlock();
  return S;
}

bool TDataServer::LoginSession(TServerSession& Session, const std::string& UserName) {
  TConfigSettings S;
  std::vector<std::string> Allowed, Blocked;
  // Read before the list lock is taken, as in RemoveDeadSessions and CanAcceptConnection, so the
  // configuration is not called with the list held.
  FConfiguration->GetSettings(S, Allowed, Blocked);
  std::unique_lock List(FSessionLock, std::defer_lock);
  // A session that has gone meanwhile also answers true, because false is the sign that the user
  // limit is reached. This session has no user name yet and does not count itself: with a limit of
  // 10, the eleventh login is refused.
  if (!LockListAndSession(List, Session, false)) return true;
  // Counted and logged in under one list lock, so concurrent logins cannot pass the limit.
  if (LoggedInConnectedCount() >= S.MaxConnections) {
    Session.Unlock();
    return false;
  }
  Session.SetUserName(UserName);
  // The handle keeps the names of one user's sessions apart: ann with handle 17 becomes ann_17.
  Session.Session().SessionName = UserName + "_" + std::to_string(Session.Handle());
  try {
    Session.DoLogin();
  } catch (...) {
    Session.Unlock();
    throw;
  }
  Session.Unlock();
  return true;
}

bool TDataServer::MayReconnect(const TBaseSession& S, const TBaseThread& Thread) const {
  const bool AddressOk =
      FSettings.ReconnectAnyAddress || S.LastConnectAddress() == Thread.ClientAddress();
  // The handle alone is not enough to take a session over. The client's identity, its token and
  // its use of encryption must all match what the session last had, and so must the address unless
  // the settings waive it.
  return AddressOk && SameText(S.ClientIdentity(), Thread.ClientIdentity()) &&
         SameToken(S.ClientToken(), Thread.ClientToken()) &&
         S.LastEncrypted() == Thread.IsEncrypted();
}

// Shared by both kinds of session. It gives false for an unknown handle and for a caller that does
// not match, without telling them apart, and runs OnAttach with the list and the session locked.
template <class TSession, class TList, class TOnAttach>
bool TDataServer::TakeOverSession(std::recursive_mutex& Lock, TList& List, TBaseThread& Thread,
                                  uint32_t Handle, TOnAttach OnAttach) {
  for (;;) {
    std::unique_lock Held(Lock);
    TSession* S = nullptr;
    // The lookup and the checks are repeated on each pass, because the list was unlocked during
    // the sleep and the session may have been freed since.
    for (const auto& Candidate : List)
      if (Candidate->Handle() == Handle) S = std::to_address(Candidate);
    if (!S) return false;
    // Every check comes before the owner's connection is touched: a stranger who guessed a
    // handle must not be able to cut its client off.
    if (!MayReconnect(*S, Thread)) return false;
    TBaseThread* Owner = S->Thread();
    if ((Owner && Owner != &Thread) || !S->TryLock()) {
      // Closing the old connection makes its worker let go of the session; the loop then waits for
      // that detachment instead of taking the session from under a running request.
      if (Owner && Owner != &Thread) Owner->CloseConnection();
      Held.unlock();
      // Ends the wait when the server is stopping or the new client has itself gone away.
      if (Thread.Terminated() || !Thread.Connected()) return false;
      SleepMs(BusySessionRetryMs);
      continue;
    }
    S->Attach(Thread);
    try {
      OnAttach(*S);
    } catch (...) {
      S->Unlock();
      throw;
    }
    S->Unlock();
    return true;
  }
}

bool TDataServer::ReconnectSession(TServerThread& Thread, uint32_t Handle) {
  return TakeOverSession<TServerSession>(FSessionLock, FSessions, Thread, Handle,
                                         [this](TServerSession& S) {
                                           // Makes up for the decrement in DetachSession when the
                                           // former connection ended. OnAttach runs under the list
                                           // lock, which guards this count.
                                           ++FConnectedCount;
                                           S.DoReconnect();
                                         });
}

void TDataServer::FreeSessionObject(TServerSession* Session) {
  // Under the list lock, with the session locked by this thread.
  FSessions.erase(std::remove(FSessions.begin(), FSessions.end(), Session), FSessions.end());
  Session->Unlock();
  delete Session;
}

void TDataServer::DetachSession(TServerSession& Session) {
  std::unique_lock List(FSessionLock, std::defer_lock);
  if (!LockListAndSession(List, Session, false)) return;
  try {
    // Tested before Detach, which ends the attachment this count stands for.
    if (Session.HasThread()) --FConnectedCount;
    // With a user name the session stays listed without a thread and keeps its place in
    // FSessionCount, ready for ReconnectSession. Without one there is nobody to come back for it,
    // so it is freed and the caller's reference must not be used again.
    if (!Session.UserName().empty()) {
      Session.Detach();
      Session.Unlock();
    } else {
      --FSessionCount;
      Session.Detach();
      FreeSessionObject(&Session);
    }
  } catch (const std::exception& E) {
    Session.Unlock();
    LogServer(LogError, 5, std::string("Internal error removing session [") + E.what() + "]");
  }
}

void TDataServer::RemoveSession(TServerSession& Session) {
  std::unique_lock List(FSessionLock, std::defer_lock);
  if (!LockListAndSession(List, Session, false)) return;
  RemoveLockedSession(Session);
}

// Expects the list and the session locked by this thread. FreeSessionObject lets go of the
// session's lock, and the list lock stays with the caller.
void TDataServer::RemoveLockedSession(TServerSession& Session) {
  try {
    Session.SetUserName({});
    if (Session.HasThread()) --FConnectedCount;
    --FSessionCount;
    Session.Detach();
    FreeSessionObject(&Session);
  } catch (const std::exception& E) {
    LogServer(LogError, 5, std::string("Internal error removing session [") + E.what() + "]");
  }
}

// Waits for the session to lose its worker and returns it with both locks held. On null the list
// is unlocked, and Seen tells a handle that was not found at all from one that disappeared or
// stayed busy during the wait.
TServerSession* TDataServer::LockDeadSession(std::unique_lock<std::recursive_mutex>& List,
                                             uint32_t Handle, bool& Seen) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Seen = false;
  for (;;) {
    List.lock();
    TServerSession* S = nullptr;
    for (TServerSession* Candidate : FSessions)
      if (Candidate->Handle() == Handle) S = Candidate;
    if (!S) {
      List.unlock();
      return nullptr;
    }
    Seen = true;
    TBaseThread* Owner = S->Thread();
    // A session counts as dead when no thread is attached and its lock is free. With a thread
    // still attached, the connection is closed on each pass to make the worker let go.
    if (!Owner && S->TryLock()) return S;
    if (Owner) Owner->CloseConnection();
    List.unlock();
    // A worker stuck in a request that never ends keeps the session; its connection is down,
    // so it detaches the session once the request returns.
    if (std::chrono::steady_clock::now() > Deadline) return nullptr;
    SleepMs(10);
  }
}

bool TDataServer::DisconnectSessionHandle(uint32_t Handle) {
  std::unique_lock List(FSessionLock, std::defer_lock);
  bool Seen = false;
  // A session without a user is gone once its worker has detached it: still done.
  if (TServerSession* S = LockDeadSession(List, Handle, Seen)) S->Unlock();
  // True once the handle was found, also if the worker was still in its request when the wait ran
  // out, since its connection has been closed by then.
  return Seen;
}

bool TDataServer::RemoveSessionHandle(uint32_t Handle) {
  std::unique_lock List(FSessionLock, std::defer_lock);
  bool Seen = false;
  if (TServerSession* S = LockDeadSession(List, Handle, Seen)) {
    RemoveLockedSession(*S);
    return true;
  }
  // The list is unlocked when the helper returns null, so it can be locked again below for a fresh
  // look.
  if (!Seen) return false;
  // Gone with its worker, or still held by a request that outlasted the wait.
  std::lock_guard Again(FSessionLock);
  return std::none_of(FSessions.begin(), FSessions.end(),
                      [&](const TServerSession* S) { return S->Handle() == Handle; });
}

void TDataServer::RemoveDeadSessions() {
  TConfigSettings Settings;
  std::vector<std::string> Allowed, Blocked;
  FConfiguration->GetSettings(Settings, Allowed, Blocked);
  std::lock_guard List(FSessionLock);
  try {
    // One session is removed on each pass and the scan starts over, because the removal changes
    // the vector being walked.
    for (;;) {
      const TDateTime Now = EngineNow();
      TServerSession* Chosen = nullptr;
      int Dead = 0;
      for (TServerSession* S : FSessions) {
        if (S->HasThread()) continue;
        ++Dead;
        // The number limit goes by list order: with a limit of 2, the third dead session is chosen
        // whatever its age. The age limit is strict, so with an expiry of 300 a session idle for
        // exactly 300 seconds stays, and an expiry of 0 turns this test off.
        if (Dead > Settings.MaxDeadSessions ||
            (Settings.DeadSessionExpiry != 0 &&
             ElapsedSeconds(S->LastActivityTime(), Now) > Settings.DeadSessionExpiry)) {
          Chosen = S;
          break;
        }
      }
      // A chosen session that is locked ends this sweep instead of being waited for under the list
      // lock; the timer's next run looks again.
      if (!Chosen || !Chosen->TryLock()) break;
      --FSessionCount;
      LogEvent(LogWarning, 8, Chosen, 0, 0, Chosen->UserName(), false, Chosen->LastConnectAddress(),
               0, PeldanEngineVersion, "Dead session removed", EngineNow());
      Chosen->DoLogout();
      FreeSessionObject(Chosen);
    }
  } catch (const std::exception& E) {
    LogServer(LogError, 8, std::string("Internal error removing dead session [") + E.what() + "]");
  }
}

void TDataServer::FreeAllSessions() {
  std::lock_guard List(FSessionLock);
  while (!FSessions.empty()) {
    TServerSession* S = FSessions.back();
    // Removed before it is deleted, so the list does not hold a dangling pointer while the
    // destructor runs. No session locks are taken here, which is why the workers must have ended
    // first.
    FSessions.pop_back();
    delete S;
  }
  FSessionCount = FConnectedCount = 0;
}

bool TDataServer::GetSessionInfo(int Number, uint32_t& Handle, TDateTime& Created,
                                 TDateTime& LastActivity, std::string& UserName,
                                 std::string& ConnectAddress, bool& IsEncrypted,
                                 std::string& LastConnectAddress) {
  std::lock_guard List(FSessionLock);
  // Numbers run from 1 to the size of the list and follow its order, so a number can mean another
  // session once one has been removed. The outputs stay as they were when false is returned.
  if (Number < 1 || Number > static_cast<int>(FSessions.size())) return false;
  const TServerSession* S = FSessions[Number - 1];
  Handle = S->Handle();
  Created = S->CreatedTime();
  LastActivity = S->LastActivityTime();
  UserName = S->UserName();
  ConnectAddress = S->ConnectAddress();
  IsEncrypted = S->IsEncrypted();
  LastConnectAddress = S->LastConnectAddress();
  return true;
}

int TDataServer::GetSessionCount() {
  std::lock_guard List(FSessionLock);
  return FSessionCount;
}

int TDataServer::GetConnectedCount() {
  if (FMainStopped) return 0;
  std::lock_guard List(FSessionLock);
  return FConnectedCount;
}

int TDataServer::LoggedInConnectedCount() const {
  // Under the list lock, which guards both a session's user name and its attachment.
  return static_cast<int>(std::count_if(FSessions.begin(), FSessions.end(), [](const auto* S) {
    return S->HasThread() && !S->UserName().empty();
  }));
}

bool TDataServer::CanAcceptConnection() {
  // The answer can be out of date as soon as the lock is released. LoginSession therefore checks
  // the limit again under the lock with which it sets the user name.
  TConfigSettings S;
  std::vector<std::string> Allowed, Blocked;
  FConfiguration->GetSettings(S, Allowed, Blocked);
  std::lock_guard List(FSessionLock);
  return LoggedInConnectedCount() < S.MaxConnections;
}

// Admin sessions ------------------------------------------------------------------------------

TAdminSession* TDataServer::NewAdminSession(TBaseThread& Thread) {
  std::lock_guard List(FAdminLock);
  FAdminSessions.push_back(std::make_unique<TAdminSession>(*this));
  // The list owns the object through a unique_ptr, so this address stays valid when the list grows
  // or other sessions are erased.
  TAdminSession* S = FAdminSessions.back().get();
  S->SetUserName({});
  S->Attach(Thread);
  return S;
}

void TDataServer::LoginAdminSession(TAdminSession& Session, const std::string& UserName) {
  std::unique_lock List(FAdminLock, std::defer_lock);
  if (!LockListAndSession(List, Session, true)) return;
  Session.SetUserName(UserName);
  Session.Unlock();
}

bool TDataServer::ReconnectAdminSession(TBaseThread& Thread, uint32_t Handle) {
  return TakeOverSession<TAdminSession>(FAdminLock, FAdminSessions, Thread, Handle,
                                        [](TAdminSession&) {});
}

void TDataServer::DetachAdminSession(TAdminSession& Session) {
  std::unique_lock List(FAdminLock, std::defer_lock);
  if (!LockListAndSession(List, Session, true)) return;
  try {
    Session.Detach();
    Session.Unlock();
    // As on the main port, a session with a user stays for a reconnect and an anonymous one is
    // erased. The session is unlocked before that, and the list lock still held keeps others from
    // finding it in between.
    if (Session.UserName().empty())
      std::erase_if(FAdminSessions, [&](const auto& S) { return S.get() == &Session; });
  } catch (const std::exception& E) {
    LogServer(LogError, 5, std::string("Internal error removing admin session [") + E.what() + "]");
  }
}

void TDataServer::RemoveAdminSession(TAdminSession& Session) {
  std::unique_lock List(FAdminLock, std::defer_lock);
  if (!LockListAndSession(List, Session, true)) return;
  try {
    Session.SetUserName({});
    Session.Detach();
    Session.Unlock();
    // Erasing the pointer destroys the session, so the caller's reference ends here. The unlock
    // above comes first for that reason.
    std::erase_if(FAdminSessions, [&](const auto& S) { return S.get() == &Session; });
  } catch (const std::exception& E) {
    LogServer(LogError, 5, std::string("Internal error removing admin session [") + E.what() + "]");
  }
}

void TDataServer::FreeAllAdminSessions() {
  std::lock_guard List(FAdminLock);
  while (!FAdminSessions.empty()) FAdminSessions.pop_back();
}

int TDataServer::GetAdminSessionCount() {
  std::lock_guard List(FAdminLock);
  return static_cast<int>(FAdminSessions.size());
}

// Information --------------------------------------------------------------------------------

double TDataServer::GetUptime() {
  std::lock_guard Guard(FStartLock);
  // A stopped server answers -1, which cannot be confused with the 0 of one that has just started.
  if (FMainStopped) return -1;
  return static_cast<double>(ElapsedSeconds(FStartTime, EngineNow()));
}

void TDataServer::SetDeadSessionSweepPeriod(uint16_t Seconds) {
  std::lock_guard Guard(FTimerLock);
  if (!FDeadSessionTimer) return;
  // A zero interval stops the timer's worker: the sweep is off until a period is set again.
  FDeadSessionTimer->SetInterval(static_cast<uint32_t>(Seconds) * 1000u);
}

uint32_t TDataServer::DeadSessionSweepInterval() const {
  std::lock_guard Guard(FTimerLock);
  // A timer that is missing or has no running worker answers 0, the same value that turns the
  // sweep off.
  return FDeadSessionTimer && FDeadSessionTimer->HasThread() ? FDeadSessionTimer->Interval() : 0;
}

TDateTime TDataServer::GetUtcDateTime() {
  return CurrentUtcDateTime();
}

// Scheduled events ----------------------------------------------------------------------------

bool IsScheduledEventDue(const TConfigEvent& Event, TDateTime Now) {
  // A time is a count of days with the time of day as its fraction: 45000.75 is day 45000 at
  // 18:00, which MsOf gives as 64,800,000. A fraction that rounds up to a full day wraps to 0.
  const auto DayOf = [](TDateTime T) { return static_cast<int64_t>(std::floor(T)); };
  const auto MsOf = [](TDateTime T) {
    return static_cast<int64_t>(std::llround((T - std::floor(T)) * 86'400'000.0)) % 86'400'000;
  };
  const int64_t Today = DayOf(Now);
  // Both dates are inclusive and compared as whole days, so an event still runs on its end date.
  if (Today < DayOf(Event.StartDate) || Today > DayOf(Event.EndDate)) return false;
  // The start bound is compared exactly as the configuration dates a run, so a run that
  // starts on the bound is never dated to the day before.
  const auto TimeOf = [](TDateTime T) { return std::fabs(T - std::trunc(T)); };
  // The end bound is compared in milliseconds and is inclusive. Both bounds apply to the same day,
  // so a window has to lie within one day: no time is both after 22:00 and before 02:00.
  if (TimeOf(Now) < TimeOf(Event.StartTime) || MsOf(Now) > MsOf(Event.EndTime)) return false;
  int Year = 0, Month = 0, Day = 0;
  DecodeDate(static_cast<int32_t>(Today + kDateDelta), Year, Month, Day);
  switch (Event.RunKind) {
    case 0:
      // A single run: a LastRun of 0 means the event has not run yet, and any other value ends it
      // for good.
      return Event.LastRun == 0;
    case 1:
      return ElapsedHours(Event.LastRun, Now) >= Event.Interval;
    case 2:
      return ElapsedDays(Event.LastRun, Now) >= Event.Interval;
    case 3:
      // The interval and the weekday must both fit. DayOfWeek counts from 1 and the array from 0,
      // hence the subtraction.
      return ElapsedWeeks(Event.LastRun, Now) >= Event.Interval &&
             Event.WeekDays[DayOfWeek(Now) - 1];
    case 4: {
      // The range test comes first because Month is used as an index on the same line.
      if (Month < 1 || Month > 12 || !Event.Months[Month - 1]) return false;
      // Once a day at most: the window would otherwise start it again every minute.
      if (Event.LastRun != 0 && DayOf(Event.LastRun) == Today) return false;
      // A plain day of the month has to match exactly, so an event set for day 31 is skipped in a
      // month with 30 days.
      if (Event.MonthDay >= 1 && Event.MonthDay <= 31) return Event.MonthDay == Day;
      if (Event.MonthDay >= 32 && Event.MonthDay <= 36)
        return IsNthWeekdayOfMonth(Event.MonthDay, Event.OrdinalWeekDay, Now);
      return false;
    }
    default:
      return false;
  }
}

void TDataServer::CheckScheduledEvents() {
  {
    std::lock_guard Guard(FEventLock);
    for (auto It = FEventThreads.begin(); It != FEventThreads.end();) {
      // The flag is the last thing an event thread sets, so this join returns almost at once and a
      // running event does not hold up the check.
      if (It->second->load()) {
        It->first.join();
        It = FEventThreads.erase(It);
      } else {
        ++It;
      }
    }
  }
  std::vector<std::string> Names;
  FConfiguration->GetEventNames(Names);
  for (const std::string& Name : Names) {
    TConfigEvent Event;
    // An event may have been deleted since the names were read, and then GetEvent fails and it is
    // passed over. A running one is left alone, however long it takes.
    if (!FConfiguration->GetEvent(Name, Event) || Event.Running) continue;
    if (IsScheduledEventDue(Event, EngineNow())) StartScheduledEvent(Name);
  }
}

void TDataServer::StartScheduledEvent(const std::string& Name) {
  // Marked before the thread runs, so the next check cannot start it twice.
  if (!FConfiguration->SetEventRunning(Name, true)) return;
  // Shared by the thread and the list, so the flag exists for as long as either of them still
  // needs it.
  auto Done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard Guard(FEventLock);
  try {
    FEventThreads.emplace_back(std::thread([this, Name, Done] {
                                 LowerThreadPriority();
                                 RunScheduledEvent(Name);
                                 *Done = true;
                               }),
                               Done);
  } catch (const std::exception& E) {
    // The mark has to be taken back when no thread could be started; otherwise
    // CheckScheduledEvents would take the event for running and pass it over from then on.
    FConfiguration->SetEventRunning(Name, false);
    LogServer(LogError, 15, "Scheduled event " + Name + " error [" + E.what() + "]");
  }
}

void TDataServer::RunScheduledEvent(const std::string& Name) {
  LogServer(LogInformation, 15, "Scheduled event " + Name + " started");
  try {
    bool Completed = false;
    FEngine.DoServerScheduledEvent(Name, Completed);
    // Completion is recorded when the engine's routine reports it. An exception or a run that
    // stopped short leaves the event uncompleted and is logged as such.
    if (Completed) {
      FConfiguration->SetEventCompleted(Name);
      LogServer(LogInformation, 15, "Scheduled event " + Name + " completed");
    } else {
      LogServer(LogWarning, 15, "Scheduled event " + Name + " did not complete");
    }
  } catch (const std::exception& E) {
    LogServer(LogError, 15, "Scheduled event " + Name + " error [" + E.what() + "]");
  }
  // Reached after all three outcomes, because a mark left standing would keep the event from being
  // started again.
  FConfiguration->SetEventRunning(Name, false);
}

void TDataServer::WaitScheduledEvents() {
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> Threads;
  {
    std::lock_guard Guard(FEventLock);
    // The threads are moved out under the lock and joined without it, so FEventLock is not held
    // for the length of an event.
    Threads.swap(FEventThreads);
  }
  for (auto& T : Threads)
    if (T.first.joinable()) T.first.join();
}

// Factory ------------------------------------------------------------------------------------

std::unique_ptr<TEngineServer> CreateDataServer(const TServerSettings& Settings) {
  // The server is bound to the process's one engine and runs with default options.
  return std::make_unique<TDataServer>(GetEngine(), Settings);
}

// Registers the factory, so the engine can create a server without depending on this class. It has
// to be called before the engine is asked for one.
void InstallDataServer() {
  TDataEngine::SetServerFactory(&CreateDataServer);
}

}  // namespace peldan
