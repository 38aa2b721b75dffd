#pragma once
// A client's session on the server. It outlives the client's connection: while the client is
// away (a dead session) it keeps the login and the internal engine session with its open
// databases, until the client reconnects or the server removes it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/support/DateTime.h"
#include "engine/support/SafeObject.h"

namespace peldan {

class TDataServer;
class TDataSession;
class TBaseThread;
class TServerThread;
class TServerSideServices;

class TBaseSession : public TSafeObject {
 public:
  explicit TBaseSession(TDataServer& Owner);
  ~TBaseSession() override;

  TDataServer& Owner() const { return FOwner; }

  virtual void Attach(TBaseThread& Thread);
  virtual void Detach();
  virtual void DoConnect() {}
  virtual void DoReconnect() {}
  virtual void DoLogin() {}
  virtual void DoLogout() {}
  virtual void DoDisconnect() {}

  // The lock is re-entrant for its owner: a request that holds it may call list operations
  // that take it again. Busy means held by another thread.
  void Lock();
  bool TryLock();
  void Unlock();
  bool Busy();
  // Whether the calling thread holds the lock, as a worker serving the session's request does.
  bool HeldByCaller();

  bool HasThread() const { return FThread.load() != nullptr; }
  TBaseThread* Thread() const { return FThread.load(); }

  // The texts change under the session's data lock, so log and list readers see whole values.
  std::string UserName() const;
  void SetUserName(const std::string& Name);
  std::string ConnectAddress() const;
  std::string LastConnectAddress() const;
  std::string ClientIdentity() const;
  uint32_t ClientToken() const;
  bool IsEncrypted() const;
  // Whether the latest connection was enciphered; unlike IsEncrypted it survives Detach, so a
  // reconnect can be held to it.
  bool LastEncrypted() const;
  TDateTime CreatedTime() const;
  TDateTime LastActivityTime() const;
  // Tests age a session without waiting.
  void SetLastActivityTime(TDateTime Time);

 private:
  TDataServer& FOwner;
  std::mutex FLockState;
  std::condition_variable FLockFree;
  std::thread::id FLockOwner;
  int FLockDepth = 0;

  std::atomic<TBaseThread*> FThread{nullptr};
  mutable std::mutex FDataLock;
  TDateTime FCreatedTime = 0;
  TDateTime FLastActivityTime = 0;
  std::string FUserName;
  std::string FConnectAddress;
  std::string FLastConnectAddress;
  std::string FClientIdentity;
  uint32_t FClientToken = 0;
  bool FIsEncrypted = false;
  bool FLastEncrypted = false;
};

class TServerSession : public TBaseSession {
 public:
  explicit TServerSession(TDataServer& Owner);
  ~TServerSession() override;

  TDataSession& Session() const { return *FSession; }
  void* UserData = nullptr;

  // Kept by the statement requests, which run under the session's lock. The text each
  // statement was last prepared with, already fit for the log; the folders that hold only
  // statement results, on which the user holds every right; the result cursors the statements
  // own, which a client may read but never free or close.
  std::map<TSafeHandle, std::string> StatementTexts;
  std::set<TSafeHandle> ResultFolders;
  std::set<TSafeHandle> StatementCursors;

  // Points the internal session's password, progress and database services at the worker
  // that now serves the session (null while none does).
  void BindServices(TServerThread* Thread);

  void Attach(TBaseThread& Thread) override;
  void Detach() override;
  void DoConnect() override;
  void DoReconnect() override;
  void DoLogin() override;
  void DoLogout() override;
  void DoDisconnect() override;

 private:
  TDataSession* FSession = nullptr;
  TServerSideServices* FServices = nullptr;  // owned by the internal session
};

// The admin port's sessions keep only the login.
class TAdminSession : public TBaseSession {
 public:
  using TBaseSession::TBaseSession;
};

}  // namespace peldan
