// Record writes of many client processes against a real pldsrvr on 127.0.0.1: single and block
// appends, changes and deletes with BLOBs while readers read blocks, and what a stopped or
// killed server leaves of open transactions. The clients are remote cursors, as an application
// has them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/server/ClientServer.h"
#include "engine/server/Configuration.h"
#include "engine/server/pldsrvr/HostSettings.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/server/tests/LoopbackHarness.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace peldan {
namespace {

using namespace testing_pldsrvr;
using namespace testing_server;
using testing_files::TTempFolder;
using testing_loopback::TLoopbackHarness;

using TBytes = std::vector<uint8_t>;

int EnvOr(const char* Name, int Default) {
  const char* V = std::getenv(Name);
  return V && *V ? std::atoi(V) : Default;
}

// The BLOB a writer gives record step I.
TBytes MemoOf(int Writer, int Step) {
  TBytes B(size_t((Step * 7919 + Writer * 13) % 65537));
  for (size_t J = 0; J < B.size(); ++J) B[J] = uint8_t(J * 31 + Step + Writer);
  return B;
}
std::string NameOf(int32_t ID, bool Updated) {
  return (Updated ? "u" : "r") + std::to_string(ID);
}
int32_t CheckOf(int32_t ID) {
  return ID ^ 0x5A5A5A;
}

// What a writer's records are once its steps are done: ID and BLOB. A cycle of eight steps
// leaves the single append changed by a single modify and the second block add.
std::map<int32_t, TBytes> ExpectedOf(int Writer, int Steps) {
  std::map<int32_t, TBytes> E;
  for (int I0 = 0; I0 + 8 <= Steps; I0 += 8) {
    const int32_t Base = Writer * 1000000 + I0;
    E[Base + 1] = MemoOf(Writer, I0 + 3);
    E[Base + 5] = MemoOf(Writer, I0 + 5);
  }
  return E;
}

// One client process's remote session on a table, writing and reading through a remote cursor
// as an application would.
class TRemoteClient {
 public:
  TRemoteClient(uint16_t Port, const std::string& Table = "Loads") {
    S = std::make_unique<TDataSession>(GetEngine());
    S->SetSessionType(TSessionType::stRemote);
    S->RemoteAddress = "127.0.0.1";
    S->RemotePort = Port;
    S->RemoteUser = "alice";
    S->RemotePassword = "secret";
    S->RemoteTimeout = 30;
    S->Connect();
    S->Login();
    D = dynamic_cast<TDataDirectory*>(S->OpenDataDirectory("Cases"));
    if (!D) throw std::runtime_error("no folder");
    C = TDataCursor::Create(D);
    C->SetTableName(Table);
    C->Open();
  }
  ~TRemoteClient() {
    try {
      TDataCursor::Destroy(C);
      S->Logout();
    } catch (...) {
    }
  }

  TBytes Record(int32_t ID, bool Updated) const {
    TBytes R(C->RecordSize, 0);
    const std::string N = NameOf(ID, Updated);
    const int32_t K = CheckOf(ID);
    C->SetField(1, R.data(), false, false, &ID);
    C->SetField(2, R.data(), false, false, N.c_str());
    C->SetField(3, R.data(), false, false, &K);
    return R;
  }
  // The packed record of a block write: R's values, the BLOB as the first of the block's.
  TBytes Packed(const TBytes& R, const TBytes& Memo) const {
    TBytes P(C->GetPackedRecordSize(), 0);
    uint8_t* At = P.data();
    for (uint32_t F = 1; F <= C->GetFieldCount(); ++F) {
      const TFieldDefinition* Def = C->GetFieldDefinition(F);
      if (Def->DataType == dtBlob) {
        const uint32_t Length = uint32_t(Memo.size());
        At[0] = Length ? 1 : 0;
        std::memcpy(At + 1, &Length, 4);
        At += 9;
      } else {
        std::memcpy(At, R.data() + Def->Offset, 1u + Def->PhysicalSize);
        At += 1u + Def->PhysicalSize;
      }
    }
    return P;
  }
  TBytes NewMark() const { return TBytes(C->GetBookmarkSize(), 0); }

  // Block add: true with the record's bookmark and stored bytes.
  bool BlockAdd(int32_t ID, const TBytes& Memo, TBytes& Mark, TBytes& Stored) {
    Stored = Record(ID, false);
    Mark = NewMark();
    uint32_t Done = 0;
    C->AddRecordBlock(Done, Packed(Stored, Memo).data(), {Memo}, Stored.data(), Mark.data());
    return Done == 1 && Stored[0] == TDataCursor::BlockRecordDone;
  }
  bool BlockUpdate(int32_t ID, const TBytes& Memo, TBytes& Mark, TBytes& Stored) {
    uint32_t Done = 0;
    C->UpdateRecordBlock(Done, Packed(Record(ID, true), Memo).data(), {Memo}, Stored.data(),
                         Mark.data());
    return Done == 1 && Stored[0] == TDataCursor::BlockRecordDone;
  }
  bool BlockDelete(TBytes Stored, TBytes Mark) {
    uint32_t Deleted = 0;
    C->DeleteRecordBlock(1, Deleted, Stored.data(), Mark.data());
    return Deleted == 1;
  }
  // The whole new BLOB of R's MEMO, opened for the write.
  void PutMemo(TBytes& R, const TBytes& Memo) {
    C->OpenBlob(4, R.data(), TDataCursor::BlobWriteMode, false, true);
    C->TruncateBlob(4, R.data(), false, 0);
    if (!Memo.empty()) C->PutBlob(4, R.data(), false, 0, uint32_t(Memo.size()), Memo.data());
  }
  // Single append: true with the new record's bookmark.
  bool Append(int32_t ID, const TBytes& Memo, TBytes& Mark) {
    TBytes R = Record(ID, false);
    PutMemo(R, Memo);
    C->AppendRecord(R.data());
    Mark = NewMark();
    C->GetBookmark(Mark.data());
    return true;
  }
  // To the record of Mark, read with or without the edit lock.
  bool Stand(TBytes Mark, bool Lock, TBytes& Current) {
    Current.assign(C->RecordSize, 0);
    return C->SetToBookmark(Mark.data(), false) &&
           C->GetCurrentRecord(Current.data(), Lock) == PELDAN_NONE;
  }
  bool Modify(int32_t ID, const TBytes& Mark, const TBytes& Memo) {
    TBytes R;
    if (!Stand(Mark, true, R)) return false;
    const std::string N = NameOf(ID, true);
    C->SetField(2, R.data(), false, false, N.c_str());
    PutMemo(R, Memo);
    C->ModifyRecord(R.data());
    return true;
  }
  bool Delete(const TBytes& Mark) {
    TBytes R;
    if (!Stand(Mark, false, R)) return false;
    C->DeleteRecord(R.data());
    return true;
  }

  // Every record read in blocks; false on a record whose fields do not belong together.
  bool ReadAllBlocks(uint32_t& Seen) {
    Seen = 0;
    constexpr uint32_t Wanted = 40;
    TBytes Records(Wanted * C->RecordSize), Marks(Wanted * C->GetBookmarkSize());
    for (bool First = true;; First = false) {
      uint32_t Count = Wanted;
      const uint16_t Status = First ? C->ReadFirstRecordBlock(Count, Records.data(), Marks.data())
                                    : C->ReadNextRecordBlock(Count, Records.data(), Marks.data());
      for (uint32_t I = 0; I < Count; ++I) {
        const uint8_t* R = &Records[size_t(I) * C->RecordSize];
        int32_t ID = 0, K = 0;
        char Name[32] = {};
        bool Null = false;
        C->GetField(1, R, Null, &ID);
        C->GetField(2, R, Null, Name);
        C->GetField(3, R, Null, &K);
        if (K != CheckOf(ID) || (Name != NameOf(ID, false) && Name != NameOf(ID, true)))
          return false;
        ++Seen;
      }
      if (Status != PELDAN_NONE) return true;
    }
  }

  std::unique_ptr<TDataSession> S;
  TDataDirectory* D = nullptr;
  TDataCursor* C = nullptr;
};

// Steps rounded down to whole cycles; the exit code tells the step that failed.
int RunWriter(uint16_t Port, int Writer, int Steps) {
  int Step = 0;
  try {
    TRemoteClient W(Port);
    for (int I0 = 0; I0 + 8 <= Steps; I0 += 8) {
      const int32_t Base = Writer * 1000000 + I0;
      TBytes MarkA, StoredA, MarkB, MarkC, StoredC, MarkD;
      Step = 10;
      if (!W.BlockAdd(Base, MemoOf(Writer, I0), MarkA, StoredA)) return Step;
      Step = 11;
      if (!W.Append(Base + 1, MemoOf(Writer, I0 + 1), MarkB)) return Step;
      Step = 12;
      if (!W.BlockUpdate(Base, MemoOf(Writer, I0 + 2), MarkA, StoredA)) return Step;
      Step = 13;
      if (!W.Modify(Base + 1, MarkB, MemoOf(Writer, I0 + 3))) return Step;
      Step = 14;
      if (!W.BlockDelete(StoredA, MarkA)) return Step;
      Step = 15;
      if (!W.BlockAdd(Base + 5, MemoOf(Writer, I0 + 5), MarkC, StoredC)) return Step;
      Step = 16;
      if (!W.Append(Base + 6, MemoOf(Writer, I0 + 6), MarkD)) return Step;
      Step = 17;
      if (!W.Delete(MarkD)) return Step;
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "writer %d, step %d: %s\n", Writer, Step, E.what());
    return Step ? Step + 20 : 2;
  }
  return 0;
}

int RunReader(uint16_t Port, int StopPipe) {
  try {
    TRemoteClient R(Port);
    int Rounds = 0;
    for (;;) {
      uint32_t Seen = 0;
      if (!R.ReadAllBlocks(Seen)) return 3;
      ++Rounds;
      // The parent closes the pipe once the writers are done; a last round follows.
      char B;
      if (::read(StopPipe, &B, 1) == 0) break;
    }
    return Rounds > 0 ? 0 : 4;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "reader: %s\n", E.what());
    return 5;
  }
}

class RecordLoadTest : public ::testing::Test {
 protected:
  RecordLoadTest() : Loop(Folder.Path()) {}
  // alice may do everything on "Cases"; its clients log in with the shipped frame key.
  void SetUp() override {
    InstallClientServer();
    Dir = Folder.Path();
    Loop.AdminPassword = "Tessera-9";
    Loop.EncryptionPassword = DefaultEncryptionPassword;
    Loop.ConfigPassword = DefaultConfigPassword;
    Loop.MaxConnections = 64;
    Loop.Users = {{"alice", "secret", false, 100}};
    Loop.Databases = {{"Cases", "cases", {{"alice", AllDatabaseRights}}}};
    Loop.WriteFiles();
    MakeTable();
  }
  void TearDown() override { Loop.Kill(); }
  std::string Path(const std::string& Name) const { return (Dir / Name).string(); }

  void MakeTable() {
    for (const char* Name : {"Loads", "Other"}) MakeTable(Name);
  }
  void MakeTable(const std::string& Name) {
    TDataSession S(GetEngine());
    TDataDirectory D(&S, Path("cases"), "Cases");
    TDataCursor* C = TDataCursor::Create(&D);
    C->SetTableName(Name);
    C->Exclusive = true;
    TTableDefinition T = cursortest::AppTable(
        {cursortest::Def("ID", dtInteger, 0, true), cursortest::Def("NAME", dtString, 20),
         cursortest::Def("CHK", dtInteger), cursortest::Def("MEMO", dtBlob)},
        {1});
    C->CreateTable(T);
    C->Exclusive = false;
    C->Open();
    TDataCursor::Destroy(C);
  }
  void StartServer(const std::string& Err = "err") { ASSERT_TRUE(Loop.Start(Err)); }

  // The records of Loads as a local session finds them: ID and BLOB; false when an ID occurs
  // twice. Checks the table clean on the way; a table found not clean prints what was found.
  bool Stored(std::map<int32_t, TBytes>& Out, bool& Clean, const std::string& Table = "Loads") {
    TDataSession S(GetEngine());
    TDataDirectory D(&S, Path("cases"), "Cases");
    std::string Findings;
    Clean = TableVerifies(D, Table, &Findings);
    if (!Clean) ADD_FAILURE() << "verification of " << Table << " found:\n" << Findings;
    TDataCursor* C = TDataCursor::Create(&D);
    C->SetTableName(Table);
    C->Open();
    bool Unique = true;
    TBytes R(C->GetRecordSize() + 8u);
    C->SetToBegin();
    while (C->GetNextRecord(R.data()) == PELDAN_NONE) {
      int32_t ID;
      bool IsNull = false;
      C->GetField(1, R.data(), IsNull, &ID);
      TBytes Memo;
      C->GetField(4, R.data(), IsNull);
      if (!IsNull) {
        Memo.resize(C->OpenBlob(4, R.data(), TDataCursor::BlobReadMode));
        C->GetBlob(4, R.data(), false, 0, uint32_t(Memo.size()), Memo.data());
        C->FreeBlob(4, R.data());
      }
      Unique &= Out.emplace(ID, std::move(Memo)).second;
    }
    TDataCursor::Destroy(C);
    return Unique;
  }

  TTempFolder Folder;
  TLoopbackHarness Loop;
  std::filesystem::path Dir;
  TProcess& Server = Loop.Process();
  uint16_t& Port = Loop.MainPort;
};

// Suite form: 8 writers x 200 steps and 2 readers; scripts/record-load runs the long form.
TEST_F(RecordLoadTest, WritersAndBlockReadersLeaveEveryRecordOnceAndWhole) {
  const int Writers = EnvOr("PELDAN_RECORD_WRITERS", 8);
  const int Steps = EnvOr("PELDAN_RECORD_STEPS", 200);
  const int Readers = EnvOr("PELDAN_RECORD_READERS", 2);
  StartServer();
  int Stop[2];
  ASSERT_EQ(::pipe(Stop), 0);
  std::vector<pid_t> WriterPids, ReaderPids;
  for (int R = 0; R < Readers; ++R) {
    const pid_t P = ::fork();
    if (P == 0) {
      ::close(Stop[1]);
      ::_exit(RunReader(Port, Stop[0]));
    }
    ReaderPids.push_back(P);
  }
  ::close(Stop[0]);
  for (int W = 1; W <= Writers; ++W) {
    const pid_t P = ::fork();
    if (P == 0) {
      ::close(Stop[1]);
      ::_exit(RunWriter(Port, W, Steps));
    }
    WriterPids.push_back(P);
  }
  const auto Deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(10 + Writers * Steps / 1000);
  for (const pid_t P : WriterPids) EXPECT_EQ(WaitChild(P, Deadline), 0) << "writer";
  ::close(Stop[1]);
  for (const pid_t P : ReaderPids) EXPECT_EQ(WaitChild(P, Deadline), 0) << "reader";
  Server.Signal(SIGTERM);
  ASSERT_EQ(Server.Wait(), 0) << ReadFile(Path("err"));

  std::map<int32_t, TBytes> Expected, Got;
  for (int W = 1; W <= Writers; ++W) Expected.merge(ExpectedOf(W, Steps));
  bool Clean = false;
  EXPECT_TRUE(Stored(Got, Clean)) << "an ID stored twice";
  EXPECT_TRUE(Clean);
  EXPECT_EQ(Got.size(), Expected.size());
  size_t Wrong = 0;
  for (const auto& [ID, Memo] : Expected) {
    const auto It = Got.find(ID);
    Wrong += It == Got.end() || It->second != Memo;
  }
  EXPECT_EQ(Wrong, 0u);
}

// A stopped server ends the open transactions of its clients without their rows.
TEST_F(RecordLoadTest, SigtermWithOpenTransactionsKeepsOnlyCommittedRows) {
  StartServer();
  const std::vector<std::string> LoadsOnly{"Loads"}, OtherOnly{"Other"};
  TRemoteClient Committed(Port);
  Committed.D->StartTransaction();
  TBytes Mark, Row;
  ASSERT_TRUE(Committed.BlockAdd(1, MemoOf(1, 1), Mark, Row));
  ASSERT_TRUE(Committed.Append(2, MemoOf(1, 2), Mark));
  Committed.D->Commit(true, true);

  // Two clients, each inside its own transaction on its own table; both left open.
  TRemoteClient A(Port), B(Port, "Other");
  A.D->StartTransaction(&LoadsOnly);
  ASSERT_TRUE(A.BlockAdd(10, MemoOf(2, 10), Mark, Row));
  ASSERT_TRUE(A.Append(11, MemoOf(2, 11), Mark));
  B.D->StartTransaction(&OtherOnly);
  ASSERT_TRUE(B.BlockAdd(20, MemoOf(3, 20), Mark, Row));
  ASSERT_TRUE(B.Append(21, {}, Mark));

  Server.Signal(SIGTERM);
  EXPECT_EQ(Server.Wait(), 0) << ReadFile(Path("err"));
  std::map<int32_t, TBytes> Got;
  bool Clean = false;
  EXPECT_TRUE(Stored(Got, Clean));
  EXPECT_TRUE(Clean);
  std::vector<int32_t> IDs;
  for (const auto& [ID, Memo] : Got) IDs.push_back(ID);
  EXPECT_EQ(IDs, (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(Got[1] == MemoOf(1, 1));
  std::map<int32_t, TBytes> Other;
  EXPECT_TRUE(Stored(Other, Clean, "Other"));
  EXPECT_TRUE(Clean);
  EXPECT_TRUE(Other.empty());
}

// Notes of what a writer did and was told, one line each, written at once: "W id" a write
// about to be sent, "A id" its reply came, "S" the open transaction's commit sent, "C" its
// commit answered.
void Note(int File, const std::string& Line) {
  const std::string L = Line + "\n";
  (void)!::write(File, L.data(), L.size());
}

// Writes until the server goes: odd writers one record at a time, even ones in transactions of
// four records.
int RunKillWriter(uint16_t Port, int Writer, const std::string& Notes) {
  const int File = ::open(Notes.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (File < 0) return 2;
  std::unique_ptr<TRemoteClient> W;
  try {
    W = std::make_unique<TRemoteClient>(Port);
  } catch (...) {
    return 3;
  }
  const bool InTransactions = Writer % 2 == 0;
  const std::vector<std::string> Loads{"Loads"};
  TBytes Mark, Row;
  // The server's end shows as the error of whatever was under way.
  try {
    for (int32_t I = 0;; ++I) {
      const int32_t ID = Writer * 1000000 + I;
      if (InTransactions && I % 4 == 0) W->D->StartTransaction(&Loads);
      Note(File, "W " + std::to_string(ID));
      const bool Done = I % 2 == 0 ? W->BlockAdd(ID, MemoOf(Writer, I), Mark, Row)
                                   : W->Append(ID, MemoOf(Writer, I), Mark);
      if (!Done) return 4;
      Note(File, "A " + std::to_string(ID));
      if (InTransactions && I % 4 == 3) {
        Note(File, "S");
        W->D->Commit(true, true);
        Note(File, "C");
      }
    }
  } catch (...) {
  }
  return 0;
}

// A server killed under writers, some inside transactions: after a restart every answered write
// and every answered commit is there, no row of a transaction whose commit was never sent is.
TEST_F(RecordLoadTest, KilledServerKeepsAnsweredWritesAndNoUncommittedRows) {
  StartServer();
  const int Writers = 4;
  std::vector<pid_t> Pids;
  for (int W = 1; W <= Writers; ++W) {
    const pid_t P = ::fork();
    if (P == 0) ::_exit(RunKillWriter(Port, W, Path("notes" + std::to_string(W))));
    Pids.push_back(P);
  }
  // On a loaded machine the writers may take longer than the pause to connect: the kill waits
  // for a first answered write, so that there is something it must keep.
  const auto Answered = [&] {
    for (int W = 1; W <= Writers; ++W)
      if (ReadFile(Path("notes" + std::to_string(W))).find("\nA ") != std::string::npos)
        return true;
    return false;
  };
  const auto Latest = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!Answered() && std::chrono::steady_clock::now() < Latest)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Server.Kill();
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (const pid_t P : Pids) EXPECT_EQ(WaitChild(P, Deadline), 0);
  // The restarted server opens the same files; its stop closes them again.
  StartServer("err2");
  Server.Signal(SIGTERM);
  ASSERT_EQ(Server.Wait(), 0) << ReadFile(Path("err2"));

  std::set<int32_t> Must, MustNot, Either;
  for (int W = 1; W <= Writers; ++W) {
    std::istringstream In(ReadFile(Path("notes" + std::to_string(W))));
    // A write whose reply did not come may have been done or not; inside a transaction it
    // shares the transaction's fate.
    const bool InTransactions = W % 2 == 0;
    std::vector<int32_t> Open;
    bool Sent = false;
    std::string Line;
    while (std::getline(In, Line)) {
      const int32_t ID = Line.size() > 2 ? std::stoi(Line.substr(2)) : 0;
      if (Line[0] == 'W' && InTransactions) Open.push_back(ID);
      if (Line[0] == 'W' && !InTransactions) Either.insert(ID);
      if (Line[0] == 'A' && !InTransactions) {
        Either.erase(ID);
        Must.insert(ID);
      }
      if (Line == "S") Sent = true;
      if (Line == "C") {
        Must.insert(Open.begin(), Open.end());
        Open.clear();
        Sent = false;
      }
    }
    (Sent ? Either : MustNot).insert(Open.begin(), Open.end());
  }
  EXPECT_FALSE(Must.empty());
  std::map<int32_t, TBytes> Got;
  bool Clean = false;
  EXPECT_TRUE(Stored(Got, Clean));
  EXPECT_TRUE(Clean);
  size_t Missing = 0, Uncommitted = 0, Unknown = 0, WrongMemo = 0;
  for (const int32_t ID : Must) {
    const auto It = Got.find(ID);
    Missing += It == Got.end();
    if (It != Got.end()) WrongMemo += It->second != MemoOf(ID / 1000000, ID % 1000000);
  }
  for (const auto& [ID, Memo] : Got) {
    Uncommitted += MustNot.count(ID);
    Unknown += !Must.count(ID) && !MustNot.count(ID) && !Either.count(ID);
  }
  EXPECT_EQ(Missing, 0u);
  EXPECT_EQ(WrongMemo, 0u);
  EXPECT_EQ(Uncommitted, 0u);
  EXPECT_EQ(Unknown, 0u);
}

}  // namespace
}  // namespace peldan
