#pragma once
// The worker that serves one connection at a time: the request loop, the reply and error
// frames, callbacks to the client, and the data port's connection, login and session requests.
// A listener keeps a few idle workers and hands each new connection to one of them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "engine/server/Frame.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/Socket.h"

namespace peldan {

class TDataServer;
class TBaseSession;
class TServerSession;
class TSessionFolder;

enum TLogEventType : uint8_t { LogInformation = 0, LogWarning = 1, LogError = 2 };

class TBaseThread {
 public:
  explicit TBaseThread(TDataServer& Server);
  virtual ~TBaseThread();
  TBaseThread(const TBaseThread&) = delete;
  TBaseThread& operator=(const TBaseThread&) = delete;

  TDataServer& Server() const { return FServer; }

  // Serves one accepted connection until it ends; the worker then goes back to its pool.
  void Serve(TSocketConnection Connection);
  virtual void ClientExecute();
  virtual void BeginConnection();
  virtual void EndConnection();
  virtual void ProcessRequest(uint16_t Code, bool Nested);

  // Any thread may ask the worker to stop or to drop its connection.
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated.load(); }
  void CloseConnection();
  bool Connected() const { return FConnected.load(); }
  // Asked by this worker's lock waits: true once the server stops this worker or the client's
  // connection is closed or gone.
  bool LockWaitAbandoned();
  // Whether a user has logged in on this connection; its listener counts the others on their
  // own. One that logged out again stays counted so, and its login deadline closes it.
  bool LoggedIn() const { return FLoggedIn.load(); }
  // Connections this worker has begun to serve: its listener tells one taken but not yet
  // served from one served and ended.
  uint32_t ServeCount() const { return FServeCount.load(); }

  uint32_t ThreadID() const { return FThreadID.load(); }
  void SetThreadID(uint32_t ID) { FThreadID = ID; }

  TBaseSession* Session() const { return FSession; }
  void SetSession(TBaseSession* Session) { FSession = Session; }
  std::string GetUserName() const;

  const std::string& ClientAddress() const { return FClientAddress; }
  const std::string& ClientIdentity() const { return FClientIdentity; }
  uint32_t ClientToken() const { return FClientToken; }
  int64_t ClientVersion() const { return FClientVersion; }
  bool IsEncrypted() const { return FIsEncrypted; }

  // Frames.
  TReceiveOutcome ReceiveRequestFrame(int TimeoutMs);
  TFrameBuffer& Request() { return *FRequest; }
  TFrameBuffer& Reply() { return *FReply; }
  void BeginReply(uint16_t Code = 0) { FReply->Begin(Code); }
  void FinishReply();
  bool SendReply();
  void SendInvalidRequest();
  void SendErrorReply(std::exception_ptr Error);
  void LogEngineError(std::exception_ptr Error, const std::string* Additional);
  // A log entry carrying this connection's details and the request being served.
  void Log(TLogEventType Type, uint8_t Category, const std::string& Message);

  bool CheckSession();
  bool CheckLoggedIn();

  // Callbacks.
  void SaveReply();
  void RestoreReply();
  // Serves what a client may send while it answers a callback; AddPassword only while it is
  // asked for a password.
  TReceiveOutcome WaitCallbackResponse(bool AllowAddPassword = false);
  // Reads and deciphers a login request's block into its user name and password; false for a
  // block that does not hold both.
  bool ReadLoginBlock(std::string& User, std::string& Password);

 protected:
  void ProcessFrame();
  TCryptoContext* FrameCipher() { return FPlainExchange || !FIsEncrypted ? nullptr : &FCipher; }
  TCryptoContext& Cipher() { return FCipher; }
  void SetCloseAfterReply() { FCloseAfterReply = true; }
  uint16_t CurrentCode() const { return FCurrentCode; }
  void SetCurrentCode(uint16_t Code) { FCurrentCode = Code; }

  // Set from the first request of a connection.
  std::string FClientIdentity;
  uint32_t FClientToken = 0;
  int64_t FClientVersion = 0;
  bool FIsEncrypted = false;

 private:
  void ResetBuffers();

  TDataServer& FServer;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FLoggedIn{false};
  std::atomic<uint32_t> FServeCount{0};
  std::chrono::steady_clock::time_point FLoginDeadline{};
  // When a lock wait may next look whether the peer has gone.
  std::chrono::steady_clock::time_point FNextPeerCheck{};
  std::atomic<uint32_t> FThreadID{0};
  // Guards the socket against a close from another thread while its owner uses it.
  std::mutex FConnectionLock;
  TSocketConnection FConnection;
  TBaseSession* FSession = nullptr;
  bool FPlainExchange = true;
  bool FCloseAfterReply = false;
  std::string FClientAddress;
  TCryptoContext FCipher;
  uint8_t FClientLevel = 0;
  uint16_t FCurrentCode = 0;
  std::unique_ptr<TFrameBuffer> FRequest;
  std::unique_ptr<TFrameBuffer> FReply;
  std::unique_ptr<TFrameBuffer> FSavedReply;
  std::unique_ptr<TFrameBuffer> FSavedRequest;
};

class TServerThread : public TBaseThread {
 public:
  using TBaseThread::TBaseThread;

  void EndConnection() override;
  void ProcessRequest(uint16_t Code, bool Nested) override;

  TServerSession* ServerSession() const;

  void HandleConnectParams();
  void HandleReconnect();
  void HandleLogin();
  void HandleLogout();
  void HandleSessionParams();

  // The services the server puts on each internal session; they run in this worker.
  bool PasswordCallback();
  void ProcedureProgressCallback(const std::string& Status, uint16_t Percent, bool& Abort);
  void GetDatabaseDirectoryCallback(const std::string& Name, std::string& Folder);
  uint32_t GetDatabaseRightsCallback(const std::string& Name);
  void CheckDatabaseRightCallback(TSessionFolder& Folder, uint8_t Right);
  void CheckDatabaseRight(const std::string& UserName, const std::string& DatabaseName,
                          uint8_t Right);

 protected:
  // The data requests served by other parts of the server; here, the invalid-request reply.
  virtual void ProcessDataRequest(uint16_t Code);

 private:
  bool FHoldsUserConnection = false;
};

}  // namespace peldan
