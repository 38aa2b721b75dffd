// Many client processes doing everything a client does at once against a real pldsrvr on
// 127.0.0.1, and what they leave: every committed row once, no rolled-back row, clean tables
// and indexes, whole BLOBs, and a server back to its idle threads and descriptors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/tests/LoopbackHarness.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/sql/QueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {
namespace {

using namespace testing_loopback;

using TBytes = std::vector<uint8_t>;

int EnvOr(const char* Name, int Default) {
  const char* V = std::getenv(Name);
  return V && *V ? std::atoi(V) : Default;
}

// ---- the rows clients write

// Client C's rows have IDs C * 1,000,000 + n; its SQL rows C * 1,000,000 + 500,000 + n.
int32_t BaseOf(int Client) {
  return (Client + 1) * 1000000;
}
int32_t CheckOf(int32_t ID) {
  return ID ^ 0x5A5A5A;
}
std::string NameOf(int32_t ID, bool Updated) {
  return (Updated ? "u" : "r") + std::to_string(ID);
}
// The BLOB of a row written with Seed: empty (NULL) now and then, some spanning many blocks.
TBytes MemoOf(int32_t ID, int Seed) {
  TBytes B(size_t((uint32_t(ID) * 7919u + uint32_t(Seed) * 104729u) % 20011u));
  if (Seed % 13 == 0) B.clear();
  for (size_t J = 0; J < B.size(); ++J) B[J] = uint8_t(J * 31 + ID + Seed);
  return B;
}

// Mixed: ID (primary), NAME, CHK (the secondary index ByChk) and MEMO. Notes: the SQL rows.
void MakeTables(const std::string& Folder) {
  TDataSession S(GetEngine());
  TDataDirectory D(&S, Folder, "main");
  const auto Make = [&](const std::string& Name, TTableDefinition T) {
    TDataCursor* C = TDataCursor::Create(&D);
    C->SetTableName(Name);
    C->Exclusive = true;
    C->CreateTable(T);
    TDataCursor::Destroy(C);
  };
  using cursortest::Def;
  TTableDefinition Mixed =
      cursortest::AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 20),
                            Def("CHK", dtInteger), Def("MEMO", dtBlob)},
                           {1});
  Mixed.Indexes[1] = cursortest::Key({3}, false, "ByChk");
  Mixed.SecondaryIndexCount = 1;
  Make("Mixed", Mixed);
  Make("Notes", cursortest::AppTable({Def("ID", dtInteger, 0, true), Def("CLIENT", dtInteger),
                                      Def("TXT", dtString, 20)},
                                     {1}));
}

// A failed check in a client: its text goes to the report.
struct ECheck : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void Check(bool Condition, const std::string& What) {
  if (!Condition) throw ECheck(What);
}

// One client process: its remote session and the cursors and statements of its operations,
// and what it knows the tables must hold of its own rows.
class TMixedClient {
 public:
  TMixedClient(const TLoopbackHarness& Loop, int Client, const TClientOptions& Options)
      : FClient(Client), FNextID(BaseOf(Client)), FNextNote(BaseOf(Client) + 500000) {
    FSession = Loop.Session(Options);
    FFolder = dynamic_cast<TDataDirectory*>(FSession->OpenDataDirectory("main"));
    Check(FFolder != nullptr, "main not opened");
    FCursor = OpenCursor();
    FInsert = TQueryStatement::Create(FFolder);
    FInsert->PrepareStatement("INSERT INTO Notes (ID, CLIENT, TXT) VALUES (?, ?, ?)", 1, 1);
    FCount = TQueryStatement::Create(FFolder);
    FCount->PrepareStatement("SELECT COUNT(*) AS N FROM Notes WHERE CLIENT = ?", 1, 1);
  }
  ~TMixedClient() {
    try {
      Free();
    } catch (...) {
    }
  }
  // Statements and cursors go before the session logs out.
  void Logout() {
    Free();
    FSession->Logout();
  }

  // Operation Step of the mix; each kind comes once in ten steps.
  void Run(int Step) {
    switch (Step % 10) {
      case 0:
        return Open();
      case 1:
        return Append(FNextID++, Step);
      case 2:
        return Find();
      case 3:
        return Modify(Step);
      case 4:
        return BlockRead();
      case 5:
        return Transaction(Step, (Step / 10) % 2 == 0);
      case 6:
        return Delete();
      case 7:
        return Insert();
      case 8:
        return Count();
      default:
        return Ping();
    }
  }

  // Lines the test checks the tables against: "L id updated seed" a row that must be there as
  // written, "X id" one that must not (rolled back or deleted), "S id" an SQL row.
  void Report(TClientReport& R) const {
    for (const auto& [ID, Row] : FLive)
      R.Line("L " + std::to_string(ID) + " " + std::to_string(Row.Updated) + " " +
             std::to_string(Row.Seed));
    for (const int32_t ID : FGone) R.Line("X " + std::to_string(ID));
    for (const int32_t ID : FNotes) R.Line("S " + std::to_string(ID));
  }

 private:
  struct TRow {
    bool Updated = false;
    int Seed = 0;
  };

  void Free() {
    TQueryStatement::Destroy(std::exchange(FInsert, nullptr));
    TQueryStatement::Destroy(std::exchange(FCount, nullptr));
    TDataCursor::Destroy(std::exchange(FCursor, nullptr));
  }
  TDataCursor* OpenCursor() {
    TDataCursor* C = TDataCursor::Create(FFolder);
    C->SetTableName("Mixed");
    C->Open();
    return C;
  }
  TBytes NewRecord() const { return TBytes(FCursor->RecordSize + 8u, 0); }
  TBytes RecordOf(int32_t ID, bool Updated) const {
    TBytes R = NewRecord();
    const std::string N = NameOf(ID, Updated);
    const int32_t K = CheckOf(ID);
    FCursor->SetField(1, R.data(), false, false, &ID);
    FCursor->SetField(2, R.data(), false, false, N.c_str());
    FCursor->SetField(3, R.data(), false, false, &K);
    return R;
  }
  void PutMemo(TBytes& R, const TBytes& Memo) {
    FCursor->OpenBlob(4, R.data(), TDataCursor::BlobWriteMode, false, true);
    FCursor->TruncateBlob(4, R.data(), false, 0);
    if (!Memo.empty()) FCursor->PutBlob(4, R.data(), false, 0, uint32_t(Memo.size()), Memo.data());
  }
  // A live row of this client's, picked by Step.
  int32_t Pick(int Step) const {
    Check(!FLive.empty(), "no live row");
    auto It = FLive.begin();
    std::advance(It, Step % FLive.size());
    return It->first;
  }
  // To the row ID on the primary index, its record read (with the edit lock when Lock).
  TBytes Stand(int32_t ID, bool Lock) {
    TBytes Key = RecordOf(ID, false), R = NewRecord();
    Check(FCursor->Find(false, Key.data(), 0, false, 0, nullptr),
          "row " + std::to_string(ID) + " not found");
    Check(FCursor->GetCurrentRecord(R.data(), Lock) == PELDAN_NONE, "row not read");
    return R;
  }

  void Open() {
    TDataCursor* C = OpenCursor();
    const uint32_t Count = C->GetRecordCount();
    TDataCursor::Destroy(C);
    Check(Count >= FLive.size(), "fewer records than this client's own");
  }
  void Append(int32_t ID, int Seed) {
    TBytes R = RecordOf(ID, false);
    PutMemo(R, MemoOf(ID, Seed));
    FCursor->AppendRecord(R.data());
    FLive[ID] = {false, Seed};
  }
  void Find() {
    const int32_t ID = Pick(FFinds++);
    TBytes R = Stand(ID, false);
    const TRow& Row = FLive.at(ID);
    bool Null = false;
    int32_t Got = 0, K = 0;
    char Name[32] = {};
    FCursor->GetField(1, R.data(), Null, &Got);
    FCursor->GetField(2, R.data(), Null, Name);
    FCursor->GetField(3, R.data(), Null, &K);
    Check(Got == ID && K == CheckOf(ID) && Name == NameOf(ID, Row.Updated),
          "row " + std::to_string(ID) + " read wrong");
    TBytes Memo(FCursor->OpenBlob(4, R.data(), TDataCursor::BlobReadMode));
    if (!Memo.empty()) FCursor->GetBlob(4, R.data(), false, 0, uint32_t(Memo.size()), Memo.data());
    FCursor->FreeBlob(4, R.data());
    Check(Memo == MemoOf(ID, Row.Seed), "BLOB of " + std::to_string(ID) + " differs");
  }
  void Modify(int Step) {
    const int32_t ID = Pick(Step);
    TBytes R = Stand(ID, true);
    const std::string N = NameOf(ID, true);
    FCursor->SetField(2, R.data(), false, false, N.c_str());
    PutMemo(R, MemoOf(ID, Step));
    FCursor->ModifyRecord(R.data());
    FLive[ID] = {true, Step};
  }
  void Delete() {
    const int32_t ID = Pick(FFinds++);
    TBytes R = Stand(ID, false);
    FCursor->DeleteRecord(R.data());
    FLive.erase(ID);
    FGone.push_back(ID);
  }
  // Up to three blocks from the start: every record whole, whoever wrote it.
  void BlockRead() {
    constexpr uint32_t Wanted = 50;
    TBytes Records(Wanted * FCursor->RecordSize), Marks(Wanted * FCursor->GetBookmarkSize());
    for (int Block = 0; Block < 3; ++Block) {
      uint32_t Count = Wanted;
      const uint16_t Status =
          Block == 0 ? FCursor->ReadFirstRecordBlock(Count, Records.data(), Marks.data())
                     : FCursor->ReadNextRecordBlock(Count, Records.data(), Marks.data());
      for (uint32_t I = 0; I < Count; ++I) {
        const uint8_t* R = &Records[size_t(I) * FCursor->RecordSize];
        int32_t ID = 0, K = 0;
        char Name[32] = {};
        bool Null = false;
        FCursor->GetField(1, R, Null, &ID);
        FCursor->GetField(2, R, Null, Name);
        FCursor->GetField(3, R, Null, &K);
        Check(K == CheckOf(ID) && (Name == NameOf(ID, false) || Name == NameOf(ID, true)),
              "block record " + std::to_string(ID) + " torn");
      }
      if (Status != PELDAN_NONE) break;
    }
  }
  void Transaction(int Step, bool Commit) {
    const std::vector<std::string> Tables{"Mixed"};
    FFolder->StartTransaction(&Tables);
    std::vector<int32_t> IDs;
    for (int I = 0; I < 10; ++I) {
      const int32_t ID = FNextID++;
      TBytes R = RecordOf(ID, false);
      PutMemo(R, MemoOf(ID, Step + I));
      FCursor->AppendRecord(R.data());
      IDs.push_back(ID);
    }
    if (Commit) {
      FFolder->Commit(true, true);
      for (int I = 0; I < 10; ++I) FLive[IDs[size_t(I)]] = {false, Step + I};
    } else {
      FFolder->Rollback();
      FGone.insert(FGone.end(), IDs.begin(), IDs.end());
    }
  }
  // The parameters of the prepared INSERT: ID, CLIENT (Integers) and TXT (a 20-byte String).
  void Insert() {
    const int32_t ID = FNextNote++;
    std::vector<TFieldDefinition> Defs(3);
    Defs[0].DataType = dtInteger, Defs[0].PhysicalSize = 4, Defs[0].Offset = 0;
    Defs[1].DataType = dtInteger, Defs[1].PhysicalSize = 4, Defs[1].Offset = 5;
    Defs[2].DataType = dtString, Defs[2].PhysicalSize = 20, Defs[2].Offset = 10;
    TBytes P(31, 0);
    const int32_t Client = FClient;
    const std::string Text = "n" + std::to_string(ID);
    P[0] = 1, std::memcpy(&P[1], &ID, 4);
    P[5] = 1, std::memcpy(&P[6], &Client, 4);
    P[10] = 1, std::memcpy(&P[11], Text.data(), Text.size());
    TDataCursor* Result = nullptr;
    std::string Plan;
    FInsert->ExecuteStatement(Result, 3, Defs.data(), P.data(), uint32_t(P.size()), false, Plan,
                              false, false, false);
    Check(FInsert->RowsAffected == 1, "INSERT affected " + std::to_string(FInsert->RowsAffected));
    FNotes.push_back(ID);
  }
  void Count() {
    TFieldDefinition Def{};
    Def.DataType = dtInteger, Def.PhysicalSize = 4, Def.Offset = 0;
    TBytes P(5, 0);
    const int32_t Client = FClient;
    P[0] = 1, std::memcpy(&P[1], &Client, 4);
    TDataCursor* Result = nullptr;
    std::string Plan;
    FCount->ExecuteStatement(Result, 1, &Def, P.data(), uint32_t(P.size()), false, Plan, false,
                             false, false);
    Check(Result != nullptr, "no COUNT result");
    TBytes R(Result->RecordSize + 8u, 0);
    Result->SetToBegin();
    Check(Result->GetNextRecord(R.data()) == PELDAN_NONE, "COUNT has no row");
    bool Null = false;
    int64_t N = 0;
    if (Result->GetFieldDefinition(1)->DataType == dtLargeInt) {
      Result->GetField(1, R.data(), Null, &N);
    } else {
      int32_t Small = 0;
      Result->GetField(1, R.data(), Null, &Small);
      N = Small;
    }
    Check(N == int64_t(FNotes.size()),
          "COUNT " + std::to_string(N) + ", inserted " + std::to_string(FNotes.size()));
  }
  // A ping has no reply; the next exchange shows that none came either.
  void Ping() {
    TRemoteSession* Link = GetRemoteSession(*FSession);
    Check(Link != nullptr, "no remote link");
    TRequestScope Scope(*Link);
    Link->BeginRequest(REQUEST_PING);
    Link->FinishRequest();
    Link->SendRequest();
  }

  int FClient;
  int32_t FNextID, FNextNote;
  int FFinds = 0;
  std::unique_ptr<TDataSession> FSession;
  TDataDirectory* FFolder = nullptr;
  TDataCursor* FCursor = nullptr;
  TQueryStatement* FInsert = nullptr;
  TQueryStatement* FCount = nullptr;
  std::map<int32_t, TRow> FLive;
  std::vector<int32_t> FGone;
  std::vector<int32_t> FNotes;
};

// What a table holds, read by a local session once the server has stopped.
struct TStoredRow {
  std::string Name;
  int32_t Check = 0;
  TBytes Memo;
};

class MixedLoadTest : public TLoopbackTest {
 protected:
  void SetUp() override {
    TLoopbackTest::SetUp();
    // Statements of remote folders are made through the installed engine's factory.
    InstallSQLEngine();
  }
  // Verifies Table clean and reads its rows; IDs met twice go to Twice.
  std::map<int32_t, TStoredRow> Stored(const std::string& Table, std::vector<int32_t>& Twice,
                                       bool& Clean) {
    TDataSession S(GetEngine());
    TDataDirectory D(&S, Loop.DatabaseFolder("main"), "main");
    Clean = testing_pldsrvr::TableVerifies(D, Table);
    TDataCursor* C = TDataCursor::Create(&D);
    C->SetTableName(Table);
    C->Open();
    std::map<int32_t, TStoredRow> Out;
    TBytes R(C->RecordSize + 8u);
    C->SetToBegin();
    const bool HasMemo = C->GetFieldCount() == 4;
    while (C->GetNextRecord(R.data()) == PELDAN_NONE) {
      TStoredRow Row;
      int32_t ID = 0;
      char Name[32] = {};
      bool Null = false;
      C->GetField(1, R.data(), Null, &ID);
      C->GetField(2, R.data(), Null, HasMemo ? static_cast<void*>(Name) : &Row.Check);
      C->GetField(3, R.data(), Null, HasMemo ? static_cast<void*>(&Row.Check) : Name);
      Row.Name = Name;
      if (HasMemo) {
        Row.Memo.resize(C->OpenBlob(4, R.data(), TDataCursor::BlobReadMode));
        if (!Row.Memo.empty())
          C->GetBlob(4, R.data(), false, 0, uint32_t(Row.Memo.size()), Row.Memo.data());
        C->FreeBlob(4, R.data());
      }
      if (!Out.emplace(ID, std::move(Row)).second) Twice.push_back(ID);
    }
    TDataCursor::Destroy(C);
    return Out;
  }
};

// Suite form: 8 clients x 200 operations, 2 of them enciphered and compressed at level 6;
// scripts/server-soak runs the long form. Results only, never speed.
TEST_F(MixedLoadTest, ClientsLeaveEveryCommittedRowOnceAndTheServerIdle) {
  const int Clients = EnvOr("PELDAN_MIXED_CLIENTS", 8);
  const int Ops = EnvOr("PELDAN_MIXED_OPS", 200);
  const int Enciphered = EnvOr("PELDAN_MIXED_ENCIPHERED", 2);
  MakeTables(Loop.DatabaseFolder("main"));
  ASSERT_TRUE(Loop.Start()) << Loop.Stderr();
  // The idle server, with the admin port's worker it keeps after a query.
  ASSERT_EQ(Loop.Admin("admin2")->GetSessionCount(), 0u);
  int IdleThreads = 0, IdleDescriptors = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const int T = Loop.ServerThreads(), F = Loop.ServerDescriptors();
    const bool Settled = T == IdleThreads && F == IdleDescriptors;
    IdleThreads = T, IdleDescriptors = F;
    return Settled;
  }));

  const auto Limit = std::chrono::seconds(300 + Clients * Ops / 20);
  const auto Results = Loop.RunClients(
      Clients,
      [&](int Client, TClientReport& Report) {
        TClientOptions O;
        O.User = "writer";
        O.Encrypted = Client < Enciphered;
        O.Compression = Client < Enciphered ? 6 : 0;
        TMixedClient C(Loop, Client, O);
        int Step = 0;
        try {
          for (; Step < Ops; ++Step) C.Run(Step);
        } catch (const EPELDANEngineError& E) {
          Report.Line("step " + std::to_string(Step) + ": " + std::to_string(E.ErrorCode) + " " +
                      E.what());
          return 3;
        } catch (const std::exception& E) {
          Report.Line("step " + std::to_string(Step) + ": " + E.what());
          return 4;
        }
        C.Report(Report);
        C.Logout();
        return 0;
      },
      Limit);

  std::map<int32_t, std::pair<bool, int>> Live;
  std::set<int32_t> Gone, Notes;
  for (const TClientResult& R : Results) {
    EXPECT_EQ(R.ExitCode, 0) << "client " << R.Index << ": "
                             << (R.Lines.empty() ? "" : R.Lines.back());
    for (const std::string& L : R.Lines) {
      std::istringstream In(L);
      char Kind = 0;
      int32_t ID = 0;
      In >> Kind >> ID;
      if (Kind == 'L') {
        int Updated = 0, Seed = 0;
        In >> Updated >> Seed;
        Live[ID] = {Updated != 0, Seed};
      }
      if (Kind == 'X') Gone.insert(ID);
      if (Kind == 'S') Notes.insert(ID);
    }
  }

  // All logged out: no session left, and the server back to its idle threads and descriptors;
  // workers beyond the cache end, the cached ones hold no socket.
  {
    auto Admin = Loop.Admin("admin2");
    EXPECT_TRUE(WaitUntil([&] {
      return Admin->GetSessionCount() == 0 && Admin->GetConnectedCount() == 0;
    })) << Admin->GetSessionCount()
        << " sessions";
  }
  EXPECT_TRUE(WaitUntil([&] {
    const int T = Loop.ServerThreads();
    return T >= IdleThreads && T <= IdleThreads + Loop.MainThreadCacheSize &&
           Loop.ServerDescriptors() == IdleDescriptors;
  })) << Loop.ServerThreads()
      << " threads (idle " << IdleThreads << "), " << Loop.ServerDescriptors()
      << " descriptors (idle " << IdleDescriptors << ")";
  ASSERT_EQ(Loop.Stop(), 0) << Loop.Stderr();

  std::vector<int32_t> Twice;
  bool Clean = false;
  const auto Mixed = Stored("Mixed", Twice, Clean);
  EXPECT_TRUE(Clean) << "Mixed";
  EXPECT_TRUE(Twice.empty()) << Twice.size() << " rows twice, first " << Twice.front();
  size_t Missing = 0, Wrong = 0, Unexpected = 0, Returned = 0;
  for (const auto& [ID, Row] : Live) {
    const auto It = Mixed.find(ID);
    if (It == Mixed.end()) {
      ++Missing;
      continue;
    }
    Wrong += It->second.Name != NameOf(ID, Row.first) || It->second.Check != CheckOf(ID) ||
             It->second.Memo != MemoOf(ID, Row.second);
  }
  for (const auto& [ID, Row] : Mixed) {
    Returned += Gone.count(ID);
    Unexpected += !Live.count(ID) && !Gone.count(ID);
  }
  EXPECT_GT(Live.size(), 0u);
  EXPECT_EQ(Missing, 0u);
  EXPECT_EQ(Wrong, 0u) << "rows with other fields or BLOBs than written";
  EXPECT_EQ(Returned, 0u) << "rolled-back or deleted rows present";
  EXPECT_EQ(Unexpected, 0u);

  Twice.clear();
  const auto NoteRows = Stored("Notes", Twice, Clean);
  EXPECT_TRUE(Clean) << "Notes";
  EXPECT_TRUE(Twice.empty());
  std::set<int32_t> NoteIDs;
  for (const auto& [ID, Row] : NoteRows) {
    NoteIDs.insert(ID);
    EXPECT_EQ(Row.Check, ID / 1000000 - 1) << ID;
    EXPECT_EQ(Row.Name, "n" + std::to_string(ID));
  }
  EXPECT_EQ(NoteIDs, Notes);
}

// ---- the harness itself

using LoopbackHarnessTest = TLoopbackTest;

// The harness's users reach their databases with their rights, the administrators the admin
// port, and a killed server comes back on the same folders.
TEST_F(LoopbackHarnessTest, UsersRightsAdminPortAndRestart) {
  ASSERT_TRUE(Loop.Start());
  for (const char* Db : {"main", "aux"}) {
    SCOPED_TRACE(Db);
    for (const char* User : {"writer", "reader"}) {
      auto S = Loop.Session(User);
      EXPECT_NE(S->OpenDataDirectory(Db), nullptr) << User;
      S->Logout();
    }
  }
  TClientOptions Enciphered;
  Enciphered.Encrypted = true;
  Enciphered.Compression = 6;
  auto E = Loop.Session(Enciphered);
  EXPECT_NE(E->OpenDataDirectory("main"), nullptr);
  auto Admin = Loop.Admin("admin2");
  TAdminSessionInfo Info;
  ASSERT_TRUE(Admin->GetSessionInfo(1, Info));
  EXPECT_TRUE(Info.IsEncrypted);
  EXPECT_EQ(Info.UserName, "writer");
  // A session dropped without logging out stays until the sweep.
  E.reset();
  EXPECT_EQ(Admin->GetSessionCount(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return Admin->GetSessionCount() == 0; }, 6000));
  Admin.reset();
  EXPECT_NE(ErrorOf([&] { Loop.Admin("writer"); }), 0);

  const auto Results = Loop.RunClients(2, [&](int Index, TClientReport& Report) {
    auto S = Loop.Session(Index == 0 ? "writer" : "reader");
    Report.Line("in " + std::to_string(Index));
    const bool Opened = S->OpenDataDirectory("main") != nullptr;
    S->Logout();
    return Opened ? 0 : 3;
  });
  ASSERT_EQ(Results.size(), 2u);
  for (const TClientResult& R : Results) {
    EXPECT_EQ(R.ExitCode, 0) << R.Index;
    EXPECT_EQ(R.Lines, std::vector<std::string>{"in " + std::to_string(R.Index)});
  }

  Loop.Kill();
  ASSERT_TRUE(Loop.Restart("err2", true)) << Loop.Stderr();
  auto W = Loop.Session("writer");
  EXPECT_NE(W->OpenDataDirectory("aux"), nullptr);
  W->Logout();
}

}  // namespace
}  // namespace peldan
