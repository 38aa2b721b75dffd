#pragma once
// The one engine object of the process: settings, limits and lock layout, locales, the error
// context, the hooks and the session list.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/EngineErrors.h"
#include "engine/storage/EngineHooks.h"
#include "engine/support/FormatSettings.h"

namespace peldan {

// The default signature text; the same tag marks the engine's live handle objects.
inline constexpr std::string_view DefaultEngineSignature = "PELDAN4TSY";
static_assert(DefaultEngineSignature.size() == 10);

// A 16-byte MD5 digest.
using TEngineDigest = std::array<uint8_t, 16>;

enum class TEngineType : uint8_t { Local = 0, Server = 1 };

// Fixed sizes of the lock regions.
inline constexpr uint64_t FolderRegionSize = 65535;
inline constexpr uint64_t TransRegionSize = 4096;
inline constexpr uint64_t TableReadRegionSize = 65535;
inline constexpr uint64_t TableRegionCount = 65535;
inline constexpr uint64_t AllTablesWriteRangeSize = 4096 * 65535;
inline constexpr uint32_t MaxUserSemaphores = 1024;

// One locale known to the engine; identifier 0 is "ANSI Standard" (byte order).
struct TDataLocale {
  uint32_t ID = 0;
  std::string Name;
  std::string Abbreviation;
  std::array<uint8_t, 256> SortTable{};
  bool SortTableBuilt = false;
};

// Settings of the embedded server handed to TDataEngine::Activate.
struct TServerSettings {
  std::string Name{};
  std::string Description{};
  std::string MainAddress{};
  int32_t MainPort = 0;
  int32_t MainThreadCacheSize = 0;
  std::string AdminAddress{};
  int32_t AdminPort = 0;
  int32_t AdminThreadCacheSize = 0;
  bool EncryptedOnly = false;
  std::string EncryptionPassword{};
  std::string ConfigFileName{};
  std::string ConfigPassword{};
  int32_t ConnectionLimit = 0;
  // Largest frame the server accepts, and the smaller bound before a connection has logged in.
  uint32_t MaxFrameSize = 256u * 1024 * 1024;
  uint32_t MaxLoginFrameSize = 64u * 1024;
  // Bytes that requests being received and decompressed may hold at once, over all connections.
  uint64_t MaxFrameMemory = 1024ull * 1024 * 1024;
  // Bytes that prepared statements and remote filters' trees may hold at once, over all sessions.
  uint64_t MaxPreparedMemory = 1024ull * 1024 * 1024;
  // Connections that have not logged in: how many the server keeps at once (a new one beyond
  // it takes the place of the oldest), and how many seconds each has to log in.
  int32_t MaxLoginConnections = 32;
  int32_t LoginTimeout = 30;
  // A reconnect is taken only from the session's last address unless this is set.
  bool ReconnectAnyAddress = false;
  // Open sockets the admin port keeps at most; further ones are closed at once.
  int32_t MaxAdminConnections = 16;
  uint32_t PasswordHashIterations = 4096;
  // The administrator a fresh configuration holds; operators are expected to change it.
  std::string DefaultAdminUser = "Admin";
  std::string DefaultAdminPassword = "KXRopel";
  // Where backup and transfer requests put their files on the server.
  std::string BackupFolder{};
  std::string TransferFolder{};
};

// The embedded server as the engine sees it; the server layer installs a factory for it.
class TEngineServer {
 public:
  virtual ~TEngineServer() = default;
  virtual void StartAdminServer() = 0;
  virtual void StartMainServer() = 0;
};
using TServerFactory = std::unique_ptr<TEngineServer> (*)(const TServerSettings& Settings);

// Sessions are made by the session module, which hands each one over with its deleter.
using TSessionOwner = std::unique_ptr<TDataSession, void (*)(TDataSession*)>;

// List comparisons of a 32-bit item with a 32-bit value: -1, 0 or 1 (verification of record
// numbers and BLOB blocks).
inline int CompareIntegerItems(int32_t Item, int32_t Value) {
  return Item < Value ? -1 : Item > Value ? 1 : 0;
}
inline int CompareBlockNumberItems(uint32_t Item, uint32_t Value) {
  return Item < Value ? -1 : Item > Value ? 1 : 0;
}

class TDataEngine {
 public:
  TDataEngine();
  ~TDataEngine();
  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;

  // Settings; change them only while the engine is not active.
  TEngineType EngineType = TEngineType::Local;
  bool LargeFileSupport = false;
  std::string LockFileName = "peldan.lck";
  std::string TableDataExtension = ".dat";
  std::string TableIndexExtension = ".idx";
  std::string TableBlobExtension = ".blb";
  // The rollback journal beside a table; not one of its three files.
  std::string TableJournalExtension = ".jnl";
  std::string TableDataBackupExtension = ".dbk";
  std::string TableIndexBackupExtension = ".ibk";
  std::string TableBlobBackupExtension = ".bbk";
  std::string TableDataUpgradeExtension = ".dup";
  std::string TableIndexUpgradeExtension = ".iup";
  std::string TableBlobUpgradeExtension = ".bup";
  std::string TableDataTempExtension = ".dat";
  std::string TableIndexTempExtension = ".idx";
  std::string TableBlobTempExtension = ".blb";
  int32_t MaxTableDataBufferSize = 32768;
  int32_t MaxTableDataBufferCount = 8192;
  int32_t MaxTableIndexBufferSize = 65536;
  int32_t MaxTableIndexBufferCount = 8192;
  int32_t MaxTableBlobBufferSize = 32768;
  int32_t MaxTableBlobBufferCount = 8192;
  // Bytes of changed units each file of a table keeps in memory inside a transaction; past it
  // they go to a spill file in the session's private folder until commit (0: no limit).
  uint64_t MaxTransactionBufferSize = 64u << 20;
  bool CreateTempTablesInDatabase = false;
  // Largest frame a remote client accepts from its server.
  uint32_t MaxFrameSize = 256u * 1024 * 1024;
  uint8_t TableFilterIndexThreshhold = 1;
  uint16_t TableReadLockWaitTime = 3;
  uint16_t TableReadLockRetryCount = 32768;
  uint16_t TableWriteLockWaitTime = 3;
  uint16_t TableWriteLockRetryCount = 32768;
  uint16_t TableTransLockWaitTime = 3;
  uint16_t TableTransLockRetryCount = 32768;
  uint16_t TableMaxReadLockCount = 100;
  // A record read from disk must match its stored hash (8962 otherwise). Records stored without
  // a hash are never checked.
  bool CheckRecordHashes = true;

  bool Active() const { return FActive; }

  // Signature text and its digest.
  void SetSignature(std::string_view Text);
  const std::string& EngineSignature() const { return FSignature; }
  const TEngineDigest& SignatureDigest() const { return FSignatureDigest; }
  // Digest of the default signature text, also accepted on files.
  const TEngineDigest& DefaultSignatureDigest() const { return FDefaultSignatureDigest; }

  // Limits and lock layout, fixed by Activate from LargeFileSupport.
  uint64_t MaxFileSize() const { return FMaxFileSize; }
  uint32_t MaxRecordCount() const { return FMaxRecordCount; }
  uint64_t LockFileLockBase() const { return FLockFileLockBase; }  // B
  uint64_t DataFileLockBase() const { return FDataFileLockBase; }  // R
  uint64_t FolderRegionStart() const { return FLockFileLockBase - FolderRegionSize; }
  uint64_t TableRegionsStart() const {
    return FLockFileLockBase - FolderRegionSize - TransRegionSize;
  }
  // Region Index (from 0) of the table regions.
  uint64_t TableRegionStart(uint32_t Index) const {
    return TableRegionsStart() - uint64_t{Index} * TableReadRegionSize;
  }
  uint64_t TableLockRangeStart() const { return FDataFileLockBase - FMaxRecordCount; }
  uint64_t RecordLockOffset(uint32_t RecordNumber) const {
    return FDataFileLockBase - RecordNumber;
  }
  uint64_t SemaphoreLockOffset(uint32_t Semaphore) const {
    return FDataFileLockBase - FMaxRecordCount - Semaphore;
  }

  // Starts the engine: lock file name, limits, custom functions, the server of a server engine.
  void Activate(std::string_view LockFile, const TServerSettings& Server = {});
  void Deactivate();
  void StartAdminServer();
  void StartMainServer();
  static void SetServerFactory(TServerFactory Factory);

  // Sessions.
  TDataSession* AddSession(TSessionOwner Session);
  void FreeSession(TDataSession* Session);
  std::size_t SessionCount();
  void SetSessionAccessRoutines(TSessionAccessRoutines Routines) { FSessionAccess = Routines; }

  // Files. Names matching Pattern (a folder and a "*"/"?" mask; the in-memory list ignores the
  // folder), without folder, with or without their extension.
  void GetFileNames(const std::string& Pattern, bool InMemory, bool WithExtension,
                    std::vector<std::string>& List);
  // Folder + the first five digits of the thread's number + the first counter from 0 whose file
  // does not exist + Extension.
  std::string GetUniqueFileName(const std::string& Folder, const std::string& Extension,
                                bool InMemory);
  // In the in-memory list, or among the open disk files, or else on disk.
  bool FileExists(const std::string& Name, bool InMemory);

  void EnterGlobalLock() { FGlobalLock.lock(); }
  void LeaveGlobalLock() { FGlobalLock.unlock(); }

  // Locales.
  void LoadLocales();
  bool IsValidLocale(uint32_t ID) const;
  bool LocaleNameExists(std::string_view Name) const;
  uint32_t GetLocaleID(std::string_view Name) const;
  const std::array<uint8_t, 256>& GetLocaleSortTable(uint32_t ID);
  const std::vector<TDataLocale>& Locales() const { return FLocales; }

  // Number and date text settings of a locale, and the process-wide ones the engine converts
  // with; callers swap them under the general lock.
  void GetLocaleFormatSettings(uint32_t ID, TFormatSettings& Settings) const;
  void SaveFormatSettings(TFormatSettings& Settings) const;
  void ApplyFormatSettings(const TFormatSettings& Settings);

  // Errors.
  [[noreturn]] void RaiseError(uint16_t Code, const TErrorArgs& Args = {});
  [[noreturn]] void RaiseError(uint16_t Code, std::string_view Server, std::string_view User,
                               std::string_view Database, std::string_view Table,
                               std::string_view Field, std::string_view Index,
                               std::string_view Message, std::string_view Procedure,
                               std::string_view Event, uint32_t Line, uint32_t Column);
  // Records the engine code of the calling thread's last failed system call and returns it.
  uint16_t RecordOSError();
  void SetLastOSError(uint16_t Code);
  void SetLastSocketError(uint32_t Code);
  std::string GetErrorMessage(uint16_t Code);
  static std::string GetErrorName(uint16_t Code) { return std::string(EngineErrorName(Code)); }
  static uint16_t GetErrorCodeOf(const std::exception& E);
  static bool IsValidTableVersion(uint8_t Version) { return Version <= 6; }
  static std::string GetTableVersionText(uint8_t Version);
  TEngineErrorContext GetErrorContext();
  // Called inside a catch block where the failure cannot be raised on (a destructor, or cleanup
  // after another failure): written to the error output with Where, kept as the last such
  // message and counted, so that it is never lost silently.
  void NoteUnraisedError(std::string_view Where) noexcept;
  uint32_t UnraisedErrorCount() const { return FUnraisedErrors.load(); }
  std::string LastUnraisedError();
  // Damage a crash left that the engine mended without raising an error but that lost data (a
  // table cut to the records its files still hold): kept for TakeCrashRepairs and counted.
  void NoteCrashRepair(std::string_view Text) noexcept;
  uint32_t CrashRepairCount() const { return FCrashRepairs.load(); }
  // The notes kept since the last call, oldest first (at most the latest 256).
  std::vector<std::string> TakeCrashRepairs();

  // Hooks.
  void SetOnCryptoInit(void* Data, TCryptoInitHook Hook) { FOnCryptoInit = {Data, Hook}; }
  void SetOnEncryptBlock(void* Data, TCryptoBlockHook Hook) { FOnEncryptBlock = {Data, Hook}; }
  void SetOnDecryptBlock(void* Data, TCryptoBlockHook Hook) { FOnDecryptBlock = {Data, Hook}; }
  void SetOnCryptoReset(void* Data, TCryptoResetHook Hook) { FOnCryptoReset = {Data, Hook}; }
  void SetOnCompress(void* Data, TCompressHook Hook) { FOnCompress = {Data, Hook}; }
  void SetOnDecompress(void* Data, TDecompressHook Hook) { FOnDecompress = {Data, Hook}; }
  void SetOnTextIndexFilter(void* Data, TTextIndexFilterHook Hook) {
    FOnTextIndexFilter = {Data, Hook};
  }
  void SetOnTextIndexTokenFilter(void* Data, TTextIndexTokenFilterHook Hook) {
    FOnTextIndexTokenFilter = {Data, Hook};
  }
  void SetOnCustomFunction(void* Data, TCustomFunctionHook Hook) {
    FOnCustomFunction = {Data, Hook};
  }
  void SetOnLoadFunctions(void* Data, TLoadFunctionsHook Hook) { FOnLoadFunctions = {Data, Hook}; }
  void SetOnTrigger(void* Data, TTriggerHook Hook) { FOnTrigger = {Data, Hook}; }
  void SetOnRecordError(void* Data, TRecordErrorHook Hook) { FOnRecordError = {Data, Hook}; }
  // A trigger or record-error hook is installed: application code may run inside a write.
  bool HasRecordWriteHooks() const { return bool(FOnTrigger) || bool(FOnRecordError); }
  void SetOnServerStart(void* Data, TServerNotifyHook Hook) { FOnServerStart = {Data, Hook}; }
  void SetOnServerStop(void* Data, TServerNotifyHook Hook) { FOnServerStop = {Data, Hook}; }
  void SetOnServerLogEvent(void* Data, TServerLogEventHook Hook) {
    FOnServerLogEvent = {Data, Hook};
  }
  void SetOnServerLogCount(void* Data, TServerLogCountHook Hook) {
    FOnServerLogCount = {Data, Hook};
  }
  void SetOnServerLogRecord(void* Data, TServerLogRecordHook Hook) {
    FOnServerLogRecord = {Data, Hook};
  }
  void SetOnServerConnect(void* Data, TServerConnectHook Hook) { FOnServerConnect = {Data, Hook}; }
  void SetOnServerReconnect(void* Data, TServerReconnectHook Hook) {
    FOnServerReconnect = {Data, Hook};
  }
  void SetOnServerLogin(void* Data, TServerLoginHook Hook) { FOnServerLogin = {Data, Hook}; }
  void SetOnServerLogout(void* Data, TServerLogoutHook Hook) { FOnServerLogout = {Data, Hook}; }
  void SetOnServerDisconnect(void* Data, TServerDisconnectHook Hook) {
    FOnServerDisconnect = {Data, Hook};
  }
  void SetOnServerScheduledEvent(void* Data, TServerScheduledEventHook Hook) {
    FOnServerScheduledEvent = {Data, Hook};
  }
  void SetOnServerProcedure(void* Data, TServerProcedureHook Hook) {
    FOnServerProcedure = {Data, Hook};
  }

  // Cipher: a context keyed with Key; buffers are enciphered in whole 8-byte blocks, the
  // chaining restarting for every buffer.
  TCryptoContext InitCrypto(const uint8_t* Key, uint32_t KeyLength);
  void EncryptBlock(TCryptoContext& Context, uint8_t* Block);
  void DecryptBlock(TCryptoContext& Context, uint8_t* Block);
  void ResetCrypto(TCryptoContext& Context);
  void EncryptBuffer(TCryptoContext& Context, uint8_t* Buffer, uint32_t Length);
  void DecryptBuffer(TCryptoContext& Context, uint8_t* Buffer, uint32_t Length);

  // Compression; failures raise PELDAN_COMPRESS or PELDAN_UNCOMPRESS. A decompression whose
  // output would pass MaxOutBytes fails too: bytes from a peer never inflate without bound.
  std::vector<uint8_t> CompressBuffer(const uint8_t* In, uint32_t InBytes, int Level);
  // Decompresses into memory that Allocate hands out once the output's size is known; Allocate
  // is called at most once and may raise to refuse that size. For a peer's bytes: the stream is
  // read twice, so a bomb costs no memory. DecompressBuffer reads the engine's own files once.
  void DecompressInto(const uint8_t* In, uint32_t InBytes, uint32_t MaxOutBytes,
                      const std::function<uint8_t*(uint32_t Size)>& Allocate);
  std::vector<uint8_t> DecompressBuffer(const uint8_t* In, uint32_t InBytes,
                                        uint32_t MaxOutBytes = UINT32_MAX);

  // Full-text filtering.
  static void GetDefaultTextIndexParams(std::vector<std::string>& StopWords,
                                        TTextIndexCharSet& SpaceChars,
                                        TTextIndexCharSet& IncludeChars);
  std::string DoTextIndexFilter(const std::string& TableName, const std::string& FieldName,
                                std::string_view Text);
  bool DoTextIndexTokenFilter(const std::string& TableName, const std::string& FieldName,
                              const std::string& Token);

  // Custom functions.
  void DoCustomFunction(const TCustomFunctionCall& Call,
                        std::optional<std::vector<uint8_t>>& Result);
  void LoadFunctions();
  void FreeFunctions();
  const TFunctionDefinition* FindCustomFunction(std::string_view Name) const;
  uint16_t FunctionCount() const { return static_cast<uint16_t>(FFunctions.size()); }

  // Triggers and record errors; the session is marked as driven by application code for the
  // hook's duration.
  void DoTrigger(TTriggerKind Kind, TDataSession* Session, const TTriggerArgs& Args);
  TRecordErrorAction DoRecordError(uint8_t Kind, TDataSession* Session,
                                   const TRecordErrorArgs& Args);

  // Server events; nothing happens outside a server engine or without a hook.
  void DoServerStart();
  void DoServerStop();
  void DoServerLogEvent(const TLogRecordBytes& Record);
  uint32_t DoServerLogCount();
  TLogRecordBytes DoServerLogRecord(uint32_t Number);
  void DoServerConnect(bool IsEncrypted, const std::string& ConnectAddress, void*& UserData);
  void DoServerReconnect(bool IsEncrypted, const std::string& ConnectAddress, void* UserData);
  void DoServerLogin(const std::string& UserName, void* UserData);
  void DoServerLogout(void*& UserData);
  void DoServerDisconnect(void* UserData, const std::string& LastConnectAddress);
  void DoServerScheduledEvent(const std::string& EventName, bool& Completed);
  void DoServerProcedure(TDataSession* Session, const std::string& ProcedureName,
                         const TServerProcedureInput& Input, TServerProcedureOutput& Output);

 private:
  static bool SameName(std::string_view A, std::string_view B);
  bool IsServer() const { return EngineType == TEngineType::Server; }
  template <class TCall>
  void WithApplicationAccess(TDataSession* Session, TCall&& Call);

  bool FActive = false;
  std::string FSignature;
  TEngineDigest FSignatureDigest{};
  TEngineDigest FDefaultSignatureDigest{};
  uint64_t FMaxFileSize = 0;
  uint32_t FMaxRecordCount = 0;
  uint64_t FLockFileLockBase = 0;
  uint64_t FDataFileLockBase = 0;

  std::recursive_mutex FGlobalLock;
  std::recursive_mutex FErrorLock;
  std::recursive_mutex FSessionLock;

  TEngineErrorContext FErrorContext;
  std::atomic<uint32_t> FUnraisedErrors{0};
  std::atomic<uint32_t> FCrashRepairs{0};
  std::vector<std::string> FCrashRepairNotes;  // under FErrorLock
  std::string FLastUnraisedError;
  uint16_t FLastOSError = 0;
  uint32_t FLastSocketError = 0;

  std::vector<TDataLocale> FLocales;
  std::vector<TSessionOwner> FSessions;
  TSessionAccessRoutines FSessionAccess;
  std::unique_ptr<TEngineServer> FServer;
  TFunctionDefinitions FFunctions;

  THook<TCryptoInitHook> FOnCryptoInit;
  THook<TCryptoBlockHook> FOnEncryptBlock;
  THook<TCryptoBlockHook> FOnDecryptBlock;
  THook<TCryptoResetHook> FOnCryptoReset;
  THook<TCompressHook> FOnCompress;
  THook<TDecompressHook> FOnDecompress;
  THook<TTextIndexFilterHook> FOnTextIndexFilter;
  THook<TTextIndexTokenFilterHook> FOnTextIndexTokenFilter;
  THook<TCustomFunctionHook> FOnCustomFunction;
  THook<TLoadFunctionsHook> FOnLoadFunctions;
  THook<TTriggerHook> FOnTrigger;
  THook<TRecordErrorHook> FOnRecordError;
  THook<TServerNotifyHook> FOnServerStart;
  THook<TServerNotifyHook> FOnServerStop;
  THook<TServerLogEventHook> FOnServerLogEvent;
  THook<TServerLogCountHook> FOnServerLogCount;
  THook<TServerLogRecordHook> FOnServerLogRecord;
  THook<TServerConnectHook> FOnServerConnect;
  THook<TServerReconnectHook> FOnServerReconnect;
  THook<TServerLoginHook> FOnServerLogin;
  THook<TServerLogoutHook> FOnServerLogout;
  THook<TServerDisconnectHook> FOnServerDisconnect;
  THook<TServerScheduledEventHook> FOnServerScheduledEvent;
  THook<TServerProcedureHook> FOnServerProcedure;
};

// Default byte size of a value of an engine data type (0 for types without values).
uint16_t GetDataTypeSize(uint8_t Type, uint8_t SubType);

// True when a default, minimum or maximum value text suits a field of the type.
bool IsValidDefaultValue(std::string_view Text, uint8_t Type);

// The engine object of the process.
TDataEngine& GetEngine();

}  // namespace peldan
