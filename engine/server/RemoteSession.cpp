/*
 * Runs the client's half of a framed request protocol: a requester takes the request lock, builds
 * a frame, sends it, and reads replies while answering the callbacks the server interleaves.
 * Connect creates the server session and keeps its handle; when the socket is lost, Reconnect
 * presents that handle on a new socket, and ExecuteRequest decides whether the interrupted request
 * may go out again. The request lock, which is recursive, guards the socket and the shared
 * buffers, and the ping thread must win it before touching either. Connect must precede Login,
 * because Login needs the cipher made there, and a successful Login starts the ping.
 */
#include "engine/server/RemoteSession.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include "engine/server/RemoteFolder.h"
#include "engine/server/RequestCodes.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/Clock.h"
#include "engine/support/DateTime.h"
#include "engine/support/OS.h"

namespace peldan {

namespace {

// Raised in the TPingThread constructor and lowered in its destructor after the join, so a thread
// still finishing its last ping is counted.
std::atomic<int> GPingThreads{0};

uint32_t DrawToken() {
  uint32_t Value = 0;
  // A short read counts as failure like an error does, and the next source is tried, so a partly
  // filled value is not returned.
  if (getrandom(&Value, sizeof Value, 0) == static_cast<ssize_t>(sizeof Value)) return Value;
  std::ifstream Random("/dev/urandom", std::ios::binary);
  if (Random.read(reinterpret_cast<char*>(&Value), sizeof Value)) return Value;
  return std::random_device{}();
}

// Reports progress of Total bytes in steps of Step percent: (0, 0) first, then whenever the
// percentage has grown by a step, and (Total, 100) at the end.
class TProgressReporter {
 public:
  using TCallback = std::function<void(uint32_t NumBytes, uint16_t PercentDone)>;
  // The callback and the flag are kept by reference, so both must outlive the reporter. A step of
  // 0 is raised to 1; otherwise every chunk below 100 percent would be reported, even without
  // progress.
  TProgressReporter(const TCallback& Callback, uint16_t Step, const std::atomic<bool>& Pinging)
      : FCallback(Callback), FStep(std::max<uint16_t>(Step, 1)), FPinging(Pinging) {}

  // With a step of 10 and a Total of 1000, 95 bytes are 9 percent and stay silent; 250 bytes are
  // 25 percent and are reported, and the next report waits for 35. 100 percent is left to Finish,
  // so the end is not reported twice. A zero Total returns before the division.
  void Chunk(uint32_t Done, uint32_t Total) {
    if (!Active() || Total == 0) return;
    Start();
    // The product is formed in 64 bits because Done * 100 overflows 32 bits from about 43 million
    // bytes on.
    const auto Percent = static_cast<uint16_t>(uint64_t{Done} * 100 / Total);
    if (Percent < 100 && Percent >= FLast + FStep) {
      FLast = Percent;
      FCallback(Done, Percent);
    }
  }
  void Finish(uint32_t Total) {
    if (!Active()) return;
    Start();
    FCallback(Total, 100);
  }

 private:
  // Checked at every report, so progress falls silent as soon as a ping is pending, even in the
  // middle of a frame.
  bool Active() const { return FCallback && !FPinging.load(); }
  void Start() {
    if (FStarted) return;
    FStarted = true;
    FCallback(0, 0);
  }

  const TCallback& FCallback;
  uint16_t FStep;
  const std::atomic<bool>& FPinging;
  bool FStarted = false;
  uint16_t FLast = 0;
};

}  // namespace

// A code not listed here falls to false, so a newly added request is not sent twice until someone
// has decided that repeating it is harmless.
bool IsRepeatableRequest(uint16_t Code) {
  switch (Code) {
    case REQUEST_PING:
    case REQUEST_GETTABLENAMES:
    case REQUEST_SETINDEXNAME:
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND:
    case REQUEST_SETTORECNO:
    case REQUEST_SETTOCURSOR:
    case REQUEST_GETCURRECORD:
    case REQUEST_SETTOBOOKMARK:
    case REQUEST_FIND:
    case REQUEST_LOCATE:
    case REQUEST_SETRANGE:
    case REQUEST_RESETRANGE:
    case REQUEST_GETDATAHEADER:
    case REQUEST_TABLEEXISTS:
    case REQUEST_TABLESIZE:
    case REQUEST_GETBLOB:
    case REQUEST_GETBLOBSIZE:
    case REQUEST_GETUSERNAMES:
    case REQUEST_GETUSER:
    case REQUEST_GETDBNAMES:
    case REQUEST_GETPROCNAMES:
    case REQUEST_GETDB:
    case REQUEST_GETPROC:
    case REQUEST_GETDBUSERNAMES:
    case REQUEST_GETPROCUSERNAMES:
    case REQUEST_GETDBUSER:
    case REQUEST_GETPROCUSER:
    case REQUEST_GETEVENTNAMES:
    case REQUEST_GETEVENT:
    case REQUEST_GETCONFIG:
    case REQUEST_GETLOGCOUNT:
    case REQUEST_GETLOGRECORD:
    case REQUEST_GETSERVERNAME:
    case REQUEST_GETSERVERDESC:
    case REQUEST_GETUPTIME:
    case REQUEST_GETMEMORYUSAGE:
    case REQUEST_GETMAINPORT:
    case REQUEST_GETADMINPORT:
    case REQUEST_GETMAINADDRESS:
    case REQUEST_GETMAINTHREADCACHESIZE:
    case REQUEST_GETADMINADDRESS:
    case REQUEST_GETADMINTHREADCACHESIZE:
    case REQUEST_GETSESSIONS:
    case REQUEST_GETCONNECTEDSESSIONS:
    case REQUEST_GETSESSIONINFO:
    case REQUEST_GETDATETIME:
    case REQUEST_GETUTCDATETIME:
    case REQUEST_READFIRSTRECORDBLOCK:
    case REQUEST_READLASTRECORDBLOCK:
    case REQUEST_READABSOLUTERECORDBLOCK:
    case REQUEST_READBOOKMARKRECORDBLOCK:
    case REQUEST_REFRESHRECORDBLOCK:
      return true;
    default:
      return false;
  }
}

std::string ClientIdentity() {
  // On a machine named alpha, process 4120 yields alpha4120. Connect and Reconnect both send this
  // text, so it has to stay the same for the life of the process.
  return CutShortString(GetMachineName() + std::to_string(CurrentProcessId()));
}

uint32_t ClientToken() {
  // The language runs a static local's initialiser once even when several threads arrive together,
  // so concurrent sessions share one token.
  static const uint32_t Token = DrawToken();
  return Token;
}

TRemoteSession* GetRemoteSession(TDataSession& Session) {
  return dynamic_cast<TRemoteSession*>(Session.GetRemoteLink());
}

// Ping thread --------------------------------------------------------------------------------

TPingThread::TPingThread(TRemoteSession& Session) : FSession(Session) {
  ++GPingThreads;
  // Started in the constructor body, when the mutex, the condition variable and the flags that
  // Execute uses already exist.
  FThread = std::thread([this] { Execute(); });
}

TPingThread::~TPingThread() {
  {
    // Setting the flag under the lock closes the gap between the thread's test of its condition
    // and its falling asleep; a notification in that gap would otherwise be missed and the join
    // would hang.
    std::lock_guard Lock(FLock);
    FTerminated = true;
  }
  FWakeEvent.notify_all();
  if (FThread.joinable()) FThread.join();
  --GPingThreads;
}

void TPingThread::Wake() {
  {
    std::lock_guard Lock(FLock);
    // A flag rather than a count: several wakes before the thread gets to run result in one ping.
    FSignalled = true;
  }
  FWakeEvent.notify_all();
}

int TPingThread::LiveCount() {
  return GPingThreads.load();
}

void TPingThread::Execute() {
  for (;;) {
    {
      std::unique_lock Lock(FLock);
      FWakeEvent.wait(Lock, [this] { return FSignalled || FTerminated; });
      if (FTerminated) return;
      FSignalled = false;  // auto-reset
    }
    // The request lock may be held for a whole exchange; keep checking for the end meanwhile, so
    // that stopping the ping never waits on a thread that waits on the stopper.
    std::recursive_mutex& Request = FSession.Session().RequestLock();
    bool Locked = false;
    // If the thread is told to end while it polls, the loop leaves with Locked false, and both the
    // ping and the unlock are skipped.
    while (!(Locked = Request.try_lock())) {
      {
        std::lock_guard Lock(FLock);
        if (FTerminated) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (Locked) {
      FSession.RunPing();
      Request.unlock();
    }
    // Cleared whether or not a ping went out, because PingTick queues nothing while this is set.
    FSession.FPingPending = false;
  }
}

// Session --------------------------------------------------------------------------------------

TRemoteSession::TRemoteSession(TDataSession& Session)
    : FSession(Session),
      FRequest(Session.Engine()),
      FResponse(Session.Engine()),
      FControl(Session.Engine()) {}

// The ping has to stop before the connection closes, since RunPing opens a new connection when it
// finds none. Disconnect can throw because it calls the application's trace handler, and an
// exception leaving a destructor would end the process.
TRemoteSession::~TRemoteSession() {
  StopPing();
  try {
    Disconnect();
  } catch (...) {
    // Nothing to tell anyone any more.
  }
}

std::string TRemoteSession::ServerName() const {
  return FSession.RemoteHost.empty() ? FSession.RemoteAddress : FSession.RemoteHost;
}

int TRemoteSession::TimeoutMs() const {
  // The setting is in seconds and the socket calls take milliseconds: 180 becomes 180000.
  return int{FSession.RemoteTimeout} * 1000;
}

void TRemoteSession::RaiseCode(uint16_t Code, uint32_t OSError) {
  const std::string Server = ServerName();
  Engine().RaiseError(Code, TErrorArgs{.Server = Server, .OSError = OSError});
}

void TRemoteSession::RaiseCommLost() {
  RaiseCode(PELDAN_REMOTECOMMLOST);
}

TCryptoContext* TRemoteSession::FrameCipher() {
  // A null result means the frame travels in clear. Login does not depend on this choice, as it
  // enciphers the credentials itself with FCipher.
  return FSession.RemoteEncryption() && !FPlainExchange && FHaveCipher ? &FCipher : nullptr;
}

void TRemoteSession::Trace(uint8_t Kind, uint32_t StartTick, uint16_t Code, uint32_t Size) {
  if (!FSession.RemoteTrace || !FSession.OnRemoteTrace) return;
  TTraceRecord R;
  R.TraceTime = EngineNow();
  R.TraceKind = Kind;
  R.ElapsedTime = ElapsedTicks(StartTick, TickCount());
  R.IsEncrypted = FSession.RemoteEncryption() ? 1 : 0;
  R.CompressionLevel = FSession.RemoteCompression;
  R.HostName.Assign(FSession.RemoteHost);
  R.HostAddress.Assign(FSession.RemoteAddress);
  R.HostPort = static_cast<uint32_t>(FSession.RemotePort);
  R.HostService.Assign(FSession.RemoteService);
  R.UserName.Assign(FSession.RemoteUser);
  // The other kinds, such as connect and disconnect, leave the code, name and size fields as the
  // record was constructed.
  if (Kind == TraceRequest) {
    R.RequestCode = Code;
    R.RequestName.Assign(GetRequestName(Code));
    R.RequestSize = Size;
  } else if (Kind == TraceResponse) {
    R.ResponseCode = Code;
    R.ResponseName.Assign(EngineErrorName(Code));
    R.ResponseSize = Size;
  }
  FSession.OnRemoteTrace(R);
}

// Connection -----------------------------------------------------------------------------------

void TRemoteSession::OpenSocket() {
  // The socket stays local until it has connected, so a failed attempt leaves FSocket and
  // FConnected as they were.
  auto Socket = std::make_unique<TSocketConnection>();
  const std::string Host = ServerName();
  const std::string Service =
      FSession.RemoteService.empty() ? std::to_string(FSession.RemotePort) : FSession.RemoteService;
  if (!Socket->Connect(Host, Service, TimeoutMs())) {
    const auto Error = static_cast<uint32_t>(Socket->LastError());
    if (Error) SetLastOSErrorFromErrno(static_cast<int>(Error));
    RaiseCode(PELDAN_REMOTECONNECT, Error);
  }
  FSocket = std::move(Socket);
  FConnected = true;
}

void TRemoteSession::Connect() {
  if (Connected()) return;
  // A new connection forgets an earlier wish not to be asked about reconnecting.
  FStopAsking = false;
  const uint32_t Start = TickCount();
  FServerHandle = 0;
  TRequestScope Scope(*this);
  OpenSocket();
  Trace(TraceConnect, Start);
  // Made even when the connection is not encrypted, because Login enciphers the name and password
  // in either case.
  FCipher = MakeFrameCipher(Engine(), FSession.RemoteEncryptionPassword());
  FHaveCipher = true;

  FPlainExchange = true;
  try {
    BeginRequest(REQUEST_CONNECTPARAMS);
    FRequest.AppendVersion(PeldanEngineVersion);
    FRequest.AppendBool(FSession.RemoteEncryption());
    FRequest.AppendText(ClientIdentity());
    FRequest.AppendU32(ClientToken());
    FinishRequest();
    SendRequest();
    ReceiveResponse();
    FPlainExchange = false;
    // The code is copied out first, then the connection is dropped and the error raised. The
    // handler below calls Disconnect again, which finds nothing left to close.
    if (FResponse.Code() != 0) {
      const uint16_t Code = FResponse.Code();
      Disconnect();
      RaiseCode(Code);
    }
    FServerHandle = FResponse.ReadHandle();
    FServerVersion = FResponse.ReadVersion();
    // Servers older than VersionConnectReplyExtra do not send this value. Reading it regardless
    // would consume the start of the edition text that follows.
    FServerOption = FServerVersion >= VersionConnectReplyExtra ? FResponse.ReadU32() : 0;
    FResponse.ReadText();  // the server's edition
  } catch (...) {
    FPlainExchange = false;
    Disconnect();
    throw;
  }
}

void TRemoteSession::Reconnect() {
  if (Connected()) return;
  const uint32_t Start = TickCount();
  // When a requester already holds a scope, leaving this one does not bring the depth to 0, so its
  // request buffer survives the reconnection. The response buffer does not, as it receives the
  // reply to the reconnect request.
  TRequestScope Scope(*this);
  OpenSocket();
  Trace(TraceReconnect, Start);
  if (!FHaveCipher) {
    FCipher = MakeFrameCipher(Engine(), FSession.RemoteEncryptionPassword());
    FHaveCipher = true;
  }
  // The reconnect request goes in its own buffer: the request being exchanged stays intact.
  FPlainExchange = true;
  try {
    FControl.Begin(REQUEST_RECONNECT);
    FControl.AppendVersion(PeldanEngineVersion);
    FControl.AppendHandle(FServerHandle);
    FControl.AppendBool(FSession.RemoteEncryption());
    FControl.AppendText(ClientIdentity());
    FControl.AppendU32(ClientToken());
    FinishFrame(FControl);
    if (!TrySend(FControl)) RaiseCommLost();
    ReceiveResponse();
    FPlainExchange = false;
    FControl.Reset();
    if (FResponse.Code() != 0) {
      const uint16_t Code = FResponse.Code();
      Disconnect();
      RaiseCode(Code);
    }
  } catch (...) {
    // Left set, this flag would make FrameCipher return null and later frames on an encrypted
    // connection would go out in clear.
    FPlainExchange = false;
    FControl.Reset();
    Disconnect();
    throw;
  }
}

// Without a reconnect handler the answer counts as yes. The handler's StopAsking takes effect only
// together with a refusal: from then on each call throws EAbort without asking, until Connect
// clears the flag.
void TRemoteSession::TryReconnect() {
  if (FStopAsking) throw EAbort();
  bool Continue = true;
  if (FSession.OnRemoteReconnect) {
    bool StopAsking = FStopAsking;
    FSession.OnRemoteReconnect(Continue, StopAsking);
    if (!Continue) {
      FStopAsking = StopAsking;
      throw EAbort();
    }
    FStopAsking = false;
  }
  Reconnect();
}

void TRemoteSession::CheckConnection(bool Ask) {
  if (Connected()) return;
  // After Detach a lost connection is final, and the caller gets the loss instead of a
  // reconnection.
  if (FDetached) RaiseCommLost();
  if (Ask)
    TryReconnect();
  else
    Reconnect();
}

// Closes the socket but leaves the login flag, the server handle and the cipher alone, which is
// what lets Reconnect resume the same server session. Calling it without a connection is harmless.
void TRemoteSession::Disconnect() {
  std::lock_guard Lock(FSession.RequestLock());
  if (FConnected) {
    const uint32_t Start = TickCount();
    if (FSocket) FSocket->Close();
    // Cleared before the trace, so a handler that calls Disconnect again does not close or report
    // a second time.
    FConnected = false;
    Trace(TraceDisconnect, Start);
  }
  FSocket.reset();
}

void TRemoteSession::Login() {
  TRequestScope Scope(*this);
  int Failed = 0;
  for (;;) {
    // A missing name or password is asked for through the login handler. A rejection empties both,
    // so the next round asks again, and the third rejection ends the connection.
    if (FSession.RemoteUser.empty() || FSession.RemotePassword.empty()) {
      std::string User = FSession.RemoteUser;
      std::string Password = FSession.RemotePassword;
      const bool Continue = FSession.OnRemoteLogin && FSession.OnRemoteLogin(User, Password);
      if (!Continue) {
        Disconnect();
        Engine().RaiseError(PELDAN_REMOTEINVLOGIN,
                            TErrorArgs{.Server = ServerName(), .User = FSession.RemoteUser});
      }
      FSession.RemoteUser = CutShortString(User);
      FSession.RemotePassword = CutShortString(Password);
    }
    if (!Connected() || !FHaveCipher) RaiseCommLost();
    const std::string& User = FSession.RemoteUser;
    const std::string& Password = FSession.RemotePassword;
    // Length byte and characters of each, zero padded to whole cipher blocks, enciphered
    // whatever the connection's setting: the password never crosses the wire in clear.
    const uint32_t Size =
        RoundUpFrameLength(static_cast<uint32_t>(User.size() + Password.size() + 2));
    std::vector<uint8_t> Block(Size, 0);
    // For user ann and password secret the layout is 3 at index 0, ann at 1 to 3, 6 at index 4 and
    // secret at 5 to 10: 11 bytes before rounding up.
    Block[0] = static_cast<uint8_t>(User.size());
    std::memcpy(Block.data() + 1, User.data(), User.size());
    Block[1 + User.size()] = static_cast<uint8_t>(Password.size());
    std::memcpy(Block.data() + 2 + User.size(), Password.data(), Password.size());
    Engine().EncryptBuffer(FCipher, Block.data(), Size);
    BeginRequest(REQUEST_LOGIN);
    FRequest.AppendU32(Size);
    FRequest.AppendParam(Block.data(), Size);
    std::fill(Block.begin(), Block.end(), 0);
    FinishRequest();
    SendRequest();
    ReceiveResponse();
    const uint16_t Code = FResponse.Code();
    if (Code == 0) break;
    // Only a rejected login earns another try; any other code closes the connection and is raised
    // as it came.
    if (Code != PELDAN_REMOTEINVLOGIN) {
      Disconnect();
      RaiseCode(Code);
    }
    const std::string Rejected = FSession.RemoteUser;
    FSession.RemoteUser.clear();
    FSession.RemotePassword.clear();
    if (++Failed == 3) {
      Disconnect();
      Engine().RaiseError(PELDAN_REMOTEINVLOGIN,
                          TErrorArgs{.Server = ServerName(), .User = Rejected});
    }
  }
  FLoggedIn = true;
  StartPing();
}

void TRemoteSession::Logout() {
  try {
    if (FLoggedIn) {
      // Stopped before the goodbye, so that no ping can bring the connection back once the session
      // has been left.
      StopPing();
      TRequestScope Scope(*this);
      if (!Connected()) TryReconnect();
      FRequest.Begin(REQUEST_LOGOUT);
      FinishRequest();
      // One retry on a new connection. The reconnect request uses FControl, so FRequest still
      // holds the finished logout frame. No reply is awaited, and a second failure is ignored.
      if (!TrySend(FRequest)) {
        TryReconnect();
        TrySend(FRequest);
      }
    }
  } catch (...) {
    // Leaving never fails: the server ends the session when the connection goes.
  }
  FLoggedIn = false;
  try {
    Disconnect();
  } catch (...) {
  }
}

void TRemoteSession::SendSessionParams() {
  // The scope has to last until the reply has been examined, because leaving the outermost scope
  // resets the response buffer. The other simple requests below follow the same sequence.
  TRequestScope Scope(*this);
  CheckConnection(true);
  BeginRequest(REQUEST_SESSIONPARAMS);
  FRequest.AppendBool(FSession.ForceBufferFlush());
  FRequest.AppendBool(FSession.StrictChangeDetection());
  FRequest.AppendU8(FSession.LockRetryCount());
  FRequest.AppendU16(FSession.LockWaitTime());
  FRequest.AppendU8(static_cast<uint8_t>(FSession.LockProtocol()));
  FRequest.AppendU16(FSession.ProgressSteps());
  FinishRequest();
  ExecuteRequest();
  CheckResponseError();
}

// Passwords ------------------------------------------------------------------------------------

void TRemoteSession::AddPassword(const std::string& Text) {
  TRequestScope Scope(*this);
  CheckConnection(true);
  BeginRequest(REQUEST_ADDPASSWORD);
  FRequest.AppendText(Text);
  FinishRequest();
  ExecuteRequest();
  CheckResponseError();
}

void TRemoteSession::RemovePassword(const std::string& Text) {
  TRequestScope Scope(*this);
  CheckConnection(true);
  BeginRequest(REQUEST_DELPASSWORD);
  FRequest.AppendText(Text);
  FinishRequest();
  ExecuteRequest();
  CheckResponseError();
}

void TRemoteSession::RemoveAllPasswords() {
  TRequestScope Scope(*this);
  CheckConnection(true);
  BeginRequest(REQUEST_DELALLPASSWORDS);
  FinishRequest();
  ExecuteRequest();
  CheckResponseError();
}

std::unique_ptr<TSessionFolder> TRemoteSession::OpenFolder(const std::string& Name,
                                                           bool KeepTablesOpen) {
  TRequestScope Scope(*this);
  CheckConnection(true);
  BeginRequest(REQUEST_OPENDATADIR);
  FRequest.AppendText(Name);
  // The parameter is left out for servers older than VersionKeepTablesOpen, so KeepTablesOpen has
  // no effect there.
  if (FServerVersion >= VersionKeepTablesOpen) FRequest.AppendBool(KeepTablesOpen);
  FinishRequest();
  ExecuteRequest();
  CheckResponseError();
  const uint32_t Handle = FResponse.ReadHandle();
  const bool ReadOnly = FResponse.ReadBool();
  return std::make_unique<TDataDirectory>(&FSession, Name, Handle, ReadOnly,
                                          std::make_unique<TRemoteFolder>(*this));
}

void TRemoteSession::CloseFolder(TSessionFolder& Folder) {
  auto* Directory = dynamic_cast<TDataDirectory*>(&Folder);
  // A folder that is not a remote data directory has no handle on the server, so there is nothing
  // to send.
  if (!Directory || !Directory->IsRemote()) return;
  TRequestScope Scope(*this);
  CheckConnection(true);
  BeginRequest(REQUEST_CLOSEDATADIR);
  FRequest.AppendHandle(Directory->RemoteHandle);
  FinishRequest();
  ExecuteRequest();
  CheckResponseError();
}

// Request exchange -----------------------------------------------------------------------------

void TRemoteSession::EnterRequest() {
  FSession.RequestLock().lock();
  // Changed only while the lock is held, so a plain int is enough.
  ++FRequestDepth;
}

void TRemoteSession::LeaveRequest() {
  // With two nested scopes the inner exit goes from 2 to 1 and keeps both buffers for the outer
  // requester; the outer exit reaches 0 and resets them, still under the lock.
  if (--FRequestDepth == 0) {
    FRequest.Reset();
    FResponse.Reset();
  }
  FSession.RequestLock().unlock();
}

void TRemoteSession::FinishFrame(TFrameBuffer& Frame) {
  // Whether the frame is enciphered is settled here and not at sending, so FPlainExchange must
  // already have its right value when a frame is finished.
  Frame.Finish(FSession.RemoteCompression, FServerVersion, FrameCipher());
}

void TRemoteSession::FinishRequest() {
  FinishFrame(FRequest);
}

bool TRemoteSession::TrySend(TFrameBuffer& Frame) {
  const uint32_t Start = TickCount();
  const uint32_t Total = Frame.FrameLength();
  // Cleared before the first byte, so a failure at any point below reads as an incomplete send,
  // which ExecuteRequest may repeat.
  FLastSendComplete = false;
  // A frame shorter than MinFrameSize is treated like a failed send: nothing goes out and the
  // connection is dropped.
  bool Ok = FSocket && Connected() && Total >= MinFrameSize;
  TProgressReporter Progress(FSession.OnRemoteSendProgress, FSession.GetProgressStep(),
                             FPingPending);
  uint32_t Sent = 0;
  try {
    while (Ok && Sent < Total) {
      // A frame of FrameChunkSize + 10 bytes goes out in two sends, the second of 10 bytes. The
      // timeout applies to each send, not to the whole frame.
      const uint32_t Chunk = std::min(Total - Sent, FrameChunkSize);
      Ok = FSocket->Send(Frame.Data() + Sent, Chunk, TimeoutMs());
      if (Ok) {
        Sent += Chunk;
        Progress.Chunk(Sent, Total);
      }
    }
  } catch (...) {
    // A handler that gives up mid-frame leaves the server with half a frame.
    Disconnect();
    throw;
  }
  if (!Ok) {
    Disconnect();
    return false;
  }
  // Set before the final progress report and the trace, as either handler may throw although the
  // whole frame is already out.
  FLastSendComplete = true;
  Progress.Finish(Total);
  Trace(TraceRequest, Start, Frame.Code(), Total);
  FRequestStartTick = TickCount();
  return true;
}

void TRemoteSession::SendRequest() {
  if (!TrySend(FRequest)) RaiseCommLost();
}

TReceiveOutcome TRemoteSession::ReceiveResponseFrame() {
  if (!FSocket || !Connected()) return ReceiveFailure;
  const uint32_t Start = TickCount();
  TProgressReporter Progress(FSession.OnRemoteReceiveProgress, FSession.GetProgressStep(),
                             FPingPending);
  TReceiveOptions Options;
  Options.TimeoutMs = TimeoutMs();
  Options.Cipher = FrameCipher();
  Options.Progress = [&Progress](uint32_t Done, uint32_t Total) { Progress.Chunk(Done, Total); };
  TReceiveOutcome Outcome;
  try {
    Outcome = ReceiveFrame(*FSocket, FResponse, Options);
  } catch (...) {
    // The rest of the frame is still on its way: the connection cannot be used again.
    Disconnect();
    throw;
  }
  if (Outcome == ReceiveComplete) {
    Progress.Finish(FResponse.FrameLength());
    Trace(TraceResponse, Start, FResponse.Code(), FResponse.Header().TotalLength);
  }
  // A timeout or failure is passed on with the connection still open; ReceiveResponse decides
  // whether to wait on or disconnect.
  return Outcome;
}

void TRemoteSession::AnswerCallback(std::initializer_list<uint8_t> Answer) {
  // This overwrites the request that was being exchanged, so code that may need that request again
  // must have copied it before.
  BeginRequest(REQUEST_CALLBACKRESPONSE);
  for (uint8_t Byte : Answer) FRequest.AppendU8(Byte);
  FinishRequest();
  SendRequest();
}

void TRemoteSession::ExecuteWithCallbacks(const std::function<bool(uint16_t Kind)>& Serve) {
  uint16_t Kind = ExecuteRequest();
  while (Kind != NoCallback) {
    if (!Serve(Kind)) return;
    try {
      // ExecuteRequest turns EAbort into the communication error by itself, but this direct call
      // does not, hence the handler below.
      Kind = ReceiveResponse();
    } catch (const EAbort&) {
      RaiseCommLost();
    }
  }
}

uint16_t TRemoteSession::ReceiveResponse() {
  for (;;) {
    const TReceiveOutcome Outcome = ReceiveResponseFrame();
    if (Outcome == ReceiveTimeout) {
      if (!FSession.OnRemoteTimeout) {
        Disconnect();
        RaiseCommLost();
      }
      // Starts as false, so a handler that leaves it untouched gives the connection up. Staying
      // connected waits for another full timeout.
      bool StayConnected = false;
      FSession.OnRemoteTimeout(StayConnected);
      if (StayConnected) continue;
      Disconnect();
      throw EAbort();
    }
    if (Outcome != ReceiveComplete) {
      Disconnect();
      RaiseCommLost();
    }
    if (FResponse.Code() != PELDAN_REMOTECALLBACK) return NoCallback;
    // Reading the kind moves past the first parameter, so for a kind returned to the caller the
    // next read of the response yields that callback's own data.
    const uint16_t Kind = FResponse.ReadU16();
    if (Kind == CallbackPassword) {
      const bool Supplied = FSession.DoPassword();
      AnswerCallback({uint8_t(Supplied ? 1 : 0)});
    } else if (Kind == CallbackProcedureProgress) {
      const std::string Status = FResponse.ReadText();
      const uint16_t Percent = FResponse.ReadU16();
      // The server proposes the initial value, which is sent back unchanged when there is no
      // handler.
      bool Abort = FResponse.ReadU8() != 0;
      // The server waits for the answer: a handler that fails stops the procedure, and the
      // failure is the caller's once the reply is in.
      try {
        if (FSession.OnRemoteProcedureProgress)
          FSession.OnRemoteProcedureProgress(Status, Percent, Abort);
      } catch (...) {
        // Keeps the first failure; a handler that fails again on a later progress callback does
        // not replace it.
        if (!FProgressFailure) FProgressFailure = std::current_exception();
        Abort = true;
      }
      AnswerCallback({uint8_t(Abort ? 1 : 0)});
    } else {
      return Kind;
    }
  }
}

uint16_t TRemoteSession::ExecuteRequest() {
  const uint16_t Code = FRequest.Code();
  const bool Repeatable = IsRepeatableRequest(Code);
  // Callbacks answered on the way overwrite the request buffer.
  std::vector<uint8_t> Kept;
  // Copies the finished frame, so a repeat needs no rebuilding from the requester's parameters.
  if (Repeatable) Kept.assign(FRequest.Data(), FRequest.Data() + FRequest.FrameLength());
  try {
    try {
      SendRequest();
      return ReceiveResponse();
    } catch (const EAbort&) {
      throw;
    } catch (...) {
      // Only a lost connection is worth another attempt; anything else is the caller's.
      if (Connected()) throw;
      // A REQUEST_FIND whose reply is lost is sent again. A REQUEST_ADDPASSWORD that went out
      // whole is not, but one cut off halfway is. This must be worked out before reconnecting,
      // because the reconnect request passes through TrySend too and overwrites FLastSendComplete.
      const bool Resend = !FLastSendComplete || Repeatable;
      TryReconnect();
      // Raised after the reconnection, so the caller hears of the loss but its next request finds
      // a working connection.
      if (!Resend) RaiseCommLost();
      if (Repeatable) {
        std::memcpy(FRequest.Reserve(static_cast<uint32_t>(Kept.size())), Kept.data(), Kept.size());
        FRequest.SetCode(Code);
      }
      // This is the last attempt: a loss here goes to the caller without another reconnection.
      SendRequest();
      return ReceiveResponse();
    }
  } catch (const EAbort&) {
    // A refusal to reconnect or to keep waiting reaches requesters as the ordinary communication
    // error, so they need not handle EAbort from here.
    RaiseCommLost();
  }
}

void TRemoteSession::CheckResponseError() {
  peldan::CheckResponseError(FResponse, ServerName(), FServerVersion);
}

// Keep-alive -----------------------------------------------------------------------------------

void TRemoteSession::StartPing() {
  // Does nothing before login, with pinging switched off, or when the thread already exists, so
  // repeated calls do not create a second thread.
  if (!FLoggedIn || !FSession.RemotePing() || FPingThread) return;
  // Created before the timer is enabled, so the first tick finds a thread to wake.
  FPingThread = std::make_unique<TPingThread>(*this);
  FPingTimer.SetOnTimer([this](TThreadTimer*) { PingTick(); });
  FPingTimer.SetInterval(uint32_t{FSession.RemotePingInterval()} * 1000);
  FPingTimer.SetEnabled(true);
}

void TRemoteSession::StopPing() {
  // The timer first: once it is off no tick can reach the thread that goes next.
  FPingTimer.SetEnabled(false);
  // The destructor joins the thread. This can be done while holding the request lock, because the
  // thread polls for that lock and checks for termination between tries.
  FPingThread.reset();
  // A thread ended before serving its wake leaves the flag set. Without this line every tick after
  // a later StartPing would be dropped, and progress reports would stay silent.
  FPingPending = false;
}

void TRemoteSession::PingChanged() {
  // Stopping first even when pinging stays on lets the restart pick up a changed interval.
  StopPing();
  if (FSession.RemotePing()) StartPing();
}

void TRemoteSession::PingTick() {
  if (!FPingThread) return;
  // The exchange tests and sets in one step. If three ticks pass while a long request holds the
  // lock, the first queues a ping and the other two return here.
  if (FPingPending.exchange(true)) return;
  FPingThread->Wake();
}

// The caller must hold the request lock, as Execute does. The ping is built in FControl, which
// leaves the requesters' buffer alone, and no reply is read for it.
void TRemoteSession::RunPing() {
  try {
    if (!Connected()) Reconnect();
    FControl.Begin(REQUEST_PING);
    FinishFrame(FControl);
    if (!TrySend(FControl)) {
      // Reconnects directly instead of through TryReconnect, so the ping thread does not call the
      // application's reconnect handler.
      Reconnect();
      // The ping has to be built again because Reconnect used FControl for its own request and
      // then reset it.
      FControl.Begin(REQUEST_PING);
      FinishFrame(FControl);
      TrySend(FControl);
    }
  } catch (...) {
    // A failed ping shows up at the next request.
  }
  FControl.Reset();
}

}  // namespace peldan
