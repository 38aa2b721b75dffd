/*
 * Runs a connection as a loop that receives a frame, dispatches it by its request code, and sends
 * the reply. Serve takes the socket and ClientExecute drives the loop between BeginConnection and
 * EndConnection, which reset the worker so that it can take another client. Handlers build and
 * finish a reply in the shared reply buffer, and ProcessFrame sends it once the handler has
 * returned. A callback interrupts this path: it sets both buffers aside, exchanges frames with the
 * client in the middle of a request, then puts them back. A connect or reconnect has to come
 * first, because the session it attaches is what login and the later requests work on.
 */
#include "engine/server/ServerThread.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "engine/server/DataRequests.h"
#include "engine/server/DataServer.h"
#include "engine/server/ServerSession.h"
#include "engine/storage/DataDirectoryLocks.h"
#include "engine/storage/DataSession.h"
#include "engine/support/MemoryMeter.h"

namespace peldan {

namespace {

// Keeps the reply being built while a callback frame goes out in its place.
class TSavedReply {
 public:
  explicit TSavedReply(TBaseThread& Thread) : FThread(Thread) { FThread.SaveReply(); }
  // This also brings back the request buffer that WaitCallbackResponse set aside, so a callback
  // must read the client's answer out of Request() before this guard leaves scope.
  ~TSavedReply() { FThread.RestoreReply(); }

 private:
  TBaseThread& FThread;
};

// With Take false the pointer stays null and neither end touches the lock. ProcessRequest uses
// that for a nested request, which runs inside the request that is waiting for its callback.
class TSessionLockGuard {
 public:
  TSessionLockGuard(TBaseSession& Session, bool Take) : FSession(Take ? &Session : nullptr) {
    if (FSession) FSession->Lock();
  }
  ~TSessionLockGuard() {
    if (FSession) FSession->Unlock();
  }

 private:
  TBaseSession* FSession;
};

// Request buffers are given the server's shared memory bound, since the client decides how much
// they hold. Reply buffers pass none.
std::unique_ptr<TFrameBuffer> NewFrame(TDataEngine& Engine, uint32_t MaxFrameSize,
                                       TFrameMemoryBound* Bound = nullptr) {
  auto F = std::make_unique<TFrameBuffer>(Engine, Bound);
  F->MaxFrameSize = MaxFrameSize;
  return F;
}

// How often a waiting worker looks at its socket: each look is a system call, and lock waits
// ask before every try.
constexpr auto PeerCheckInterval = std::chrono::milliseconds(100);

// Cuts by bytes, not characters; text within the limit comes back unchanged.
std::string CutText(std::string Text, size_t Max = MaxShortStringLength) {
  if (Text.size() > Max) Text.resize(Max);
  return Text;
}

}  // namespace

// TBaseThread --------------------------------------------------------------------------------

TBaseThread::TBaseThread(TDataServer& Server)
    : FServer(Server),
      FRequest(NewFrame(Server.Engine(), Server.Settings().MaxFrameSize, &Server.FrameMemory())),
      FReply(NewFrame(Server.Engine(), Server.Settings().MaxFrameSize)) {}

TBaseThread::~TBaseThread() = default;

void TBaseThread::Serve(TSocketConnection Connection) {
  FLoggedIn = false;
  // The deadline is fixed once for the whole connection, so frames sent before the login do not
  // extend it.
  FLoginDeadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(FServer.LoginTimeoutMs());
  {
    std::lock_guard Guard(FConnectionLock);
    FConnection = std::move(Connection);
    FConnected = FConnection.Valid();
  }
  // Counted after FConnected is set: whoever sees the new count together with Connected() false
  // knows that the connection has ended, not that it is yet to start.
  ++FServeCount;
  TMemoryMeter::SetThreadBound(FServer.PreparedMemory());
  {
    // A request waiting for a lock gives up when the server stops or nobody waits for its
    // answer, instead of holding the stop and the session for every try.
    TLockWaitAbort Abort([this] { return LockWaitAbandoned(); });
    // The zero time makes the first lock wait look at the socket at once instead of keeping the
    // previous connection's schedule.
    FNextPeerCheck = {};
    ClientExecute();
  }
  // The socket is closed under the same lock as CloseConnection takes, so a shutdown from another
  // thread cannot overlap the close.
  std::lock_guard Guard(FConnectionLock);
  FConnected = false;
  FConnection.Close();
}

void TBaseThread::ClientExecute() {
  try {
    // Nothing has begun yet, so there is nothing for EndConnection to undo.
    if (Terminated() || !Connected()) return;
    BeginConnection();
    while (!Terminated() && Connected()) {
      TReceiveOutcome Outcome;
      try {
        Outcome = ReceiveRequestFrame(FServer.ConnectionTimeoutMs());
      } catch (const std::exception& E) {
        Log(LogError, 0, std::string("Internal error receiving request [") + E.what() + "]");
        CloseConnection();
        break;
      }
      // A timeout or a failed receive ends the connection; the loop does not try to find the start
      // of another frame.
      if (Outcome != ReceiveComplete) {
        CloseConnection();
        break;
      }
      try {
        ProcessFrame();
      } catch (const std::exception& E) {
        // The first entry is left out for the error codes LogEngineError ignores, while the second
        // is written regardless. Closing the connection ends the loop, and EndConnection still
        // runs.
        LogEngineError(std::current_exception(), nullptr);
        Log(LogError, 0, std::string("Internal error processing request [") + E.what() + "]");
        CloseConnection();
      }
    }
    EndConnection();
  } catch (const std::exception& E) {
    Log(LogError, 0, std::string("Internal error [") + E.what() + "]");
  }
}

void TBaseThread::BeginConnection() {
  // The first exchange goes in the clear, because it is the one in which the client says whether
  // its connection is encrypted.
  FPlainExchange = true;
  FSession = nullptr;
  FCloseAfterReply = false;
  FClientAddress = CutText(FConnection.PeerAddress());
  FClientIdentity.clear();
  FClientToken = 0;
  FClientVersion = 0;
  FIsEncrypted = false;
  // The connection works on its own copy, which EndConnection can wipe without touching the
  // server's.
  FCipher = FServer.CipherContext();
  FClientLevel = 0;
  FCurrentCode = 0;
}

void TBaseThread::EndConnection() {
  // Overwritten before clear(), which would drop the elements but leave their bytes in memory.
  std::fill(FCipher.begin(), FCipher.end(), 0);
  FCipher.clear();
  ResetBuffers();
  // Does nothing unless a callback's saved buffers are still waiting to be put back.
  RestoreReply();
  FPlainExchange = true;
  FCloseAfterReply = false;
}

void TBaseThread::ProcessRequest(uint16_t, bool) {
  // A port without requests of its own answers every one as unknown; a ping gets no reply.
  if (FCurrentCode != REQUEST_PING) SendInvalidRequest();
}

void TBaseThread::CloseConnection() {
  std::lock_guard Guard(FConnectionLock);
  FConnected = false;
  // Shutdown and not Close, as the worker may still be using the socket; Serve closes it once the
  // loop is done. The cleared flag is what ends the receive loops.
  FConnection.Shutdown();
}

// Between two looks at the socket the peer counts as present. If a look happens at 0 ms, calls at
// 40 and 90 ms return false without a system call, and the call at 100 ms looks again.
bool TBaseThread::LockWaitAbandoned() {
  if (Terminated() || !Connected()) return true;
  const auto Now = std::chrono::steady_clock::now();
  if (Now < FNextPeerCheck) return false;
  FNextPeerCheck = Now + PeerCheckInterval;
  return FConnection.PeerClosed();
}

// Empty both without a session and with one that has not logged in, so log entries can be written
// at either stage.
std::string TBaseThread::GetUserName() const {
  return FSession ? FSession->UserName() : std::string();
}

TReceiveOutcome TBaseThread::ReceiveRequestFrame(int TimeoutMs) {
  // Until a user has logged in, no frame may be large: nothing big is allocated for a stranger.
  const bool LoggedIn = FSession && !FSession->UserName().empty();
  if (LoggedIn) FLoggedIn = true;
  if (!LoggedIn) {
    // A connection that does not log in in time goes, whatever it sends meanwhile.
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          FLoginDeadline - std::chrono::steady_clock::now())
                          .count();
    if (Left <= 0) return ReceiveTimeout;
    // The wait is the shorter of the two limits: with a connection timeout of 60000 ms and 5000 ms
    // left to log in, it is 5000 ms.
    TimeoutMs = static_cast<int>(std::min<long long>(TimeoutMs, Left));
  }
  FRequest->MaxFrameSize =
      LoggedIn ? FServer.Settings().MaxFrameSize
               : std::min(FServer.Settings().MaxLoginFrameSize, FServer.Settings().MaxFrameSize);
  TReceiveOptions Options;
  Options.TimeoutMs = TimeoutMs;
  Options.Cipher = FrameCipher();
  Options.Stopping = [this] { return Terminated(); };
  const TReceiveOutcome Outcome = ReceiveFrame(FConnection, *FRequest, Options);
  // Replies are finished with the level of the latest complete frame; a failed receive leaves the
  // earlier level in place.
  if (Outcome == ReceiveComplete) FClientLevel = FRequest->PeerLevel();
  return Outcome;
}

void TBaseThread::ProcessFrame() {
  FCurrentCode = FRequest->Code();
  const uint16_t Code = FCurrentCode;
  ProcessRequest(Code, false);
  // Set before the reply goes out, so the listener counts this worker as logged in by the time the
  // client learns of it.
  if (FSession && !FSession->UserName().empty()) FLoggedIn = true;
  if (!Terminated() && Connected() && Code != REQUEST_PING) {
    // A refusal is sent before the connection closes, so that the client learns the reason.
    if (!SendReply() || FCloseAfterReply) CloseConnection();
    // Only an accepted connect or reconnect ends the plain exchange: a stray request before it
    // must not leave the connect reply enciphered where the client cannot read it.
    if (FSession) FPlainExchange = false;
  }
  ResetBuffers();
}

// Has to run before SendReply. The connect reply is finished while FPlainExchange is still true
// and so gets no cipher, even on an encrypted connection.
void TBaseThread::FinishReply() {
  FReply->Finish(FClientLevel, FClientVersion, FrameCipher());
}

bool TBaseThread::SendReply() {
  return SendFrame(FConnection, *FReply, FServer.ConnectionTimeoutMs());
}

// Builds the frame but does not send it: that is left to ProcessFrame, or to WaitCallbackResponse
// for a nested request.
void TBaseThread::SendInvalidRequest() {
  BeginInvalidRequestReply(*FReply, FClientVersion);
  FinishReply();
}

// The client is told of the error even when its code is one that LogEngineError keeps out of the
// log.
void TBaseThread::SendErrorReply(std::exception_ptr Error) {
  LogEngineError(Error, nullptr);
  BeginErrorReply(*FReply, Error, FClientVersion);
  FinishReply();
}

void TBaseThread::LogEngineError(std::exception_ptr Error, const std::string* Additional) {
  std::string Message;
  // Rethrowing is how the stored exception's type is found, so Error must not be null. An
  // exception of an unknown type is logged with an empty message.
  try {
    std::rethrow_exception(Error);
  } catch (const EPELDANEngineError& E) {
    // Expected outcomes of ordinary work, not faults of the server.
    switch (E.ErrorCode) {
      case 9729:
      case 8708:
      case 8709:
      case 8710:
        return;
    }
    Message = E.what();
  } catch (const std::exception& E) {
    Message = E.what();
  } catch (...) {
  }
  std::string Text = "Engine error [" + Message + "]";
  if (Additional) Text += " Additional info [" + *Additional + "]";
  Log(LogError, 0, Text);
}

void TBaseThread::Log(TLogEventType Type, uint8_t Category, const std::string& Message) {
  FServer.LogEvent(Type, Category, FSession, ThreadID(), FCurrentCode, GetUserName(), FIsEncrypted,
                   FClientAddress, FClientVersion, PeldanEngineVersion, Message, EngineNow());
}

// A pointer that is set is not enough, since the server can remove a session. On false the
// invalid-request reply is already built and the caller just returns.
bool TBaseThread::CheckSession() {
  if (FSession && TSafeObject::IsValid(FSession)) return true;
  SendInvalidRequest();
  return false;
}

// Reads the session without testing it, so CheckSession must have passed first.
bool TBaseThread::CheckLoggedIn() {
  if (!FSession->UserName().empty()) return true;
  SendInvalidRequest();
  return false;
}

// There is one slot, so a saved reply must be restored before another is saved.
void TBaseThread::SaveReply() {
  FSavedReply = std::move(FReply);
  FReply = NewFrame(FServer.Engine(), FServer.Settings().MaxFrameSize);
}

// Each pointer is empty once moved back, so a repeated call changes nothing. The frames themselves
// stay at the same address, which keeps a handler's reference to its request valid across a
// callback.
void TBaseThread::RestoreReply() {
  if (FSavedReply) FReply = std::move(FSavedReply);
  if (FSavedRequest) FRequest = std::move(FSavedRequest);
}

TReceiveOutcome TBaseThread::WaitCallbackResponse(bool AllowAddPassword) {
  // The request being served keeps its buffer until RestoreReply; the wait reads into another.
  if (!FSavedRequest) {
    FSavedRequest = std::move(FRequest);
    FRequest = NewFrame(FServer.Engine(), FSavedRequest->MaxFrameSize, &FServer.FrameMemory());
  }
  // Log entries carry the current code, so it is switched for a nested request and then put back
  // to that of the request being served.
  const uint16_t OuterCode = FCurrentCode;
  TReceiveOutcome Outcome = ReceiveFailure;
  while (!Terminated() && Connected()) {
    Outcome = ReceiveRequestFrame(FServer.ConnectionTimeoutMs());
    if (Outcome != ReceiveComplete) break;
    const uint16_t Code = FRequest->Code();
    if (Code == REQUEST_CALLBACKRESPONSE) break;
    // Without this, a loop that ends after a ping because the connection closed would return
    // ReceiveComplete, and the caller would read the ping as the answer.
    Outcome = ReceiveFailure;
    if (Code == REQUEST_PING) continue;
    // Anything else could free or change what the waiting operation is using.
    FCurrentCode = Code;
    if (Code == REQUEST_ADDPASSWORD && AllowAddPassword)
      ProcessRequest(Code, true);
    else
      SendInvalidRequest();
    FCurrentCode = OuterCode;
    // A nested request does not pass through ProcessFrame, so its reply is sent here, after which
    // the wait goes on.
    if (!SendReply()) CloseConnection();
  }
  return Outcome;
}

void TBaseThread::ResetBuffers() {
  FRequest->Reset();
  FReply->Reset();
}

// TServerThread ------------------------------------------------------------------------------

TServerSession* TServerThread::ServerSession() const {
  // Null when there is no session, and also when the attached one is of another type.
  return dynamic_cast<TServerSession*>(Session());
}

void TServerThread::EndConnection() {
  // Cleared so that the closing entry does not name the last request served.
  SetCurrentCode(0);
  Log(LogInformation, 5, "Connection closed");
  TServerSession* S = ServerSession();
  // Released while the session is still attached, because the user name comes from it. The flag
  // keeps a release from happening twice or without a matching acquire.
  if (S && FHoldsUserConnection) Server().Configuration().ReleaseUserConnection(S->UserName());
  FHoldsUserConnection = false;
  // The session is detached, not removed, so its client can still reconnect to it.
  if (S) Server().DetachSession(*S);
  TBaseThread::EndConnection();
}

void TServerThread::ProcessRequest(uint16_t Code, bool Nested) {
  try {
    // These codes come before the session check: connecting and reconnecting bring the session, a
    // ping needs none, and a logout is answered even without one. Logout also has to stay outside
    // the lock guard below, whose destructor would otherwise unlock a session already removed.
    switch (Code) {
      case REQUEST_CONNECTPARAMS:
        HandleConnectParams();
        return;
      case REQUEST_PING:
        return;
      case REQUEST_RECONNECT:
        HandleReconnect();
        return;
      case REQUEST_LOGOUT:
        HandleLogout();
        return;
    }
    if (!CheckSession()) return;
    // The guard lives inside the try block, so an exception releases the session's lock before the
    // error reply is built.
    TSessionLockGuard Guard(*Session(), !Nested);
    if (Code == REQUEST_LOGIN) {
      HandleLogin();
      return;
    }
    if (!CheckLoggedIn()) return;
    if (Code == REQUEST_SESSIONPARAMS) {
      HandleSessionParams();
    } else if (Code == REQUEST_GETSERVERNAME) {
      // The data port names the server; the admin port answers with its description.
      BeginReply(0);
      Reply().AppendText(Server().ServerName());
      FinishReply();
    } else {
      ProcessDataRequest(Code);
    }
  } catch (...) {
    SendErrorReply(std::current_exception());
  }
}

void TServerThread::ProcessDataRequest(uint16_t Code) {
  if (!DispatchDataRequest(*this, Code)) SendInvalidRequest();
}

void TServerThread::HandleConnectParams() {
  TFrameBuffer& R = Request();
  FClientVersion = R.ReadVersion();
  FIsEncrypted = R.ReadBool();
  FClientIdentity = R.ReadText();
  FClientToken = R.ReadU32();
  // A second session on one connection would leave the first attached to nothing.
  if (Session()) {
    SendInvalidRequest();
    return;
  }
  uint16_t Result = 0;
  // Integer division keeps the leading part of the version: 40000 to 49999 give 4 and pass, while
  // 39999 gives 3 and 50000 gives 5.
  if (FClientVersion / 10000 != 4) {
    Result = PELDAN_REMOTEVERSION;
    Log(LogWarning, 17, "Connection rejected, incorrect client version");
  } else if (Server().Settings().EncryptedOnly && !FIsEncrypted) {
    Result = PELDAN_REMOTEENCRYPTREQ;
    Log(LogWarning, 16, "Connection rejected, encrypted connection required");
  } else if (!Server().CanAcceptConnection()) {
    Result = PELDAN_REMOTEMAXCONNECT;
    Log(LogWarning, 11, "Connection rejected, max connections reached");
  } else if (!Server().Configuration().IsAddressAllowed(ClientAddress())) {
    Result = PELDAN_REMOTEADDRESSBLOCK;
    Log(LogWarning, 10, "Connection rejected, address is blocked");
  }
  if (Result) {
    BeginReply(Result);
    FinishReply();
    SetCloseAfterReply();
    return;
  }
  // This must leave the session attached to this worker: ProcessFrame takes an attached session as
  // the sign that the plain exchange is over.
  TServerSession* S = Server().NewSession(*this);
  Log(LogInformation, 3, "Connection accepted");
  BeginReply(0);
  // The client presents this handle when it reconnects.
  Reply().AppendHandle(S->Handle());
  Reply().AppendVersion(PeldanEngineVersion);
  // Sent only to clients that know the field; an older one would take its bytes for the start of
  // the text that follows.
  if (FClientVersion >= VersionConnectReplyExtra) Reply().AppendU32(ConnectReplyExtraValue);
  Reply().AppendText(ServerEditionText);
  FinishReply();
}

void TServerThread::HandleReconnect() {
  TFrameBuffer& R = Request();
  FClientVersion = R.ReadVersion();
  const uint32_t Handle = R.ReadHandle();
  FIsEncrypted = R.ReadBool();
  FClientIdentity = R.ReadText();
  FClientToken = R.ReadU32();
  if (Session()) {
    SendInvalidRequest();
    return;
  }
  uint16_t Result = 0;
  if (Server().Settings().EncryptedOnly && !FIsEncrypted) {
    Result = PELDAN_REMOTEENCRYPTREQ;
    Log(LogWarning, 16, "Re-connection rejected, encrypted connection required");
  } else if (!Server().CanAcceptConnection()) {
    Result = PELDAN_REMOTEMAXCONNECT;
    Log(LogWarning, 11, "Re-connection rejected, max connections reached");
  } else if (!Server().Configuration().IsAddressAllowed(ClientAddress())) {
    Result = PELDAN_REMOTEADDRESSBLOCK;
    Log(LogWarning, 10, "Re-connection rejected, address is blocked");
  } else if (!Server().ReconnectSession(*this, Handle)) {
    Result = PELDAN_REMOTECONNECT;
    Log(LogWarning, 9, "Re-connection rejected, session not found");
  } else {
    const std::string User = GetUserName();
    if (!User.empty()) {
      // The session kept its login, but EndConnection gave up the user's connection, so it has to
      // be acquired again. If that fails, the session is already attached; closing after the reply
      // leads to EndConnection, which detaches it and, with the flag still false, releases
      // nothing.
      if (Server().Configuration().AcquireUserConnection(User)) {
        FHoldsUserConnection = true;
      } else {
        Result = PELDAN_REMOTEMAXCONNECT;
        Log(LogWarning, 11, "Connection rejected, max user connections reached");
      }
    }
  }
  BeginReply(Result);
  FinishReply();
  if (Result) {
    SetCloseAfterReply();
    return;
  }
  Log(LogInformation, 4, "Re-connection accepted");
}

// The clear block holds a length byte and the user name, then a length byte and the password, then
// padding. For "bob" and "secret", byte 0 is 3, bytes 1 to 3 are the name, byte 4 is 6 and bytes 5
// to 10 are the password: 11 bytes, sent as 16. A malformed block leaves both outputs unchanged.
bool TBaseThread::ReadLoginBlock(std::string& User, std::string& Password) {
  TFrameBuffer& R = Request();
  const uint32_t Length = R.ReadU32();
  std::vector<uint8_t> Block = R.ReadBytes();
  // Checked before deciphering, which works on whole units of 8 bytes. A length above zero also
  // guarantees that the first length byte exists.
  bool WellFormed = Length == Block.size() && Length > 0 && Length % 8 == 0;
  if (WellFormed) {
    // Takes Cipher() and not FrameCipher(), so the login block is deciphered even on a connection
    // whose frames are plain.
    Server().Engine().DecryptBuffer(Cipher(), Block.data(), Length);
    const size_t UserLength = Block[0];
    // Strictly less, because the password's length byte has to lie inside the block as well.
    WellFormed = 1 + UserLength < Block.size();
    if (WellFormed) {
      const size_t PasswordLength = Block[1 + UserLength];
      WellFormed = 2 + UserLength + PasswordLength <= Block.size();
      if (WellFormed) {
        User.assign(reinterpret_cast<const char*>(Block.data() + 1), UserLength);
        Password.assign(reinterpret_cast<const char*>(Block.data() + 2 + UserLength),
                        PasswordLength);
      }
    }
  }
  // The clear block holds the password: it goes before the buffer does.
  std::fill(Block.begin(), Block.end(), 0);
  return WellFormed;
}

void TServerThread::HandleLogin() {
  // One login per session: a second would take another user connection while the handles
  // opened under the first user keep that user's rights.
  if (!Session()->UserName().empty()) {
    SendInvalidRequest();
    return;
  }
  std::string User, Password;
  const bool WellFormed = ReadLoginBlock(User, Password);

  TConfigSettings Settings;
  std::vector<std::string> Allowed, Blocked;
  Server().Configuration().GetSettings(Settings, Allowed, Blocked);
  uint16_t Result = 0;
  // The first reason that applies is the one reported. While logins are denied no password is
  // checked, and a malformed block gets the same answer as a wrong password.
  if (Settings.LoginsDenied) {
    Result = PELDAN_REMOTENOLOGIN;
    Log(LogWarning, 13, "Login denied");
  } else if (!WellFormed || !Server().Configuration().CheckPassword(User, Password)) {
    Result = PELDAN_REMOTEINVLOGIN;
    Log(LogWarning, 12, "Invalid login");
  } else if (!Server().Configuration().AcquireUserConnection(User)) {
    Result = PELDAN_REMOTEMAXCONNECT;
    Log(LogWarning, 11, "Connection rejected, max user connections reached");
  } else if (!Server().LoginSession(*ServerSession(), User)) {
    // Connections count against MaxConnections once they log in; the check at connect alone
    // would let those that connected meanwhile log in past it.
    Server().Configuration().ReleaseUserConnection(User);
    Result = PELDAN_REMOTEMAXCONNECT;
    Log(LogWarning, 11, "Connection rejected, max connections reached");
  } else {
    FHoldsUserConnection = true;
    Log(LogInformation, 6, "Login");
  }
  // Wiped whatever the outcome, before the reply is built.
  std::fill(Password.begin(), Password.end(), '\0');
  // A refusal does not close the connection, so the client may try again until its login deadline.
  BeginReply(Result);
  FinishReply();
}

void TServerThread::HandleLogout() {
  // Logged first, while the session can still supply the user name.
  Log(LogInformation, 7, "Logout");
  TServerSession* S = ServerSession();
  if (S && TSafeObject::IsValid(S)) {
    // The name is read before RemoveSession, and the cleared flag stops EndConnection from
    // releasing the same connection again.
    if (FHoldsUserConnection) Server().Configuration().ReleaseUserConnection(S->UserName());
    FHoldsUserConnection = false;
    Server().RemoveSession(*S);
  }
  BeginReply(0);
  FinishReply();
}

void TServerThread::HandleSessionParams() {
  TFrameBuffer& R = Request();
  const bool ForceBufferFlush = R.ReadU8() != 0;
  const bool StrictChangeDetection = R.ReadU8() != 0;
  const uint8_t LockRetryCount = R.ReadU8();
  const uint16_t LockWaitTime = R.ReadU16();
  const uint8_t LockProtocol = R.ReadU8();
  const uint16_t ProgressSteps = R.ReadU16();
  // All fields are read before any is applied, so a frame that fails to read leaves the session's
  // settings unchanged.
  TDataSession& S = ServerSession()->Session();
  S.SetForceBufferFlush(ForceBufferFlush);
  S.SetStrictChangeDetection(StrictChangeDetection);
  S.SetLockRetryCount(LockRetryCount);
  S.SetLockWaitTime(LockWaitTime);
  // Zero selects pessimistic locking and any other value optimistic.
  S.SetLockProtocol(LockProtocol ? TLockProtocol::lpOptimistic : TLockProtocol::lpPessimistic);
  S.SetProgressSteps(ProgressSteps);
  BeginReply(0);
  FinishReply();
}

// The client may send passwords as nested requests during the wait; the byte in its final response
// is the result. A lost connection or an unreadable response counts as no.
bool TServerThread::PasswordCallback() {
  if (Terminated() || !Connected()) return false;
  TSavedReply Saved(*this);
  BeginReply(PELDAN_REMOTECALLBACK);
  Reply().AppendU16(CallbackPassword);
  FinishReply();
  if (!SendReply()) {
    CloseConnection();
    return false;
  }
  if (WaitCallbackResponse(true) != ReceiveComplete) return false;
  try {
    return Request().ReadU8() != 0;
  } catch (const EPELDANEngineError&) {
    return false;
  }
}

// Abort goes both ways: its current value is sent to the client and the answer replaces it. When
// no answer can be had it becomes true, so the operation does not run on for a client that is
// gone.
void TServerThread::ProcedureProgressCallback(const std::string& Status, uint16_t Percent,
                                              bool& Abort) {
  if (Terminated() || !Connected()) {
    Abort = true;
    return;
  }
  TSavedReply Saved(*this);
  BeginReply(PELDAN_REMOTECALLBACK);
  Reply().AppendU16(CallbackProcedureProgress);
  Reply().AppendText(Status);
  Reply().AppendU16(Percent);
  Reply().AppendBool(Abort);
  FinishReply();
  if (!SendReply()) {
    CloseConnection();
    Abort = true;
    return;
  }
  if (WaitCallbackResponse() != ReceiveComplete) {
    Abort = true;
    return;
  }
  try {
    Abort = Request().ReadU8() != 0;
  } catch (const EPELDANEngineError&) {
    Abort = true;
  }
}

void TServerThread::GetDatabaseDirectoryCallback(const std::string& Name, std::string& Folder) {
  TServerSession* S = ServerSession();
  if (!S) Server().Engine().RaiseError(PELDAN_REMOTENODB, {.Database = Name});
  if (Name == InMemoryFolderText) {
    // Each client process has its own in-memory tables: the key is what the server holds of
    // that process, so no client can name another's.
    // The client's text becomes one plain path part: nothing in it may reach another folder.
    const std::string Identity = S->ClientIdentity() + "#" + std::to_string(S->ClientToken());
    static const char Hex[] = "0123456789ABCDEF";
    Folder = "@";
    // Identity "PC 1" with token 7 gives "@PC%201#7". A percent sign is itself escaped, and the
    // token's digits follow the last '#', so different pairs cannot produce the same folder. Char
    // is unsigned because isalnum does not accept negative values and the shifts index Hex.
    for (const unsigned char Char : Identity) {
      if (std::isalnum(Char) || Char == '#' || Char == '-' || Char == '_') {
        Folder.push_back(static_cast<char>(Char));
      } else {
        Folder.push_back('%');
        Folder.push_back(Hex[Char >> 4]);
        Folder.push_back(Hex[Char & 15]);
      }
    }
    return;
  }
  if (!Server().Configuration().GetDatabaseDirectory(S->UserName(), Name, Folder))
    Server().Engine().RaiseError(PELDAN_REMOTENODB, {.Database = Name});
}

// The result is a bit mask with one bit per right. The in-memory folder grants them all, as it
// belongs to the client's own process.
uint32_t TServerThread::GetDatabaseRightsCallback(const std::string& Name) {
  if (Name == InMemoryFolderText) return AllDatabaseRights;
  return Server().Configuration().GetDatabaseRights(GetUserName(), Name);
}

void TServerThread::CheckDatabaseRightCallback(TSessionFolder& Folder, uint8_t Right) {
  if (Right <= 10) CheckDatabaseRight(GetUserName(), Folder.DatabaseName, Right);
}

// UserName only fills in the error message; the rights looked up are those of the session's
// current user.
void TServerThread::CheckDatabaseRight(const std::string& UserName, const std::string& DatabaseName,
                                       uint8_t Right) {
  if (Right > 10) return;
  // Right is a bit number: for 3 the mask is 8, so rights of 13 pass and rights of 5 raise the
  // error.
  if (!(GetDatabaseRightsCallback(DatabaseName) & (1u << Right)))
    Server().Engine().RaiseError(PELDAN_REMOTENOTAUTH,
                                 {.User = UserName, .Database = DatabaseName});
}

}  // namespace peldan
