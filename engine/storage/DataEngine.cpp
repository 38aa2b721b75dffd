/*
 * Runs the life of the process's one engine object, reached through GetEngine. Activate reads
 * settings such as LargeFileSupport and EngineType, so these and the server factory must be in
 * place before it; it fixes the limits, loads custom functions and builds the server, and
 * Deactivate takes functions, server and shared files down again. Separate recursive locks guard
 * the session list, the error state and the building of locale tables. A failed system call leaves
 * its code through RecordOSError, and the next RaiseError moves it into the error context and
 * throws. The remaining functions check default value texts and find or invent file names.
 */
#include "engine/storage/DataEngine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <utility>

#include "engine/storage/BaseFile.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineCrypto.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Files.h"
#include "engine/support/Locales.h"
#include "engine/support/OS.h"
#include "engine/support/OSError.h"
#include "engine/support/Paths.h"
#include "engine/support/Strings.h"

namespace peldan {

namespace {

// Static to the process rather than the engine, so a server layer can install it before any engine
// exists. While it is null, a server engine still activates, but without a server.
std::atomic<TServerFactory> ServerFactory{nullptr};

struct TLimits {
  uint64_t MaxFileSize;
  uint32_t MaxRecordCount;
  uint64_t LockBase;
};

// Lock offsets count down from LockBase and must stay above MaxFileSize, so that locks never cover
// real data. Here the record range starts at 4,294,967,295 - 200,000,000 = 4,094,967,295, and even
// the 1024 semaphores below it stay above 4,000,000,000. Recheck this sum when changing any of the
// three numbers.
constexpr TLimits SmallLimits{4'000'000'000ull, 200'000'000u, 4'294'967'295ull};
constexpr TLimits LargeLimits{128'000'000'000ull, 1'000'000'000u, 9'223'372'036'854'775'807ull};

std::string ShortString(std::string_view Text) {
  return CutShortString(std::string(Text));
}

}  // namespace

TDataEngine::TDataEngine() {
  // The shared file table must outlive the engine, whose destructor still clears it.
  GetFileTable();
  SetSignature(DefaultEngineSignature);
  // Copied while the default text is still set; later SetSignature calls change only
  // FSignatureDigest, so files marked with the default stay recognisable.
  FDefaultSignatureDigest = FSignatureDigest;
  FMaxFileSize = SmallLimits.MaxFileSize;
  FMaxRecordCount = SmallLimits.MaxRecordCount;
  FLockFileLockBase = FDataFileLockBase = SmallLimits.LockBase;
  // The list is never empty, even before LoadLocales, because GetLocaleSortTable falls back to its
  // first entry.
  FLocales.push_back({0, "ANSI Standard", "ANSI", {}, false});
}

// Deactivate leaves the sessions alone, so they are destroyed here, after the server and the
// shared file table's contents are gone.
TDataEngine::~TDataEngine() {
  Deactivate();
  std::lock_guard Lock(FSessionLock);
  FSessions.clear();
}

TDataEngine& GetEngine() {
  static TDataEngine Engine;
  return Engine;
}

// The digest is taken from the shortened text, so it always belongs to what EngineSignature
// returns.
void TDataEngine::SetSignature(std::string_view Text) {
  FSignature = ShortString(Text);
  FSignatureDigest = DigestOfText(FSignature);
}

void TDataEngine::SetServerFactory(TServerFactory Factory) {
  ServerFactory.store(Factory);
}

void TDataEngine::Activate(std::string_view LockFile, const TServerSettings& Server) {
  LockFileName = ShortString(LockFile);
  const TLimits& L = LargeFileSupport ? LargeLimits : SmallLimits;
  FMaxFileSize = L.MaxFileSize;
  FMaxRecordCount = L.MaxRecordCount;
  FLockFileLockBase = FDataFileLockBase = L.LockBase;
  LoadFunctions();
  // Sessions open their folders as full database folders from now on.
  InstallDataDirectories();
  // Activating again without Deactivate keeps the existing server, and the new server settings are
  // then ignored.
  if (IsServer() && !FServer) {
    if (TServerFactory Factory = ServerFactory.load()) FServer = Factory(Server);
  }
  // Set last, so a first activation that throws on the way leaves Active() false.
  FActive = true;
}

// Also run by the destructor without looking at FActive, so each step must cope with an engine
// that was never activated. Limits, lock file name and sessions are kept.
void TDataEngine::Deactivate() {
  FreeFunctions();
  FServer.reset();
  // Drop the process's shared file objects; anyone still holding one keeps it alive.
  GetFileTable().Clear();
  FActive = false;
}

// Activate only creates the server; this and StartMainServer are separate later steps, and both
// silently do nothing in a local engine or without a server.
void TDataEngine::StartAdminServer() {
  if (IsServer() && FServer) FServer->StartAdminServer();
}

void TDataEngine::StartMainServer() {
  if (IsServer() && FServer) FServer->StartMainServer();
}

// The engine takes ownership; the returned pointer is only a handle, valid until FreeSession or
// the engine's end. An empty owner is not stored and gives null.
TDataSession* TDataEngine::AddSession(TSessionOwner Session) {
  std::lock_guard Lock(FSessionLock);
  TDataSession* Result = Session.get();
  if (Result) FSessions.push_back(std::move(Session));
  return Result;
}

void TDataEngine::FreeSession(TDataSession* Session) {
  // The null deleter is never called while the owner is empty; the move below brings the session's
  // own deleter along with it.
  TSessionOwner Freed(nullptr, nullptr);
  {
    std::lock_guard Lock(FSessionLock);
    auto It = std::find_if(FSessions.begin(), FSessions.end(),
                           [&](const TSessionOwner& S) { return S.get() == Session; });
    // Only addresses are compared, so a null, unknown or already removed session is ignored
    // without being dereferenced.
    if (It == FSessions.end()) return;
    Freed = std::move(*It);
    FSessions.erase(It);
  }
  // Freed outside the lock: a session's destructor may reach back into the engine.
}

std::size_t TDataEngine::SessionCount() {
  std::lock_guard Lock(FSessionLock);
  return FSessions.size();
}

// Locales -----------------------------------------------------------------------------------

bool TDataEngine::SameName(std::string_view A, std::string_view B) {
  return SameText(A, B);
}

// The new list is built without the lock and swapped in whole at the end. The swap drops every
// sort table built so far, so references from Locales or GetLocaleSortTable must not be kept
// across this call.
void TDataEngine::LoadLocales() {
  std::vector<TDataLocale> Loaded;
  for (const TBuiltInLocale& L : BuiltInLocales()) {
    if (L.Abbreviation.empty()) continue;
    Loaded.push_back({L.Id, ShortString(L.DisplayName), ShortString(L.Abbreviation), {}, false});
    // German gets two entries, its own and a phone book one whose identifier combines the same
    // language identifier with 1.
    if (PrimaryLanguageId(L.Id) == 7 && SubLanguageId(L.Id) == 1) {
      const uint32_t PhoneBook = MakeLongWord(MakeLanguageId(7, 1), 1);
      Loaded.push_back({PhoneBook, "German (German Phone Book)", "DEP", {}, false});
    }
  }
  std::stable_sort(Loaded.begin(), Loaded.end(), [](const TDataLocale& A, const TDataLocale& B) {
    return CompareShortText(A.Name, B.Name) < 0;
  });
  // Inserted after sorting so that locale 0 stays first whatever the other names are;
  // GetLocaleSortTable relies on that position.
  Loaded.insert(Loaded.begin(), {0, "ANSI Standard", "ANSI", {}, false});
  std::lock_guard Lock(FGlobalLock);
  FLocales = std::move(Loaded);
}

// Asks the system, not FLocales, so an identifier can be valid here and still be absent from the
// loaded list.
bool TDataEngine::IsValidLocale(uint32_t ID) const {
  return ID == 0 || IsLocaleInstalled(ID);
}

bool TDataEngine::LocaleNameExists(std::string_view Name) const {
  return std::any_of(FLocales.begin(), FLocales.end(),
                     [&](const TDataLocale& L) { return SameName(L.Name, Name); });
}

// 0 means either "ANSI Standard" or an unknown name; call LocaleNameExists to tell them apart.
uint32_t TDataEngine::GetLocaleID(std::string_view Name) const {
  for (const TDataLocale& L : FLocales)
    if (SameName(L.Name, Name)) return L.ID;
  return 0;
}

const std::array<uint8_t, 256>& TDataEngine::GetLocaleSortTable(uint32_t ID) {
  // Built once per locale; the lock keeps two first users from writing one table together.
  std::lock_guard Lock(FGlobalLock);
  auto It = std::find_if(FLocales.begin(), FLocales.end(),
                         [&](const TDataLocale& L) { return L.ID == ID; });
  // An identifier not in the list gets locale 0's byte order table; the table is built from L.ID,
  // not from the identifier asked for, so the fallback never stores a foreign table in the first
  // entry.
  TDataLocale& L = It != FLocales.end() ? *It : FLocales.front();
  if (!L.SortTableBuilt) {
    L.SortTable = LocaleSortTable(L.ID);
    L.SortTableBuilt = true;
  }
  return L.SortTable;
}

void TDataEngine::GetLocaleFormatSettings(uint32_t ID, TFormatSettings& Settings) const {
  Settings = TFormatSettings{};  // locale 0's fixed values
  if (ID == 0) return;
  // Other locales: the values used where the system has none; the engine reads no regional
  // settings of the machine, so stored texts convert the same everywhere.
  Settings.ThousandSeparator = ',';
  Settings.DecimalSeparator = '.';
  Settings.DateSeparator = '/';
  Settings.ShortDateFormat = "M/d/yyyy";
  Settings.LongDateFormat = "dddd, MMMM dd, yyyy";
  Settings.TimeSeparator = ':';
  Settings.TimeAMString = "AM";
  Settings.TimePMString = "PM";
}

// Copies the process-wide settings out, so that a caller can put them back with
// ApplyFormatSettings after a temporary change.
void TDataEngine::SaveFormatSettings(TFormatSettings& Settings) const {
  Settings = *EngineFormatSettings();
}

void TDataEngine::ApplyFormatSettings(const TFormatSettings& Settings) {
  SetEngineFormatSettings(Settings);
}

// Errors ------------------------------------------------------------------------------------

void TDataEngine::RaiseError(uint16_t Code, const TErrorArgs& Args) {
  // Filled under the lock but thrown after it is released. The exception is built from the context
  // at that moment, so another thread raising an error meanwhile cannot alter it.
  std::optional<EPELDANEngineError> Error;
  {
    std::lock_guard Lock(FErrorLock);
    TEngineErrorContext& C = FErrorContext;
    C = {};
    C.ErrorCode = Code;
    // A code given by the caller wins over the recorded one: with 5 recorded, Args.OSError 0
    // reports 5 and Args.OSError 32 reports 32.
    C.OSError = Args.OSError ? Args.OSError : FLastOSError;
    C.SocketError = FLastSocketError;
    C.Server = ShortString(Args.Server);
    C.User = ShortString(Args.User);
    C.Database = ShortString(Args.Database);
    C.Table = ShortString(Args.Table);
    C.Field = ShortString(Args.Field);
    C.Index = ShortString(Args.Index);
    C.Message = ShortString(Args.Message);
    C.Procedure = ShortString(Args.Procedure);
    C.Event = ShortString(Args.Event);
    C.Line = Args.Line;
    C.Column = Args.Column;
    C.RecordID = Args.RecordID;
    // Both recorded codes are used up by this error, even when the caller's code won, so that a
    // later unrelated error does not report them again.
    FLastOSError = 0;
    FLastSocketError = 0;
    Error.emplace(C, FormatEngineErrorMessage(Code, C));
  }
  throw *Error;
}

void TDataEngine::RaiseError(uint16_t Code, std::string_view Server, std::string_view User,
                             std::string_view Database, std::string_view Table,
                             std::string_view Field, std::string_view Index,
                             std::string_view Message, std::string_view Procedure,
                             std::string_view Event, uint32_t Line, uint32_t Column) {
  // The arguments fill TErrorArgs by position. The nine texts share one type, so the compiler
  // would not notice two of them swapped.
  RaiseError(Code, TErrorArgs{Server, User, Database, Table, Field, Index, Message, Procedure,
                              Event, Line, Column});
}

void TDataEngine::NoteUnraisedError(std::string_view Where) noexcept {
  try {
    std::string Text;
    try {
      // Rethrows the exception being handled just to read its text; with none in flight, this
      // would end the program.
      throw;
    } catch (const std::exception& E) {
      Text = E.what();
    } catch (...) {
      Text = "an unknown failure";
    }
    Text = std::string(Where) + ": " + Text;
    std::fprintf(stderr, "PELDAN: %s\n", Text.c_str());
    std::lock_guard Lock(FErrorLock);
    FLastUnraisedError = std::move(Text);
  } catch (...) {
    // Out of memory while noting: the count below still tells.
  }
  // Outside the try block and atomic, so the count rises even when the text could not be kept.
  ++FUnraisedErrors;
}

void TDataEngine::NoteCrashRepair(std::string_view Text) noexcept {
  try {
    std::lock_guard Lock(FErrorLock);
    // Drops the oldest note to make room, while the count keeps the full total: 300 repairs that
    // nobody took leave 256 notes and a count of 300.
    if (FCrashRepairNotes.size() >= 256) FCrashRepairNotes.erase(FCrashRepairNotes.begin());
    FCrashRepairNotes.emplace_back(Text);
  } catch (...) {
    // Out of memory while noting: the count below still tells.
  }
  ++FCrashRepairs;
}

std::vector<std::string> TDataEngine::TakeCrashRepairs() {
  std::lock_guard Lock(FErrorLock);
  // Hands the notes over and leaves the list empty, so each is delivered once; CrashRepairCount is
  // not reset.
  return std::exchange(FCrashRepairNotes, {});
}

std::string TDataEngine::LastUnraisedError() {
  std::lock_guard Lock(FErrorLock);
  return FLastUnraisedError;
}

// Call it directly after the failing system call, before another one can replace the thread's
// error. The code then waits for the next RaiseError.
uint16_t TDataEngine::RecordOSError() {
  const uint16_t Code = OSErrorToEngineError();
  SetLastOSError(Code);
  return Code;
}

void TDataEngine::SetLastOSError(uint16_t Code) {
  std::lock_guard Lock(FErrorLock);
  FLastOSError = Code;
}

void TDataEngine::SetLastSocketError(uint32_t Code) {
  std::lock_guard Lock(FErrorLock);
  FLastSocketError = Code;
}

// Fills the message from the context of the last raised error, whatever code that error had.
std::string TDataEngine::GetErrorMessage(uint16_t Code) {
  std::lock_guard Lock(FErrorLock);
  return FormatEngineErrorMessage(Code, FErrorContext);
}

TEngineErrorContext TDataEngine::GetErrorContext() {
  std::lock_guard Lock(FErrorLock);
  return FErrorContext;
}

// Exceptions from outside the engine, such as std::bad_alloc, all map to PELDAN_OSUNKNOWN.
uint16_t TDataEngine::GetErrorCodeOf(const std::exception& E) {
  if (const auto* Engine = dynamic_cast<const EPELDANEngineError*>(&E)) return Engine->ErrorCode;
  return PELDAN_OSUNKNOWN;
}

std::string TDataEngine::GetTableVersionText(uint8_t Version) {
  static constexpr std::string_view Texts[] = {"1.00", "1.02", "1.04", "1.08",
                                               "2.00", "3.00", "4.00"};
  // Version is an index: 0 gives "1.00", 4 gives "2.00", 6 gives "4.00", and 7 or more an empty
  // text. A new entry also needs the bound in IsValidTableVersion raised.
  return Version < std::size(Texts) ? std::string(Texts[Version]) : std::string();
}

uint16_t GetDataTypeSize(uint8_t Type, uint8_t SubType) {
  return uint16_t(DefaultDataTypeSize(Type, SubType));
}

bool IsValidDefaultValue(std::string_view Text, uint8_t Type) {
  // An empty text passes for every type, even type 3, which refuses all others. Types from 19 up
  // are not checked.
  if (Text.empty() || Type >= 19) return true;
  switch (Type) {
    case 1:
    case 9:
    case 15:
      return true;
    case 2:
      return SameText(Text, "CURRENT_DATE") || IsValidDateText(Text);
    case 10:
      return SameText(Text, "CURRENT_TIME") || IsValidTimeText(Text);
    case 11:
      // A lone date or a lone time is enough here, as a keyword or as a literal, besides a full
      // timestamp.
      return SameText(Text, "CURRENT_TIMESTAMP") || SameText(Text, "CURRENT_DATE") ||
             SameText(Text, "CURRENT_TIME") || IsValidDateText(Text) ||
             IsValidTimestampText(Text) || IsValidTimeText(Text);
    case 3:
      return false;
    case 4:
      return IsValidBooleanText(Text);
    case 5:
      return IsValidSmallIntText(Text);
    case 6:
      return IsValidIntegerText(Text);
    case 7:
      return IsValidFloatText(Text);
    case 8:
      return IsValidCurrencyText(Text);
    case 12:
      return IsValidWordText(Text);
    case 18:
      return IsValidLargeIntText(Text);
    default:
      return true;
  }
}

// ---- files ----

void TDataEngine::GetFileNames(const std::string& Pattern, bool InMemory, bool WithExtension,
                               std::vector<std::string>& List) {
  // Whatever the caller's list held is dropped, so it ends up with this call's matches alone.
  List.clear();
  if (!InMemory) {
    ListFileNames(List, Pattern, WithExtension);
    return;
  }
  const size_t Slash = Pattern.find_last_of('/');
  // The folder is cut off because in-memory names are matched without one: "Db/cust*.dat" becomes
  // "cust*.dat".
  const std::string Mask = Slash == std::string::npos ? Pattern : Pattern.substr(Slash + 1);
  for (const std::string& Name : GetFileTable().MemoryFileNames()) {
    if (!MatchesPattern(Name, Mask, false)) continue;
    const size_t Dot = Name.find_last_of('.');
    // The mask has already been matched against the full name; only the last extension is cut, so
    // "a.b.dat" gives "a.b". Files differing only in extension then appear as repeated names.
    List.push_back(WithExtension || Dot == std::string::npos ? Name : Name.substr(0, Dot));
  }
}

std::string TDataEngine::GetUniqueFileName(const std::string& Folder, const std::string& Extension,
                                           bool InMemory) {
  // Thread 1234567 with folder "Tmp" and ".dat" first tries 12345, then counter 0, then the
  // extension: "123450.dat" in that folder. An empty folder gets no separator, which keeps the
  // name relative.
  const std::string Base = (Folder.empty() ? Folder : AddTrailingBackslash(Folder)) +
                           std::to_string(CurrentThreadId()).substr(0, 5);
  for (uint32_t Counter = 0;; ++Counter) {
    std::string Name = Base + std::to_string(Counter) + Extension;
    // Nothing is created, so the name stays free only until someone uses it. The last counter
    // value is returned unconditionally, because one more increment would wrap to 0 and the search
    // would never end.
    if (!FileExists(Name, InMemory) || Counter == UINT32_MAX) return Name;
  }
}

bool TDataEngine::FileExists(const std::string& Name, bool InMemory) {
  return GetFileTable().FileExists(Name, InMemory);
}

}  // namespace peldan
