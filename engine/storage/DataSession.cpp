/*
 * Keeps one session's state: its settings, the passwords that open encrypted tables, its
 * use-counted list of open folders and, for a remote session, the link to a server. Requests for
 * passwords and folders branch on the session being remote: they go either to the link or to the
 * session's own lists. The link and the local folders are made by process-wide factories, which
 * must be set before the first use that needs them. Several settings reach a connected server as
 * soon as they change, while the session type and the frame encryption settings can only change
 * while disconnected. Teardown runs in a fixed order, because remote folders need the link and
 * closing tables may need the ciphers.
 */
#include "engine/storage/DataSession.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "engine/storage/EngineCrypto.h"
#include "engine/support/Locales.h"
#include "engine/support/OS.h"

namespace peldan {

namespace {

// The frame cipher's key until the application sets its own.
constexpr std::string_view DefaultRemoteEncryptionPassword = "quartzbloom";

// Guards both factories below. Users copy the factory out under the lock and call the copy after
// letting go, so a slow factory, or one that sets a factory itself, does not block or deadlock
// here.
std::mutex FactoryLock;
TFolderFactory FolderFactory;
TSessionRemoteFactory RemoteFactory;

// A full path of the text (relative to the working folder) with a trailing "/".
std::string ExpandFolder(std::string_view Text) {
  // Normalizing is textual, so links on disk are not followed and the folder need not exist. With
  // the working folder /srv/app, "data/../db" becomes "/srv/app/db/". Folder paths are compared as
  // text later, which works only because each one passes through the same steps.
  std::filesystem::path P(NormalizePathSlashes(Text));
  if (P.is_relative()) P = std::filesystem::path(GetWorkingDirectory()) / P;
  std::string S = P.lexically_normal().generic_string();
  return AddTrailingBackslash(S);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TDataPassword

void TDataPassword::SetPassword(std::string_view Text) {
  // The digest of the text, not the text, is the key of the cipher. A password without an owning
  // session uses the global engine.
  FText = std::string(Text);
  FDigest = DigestOfText(FText);
  TDataEngine& E = FOwner ? FOwner->Engine() : GetEngine();
  FContext =
      std::make_shared<TCryptoContext>(E.InitCrypto(FDigest.data(), uint32_t(FDigest.size())));
}

// The digest enciphered with its own cipher, which is the form MatchesDigest undoes. A copy is
// enciphered, so the plain digest stays usable for comparing; without a cipher the digest comes
// back in clear.
std::array<uint8_t, 16> TDataPassword::HeaderDigest() {
  std::array<uint8_t, 16> D = FDigest;
  if (FContext) {
    TDataEngine& E = FOwner ? FOwner->Engine() : GetEngine();
    E.EncryptBuffer(*FContext, D.data(), uint32_t(D.size()));
  }
  return D;
}

// Deciphers a copy of the header's digest with this password's cipher and compares it with the
// plain digest. Only the right password gives its own digest back, so no text needs to be stored
// in the table. False until SetPassword has made a cipher.
bool TDataPassword::MatchesDigest(const uint8_t (&Digest)[16]) {
  if (!FContext) return false;
  std::array<uint8_t, 16> Copy;
  std::memcpy(Copy.data(), Digest, 16);
  TDataEngine& E = FOwner ? FOwner->Engine() : GetEngine();
  E.DecryptBuffer(*FContext, Copy.data(), uint32_t(Copy.size()));
  return Copy == FDigest;
}

// The cipher context is shared with the source, not built again; the owner stays as it was.
void TDataPassword::Assign(const TDataPassword& Source) {
  FText = Source.FText;
  FDigest = Source.FDigest;
  FContext = Source.FContext;
}

// ---------------------------------------------------------------------------------------------
// TDataSession

TDataSession::TDataSession(TDataEngine& Engine)
    : FEngine(Engine),
      FPrivateDir(GetTempDirectory()),
      FRemoteEncryptionPassword(DefaultRemoteEncryptionPassword) {}

// Disconnects, closes remote folders, drops the link, closes local folders and frees the passwords
// last. Nothing may be thrown out of here, so each close has its own catch and one failing folder
// does not keep the others open.
TDataSession::~TDataSession() {
  if (FRemote && IsRemote()) {
    try {
      if (FRemote->Connected()) FRemote->Disconnect();
    } catch (...) {
      // A lost connection must not stop the session from being freed.
    }
  }
  // Remote folders go while their link is whole: their cursors reach the server through it.
  if (FRemote) {
    // Comes before the folders close, and the link object itself stays alive until they are gone.
    FRemote->Detach();
    for (auto It = FFolders.begin(); It != FFolders.end();) {
      if (!(*It)->Remote) {
        ++It;
        continue;
      }
      try {
        (*It)->CloseFolder();
      } catch (...) {
        FEngine.NoteUnraisedError("closing the folder " + (*It)->FolderPath);
      }
      // Runs after a failed close too, so the folder is freed while the link still exists.
      It = FFolders.erase(It);
    }
  }
  // The link's threads use the session's lock and settings: it goes while they are whole.
  FRemote.reset();
  // Folders and their tables first: closing a table may still write through its cipher.
  for (auto& F : FFolders) {
    try {
      F->CloseFolder();
    } catch (...) {
      FEngine.NoteUnraisedError("closing the folder " + F->FolderPath);
    }
  }
  FFolders.clear();
  FPasswords.clear();
  // Removed passwords were kept until now because an open table may still have been using the
  // cipher of one.
  FRemovedPasswords.clear();
}

// While disconnected nothing is sent, and the new value is simply kept in the session.
void TDataSession::ParamsChanged() {
  if (IsRemote() && Connected()) FRemote->SendSessionParams();
}

void TTraceShortText::Assign(std::string_view Text) {
  const std::string Cut = CutShortString(std::string(Text));
  Length = static_cast<uint8_t>(Cut.size());
  // Clears the whole array first, so no characters of a longer earlier text remain behind the new
  // one.
  std::memset(Chars, 0, sizeof(Chars));
  std::memcpy(Chars, Cut.data(), Cut.size());
}

// Switching on saves the password handlers and switching off puts them back, so handlers set in
// between last only for that time. Only a real change of state does this: a second switch-on would
// otherwise save the temporary handlers over the real ones.
void TDataSession::SetApplicationAccess(bool Value) {
  if (Value && !FApplicationAccess) {
    FSavedPasswordData = FOnPasswordData;
    FSavedPassword = FOnPassword;
  } else if (!Value && FApplicationAccess) {
    FOnPasswordData = FSavedPasswordData;
    FOnPassword = FSavedPassword;
    FSavedPasswordData = nullptr;
    FSavedPassword = nullptr;
  }
  FApplicationAccess = Value;
}

void TDataSession::SetRemotePing(bool Value) {
  if (FRemotePing == Value) return;
  FRemotePing = Value;
  if (FRemote) FRemote->PingChanged();
}

void TDataSession::SetRemotePingInterval(uint16_t Value) {
  if (FRemotePingInterval == Value) return;
  FRemotePingInterval = Value;
  if (FRemote) FRemote->PingChanged();
}

void TDataSession::SetSessionType(TSessionType Value) {
  // A change while connected is ignored without an error.
  if (!Connected()) FSessionType = Value;
}

void TDataSession::SetProgressSteps(uint16_t Value) {
  if (FProgressSteps == Value) return;
  FProgressSteps = Value;
  ParamsChanged();
}

uint16_t TDataSession::GetProgressStep() const {
  // Percent between two progress reports, rounded down: 30 steps give 3. No steps at all gives
  // 100, which also avoids dividing by zero.
  return FProgressSteps == 0 ? 100 : uint16_t(100 / FProgressSteps);
}

void TDataSession::SetForceBufferFlush(bool Value) {
  if (FForceBufferFlush == Value) return;
  FForceBufferFlush = Value;
  ParamsChanged();
}

void TDataSession::SetStrictChangeDetection(bool Value) {
  if (FStrictChangeDetection == Value) return;
  FStrictChangeDetection = Value;
  ParamsChanged();
}

void TDataSession::SetLockRetryCount(uint8_t Value) {
  if (FLockRetryCount == Value) return;
  FLockRetryCount = Value;
  ParamsChanged();
}

void TDataSession::SetLockWaitTime(uint16_t Value) {
  if (FLockWaitTime == Value) return;
  FLockWaitTime = Value;
  ParamsChanged();
}

void TDataSession::SetLockProtocol(TLockProtocol Value) {
  if (FLockProtocol == Value) return;
  FLockProtocol = Value;
  ParamsChanged();
}

std::string TDataSession::GetPrivateDir() const {
  return FPrivateDir.empty() ? GetTempDirectory() : FPrivateDir;
}

void TDataSession::SetPrivateDir(std::string_view Value) {
  // An empty value is stored as empty, and GetPrivateDir then answers with the temporary folder.
  std::string S = Value.empty() ? std::string() : ExpandFolder(Value);
  if (S == FPrivateDir) return;
  FPrivateDir = std::move(S);
  // The kept folder belongs to the old path, so the session gives up its own use of it. Results
  // still open there keep it alive until they close it.
  ReleasePrivateFolder();
}

void TDataSession::SetRemoteEncryption(bool Value) {
  if (!Connected()) FRemoteEncryption = Value;
}

void TDataSession::SetRemoteEncryptionPassword(std::string_view Value) {
  if (!Connected()) FRemoteEncryptionPassword = CutShortString(std::string(Value));
}

std::string TDataSession::GetRemoteServerName() const {
  if (!IsRemote()) return {};
  return RemoteHost.empty() ? RemoteAddress : RemoteHost;
}

void TDataSession::SetSessionRemoteFactory(TSessionRemoteFactory Factory) {
  std::lock_guard Lock(FactoryLock);
  RemoteFactory = std::move(Factory);
}

// Makes the link on first need and returns the same one afterwards. Null while no factory is set;
// a later call tries again.
TSessionRemote* TDataSession::GetRemoteLink() {
  if (!FRemote) {
    TSessionRemoteFactory Factory;
    {
      std::lock_guard Lock(FactoryLock);
      Factory = RemoteFactory;
    }
    if (Factory) FRemote = Factory(*this);
  }
  return FRemote.get();
}

void TDataSession::Connect() {
  TSessionRemote* Link = GetRemoteLink();
  if (!Link) FEngine.RaiseError(PELDAN_REMOTECONNECT, TErrorArgs{.Server = GetRemoteServerName()});
  Link->Connect();
}

void TDataSession::Login() {
  TSessionRemote* Link = GetRemoteLink();
  if (!Link) FEngine.RaiseError(PELDAN_REMOTECONNECT, TErrorArgs{.Server = GetRemoteServerName()});
  Link->Login();
}

void TDataSession::Logout() {
  // Uses the existing link only, as there is nothing to log out of when none was made.
  if (FRemote) FRemote->Logout();
}

void TDataSession::SendSessionParams() {
  TSessionRemote* Link = GetRemoteLink();
  if (!Link) FEngine.RaiseError(PELDAN_REMOTECONNECT, TErrorArgs{.Server = GetRemoteServerName()});
  Link->SendSessionParams();
}

void TDataSession::DoGetDatabaseDirectory(const std::string& Name, std::string& Path,
                                          size_t MaxLength) const {
  std::string Found;
  // Path keeps the caller's value when there is no server side or it does not know the name.
  if (!FServerSide || !FServerSide->GetDatabaseDirectory(Name, Found)) return;
  if (Found.size() > MaxLength) Found.resize(MaxLength);
  Path = std::move(Found);
}

uint32_t TDataSession::DoGetDatabaseRights(const std::string& Name) const {
  // Without a server side nothing limits the rights, so every bit is set.
  return FServerSide ? FServerSide->GetDatabaseRights(Name) : 0xFFFFFFFFu;
}

void TDataSession::DoCheckDatabaseRight(TSessionFolder& Folder, uint8_t Right) const {
  if (IsServerSession()) FServerSide->CheckDatabaseRight(Folder, Right);
}

// ---------------------------------------------------------------------------------------------
// Passwords

void TDataSession::AddPassword(std::string_view Text) {
  if (IsRemote()) {
    if (FRemote) FRemote->AddPassword(std::string(Text));
    return;
  }
  // Held as a short string: compared as stored.
  const std::string Stored = CutShortString(std::string(Text));
  if (Stored.empty() || FindPassword(Stored)) return;
  // A password removed earlier is taken back as the same object, so its cipher is not built a
  // second time.
  auto It = std::find_if(FRemovedPasswords.begin(), FRemovedPasswords.end(),
                         [&](const auto& P) { return P->Text() == Stored; });
  if (It != FRemovedPasswords.end()) {
    FPasswords.push_back(std::move(*It));
    FRemovedPasswords.erase(It);
    return;
  }
  auto P = std::make_unique<TDataPassword>(this);
  P->SetPassword(Stored);
  FPasswords.push_back(std::move(P));
}

void TDataSession::RemovePassword(std::string_view Text) {
  if (IsRemote()) {
    if (FRemote) FRemote->RemovePassword(std::string(Text));
    return;
  }
  for (auto It = FPasswords.begin(); It != FPasswords.end();) {
    if ((*It)->Text() == Text) {
      // The object is moved aside instead of freed, so its cipher outlives the removal, yet
      // FindPassword and FindPasswordByDigest no longer see it.
      FRemovedPasswords.push_back(std::move(*It));
      It = FPasswords.erase(It);
    } else {
      ++It;
    }
  }
}

void TDataSession::RemoveAllPasswords() {
  if (IsRemote()) {
    if (FRemote) FRemote->RemoveAllPasswords();
    return;
  }
  for (auto& P : FPasswords) FRemovedPasswords.push_back(std::move(P));
  // The moves above left null pointers in the list, which the searches would dereference.
  FPasswords.clear();
}

TDataPassword* TDataSession::FindPassword(std::string_view Text) const {
  for (const auto& P : FPasswords)
    if (P->Text() == Text) return P.get();
  return nullptr;
}

TDataPassword* TDataSession::FindPasswordByDigest(const uint8_t (&Digest)[16]) const {
  for (const auto& P : FPasswords)
    if (P->MatchesDigest(Digest)) return P.get();
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Folders

void TDataSession::SetFolderFactory(TFolderFactory Factory) {
  std::lock_guard Lock(FactoryLock);
  FolderFactory = std::move(Factory);
}

// Finds or makes the folder and adds one use to it; each successful call needs its own
// CloseDataDirectory. The session owns the folder, and the pointer is good until the last use is
// closed.
TSessionFolder* TDataSession::OpenDataDirectory(std::string_view Name, std::string_view Path,
                                                bool CompareName, bool KeepTablesOpen) {
  const std::string NameText = CutShortString(std::string(Name));
  TSessionFolder* Found = nullptr;
  if (IsRemote()) {
    if (!FRemote) FEngine.RaiseError(PELDAN_REMOTECOMMLOST, TErrorArgs{.Database = NameText});
    // The server is asked even when the folder is already listed. In that case the listed object
    // is used and the new one is dropped.
    std::unique_ptr<TSessionFolder> Made = FRemote->OpenFolder(NameText, KeepTablesOpen);
    for (const auto& F : FFolders)
      if (F->Remote && SameText(F->DatabaseName, NameText)) Found = F.get();
    if (!Found && Made) {
      Made->Remote = true;
      if (Made->DatabaseName.empty()) Made->DatabaseName = NameText;
      Found = Made.get();
      FFolders.push_back(std::move(Made));
    }
  } else {
    const bool InMemory = IsInMemoryDatabase(NameText);
    const std::string_view Source = Path.empty() ? std::string_view(NameText) : Path;
    std::string Folder;
    if (InMemory)
      Folder = std::string(InMemoryFolderText);
    else if (Source.empty())
      Folder = AddTrailingBackslash(GetWorkingDirectory());
    else
      Folder = ExpandFolder(Source);
    for (const auto& F : FFolders) {
      if (F->Remote || !SameText(F->FolderPath, Folder)) continue;
      // With CompareName, one path opened under two database names gives two folders; without it,
      // the first folder on that path serves both.
      if (!CompareName || SameText(F->DatabaseName, NameText)) {
        Found = F.get();
        break;
      }
    }
    if (!Found) {
      TFolderFactory Factory;
      {
        std::lock_guard Lock(FactoryLock);
        Factory = FolderFactory;
      }
      // A server keeps each client's in-memory tables apart under a private key of that
      // client, handed over as the path; the folder is still known as "Memory".
      const std::string Source =
          InMemory && FServerSide && !Path.empty() && !IsInMemoryDatabase(Path) ? std::string(Path)
                                                                                : Folder;
      std::unique_ptr<TSessionFolder> Made =
          Factory ? Factory(*this, NameText, Source, InMemory) : std::make_unique<TSessionFolder>();
      // Set after the factory has run, so these values replace whatever it put there.
      Made->DatabaseName = NameText;
      Made->FolderPath = Folder;
      Made->InMemory = InMemory;
      Found = Made.get();
      FFolders.push_back(std::move(Made));
    }
  }
  if (!Found) FEngine.RaiseError(PELDAN_REMOTENODB, TErrorArgs{.Database = NameText});
  ++Found->UseCount;
  // The latest opener's choice holds for everyone sharing the folder.
  Found->KeepTablesOpen = KeepTablesOpen;
  return Found;
}

void TDataSession::CloseDataDirectory(TSessionFolder* Folder, bool Forced) {
  auto It = std::find_if(FFolders.begin(), FFolders.end(),
                         [&](const auto& F) { return F.get() == Folder; });
  // The pointer is looked up by address before it is read, so a folder that has already been
  // closed and freed is ignored.
  if (It == FFolders.end() || Folder->UseCount == 0) return;
  if (--Folder->UseCount > 0) return;
  // Taken out of the list before closing, so no lookup made meanwhile can find a half-closed
  // folder, and it is freed even if the close throws.
  std::unique_ptr<TSessionFolder> Owned = std::move(*It);
  FFolders.erase(It);
  if (Owned.get() == FKeptPrivateFolder) FKeptPrivateFolder = nullptr;
  // A forced close leaves the server untold and only closes this side.
  if (Owned->Remote && !Forced && FRemote) FRemote->CloseFolder(*Owned);
  Owned->CloseFolder();
}

TSessionFolder* TDataSession::OpenPrivateFolder() {
  const std::string Path = GetPrivateDir();
  if (IsRemote()) return OpenDataDirectory("", Path);
  // The kept folder is the one for this text (a folder closed, even by a caller closing it too
  // often, is no longer kept): its path is not expanded and looked up again for every result.
  if (FKeptPrivateFolder && FKeptPrivatePath == Path) {
    ++FKeptPrivateFolder->UseCount;
    FKeptPrivateFolder->KeepTablesOpen = false;
    return FKeptPrivateFolder;
  }
  TSessionFolder* Folder = OpenDataDirectory("", Path);
  // A folder someone else opened stays theirs to close.
  if (!FKeptPrivateFolder && !Folder->Remote && Folder->UseCount == 1) {
    FKeptPrivateFolder = Folder;
    FKeptPrivatePath = Path;
    // A second use, held by the session itself: the count is now 2, the caller's close brings it
    // to 1, and the folder stays open for the next result.
    ++Folder->UseCount;
  }
  return Folder;
}

void TDataSession::ReleasePrivateFolder() {
  TSessionFolder* Kept = FKeptPrivateFolder;
  FKeptPrivateFolder = nullptr;
  if (Kept) CloseDataDirectory(Kept);
}

// ---------------------------------------------------------------------------------------------

TDataSession* CreateDataSession(TDataEngine& Engine) {
  // Gives the engine its way to read and switch a session's application access, set again with
  // each new session. The engine receives the session together with the function that deletes it,
  // so the returned pointer is not the caller's to delete.
  Engine.SetSessionAccessRoutines({[](const TDataSession& S) { return S.ApplicationAccess(); },
                                   [](TDataSession& S, bool On) { S.SetApplicationAccess(On); }});
  return Engine.AddSession(
      TSessionOwner(new TDataSession(Engine), [](TDataSession* S) { delete S; }));
}

}  // namespace peldan
