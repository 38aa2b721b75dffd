/*
 * Keeps the process's single engine component and passes its settings, callbacks and session list
 * on to the storage engine behind FEngine. InitComponentLayer creates the component and the
 * session "Default"; ShutdownComponentLayer deletes the component, whose destructor stops the
 * engine and frees the sessions. Most settings live twice, in a field here and in the engine,
 * while the server settings and the lock file name wait in fields until SetActive(true) hands them
 * over. Setters for settings go through Changing, which refuses a real change while the engine
 * runs; event setters do not. The engine calls back through plain function pointers with this
 * component as their data. The session list and the session numbers share one re-entrant lock.
 */
#include "engine/components/PELDANEngine.h"

#include <algorithm>

#include "engine/components/Messages.h"
#include "engine/components/PELDANFunctions.h"
#include "engine/components/PELDANSession.h"
#include "engine/components/TextCase.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

namespace {

// Set by Create only after the constructor has returned and cleared at the end of the destructor.
// Code reached from the constructor therefore still sees nullptr, while sessions freed by the
// destructor can still find the component.
TPELDANEngine* GEngine = nullptr;
// A plain pointer that owns nothing. RemoveSession clears it when that session leaves the list, so
// an empty-name lookup then gives nullptr and not a dangling pointer.
TPELDANSession* GDefaultSession = nullptr;

// Applied to text settings on their way to the engine. The fields here keep the uncut text, so a
// getter may return more than the engine received.
std::string Short(std::string_view Text) {
  return CutShortString(std::string(Text));
}

// Data must be the TPELDANEngine pointer given when the hook was installed; a cast from void*
// checks nothing, so a pointer to another type would go unnoticed.
TPELDANEngine& Self(void* Data) {
  return *static_cast<TPELDANEngine*>(Data);
}

}  // namespace

// The count starts at 0 and both successful paths raise it below. After InitComponentLayer it is
// 1, one more Create makes it 2, and the next one raises before the count changes.
TPELDANEngine* TPELDANEngine::Create() {
  if (!GEngine) {
    GEngine = new TPELDANEngine();
  } else if (GEngine->FRefCount >= 2) {
    DatabaseError(SAnEngineComponentExists);
  }
  ++GEngine->FRefCount;
  return GEngine;
}

void TPELDANEngine::Release() {
  // The object is gone after the last reference, so the caller must not touch the pointer after
  // Release.
  if (--FRefCount > 0) return;
  delete this;
}

// FEngine is borrowed and is not deleted by the destructor. FFunctions has to exist before the
// body runs, because SetDefaults clears it.
TPELDANEngine::TPELDANEngine()
    : TComponent(nullptr),
      FEngine(&GetEngine()),
      FFunctions(std::make_unique<TPELDANFunctions>(this)) {
  FEngine->LoadLocales();
  SetDefaults();
  InstallServerHooks();
  InstallRecordHooks();
}

// The order matters: first detach the record, function and procedure callbacks, then stop the
// engine, then free the sessions, and only then detach the cipher, compression, text filter and
// server hooks. Those later hooks stay in place for work the engine does while it closes.
TPELDANEngine::~TPELDANEngine() {
  FEngine->SetOnCustomFunction(nullptr, nullptr);
  FEngine->SetOnLoadFunctions(nullptr, nullptr);
  FEngine->SetOnTrigger(nullptr, nullptr);
  FEngine->SetOnRecordError(nullptr, nullptr);
  FEngine->SetOnServerProcedure(nullptr, nullptr);
  // Does nothing when the engine is already stopped, so OnShutdown runs only if it was active.
  SetActive(false);
  // Needed even after SetActive(false), which deactivates sessions but leaves the objects in the
  // list.
  FreeSessions();
  FEngine->SetOnCryptoInit(nullptr, nullptr);
  FEngine->SetOnEncryptBlock(nullptr, nullptr);
  FEngine->SetOnDecryptBlock(nullptr, nullptr);
  FEngine->SetOnCryptoReset(nullptr, nullptr);
  FEngine->SetOnCompress(nullptr, nullptr);
  FEngine->SetOnDecompress(nullptr, nullptr);
  FEngine->SetOnTextIndexFilter(nullptr, nullptr);
  FEngine->SetOnTextIndexTokenFilter(nullptr, nullptr);
  FEngine->SetOnServerStart(nullptr, nullptr);
  FEngine->SetOnServerStop(nullptr, nullptr);
  FEngine->SetOnServerLogEvent(nullptr, nullptr);
  FEngine->SetOnServerLogCount(nullptr, nullptr);
  FEngine->SetOnServerLogRecord(nullptr, nullptr);
  FEngine->SetOnServerConnect(nullptr, nullptr);
  FEngine->SetOnServerReconnect(nullptr, nullptr);
  FEngine->SetOnServerLogin(nullptr, nullptr);
  FEngine->SetOnServerLogout(nullptr, nullptr);
  FEngine->SetOnServerDisconnect(nullptr, nullptr);
  FEngine->SetOnServerScheduledEvent(nullptr, nullptr);
  if (GEngine == this) GEngine = nullptr;
}

void TPELDANEngine::SetDefaults() {
  // Written straight into the fields and the engine: the setters refuse while active.
  FEngineType = TEngineComponentType::etClient;
  FEngine->EngineType = TEngineType::Local;
  FEngineSignature = std::string(DefaultEngineSignature);
  FEngine->SetSignature(FEngineSignature);
  // Chained assignments like this one set the engine's copy and the field together; changing only
  // one of them would make the getter disagree with the engine.
  FLargeFileSupport = FEngine->LargeFileSupport = false;
  FilterRecordCounts = true;
  FLockFileName = "peldan.lck";
  FMaxTableDataBufferSize = FEngine->MaxTableDataBufferSize = 32768;
  FMaxTableDataBufferCount = FEngine->MaxTableDataBufferCount = 8192;
  FMaxTableIndexBufferSize = FEngine->MaxTableIndexBufferSize = 65536;
  FMaxTableIndexBufferCount = FEngine->MaxTableIndexBufferCount = 8192;
  FMaxTableBlobBufferSize = FEngine->MaxTableBlobBufferSize = 32768;
  FMaxTableBlobBufferCount = FEngine->MaxTableBlobBufferCount = 8192;
  // In the order of TExtension, which serves as the index. The last three are the temporary kinds
  // and repeat the extensions of the first three.
  static constexpr std::string_view Defaults[ExtensionCount] = {".dat", ".idx", ".blb", ".dbk",
                                                                ".ibk", ".bbk", ".dup", ".iup",
                                                                ".bup", ".dat", ".idx", ".blb"};
  for (int I = 0; I < ExtensionCount; ++I) {
    // SetExtension returns early when the field already equals the value. Clearing the field first
    // makes sure the engine's copy is written too.
    FExtensions[I].clear();
    SetExtension(static_cast<TExtension>(I), Defaults[I]);
  }
  FCreateTempTablesInDatabase = FEngine->CreateTempTablesInDatabase = false;
  FTableFilterIndexThreshhold = FEngine->TableFilterIndexThreshhold = 1;
  FTableReadLockWaitTime = FEngine->TableReadLockWaitTime = 3;
  FTableReadLockRetryCount = FEngine->TableReadLockRetryCount = 32768;
  FTableWriteLockWaitTime = FEngine->TableWriteLockWaitTime = 3;
  FTableWriteLockRetryCount = FEngine->TableWriteLockRetryCount = 32768;
  FTableTransLockWaitTime = FEngine->TableTransLockWaitTime = 3;
  FTableTransLockRetryCount = FEngine->TableTransLockRetryCount = 32768;
  FTableMaxReadLockCount = FEngine->TableMaxReadLockCount = 100;
  // The server values go into fields only; the engine gets them at the next SetActive(true).
  FServerName = "PLDSRVR";
  FServerDescription = "PELDAN Database Server";
  FServerMainAddress.clear();
  FServerMainPort = 12005;
  FServerMainThreadCacheSize = 10;
  FServerAdminAddress.clear();
  FServerAdminPort = 12006;
  FServerAdminThreadCacheSize = 1;
  FServerEncryptedOnly = false;
  FServerEncryptionPassword = std::string(DefaultPeerPassword);
  FServerConfigFileName = "pldsrvr.scf";
  FServerConfigPassword = std::string(DefaultPeerPassword);
  // An empty event makes the setter remove the engine hook, not just forget the handler.
  SetOnCryptoInit({});
  SetOnEncryptBlock({});
  SetOnDecryptBlock({});
  SetOnCryptoReset({});
  SetOnCompress({});
  SetOnDecompress({});
  SetOnTextIndexFilter({});
  SetOnTextIndexTokenFilter({});
  // Plain assignment is enough for the server events: their hooks stay installed and test for a
  // handler on each call.
  OnServerStart = OnServerStop = nullptr;
  OnServerLogEvent = nullptr;
  OnServerLogCount = nullptr;
  OnServerLogRecord = nullptr;
  OnServerConnect = nullptr;
  OnServerReconnect = nullptr;
  OnServerLogin = nullptr;
  OnServerLogout = nullptr;
  OnServerDisconnect = nullptr;
  OnServerScheduledEvent = nullptr;
  SetOnCustomFunction({});
  BeforeInsertTrigger = AfterInsertTrigger = BeforeUpdateTrigger = AfterUpdateTrigger = nullptr;
  BeforeDeleteTrigger = AfterDeleteTrigger = nullptr;
  OnInsertError = OnUpdateError = OnDeleteError = nullptr;
  OnServerProcedure = nullptr;
  FFunctions->Clear();
}

// ---- activation

bool TPELDANEngine::Active() const {
  return FEngine->Active();
}

// Starting runs OnStartup, then Activate, then the admin server and the main server. Stopping
// takes the sessions down before the engine and runs OnShutdown last, when the engine has already
// been deactivated.
void TPELDANEngine::SetActive(bool Value) {
  // Asking for the current state is no error and fires no event.
  if (Value == Active()) return;
  if (Value) {
    // Runs before the settings are collected and while the engine is still inactive, so a handler
    // can change them and have the new values used for this start.
    if (OnStartup) OnStartup(*this);
    TServerSettings S;
    S.Name = Short(FServerName);
    S.Description = Short(FServerDescription);
    S.MainAddress = Short(FServerMainAddress);
    S.MainPort = FServerMainPort;
    S.MainThreadCacheSize = FServerMainThreadCacheSize;
    S.AdminAddress = Short(FServerAdminAddress);
    S.AdminPort = FServerAdminPort;
    S.AdminThreadCacheSize = FServerAdminThreadCacheSize;
    S.EncryptedOnly = FServerEncryptedOnly;
    S.EncryptionPassword = Short(FServerEncryptionPassword);
    S.ConfigFileName = Short(FServerConfigFileName);
    S.ConfigPassword = Short(FServerConfigPassword);
    S.ConnectionLimit = 0;
    FEngine->Activate(Short(FLockFileName), S);
    FEngine->StartAdminServer();
    FEngine->StartMainServer();
  } else {
    DeactivateSessions();
    FEngine->Deactivate();
    if (OnShutdown) OnShutdown(*this);
  }
}

// ---- settings

void TPELDANEngine::CheckInactive() const {
  // A component that is still loading is let through, so its stored settings can be assigned even
  // while the engine is active.
  if (Active() && !IsLoading()) DatabaseError(SEngineActive);
}

// Answers whether a setter should go on. Equality is tested first, so assigning the present value
// is accepted while active; a different value raises in CheckInactive and the setter stores
// nothing.
template <class T, class U>
bool TPELDANEngine::Changing(const T& Field, const U& Value) const {
  if (Field == Value) return false;
  CheckInactive();
  return true;
}

void TPELDANEngine::SetEngineType(TEngineComponentType Value) {
  if (!Changing(FEngineType, Value)) return;
  FEngineType = Value;
  FEngine->EngineType =
      Value == TEngineComponentType::etServer ? TEngineType::Server : TEngineType::Local;
}

void TPELDANEngine::SetEngineSignature(std::string_view Value) {
  // The comparison uses the uncut text, since that is what the field holds; only the engine's copy
  // is shortened.
  if (!Changing(FEngineSignature, Value)) return;
  FEngineSignature = Value;
  FEngine->SetSignature(Short(Value));
}

void TPELDANEngine::SetLargeFileSupport(bool Value) {
  if (!Changing(FLargeFileSupport, Value)) return;
  FLargeFileSupport = FEngine->LargeFileSupport = Value;
}

void TPELDANEngine::SetLockFileName(std::string_view Value) {
  // Not passed on here: SetActive gives the name to Activate at the next start.
  if (Changing(FLockFileName, Value)) FLockFileName = Value;
}

// Too small a value is raised to the minimum without an error. For example,
// SetMaxTableDataBufferSize(4096) stores 8192 in both the field and the engine. The test in
// Changing sees the value before it is raised, so while active that call raises even if 8192 is
// already set.
#define PELDAN_CLAMPED_SETTER(Name, Minimum)                     \
  void TPELDANEngine::Set##Name(int32_t Value) {                 \
    if (!Changing(F##Name, Value)) return;                       \
    F##Name = FEngine->Name = std::max<int32_t>(Value, Minimum); \
  }
// SetDefaults bypasses these minimums, so its values must respect them by themselves; at present
// all six do.
PELDAN_CLAMPED_SETTER(MaxTableDataBufferSize, 8192)
PELDAN_CLAMPED_SETTER(MaxTableDataBufferCount, 16)
PELDAN_CLAMPED_SETTER(MaxTableIndexBufferSize, 32768)
PELDAN_CLAMPED_SETTER(MaxTableIndexBufferCount, 8)
PELDAN_CLAMPED_SETTER(MaxTableBlobBufferSize, 8192)
PELDAN_CLAMPED_SETTER(MaxTableBlobBufferCount, 32)
#undef PELDAN_CLAMPED_SETTER

void TPELDANEngine::SetExtension(TExtension Kind, std::string_view Value) {
  // Compares the value as given, before the dot is added: with ".dat" stored, "dat" counts as a
  // change and ends up as ".dat" again, but raises while the engine is active.
  if (!Changing(FExtensions[Kind], Value)) return;
  std::string S(Value);
  // An empty value becomes a lone ".", and the test for empty must come first because S[0] is read
  // after it.
  if (S.empty() || S[0] != '.') S.insert(S.begin(), '.');
  FExtensions[Kind] = S;
  // Maps each TExtension to the engine's own member. The entries must stay in enum order, or an
  // extension would reach the wrong kind of file.
  std::string* Fields[ExtensionCount] = {
      &FEngine->TableDataExtension,        &FEngine->TableIndexExtension,
      &FEngine->TableBlobExtension,        &FEngine->TableDataBackupExtension,
      &FEngine->TableIndexBackupExtension, &FEngine->TableBlobBackupExtension,
      &FEngine->TableDataUpgradeExtension, &FEngine->TableIndexUpgradeExtension,
      &FEngine->TableBlobUpgradeExtension, &FEngine->TableDataTempExtension,
      &FEngine->TableIndexTempExtension,   &FEngine->TableBlobTempExtension};
  *Fields[Kind] = Short(S);
}

void TPELDANEngine::SetCreateTempTablesInDatabase(bool Value) {
  if (!Changing(FCreateTempTablesInDatabase, Value)) return;
  FCreateTempTablesInDatabase = FEngine->CreateTempTablesInDatabase = Value;
}

void TPELDANEngine::SetTableFilterIndexThreshhold(uint8_t Value) {
  if (!Changing(FTableFilterIndexThreshhold, Value)) return;
  // A value above 100 is ignored without an error and the old one stays; 0 to 100 are accepted.
  // While active, a value such as 150 raises before this test is reached.
  if (Value > 100) return;
  FTableFilterIndexThreshhold = FEngine->TableFilterIndexThreshhold = Value;
}

// No limits beyond the 16-bit type: 0 is stored like other values.
#define PELDAN_WORD_SETTER(Name)                  \
  void TPELDANEngine::Set##Name(uint16_t Value) { \
    if (!Changing(F##Name, Value)) return;        \
    F##Name = FEngine->Name = Value;              \
  }
PELDAN_WORD_SETTER(TableReadLockWaitTime)
PELDAN_WORD_SETTER(TableReadLockRetryCount)
PELDAN_WORD_SETTER(TableWriteLockWaitTime)
PELDAN_WORD_SETTER(TableWriteLockRetryCount)
PELDAN_WORD_SETTER(TableTransLockWaitTime)
PELDAN_WORD_SETTER(TableTransLockRetryCount)
#undef PELDAN_WORD_SETTER

void TPELDANEngine::SetTableMaxReadLockCount(uint16_t Value) {
  if (!Changing(FTableMaxReadLockCount, Value)) return;
  // Zero is dropped silently and the old count stays in force.
  if (Value == 0) return;
  FTableMaxReadLockCount = FEngine->TableMaxReadLockCount = Value;
}

// Writes the field alone. The engine learns the value when SetActive(true) copies it into
// TServerSettings, so a setter that skipped the active check would show a value the running server
// does not use.
#define PELDAN_STORED_SETTER(Name, Type)           \
  void TPELDANEngine::Set##Name(Type Value) {      \
    if (Changing(F##Name, Value)) F##Name = Value; \
  }
PELDAN_STORED_SETTER(ServerName, std::string_view)
PELDAN_STORED_SETTER(ServerDescription, std::string_view)
PELDAN_STORED_SETTER(ServerMainAddress, std::string_view)
PELDAN_STORED_SETTER(ServerMainPort, int32_t)
PELDAN_STORED_SETTER(ServerMainThreadCacheSize, int32_t)
PELDAN_STORED_SETTER(ServerAdminAddress, std::string_view)
PELDAN_STORED_SETTER(ServerAdminPort, int32_t)
PELDAN_STORED_SETTER(ServerAdminThreadCacheSize, int32_t)
PELDAN_STORED_SETTER(ServerEncryptedOnly, bool)
PELDAN_STORED_SETTER(ServerEncryptionPassword, std::string_view)
PELDAN_STORED_SETTER(ServerConfigFileName, std::string_view)
PELDAN_STORED_SETTER(ServerConfigPassword, std::string_view)
#undef PELDAN_STORED_SETTER

// ---- hooks

void TPELDANEngine::SetOnCryptoInit(TCryptoInitEvent Event) {
  // The event is stored before it is tested, since Event has been moved from afterwards. The other
  // event setters below follow the same pattern.
  FOnCryptoInit = std::move(Event);
  if (!FOnCryptoInit) return FEngine->SetOnCryptoInit(nullptr, nullptr);
  // The lambda captures nothing, so it converts to a plain function pointer and finds the
  // component through its first argument. It calls the stored event without testing it; the hook
  // may therefore stay installed only while the event is set, as calling an empty std::function
  // throws.
  FEngine->SetOnCryptoInit(this,
                           [](void* D, const uint8_t* Key, uint32_t Len, TCryptoContext& Out) {
                             Self(D).FOnCryptoInit(Self(D), Key, Len, Out);
                           });
}

void TPELDANEngine::SetOnEncryptBlock(TCryptoBlockEvent Event) {
  FOnEncryptBlock = std::move(Event);
  if (!FOnEncryptBlock) return FEngine->SetOnEncryptBlock(nullptr, nullptr);
  FEngine->SetOnEncryptBlock(
      this, [](void* D, TCryptoContext& C, uint8_t* B) { Self(D).FOnEncryptBlock(Self(D), C, B); });
}

void TPELDANEngine::SetOnDecryptBlock(TCryptoBlockEvent Event) {
  FOnDecryptBlock = std::move(Event);
  if (!FOnDecryptBlock) return FEngine->SetOnDecryptBlock(nullptr, nullptr);
  FEngine->SetOnDecryptBlock(
      this, [](void* D, TCryptoContext& C, uint8_t* B) { Self(D).FOnDecryptBlock(Self(D), C, B); });
}

void TPELDANEngine::SetOnCryptoReset(TCryptoResetEvent Event) {
  FOnCryptoReset = std::move(Event);
  if (!FOnCryptoReset) return FEngine->SetOnCryptoReset(nullptr, nullptr);
  FEngine->SetOnCryptoReset(this,
                            [](void* D, TCryptoContext& C) { Self(D).FOnCryptoReset(Self(D), C); });
}

void TPELDANEngine::SetOnCompress(TCompressEvent Event) {
  FOnCompress = std::move(Event);
  if (!FOnCompress) return FEngine->SetOnCompress(nullptr, nullptr);
  FEngine->SetOnCompress(
      this, [](void* D, const uint8_t* In, uint32_t N, int Level, std::vector<uint8_t>& Out) {
        // The engine's int level is narrowed to the event's 8-bit type, so only 0 to 255 arrive
        // unchanged.
        Self(D).FOnCompress(Self(D), In, N, static_cast<uint8_t>(Level), Out);
      });
}

void TPELDANEngine::SetOnDecompress(TDecompressEvent Event) {
  FOnDecompress = std::move(Event);
  if (!FOnDecompress) return FEngine->SetOnDecompress(nullptr, nullptr);
  FEngine->SetOnDecompress(this,
                           [](void* D, const uint8_t* In, uint32_t N, std::vector<uint8_t>& Out) {
                             Self(D).FOnDecompress(Self(D), In, N, Out);
                           });
}

void TPELDANEngine::SetOnTextIndexFilter(TTextIndexFilterEvent Event) {
  FOnTextIndexFilter = std::move(Event);
  if (!FOnTextIndexFilter) return FEngine->SetOnTextIndexFilter(nullptr, nullptr);
  // Text is passed by reference, so what the handler changes in it goes back to the engine.
  FEngine->SetOnTextIndexFilter(
      this, [](void* D, const std::string& T, const std::string& F, std::string& Text) {
        Self(D).FOnTextIndexFilter(Self(D), T, F, Text);
      });
}

void TPELDANEngine::SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent Event) {
  FOnTextIndexTokenFilter = std::move(Event);
  if (!FOnTextIndexTokenFilter) return FEngine->SetOnTextIndexTokenFilter(nullptr, nullptr);
  FEngine->SetOnTextIndexTokenFilter(
      this, [](void* D, const std::string& T, const std::string& F, const std::string& Token,
               bool& Include) { Self(D).FOnTextIndexTokenFilter(Self(D), T, F, Token, Include); });
}

// These events are public members that can be assigned without a setter, so each hook stays
// installed and looks for a handler when called. Without one, reference arguments such as Count or
// Completed keep what the engine passed in.
void TPELDANEngine::InstallServerHooks() {
  TDataEngine& E = *FEngine;
  E.SetOnServerStart(this, [](void* D) {
    if (Self(D).OnServerStart) Self(D).OnServerStart(Self(D));
  });
  E.SetOnServerStop(this, [](void* D) {
    if (Self(D).OnServerStop) Self(D).OnServerStop(Self(D));
  });
  E.SetOnServerLogEvent(this, [](void* D, const TLogRecordBytes& R) {
    // The handler gets its own copy of the record.
    TLogRecordBytes Copy = R;
    if (Self(D).OnServerLogEvent) Self(D).OnServerLogEvent(Self(D), Copy);
  });
  E.SetOnServerLogCount(this, [](void* D, uint32_t& Count) {
    if (Self(D).OnServerLogCount) Self(D).OnServerLogCount(Self(D), Count);
  });
  E.SetOnServerLogRecord(this, [](void* D, uint32_t N, TLogRecordBytes& R) {
    if (Self(D).OnServerLogRecord) Self(D).OnServerLogRecord(Self(D), N, R);
  });
  // U is a reference to the connection's user data pointer, so the handler can set it here and
  // change it again at logout. Reconnect, login and disconnect receive only its value.
  E.SetOnServerConnect(this, [](void* D, bool Enc, const std::string& A, void*& U) {
    if (Self(D).OnServerConnect) Self(D).OnServerConnect(Self(D), Enc, A, U);
  });
  E.SetOnServerReconnect(this, [](void* D, bool Enc, const std::string& A, void* U) {
    if (Self(D).OnServerReconnect) Self(D).OnServerReconnect(Self(D), Enc, A, U);
  });
  E.SetOnServerLogin(this, [](void* D, const std::string& User, void* U) {
    if (Self(D).OnServerLogin) Self(D).OnServerLogin(Self(D), User, U);
  });
  E.SetOnServerLogout(this, [](void* D, void*& U) {
    if (Self(D).OnServerLogout) Self(D).OnServerLogout(Self(D), U);
  });
  E.SetOnServerDisconnect(this, [](void* D, void* U, const std::string& A) {
    if (Self(D).OnServerDisconnect) Self(D).OnServerDisconnect(Self(D), U, A);
  });
  E.SetOnServerScheduledEvent(this, [](void* D, const std::string& Name, bool& Completed) {
    if (Self(D).OnServerScheduledEvent) Self(D).OnServerScheduledEvent(Self(D), Name, Completed);
  });
}

// ---- sessions

void TPELDANEngine::AddSession(TPELDANSession* Session) {
  // The lock is re-entrant because FreeSessions holds it while deleted sessions call back into
  // RemoveSession on the same thread.
  std::lock_guard<std::recursive_mutex> L(FLock);
  FSessions.push_back(Session);
}

void TPELDANEngine::RemoveSession(TPELDANSession* Session) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  // Removing a session that is not in the list changes nothing.
  FSessions.erase(std::remove(FSessions.begin(), FSessions.end(), Session), FSessions.end());
  if (Session == GDefaultSession) GDefaultSession = nullptr;
}

void TPELDANEngine::DeactivateSessions() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  // Walks a copy, so a session that alters the list while it is being deactivated does not
  // invalidate the iterators. The walk goes backwards, from the newest session to the oldest.
  std::vector<TPELDANSession*> Copy = FSessions;
  for (auto It = Copy.rbegin(); It != Copy.rend(); ++It) (*It)->SetActive(false);
}

void TPELDANEngine::FreeSessions() {
  // The loop ends only because the destructor of a session removes it from FSessions, so that step
  // must be kept there.
  std::lock_guard<std::recursive_mutex> L(FLock);
  while (!FSessions.empty()) delete FSessions.back();  // each takes itself out of the list
}

TPELDANSession* TPELDANEngine::FindSession(std::string_view Name) {
  // An empty name never searches the list; it gives nullptr when there is no default session.
  if (Name.empty()) return GDefaultSession;
  std::lock_guard<std::recursive_mutex> L(FLock);
  // If two sessions had the same name, the one registered first would win.
  for (TPELDANSession* S : FSessions)
    if (SameTextAscii(S->SessionName(), Name)) return S;
  return nullptr;
}

TPELDANSession* TPELDANEngine::GetSession(std::string_view Name) {
  TPELDANSession* S = FindSession(Name);
  // Also reached with an empty name when no default session exists.
  if (!S) DatabaseErrorFmt(SInvalidSessionName, {Name});
  return S;
}

int TPELDANEngine::SessionCount() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return static_cast<int>(FSessions.size());
}

TPELDANSession* TPELDANEngine::Sessions(int Index) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  // Uses at, so an index out of range throws std::out_of_range; a negative one converts to a huge
  // unsigned value and throws as well. The lock ends on return, so the list may change between
  // SessionCount and this call.
  return FSessions.at(Index);
}

// Gives out the lowest free number, counting from 0. With 0 and 2 taken the result is 1; with 0
// and 1 taken the list grows and the result is 2.
int TPELDANEngine::AllocSessionNumber() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  auto It = std::find(FSessionNumbers.begin(), FSessionNumbers.end(), false);
  // Worked out before push_back, which may move the storage and make It unusable.
  int N = static_cast<int>(It - FSessionNumbers.begin());
  if (It == FSessionNumbers.end())
    FSessionNumbers.push_back(true);
  else
    *It = true;
  return N;
}

void TPELDANEngine::ReleaseSessionNumber(int Number) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  // Numbers that were never given out are ignored. The list does not shrink; a freed slot waits
  // for the next AllocSessionNumber.
  if (Number >= 0 && Number < static_cast<int>(FSessionNumbers.size()))
    FSessionNumbers[Number] = false;
}

// ---- the layer

void InitComponentLayer() {
  // A repeated call does nothing while the component exists.
  if (GEngine) return;
  InstallSQLEngine();
  TPELDANEngine::Create();
  auto* S = new TPELDANSession(nullptr);
  S->SetSessionName("Default");
  // Set last, so FindSession with an empty name still gives nullptr while the session is being
  // constructed and named.
  GDefaultSession = S;
}

// Deletes directly without looking at the reference count, so pointers obtained from Create are
// invalid afterwards and must not be given to Release. The destructor is private, which is why
// this function is a friend.
void ShutdownComponentLayer() {
  // The layer's reference is the first; any other left over goes with it.
  if (GEngine) delete GEngine;
  GDefaultSession = nullptr;
}

TPELDANEngine* EngineInstance() {
  return GEngine;
}

// Returns the pointer as it stands and creates no session when there is none; GetDefaultSession
// gives the same result.
TPELDANSession* DefaultSessionInstance() {
  return GDefaultSession;
}

TPELDANSession* GetDefaultSession() {
  return GDefaultSession;
}

}  // namespace peldan
