// Faults around a real pldsrvr on 127.0.0.1: the server killed and restarted under writers,
// clients killed while holding locks and transactions, a connection cut in the middle of a
// frame, and the main port stopped and started by an administrator during a load. Every wait
// has a deadline; nothing here measures time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/server/AdminClient.h"
#include "engine/server/ClientServer.h"
#include "engine/server/Configuration.h"
#include "engine/server/Frame.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/server/tests/LoopbackHarness.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan {
namespace {

using namespace testing_loopback;
using testing_pldsrvr::ReadFile;
using testing_pldsrvr::WaitChild;
using TBytes = std::vector<uint8_t>;
using TClock = std::chrono::steady_clock;

TBytes MemoOf(int32_t ID, size_t Size = 0) {
  TBytes B(Size ? Size : size_t(ID % 3000));
  for (size_t J = 0; J < B.size(); ++J) B[J] = uint8_t(J * 131 + ID * 7 + (J >> 9));
  return B;
}

// A port the kernel just gave out and took back: the server binds it again at each start, so
// reconnecting clients find the same address.
uint16_t FreePort() {
  const int S = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof(A);
  uint16_t Port = 0;
  if (::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0 &&
      ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &Len) == 0)
    Port = ntohs(A.sin_port);
  ::close(S);
  return Port;
}

// The engine error Call raises with its OS error (0 and 0 when none).
std::pair<uint16_t, uint32_t> ErrorWithOS(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EPELDANEngineError& E) {
    return {E.ErrorCode, E.OSErrorCode};
  }
  return {0, 0};
}

// Child processes killed when the test leaves, whatever way it leaves.
struct TChildren {
  std::vector<pid_t> Pids;
  ~TChildren() {
    for (const pid_t P : Pids) {
      ::kill(P, SIGKILL);
      ::waitpid(P, nullptr, 0);
    }
  }
  // Runs Body in a child whose exit code is Body's result.
  pid_t Fork(const std::function<int()>& Body) {
    const pid_t P = ::fork();
    if (P == 0) ::_exit(Body());
    if (P > 0) Pids.push_back(P);
    return P;
  }
  // Each child's exit code; those still running at the deadline are killed and give -1.
  std::vector<int> Wait(int Ms) {
    const auto Deadline = TClock::now() + std::chrono::milliseconds(Ms);
    std::vector<int> Codes;
    for (const pid_t P : Pids) Codes.push_back(WaitChild(P, Deadline));
    Pids.clear();
    return Codes;
  }
};

// A remote session of "writer" with one cursor per table, as an application holds them.
class TClient {
 public:
  TClient(const TLoopbackHarness& Loop, const std::vector<std::string>& Tables,
          std::function<void(bool&, bool&)> OnReconnect = {}, uint16_t Port = 0) {
    S = std::make_unique<TDataSession>(GetEngine());
    S->SetSessionType(TSessionType::stRemote);
    S->RemoteAddress = "127.0.0.1";
    S->RemotePort = Port ? Port : Loop.MainPort;
    S->RemoteUser = "writer";
    S->RemotePassword = Loop.PasswordOf("writer");
    S->RemoteTimeout = 30;
    S->SetRemoteEncryptionPassword(Loop.EncryptionPassword);
    S->OnRemoteReconnect = std::move(OnReconnect);
    S->Connect();
    S->Login();
    D = dynamic_cast<TDataDirectory*>(S->OpenDataDirectory("main"));
    if (!D) throw std::runtime_error("no folder");
    for (const std::string& T : Tables) {
      TDataCursor* C = TDataCursor::Create(D);
      C->SetTableName(T);
      C->Open();
      Cursors[T] = C;
    }
  }
  ~TClient() {
    try {
      for (auto& [Name, C] : Cursors) TDataCursor::Destroy(C);
      S->Logout();
    } catch (...) {
    }
  }
  TDataCursor& Cursor(const std::string& Table) { return *Cursors.at(Table); }

  TBytes Row(TDataCursor& C, int32_t ID, const std::string& Name) const {
    TBytes R(C.RecordSize, 0);
    C.SetField(1, R.data(), false, false, &ID);
    C.SetField(2, R.data(), false, false, Name.c_str());
    return R;
  }
  void Append(const std::string& Table, int32_t ID, const std::string& Name,
              const TBytes& Memo = {}) {
    TDataCursor& C = Cursor(Table);
    TBytes R = Row(C, ID, Name);
    if (Memo.empty()) return C.AppendRecord(R.data());
    C.OpenBlob(3, R.data(), TDataCursor::BlobWriteMode, false, true);
    try {
      C.PutBlob(3, R.data(), false, 0, uint32_t(Memo.size()), Memo.data());
      C.AppendRecord(R.data());
    } catch (...) {
      // As a cancelled edit does, so that a retried append finds a BLOB slot free.
      try {
        C.FreeBlob(3, R.data());
      } catch (...) {
      }
      throw;
    }
  }
  // To the record with key ID, read with the record lock when Lock.
  bool Stand(const std::string& Table, int32_t ID, bool Lock, TBytes& Current) {
    TDataCursor& C = Cursor(Table);
    TBytes Key = Row(C, ID, "");
    if (!C.Find(false, Key.data(), 0, false, 0, nullptr)) return false;
    Current.assign(C.RecordSize, 0);
    return C.GetCurrentRecord(Current.data(), Lock) == PELDAN_NONE;
  }
  bool Rename(const std::string& Table, int32_t ID, const std::string& Name) {
    TBytes R;
    if (!Stand(Table, ID, true, R)) return false;
    Cursor(Table).SetField(2, R.data(), false, false, Name.c_str());
    Cursor(Table).ModifyRecord(R.data());
    return true;
  }
  // Every key of Table read in blocks of Wanted, in index order.
  std::vector<int32_t> Keys(const std::string& Table, uint32_t Wanted = 7) {
    TDataCursor& C = Cursor(Table);
    std::vector<int32_t> Out;
    TBytes Records(size_t(Wanted) * C.RecordSize), Marks(size_t(Wanted) * C.GetBookmarkSize());
    for (bool First = true;; First = false) {
      uint32_t Count = Wanted;
      const uint16_t Status = First ? C.ReadFirstRecordBlock(Count, Records.data(), Marks.data())
                                    : C.ReadNextRecordBlock(Count, Records.data(), Marks.data());
      for (uint32_t I = 0; I < Count; ++I) {
        int32_t ID = 0;
        bool Null = false;
        C.GetField(1, &Records[size_t(I) * C.RecordSize], Null, &ID);
        Out.push_back(ID);
      }
      if (Status != PELDAN_NONE || Count == 0) return Out;
    }
  }

  std::unique_ptr<TDataSession> S;
  TDataDirectory* D = nullptr;
  std::map<std::string, TDataCursor*> Cursors;
};

// What a table holds, read by a local session once the server is gone: key, name and BLOB.
struct TStoredRow {
  std::string Name;
  TBytes Memo;
};

class ServerFaultTest : public TLoopbackTest {
 protected:
  void SetUp() override {
    TLoopbackTest::SetUp();
    for (const char* T : {"Loads", "Held", "Txn"}) MakeTable(T);
  }
  std::string Main() const { return Loop.DatabaseFolder("main"); }

  // Keys 1 to 5 named "seed1" to "seed5".
  void MakeTable(const std::string& Name) {
    TDataSession S(GetEngine());
    TDataDirectory D(&S, Main(), "main");
    TDataCursor* C = TDataCursor::Create(&D);
    C->SetTableName(Name);
    C->Exclusive = true;
    TTableDefinition T = cursortest::AppTable(
        {cursortest::Def("ID", dtInteger, 0, true), cursortest::Def("NAME", dtString, 20),
         cursortest::Def("MEMO", dtBlob)},
        {1});
    C->CreateTable(T);
    C->Exclusive = false;
    C->Open();
    for (int32_t ID = 1; ID <= 5; ++ID) {
      TBytes R(C->RecordSize, 0);
      const std::string N = "seed" + std::to_string(ID);
      C->SetField(1, R.data(), false, false, &ID);
      C->SetField(2, R.data(), false, false, N.c_str());
      C->AppendRecord(R.data());
    }
    TDataCursor::Destroy(C);
  }

  // The rows of Table by key, after a check of table and indexes; false when a key occurs twice.
  bool Stored(const std::string& Table, std::map<int32_t, TStoredRow>& Out, bool& Clean) {
    TDataSession S(GetEngine());
    TDataDirectory D(&S, Main(), "main");
    Clean = testing_pldsrvr::TableVerifies(D, Table);
    TDataCursor* C = TDataCursor::Create(&D);
    C->SetTableName(Table);
    C->Open();
    bool Unique = true;
    TBytes R(C->GetRecordSize() + 8u);
    C->SetToBegin();
    while (C->GetNextRecord(R.data()) == PELDAN_NONE) {
      int32_t ID = 0;
      char Name[32] = {};
      bool IsNull = false;
      C->GetField(1, R.data(), IsNull, &ID);
      C->GetField(2, R.data(), IsNull, Name);
      TStoredRow Row{Name, {}};
      C->GetField(3, R.data(), IsNull);
      if (!IsNull) {
        Row.Memo.resize(C->OpenBlob(3, R.data(), TDataCursor::BlobReadMode));
        C->GetBlob(3, R.data(), false, 0, uint32_t(Row.Memo.size()), Row.Memo.data());
        C->FreeBlob(3, R.data());
      }
      Unique &= Out.emplace(ID, std::move(Row)).second;
    }
    TDataCursor::Destroy(C);
    return Unique;
  }
};

// ---- clients killed while holding locks and transactions ------------------------------------

// What each killed client holds: record locks, a table lock, or an open transaction with
// appends and a change.
enum THold { HoldRecords, HoldTable, HoldTransaction, HoldTransactionOnLocked };

int RunHolder(const TLoopbackHarness& Loop, int Hold, int Ready) {
  // The parent hears of a failure at once instead of waiting for the hold.
  struct TFailed {
    int Pipe;
    bool Held = false;
    ~TFailed() {
      if (!Held) (void)!::write(Pipe, "f", 1);
    }
  } Failed{Ready};
  try {
    TClient C(Loop, {"Loads", "Held", "Txn"});
    TBytes R;
    const std::vector<std::string> Txn{"Txn"}, Loads{"Loads"};
    switch (Hold) {
      case HoldRecords:
        if (!C.Stand("Loads", 1, true, R) || !C.Stand("Loads", 2, true, R)) return 3;
        break;
      case HoldTable:
        C.Cursor("Held").LockTable();
        break;
      case HoldTransaction:
        C.D->StartTransaction(&Txn);
        for (int32_t ID = 100; ID < 105; ++ID) C.Append("Txn", ID, "killed", MemoOf(ID));
        if (!C.Rename("Txn", 1, "killed")) return 4;
        break;
      case HoldTransactionOnLocked:
        C.D->StartTransaction(&Loads);
        C.Append("Loads", 200, "killed");
        if (!C.Rename("Loads", 3, "killed")) return 5;
        break;
    }
    Failed.Held = true;
    (void)!::write(Ready, "r", 1);
    // Held until the parent kills this process.
    for (;;) ::pause();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "holder %d: %s\n", Hold, E.what());
    return 2;
  }
}

TEST_F(ServerFaultTest, KilledClientsKeepTheirLocksUntilTheSweepThenLoseTheirTransactions) {
  ASSERT_TRUE(Loop.Start());
  int Ready[2];
  ASSERT_EQ(::pipe(Ready), 0);
  // One at a time, so that each takes its hold before the next one starts.
  TChildren Holders;
  for (int Hold = HoldRecords; Hold <= HoldTransactionOnLocked; ++Hold) {
    Holders.Fork([&, Hold] {
      ::close(Ready[0]);
      return RunHolder(Loop, Hold, Ready[1]);
    });
    char B = 0;
    pollfd F{Ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&F, 1, 10000), 1) << "holder " << Hold << " did not take its hold";
    ASSERT_EQ(::read(Ready[0], &B, 1), 1);
    ASSERT_EQ(B, 'r') << "holder " << Hold << " failed";
  }
  ::close(Ready[1]);
  ::close(Ready[0]);

  TClient Other(Loop, {"Loads", "Held", "Txn"});
  Other.S->SetLockRetryCount(1);
  Other.S->SetLockWaitTime(20);
  // Each probe takes what one of the killed clients holds and lets go of it again; a table
  // lock refused has its own code.
  struct TProbe {
    const char* Name;
    std::function<void()> Take;
    uint16_t Refused;
  };
  const std::vector<TProbe> Probes = {
      {"record 1", [&] { Other.Rename("Loads", 1, "after1"); }, PELDAN_RECLOCKFAILED},
      {"record 2", [&] { Other.Rename("Loads", 2, "after2"); }, PELDAN_RECLOCKFAILED},
      {"record of the locked table", [&] { Other.Rename("Held", 1, "after1"); },
       PELDAN_RECLOCKFAILED},
      {"locked table",
       [&] {
         Other.Cursor("Held").LockTable();
         Other.Cursor("Held").UnlockTable();
       },
       PELDAN_LOCKED},
      {"record changed in a transaction", [&] { Other.Rename("Txn", 1, "after1"); },
       PELDAN_RECLOCKFAILED},
      {"locked record changed in a transaction", [&] { Other.Rename("Loads", 3, "after3"); },
       PELDAN_RECLOCKFAILED},
  };
  std::vector<uint16_t> Refused, Free(Probes.size(), 0), Last;
  for (const TProbe& P : Probes) Refused.push_back(P.Refused);
  std::set<std::vector<uint16_t>> Seen;
  auto Codes = [&] {
    Last.clear();
    for (const TProbe& P : Probes) Last.push_back(uint16_t(ErrorOf(P.Take)));
    Seen.insert(Last);
    return Last;
  };
  EXPECT_EQ(Codes(), Refused) << "before the kill";
  for (const pid_t P : Holders.Pids) ::kill(P, SIGKILL);
  Holders.Wait(5000);
  // A dead session keeps what it held so that its client could come back; the sweep frees it.
  EXPECT_EQ(Codes(), Refused) << "right after the kill";
  EXPECT_TRUE(WaitUntil([&] { return Codes() == Free; }, 12000)) << ::testing::PrintToString(Last);
  // No other error on the way: a probe is refused or gets what it asked for.
  for (const std::vector<uint16_t>& Codes : Seen)
    for (size_t I = 0; I < Codes.size(); ++I)
      EXPECT_TRUE(Codes[I] == 0 || Codes[I] == Refused[I]) << Probes[I].Name << ": " << Codes[I];
  // And carries on writing.
  Other.Append("Txn", 100, "other");
  Other.Append("Loads", 200, "other");
  EXPECT_EQ(Loop.Admin()->GetSessionCount(), 1u);
  Other.S->Logout();
  ASSERT_EQ(Loop.Stop(), 0) << Loop.Stderr();

  std::map<int32_t, TStoredRow> Txn, Loads;
  bool Clean = false;
  EXPECT_TRUE(Stored("Txn", Txn, Clean));
  EXPECT_TRUE(Clean);
  EXPECT_TRUE(Stored("Loads", Loads, Clean));
  EXPECT_TRUE(Clean);
  std::vector<std::string> TxnRows, LoadRows;
  for (const auto& [ID, Row] : Txn) TxnRows.push_back(std::to_string(ID) + Row.Name);
  for (const auto& [ID, Row] : Loads) LoadRows.push_back(std::to_string(ID) + Row.Name);
  EXPECT_EQ(TxnRows, (std::vector<std::string>{"1after1", "2seed2", "3seed3", "4seed4", "5seed5",
                                               "100other"}));
  std::map<int32_t, TStoredRow> Held;
  EXPECT_TRUE(Stored("Held", Held, Clean));
  EXPECT_TRUE(Clean);
  EXPECT_EQ(Held[1].Name, "after1");
  EXPECT_EQ(LoadRows, (std::vector<std::string>{"1after1", "2after2", "3after3", "4seed4", "5seed5",
                                                "200other"}));
}

// ---- the server killed under writers and started again -------------------------------------

// Writes until the server goes, reporting "W id" before a write, "A id" when its reply came,
// "S" before a commit and "C" when it was answered; odd writers one record at a time, even ones
// in transactions of four. Then "E code os" for the error that ended the writes and, once the
// server is back, "R code os" for the next request. Odd writers decline to reconnect until
// then.
int RunKillWriter(const TLoopbackHarness& Loop, int Writer, TClientReport& Report) {
  const std::string Back = Loop.Path("restarted");
  auto Decline = [&Back](bool& Continue, bool&) { Continue = std::filesystem::exists(Back); };
  TClient W(Loop, {"Loads"}, Writer % 2 ? std::function<void(bool&, bool&)>(Decline) : nullptr);
  const bool InTransactions = Writer % 2 == 0;
  const std::vector<std::string> Loads{"Loads"};
  const auto [Code, OS] = ErrorWithOS([&] {
    for (int32_t I = 0;; ++I) {
      const int32_t ID = (Writer + 1) * 100000 + I;
      if (InTransactions && I % 4 == 0) W.D->StartTransaction(&Loads);
      Report.Line("W " + std::to_string(ID));
      W.Append("Loads", ID, "k", MemoOf(ID));
      Report.Line("A " + std::to_string(ID));
      if (InTransactions && I % 4 == 3) {
        Report.Line("S");
        W.D->Commit(true, true);
        Report.Line("C");
      }
    }
  });
  Report.Line("E " + std::to_string(Code) + " " + std::to_string(OS));
  if (!WaitUntil([&] { return std::filesystem::exists(Back); }, 30000)) return 3;
  const auto [After, AfterOS] = ErrorWithOS([&] { W.Append("Loads", 1, "late"); });
  Report.Line("R " + std::to_string(After) + " " + std::to_string(AfterOS));
  return 0;
}

TEST_F(ServerFaultTest, SigtermEndsALockWaitAndRollsBackTheOpenTransaction) {
  // No sweep: the holder's session is not taken away, nor its lock with it, before the stop.
  Loop.DeadSessionSweepPeriod = 0;
  std::filesystem::remove(Loop.ConfigFile());
  Loop.WriteFiles();
  ASSERT_TRUE(Loop.Start());
  // Neither client reconnects to a server that is going.
  const auto Decline = [](bool& Continue, bool&) { Continue = false; };
  // Transactions of the whole folder: the waiter waits for the folder's transaction lock.
  TClient Holder(Loop, {"Txn"}, Decline);
  Holder.D->StartTransaction();
  Holder.Append("Txn", 100, "uncommitted");
  std::atomic<int> WaiterError{-1};
  std::thread Waiter([&] {
    try {
      TClient W(Loop, {}, Decline);
      W.D->StartTransaction();
      WaiterError = 0;
    } catch (const EPELDANEngineError& E) {
      WaiterError = E.ErrorCode;
    } catch (...) {
      WaiterError = 1;
    }
  });
  // By then the waiter's request waits on the server for the holder's transaction.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(WaiterError.load(), -1);

  const auto Asked = TClock::now();
  EXPECT_EQ(Loop.Stop(20000), 0) << Loop.Stderr();
  EXPECT_LT(TClock::now() - Asked, std::chrono::seconds(10));
  Waiter.join();
  EXPECT_EQ(WaiterError.load(), PELDAN_REMOTECOMMLOST);
  std::map<int32_t, TStoredRow> Rows;
  bool Clean = false;
  EXPECT_TRUE(Stored("Txn", Rows, Clean));
  EXPECT_TRUE(Clean);
  EXPECT_EQ(Rows.size(), 5u);
  EXPECT_EQ(Rows.count(100), 0u);
}

TEST_F(ServerFaultTest, ALockWaitEndsWhenNoMoreComesFromItsClient) {
  using testing_server::TTestClient;
  using testing_server::U32;
  using testing_server::U8;
  ASSERT_TRUE(Loop.Start());
  uint32_t Token = 40;
  const auto LoggedIn = [&](const std::string& Identity, uint32_t& Db) {
    auto C = std::make_unique<TTestClient>(GetEngine(), Loop.EncryptionPassword);
    EXPECT_TRUE(C->Connect(Loop.MainPort));
    EXPECT_EQ(C->ConnectParams(false, 43000, Identity, ++Token), 0);
    EXPECT_EQ(C->Login("writer", Loop.PasswordOf("writer")), 0);
    EXPECT_EQ(C->Exchange(REQUEST_OPENDATADIR, {testing_server::Text("main"), U8(0)}), 0);
    Db = C->Frame().ReadU32();
    return C;
  };
  // A transaction of the whole folder, which the others' wait for.
  uint32_t HolderDb = 0;
  auto Holder = LoggedIn("holder", HolderDb);
  ASSERT_EQ(Holder->Exchange(REQUEST_STARTTRANS, {U32(HolderDb), U32(0)}), 0);

  struct TCase {
    const char* Name;
    bool StillReads;
  };
  for (const TCase& Case :
       {TCase{"gone", false}, TCase{"sending side shut, still reading", true}}) {
    SCOPED_TRACE(Case.Name);
    uint32_t Db = 0;
    auto Waiter = LoggedIn(Case.Name, Db);
    ASSERT_TRUE(Waiter->Send(REQUEST_STARTTRANS, {U32(Db), U32(0)}));
    ASSERT_EQ(Waiter->ReceiveReply(1000), -1);  // waiting for the holder
    const int Descriptors = Loop.ServerDescriptors();
    const auto Left = TClock::now();
    if (Case.StillReads) {
      ::shutdown(Waiter->Peer().Connection().Handle(), SHUT_WR);
      // The server cannot tell this from a client that has gone: the wait ends and the answer
      // says so, instead of coming some 100 seconds later.
      EXPECT_EQ(Waiter->ReceiveReply(10000), PELDAN_TRANSLOCK);
    } else {
      Waiter->Peer().Close();
      // Its worker gives up the wait and closes the connection, instead of trying on for some
      // 100 seconds and then taking the lock for nobody.
      const auto Deadline = TClock::now() + std::chrono::seconds(10);
      while (Loop.ServerDescriptors() >= Descriptors && TClock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_LT(Loop.ServerDescriptors(), Descriptors);
    }
    EXPECT_LT(TClock::now() - Left, std::chrono::seconds(5));
  }
  // The holder's transaction went on undisturbed, and the next one starts at once.
  EXPECT_EQ(Holder->Exchange(REQUEST_COMMITTRANS, {U32(HolderDb), U8(1), U8(0)}), 0);
  uint32_t NextDb = 0;
  auto Next = LoggedIn("next", NextDb);
  EXPECT_EQ(Next->Exchange(REQUEST_STARTTRANS, {U32(NextDb), U32(0)}, 10000), 0);
}

TEST_F(ServerFaultTest, KilledServerKeepsAnsweredWritesAndRefusesTheOldSessions) {
  ASSERT_TRUE(Loop.Start());
  const int Writers = 4;
  Loop.StartClients(Writers, [&](int I, TClientReport& R) { return RunKillWriter(Loop, I, R); });
  // Killed once every writer has had some answers.
  auto Lines = [&](int I) { return ReadFile(Loop.ReportFile(I)); };
  auto AllHave = [&](const std::string& Text) {
    for (int I = 0; I < Writers; ++I)
      if (Lines(I).find(Text) == std::string::npos) return false;
    return true;
  };
  auto Answered = [&](int I) {
    const std::string L = Lines(I);
    size_t N = 0;
    for (size_t At = L.find("\nA "); At != std::string::npos; At = L.find("\nA ", At + 1)) ++N;
    return N;
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (int I = 0; I < Writers; ++I)
          if (Answered(I) < 12) return false;
        return true;
      },
      15000));
  Loop.Process().Signal(SIGKILL);
  EXPECT_EQ(Loop.WaitExit(), 128 + SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return AllHave("\nE "); }, 15000));
  ASSERT_TRUE(Loop.Restart("err2", true)) << Loop.Stderr();
  testing_pldsrvr::WriteFile(Loop.Path("restarted"), "");
  const std::vector<TClientResult> Results = Loop.WaitClients(std::chrono::seconds(30));
  ASSERT_EQ(Loop.Stop(), 0) << Loop.Stderr();

  std::set<int32_t> Must, MustNot, Either;
  for (const TClientResult& R : Results) {
    std::string Tail;
    for (size_t I = R.Lines.size() > 6 ? R.Lines.size() - 6 : 0; I < R.Lines.size(); ++I)
      Tail += R.Lines[I] + "; ";
    SCOPED_TRACE("writer " + std::to_string(R.Index) + ": " + Tail);
    EXPECT_EQ(R.ExitCode, 0);
    const bool InTransactions = R.Index % 2 == 0;
    std::vector<int32_t> Open;
    bool Sent = false;
    std::string Ended, Refused;
    for (const std::string& Line : R.Lines) {
      const int32_t ID = Line.size() > 2 && std::isdigit(Line[2]) ? std::stoi(Line.substr(2)) : 0;
      if (Line[0] == 'W') (InTransactions ? Open.push_back(ID) : (void)Either.insert(ID));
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
      if (Line[0] == 'E') Ended = Line;
      if (Line[0] == 'R') Refused = Line;
    }
    // A commit whose answer did not come may or may not have been made, whole.
    (Sent ? Either : MustNot).insert(Open.begin(), Open.end());
    // A client that may not reconnect hears of the lost connection. One that tries finds no
    // server, or reaches the dying server's listener before the kernel closed it and loses
    // that connection too (reset while it connects, under load). Once the server is back its
    // old session is unknown there.
    const std::set<std::string> Ends =
        R.Index % 2 ? std::set<std::string>{"E 11276 0"}
                    : std::set<std::string>{"E 11276 0", "E 11280 " + std::to_string(ECONNREFUSED),
                                            "E 11280 " + std::to_string(ECONNRESET)};
    EXPECT_TRUE(Ends.count(Ended)) << Ended;
    EXPECT_EQ(Refused, "R " + std::to_string(PELDAN_REMOTECONNECT) + " 0");
  }
  EXPECT_GE(Must.size(), 40u);
  std::map<int32_t, TStoredRow> Got;
  bool Clean = false;
  for (const char* Other : {"Held", "Txn"}) {
    std::map<int32_t, TStoredRow> Rows;
    EXPECT_TRUE(Stored(Other, Rows, Clean));
    EXPECT_TRUE(Clean) << Other;
  }
  EXPECT_TRUE(Stored("Loads", Got, Clean)) << "a key stored twice";
  EXPECT_TRUE(Clean);
  size_t Missing = 0, WrongMemo = 0, Uncommitted = 0, Unknown = 0;
  for (const int32_t ID : Must) {
    const auto It = Got.find(ID);
    Missing += It == Got.end();
    if (It != Got.end()) WrongMemo += It->second.Memo != MemoOf(ID);
  }
  for (const auto& [ID, Row] : Got) {
    if (ID <= 5) continue;
    Uncommitted += MustNot.count(ID);
    Unknown += !Must.count(ID) && !MustNot.count(ID) && !Either.count(ID);
  }
  EXPECT_EQ(Missing, 0u);
  EXPECT_EQ(WrongMemo, 0u);
  EXPECT_EQ(Uncommitted, 0u);
  EXPECT_EQ(Unknown, 0u);
}

// ---- the main port stopped and started by an administrator during a load --------------------

// Appends keys of its own until the file Finish exists and at least Steps are in, each retried
// until it is in (a key already there after a lost answer counts as in), and every tenth step
// reads another table in blocks. Reports "A id" per key in, "X code step" per error.
int RunRetryingWriter(const TLoopbackHarness& Loop, uint16_t Port, int Writer, int Steps,
                      TClientReport& Report) {
  const std::string Finish = Loop.Path("finish");
  TClient W(Loop, {"Loads", "Held"}, nullptr, Port);
  const auto Deadline = TClock::now() + std::chrono::seconds(30);
  auto Retried = [&](const std::function<void()>& Call, bool AppendCall) {
    for (;;) {
      const int Code = ErrorOf(Call);
      if (Code == 0 || (AppendCall && Code == PELDAN_KEYVIOL)) return true;
      Report.Line("X " + std::to_string(Code) + (AppendCall ? " append" : " read"));
      if (TClock::now() > Deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  for (int I = 0; I < Steps || !std::filesystem::exists(Finish); ++I) {
    if (I == 5000) return 6;
    const int32_t ID = (Writer + 1) * 100000 + I;
    if (!Retried([&] { W.Append("Loads", ID, "s", MemoOf(ID)); }, true)) return 3;
    Report.Line("A " + std::to_string(ID));
    if (I % 10 == 9) {
      // A table nobody writes, read two records at a time through the cursor the server kept.
      std::vector<int32_t> Keys;
      if (!Retried([&] { Keys = W.Keys("Held", 2); }, false)) return 4;
      if (Keys != std::vector<int32_t>{1, 2, 3, 4, 5}) {
        Report.Line("read " + ::testing::PrintToString(Keys));
        return 5;
      }
    }
  }
  return 0;
}

TEST_F(ServerFaultTest, StopAndStartOfTheMainPortLetEveryClientReconnectAndFinish) {
  const uint16_t Port = FreePort();
  ASSERT_NE(Port, 0);
  // A stopped port is bound again by its number: the clients must find it where it was.
  Loop.WriteSettings(Port, 0);
  ASSERT_TRUE(Loop.Start());
  ASSERT_EQ(Loop.MainPort, Port);
  const int Writers = 4, Steps = 40;
  Loop.StartClients(
      Writers, [&](int I, TClientReport& R) { return RunRetryingWriter(Loop, Port, I, Steps, R); });
  auto Count = [&](int I, const std::string& Prefix) {
    std::istringstream In(ReadFile(Loop.ReportFile(I)));
    int N = 0;
    for (std::string L; std::getline(In, L);) N += L.rfind(Prefix, 0) == 0;
    return N;
  };
  auto Every = [&](const std::string& Prefix, int AtLeast) {
    for (int I = 0; I < Writers; ++I)
      if (Count(I, Prefix) < AtLeast) return false;
    return true;
  };
  EXPECT_TRUE(WaitUntil([&] { return Every("A ", 10); }, 15000));
  auto Admin = Loop.Admin();
  Admin->StopServer();
  // Each client runs into the stopped port before it comes back, within the dead sessions'
  // expiry.
  EXPECT_TRUE(WaitUntil([&] { return Every("X ", 1); }, 1500));
  Admin->StartServer();
  EXPECT_EQ(Admin->GetMainPort(), Port);
  testing_pldsrvr::WriteFile(Loop.Path("finish"), "");
  const std::vector<TClientResult> Results = Loop.WaitClients(std::chrono::seconds(40));
  EXPECT_EQ(Admin->GetSessionCount(), 0u);
  Admin.reset();
  ASSERT_EQ(Loop.Stop(), 0) << Loop.Stderr();

  std::set<int32_t> Expected;
  for (const TClientResult& R : Results) {
    for (const std::string& L : R.Lines)
      if (L[0] == 'A') Expected.insert(std::stoi(L.substr(2)));
    EXPECT_EQ(R.ExitCode, 0) << "writer " << R.Index << ": "
                             << (R.Lines.empty() ? std::string() : R.Lines.back());
    std::set<std::string> Errors;
    for (const std::string& L : R.Lines)
      if (L[0] == 'X') Errors.insert(L);
    // The stopped port refuses connections; a reply lost on the way shows as the lost link.
    // Nothing else: a retried append never sends BLOBs left over from the attempt that was cut.
    for (const std::string& E : Errors)
      EXPECT_TRUE(E.rfind("X 11280 ", 0) == 0 || E.rfind("X 11276 ", 0) == 0)
          << "writer " << R.Index << ": " << E;
  }
  std::map<int32_t, TStoredRow> Got;
  bool Clean = false;
  EXPECT_TRUE(Stored("Loads", Got, Clean)) << "a key stored twice";
  EXPECT_TRUE(Clean);
  std::set<int32_t> Keys;
  size_t WrongMemo = 0;
  for (const auto& [ID, Row] : Got)
    if (ID > 5) {
      Keys.insert(ID);
      WrongMemo += Row.Memo != MemoOf(ID);
    }
  EXPECT_EQ(Keys, Expected);
  EXPECT_EQ(WrongMemo, 0u);
}

// ---- a connection cut in the middle of a frame ------------------------------------------------

// A relay on 127.0.0.1 between clients and the server that cuts one connection in the middle
// of a frame when asked: after some bytes of the next request with a given code, or after some
// bytes of the reply to it. Frames are read plain, so only for connections without the cipher.
class TCuttingRelay {
 public:
  explicit TCuttingRelay(uint16_t Target) : FTarget(Target) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof(A);
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0 &&
        ::listen(FListen, 16) == 0 &&
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &Len) == 0)
      FPort = ntohs(A.sin_port);
    FAccept = std::thread([this] { AcceptLoop(); });
  }
  ~TCuttingRelay() {
    FStop = true;
    ::shutdown(FListen, SHUT_RDWR);
    FAccept.join();
    for (std::thread& T : FPumps) T.join();
    ::close(FListen);
  }
  uint16_t Port() const { return FPort; }
  // The next request with Code is cut after Bytes of it (InRequest) or of its reply.
  void Arm(uint16_t Code, bool InRequest, uint32_t Bytes) {
    std::lock_guard Guard(FLock);
    FPlan = {Code, InRequest, Bytes, true};
  }
  int Cuts() const { return FCuts.load(); }

 private:
  struct TPlan {
    uint16_t Code = 0;
    bool InRequest = false;
    uint32_t Bytes = 0;
    bool Armed = false;
  };
  // Where a stream stands in its frames; Cut is the offset in the current frame to cut at.
  struct TStream {
    uint8_t Header[FrameHeaderSize] = {};
    uint32_t Offset = 0, Length = 0;
    int64_t CutAt = -1;
  };

  void AcceptLoop() {
    while (!FStop) {
      const int Client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (Client < 0) {
        if (FStop) return;
        continue;
      }
      const int Server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      A.sin_port = htons(FTarget);
      if (::connect(Server, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) {
        ::close(Server);
        ::close(Client);
        continue;
      }
      FPumps.emplace_back([this, Client, Server] { Pump(Client, Server); });
    }
  }

  // How many bytes of Data go on before the cut (all of them when no cut falls inside); sets
  // Cut when one does. A request frame that matches the plan arms the cut of its reply.
  size_t Scan(TStream& S, const uint8_t* Data, size_t Size, bool Request, TStream& Reply,
              bool& Cut) {
    for (size_t I = 0; I < Size; ++I) {
      if (S.CutAt >= 0 && S.Offset >= uint64_t(S.CutAt) && S.Length) {
        Cut = true;
        return I;
      }
      if (S.Offset < FrameHeaderSize) S.Header[S.Offset] = Data[I];
      ++S.Offset;
      if (S.Offset == FrameHeaderSize) {
        std::memcpy(&S.Length, S.Header + offsetof(TFrameHeader, TotalLength), 4);
        uint16_t Code = 0;
        std::memcpy(&Code, S.Header + offsetof(TFrameHeader, Code), 2);
        if (Request) {
          std::lock_guard Guard(FLock);
          if (FPlan.Armed && FPlan.Code == Code) {
            FPlan.Armed = false;
            if (FPlan.InRequest)
              S.CutAt = FPlan.Bytes;
            else
              Reply.CutAt = FPlan.Bytes;
          }
        }
      }
      if (S.Length && S.Offset == S.Length) {
        S.Offset = 0;
        S.Length = 0;
        if (S.CutAt >= 0 && !Request) continue;  // the cut waits for the reply's own frame
        S.CutAt = -1;
      }
    }
    return Size;
  }

  void Pump(int Client, int Server) {
    TStream Up, Down;
    std::vector<uint8_t> Buffer(65536);
    bool Cut = false;
    while (!FStop && !Cut) {
      pollfd F[2] = {{Client, POLLIN, 0}, {Server, POLLIN, 0}};
      if (::poll(F, 2, 100) <= 0) continue;
      bool Closed = false;
      for (int Side = 0; Side < 2 && !Cut && !Closed; ++Side) {
        if (!(F[Side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int From = Side == 0 ? Client : Server, To = Side == 0 ? Server : Client;
        const ssize_t N = ::read(From, Buffer.data(), Buffer.size());
        if (N <= 0) {
          Closed = true;
          break;
        }
        const size_t Pass = Side == 0 ? Scan(Up, Buffer.data(), size_t(N), true, Down, Cut)
                                      : Scan(Down, Buffer.data(), size_t(N), false, Up, Cut);
        for (size_t Done = 0; Done < Pass;) {
          const ssize_t W = ::send(To, Buffer.data() + Done, Pass - Done, MSG_NOSIGNAL);
          if (W <= 0) {
            Closed = true;
            break;
          }
          Done += size_t(W);
        }
      }
      if (Closed) break;
    }
    if (Cut) ++FCuts;
    ::shutdown(Client, SHUT_RDWR);
    ::shutdown(Server, SHUT_RDWR);
    ::close(Client);
    ::close(Server);
  }

  uint16_t FTarget;
  uint16_t FPort = 0;
  int FListen = -1;
  std::atomic<bool> FStop{false};
  std::atomic<int> FCuts{0};
  std::mutex FLock;
  TPlan FPlan;
  std::thread FAccept;
  std::vector<std::thread> FPumps;
};

TEST_F(ServerFaultTest, ConnectionCutMidFrameReconnectsKeepsCursorsAndAppliesNothingTwice) {
  ASSERT_TRUE(Loop.Start());
  TCuttingRelay Relay(Loop.MainPort);
  ASSERT_NE(Relay.Port(), 0);
  TClient C(Loop, {"Loads"}, nullptr, Relay.Port());
  // Some records to read in blocks.
  for (int32_t ID = 10; ID < 30; ++ID) C.Append("Loads", ID, "r", MemoOf(ID));
  std::vector<int32_t> All{1, 2, 3, 4, 5};
  for (int32_t ID = 10; ID < 30; ++ID) All.push_back(ID);
  ASSERT_EQ(C.Keys("Loads", 4), All);

  // A request cut before it was all sent never reached the server: it goes again, once.
  const TBytes Big = MemoOf(40, 8u << 20);
  Relay.Arm(REQUEST_APPENDRECORD, true, 256u << 10);
  EXPECT_EQ(ErrorOf([&] { C.Append("Loads", 40, "big", Big); }), 0);
  EXPECT_EQ(Relay.Cuts(), 1);
  All.push_back(40);

  // A write whose reply was cut may have been made: the client hears of the loss instead of
  // sending it again, and finds it made once.
  Relay.Arm(REQUEST_APPENDRECORD, false, 12);
  EXPECT_EQ(ErrorOf([&] { C.Append("Loads", 41, "cut"); }), PELDAN_REMOTECOMMLOST);
  EXPECT_EQ(Relay.Cuts(), 2);
  All.push_back(41);
  TBytes Row;
  EXPECT_TRUE(C.Stand("Loads", 41, false, Row));
  EXPECT_EQ(ErrorOf([&] { C.Append("Loads", 41, "again"); }), PELDAN_KEYVIOL);

  // A read that stands where the cursor does is asked again on the new connection. One that
  // steps on from the server's cursor is not (the server may have stepped already): the client
  // hears of the loss and starts its read again.
  const int Cut = Relay.Cuts();
  Relay.Arm(REQUEST_READFIRSTRECORDBLOCK, false, 40);
  EXPECT_EQ(C.Keys("Loads", 4), All);
  Relay.Arm(REQUEST_READNEXTRECORDBLOCK, false, 40);
  EXPECT_EQ(ErrorOf([&] { C.Keys("Loads", 4); }), PELDAN_REMOTECOMMLOST);
  EXPECT_EQ(C.Keys("Loads", 4), All);
  TDataCursor& L = C.Cursor("Loads");
  TBytes R(L.RecordSize);
  auto Step = [&] {
    int32_t ID = 0;
    bool Null = false;
    if (L.GetNextRecord(R.data()) != PELDAN_NONE) return 0;
    L.GetField(1, R.data(), Null, &ID);
    return int(ID);
  };
  L.SetToBegin();
  Relay.Arm(REQUEST_GETNEXTRECORD, false, 40);
  EXPECT_EQ(ErrorOf([&] { Step(); }), PELDAN_REMOTECOMMLOST);
  L.SetToBegin();
  std::vector<int32_t> Stepped;
  for (int ID = Step(); ID; ID = Step()) Stepped.push_back(ID);
  EXPECT_EQ(Stepped, All);
  EXPECT_EQ(Relay.Cuts(), Cut + 3);

  C.Append("Loads", 42, "after");
  All.push_back(42);
  C.S->Logout();
  ASSERT_EQ(Loop.Stop(), 0) << Loop.Stderr();
  std::map<int32_t, TStoredRow> Got;
  bool Clean = false;
  EXPECT_TRUE(Stored("Loads", Got, Clean)) << "a key stored twice";
  EXPECT_TRUE(Clean);
  std::vector<int32_t> Keys;
  for (const auto& [ID, Stored] : Got) Keys.push_back(ID);
  EXPECT_EQ(Keys, All);
  EXPECT_TRUE(Got[40].Memo == Big);
  EXPECT_EQ(Got[41].Name, "cut");
}

// A server cursor reading blocks in key order keeps its place while other clients append in
// the leaves it stands in: no key twice, no step back.
TEST_F(ServerFaultTest, BlockReadsInKeyOrderDuringOtherClientsAppendsSeeEachKeyOnce) {
  ASSERT_TRUE(Loop.Start());
  const std::string Stop = Loop.Path("stop");
  Loop.StartClients(3, [&](int I, TClientReport&) {
    TClient W(Loop, {"Loads"});
    for (int32_t J = 0; J < 20000 && !std::filesystem::exists(Stop); ++J)
      W.Append("Loads", (I + 1) * 100000 + J, "w");
    return 0;
  });
  TClient Reader(Loop, {"Loads"});
  int Bad = 0;
  std::string First;
  for (int Round = 0; Round < 30; ++Round) {
    const std::vector<int32_t> Keys = Reader.Keys("Loads", 7);
    for (size_t K = 1; K < Keys.size(); ++K)
      if (Keys[K - 1] >= Keys[K]) {
        if (!Bad++) First = std::to_string(Keys[K - 1]) + " before " + std::to_string(Keys[K]);
        break;
      }
  }
  testing_pldsrvr::WriteFile(Stop, "");
  for (const TClientResult& R : Loop.WaitClients(std::chrono::seconds(30)))
    EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(Bad, 0) << First;
}

}  // namespace
}  // namespace peldan
