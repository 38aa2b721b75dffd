#pragma once
// The engine's session: the database folders a user of the engine has open, the table passwords
// that user knows, and the settings for locking, change detection, progress and flushing of
// everything opened through it. A remote session hands its work to a remote link that the
// client layer installs.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/DataEngine.h"

namespace peldan {

enum class TSessionType : uint8_t { stLocal = 0, stRemote = 1 };
enum class TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

inline constexpr std::string_view InMemoryFolderText = "Memory";

class TDataSession;

// One table password a session knows: its text, MD5 digest and the cipher keyed with the digest.
class TDataPassword {
 public:
  explicit TDataPassword(TDataSession* Owner) : FOwner(Owner) {}

  void SetPassword(std::string_view Text);
  // The digest as a table header stores it: enciphered with the password's own cipher.
  std::array<uint8_t, 16> HeaderDigest();
  // Whether a header's digest belongs to this password: deciphers a copy and compares.
  bool MatchesDigest(const uint8_t (&Digest)[16]);
  // Text, digest and a reference to the same cipher.
  void Assign(const TDataPassword& Source);

  TDataSession* Owner() const { return FOwner; }
  const std::string& Text() const { return FText; }
  const TEngineDigest& Digest() const { return FDigest; }
  TCryptoContext* Context() const { return FContext.get(); }
  // The cipher shared with the tables that use it, so it outlives the password if need be.
  const std::shared_ptr<TCryptoContext>& SharedContext() const { return FContext; }
  size_t ContextSize() const { return FContext ? FContext->size() : 0; }

 private:
  TDataSession* FOwner;
  std::string FText;
  TEngineDigest FDigest{};
  std::shared_ptr<TCryptoContext> FContext;
};

// What the data-access components hang on an engine session or folder (the wrappers their
// hooks make). The session or folder owns it and frees it when it goes.
class TComponentAttachment {
 public:
  virtual ~TComponentAttachment() = default;
};

// What the session keeps of a database folder; the folder class derives from it.
class TSessionFolder {
 public:
  virtual ~TSessionFolder() = default;
  // Closes the folder's tables before the folder is freed.
  virtual void CloseFolder() {}

  std::string DatabaseName;
  // Full path with a trailing "/", or "Memory" for the in-memory database.
  std::string FolderPath;
  bool InMemory = false;
  bool Remote = false;
  uint32_t UseCount = 0;
  bool KeepTablesOpen = false;
  std::unique_ptr<TComponentAttachment> ComponentWrapper;
};

// Makes the folder object of a local folder; the folder module installs its own. Raises the
// engine error when the folder cannot be opened.
using TFolderFactory = std::function<std::unique_ptr<TSessionFolder>(
    TDataSession& Session, const std::string& Name, const std::string& Folder, bool InMemory)>;

// The silent exception: it ends an operation without a message (a declined reconnection, a
// timeout the user chose not to wait out). Handlers never show it.
class EAbort : public std::runtime_error {
 public:
  EAbort() : std::runtime_error("操作は中止されました") {}
};

// What a remote session hands its trace callback for each connect, reconnect, disconnect,
// request and response. Packed, texts as length-prefixed short strings, as handlers expect it.
#pragma pack(push, 1)
struct TTraceShortText {
  uint8_t Length = 0;
  char Chars[255] = {};
  void Assign(std::string_view Text);
  std::string Text() const { return std::string(Chars, Length); }
};
struct TTraceRecord {
  double TraceTime = 0;      // local date and time
  uint8_t TraceKind = 0;     // TTraceKind
  uint32_t ElapsedTime = 0;  // milliseconds
  uint8_t IsEncrypted = 0;
  uint8_t CompressionLevel = 0;
  TTraceShortText HostName;
  TTraceShortText HostAddress;
  uint32_t HostPort = 0;
  TTraceShortText HostService;
  TTraceShortText UserName;
  uint16_t RequestCode = 0;
  TTraceShortText RequestName;
  uint32_t RequestSize = 0;
  uint16_t ResponseCode = 0;
  TTraceShortText ResponseName;
  uint32_t ResponseSize = 0;
};
#pragma pack(pop)
static_assert(sizeof(TTraceRecord) == 8 + 1 + 4 + 1 + 1 + 256 * 4 + 4 + 2 + 256 + 4 + 2 + 256 + 4);

enum TTraceKind : uint8_t {
  TraceConnect = 0,
  TraceReconnect = 1,
  TraceDisconnect = 2,
  TraceRequest = 3,
  TraceResponse = 4,
};

// The remote side of a session, installed by the client layer.
class TSessionRemote {
 public:
  virtual ~TSessionRemote() = default;
  virtual bool Connected() = 0;
  // Opens the connection and announces the client; nothing when already connected.
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  // Logs in (asking the login callback for missing credentials) and starts the ping.
  virtual void Login() = 0;
  // Stops the ping, says goodbye and disconnects; never raises.
  virtual void Logout() = 0;
  virtual void SendSessionParams() = 0;
  // RemotePing or RemotePingInterval changed.
  virtual void PingChanged() = 0;
  virtual void AddPassword(const std::string& Text) = 0;
  virtual void RemovePassword(const std::string& Text) = 0;
  virtual void RemoveAllPasswords() = 0;
  // Opens the database on the server and makes its folder object.
  virtual std::unique_ptr<TSessionFolder> OpenFolder(const std::string& Name,
                                                     bool KeepTablesOpen) = 0;
  virtual void CloseFolder(TSessionFolder& Folder) = 0;
  // The session is going: from now on a request without a connection fails at once instead of
  // reconnecting.
  virtual void Detach() {}
};

// Makes the remote link of a session; the client layer installs it, since storage may not
// reach up to it.
using TSessionRemoteFactory = std::function<std::unique_ptr<TSessionRemote>(TDataSession& Session)>;

// What a database server installs on the sessions it makes for its clients: where a database
// name lives and which rights the client's user holds. Sessions without one are local and
// unchecked.
class TSessionServerSide {
 public:
  virtual ~TSessionServerSide() = default;
  // The folder of a database name; false when the server knows no such database.
  virtual bool GetDatabaseDirectory(const std::string& Name, std::string& Path) = 0;
  // The user's rights on a database: bit 0 read, 1 insert, 2 update, 3 delete, 4 create,
  // 5 alter, 6 drop, 7 rename, 8 maintain, 9 backup, 10 restore.
  virtual uint32_t GetDatabaseRights(const std::string& Name) = 0;
  // Raises 11288 when the user lacks the right on the folder's database.
  virtual void CheckDatabaseRight(TSessionFolder& Folder, uint8_t Right) = 0;

  // The only folder in which the client may name files for text import and export; empty
  // stands for the working folder.
  std::string TransferFolder;
};

class TDataSession {
 public:
  explicit TDataSession(TDataEngine& Engine);
  ~TDataSession();
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  TDataEngine& Engine() const { return FEngine; }
  std::string SessionName;

  // Settings; a connected remote session sends them to its server again when one changes.
  TSessionType SessionType() const { return FSessionType; }
  void SetSessionType(TSessionType Value);  // only while not connected
  uint16_t ProgressSteps() const { return FProgressSteps; }
  void SetProgressSteps(uint16_t Value);
  // 100 div ProgressSteps; 100 when ProgressSteps is 0.
  uint16_t GetProgressStep() const;
  bool ForceBufferFlush() const { return FForceBufferFlush; }
  void SetForceBufferFlush(bool Value);
  bool StrictChangeDetection() const { return FStrictChangeDetection; }
  void SetStrictChangeDetection(bool Value);
  uint8_t LockRetryCount() const { return FLockRetryCount; }
  void SetLockRetryCount(uint8_t Value);
  uint16_t LockWaitTime() const { return FLockWaitTime; }
  void SetLockWaitTime(uint16_t Value);
  TLockProtocol LockProtocol() const { return FLockProtocol; }
  void SetLockProtocol(TLockProtocol Value);

  // The private folder with a trailing "/"; the system temporary folder when none is set.
  std::string GetPrivateDir() const;
  const std::string& PrivateDir() const { return FPrivateDir; }
  // Empty stays empty; anything else is stored as a full path with a trailing "/".
  void SetPrivateDir(std::string_view Value);

  // Remote settings.
  bool RemoteEncryption() const { return FRemoteEncryption; }
  void SetRemoteEncryption(bool Value);  // only while not connected
  const std::string& RemoteEncryptionPassword() const { return FRemoteEncryptionPassword; }
  void SetRemoteEncryptionPassword(std::string_view Value);  // only while not connected
  uint8_t RemoteCompression = 0;
  std::string RemoteHost;
  std::string RemoteAddress = "127.0.0.1";
  int32_t RemotePort = 12005;
  std::string RemoteService;
  std::string RemoteUser;
  // Never traced, logged or put into a message.
  std::string RemotePassword;
  uint16_t RemoteTimeout = 300;
  bool RemoteTrace = false;
  bool RemotePing() const { return FRemotePing; }
  void SetRemotePing(bool Value);
  uint16_t RemotePingInterval() const { return FRemotePingInterval; }
  void SetRemotePingInterval(uint16_t Value);
  // RemoteHost, else RemoteAddress; empty for a local session.
  std::string GetRemoteServerName() const;
  bool IsRemote() const { return FSessionType == TSessionType::stRemote; }
  bool Connected() const { return FRemote && FRemote->Connected(); }
  void SetRemoteLink(std::unique_ptr<TSessionRemote> Link) { FRemote = std::move(Link); }
  TSessionRemote* RemoteLink() const { return FRemote.get(); }
  // The installed link, made through the factory on first use; nullptr when none is installed.
  TSessionRemote* GetRemoteLink();
  static void SetSessionRemoteFactory(TSessionRemoteFactory Factory);
  // The connection steps of a remote session; each raises 11280 when no client layer is
  // installed.
  void Connect();
  void Login();
  void Disconnect() {
    if (FRemote) FRemote->Disconnect();
  }
  // Never raises.
  void Logout();
  void SendSessionParams();

  // Callbacks of a remote session; the component installs its events here.
  // Login: may fill in both texts; false gives up.
  std::function<bool(std::string& UserName, std::string& Password)> OnRemoteLogin;
  std::function<void(bool& StayConnected)> OnRemoteTimeout;
  std::function<void(uint32_t NumBytes, uint16_t PercentDone)> OnRemoteSendProgress;
  std::function<void(uint32_t NumBytes, uint16_t PercentDone)> OnRemoteReceiveProgress;
  std::function<void(TTraceRecord TraceRecord)> OnRemoteTrace;
  std::function<void(bool& Continue, bool& StopAsking)> OnRemoteReconnect;
  std::function<void(const std::string& Status, uint16_t PercentDone, bool& Abort)>
      OnRemoteProcedureProgress;

  // The last auto-increment value any table of this session handed out.
  int32_t LastAutoIncValue = 0;

  // Driven by application code (a trigger or error hook runs). Switching it on keeps the
  // password callback the server installed; switching it off puts that one back.
  bool ApplicationAccess() const { return FApplicationAccess; }
  void SetApplicationAccess(bool Value);

  // Passwords.
  void AddPassword(std::string_view Text);
  void RemovePassword(std::string_view Text);
  void RemoveAllPasswords();
  bool PasswordExists(std::string_view Text) const { return FindPassword(Text) != nullptr; }
  TDataPassword* FindPassword(std::string_view Text) const;
  TDataPassword* FindPasswordByDigest(const uint8_t (&Digest)[16]) const;
  size_t PasswordCount() const { return FPasswords.size(); }

  // Asked when a table's password is missing; True when it added one and the open is to be
  // tried again. (nullptr, nullptr) removes it.
  using TPasswordCallback = bool (*)(void* Data, TDataSession& Session);
  void SetOnPassword(void* Data, TPasswordCallback Callback) {
    FOnPasswordData = Data;
    FOnPassword = Callback;
  }
  // False when no callback is set.
  bool DoPassword() { return FOnPassword && FOnPassword(FOnPasswordData, *this); }

  // Database folders. A local folder is Path when it is given, else Name; "Memory" as the name
  // is the in-memory database and an empty text the working folder. An open folder with the
  // same folder text (and, with CompareName, the same name) is shared.
  TSessionFolder* OpenDataDirectory(std::string_view Name, std::string_view Path = {},
                                    bool CompareName = false, bool KeepTablesOpen = false);
  void CloseDataDirectory(TSessionFolder* Folder, bool Forced = false);
  // The private folder, opened as by OpenDataDirectory and closed by CloseDataDirectory. A local
  // session keeps one use of it itself, so that its query results do not open the folder and its
  // lock file again for every statement; that use goes when the session ends or its private
  // folder changes.
  TSessionFolder* OpenPrivateFolder();
  const std::vector<std::unique_ptr<TSessionFolder>>& Folders() const { return FFolders; }
  static void SetFolderFactory(TFolderFactory Factory);

  // The server side of a session a server made for a remote client.
  void SetServerSide(std::unique_ptr<TSessionServerSide> Value) { FServerSide = std::move(Value); }
  TSessionServerSide* ServerSide() const { return FServerSide.get(); }
  // A session of a client, unless application code drives it.
  bool IsServerSession() const { return FServerSide && !FApplicationAccess; }
  // Leaves Path as it is when no server side knows the name; the path is cut to MaxLength.
  void DoGetDatabaseDirectory(const std::string& Name, std::string& Path,
                              size_t MaxLength = 255) const;
  // Every right when no server side is installed.
  uint32_t DoGetDatabaseRights(const std::string& Name) const;
  void DoCheckDatabaseRight(TSessionFolder& Folder, uint8_t Right) const;

  // Serialises a remote call.
  std::recursive_mutex& RequestLock() { return FRequestLock; }

 private:
  void ParamsChanged();

  TDataEngine& FEngine;
  TSessionType FSessionType = TSessionType::stLocal;
  std::string FPrivateDir;
  uint16_t FProgressSteps = 20;
  bool FForceBufferFlush = false;
  bool FStrictChangeDetection = false;
  uint8_t FLockRetryCount = 15;
  uint16_t FLockWaitTime = 100;
  TLockProtocol FLockProtocol = TLockProtocol::lpPessimistic;
  bool FRemoteEncryption = false;
  std::string FRemoteEncryptionPassword;
  bool FApplicationAccess = false;
  bool FRemotePing = false;
  uint16_t FRemotePingInterval = 60;
  void* FOnPasswordData = nullptr;
  TPasswordCallback FOnPassword = nullptr;
  void* FSavedPasswordData = nullptr;
  TPasswordCallback FSavedPassword = nullptr;
  std::unique_ptr<TSessionRemote> FRemote;
  std::vector<std::unique_ptr<TDataPassword>> FPasswords;
  // Removed passwords stay alive until the session ends: open tables may still use them.
  std::vector<std::unique_ptr<TDataPassword>> FRemovedPasswords;
  std::vector<std::unique_ptr<TSessionFolder>> FFolders;
  TSessionFolder* FKeptPrivateFolder = nullptr;
  // The private folder text FKeptPrivateFolder was opened for. Closing a folder lets go of it
  // here, so the pointer never outlives its folder.
  std::string FKeptPrivatePath;
  void ReleasePrivateFolder();
  std::recursive_mutex FRequestLock;
  std::unique_ptr<TSessionServerSide> FServerSide;

 public:
  // Declared last so that it goes first, while the session is still whole.
  std::unique_ptr<TComponentAttachment> ComponentWrapper;
};

// Makes a session and hands it to the engine's session list; the engine frees it.
TDataSession* CreateDataSession(TDataEngine& Engine);

}  // namespace peldan
