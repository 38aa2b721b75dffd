#pragma once
// The client end of a remote session: the connection to the database server, login and logout,
// the session parameters, the request exchange with its timeout and callbacks, reconnection
// after a lost connection, progress, traces and the keep-alive ping. Requesters (databases,
// cursors, statements) build their frames in Request() and exchange them under the request lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/server/Frame.h"
#include "engine/server/Socket.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/DataSession.h"
#include "engine/support/BlobCopy.h"
#include "engine/support/ThreadTimer.h"

namespace peldan {

// Requests that change nothing on the server (positioning, reads, lists, information, ping):
// after a lost connection the session sends them again. Anything else may have been applied
// before the reply was lost, so the caller hears of the loss instead; that includes the reads
// that step on from where the server's cursor stands, as a second step would skip records.
bool IsRepeatableRequest(uint16_t Code);

// The computer's name followed by the decimal process id, as the server knows this client.
std::string ClientIdentity();
// 32 bits from the operating system's random source, drawn once per process: the server accepts
// a reconnection only with the token (and identity) of the first connection.
uint32_t ClientToken();

class TRemoteSession;

// What a server procedure returned: its definitions and one value record. A BLOB value's slot
// names its copy in Blobs by handle, as statement parameters do, for as long as the result lives.
struct TServerProcedureResult {
  uint16_t Count = 0;
  std::vector<TFieldDefinition> Definitions;
  std::vector<uint8_t> Record;
  std::vector<std::unique_ptr<TBlobCopy>> Blobs;
};

// Sends the keep-alive ping whenever the ping timer wakes it.
class TPingThread {
 public:
  explicit TPingThread(TRemoteSession& Session);
  // Terminates, wakes and waits for the thread.
  ~TPingThread();
  TPingThread(const TPingThread&) = delete;
  TPingThread& operator=(const TPingThread&) = delete;

  void Wake();
  // Ping threads alive in this process.
  static int LiveCount();

 private:
  void Execute();

  TRemoteSession& FSession;
  std::mutex FLock;
  std::condition_variable FWakeEvent;
  bool FSignalled = false;
  bool FTerminated = false;
  std::thread FThread;
};

class TRemoteSession : public TSessionRemote {
 public:
  explicit TRemoteSession(TDataSession& Session);
  ~TRemoteSession() override;
  TRemoteSession(const TRemoteSession&) = delete;
  TRemoteSession& operator=(const TRemoteSession&) = delete;

  TDataSession& Session() const { return FSession; }
  TDataEngine& Engine() const { return FSession.Engine(); }

  // Connection -------------------------------------------------------------------------------
  bool Connected() override { return FConnected.load(); }
  bool LoggedIn() const { return FLoggedIn.load(); }
  void Connect() override;
  // A new connection with the same settings that picks up the server session; nothing when
  // connected.
  void Reconnect();
  // Asks the reconnect callback first; EAbort when reconnection is declined.
  void TryReconnect();
  void Disconnect() override;
  void Login() override;
  void Logout() override;
  void SendSessionParams() override;
  // Reconnects a lost connection, asking first when Ask is set.
  void CheckConnection(bool Ask);

  uint32_t ServerHandle() const { return FServerHandle; }
  int64_t ServerVersion() const { return FServerVersion; }
  uint32_t ServerOption() const { return FServerOption; }
  // RemoteHost, else RemoteAddress.
  std::string ServerName() const;

  // Passwords live on the server.
  void AddPassword(const std::string& Text) override;
  void RemovePassword(const std::string& Text) override;
  void RemoveAllPasswords() override;
  // Opens the database on the server (KeepTablesOpen goes to servers that know it) and makes its
  // remote folder; closing sends the server the folder's handle.
  std::unique_ptr<TSessionFolder> OpenFolder(const std::string& Name, bool KeepTablesOpen) override;
  void CloseFolder(TSessionFolder& Folder) override;
  void Detach() override { FDetached = true; }

  // Runs a server procedure. The inputs go as a parameter block (a BLOB value names its copy by
  // handle, as statement parameters do); Result gets the procedure's outputs. Progress reaches
  // OnRemoteProcedureProgress; a handler that raises aborts the procedure and its exception is
  // raised once the server has answered.
  void CallServerProcedure(const std::string& Name, uint16_t Count,
                           const TFieldDefinition* Definitions, const uint8_t* Record,
                           uint32_t RecordSize, TServerProcedureResult& Result);

  // Request exchange ---------------------------------------------------------------------------
  // The request lock; leaving the outermost level cuts both buffers back to one step.
  void EnterRequest();
  void LeaveRequest();
  TFrameBuffer& Request() { return FRequest; }
  TFrameBuffer& Response() { return FResponse; }
  void BeginRequest(uint16_t Code) { FRequest.Begin(Code); }
  // Compresses at RemoteCompression and enciphers when the connection is.
  void FinishRequest();
  // Raises 11276 (and disconnects) when not all of the frame went out.
  void SendRequest();
  // Reads reply frames, answering the password and procedure-progress callbacks itself. Returns
  // NoCallback for a reply, or the kind of a callback the caller is to answer; the callback's
  // data are then the remaining parameters of Response().
  static constexpr uint16_t NoCallback = 0xFFFF;
  uint16_t ReceiveResponse();
  // Send and receive, with one reconnection: the same request goes again only when it never
  // fully went out or changes nothing; otherwise the loss raises 11276.
  uint16_t ExecuteRequest();
  // Raises the server's error when the reply's result is not 0.
  void CheckResponseError();
  // ExecuteRequest, then the callbacks the caller serves: Serve is handed each kind and returns
  // false to stop receiving (the reply is then the callback frame). A decline to wait raises
  // 11276 as ExecuteRequest does.
  void ExecuteWithCallbacks(const std::function<bool(uint16_t Kind)>& Serve);
  // Answers a callback with one parameter per byte.
  void AnswerCallback(std::initializer_list<uint8_t> Answer);
  [[noreturn]] void RaiseCommLost();

  // Keep-alive -------------------------------------------------------------------------------
  void PingChanged() override;
  void StartPing();
  void StopPing();
  // What the ping timer does on each tick: queues one ping unless one is pending.
  void PingTick();
  bool PingPending() const { return FPingPending.load(); }
  bool Pinging() const { return FPingThread != nullptr; }
  const TThreadTimer& PingTimer() const { return FPingTimer; }

 private:
  friend class TPingThread;

  TCryptoContext* FrameCipher();
  void FinishFrame(TFrameBuffer& Frame);
  void OpenSocket();
  // Sends Frame with progress and trace; false (and disconnected) when it did not all go out.
  bool TrySend(TFrameBuffer& Frame);
  TReceiveOutcome ReceiveResponseFrame();
  void Trace(uint8_t Kind, uint32_t StartTick, uint16_t Code = 0, uint32_t Size = 0);
  void RunPing();
  [[noreturn]] void RaiseCode(uint16_t Code, uint32_t OSError = 0);
  int TimeoutMs() const;

  TDataSession& FSession;
  std::unique_ptr<TSocketConnection> FSocket;
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FLoggedIn{false};
  bool FStopAsking = false;
  std::atomic<bool> FDetached{false};
  // Set while the first request of a connection and its reply are in flight: never enciphered.
  bool FPlainExchange = false;
  uint32_t FServerHandle = 0;
  int64_t FServerVersion = 0;
  uint32_t FServerOption = 0;
  TCryptoContext FCipher;
  bool FHaveCipher = false;
  TFrameBuffer FRequest;
  TFrameBuffer FResponse;
  // Reconnect and ping requests, so that the request being exchanged stays as it is.
  TFrameBuffer FControl;
  int FRequestDepth = 0;
  // Whether the last send put every byte on the wire.
  bool FLastSendComplete = false;
  uint32_t FRequestStartTick = 0;
  // What a procedure-progress handler raised; kept until the procedure's reply is in.
  std::exception_ptr FProgressFailure;

  TThreadTimer FPingTimer;
  std::unique_ptr<TPingThread> FPingThread;
  std::atomic<bool> FPingPending{false};
};

// Holds the request lock of a remote session for a scope.
class TRequestScope {
 public:
  explicit TRequestScope(TRemoteSession& Session) : FSession(Session) { FSession.EnterRequest(); }
  ~TRequestScope() { FSession.LeaveRequest(); }
  TRequestScope(const TRequestScope&) = delete;
  TRequestScope& operator=(const TRequestScope&) = delete;

 private:
  TRemoteSession& FSession;
};

// The remote session link of a session (nullptr when it has none of this kind).
TRemoteSession* GetRemoteSession(TDataSession& Session);

}  // namespace peldan
