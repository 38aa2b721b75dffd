#pragma once
// The database server: a data listener and an admin listener, each with an accept thread and
// a bounded cache of idle workers; the session lists; the dead-session sweep; scheduled events;
// and the log, handed record by record to the engine's server-log hook.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/Configuration.h"
#include "engine/server/ServerSession.h"
#include "engine/server/ServerThread.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/MemoryMeter.h"
#include "engine/support/ThreadTimer.h"

namespace peldan {

inline constexpr std::string_view ServerEditionText = "PELDAN Standard";
inline constexpr uint32_t EventTimerInterval = 60'000;
// How long a list operation waits before it looks again at a session busy with a request.
inline constexpr int BusySessionRetryMs = 200;

#pragma pack(push, 1)
struct TLogRecord {
  double LogTime = 0;
  uint8_t EventType = 0;
  uint8_t Category = 0;
  uint8_t Message[256] = {};
  int64_t ServerVersion = 0;
  int64_t ClientVersion = 0;
  uint8_t ClientAddress[61] = {};
  uint8_t IsEncrypted = 0;
  uint8_t UserName[31] = {};
  uint16_t RequestCode = 0;
  uint8_t RequestName[31] = {};
  uint32_t ThreadID = 0;
  uint32_t SessionID = 0;
};
#pragma pack(pop)
static_assert(sizeof(TLogRecord) == 416);
static_assert(sizeof(TLogRecord) == sizeof(TLogRecordBytes));

// A short text field's content.
std::string LogRecordText(const uint8_t* Field);
TLogRecord LogRecordFromBytes(const TLogRecordBytes& Bytes);

// Test seams: without timers the sweep and the event check run only when called.
struct TDataServerOptions {
  bool StartTimers = true;
  // Overrides the configuration's ConnectionTimeout, in milliseconds, when not 0.
  int ConnectionTimeoutMs = 0;
  // Runs each accepted connection on a worker the factory makes (tests add request codes).
  std::function<std::unique_ptr<TServerThread>(TDataServer&)> MainThreadFactory;
  // Run by a worker that has taken a connection, before it serves it.
  std::function<void()> BeforeServe;
};

class TDataServer;

// One listening port with its accept thread and worker pool.
class TServerListener {
 public:
  using TFactory = std::function<std::unique_ptr<TBaseThread>()>;
  TServerListener(TDataServer& Server, bool Admin) : FServer(Server), FAdmin(Admin) {}
  ~TServerListener() { Stop(); }

  // Raises on a failure to bind. MaxOpen is asked at each accept, as limits may change. Of the
  // open connections at most MaxLogin have not logged in: a new one past that takes the place
  // of the one that has waited longest.
  void Start(const std::string& Address, int32_t Port, int32_t CacheSize,
             std::function<int()> MaxOpen, int MaxLogin, TFactory Factory);
  void Stop();
  bool Active() const { return FActive.load(); }
  uint16_t Port() const { return FPort.load(); }
  int OpenConnections();
  int WorkerCount();
  int IdleCount();
  // Each worker currently serving a connection.
  void ForEachBusyWorker(const std::function<void(TBaseThread&)>& Call);

 private:
  struct TWorker {
    std::unique_ptr<TBaseThread> Thread;
    std::thread Runner;
    TSocketConnection Pending;
    bool HasPending = false;
    bool Busy = false;
    bool Exited = false;
    // Its connection is being closed to make room for a new one.
    bool Closing = false;
    std::chrono::steady_clock::time_point Since{};
    // The thread's serve count when it took its connection: equal until it serves it.
    uint32_t ServesWhenTaken = 0;
  };
  // Under FLock: when MaxLogin connections wait to log in, closes the one that came first.
  void MakeRoomForLogin();
  void AcceptLoop();
  void WorkerLoop(TWorker* Worker);
  void Reap();

  TDataServer& FServer;
  bool FAdmin;
  std::atomic<bool> FActive{false};
  std::atomic<bool> FStopping{false};
  std::atomic<uint16_t> FPort{0};
  TSocketListener FListener;
  std::thread FAcceptThread;
  std::mutex FLock;
  std::condition_variable FWake;
  std::list<TWorker> FWorkers;
  int FCacheSize = 0;
  std::function<int()> FMaxOpen;
  int FMaxLogin = 1;
  int FOpen = 0;
  bool FOverLogged = false;
  TFactory FFactory;
};

class TDataServer : public TEngineServer {
 public:
  TDataServer(TDataEngine& Engine, const TServerSettings& Settings,
              TDataServerOptions Options = {});
  ~TDataServer() override;

  TDataEngine& Engine() const { return FEngine; }
  const TServerSettings& Settings() const { return FSettings; }
  const TDataServerOptions& Options() const { return FOptions; }
  TConfiguration& Configuration() { return *FConfiguration; }
  const std::string& ServerName() const { return FSettings.Name; }
  const std::string& ServerDescription() const { return FSettings.Description; }
  const TCryptoContext& CipherContext() const { return FCipher; }
  int ConnectionTimeoutMs() const;
  // How long a connection may take to log in.
  int LoginTimeoutMs() const;
  // What requests being received hold at once, over every worker.
  TFrameMemoryBound& FrameMemory() { return FFrameMemory; }
  // What prepared statements and filter trees hold at once, over every session; a worker's
  // statements and filters draw on it.
  const std::shared_ptr<TSharedMemoryBound>& PreparedMemory() const { return FPreparedMemory; }
  // The folders the server made at creation and that were missing before: a host that refuses
  // to start takes them away again.
  const std::vector<std::string>& MadeFolders() const { return FMadeFolders; }

  void StartMainServer() override;
  void StopMainServer();
  void StartAdminServer() override;
  void StopAdminServer();
  // The ports actually bound (port 0 picks a free one); 0 while stopped.
  uint16_t MainPort() const { return FMainListener.Port(); }
  uint16_t AdminPort() const { return FAdminListener.Port(); }
  TServerListener& MainListener() { return FMainListener; }
  TServerListener& AdminListener() { return FAdminListener; }

  void LogEvent(TLogEventType Type, uint8_t Category, const TBaseSession* Session,
                uint32_t ThreadID, uint16_t RequestCode, const std::string& UserName,
                bool IsEncrypted, const std::string& ClientAddress, int64_t ClientVersion,
                int64_t ServerVersion, const std::string& Message, TDateTime Time);
  // The same with a session handle in place of a session: a rejected reconnection logs the
  // handle its client sent.
  void LogEventForHandle(TLogEventType Type, uint8_t Category, uint32_t SessionID,
                         uint32_t ThreadID, uint16_t RequestCode, const std::string& UserName,
                         bool IsEncrypted, const std::string& ClientAddress, int64_t ClientVersion,
                         int64_t ServerVersion, const std::string& Message, TDateTime Time);
  // A server entry without a connection.
  void LogServer(TLogEventType Type, uint8_t Category, const std::string& Message);
  uint32_t GetLogCount();
  bool GetLogRecord(uint32_t Number, TLogRecord& Record);

  // Sessions.
  TServerSession* NewSession(TServerThread& Thread);
  // False, with nothing changed, when MaxConnections logged-in sessions are connected already.
  bool LoginSession(TServerSession& Session, const std::string& UserName);
  bool ReconnectSession(TServerThread& Thread, uint32_t Handle);
  void DetachSession(TServerSession& Session);
  void RemoveSession(TServerSession& Session);
  // The admin port's session requests, by handle; false when no session has it. Disconnecting
  // an attached session closes its connection and lets its worker detach it, so the worker
  // still releases the user connection it holds; a dead session is left as it is. Removing
  // does the same first, then logs the session out.
  bool DisconnectSessionHandle(uint32_t Handle);
  bool RemoveSessionHandle(uint32_t Handle);
  void RemoveDeadSessions();
  void FreeAllSessions();
  bool GetSessionInfo(int Number, uint32_t& Handle, TDateTime& Created, TDateTime& LastActivity,
                      std::string& UserName, std::string& ConnectAddress, bool& IsEncrypted,
                      std::string& LastConnectAddress);
  int GetSessionCount();
  int GetConnectedCount();
  // Whether fewer than MaxConnections logged-in sessions are connected: connections that have
  // not logged in are bounded by the listener instead.
  bool CanAcceptConnection();

  // Admin sessions.
  TAdminSession* NewAdminSession(TBaseThread& Thread);
  void LoginAdminSession(TAdminSession& Session, const std::string& UserName);
  bool ReconnectAdminSession(TBaseThread& Thread, uint32_t Handle);
  void DetachAdminSession(TAdminSession& Session);
  void RemoveAdminSession(TAdminSession& Session);
  void FreeAllAdminSessions();
  int GetAdminSessionCount();

  double GetUptime();
  TDateTime GetUtcDateTime();
  int64_t GetMemoryUsage() { return 0; }

  // Restarts the dead-session sweep with a new period; 0 stops it.
  void SetDeadSessionSweepPeriod(uint16_t Seconds);
  // The sweep's current interval in milliseconds; 0 when it does not run.
  uint32_t DeadSessionSweepInterval() const;

  // Scheduled events.
  void CheckScheduledEvents();
  void StartScheduledEvent(const std::string& Name);
  // Waits for the event threads started so far (tests, destruction).
  void WaitScheduledEvents();

 private:
  // Identity, token, cipher and (unless any address may) address match the session's last link.
  bool MayReconnect(const TBaseSession& S, const TBaseThread& Thread) const;
  // Attaches Thread to the session of Handle in List once no other worker carries it, and runs
  // OnAttach under both locks; false when there is no such session or Thread may not have it.
  template <class TSession, class TList, class TOnAttach>
  bool TakeOverSession(std::recursive_mutex& Lock, TList& List, TBaseThread& Thread,
                       uint32_t Handle, TOnAttach OnAttach);
  void RunScheduledEvent(const std::string& Name);
  // Takes the list lock and Session's lock (retrying while another worker holds it); false
  // when Session left the list meanwhile.
  bool LockListAndSession(std::unique_lock<std::recursive_mutex>& List, TBaseSession& Session,
                          bool Admin);
  void FreeSessionObject(TServerSession* Session);
  int LoggedInConnectedCount() const;
  // Under the list lock with Session locked by this thread; unlocks and frees it.
  void RemoveLockedSession(TServerSession& Session);
  // Closes the connection of the session with Handle and waits until its worker has detached
  // it. Returns the session, dead, with the list and the session locked; otherwise null with
  // the list unlocked, Seen telling whether the handle was in the list at first.
  TServerSession* LockDeadSession(std::unique_lock<std::recursive_mutex>& List, uint32_t Handle,
                                  bool& Seen);

  TDataEngine& FEngine;
  TServerSettings FSettings;
  TDataServerOptions FOptions;
  TCryptoContext FCipher;
  TFrameMemoryBound FFrameMemory;
  std::shared_ptr<TSharedMemoryBound> FPreparedMemory;
  std::vector<std::string> FMadeFolders;
  std::unique_ptr<TConfiguration> FConfiguration;

  bool FConfigLoaded = false;
  std::recursive_mutex FStartLock;
  std::atomic<bool> FMainStopped{true};
  TDateTime FStartTime = 0;

  std::recursive_mutex FSessionLock;
  std::vector<TServerSession*> FSessions;  // owned
  int FSessionCount = 0;
  int FConnectedCount = 0;
  std::recursive_mutex FAdminLock;
  std::vector<std::unique_ptr<TAdminSession>> FAdminSessions;
  std::mutex FLogLock;

  std::mutex FEventLock;
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> FEventThreads;

  TServerListener FMainListener{*this, false};
  TServerListener FAdminListener{*this, true};
  // Admin requests reset the sweep timer while the server may be going down.
  mutable std::mutex FTimerLock;
  std::unique_ptr<TThreadTimer> FDeadSessionTimer;
  std::unique_ptr<TThreadTimer> FEventTimer;
};

// Whether a scheduled event is due at Now (the running flag is the caller's to check).
bool IsScheduledEventDue(const TConfigEvent& Event, TDateTime Now);

// The engine's server factory: a TDataServer on the engine object of the process.
std::unique_ptr<TEngineServer> CreateDataServer(const TServerSettings& Settings);
void InstallDataServer();

}  // namespace peldan
