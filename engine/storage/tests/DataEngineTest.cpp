/*
 * Checks the engine object at the centre of the storage code: default settings, size limits and
 * lock offsets, error raising, locales, the session list and file names, along with some free
 * helper functions. Many tests build a TDataEngine of their own, so that changed settings stay
 * with it; those that need the shared file table use GetEngine(). An engine is configured while
 * stopped and then activated, and stopping it gives up what it loaded or created. State outside an
 * engine, such as the server factory or the last system error, is put back by the test that
 * changed it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/storage/BaseFile.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataFile.h"
#include "engine/support/Locales.h"
#include "engine/support/OS.h"
#include "engine/support/OSError.h"
#include "engine/support/tests/OSTestSupport.h"

namespace peldan {
namespace {

// The file extensions and the lock file name decide which files on disk belong to a table, so
// changing one of these defaults would keep the engine from finding existing tables.
TEST(DataEngineTest, DefaultSettings) {
  TDataEngine E;
  EXPECT_FALSE(E.Active());
  EXPECT_EQ(E.EngineType, TEngineType::Local);
  EXPECT_FALSE(E.LargeFileSupport);
  EXPECT_EQ(E.LockFileName, "peldan.lck");
  // Groups of three, data, index and blob, for ordinary, backup, upgrade and temporary files. The
  // temporary group repeats the ordinary extensions, so an extension alone does not tell a
  // temporary table.
  const std::string Extensions[] = {
      E.TableDataExtension,        E.TableIndexExtension,        E.TableBlobExtension,
      E.TableDataBackupExtension,  E.TableIndexBackupExtension,  E.TableBlobBackupExtension,
      E.TableDataUpgradeExtension, E.TableIndexUpgradeExtension, E.TableBlobUpgradeExtension,
      E.TableDataTempExtension,    E.TableIndexTempExtension,    E.TableBlobTempExtension};
  const std::string Expected[] = {".dat", ".idx", ".blb", ".dbk", ".ibk", ".bbk",
                                  ".dup", ".iup", ".bup", ".dat", ".idx", ".blb"};
  for (std::size_t I = 0; I < std::size(Expected); ++I) EXPECT_EQ(Extensions[I], Expected[I]);
  EXPECT_EQ(E.MaxTableDataBufferSize, 32768);
  EXPECT_EQ(E.MaxTableDataBufferCount, 8192);
  EXPECT_EQ(E.MaxTableIndexBufferSize, 65536);
  EXPECT_EQ(E.MaxTableIndexBufferCount, 8192);
  EXPECT_EQ(E.MaxTableBlobBufferSize, 32768);
  EXPECT_EQ(E.MaxTableBlobBufferCount, 8192);
  EXPECT_FALSE(E.CreateTempTablesInDatabase);
  EXPECT_EQ(E.TableFilterIndexThreshhold, 1);
  EXPECT_EQ(E.TableReadLockWaitTime, 3);
  EXPECT_EQ(E.TableReadLockRetryCount, 32768);
  EXPECT_EQ(E.TableWriteLockWaitTime, 3);
  EXPECT_EQ(E.TableWriteLockRetryCount, 32768);
  EXPECT_EQ(E.TableTransLockWaitTime, 3);
  EXPECT_EQ(E.TableTransLockRetryCount, 32768);
  EXPECT_EQ(E.TableMaxReadLockCount, 100);
}

// A new signature brings a new digest, while DefaultSignatureDigest() keeps returning that of the
// default text, so data marked with the default can still be recognised.
TEST(DataEngineTest, SignatureKeepsItsDigestAndTheDefaultStaysAccepted) {
  TDataEngine E;
  EXPECT_EQ(E.EngineSignature(), DefaultEngineSignature);
  EXPECT_EQ(E.EngineSignature().size(), 10u);
  const TEngineDigest Md5OfDefault = {0x68, 0xd5, 0x9c, 0x11, 0x9d, 0x8a, 0x30, 0x45,
                                      0x7c, 0x11, 0x53, 0x9a, 0x3a, 0xf6, 0xe9, 0x2b};
  EXPECT_EQ(E.SignatureDigest(), Md5OfDefault);
  E.SetSignature("Other");
  EXPECT_EQ(E.EngineSignature(), "Other");
  EXPECT_NE(E.SignatureDigest(), Md5OfDefault);
  EXPECT_EQ(E.DefaultSignatureDigest(), Md5OfDefault);
}

// The lock offsets are counted downwards from a base far above the stored data. With 200,000,000
// records the record range starts at 4,094,967,295, still beyond the largest file of 4,000,000,000
// bytes, so these locks do not fall on stored bytes.
TEST(DataEngineTest, LimitsAndLockLayoutFollowLargeFileSupport) {
  TDataEngine E;
  E.Activate("peldan.lck");
  EXPECT_EQ(E.MaxFileSize(), 4'000'000'000ull);
  EXPECT_EQ(E.MaxRecordCount(), 200'000'000u);
  EXPECT_EQ(E.LockFileLockBase(), 4'294'967'295ull);
  EXPECT_EQ(E.DataFileLockBase(), 4'294'967'295ull);
  // The folder region takes the top 65535 bytes below the base, and the table regions are counted
  // down from a point 4096 bytes below its start.
  EXPECT_EQ(E.FolderRegionStart(), 4'294'901'760ull);
  EXPECT_EQ(E.TableRegionsStart(), 4'294'897'664ull);
  // Table 2 starts two regions of 65535 bytes further down, at 4,294,766,594.
  EXPECT_EQ(E.TableRegionStart(2), 4'294'897'664ull - 2 * 65535);
  EXPECT_EQ(E.TableLockRangeStart(), 4'294'967'295ull - 200'000'000);
  // Record 1 lies one byte below the base. Semaphore 1 lies one byte below the whole record range,
  // so the two kinds of lock cannot meet.
  EXPECT_EQ(E.RecordLockOffset(1), 4'294'967'294ull);
  EXPECT_EQ(E.SemaphoreLockOffset(1), 4'294'967'295ull - 200'000'000 - 1);
  // Equal to 4096 regions of 65535 bytes each.
  EXPECT_EQ(AllTablesWriteRangeSize, 268'431'360u);
  E.Deactivate();

  // Switched while the engine is stopped; the limits and offsets are read again after the next
  // Activate.
  E.LargeFileSupport = true;
  E.Activate("peldan.lck");
  EXPECT_EQ(E.MaxFileSize(), 128'000'000'000ull);
  EXPECT_EQ(E.MaxRecordCount(), 1'000'000'000u);
  // The base moves from the largest unsigned 32-bit number to the largest signed 64-bit one, which
  // makes room for files of 128,000,000,000 bytes below the locks.
  EXPECT_EQ(E.LockFileLockBase(), 9'223'372'036'854'775'807ull);
  EXPECT_EQ(E.DataFileLockBase(), 9'223'372'036'854'775'807ull);
  EXPECT_EQ(E.FolderRegionStart(), 9'223'372'036'854'775'807ull - 65535);
  E.Deactivate();
}

// The functions hook counts its calls and hands over one definition.
void LoadOne(void* Data, TFunctionDefinitions& Definitions, uint16_t) {
  // Data is the pointer handed to SetOnLoadFunctions, here the test's own counter.
  ++*static_cast<int*>(Data);
  Definitions.push_back(std::make_unique<TFunctionDefinition>());
  Definitions.back()->SetName("Twice");
}

// Each start calls the hook once and each stop drops the functions, so the second round again
// counts one function and not two. A stopped engine can be started again.
TEST(DataEngineTest, StartsAndStopsTwice) {
  TDataEngine E;
  int Loads = 0;
  E.SetOnLoadFunctions(&Loads, LoadOne);
  for (int Round = 1; Round <= 2; ++Round) {
    E.Activate("other.lck");
    EXPECT_TRUE(E.Active());
    // The name given to Activate replaces the default lock file name.
    EXPECT_EQ(E.LockFileName, "other.lck");
    EXPECT_EQ(E.FunctionCount(), 1);
    E.Deactivate();
    EXPECT_FALSE(E.Active());
    EXPECT_EQ(E.FunctionCount(), 0);
    EXPECT_EQ(Loads, Round);
  }
  // The process-wide engine too.
  for (int Round = 0; Round < 2; ++Round) {
    GetEngine().Activate("peldan.lck");
    EXPECT_TRUE(GetEngine().Active());
    GetEngine().Deactivate();
    EXPECT_FALSE(GetEngine().Active());
  }
  EXPECT_EQ(&GetEngine(), &GetEngine());
}

// A file kept in memory outlives its last close and goes when the engine stops. The process-wide
// engine is used because the file table is shared by the whole process too.
TEST(DataEngineTest, StoppingDropsTheSharedMemoryFiles) {
  GetEngine().Activate("peldan.lck");
  auto Made = GetFileTable().CreateFile("EngineStopProbe.dat", true, false, false);
  // Stops the test here if no file was made, before the handle is converted to unsigned and used
  // to close it.
  ASSERT_GT(Made.Handle, 0);
  GetFileTable().CloseFile(Made.File.get(), true, uint32_t(Made.Handle));
  EXPECT_TRUE(GetFileTable().FileExists("EngineStopProbe.dat", true));
  GetEngine().Deactivate();
  EXPECT_FALSE(GetFileTable().FileExists("EngineStopProbe.dat", true));
}

// A stand-in server records what the engine asks of it.
struct TFakeServer : TEngineServer {
  // Static, because the engine owns the server object and destroys it on Deactivate; the test
  // reads the counts and the name afterwards.
  static inline int Created = 0;
  static inline int Destroyed = 0;
  static inline std::string Name;
  std::vector<std::string>* Calls = nullptr;
  explicit TFakeServer(const TServerSettings& S) {
    ++Created;
    Name = S.Name;
  }
  ~TFakeServer() override { ++Destroyed; }
  void StartAdminServer() override { Name += "+admin"; }
  void StartMainServer() override { Name += "+main"; }
};

std::unique_ptr<TEngineServer> MakeFakeServer(const TServerSettings& S) {
  return std::make_unique<TFakeServer>(S);
}

// Only an engine of the Server type asks the factory for a server. It keeps the server from
// Activate to Deactivate.
TEST(DataEngineTest, ServerEngineOwnsItsServerWhileActive) {
  // Counted afresh on every run of the test.
  TFakeServer::Created = TFakeServer::Destroyed = 0;
  TFakeServer::Name.clear();
  TDataEngine::SetServerFactory(MakeFakeServer);
  TDataEngine Local;
  Local.Activate("peldan.lck", {.Name = "local"});
  // On a local engine this call does nothing: no server is made and no error is raised.
  Local.StartMainServer();
  EXPECT_EQ(TFakeServer::Created, 0);

  TDataEngine E;
  E.EngineType = TEngineType::Server;
  E.Activate("peldan.lck", {.Name = "srv"});
  E.StartAdminServer();
  E.StartMainServer();
  EXPECT_EQ(TFakeServer::Created, 1);
  // The calls are appended to the name as they arrive, so the text shows both the settings passed
  // on and the order of the starts.
  EXPECT_EQ(TFakeServer::Name, "srv+admin+main");
  E.Deactivate();
  EXPECT_EQ(TFakeServer::Destroyed, 1);
  // The factory is static, so it is cleared to keep later engines from getting the fake server.
  TDataEngine::SetServerFactory(nullptr);
}

TEST(DataEngineTest, RaiseErrorFillsContextAndClearsTheCells) {
  TDataEngine E;
  // These two values wait in the engine until the next RaiseError, which moves them into the
  // exception and clears them.
  E.SetLastOSError(PELDAN_OSEACCES);
  E.SetLastSocketError(104);
  try {
    E.RaiseError(PELDAN_KEYVIOL, {.Database = "/data", .Table = "Cases", .Index = "ByName"});
    // Reached only if RaiseError comes back, which it must not do.
    FAIL() << "RaiseError returned";
  } catch (const EPELDANEngineError& X) {
    // The text names the index and the table. The database does not appear in it but travels in
    // the exception's own field.
    EXPECT_STREQ(X.what(),
                 "PELDAN Engine Error # 9729 Duplicate key found in the index 'ByName' of the "
                 "table 'Cases'");
    EXPECT_EQ(X.ErrorCode, PELDAN_KEYVIOL);
    EXPECT_EQ(X.OSErrorCode, PELDAN_OSEACCES);
    EXPECT_EQ(X.SocketErrorCode, 104u);
    EXPECT_EQ(X.ErrorDatabase, "/data");
    EXPECT_EQ(TDataEngine::GetErrorCodeOf(X), PELDAN_KEYVIOL);
  }
  EXPECT_EQ(E.GetErrorMessage(PELDAN_KEYVIOL),
            "Duplicate key found in the index 'ByName' of the table 'Cases'");
  // The cells were consumed by the raise; the whole context is replaced by the next one.
  try {
    // The long form takes its texts by position, and the fourth is the table. The index stays
    // empty here, which shows that ByName from the first raise is not carried over.
    E.RaiseError(PELDAN_OSUNKNOWN, "", "", "", "T", "", "", "", "", "", 0, 0);
  } catch (const EPELDANEngineError& X) {
    EXPECT_EQ(X.OSErrorCode, 0u);
    EXPECT_EQ(X.SocketErrorCode, 0u);
    EXPECT_EQ(X.ErrorIndex, "");
    EXPECT_EQ(X.ErrorTable, "T");
    // The 0 in the text is the system error code, which the first raise had used up.
    EXPECT_STREQ(X.what(),
                 "PELDAN Engine Error # 11047 An unknown operating system error 0 occurred with "
                 "the table or backup file 'T'");
  }
  // An exception that is not the engine's own counts as an unknown system error.
  EXPECT_EQ(TDataEngine::GetErrorCodeOf(std::runtime_error("x")), PELDAN_OSUNKNOWN);
  EXPECT_EQ(TDataEngine::GetErrorName(PELDAN_TABLEEXISTS), "PELDAN_TABLEEXISTS");
  // A code without a name gives an empty text, not an error.
  EXPECT_EQ(TDataEngine::GetErrorName(11299), "");
}

// RecordOSError() translates the last system error into an engine code and keeps it for the next
// raise. The second recording replaces the first, so the exception carries the code for the
// missing file and not the one for the refused access.
TEST(DataEngineTest, RecordedOSErrorReachesTheNextRaise) {
  TDataEngine E;
  peldan::SetLastOSError(kOSErrorSharingViolation);
  EXPECT_EQ(E.RecordOSError(), PELDAN_OSEACCES);
  peldan::SetLastOSError(kOSErrorFileNotFound);
  EXPECT_EQ(E.RecordOSError(), PELDAN_OSENOENT);
  try {
    E.RaiseError(PELDAN_OSENOENT, {.Table = "Cases.dat"});
  } catch (const EPELDANEngineError& X) {
    EXPECT_EQ(X.OSErrorCode, PELDAN_OSENOENT);
    EXPECT_STREQ(X.what(),
                 "PELDAN Engine Error # 11010 Table or backup file 'Cases.dat' does not exist");
  }
  // The last system error lives outside E, so it is cleared here for the tests that follow.
  peldan::SetLastOSError(kOSErrorNone);
}

// Texts in the context are cut to 255 characters: of the 400 passed in, the first 255 are the most
// that can arrive.
TEST(DataEngineTest, ContextTextsAreShortStrings) {
  TDataEngine E;
  try {
    E.RaiseError(PELDAN_SQLEXEC, {.Message = std::string(400, 'm')});
  } catch (const EPELDANEngineError& X) {
    EXPECT_EQ(X.ErrorMessage.size(), 255u);
  }
}

// Four threads raise through one engine at the same time. Were the context shared between them,
// one thread's exception could carry another's table name.
TEST(DataEngineTest, ConcurrentRaisesKeepTheirOwnContext) {
  TDataEngine E;
  std::vector<std::thread> Threads;
  // Each thread counts in its own element, so no lock is needed; the values are read after the
  // threads have been joined.
  std::vector<int> Mixed(4, 0);
  for (int T = 0; T < 4; ++T) {
    Threads.emplace_back([&, T] {
      const std::string Table = "T" + std::to_string(T);
      for (int I = 0; I < 500; ++I) {
        try {
          E.RaiseError(PELDAN_TABLEFULL, {.Table = Table});
        } catch (const EPELDANEngineError& X) {
          // Both the field and the finished message are checked, since the text is put together
          // from the context and could go wrong by itself.
          if (X.ErrorTable != Table ||
              std::string(X.what()).find("'" + Table + "'") == std::string::npos)
            ++Mixed[T];
        }
      }
    });
  }
  for (auto& T : Threads) T.join();
  for (int M : Mixed) EXPECT_EQ(M, 0);
}

// A table version is an index into a fixed row of texts, from 0 for 1.00 to 6 for 4.00. Beyond 6
// the text is empty and nothing is raised.
TEST(DataEngineTest, TableVersions) {
  const char* Texts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  for (uint8_t V = 0; V <= 6; ++V) {
    EXPECT_TRUE(TDataEngine::IsValidTableVersion(V));
    EXPECT_EQ(TDataEngine::GetTableVersionText(V), Texts[V]);
  }
  EXPECT_FALSE(TDataEngine::IsValidTableVersion(7));
  EXPECT_EQ(TDataEngine::GetTableVersionText(7), "");
  EXPECT_EQ(TDataEngine::GetTableVersionText(255), "");
}

TEST(DataEngineTest, DefaultDataTypeSizes) {
  // The size can depend on the subtype: type 1 takes 513, 256 or 39 bytes for the subtypes 0, 32
  // and 50. The rows with size 0 are types without a default size, including the out-of-range 255.
  struct {
    uint8_t Type, SubType;
    uint16_t Size;
  } const Cases[] = {{1, 0, 513},  {1, 32, 256}, {1, 50, 39}, {3, 32, 513}, {9, 0, 513},
                     {15, 0, 513}, {2, 0, 4},    {6, 29, 4},  {10, 0, 4},   {4, 0, 2},
                     {5, 0, 2},    {12, 0, 2},   {7, 21, 8},  {11, 0, 8},   {18, 0, 8},
                     {8, 0, 34},   {0, 0, 0},    {13, 0, 0},  {14, 0, 0},   {16, 0, 0},
                     {17, 0, 0},   {19, 0, 0},   {255, 0, 0}};
  for (const auto& C : Cases)
    EXPECT_EQ(GetDataTypeSize(C.Type, C.SubType), C.Size) << int(C.Type) << "/" << int(C.SubType);
}

// A default value must fit the type of its column. The words for the current date and time are
// accepted in any case but only where they fit: type 2 takes the date and refuses the time. Number
// texts are held to the type's range, so 32767 passes for type 5 and 32768 does not, and a decimal
// comma is refused.
TEST(DataEngineTest, DefaultValueTexts) {
  struct {
    const char* Text;
    uint8_t Type;
    bool Valid;
  } const Cases[] = {
      {"", 3, true},
      {"x", 3, false},
      {"anything", 1, true},
      {"anything", 9, true},
      {"anything", 15, true},
      {"anything", 19, true},
      {"anything", 13, true},
      {"current_timestamp", 11, true},
      {"Current_Date", 11, true},
      {"CURRENT_TIME", 11, true},
      {"2024-02-29", 11, true},
      {"2024-02-29 10:30:00", 11, true},
      {"10:30:00", 11, true},
      {"tomorrow", 11, false},
      {"current_date", 2, true},
      {"CURRENT_TIME", 2, false},
      {"2023-02-29", 2, false},
      {"current_time", 10, true},
      {"25:00:00", 10, false},
      {"TRUE", 4, true},
      {"yes", 4, false},
      {"32767", 5, true},
      {"32768", 5, false},
      {"2147483647", 6, true},
      {"2147483648", 6, false},
      {"1.5", 7, true},
      {"1,5", 7, false},
      {"12.3456", 8, true},
      {"65535", 12, true},
      {"-1", 12, false},
      {"9223372036854775807", 18, true},
      {"12x", 18, false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(IsValidDefaultValue(C.Text, C.Type), C.Valid) << C.Text << " / " << int(C.Type);
}

// 0 is the ID of ANSI Standard and also the answer for an unknown name. GetLocaleID alone cannot
// tell the two apart, so a caller has to ask LocaleNameExists as well.
TEST(DataEngineTest, AnsiStandardLocale) {
  TDataEngine E;
  E.LoadLocales();
  ASSERT_FALSE(E.Locales().empty());
  EXPECT_EQ(E.Locales()[0].ID, 0u);
  EXPECT_EQ(E.Locales()[0].Name, "ANSI Standard");
  EXPECT_EQ(E.Locales()[0].Abbreviation, "ANSI");
  EXPECT_EQ(E.GetLocaleID("ansi standard"), 0u);
  EXPECT_TRUE(E.LocaleNameExists("ANSI STANDARD"));
  EXPECT_FALSE(E.LocaleNameExists("Klingon"));
  EXPECT_EQ(E.GetLocaleID("Klingon"), 0u);
  EXPECT_TRUE(E.IsValidLocale(0));
  const auto& Table = E.GetLocaleSortTable(0xFFFF);
  // Each byte sorts at its own value, which is plain byte order.
  for (int I = 0; I < 256; ++I) EXPECT_EQ(Table[I], I);
}

TEST(DataEngineTest, LocaleListHasAnsiFirstThenTheInstalledByName) {
  TDataEngine E;
  E.LoadLocales();
  // Needs at least one installed locale beside the ANSI entry.
  ASSERT_GE(E.Locales().size(), 2u);
  // Starts at 2 so that the first pair compared is 1 and 2. Entry 0 is ANSI Standard, which stands
  // first whatever its name.
  for (std::size_t I = 2; I < E.Locales().size(); ++I)
    EXPECT_LT(CompareShortText(E.Locales()[I - 1].Name, E.Locales()[I].Name), 0);
  const uint32_t Japanese = E.GetLocaleID("JAPANESE");
  EXPECT_EQ(Japanese, 0x0411u);
  EXPECT_TRUE(E.IsValidLocale(Japanese));
  EXPECT_FALSE(E.IsValidLocale(0x7777));
  const auto& Table = E.GetLocaleSortTable(Japanese);
  EXPECT_EQ(Table, LocaleSortTable(Japanese));
  // The bytes 0 to 30 keep their places even in a locale's own order.
  for (int I = 0; I <= 30; ++I) EXPECT_EQ(Table[I], I);
  // Every byte exactly once.
  std::array<int, 256> Seen{};
  for (uint8_t B : Table) ++Seen[B];
  for (int N : Seen) EXPECT_EQ(N, 1);
}

// Format settings are read into a caller's structure without touching those in force; only
// ApplyFormatSettings changes what EngineFormatSettings() returns.
TEST(DataEngineTest, FormatSettingsOfALocaleAreSavedAppliedAndRestored) {
  TDataEngine E;
  TFormatSettings Ansi, Other;
  E.GetLocaleFormatSettings(0, Ansi);
  EXPECT_EQ(Ansi.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(Ansi.LongDateFormat, "dddd, mmmm dd, yyyy");
  EXPECT_EQ(Ansi.DecimalSeparator, '.');
  EXPECT_EQ(Ansi.ShortMonthNames[0], "Jan");
  // The day names count from 0 with Sunday first, so index 6 is Saturday.
  EXPECT_EQ(Ansi.LongDayNames[6], "Saturday");
  E.GetLocaleFormatSettings(0x0411, Other);
  EXPECT_EQ(Other.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(Other.DateSeparator, '/');

  TFormatSettings Saved;
  // The lock is held from saving to restoring, because the settings in force are not private to
  // the caller: another thread could otherwise save the borrowed ones as its own.
  E.EnterGlobalLock();
  E.SaveFormatSettings(Saved);
  E.ApplyFormatSettings(Other);
  EXPECT_EQ(EngineFormatSettings()->ShortDateFormat, "M/d/yyyy");
  E.ApplyFormatSettings(Saved);
  E.LeaveGlobalLock();
  EXPECT_EQ(EngineFormatSettings()->ShortDateFormat, Saved.ShortDateFormat);
}

// Sessions are opaque here; the deleter counts instead of freeing.
int SessionsFreed = 0;
// The list accepts any deleter along with the session, so this one can count without touching the
// pointer.
void CountFree(TDataSession*) {
  ++SessionsFreed;
}

TEST(DataEngineTest, SessionListOwnsItsSessions) {
  SessionsFreed = 0;
  char A = 0, B = 0;
  // The addresses of two plain chars serve as sessions. They are good for comparing only and must
  // not be dereferenced.
  auto* SA = reinterpret_cast<TDataSession*>(&A);
  auto* SB = reinterpret_cast<TDataSession*>(&B);
  {
    TDataEngine E;
    EXPECT_EQ(E.AddSession(TSessionOwner(SA, CountFree)), SA);
    EXPECT_EQ(E.AddSession(TSessionOwner(SB, CountFree)), SB);
    EXPECT_EQ(E.SessionCount(), 2u);
    E.FreeSession(SA);
    EXPECT_EQ(SessionsFreed, 1);
    E.FreeSession(SA);  // no longer listed: nothing happens
    EXPECT_EQ(SessionsFreed, 1);
    EXPECT_EQ(E.SessionCount(), 1u);
  }
  // SB was still listed, so the engine's destructor freed it and the count rose from 1 to 2.
  EXPECT_EQ(SessionsFreed, 2);
}

TEST(DataEngineTest, FileNamesAndUniqueNames) {
  TDataEngine& E = GetEngine();
  ostest::TTempDir Dir;
  for (const char* Name : {"b.dat", "A.dat", "c.idx"}) std::ofstream(Dir / Name) << "x";
  std::vector<std::string> List;
  // The list comes back sorted and without c.idx. It is refilled and not added to, so the second
  // call returns two names again, this time with extensions.
  E.GetFileNames(Dir / "*.dat", false, false, List);
  EXPECT_EQ(List, (std::vector<std::string>{"A", "b"}));
  E.GetFileNames(Dir / "*.dat", false, true, List);
  EXPECT_EQ(List, (std::vector<std::string>{"A.dat", "b.dat"}));

  // Names are the first five digits of the thread number and a counter: 0 while nothing is in the
  // way, then 1 once the first file exists.
  const std::string Prefix = (Dir / "") + std::to_string(CurrentThreadId()).substr(0, 5);
  EXPECT_EQ(E.GetUniqueFileName(Dir.Path(), ".tmp", false), Prefix + "0.tmp");
  std::ofstream(Prefix + "0.tmp") << "x";
  EXPECT_EQ(E.GetUniqueFileName(Dir.Path(), ".tmp", false), Prefix + "1.tmp");

  auto Made = GetFileTable().CreateFile("UniqueProbe.dat", true, false, false);
  GetFileTable().CloseFile(Made.File.get(), true, uint32_t(Made.Handle));
  // The same call searches the files in memory when its second argument is true. The pattern is in
  // capitals and still finds the name ending in .dat.
  E.GetFileNames("*.DAT", true, false, List);
  EXPECT_NE(std::find(List.begin(), List.end(), "UniqueProbe"), List.end());
  const std::string Memory = std::to_string(CurrentThreadId()).substr(0, 5);
  // A file in memory has no directory, so its unique name stands alone.
  EXPECT_EQ(E.GetUniqueFileName("", ".dat", true), Memory + "0.dat");
  // The process-wide engine is not stopped here, so the file would otherwise stay in the shared
  // table.
  GetFileTable().DeleteFile("UniqueProbe.dat", true);
}

// The results are exactly -1, 0 or 1. Subtracting would not do for INT32_MAX against INT32_MIN,
// where the difference overflows.
TEST(DataEngineTest, ListComparisonsAndPhysicalScale) {
  const std::vector<std::tuple<int32_t, int32_t, int>> Integers = {
      {1, 2, -1}, {2, 2, 0}, {3, 2, 1}, {-5, 4, -1}, {INT32_MAX, INT32_MIN, 1}};
  for (const auto& [A, B, R] : Integers) EXPECT_EQ(CompareIntegerItems(A, B), R) << A << " " << B;
  // Block numbers compare as unsigned: 0x80000000 ranks above 1, whereas as a signed number it
  // would be negative and rank below.
  EXPECT_EQ(CompareBlockNumberItems(0x80000000u, 1u), 1);
  EXPECT_EQ(CompareBlockNumberItems(7u, 7u), 0);
  EXPECT_EQ(CompareBlockNumberItems(1u, 0xFFFFFFFFu), -1);
  TFieldDefinition D = EmptyFieldDefinition();
  D.DataType = 8;  // BCD
  D.Scale = 4;
  // The scale is taken from the definition, while the size of 34 bytes is the default size for
  // type 8.
  EXPECT_EQ(CalcFieldPhysicalScale(D), 4);
  EXPECT_EQ(CalcFieldPhysicalSize(D), 34u);
}

}  // namespace
}  // namespace peldan
