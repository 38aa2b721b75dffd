/*
 * Holds a database server's settings, users, databases, procedures and events in one TConfigState,
 * and answers login, address and rights checks from it. Names live in sorted TConfigList objects,
 * whose keys are cut to 255 bytes, so lookups cut the caller's name the same way first. Methods
 * that read or edit the state take FLock, and some call IsAdministrator, which takes it again, so
 * FLock has to be a lock that one thread can take twice. Edits meant to last end in Changed, which
 * starts a save; an event's running state and the connection counts change in memory only.
 */
#include "engine/server/Configuration.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "engine/server/PasswordHash.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineCrypto.h"
#include "engine/support/CodePage.h"
#include "engine/support/Locales.h"
#include "engine/support/OS.h"
#include "engine/support/Strings.h"

namespace peldan {

// Limits text to 255 bytes without splitting a character. If bytes 254 and 255 form one two-byte
// character, a cut at 255 would leave half of it, so the cut moves back to 254. One step back is
// enough for characters of up to two bytes.
std::string ShortConfigText(std::string_view Text) {
  if (Text.size() <= 255) return std::string(Text);
  size_t Cut = 255;
  if (!IsCharBoundary(Text, Cut)) --Cut;
  return std::string(Text.substr(0, Cut));
}

// ---- sorted lists

template <typename T>
size_t TConfigList<T>::LowerBound(std::string_view Name) const {
  // Binary search for the first item not below Name, which is also where Name would be inserted.
  // With keys a, c, e and the name d: Mid 1 (c) is lower, so Lo becomes 2; Mid 2 (e) is not, so Hi
  // becomes 2, and 2 is returned. When all keys are lower, or the list is empty, the result is
  // FItems.size(), so callers test the index before using it.
  size_t Lo = 0, Hi = FItems.size();
  while (Lo < Hi) {
    size_t Mid = (Lo + Hi) / 2;
    if (CompareShortText(FItems[Mid].first, Name) < 0)
      Lo = Mid + 1;
    else
      Hi = Mid;
  }
  return Lo;
}

// Name is compared as given, so a caller with a possibly long name cuts it with ShortConfigText
// first, or it could not equal its stored key. The pointer leads into FItems and is good only
// until the next Add or Remove on the list.
template <typename T>
T* TConfigList<T>::Find(std::string_view Name) {
  size_t I = LowerBound(Name);
  return I < FItems.size() && SameText(FItems[I].first, Name) ? &FItems[I].second : nullptr;
}

template <typename T>
const T* TConfigList<T>::Find(std::string_view Name) const {
  // The cast only shares the lookup code: the other overload changes nothing, and the result
  // becomes const again on return.
  return const_cast<TConfigList<T>*>(this)->Find(Name);
}

// Inserts at the sorted position, which LowerBound relies on afterwards. A name already present
// gives null and leaves the existing entry as it was; callers turn that null into their false
// result.
template <typename T>
T* TConfigList<T>::Add(std::string_view Name, T Value) {
  std::string Key = ShortConfigText(Name);
  size_t I = LowerBound(Key);
  if (I < FItems.size() && SameText(FItems[I].first, Key)) return nullptr;
  auto It = FItems.emplace(FItems.begin() + static_cast<std::ptrdiff_t>(I), std::move(Key),
                           std::move(Value));
  return &It->second;
}

template <typename T>
bool TConfigList<T>::Remove(std::string_view Name) {
  size_t I = LowerBound(Name);
  if (I >= FItems.size() || !SameText(FItems[I].first, Name)) return false;
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(I));
  return true;
}

// The template's member bodies are in this .cpp, so other source files can link only to the
// instantiations named here. A new entry type needs its own line.
template class TConfigList<TConfigUser>;
template class TConfigList<TConfigDatabase>;
template class TConfigList<TConfigDatabaseUser>;
template class TConfigList<TConfigProcedure>;
template class TConfigList<TConfigProcedureUser>;
template class TConfigList<TConfigEvent>;

namespace {

// The first matching pattern decides alone; rights of further matches are not added to it. The
// order is the list's sort order, not the order in which patterns were added: if "*" sorts ahead
// of "bob", the user bob gets the rights of "*". No match gives 0, meaning no rights.
template <typename TEntry>
uint32_t FirstMatchingRights(const TConfigList<TEntry>& Rights, std::string_view UserName) {
  for (const auto& [Pattern, Entry] : Rights.Items())
    if (MatchesPattern(UserName, Pattern, false)) return Entry.Rights;
  return 0;
}

// Folders are kept with "/"; a "\" from a file written on Windows becomes "/", never a trail byte.
std::string NormalizeDirectory(std::string_view Directory) {
  std::string Out = ShortConfigText(Directory);
  // Steps by whole characters, because in some double-byte code pages the second byte of a
  // character has the same value as a backslash.
  for (size_t I = 0; I < Out.size(); I = NextCharOffset(Out, I))
    if (Out[I] == '\\' && CharLengthAt(Out, I) == 1) Out[I] = '/';
  return Out;
}

// Makes a path absolute and resolves "." and ".." by text alone, without following links. With
// /srv as the current folder, "data/../db/" becomes /srv/db. An empty name means the current
// folder, the root keeps its slash, and on an error the text comes back unchanged.
std::string ExpandPath(const std::string& Directory) {
  std::error_code Ec;
  std::filesystem::path P = std::filesystem::absolute(Directory.empty() ? "." : Directory, Ec);
  if (Ec) return Directory;
  std::string Out = P.lexically_normal().string();
  if (Out.size() > 1 && Out.back() == '/') Out.pop_back();
  return Out;
}

// False when the folder is missing and cannot be made. Made, when given, receives each folder
// made, parents first.
bool MakeFolder(const std::string& Directory, std::vector<std::string>* Made = nullptr) {
  // No folder named means there is nothing to make, which counts as success.
  if (Directory.empty()) return true;
  std::error_code Ec;
  std::filesystem::path P = std::filesystem::absolute(Directory, Ec);
  if (Ec) return false;
  if (std::filesystem::is_directory(P, Ec)) return true;
  std::vector<std::filesystem::path> Missing;
  // Climbs from the wanted folder to the nearest existing one, collecting what is missing, deepest
  // first. If /a exists and /a/b/c is wanted, Missing holds /a/b/c and then /a/b.
  for (std::filesystem::path Q = P.lexically_normal(); !Q.empty(); Q = Q.parent_path()) {
    // A path ending in a separator has an empty last part, and its parent is the same path without
    // the separator. The root is its own parent, so without the break the loop would never end
    // there.
    if (Q.filename().empty()) {  // a trailing separator
      if (Q == Q.parent_path()) break;
      continue;
    }
    if (std::filesystem::exists(Q, Ec)) break;
    Missing.push_back(Q);
  }
  // Runs backwards so that a parent exists before its child is made. After a failure the folders
  // already made stay on disk, and Made lists them for the caller.
  for (auto It = Missing.rbegin(); It != Missing.rend(); ++It) {
    // create_directory also returns false, with no error set, when the folder already exists, for
    // instance because another process has just made it. Only a false result with an error is a
    // failure.
    if (!std::filesystem::create_directory(*It, Ec) && Ec) return false;
    if (Made) Made->push_back(It->string());
  }
  // Catches a path that exists but is an ordinary file: the climb stops at once, nothing is made,
  // and the answer is false.
  return std::filesystem::is_directory(P, Ec);
}

// The time of day as a fraction of a day: 45000.75 gives 0.75, which is 18:00. Values before day
// zero have a negative fraction, so the sign is dropped: -1.25 gives 0.25.
double TimeOf(TDateTime T) {
  return std::fabs(T - std::trunc(T));
}

}  // namespace

// ---- construction and settings

TConfiguration::TConfiguration(TConfigSecrets Secrets, TConfigLogSink Log,
                               std::shared_ptr<TConfigFileOps> FileOps)
    : FSecrets(std::move(Secrets)),
      FLog(std::move(Log)),
      FFileOps(FileOps ? std::move(FileOps) : std::make_shared<TConfigFileOps>()) {
  // The password is cut before its digest becomes the key, just as in SetPassword, so the same
  // text gives the same key by either way.
  FPassword = ShortConfigText(FSecrets.ConfigurationPassword);
  TEngineDigest Key = DigestOfText(FPassword);
  FCrypto = GetEngine().InitCrypto(Key.data(), static_cast<uint32_t>(Key.size()));
  FState = CreateState();
}

// Waits for a call that still holds FLock, then drops the state. No other thread may start a call
// from here on, since the lock itself is destroyed next.
TConfiguration::~TConfiguration() {
  std::lock_guard Guard(FLock);
  FState = TConfigState{};
}

// Everything but the temporary folder comes from TConfigState's own initial values. No user is
// added here; the default administrator comes from ApplyDefaults.
TConfigState TConfiguration::CreateState() const {
  TConfigState State;
  State.TempFolder = ShortConfigText(GetTempDirectory());
  return State;
}

// Resets the plain settings but carries the address lists, users, databases, procedures and events
// across. The lists are moved out of State before State is overwritten, so a new list in
// TConfigState needs its own line here or its contents are lost.
void TConfiguration::ApplyDefaults(TConfigState& State) const {
  TConfigState Fresh = CreateState();
  Fresh.AllowedAddresses = std::move(State.AllowedAddresses);
  Fresh.BlockedAddresses = std::move(State.BlockedAddresses);
  Fresh.Users = std::move(State.Users);
  Fresh.Databases = std::move(State.Databases);
  Fresh.Procedures = std::move(State.Procedures);
  Fresh.Events = std::move(State.Events);
  State = std::move(Fresh);
  // Added to the patterns already kept, so addresses are let in unless a blocked pattern matches:
  // IsAddressAllowed checks the blocked list last.
  State.AllowedAddresses.push_back("*");
  TConfigUser Admin;
  Admin.DisplayName = "Server Administrator";
  Admin.Password = NewHash(FSecrets.AdminPassword);
  Admin.Description =
      "Default Administrator - For security reasons please remove after establishing existing "
      "users and administrators";
  Admin.IsAdmin = true;
  Admin.MaxUserConnections = 100;
  // An account that already has the administrator's name is replaced whole, including its password
  // and limit. Other users are left alone.
  if (TConfigUser* Existing = State.Users.Find(FSecrets.AdminUser))
    *Existing = std::move(Admin);
  else
    State.Users.Add(FSecrets.AdminUser, std::move(Admin));
}

void TConfiguration::SetFileName(std::string FileName) {
  std::lock_guard Guard(FLock);
  FFileName = std::move(FileName);
}

std::string TConfiguration::FileName() const {
  std::lock_guard Guard(FLock);
  return FFileName;
}

void TConfiguration::SetPassword(std::string_view Password) {
  std::lock_guard Guard(FLock);
  std::string Text = ShortConfigText(Password);
  // FPassword holds the cut form, so the comparison is made after cutting. An unchanged password
  // keeps the present FCrypto; a changed one rebuilds it but starts no save here.
  if (SameText(Text, FPassword)) return;
  FPassword = std::move(Text);
  TEngineDigest Key = DigestOfText(FPassword);
  FCrypto = GetEngine().InitCrypto(Key.data(), static_cast<uint32_t>(Key.size()));
}

// Works in memory only: Changed is not called, so FModified keeps its value and no save starts
// here.
void TConfiguration::SetDefaults() {
  std::lock_guard Guard(FLock);
  ApplyDefaults(FState);
}

bool TConfiguration::EnsureTempFolder(std::vector<std::string>* Made) {
  std::lock_guard Guard(FLock);
  return MakeFolder(FState.TempFolder, Made);
}

bool TConfiguration::Modified() const {
  std::lock_guard Guard(FLock);
  return FModified;
}

std::string TConfiguration::NewHash(std::string_view Password) const {
  // A user without a password can never log in: clients never send empty credentials.
  if (Password.empty()) return {};
  return HashPassword(ShortConfigText(Password), FSecrets.PasswordHashIterations);
}

// Call it with FLock held and after the edit is complete, since the save starts at once. It
// returns true whatever SaveToFile does, so a true result from an editing method means the change
// was made in memory, not that it reached the file.
bool TConfiguration::Changed() {
  FModified = true;
  SaveToFile();
  return true;
}

void TConfiguration::Log(const std::string& Message) const {
  if (FLog) FLog(ConfigLogCategory, Message);
}

// Copies everything under one lock, so the caller gets a set that belongs together. Allowed and
// Blocked are overwritten, unlike the name lists elsewhere, which are appended to.
void TConfiguration::GetSettings(TConfigSettings& Settings, std::vector<std::string>& Allowed,
                                 std::vector<std::string>& Blocked) const {
  std::lock_guard Guard(FLock);
  Settings.LoginsDenied = FState.LoginsDenied;
  Settings.MaxConnections = FState.MaxConnections;
  Settings.ConnectionTimeout = FState.ConnectionTimeout;
  Settings.DeadSessionSweepPeriod = FState.DeadSessionSweepPeriod;
  Settings.DeadSessionExpiry = FState.DeadSessionExpiry;
  Settings.MaxDeadSessions = FState.MaxDeadSessions;
  Settings.TempFolder = FState.TempFolder;
  Allowed = FState.AllowedAddresses;
  Blocked = FState.BlockedAddresses;
}

// Replaces the settings and both address lists as a whole, so a caller wanting to change one value
// passes the others back as GetSettings gave them. A new temporary folder is only recorded here;
// EnsureTempFolder makes it.
void TConfiguration::ModifySettings(const TConfigSettings& Settings,
                                    const std::vector<std::string>& Allowed,
                                    const std::vector<std::string>& Blocked) {
  std::lock_guard Guard(FLock);
  FState.LoginsDenied = Settings.LoginsDenied;
  FState.MaxConnections = Settings.MaxConnections;
  FState.ConnectionTimeout = Settings.ConnectionTimeout;
  FState.DeadSessionSweepPeriod = Settings.DeadSessionSweepPeriod;
  FState.DeadSessionExpiry = Settings.DeadSessionExpiry;
  FState.MaxDeadSessions = Settings.MaxDeadSessions;
  FState.TempFolder = ShortConfigText(Settings.TempFolder);
  FState.AllowedAddresses.clear();
  for (const auto& A : Allowed) FState.AllowedAddresses.push_back(ShortConfigText(A));
  FState.BlockedAddresses.clear();
  for (const auto& B : Blocked) FState.BlockedAddresses.push_back(ShortConfigText(B));
  Changed();
}

// ---- users

void TConfiguration::GetUserNames(std::vector<std::string>& List) const {
  std::lock_guard Guard(FLock);
  // Names are appended in sorted order and List is not cleared first, so a caller reusing a list
  // has to empty it. The other name getters work the same way.
  for (const auto& Item : FState.Users.Items()) List.push_back(Item.first);
}

bool TConfiguration::AddUser(std::string_view Name, std::string_view Password,
                             std::string_view Description, bool IsAdmin,
                             uint16_t MaxUserConnections) {
  std::lock_guard Guard(FLock);
  // Add would refuse the duplicate too, but checking first avoids computing a password hash for
  // nothing.
  if (FState.Users.Find(ShortConfigText(Name))) return false;
  TConfigUser User;
  User.Password = NewHash(Password);
  User.Description = ShortConfigText(Description);
  User.IsAdmin = IsAdmin;
  User.MaxUserConnections = MaxUserConnections;
  FState.Users.Add(Name, std::move(User));
  return Changed();
}

bool TConfiguration::ModifyUser(std::string_view Name, std::string_view Password,
                                std::string_view Description, bool IsAdmin,
                                uint16_t MaxUserConnections) {
  std::lock_guard Guard(FLock);
  TConfigUser* User = FState.Users.Find(ShortConfigText(Name));
  if (!User) return false;
  // An empty password here means "keep the present one", so the other fields can be edited without
  // knowing it. SetUserPassword differs: there an empty password clears the hash and the account
  // can no longer log in.
  if (!Password.empty()) User->Password = NewHash(Password);
  User->Description = ShortConfigText(Description);
  User->IsAdmin = IsAdmin;
  // Lowering the limit below the current count ends no connection; AcquireUserConnection refuses
  // new ones until enough are released.
  User->MaxUserConnections = MaxUserConnections;
  return Changed();
}

bool TConfiguration::SetUserPassword(std::string_view Name, std::string_view Password) {
  std::lock_guard Guard(FLock);
  TConfigUser* User = FState.Users.Find(ShortConfigText(Name));
  if (!User) return false;
  User->Password = NewHash(Password);
  return Changed();
}

// Rights lists hold name patterns, not links to accounts, so entries matching this user stay in
// the databases and procedures. They would apply again to a later user of the same name.
bool TConfiguration::DeleteUser(std::string_view Name) {
  std::lock_guard Guard(FLock);
  if (!FState.Users.Remove(ShortConfigText(Name))) return false;
  return Changed();
}

bool TConfiguration::GetUser(std::string_view Name, std::string& Password, std::string& Description,
                             bool& IsAdmin, uint16_t& MaxUserConnections) const {
  std::lock_guard Guard(FLock);
  const TConfigUser* User = FState.Users.Find(ShortConfigText(Name));
  if (!User) return false;
  // Only a hash is stored, so there is no password to hand out and the caller gets an empty one.
  // For an unknown user the function returns earlier and leaves the outputs untouched.
  Password.clear();
  Description = User->Description;
  IsAdmin = User->IsAdmin;
  MaxUserConnections = User->MaxUserConnections;
  return true;
}

// ---- databases

void TConfiguration::GetDatabaseNames(std::string_view UserName, bool OnlyReadable,
                                      std::vector<std::string>& List) const {
  std::lock_guard Guard(FLock);
  // Looked up once before the loop, as the answer is the same for each database.
  bool Admin = IsAdministrator(UserName);
  for (const auto& [Name, Database] : FState.Databases.Items())
    if (!OnlyReadable || Admin ||
        (FirstMatchingRights(Database.Rights, UserName) & DatabaseRightRead))
      List.push_back(Name);
}

bool TConfiguration::AddDatabase(std::string_view Name, std::string_view Description,
                                 std::string_view Directory, bool& DirFailed) {
  std::lock_guard Guard(FLock);
  // DirFailed tells the two false results apart: false with DirFailed unset means the name is
  // taken, false with it set means the folder could not be made.
  DirFailed = false;
  if (FState.Databases.Find(ShortConfigText(Name))) return false;
  std::string Folder = NormalizeDirectory(Directory);
  // The folder comes first, so a database is never listed when making its folder failed. An empty
  // Directory passes this test, and GetDatabaseDirectory later resolves it to the current folder.
  if (!MakeFolder(Folder)) {
    DirFailed = true;
    return false;
  }
  TConfigDatabase Database;
  Database.Description = ShortConfigText(Description);
  Database.Directory = std::move(Folder);
  FState.Databases.Add(Name, std::move(Database));
  return Changed();
}

bool TConfiguration::ModifyDatabase(std::string_view Name, std::string_view Description,
                                    std::string_view Directory, bool& DirFailed) {
  std::lock_guard Guard(FLock);
  DirFailed = false;
  TConfigDatabase* Database = FState.Databases.Find(ShortConfigText(Name));
  if (!Database) return false;
  std::string Folder = NormalizeDirectory(Directory);
  // Tested before anything is assigned, so a failure leaves the entry as it was. Files in the old
  // folder are not moved.
  if (!MakeFolder(Folder)) {
    DirFailed = true;
    return false;
  }
  Database->Description = ShortConfigText(Description);
  Database->Directory = std::move(Folder);
  return Changed();
}

bool TConfiguration::DeleteDatabase(std::string_view Name) {
  std::lock_guard Guard(FLock);
  // Removes the entry together with its rights list; the folder and its files stay on disk.
  if (!FState.Databases.Remove(ShortConfigText(Name))) return false;
  return Changed();
}

bool TConfiguration::GetDatabase(std::string_view Name, std::string& Description,
                                 std::string& Directory) const {
  std::lock_guard Guard(FLock);
  const TConfigDatabase* Database = FState.Databases.Find(ShortConfigText(Name));
  if (!Database) return false;
  Description = Database->Description;
  Directory = Database->Directory;
  return true;
}

bool TConfiguration::GetDatabaseUserNames(std::string_view Database,
                                          std::vector<std::string>& List) const {
  std::lock_guard Guard(FLock);
  const TConfigDatabase* Db = FState.Databases.Find(ShortConfigText(Database));
  if (!Db) return false;
  for (const auto& Item : Db->Rights.Items()) List.push_back(Item.first);
  return true;
}

bool TConfiguration::AddDatabaseUser(std::string_view Database, std::string_view Pattern,
                                     uint32_t Rights) {
  std::lock_guard Guard(FLock);
  TConfigDatabase* Db = FState.Databases.Find(ShortConfigText(Database));
  // Add cuts the pattern itself and returns null for a duplicate, so false means either an unknown
  // database or a pattern already listed.
  if (!Db || !Db->Rights.Add(Pattern, TConfigDatabaseUser{Rights})) return false;
  return Changed();
}

bool TConfiguration::ModifyDatabaseUser(std::string_view Database, std::string_view Pattern,
                                        uint32_t Rights) {
  std::lock_guard Guard(FLock);
  TConfigDatabase* Db = FState.Databases.Find(ShortConfigText(Database));
  TConfigDatabaseUser* Entry = Db ? Db->Rights.Find(ShortConfigText(Pattern)) : nullptr;
  if (!Entry) return false;
  Entry->Rights = Rights;
  return Changed();
}

bool TConfiguration::DeleteDatabaseUser(std::string_view Database, std::string_view Pattern) {
  std::lock_guard Guard(FLock);
  TConfigDatabase* Db = FState.Databases.Find(ShortConfigText(Database));
  if (!Db || !Db->Rights.Remove(ShortConfigText(Pattern))) return false;
  return Changed();
}

bool TConfiguration::GetDatabaseUser(std::string_view Database, std::string_view Pattern,
                                     uint32_t& Rights) const {
  std::lock_guard Guard(FLock);
  const TConfigDatabase* Db = FState.Databases.Find(ShortConfigText(Database));
  const TConfigDatabaseUser* Entry = Db ? Db->Rights.Find(ShortConfigText(Pattern)) : nullptr;
  if (!Entry) return false;
  Rights = Entry->Rights;
  return true;
}

// Gives the folder only to administrators and users whose first matching pattern includes the read
// right. The path is made absolute here, while GetDatabase returns it as stored. An unknown
// database and a missing right both give false.
bool TConfiguration::GetDatabaseDirectory(std::string_view UserName, std::string_view Database,
                                          std::string& Directory) const {
  std::lock_guard Guard(FLock);
  const TConfigDatabase* Db = FState.Databases.Find(ShortConfigText(Database));
  if (!Db) return false;
  if (!IsAdministrator(UserName) &&
      !(FirstMatchingRights(Db->Rights, UserName) & DatabaseRightRead))
    return false;
  Directory = ExpandPath(Db->Directory);
  return true;
}

uint32_t TConfiguration::GetDatabaseRights(std::string_view UserName,
                                           std::string_view Database) const {
  std::lock_guard Guard(FLock);
  const TConfigDatabase* Db = FState.Databases.Find(ShortConfigText(Database));
  // The database is checked before the user, so even an administrator gets 0 for an unknown name.
  if (!Db) return 0;
  if (IsAdministrator(UserName)) return AllDatabaseRights;
  return FirstMatchingRights(Db->Rights, UserName);
}

// ---- procedures

void TConfiguration::GetProcedureNames(std::string_view UserName, bool OnlyExecutable,
                                       std::vector<std::string>& List) const {
  std::lock_guard Guard(FLock);
  bool Admin = IsAdministrator(UserName);
  for (const auto& [Name, Procedure] : FState.Procedures.Items())
    if (!OnlyExecutable || Admin ||
        (FirstMatchingRights(Procedure.Rights, UserName) & ProcedureRightExecute))
      List.push_back(Name);
}

bool TConfiguration::AddProcedure(std::string_view Name, std::string_view Description) {
  std::lock_guard Guard(FLock);
  TConfigProcedure Procedure;
  Procedure.Description = ShortConfigText(Description);
  // No separate lookup is needed, as Add refuses a name already in the list and nothing costly was
  // prepared for it.
  if (!FState.Procedures.Add(Name, std::move(Procedure))) return false;
  return Changed();
}

bool TConfiguration::ModifyProcedure(std::string_view Name, std::string_view Description) {
  std::lock_guard Guard(FLock);
  TConfigProcedure* Procedure = FState.Procedures.Find(ShortConfigText(Name));
  if (!Procedure) return false;
  Procedure->Description = ShortConfigText(Description);
  return Changed();
}

bool TConfiguration::DeleteProcedure(std::string_view Name) {
  std::lock_guard Guard(FLock);
  if (!FState.Procedures.Remove(ShortConfigText(Name))) return false;
  return Changed();
}

bool TConfiguration::GetProcedure(std::string_view Name, std::string& Description) const {
  std::lock_guard Guard(FLock);
  const TConfigProcedure* Procedure = FState.Procedures.Find(ShortConfigText(Name));
  if (!Procedure) return false;
  Description = Procedure->Description;
  return true;
}

bool TConfiguration::GetProcedureUserNames(std::string_view Procedure,
                                           std::vector<std::string>& List) const {
  std::lock_guard Guard(FLock);
  const TConfigProcedure* P = FState.Procedures.Find(ShortConfigText(Procedure));
  if (!P) return false;
  for (const auto& Item : P->Rights.Items()) List.push_back(Item.first);
  return true;
}

bool TConfiguration::AddProcedureUser(std::string_view Procedure, std::string_view Pattern,
                                      uint32_t Rights) {
  std::lock_guard Guard(FLock);
  TConfigProcedure* P = FState.Procedures.Find(ShortConfigText(Procedure));
  if (!P || !P->Rights.Add(Pattern, TConfigProcedureUser{Rights})) return false;
  return Changed();
}

bool TConfiguration::ModifyProcedureUser(std::string_view Procedure, std::string_view Pattern,
                                         uint32_t Rights) {
  std::lock_guard Guard(FLock);
  TConfigProcedure* P = FState.Procedures.Find(ShortConfigText(Procedure));
  TConfigProcedureUser* Entry = P ? P->Rights.Find(ShortConfigText(Pattern)) : nullptr;
  if (!Entry) return false;
  Entry->Rights = Rights;
  return Changed();
}

bool TConfiguration::DeleteProcedureUser(std::string_view Procedure, std::string_view Pattern) {
  std::lock_guard Guard(FLock);
  TConfigProcedure* P = FState.Procedures.Find(ShortConfigText(Procedure));
  if (!P || !P->Rights.Remove(ShortConfigText(Pattern))) return false;
  return Changed();
}

bool TConfiguration::GetProcedureUser(std::string_view Procedure, std::string_view Pattern,
                                      uint32_t& Rights) const {
  std::lock_guard Guard(FLock);
  const TConfigProcedure* P = FState.Procedures.Find(ShortConfigText(Procedure));
  const TConfigProcedureUser* Entry = P ? P->Rights.Find(ShortConfigText(Pattern)) : nullptr;
  if (!Entry) return false;
  Rights = Entry->Rights;
  return true;
}

bool TConfiguration::CanExecuteProcedure(std::string_view UserName,
                                         std::string_view Procedure) const {
  std::lock_guard Guard(FLock);
  const TConfigProcedure* P = FState.Procedures.Find(ShortConfigText(Procedure));
  // An unknown procedure is refused for administrators too; their status only replaces the rights
  // check.
  if (!P) return false;
  return IsAdministrator(UserName) ||
         (FirstMatchingRights(P->Rights, UserName) & ProcedureRightExecute) != 0;
}

// ---- events

void TConfiguration::GetEventNames(std::vector<std::string>& List) const {
  std::lock_guard Guard(FLock);
  for (const auto& Item : FState.Events.Items()) List.push_back(Item.first);
}

bool TConfiguration::AddEvent(std::string_view Name, const TConfigEventSchedule& Schedule) {
  std::lock_guard Guard(FLock);
  TConfigEvent Event;
  // Assigns only the schedule part of the event, so the fields TConfigEvent adds keep their
  // initial values. The description was copied uncut with it, which is why the next line sets it
  // again.
  static_cast<TConfigEventSchedule&>(Event) = Schedule;
  Event.Description = ShortConfigText(Schedule.Description);
  if (!FState.Events.Add(Name, std::move(Event))) return false;
  return Changed();
}

bool TConfiguration::ModifyEvent(std::string_view Name, const TConfigEventSchedule& Schedule) {
  std::lock_guard Guard(FLock);
  TConfigEvent* Event = FState.Events.Find(ShortConfigText(Name));
  if (!Event) return false;
  // The fields TConfigEvent adds to the schedule keep their values, so editing a schedule does not
  // reset them.
  static_cast<TConfigEventSchedule&>(*Event) = Schedule;
  Event->Description = ShortConfigText(Schedule.Description);
  return Changed();
}

bool TConfiguration::DeleteEvent(std::string_view Name) {
  std::lock_guard Guard(FLock);
  if (!FState.Events.Remove(ShortConfigText(Name))) return false;
  return Changed();
}

bool TConfiguration::GetEvent(std::string_view Name, TConfigEvent& Event) const {
  std::lock_guard Guard(FLock);
  const TConfigEvent* Found = FState.Events.Find(ShortConfigText(Name));
  if (!Found) return false;
  Event = *Found;
  return true;
}

// Changes memory only and does not call Changed. Starting a run also fixes RunStart, which
// SetEventCompleted reads later; stopping one clears the flag and leaves RunStart alone.
bool TConfiguration::SetEventRunning(std::string_view Name, bool Running) {
  std::lock_guard Guard(FLock);
  TConfigEvent* Event = FState.Events.Find(ShortConfigText(Name));
  if (!Event) return false;
  Event->Running = Running;
  if (Running) {
    // Runs count from their scheduled time, not from when the thread got round to them.
    TDateTime Now = EngineNow();
    if (Event->RunKind == 1) {
      Event->RunStart = Now;
    } else {
      // Finds the latest scheduled start not after Now. With a start of 0.75 and Now at 45000.80
      // the run counts from 45000.75. With Now at 45000.25 today's start is still to come, so the
      // run belongs to the day before and counts from 44999.75.
      double Start = TimeOf(Event->StartTime);
      double Day = std::trunc(Now);
      if (TimeOf(Now) < Start) Day -= 1;
      Event->RunStart = Day + Start;
    }
  }
  return true;
}

bool TConfiguration::SetEventCompleted(std::string_view Name) {
  std::lock_guard Guard(FLock);
  TConfigEvent* Event = FState.Events.Find(ShortConfigText(Name));
  if (!Event) return false;
  // Takes the time set by SetEventRunning, so that call has to come first. A run that started late
  // or took long is still recorded under its scheduled time. Running is not cleared here.
  Event->LastRun = Event->RunStart;
  return Changed();
}

// ---- checks

bool TConfiguration::IsAddressAllowed(std::string_view Address) const {
  std::lock_guard Guard(FLock);
  // An address has to match an allowed pattern and no blocked one, so a block wins over any
  // permission. With an empty allowed list nobody gets in.
  bool Allowed = false;
  for (const auto& Pattern : FState.AllowedAddresses)
    if (MatchesPattern(Address, Pattern, false)) {
      Allowed = true;
      break;
    }
  if (!Allowed) return false;
  for (const auto& Pattern : FState.BlockedAddresses)
    if (MatchesPattern(Address, Pattern, false)) return false;
  return true;
}

bool TConfiguration::CheckPassword(std::string_view UserName, std::string_view Password) const {
  std::lock_guard Guard(FLock);
  const TConfigUser* User = FState.Users.Find(ShortConfigText(UserName));
  // An empty stored hash marks an account that cannot log in, so it is refused before any
  // comparison, as is an empty password. An unknown user gives the same false.
  if (!User || User->Password.empty() || Password.empty()) return false;
  return VerifyPassword(Password, User->Password);
}

bool TConfiguration::AcquireUserConnection(std::string_view UserName) {
  std::lock_guard Guard(FLock);
  TConfigUser* User = FState.Users.Find(ShortConfigText(UserName));
  // With a limit of 2, the second connection passes (1 + 1 is not above 2) and the third is
  // refused; a limit of 0 admits none. A true result has to be matched by one
  // ReleaseUserConnection, or the place stays taken.
  if (!User || User->ActiveConnections + 1 > User->MaxUserConnections) return false;
  ++User->ActiveConnections;
  return true;
}

void TConfiguration::ReleaseUserConnection(std::string_view UserName) {
  std::lock_guard Guard(FLock);
  TConfigUser* User = FState.Users.Find(ShortConfigText(UserName));
  // The user may have been deleted while connected, in which case there is nothing to count down.
  // The test for zero keeps an extra release from taking the count below it.
  if (User && User->ActiveConnections > 0) --User->ActiveConnections;
}

// Takes FLock itself, so it can be called directly as well as from methods already holding the
// lock. An unknown user is not an administrator.
bool TConfiguration::IsAdministrator(std::string_view UserName) const {
  std::lock_guard Guard(FLock);
  const TConfigUser* User = FState.Users.Find(ShortConfigText(UserName));
  return User && User->IsAdmin;
}

}  // namespace peldan
