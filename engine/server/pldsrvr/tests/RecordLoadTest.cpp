// Record writes of many client processes against a real pldsrvr on 127.0.0.1: single and block
// appends, changes and deletes with BLOBs while readers read blocks, and what a stopped or
// killed server leaves of open transactions. The clients speak raw frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/server/ClientServer.h"
#include "engine/server/Configuration.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace peldan {
namespace {

using namespace testing_pldsrvr;
using namespace testing_server;
using testing_files::TTempFolder;

using TBytes = std::vector<uint8_t>;
using TParams = std::vector<TBytes>;

int EnvOr(const char* Name, int Default) {
  const char* V = std::getenv(Name);
  return V && *V ? std::atoi(V) : Default;
}

TParams Plus(TParams A, const TParams& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Where the fields of Loads lie in a record; read once before the clients are forked.
struct TLayout {
  uint32_t RecordSize = 0;
  uint16_t Id = 0, Name = 0, Check = 0, Memo = 0;
  uint16_t NameSize = 0;
};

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

// One client's session on Loads, speaking raw frames.
class TLoadClient {
 public:
  TLoadClient(const TLayout& L, uint16_t Port, int Number, const std::string& Table = "Loads")
      : L(L), C(GetEngine(), "quartzbloom") {
    Ok = C.Connect(Port) &&
         C.ConnectParams(false, 43000, "load" + std::to_string(Number), 7000u + uint32_t(Number)) ==
             0 &&
         C.Login("alice", "secret") == 0 &&
         C.Exchange(REQUEST_OPENDATADIR, {Text("Cases"), U8(0)}) == 0;
    if (!Ok) return;
    Db = C.Frame().ReadU32();
    Ok = C.Exchange(REQUEST_CREATECURSOR, {U32(Db)}) == 0;
    if (!Ok) return;
    Cur = C.Frame().ReadU32();
    Ok = C.Exchange(REQUEST_OPENCURSOR, {U32(Cur), Text(Table), U8(0), U8(0)}) == 0 &&
         C.Exchange(REQUEST_SETTOBEGIN, {U32(Cur)}) == 0;
    if (Ok) ReadState();
  }

  TBytes Record(int32_t ID, bool Updated) const {
    TBytes R(L.RecordSize, 0);
    R[L.Id] = 1;
    std::memcpy(&R[L.Id + 1], &ID, 4);
    const std::string N = NameOf(ID, Updated);
    R[L.Name] = 1;
    std::memcpy(&R[L.Name + 1], N.data(), N.size());
    const int32_t K = CheckOf(ID);
    R[L.Check] = 1;
    std::memcpy(&R[L.Check + 1], &K, 4);
    return R;
  }
  // The field values of a block write, from a record and its BLOB.
  TParams Values(const TBytes& R, const TBytes& Memo) const {
    TBytes Blob(9, 0);
    Blob[0] = 1;
    const uint32_t Length = uint32_t(Memo.size());
    std::memcpy(&Blob[1], &Length, 4);
    return {TBytes(&R[L.Id], &R[L.Id] + 5), TBytes(&R[L.Name], &R[L.Name] + 1 + L.NameSize),
            TBytes(&R[L.Check], &R[L.Check] + 5), Blob, Memo};
  }
  bool ReadState() {
    TFrameBuffer& F = C.Frame();
    for (int I = 0; I < 5; ++I) F.ReadU32();
    F.ReadDouble();
    F.ReadU32();
    Bookmark = F.ReadBytes();
    Bof = F.ReadBool();
    Eof = F.ReadBool();
    return true;
  }
  TParams Prefix() const { return {U32(Cur), Bookmark, U8(Bof), U8(Eof)}; }

  // Block add: true with the record's bookmark and stored bytes.
  bool BlockAdd(int32_t ID, const TBytes& Memo, TBytes& Mark, TBytes& Stored) {
    const TBytes R = Record(ID, false);
    if (C.Exchange(REQUEST_ADDRECORDBLOCK, Plus({U32(Cur), R, TBytes(5, 0)}, Values(R, Memo))) != 0)
      return false;
    ReadState();
    if (C.Frame().ReadU32() != 1) return false;
    Stored = C.Frame().ReadBytes();
    Mark = C.Frame().ReadBytes();
    return Stored[0] == TDataCursor::BlockRecordDone;
  }
  bool BlockUpdate(int32_t ID, const TBytes& Memo, const TBytes& Mark, TBytes& Stored) {
    if (C.Exchange(REQUEST_UPDATERECORDBLOCK,
                   Plus({U32(Cur), Stored, Mark}, Values(Record(ID, true), Memo))) != 0)
      return false;
    ReadState();
    if (C.Frame().ReadU32() != 1) return false;
    Stored = C.Frame().ReadBytes();
    return Stored[0] == TDataCursor::BlockRecordDone;
  }
  bool BlockDelete(const TBytes& Stored, const TBytes& Mark) {
    if (C.Exchange(REQUEST_DELETERECORDBLOCK, {U32(Cur), U32(1), Stored, Mark}) != 0) return false;
    ReadState();
    return C.Frame().ReadU32() == 1;
  }
  // Opens MEMO of R for writing; R gets the handle.
  bool OpenMemo(TBytes& R, uint32_t& Handle) {
    if (C.Exchange(REQUEST_OPENBLOB,
                   {U32(Cur), U16(4), R, U8(TDataCursor::BlobWriteMode), U8(0), U8(0)}) != 0)
      return false;
    R = C.Frame().ReadBytes();
    int32_t V;
    std::memcpy(&V, &R[L.Memo + 1], 4);
    Handle = uint32_t(-V);
    return true;
  }
  TParams Group(uint32_t Handle, const TBytes& Memo) const {
    TParams G = {U32(1), U32(Handle), U8(0), U32(uint32_t(Memo.size()))};
    if (!Memo.empty()) G.push_back(Memo);
    return G;
  }
  // Single append: true with the new record's bookmark.
  bool Append(int32_t ID, const TBytes& Memo, TBytes& Mark) {
    TBytes R = Record(ID, false);
    uint32_t H = 0;
    if (!OpenMemo(R, H)) return false;
    if (C.Exchange(REQUEST_APPENDRECORD, Plus(Plus(Prefix(), {R, U8(1)}), Group(H, Memo))) != 0)
      return false;
    ReadState();
    Mark = Bookmark;
    return true;
  }
  // To the record of Mark, read with or without the edit lock.
  bool Stand(const TBytes& Mark, bool Lock, TBytes& Current) {
    if (C.Exchange(REQUEST_SETTOBOOKMARK, {U32(Cur), Mark, U8(0), U8(0)}) != 0 ||
        C.Frame().ReadU8() != 1)
      return false;
    ReadState();
    if (C.Exchange(REQUEST_GETCURRECORD, Plus(Prefix(), {TBytes(L.RecordSize, 0), U8(0)})) != 0 ||
        C.Frame().ReadU16() != 0)
      return false;
    ReadState();
    Current = C.Frame().ReadBytes();
    if (!Lock) return true;
    if (C.Exchange(REQUEST_GETCURRECORD, Plus(Prefix(), {Current, U8(1)})) != 0 ||
        C.Frame().ReadU16() != 0)
      return false;
    ReadState();
    Current = C.Frame().ReadBytes();
    return true;
  }
  bool Modify(int32_t ID, const TBytes& Mark, const TBytes& Memo) {
    TBytes R;
    if (!Stand(Mark, true, R)) return false;
    const TBytes New = Record(ID, true);
    std::memcpy(&R[L.Name], &New[L.Name], 1u + L.NameSize);
    uint32_t H = 0;
    if (!OpenMemo(R, H)) return false;
    if (C.Exchange(REQUEST_MODIFYRECORD, Plus(Plus(Prefix(), {R, U8(1), U8(1)}), Group(H, Memo))) !=
        0)
      return false;
    ReadState();
    return true;
  }
  bool Delete(const TBytes& Mark) {
    TBytes R;
    if (!Stand(Mark, false, R)) return false;
    if (C.Exchange(REQUEST_DELETERECORD, Plus(Prefix(), {R, U8(1)})) != 0) return false;
    ReadState();
    return true;
  }

  // Every record read in blocks; false on a record whose fields do not belong together.
  bool ReadAllBlocks(uint32_t& Seen) {
    Seen = 0;
    uint16_t Code = REQUEST_READFIRSTRECORDBLOCK;
    for (int Guard = 0; Guard < 100000; ++Guard) {
      if (C.Exchange(Code, {U32(Cur), U32(40)}) != 0) return false;
      const uint16_t Status = C.Frame().ReadU16();
      ReadState();
      const uint32_t Count = C.Frame().ReadU32();
      const TBytes Records = C.Frame().ReadBytes();
      if (Records.size() != size_t(Count) * L.RecordSize) return false;
      for (uint32_t I = 0; I < Count; ++I) {
        const uint8_t* R = &Records[size_t(I) * L.RecordSize];
        int32_t ID, K;
        std::memcpy(&ID, R + L.Id + 1, 4);
        std::memcpy(&K, R + L.Check + 1, 4);
        const std::string Name(reinterpret_cast<const char*>(R + L.Name + 1),
                               strnlen(reinterpret_cast<const char*>(R + L.Name + 1), L.NameSize));
        if (K != CheckOf(ID) || (Name != NameOf(ID, false) && Name != NameOf(ID, true)))
          return false;
        ++Seen;
      }
      if (Status != 0) return true;
      Code = REQUEST_READNEXTRECORDBLOCK;
    }
    return false;
  }

  const TLayout& L;
  TTestClient C;
  bool Ok = false;
  uint32_t Db = 0, Cur = 0;
  TBytes Bookmark;
  bool Bof = false, Eof = false;
};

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

// Steps rounded down to whole cycles; the exit code tells the step that failed.
int RunWriter(const TLayout& L, uint16_t Port, int Writer, int Steps) {
  TLoadClient W(L, Port, Writer);
  if (!W.Ok) return 2;
  for (int I0 = 0; I0 + 8 <= Steps; I0 += 8) {
    const int32_t Base = Writer * 1000000 + I0;
    TBytes MarkA, StoredA, MarkB, MarkC, StoredC, MarkD;
    if (!W.BlockAdd(Base, MemoOf(Writer, I0), MarkA, StoredA)) return 10;
    if (!W.Append(Base + 1, MemoOf(Writer, I0 + 1), MarkB)) return 11;
    if (!W.BlockUpdate(Base, MemoOf(Writer, I0 + 2), MarkA, StoredA)) return 12;
    if (!W.Modify(Base + 1, MarkB, MemoOf(Writer, I0 + 3))) return 13;
    if (!W.BlockDelete(StoredA, MarkA)) return 14;
    if (!W.BlockAdd(Base + 5, MemoOf(Writer, I0 + 5), MarkC, StoredC)) return 15;
    if (!W.Append(Base + 6, MemoOf(Writer, I0 + 6), MarkD)) return 16;
    if (!W.Delete(MarkD)) return 17;
  }
  return 0;
}

int RunReader(const TLayout& L, uint16_t Port, int Number, int StopPipe) {
  TLoadClient R(L, Port, 500 + Number);
  if (!R.Ok) return 2;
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
}

class RecordLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallClientServer();
    Dir = Folder.Path();
    std::filesystem::create_directories(Dir / "cases");
    MakeTable();
    SaveConfiguration();
  }
  void TearDown() override { Server.Kill(); }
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
    Layout.RecordSize = C->GetRecordSize();
    Layout.Id = C->GetFieldDefinition(1)->Offset;
    Layout.Name = C->GetFieldDefinition(2)->Offset;
    Layout.NameSize = C->GetFieldDefinition(2)->PhysicalSize;
    Layout.Check = C->GetFieldDefinition(3)->Offset;
    Layout.Memo = C->GetFieldDefinition(4)->Offset;
    TDataCursor::Destroy(C);
  }
  void SaveConfiguration() {
    TConfigSecrets Secrets;
    Secrets.PasswordHashIterations = 2;
    Secrets.AdminPassword = "Tessera-9";
    TConfiguration C(Secrets);
    C.SetFileName(Path("pldsrvr.scf"));
    C.SetPassword(Secrets.ConfigurationPassword);
    ASSERT_TRUE(C.LoadFromFile());
    TConfigSettings S;
    std::vector<std::string> Allowed, Blocked;
    C.GetSettings(S, Allowed, Blocked);
    S.MaxConnections = 64;
    C.ModifySettings(S, Allowed, Blocked);
    ASSERT_TRUE(C.AddUser("alice", "secret", "", false, 100));
    bool Failed = false;
    C.AddDatabase("Cases", "", Path("cases"), Failed);
    ASSERT_TRUE(C.AddDatabaseUser("Cases", "alice", AllDatabaseRights));
    ASSERT_TRUE(C.SaveToFile());
  }
  void StartServer(const std::string& Err = "err") {
    WriteFile(Path("server.conf"),
              "MainAddress=127.0.0.1\nMainPort=0\nAdminAddress=127.0.0.1\nAdminPort=0\n"
              "PasswordHashIterations=2\nPortFile=ports\nLogFile=server.log\n"
              "DefaultAdminPassword=Tessera-9\nMainThreadCacheSize=4\n",
              0600);
    std::filesystem::remove(Path("ports"));
    ASSERT_TRUE(Server.Start({PLDSRVR_PROGRAM, "--config", Path("server.conf")}, Path(Err)));
    uint16_t Admin = 0;
    ASSERT_TRUE(ReadPorts(Path("ports"), Port, Admin)) << ReadFile(Path(Err));
  }

  // The records of Loads as a local session finds them: ID and BLOB; false when an ID occurs
  // twice. Checks the table clean on the way.
  bool Stored(std::map<int32_t, TBytes>& Out, bool& Clean, const std::string& Table = "Loads") {
    TDataSession S(GetEngine());
    TDataDirectory D(&S, Path("cases"), "Cases");
    TDataCursor* V = TDataCursor::Create(&D);
    V->SetTableName(Table);
    V->Exclusive = true;
    Clean = V->RepairTable(true);
    TDataCursor::Destroy(V);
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
  std::filesystem::path Dir;
  TProcess Server;
  uint16_t Port = 0;
  TLayout Layout;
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
      ::_exit(RunReader(Layout, Port, R, Stop[0]));
    }
    ReaderPids.push_back(P);
  }
  ::close(Stop[0]);
  for (int W = 1; W <= Writers; ++W) {
    const pid_t P = ::fork();
    if (P == 0) {
      ::close(Stop[1]);
      ::_exit(RunWriter(Layout, Port, W, Steps));
    }
    WriterPids.push_back(P);
  }
  for (const pid_t P : WriterPids) {
    int Status = 0;
    ::waitpid(P, &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
        << "writer exit " << (WIFEXITED(Status) ? WEXITSTATUS(Status) : -1);
  }
  ::close(Stop[1]);
  for (const pid_t P : ReaderPids) {
    int Status = 0;
    ::waitpid(P, &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
        << "reader exit " << (WIFEXITED(Status) ? WEXITSTATUS(Status) : -1);
  }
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
  TLoadClient Committed(Layout, Port, 1);
  ASSERT_TRUE(Committed.Ok);
  ASSERT_EQ(Committed.C.Exchange(REQUEST_STARTTRANS, {U32(Committed.Db), U32(0)}), 0);
  TBytes Mark, Row;
  ASSERT_TRUE(Committed.BlockAdd(1, MemoOf(1, 1), Mark, Row));
  ASSERT_TRUE(Committed.Append(2, MemoOf(1, 2), Mark));
  ASSERT_EQ(Committed.C.Exchange(REQUEST_COMMITTRANS, {U32(Committed.Db), U8(1), U8(0)}), 0);

  // Two clients, each inside its own transaction on its own table part; both left open.
  TLoadClient A(Layout, Port, 2), B(Layout, Port, 3, "Other");
  ASSERT_TRUE(A.Ok && B.Ok);
  ASSERT_EQ(A.C.Exchange(REQUEST_STARTTRANS, {U32(A.Db), U32(1), Text("Loads")}), 0);
  ASSERT_TRUE(A.BlockAdd(10, MemoOf(2, 10), Mark, Row));
  ASSERT_TRUE(A.Append(11, MemoOf(2, 11), Mark));
  ASSERT_EQ(B.C.Exchange(REQUEST_STARTTRANS, {U32(B.Db), U32(1), Text("Other")}), 0);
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
int RunKillWriter(const TLayout& L, uint16_t Port, int Writer, const std::string& Notes) {
  const int File = ::open(Notes.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (File < 0) return 2;
  TLoadClient W(L, Port, 100 + Writer);
  if (!W.Ok) return 3;
  const bool InTransactions = Writer % 2 == 0;
  TBytes Mark, Row;
  for (int32_t I = 0;; ++I) {
    const int32_t ID = Writer * 1000000 + I;
    if (InTransactions && I % 4 == 0 &&
        W.C.Exchange(REQUEST_STARTTRANS, {U32(W.Db), U32(1), Text("Loads")}) != 0)
      return 0;
    Note(File, "W " + std::to_string(ID));
    const bool Done = I % 2 == 0 ? W.BlockAdd(ID, MemoOf(Writer, I), Mark, Row)
                                 : W.Append(ID, MemoOf(Writer, I), Mark);
    if (!Done) return 0;
    Note(File, "A " + std::to_string(ID));
    if (InTransactions && I % 4 == 3) {
      Note(File, "S");
      if (W.C.Exchange(REQUEST_COMMITTRANS, {U32(W.Db), U8(1), U8(0)}) != 0) return 0;
      Note(File, "C");
    }
  }
}

// A server killed under writers, some inside transactions: after a restart every answered write
// and every answered commit is there, no row of a transaction whose commit was never sent is.
TEST_F(RecordLoadTest, KilledServerKeepsAnsweredWritesAndNoUncommittedRows) {
  StartServer();
  const int Writers = 4;
  std::vector<pid_t> Pids;
  for (int W = 1; W <= Writers; ++W) {
    const pid_t P = ::fork();
    if (P == 0) ::_exit(RunKillWriter(Layout, Port, W, Path("notes" + std::to_string(W))));
    Pids.push_back(P);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Server.Kill();
  for (const pid_t P : Pids) {
    int Status = 0;
    ::waitpid(P, &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  }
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
