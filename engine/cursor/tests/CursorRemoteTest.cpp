/*
 * Checks that a cursor in a remote folder hands its operations to a TCursorRemote and makes no
 * table files of its own. The fixture makes the session remote, and a factory supplies each cursor
 * with a fake that logs the calls it gets into a list the fixture owns. One table of cases pairs
 * public operations with the log entry expected. It runs once against the fake and once with no
 * factory, where the same operations must raise a lost connection instead. The cases share one
 * cursor, so their order matters.
 */
#include <filesystem>
#include <functional>

#include "engine/cursor/tests/CursorTestUtil.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"

namespace peldan {
namespace {

using namespace cursortest;

// Records every call; answers with empty results.
class TFakeRemote : public TCursorRemote {
 public:
  explicit TFakeRemote(std::vector<std::string>& Log) : Calls(Log) {}
  // A reference to the fixture's list, not a copy: the cursor owns the fake, and the tests still
  // read the log after the cursor is destroyed.
  std::vector<std::string>& Calls;

  void CreateCursor(TDataCursor& C) override {
    Calls.push_back("CreateCursor");
    // The handle is how a cursor knows its counterpart on the server. The test reads 17 back from
    // the cursor to see that it was kept.
    C.RemoteHandle = 17;
  }
  void FreeCursor(TDataCursor&) override { Calls.push_back("FreeCursor"); }
  void Open(TDataCursor&, bool, bool) override { Calls.push_back("Open"); }
  void Close(TDataCursor&, bool) override { Calls.push_back("Close"); }
  void Refresh(TDataCursor&) override { Calls.push_back("Refresh"); }
  void ReadTableHeader(TDataCursor&, uint8_t* Header, std::string&) override {
    Calls.push_back("ReadTableHeader");
    // Only the two fields the tests read back are set; the rest stay zero. The caller's buffer
    // must have room for a whole TDataFileHeader, since that many bytes are copied.
    TDataFileHeader H{};
    H.LocaleID = 1041;
    H.IndexPageSize = 8192;
    std::memcpy(Header, &H, sizeof(H));
  }
  void LoadTextIndexParams(TDataCursor&) override { Calls.push_back("LoadTextIndexParams"); }
  void CreateTable(TDataCursor&, const TTableDefinition&) override {
    Calls.push_back("CreateTable");
  }
  // This and the other overrides with nothing but an empty body or a bare return leave no trace in
  // the log. A new row in RemoteCases for one of them needs a push_back here first, or its log
  // will come out empty.
  void AlterTable(TDataCursor&, const TTableDefinition&, bool, bool, bool) override {}
  void UpgradeTable(TDataCursor&, bool, bool) override {}
  void EmptyTable(TDataCursor&) override {}
  void DeleteTable(TDataCursor&) override { Calls.push_back("DeleteTable"); }
  void RenameTable(TDataCursor&, const std::string& Name) override {
    // The name is part of the entry, so the case also checks that the argument arrives.
    Calls.push_back("RenameTable " + Name);
  }
  void OptimizeTable(TDataCursor&, const std::string&, bool, bool) override {}
  void CopyTable(TDataCursor&, const std::string&, const std::string&, bool, bool) override {}
  bool RepairTable(TDataCursor&, bool, bool, bool, bool, bool) override { return true; }
  uint32_t ImportTable(TDataCursor&, const TTextTransfer&) override { return 0; }
  uint32_t ExportTable(TDataCursor&, const TTextTransfer&) override { return 0; }
  void LoadFromStream(TDataCursor&, const uint8_t*, uint32_t, uint8_t, bool) override {}
  void SaveToStream(TDataCursor&, std::unique_ptr<uint8_t[]>&, uint32_t&, uint8_t, bool) override {}
  void SetIndexName(TDataCursor&, const std::string&) override {}
  void AddPrimaryIndex(TDataCursor&, const TIndexDefinition&, uint8_t, uint8_t) override {}
  void AddSecondaryIndex(TDataCursor&, const TIndexDefinition&, uint8_t, uint8_t) override {}
  void DeleteIndex(TDataCursor&, const std::string&) override {}
  void DeleteAllIndexes(TDataCursor&) override {}
  void SetToBegin(TDataCursor&) override {}
  void SetToEnd(TDataCursor&) override {}
  void SetToRecordNumber(TDataCursor&, uint32_t) override {}
  void SetToCursor(TDataCursor&, TDataCursor&) override {}
  bool SetToBookmark(TDataCursor&, const uint8_t*, bool, bool) override { return false; }
  uint16_t GetCurrentRecord(TDataCursor&, uint8_t*, bool) override { return 0; }
  uint16_t GetNextRecord(TDataCursor&, uint8_t*) override { return 0; }
  uint16_t GetPriorRecord(TDataCursor&, uint8_t*) override { return 0; }
  uint16_t CloneCurrentRecord(TDataCursor&, uint8_t*) override { return 0; }
  uint16_t ReadFirstRecordBlock(TDataCursor&, uint32_t&, uint8_t*, uint8_t*) override { return 0; }
  uint16_t ReadNextRecordBlock(TDataCursor&, uint32_t&, uint8_t*, uint8_t*) override { return 0; }
  uint16_t ReadPriorRecordBlock(TDataCursor&, uint32_t&, uint8_t*, uint8_t*) override { return 0; }
  uint16_t ReadLastRecordBlock(TDataCursor&, uint32_t&, uint8_t*, uint8_t*) override { return 0; }
  uint16_t ReadAbsoluteRecordBlock(TDataCursor&, uint32_t, uint32_t&, uint8_t*, uint8_t*) override {
    return 0;
  }
  uint16_t ReadBookmarkRecordBlock(TDataCursor&, int32_t, const uint8_t*, bool, uint32_t&, uint8_t*,
                                   uint8_t*) override {
    return 0;
  }
  void RefreshRecordBlock(TDataCursor&, uint32_t, uint8_t*, uint8_t*) override {}
  void AddRecordBlock(TDataCursor&, uint32_t&, const uint8_t*,
                      const std::vector<std::vector<uint8_t>>&, uint8_t*, uint8_t*) override {}
  void UpdateRecordBlock(TDataCursor&, uint32_t&, const uint8_t*,
                         const std::vector<std::vector<uint8_t>>&, uint8_t*, uint8_t*) override {}
  void DeleteRecordBlock(TDataCursor&, uint32_t&, uint8_t*, uint8_t*) override {}
  void AppendRecord(TDataCursor&, uint8_t*, bool) override {}
  void ModifyRecord(TDataCursor&, uint8_t*, bool, bool) override {}
  void DeleteRecord(TDataCursor&, uint8_t*, bool) override {}
  void CancelRecord(TDataCursor&) override {}
  void FlushBuffers(TDataCursor&, bool, bool, bool, bool, bool) override {}
  void FlushOSBuffers(TDataCursor&) override {}
  void LockTable(TDataCursor&) override {}
  void UnlockTable(TDataCursor&) override {}
  void UnlockRecord(TDataCursor&, uint32_t) override {}
  bool LockSemaphore(TDataCursor&, uint32_t) override { return false; }
  bool UnlockSemaphore(TDataCursor&, uint32_t) override { return false; }
  uint64_t GetTableSize(TDataCursor&) override { return 0; }
  void OpenBlob(TDataCursor&, uint16_t, const uint8_t*, uint8_t, bool, bool,
                TRemoteBlob&) override {}
  void FreeBlob(TDataCursor&, uint16_t, const uint8_t*, bool, bool) override {}
  void FreeAllBlobs(TDataCursor&, bool) override {}
  bool Find(TDataCursor&, const uint8_t*, uint32_t, bool, uint16_t, uint8_t*) override {
    return false;
  }
  bool Locate(TDataCursor&, uint16_t, const uint16_t*, const uint8_t*, bool, uint16_t,
              uint8_t*) override {
    return false;
  }
  void SetRange(TDataCursor&, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {}
  void ResetRange(TDataCursor&) override {}
  TRemoteFilter AddFilter(TDataCursor&, const TFilterRequest&) override { return {}; }
  void DropFilter(TDataCursor&, uint32_t) override {}
  double ActivateFilter(TDataCursor&, uint32_t) override { return 0; }
  void DeactivateFilter(TDataCursor&, uint32_t) override {}
};

// A remote folder whose requests nobody answers: these tests reach only the cursor's side.
class TSilentFolder : public TDirectoryRemote {
 public:
  void GetTableNames(TDataDirectory&, std::vector<std::string>&) override {}
  bool TableExists(TDataDirectory&, const std::string&) override { return false; }
  void StartTransaction(TDataDirectory&, const std::vector<std::string>*) override {}
  void Commit(TDataDirectory&, bool, bool) override {}
  void Rollback(TDataDirectory&) override {}
  bool Backup(TDataDirectory&, const std::string&, const std::string&, int,
              const std::vector<std::string>&, bool, bool) override {
    return false;
  }
  bool GetBackupInfo(TDataDirectory&, const std::string&, std::string&, double&,
                     std::vector<std::string>&) override {
    return false;
  }
  bool Restore(TDataDirectory&, const std::string&, const std::vector<std::string>&, bool,
               bool) override {
    return false;
  }
  void DeleteAllMemoryTables(TDataDirectory&) override {}
  int64_t ServerVersion() override { return 43000; }
};

class CursorRemoteTest : public CursorTest {
 protected:
  // The Remote folder is a member with an initialiser, so it has already been built when this
  // runs. The host name set here is the one a connection error is expected to report as its
  // server.
  void SetUp() override {
    Session.SetSessionType(TSessionType::stRemote);
    Session.RemoteHost = "db-server";
  }
  // The factory is not held by the fixture, and the installed lambdas capture it by pointer.
  // Clearing the factory here keeps a later test from calling into a destroyed fixture.
  void TearDown() override { SetCursorRemoteFactory(nullptr); }
  void InstallFake() {
    // Runs when a cursor needs its remote side. Made notes which cursor asked, so a test can see
    // that each got one and that it was made once. The pointers are only compared, since the
    // cursors may be gone by then.
    SetCursorRemoteFactory([this](TDataCursor& C) {
      Made.push_back(&C);
      return std::make_unique<TFakeRemote>(Calls);
    });
  }
  // Nothing but the local folder's lock file: no table file was made or opened.
  void ExpectNoTableFiles() {
    // Neither folder may hold an open table, and the directory scan then fails on any file name
    // but the two lock files.
    EXPECT_TRUE(Folder->OpenTables().empty());
    EXPECT_TRUE(Remote->OpenTables().empty());
    for (const auto& E : std::filesystem::directory_iterator(Dir.Path())) {
      const std::string Name = E.path().filename().string();
      EXPECT_TRUE(Name == "peldan.lck" || Name == "peldan.lck.stamp") << Name;
    }
  }

  std::vector<std::string> Calls;
  std::vector<TDataCursor*> Made;
  // Declared after Calls and Made, so it is destroyed before them, and before the Session it
  // points to, which belongs to the base class.
  std::unique_ptr<TDataDirectory> Remote = std::make_unique<TDataDirectory>(
      &Session, "Cases", 9, false, std::make_unique<TSilentFolder>());
};

// The public operations of a cursor that go to the server, and the call each should make there.
struct TRemoteCase {
  // The complete log of the call, not just one entry in it: the test compares it with a list of
  // exactly this one string.
  const char* Expected;
  std::function<void(TDataCursor&)> Call;
};

// The rows run in order on one cursor and each starts from the state the last one left. Refresh
// needs the cursor that Open opened, and everything after Close runs on a closed one. The header
// getters appear one by one because each is expected to ask for the header again.
std::vector<TRemoteCase> RemoteCases() {
  return {
      {"Open", [](TDataCursor& C) { C.Open(); }},
      {"Refresh", [](TDataCursor& C) { C.Refresh(); }},
      {"Close", [](TDataCursor& C) { C.Close(); }},
      {"CreateTable",
       [](TDataCursor& C) {
         // Checked here first, as a local creation is.
         TTableDefinition T = cursortest::AppTable({cursortest::Def("N", dtInteger)}, {});
         // Set for the creation alone and put back afterwards, so that the rows that follow run on
         // a cursor that is not exclusive.
         C.Exclusive = true;
         C.CreateTable(T);
         C.Exclusive = false;
       }},
      {"DeleteTable", [](TDataCursor& C) { C.DeleteTable(); }},
      {"RenameTable Other", [](TDataCursor& C) { C.RenameTable("Other"); }},
      {"LoadTextIndexParams", [](TDataCursor& C) { C.LoadTextIndexParams(); }},
      {"ReadTableHeader", [](TDataCursor& C) { C.GetLocaleID(); }},
      {"ReadTableHeader", [](TDataCursor& C) { C.GetIndexPageSize(); }},
      {"ReadTableHeader", [](TDataCursor& C) { C.GetUserMajorVersion(); }},
      {"ReadTableHeader", [](TDataCursor& C) { C.GetLastUpdated(); }},
      {"ReadTableHeader", [](TDataCursor& C) { C.GetFieldCount(); }},
  };
}

TEST_F(CursorRemoteTest, EveryOperationReachesTheRemoteSide) {
  InstallFake();
  // Without the deferred flag the server's cursor is requested during Create, before a table name
  // is known.
  TDataCursor* C = TDataCursor::Create(Remote.get());
  EXPECT_EQ(Calls, std::vector<std::string>{"CreateCursor"});
  EXPECT_EQ(C->RemoteHandle, 17u);
  C->SetTableName("Cases");
  for (const TRemoteCase& Case : RemoteCases()) {
    // The log is cleared before each case, so an extra call counts as a failure just as a missing
    // one does.
    Calls.clear();
    Case.Call(*C);
    EXPECT_EQ(Calls, std::vector<std::string>{Case.Expected}) << Case.Expected;
  }
  // Open attached a table object of the remote folder, which holds no file; Close let it go.
  EXPECT_EQ(C->Table, nullptr);
  // The cursor is closed by now, so the values come from the header the fake fills in: 1041 as it
  // stands, and the page size of 8192 less 13.
  EXPECT_EQ(C->GetLocaleID(), 1041u);
  EXPECT_EQ(C->GetIndexPageDataSize(), 8192u - 13u);
  Calls.clear();
  TDataCursor::Destroy(C);
  // Closed already: only the server's cursor is freed.
  EXPECT_EQ(Calls, (std::vector<std::string>{"FreeCursor"}));
  // One remote side per cursor, made once.
  EXPECT_EQ(Made, std::vector<TDataCursor*>{C});
  // A statement's result cursor gets its handle later and is freed with its statement.
  TDataCursor* Result = TDataCursor::Create(Remote.get(), true);
  // Set by hand, as the fake's CreateCursor is not what supplies this handle. Even with a handle,
  // QueryResult must keep Destroy from sending FreeCursor.
  Result->RemoteHandle = 5;
  Result->QueryResult = true;
  Calls.clear();
  TDataCursor::Destroy(Result);
  EXPECT_TRUE(Calls.empty());
  // An open one is closed first.
  TDataCursor* Open = TDataCursor::Create(Remote.get());
  Open->SetTableName("Cases");
  Open->Open();
  // Drops the entries of creating and opening, so that only what Destroy sends is compared. The
  // order counts: the table is closed before the server's cursor is freed.
  Calls.clear();
  TDataCursor::Destroy(Open);
  EXPECT_EQ(Calls, (std::vector<std::string>{"Close", "FreeCursor"}));
  ExpectNoTableFiles();
}

TEST_F(CursorRemoteTest, WithoutAFactoryEveryOperationRaisesConnectionLost) {
  // Declared outside the try block so that it can be checked afterwards. It stays empty if nothing
  // was raised, and the comparison then fails as well.
  std::string Server;
  try {
    TDataCursor::Create(Remote.get());
    // ADD_FAILURE records the failure without ending the test, so the deferred part below is still
    // run.
    ADD_FAILURE() << "made a remote cursor without a client layer";
  } catch (const EPELDANEngineError& E) {
    EXPECT_EQ(E.ErrorCode, PELDAN_REMOTECOMMLOST);
    Server = E.ErrorServer;
  }
  EXPECT_EQ(Server, "db-server");
  // A deferred cursor exists until it needs its server.
  TDataCursor* C = TDataCursor::Create(Remote.get(), true);
  C->SetTableName("Cases");
  // Closing a closed cursor asks nothing of anybody.
  for (const TRemoteCase& Case : RemoteCases())
    EXPECT_EQ(ErrorCodeOf([&] { Case.Call(*C); }),
              std::string_view(Case.Expected) == "Close" ? 0 : PELDAN_REMOTECOMMLOST)
        << Case.Expected;
  // Open raised in the loop and must not leave the cursor marked active. This is also why the
  // Close row expects 0 there: the cursor was never opened, so Close has nothing to send.
  EXPECT_FALSE(C->Active);
  // Nothing reached a server, so nothing there needs freeing.
  TDataCursor::Destroy(C);
  ExpectNoTableFiles();
}

TEST_F(CursorRemoteTest, ATableMadeInARemoteFolderIsAnObjectWithoutFiles) {
  TDataTable* T = Remote->CreateTable("Fresh", false, IntegerTable());
  // The table counts as open with one use, held by the caller, although no file lies behind it.
  EXPECT_TRUE(T->IsOpen());
  EXPECT_EQ(T->UseCount, 1);
  EXPECT_FALSE(std::filesystem::exists("Fresh.dat"));
  // Gives back the single use. ExpectNoTableFiles then requires that neither folder still lists
  // the table as open.
  Remote->CloseTable(T, true, false, false, false);
  ExpectNoTableFiles();
}

TEST_F(CursorRemoteTest, ACursorTheServerRefusedIsNotFreedThere) {
  // Inherits the logging constructor and changes only the creation, so any other logged call that
  // followed would still appear in the log.
  struct TRefusing : TFakeRemote {
    using TFakeRemote::TFakeRemote;
    void CreateCursor(TDataCursor&) override {
      // Logged before the error is raised, so the log shows that the request was made.
      // RemoteHandle is never set on this path.
      Calls.push_back("CreateCursor");
      GetEngine().RaiseError(PELDAN_REMOTECONNECT);
    }
  };
  SetCursorRemoteFactory([this](TDataCursor&) { return std::make_unique<TRefusing>(Calls); });
  EXPECT_EQ(ErrorCodeOf([&] { TDataCursor::Create(Remote.get()); }), PELDAN_REMOTECONNECT);
  // A FreeCursor sent while the half-made cursor is torn down would appear as a second entry.
  // Create raised, so the test has no cursor to destroy.
  EXPECT_EQ(Calls, std::vector<std::string>{"CreateCursor"});
}

}  // namespace
}  // namespace peldan
