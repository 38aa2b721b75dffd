// Security regressions of the database server, one table row per abuse with the exact code the
// abuser must get. They run against a real pldsrvr process on 127.0.0.1, so the program as
// shipped is what is checked: its files, its log, its stderr and its memory. Only the scheduled
// event, whose timer runs once a minute, is driven in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/server/Configuration.h"
#include "engine/server/DataServer.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/server/tests/LoopbackHarness.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/EngineCrypto.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/tests/SharingTableUtil.h"

namespace peldan {
namespace {

using namespace testing_pldsrvr;
using namespace testing_server;
namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;
using TParams = std::vector<TBytes>;

// Every secret the server is handed; none may ever leave it in the clear.
constexpr const char* EncryptionSecret = "frame-key-Q7x";
// Needed again at the end of the secrets test, which deciphers the configuration file itself to
// look inside.
constexpr const char* ConfigSecret = "scf-key-R3v";
constexpr const char* AdminSecret = "admin-pw-K9z";
constexpr const char* Admin2Secret = "admin2-pw-J3c";
constexpr const char* WriterSecret = "writer-pw-M4q";
constexpr const char* ReaderSecret = "reader-pw-T2w";
// Protects the Vault and Sealed tables. It also travels inside SQL text, so it could turn up in
// plans, error texts and log entries.
constexpr const char* TableSecret = "table-pw-W8j";
// Belongs to no user. It is sent in one refused login and then searched for like the real ones.
constexpr const char* WrongSecret = "wrong-pw-H5k";

// The search goes by length and not up to a NUL, so it works on binary file content as well as on
// text.
bool Contains(const std::string& Bytes, const std::string& Part) {
  return Bytes.find(Part) != std::string::npos;
}

// A is taken by value, so a shared prefix such as the At lists below stays unchanged and can be
// used for many requests.
TParams Plus(TParams A, const TParams& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// The peak resident size of a process, in KiB.
long PeakRssKb(pid_t Pid) {
  // VmHWM is a high-water mark that does not fall when memory is released, so the difference of
  // two readings also shows a short peak in between. From "VmHWM:   5120 kB" the text after six
  // characters is parsed, and stol skips the blanks and stops at the unit. The result is -1 when
  // the process or the line is missing.
  std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
  for (std::string Line; std::getline(In, Line);)
    if (Line.rfind("VmHWM:", 0) == 0) return std::stol(Line.substr(6));
  return -1;
}

// The harness's server, every secret its own, with the tables the rows need made first.
class SecurityRegression : public testing_loopback::TLoopbackTest {
 protected:
  // The secrets go into Loop before the base SetUp runs, and the tables are made directly in the
  // database folder before Start, so this process and the server do not work on them together.
  void SetUp() override {
    Loop.EncryptionPassword = EncryptionSecret;
    Loop.ConfigPassword = ConfigSecret;
    Loop.AdminPassword = AdminSecret;
    Loop.Users = {
        {"writer", WriterSecret}, {"reader", ReaderSecret}, {"admin2", Admin2Secret, true}};
    TLoopbackTest::SetUp();
    fs::create_directories(Loop.Dir() / "outside");
    MakeTables();
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(Loop.Start());
    MainPort = Loop.MainPort;
    AdminPort = Loop.AdminPort;
  }

  std::string Path(const std::string& Name) const { return Loop.Path(Name); }

  // In "main": Loans (ID key, NAME, MEMO BLOB; record 1 with a BLOB), Fees (a copy target that
  // exists) and Vault, enciphered under TableSecret.
  void MakeTables() {
    TDataSession S(GetEngine());
    // Declared after the session it points to, so it is destroyed first.
    auto Folder = std::make_unique<TDataDirectory>(&S, Loop.DatabaseFolder("main"), "main");
    TDataDirectory* D = Folder.get();
    for (const char* Name : {"Loans", "Fees"}) {
      TTableDefinition T = cursortest::AppTable(
          {cursortest::Def("ID", dtInteger, 0, true), cursortest::Def("NAME", dtString, 20),
           cursortest::Def("MEMO", dtBlob)},
          {1});
      TDataCursor* C = TDataCursor::Create(D);
      C->SetTableName(Name);
      C->Exclusive = true;
      C->CreateTable(T);
      TDataCursor::Destroy(C);
    }
    TDataCursor* C = TDataCursor::Create(D);
    C->SetTableName("Loans");
    C->Open();
    for (int32_t Id = 1; Id <= 3; ++Id) {
      cursortest::TRow R = cursortest::NewRow(*C);
      cursortest::Put<int32_t>(*C, R, "ID", Id);
      cursortest::PutText(*C, R, "NAME", "n" + std::to_string(Id));
      // Only record 1 carries a BLOB. Its 100 bytes are the size that the handle test reads back
      // later.
      if (Id == 1) {
        const TBytes B(100, 0x42);
        const uint32_t Memo = C->GetFieldNumber("MEMO");
        // The BLOB is opened and filled through the record buffer first; the append below then
        // stores the record that refers to it.
        C->OpenBlob(Memo, R.data(), TDataCursor::BlobWriteMode);
        C->PutBlob(Memo, R.data(), false, 0, uint32_t(B.size()), B.data());
      }
      C->AppendRecord(R.data());
    }
    // A copy, because the definition belongs to a cursor that is destroyed a few lines on.
    IdField = *C->GetFieldDefinition(1);
    // The engine builds the key while the cursor is open and knows its key length. Requests can
    // then send these bytes as they are, without a table open in this process.
    KeyOf1.resize(C->ActiveKeyLength);
    cursortest::TRow R = cursortest::NewRow(*C);
    cursortest::Put<int32_t>(*C, R, "ID", 1);
    C->BuildKey(R.data(), KeyOf1.data());
    TDataCursor::Destroy(C);
    TTableCreation V = testing_sharing::IntegerTable();
    V.Settings.Encrypted = true;
    V.PasswordText = TableSecret;
    // CreateTable hands back an open table, which is closed at once so that this process keeps no
    // hold on it when the server starts.
    D->CloseTable(D->CreateTable("Vault", false, V), true, false, false, false);
  }

  std::unique_ptr<TTestClient> Client(const std::string& User = "writer",
                                      const std::string& Identity = TestIdentity,
                                      uint32_t Token = TestToken, bool Encrypted = false) {
    // Connecting, parameters and login must come in this order. The checks are EXPECT and not
    // ASSERT because ASSERT needs a function returning void. Clients with the default arguments
    // share one identity and token, so tests with several clients at a time pass their own.
    auto C = std::make_unique<TTestClient>(GetEngine(), EncryptionSecret);
    EXPECT_TRUE(C->Connect(MainPort));
    EXPECT_EQ(C->ConnectParams(Encrypted, 43000, Identity, Token), 0);
    EXPECT_EQ(C->Login(User, Loop.PasswordOf(User)), 0);
    return C;
  }
  std::unique_ptr<TTestClient> Admin() {
    // Logs in as admin2 on the administration port, with encryption on. A new connection is made
    // on each call and ends with the returned object.
    auto C = std::make_unique<TTestClient>(GetEngine(), EncryptionSecret);
    EXPECT_TRUE(C->Connect(AdminPort));
    EXPECT_EQ(C->ConnectParams(true), 0);
    EXPECT_EQ(C->Login("admin2", Admin2Secret), 0);
    return C;
  }
  // The database handle is the first value in the reply. When the request fails the expectation is
  // recorded, and the test goes on with whatever the frame holds.
  static uint32_t OpenDb(TTestClient& C, const std::string& Name = "main") {
    EXPECT_EQ(C.Exchange(REQUEST_OPENDATADIR, {Text(Name), U8(0)}), 0);
    return C.Frame().ReadU32();
  }
  // Takes two requests: the cursor is created on the database and then opened on a table. The
  // handle from the first reply is kept before the second exchange replaces the frame.
  static uint32_t OpenTable(TTestClient& C, uint32_t Db, const std::string& Table = "Loans") {
    EXPECT_EQ(C.Exchange(REQUEST_CREATECURSOR, {U32(Db)}), 0);
    const uint32_t Cur = C.Frame().ReadU32();
    EXPECT_EQ(C.Exchange(REQUEST_OPENCURSOR, {U32(Cur), Text(Table), U8(0), U8(0)}), 0);
    return Cur;
  }
  static uint32_t NewStatement(TTestClient& C, uint32_t Db) {
    EXPECT_EQ(C.Exchange(REQUEST_CREATESTMT, {U32(Db)}), 0);
    return C.Frame().ReadU32();
  }
  // Prepares and runs SQL; the first failing code, or 0.
  static int Run(TTestClient& C, uint32_t Stmt, const std::string& SQL, bool WantPlan = false) {
    const int P = C.Exchange(REQUEST_PREPARESTMT, {U32(Stmt), U32(uint32_t(SQL.size())), Text(SQL),
                                                   U8(0), U32(uint32_t(-1)), U32(1), U32(1)});
    if (P != 0) return P;
    return C.Exchange(REQUEST_EXECUTESTMT, {U32(Stmt), U16(0), U8(WantPlan), U8(0), U8(0), U8(0)});
  }
  // Every byte of the reply's parameters, for scanning.
  static std::string ReplyBytes(TTestClient& C) {
    // Consumes the frame from the current read position, so values a test needs on their own have
    // to be read before this call, and the call has to come before the next exchange.
    std::string All;
    while (C.Frame().BytesLeft() > 0) {
      const TBytes B = C.Frame().ReadBytes();
      All.append(B.begin(), B.end());
    }
    return All;
  }
  static std::vector<std::string> ReadList(TTestClient& C) {
    // The list is sent as a count followed by that many texts.
    std::vector<std::string> L(C.Frame().ReadU32());
    for (auto& S : L) S = C.Frame().ReadText();
    return L;
  }
  // Loans record 1 as the server reads it, found by its key.
  TBytes FindFirst(TTestClient& C, uint32_t Cur) {
    EXPECT_EQ(C.Exchange(REQUEST_FIND,
                         {U32(Cur), TBytes{}, U8(1), U8(0), KeyOf1, U32(0), U8(0), U16(0), U8(1)}),
              0);
    // Reply values are read by position and carry no names. Everything between the found flag and
    // the record has to be read in this exact order, or the last read would return other bytes.
    EXPECT_TRUE(C.Frame().ReadBool());
    for (int I = 0; I < 5; ++I) C.Frame().ReadU32();
    C.Frame().ReadDouble();
    C.Frame().ReadU32();
    C.Frame().ReadBytes();
    C.Frame().ReadBool();
    C.Frame().ReadBool();
    return C.Frame().ReadBytes();
  }
  uint32_t ConnectedSessions() {
    // The asking administrator is not part of the count: the reconnect test waits for zero through
    // this very call.
    auto A = Admin();
    EXPECT_EQ(A->Exchange(REQUEST_GETCONNECTEDSESSIONS), 0);
    return A->Frame().ReadU32();
  }

  uint16_t MainPort = 0, AdminPort = 0;
  // Sent as raw bytes in the export and import requests of the folder test.
  TFieldDefinition IdField{};
  TBytes KeyOf1;
};

// ---- handles -------------------------------------------------------------------------------

TEST_F(SecurityRegression, HandlesOfAnotherSessionOrTypeGetInvalidRequest) {
  // Both clients log in as the same user and differ only in identity and token, so a refusal below
  // cannot come from the user's rights.
  auto A = Client("writer", "hostA", 1);
  auto B = Client("writer", "hostB", 2);
  const uint32_t DbA = OpenDb(*A);
  const uint32_t CurA = OpenTable(*A, DbA);
  const uint32_t StmtA = NewStatement(*A, DbA);
  // The record has to be fetched first, because opening a BLOB takes the record that refers to it.
  // Field 3 is MEMO.
  const TBytes WithBlob = FindFirst(*A, CurA);
  ASSERT_EQ(A->Exchange(REQUEST_OPENBLOB, {U32(CurA), U16(3), WithBlob, U8(0), U8(0), U8(0)}), 0);
  const TBytes BlobA = A->Frame().ReadBytes();  // the record naming A's open BLOB
  // B gets live objects of its own, so the rows that mix up types use handles that are valid in
  // B's session and wrong only in kind.
  const uint32_t DbB = OpenDb(*B);
  const uint32_t CurB = OpenTable(*B, DbB);
  const uint32_t StmtB = NewStatement(*B, DbB);

  // One request that B sends, with the text shown when it is not refused.
  struct TCase {
    const char* Name;
    uint16_t Code;
    TParams Params;
  };
  const std::vector<TCase> Cases = {
      {"A's database", REQUEST_GETTABLENAMES, {U32(DbA)}},
      {"A's database in a transaction", REQUEST_STARTTRANS, {U32(DbA), U32(0)}},
      {"A's cursor", REQUEST_CLOSECURSOR, {U32(CurA)}},
      {"A's cursor freed", REQUEST_FREECURSOR, {U32(CurA)}},
      {"A's statement", REQUEST_FREESTMT, {U32(StmtA)}},
      {"A's statement prepared",
       REQUEST_PREPARESTMT,
       {U32(StmtA), U32(8), Text("SELECT 1"), U8(0), U32(uint32_t(-1)), U32(1), U32(1)}},
      {"A's BLOB through A's cursor", REQUEST_GETBLOBSIZE, {U32(CurA), U16(3), BlobA, U8(0)}},
      {"A's BLOB through B's cursor", REQUEST_GETBLOBSIZE, {U32(CurB), U16(3), BlobA, U8(0)}},
      {"A's BLOB freed through B's cursor",
       REQUEST_FREEBLOB,
       {U32(CurB), U16(3), BlobA, U8(0), U8(0)}},
      {"a cursor as a database", REQUEST_GETTABLENAMES, {U32(CurB)}},
      {"a statement as a cursor", REQUEST_CLOSECURSOR, {U32(StmtB)}},
      {"a database as a statement", REQUEST_FREESTMT, {U32(DbB)}},
      {"the session as a cursor", REQUEST_FREECURSOR, {U32(B->Handle)}},
  };
  // EXPECT lets all rows run even when one fails. Session B has to stay usable after each refusal,
  // since the next row goes through the same connection.
  for (const TCase& K : Cases)
    EXPECT_EQ(B->Exchange(K.Code, K.Params), PELDAN_REMOTEINVREQUEST) << K.Name;

  // A's objects are all still there and still A's.
  ASSERT_EQ(A->Exchange(REQUEST_GETBLOBSIZE, {U32(CurA), U16(3), BlobA, U8(0)}), 0);
  // The 100 bytes written by MakeTables, read through the handle that B tried to use and to free.
  EXPECT_EQ(A->Frame().ReadU32(), 100u);
  EXPECT_EQ(Run(*A, StmtA, "SELECT COUNT(*) FROM Loans"), 0);
  // The close comes after the BLOB and the statement were used, and its success shows that B's
  // attempts to close and free this cursor had no effect.
  EXPECT_EQ(A->Exchange(REQUEST_CLOSECURSOR, {U32(CurA)}), 0);
  EXPECT_EQ(A->Exchange(REQUEST_GETTABLENAMES, {U32(DbA)}), 0);
}

// The open request is split into Send and ReceiveReply because its first answer is not the result
// but a question to the client. The final result comes only as the reply to
// REQUEST_CALLBACKRESPONSE.
TEST_F(SecurityRegression, FreeCursorDuringACallbackWaitIsRefused) {
  auto C = Client();
  const uint32_t Db = OpenDb(*C);
  ASSERT_EQ(C->Exchange(REQUEST_CREATECURSOR, {U32(Db)}), 0);
  const uint32_t Cur = C->Frame().ReadU32();
  // The enciphered table asks for its password and waits for the answer.
  ASSERT_TRUE(C->Send(REQUEST_OPENCURSOR, {U32(Cur), Text("Vault"), U8(0), U8(0)}));
  ASSERT_EQ(C->ReceiveReply(), PELDAN_REMOTECALLBACK);
  ASSERT_EQ(C->Frame().ReadU16(), CallbackPassword);
  // The suspended open still works with the cursor and its database, so neither may be removed
  // now. Both requests are refused while the wait itself goes on.
  EXPECT_EQ(C->Exchange(REQUEST_FREECURSOR, {U32(Cur)}), PELDAN_REMOTEINVREQUEST);
  EXPECT_EQ(C->Exchange(REQUEST_CLOSEDATADIR, {U32(Db)}), PELDAN_REMOTEINVREQUEST);
  // Adding a password is accepted during the wait, and it has to come before the response below,
  // which lets the open continue with it.
  EXPECT_EQ(C->Exchange(REQUEST_ADDPASSWORD, {Text(TableSecret)}), 0);
  ASSERT_EQ(C->Exchange(REQUEST_CALLBACKRESPONSE, {U8(1)}), 0);
  // The cursor survived the wait and serves; now it may go.
  EXPECT_EQ(C->Exchange(REQUEST_CLOSECURSOR, {U32(Cur)}), 0);
  EXPECT_EQ(C->Exchange(REQUEST_FREECURSOR, {U32(Cur)}), 0);
  EXPECT_TRUE(Loop.Running());
}

// ---- frames --------------------------------------------------------------------------------

TEST_F(SecurityRegression, HostileFramesEndOnlyTheirOwnConnectionOrRequest) {
  // This client stays logged in for the whole test and is asked again after each row, which shows
  // that the trouble stays with the connection that caused it.
  auto Good = Client("writer", "goodhost", 3);
  const uint32_t GoodDb = OpenDb(*Good);
  // Measured after the ordinary client has connected, so that its cost is not counted. The check
  // below also catches the -1 of a failed reading.
  const long Before = PeakRssKb(Loop.Pid());
  ASSERT_GT(Before, 0);
  const TEngineDigest& Sig = GetEngine().SignatureDigest();

  // 16 MiB of zeros packs into a few KiB: a frame small enough to be read before login.
  const TBytes Zeros(16u << 20, 0);
  // The content is as repetitive as it can be and packed at level 9, which keeps the frame small
  // on the wire while it claims 16 MiB once inflated.
  const TBytes Bomb = GetEngine().CompressBuffer(Zeros.data(), uint32_t(Zeros.size()), 9);
  ASSERT_LT(Bomb.size(), 60000u);
  // Abuse gets a fresh client that is connected but has sent nothing, so each row decides for
  // itself whether it logs in first.
  struct TCase {
    const char* Name;
    std::function<int(TTestClient&)> Abuse;  // the reply code, or -1 when none came
    int Expected;                            // -1: the connection is closed
  };
  const std::vector<TCase> Cases = {
      {"a 4 GiB length before login",
       [&](TTestClient& C) {
         // The claimed length is 4,294,967,288, the largest multiple of eight that fits in 32
         // bits.
         C.Peer().SendBytes(
             testing::TRawFrame(Sig, 0xFFFFFFF8u, 0, REQUEST_CONNECTPARAMS, 0, {}, 64).Bytes());
         return C.ReceiveReply(2000);
       },
       -1},
      {"a zlib bomb before login",
       [&](TTestClient& C) {
         const uint32_t P = uint32_t(Bomb.size());
         // The frame length is honest here, and only the inflated size is extreme, so a check of
         // the frame length alone would not stop it.
         C.Peer().SendBytes(testing::TRawFrame(Sig, RoundUpFrameLength(FrameHeaderSize + P), 9,
                                               REQUEST_CONNECTPARAMS, P, Bomb)
                                .Bytes());
         return C.ReceiveReply(2000);
       },
       -1},
      {"2^30 table names in a 100-byte transaction",
       [&](TTestClient& C) {
         EXPECT_EQ(C.ConnectParams(false, 43000, "counthost", 4), 0);
         EXPECT_EQ(C.Login("writer", WriterSecret), 0);
         const uint32_t Own = OpenDb(C);
         // The count says 1,073,741,824 names while a single text of 60 letters follows. Reserving
         // room by the count before checking it against the bytes left would show in the memory
         // reading at the end.
         return C.Exchange(REQUEST_STARTTRANS,
                           {U32(Own), U32(1u << 30), Text(std::string(60, 'L'))});
       },
       PELDAN_REMOTEINVREQUEST},
      {"2^30 table names in a 100-byte backup",
       [&](TTestClient& C) {
         // Token 5 instead of 4 gives this row a client of its own, apart from the row before.
         EXPECT_EQ(C.ConnectParams(false, 43000, "counthost", 5), 0);
         EXPECT_EQ(C.Login("writer", WriterSecret), 0);
         const uint32_t Own = OpenDb(C);
         return C.Exchange(REQUEST_BACKUP, {U32(Own), Text("b.bak"), Text(""), U8(0), U32(1u << 30),
                                            Text(std::string(40, 'L')), U8(0), U8(0)});
       },
       PELDAN_REMOTEINVREQUEST},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    TTestClient C(GetEngine(), EncryptionSecret);
    ASSERT_TRUE(C.Connect(MainPort));
    const int Code = K.Abuse(C);
    EXPECT_EQ(Code, K.Expected);
    // Before login the connection itself is dropped; after login the request alone fails with a
    // code, and the same connection must answer the next one.
    if (K.Expected == -1) {
      EXPECT_TRUE(C.Peer().SeesClose());
    } else {
      // Only the request ended: the connection serves on.
      EXPECT_EQ(C.Exchange(REQUEST_GETDBNAMES), 0);
    }
    // The other client is served meanwhile.
    EXPECT_EQ(Good->Exchange(REQUEST_TABLEEXISTS, {U32(GoodDb), Text("Loans")}), 0);
    EXPECT_EQ(Good->Frame().ReadU8(), 1);
  }
  // The limit that follows is 8 MiB, half of what the packed frame inflates to, so inflating it
  // even once in full would push the peak over it.
  EXPECT_TRUE(Loop.Running());
  // Nothing near the claimed or inflated sizes was ever touched.
  EXPECT_LT(PeakRssKb(Loop.Pid()) - Before, 8 * 1024);
}

// ---- identities and reconnects ---------------------------------------------------------------

TEST_F(SecurityRegression, ASpoofedIdentitySeesNothingOfAnotherClientsMemory) {
  auto Owner = Client("writer", "ownerhost", 77);
  const uint32_t Mem = OpenDb(*Owner, "Memory");
  // The table lives in the "Memory" database, whose content the rows below must find to be
  // separate for each client.
  ASSERT_EQ(Run(*Owner, NewStatement(*Owner, Mem), "CREATE TABLE kept (a INTEGER)"), 0);
  ASSERT_EQ(Owner->Exchange(REQUEST_GETTABLENAMES, {U32(Mem)}), 0);
  ASSERT_EQ(ReadList(*Owner), std::vector<std::string>{"kept"});

  // The user, identity and token that a false client presents. The owner is writer, ownerhost and
  // 77, and no row matches all three.
  struct TCase {
    const char* Name;
    std::string User, Identity;
    uint32_t Token;
  };
  const std::vector<TCase> Cases = {
      {"its identity, another token", "writer", "ownerhost", 78},
      {"its token, another identity", "writer", "otherhost", 77},
      {"its identity as another user", "reader", "ownerhost", 79},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    auto Spoof = Client(K.User, K.Identity, K.Token);
    // The false client may open "Memory" too, but it gets an empty one of its own and not the
    // owner's.
    const uint32_t Other = OpenDb(*Spoof, "Memory");
    ASSERT_EQ(Spoof->Exchange(REQUEST_GETTABLENAMES, {U32(Other)}), 0);
    EXPECT_TRUE(ReadList(*Spoof).empty());
    EXPECT_NE(Run(*Spoof, NewStatement(*Spoof, Other), "SELECT * FROM kept"), 0);
    // The request succeeds with 0 because it is allowed for the client's own tables. That the
    // owner's table survives it is checked after the loop.
    EXPECT_EQ(Spoof->Exchange(REQUEST_DELALLMEMTABLES, {Text("*")}), 0);
  }
  ASSERT_EQ(Owner->Exchange(REQUEST_GETTABLENAMES, {U32(Mem)}), 0);
  // By now three clients have asked for all memory tables to be deleted, and the owner's list is
  // still the same.
  EXPECT_EQ(ReadList(*Owner), std::vector<std::string>{"kept"});
}

TEST_F(SecurityRegression, ReconnectHijacksAreRefused) {
  uint32_t Handle = 0;
  {
    auto Victim = Client("writer", TestIdentity, TestToken, true);
    Handle = Victim->Handle;
    // The socket is closed without a logout, so the server keeps the session waiting for a
    // reconnect.
    Victim->Peer().Close();
  }
  // Only a dead session can be taken over at all.
  ASSERT_TRUE(WaitFor([&] { return ConnectedSessions() == 0; }));
  // What a stranger presents together with the right handle.
  struct TCase {
    const char* Name;
    std::string From;
    bool Encrypted;
    uint32_t Token;
  };
  // Each row differs from the true client in one point only, so each refusal can be put down to
  // that point.
  const std::vector<TCase> Cases = {
      {"a wrong token", "127.0.0.1", true, TestToken + 1},
      {"plain for an enciphered session", "127.0.0.1", false, TestToken},
      {"another address", "127.0.0.2", true, TestToken},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    TTestClient C(GetEngine(), EncryptionSecret);
    ASSERT_TRUE(C.ConnectFrom(K.From, MainPort));
    EXPECT_EQ(C.Reconnect(Handle, K.Encrypted, TestIdentity, K.Token), PELDAN_REMOTECONNECT);
    EXPECT_TRUE(C.Peer().SeesClose());
  }
  // The refusals left the session to its own client.
  TTestClient Own(GetEngine(), EncryptionSecret);
  ASSERT_TRUE(Own.Connect(MainPort));
  // The same handle is accepted with the right values, so the refusals above were not due to a
  // session that had already gone.
  ASSERT_EQ(Own.Reconnect(Handle, true, TestIdentity, TestToken), 0);
  EXPECT_EQ(Own.Exchange(REQUEST_GETDBNAMES), 0);
}

// ---- folders -------------------------------------------------------------------------------

TEST_F(SecurityRegression, FileNamesOutsideTheirFoldersAreRefused) {
  // Both links are made in folders that the requests may use, so "link/x.txt" has no ".." in it
  // and still leads outside.
  fs::create_directory_symlink(Loop.Dir() / "outside", Loop.Dir() / "transfer" / "link");
  fs::create_directory_symlink(Loop.Dir() / "outside", Loop.Dir() / "backup" / "link");
  auto C = Client();
  const uint32_t Db = OpenDb(*C);
  const uint32_t Loans = OpenTable(*C, Db);
  const uint32_t Stmt = NewStatement(*C, Db);
  // The four leading parameters that the export and import requests share; Plus appends the rest.
  const TParams At = {U32(Loans), TBytes{}, U8(1), U8(0)};
  auto Transfer = [&](const std::string& Name) {
    // The field definition travels as the raw bytes of the structure, cut to FrameDefinitionSize.
    // The U16(1) before it is the number of columns, so only ID is transferred.
    const auto* D = reinterpret_cast<const uint8_t*>(&IdField);
    return TParams{Text(Name),
                   U8(','),
                   U16(1),
                   TBytes(D, D + FrameDefinitionSize),
                   Text("yyyy-mm-dd"),
                   Text("hh:nn:ss"),
                   U8('.'),
                   U8(0),
                   U8(0)};
  };
  // One way to hand the server a file name. Try sends it and returns the reply code.
  struct TCase {
    const char* Name;
    std::function<int(const std::string&)> Try;
  };
  const std::vector<TCase> Ways = {
      {"BACKUP",
       [&](const std::string& N) {
         return C->Exchange(REQUEST_BACKUP,
                            {U32(Db), Text(N), Text(""), U8(0), U32(0), U8(0), U8(0)});
       }},
      {"BACKUPINFO",
       [&](const std::string& N) {
         return C->Exchange(REQUEST_BACKUPINFO, {U32(Db), Text(N)});
       }},
      {"RESTORE",
       [&](const std::string& N) {
         return C->Exchange(REQUEST_RESTORE, {U32(Db), Text(N), U32(0), U8(0), U8(0)});
       }},
      {"EXPORTTABLE",
       [&](const std::string& N) {
         return C->Exchange(REQUEST_EXPORTTABLE, Plus(At, Transfer(N)));
       }},
      {"IMPORTTABLE",
       [&](const std::string& N) {
         return C->Exchange(REQUEST_IMPORTTABLE, Plus(At, Transfer(N)));
       }},
      {"SQL EXPORT TABLE",
       [&](const std::string& N) { return Run(*C, Stmt, "EXPORT TABLE Loans TO [" + N + "]"); }},
      {"SQL IMPORT TABLE",
       [&](const std::string& N) { return Run(*C, Stmt, "IMPORT TABLE Loans FROM [" + N + "]"); }},
  };
  // "a/../../x.txt" enters a folder, leaves it and climbs once more, so it ends at the same place
  // as "../x.txt". The last name is built with an explicit length of 3, since a plain literal
  // would stop at its NUL and become "a".
  const std::vector<std::string> Names = {"../x.txt",  "/etc/hosts", "a/../../x.txt",
                                          "..\\x.txt", "link/x.txt", std::string("a\0b", 3)};
  for (const TCase& W : Ways)
    for (const std::string& N : Names) {
      // A NUL ends no SQL text: the statement does not parse, so no path is ever made of it.
      const bool Sql = std::string(W.Name).rfind("SQL", 0) == 0;
      // Seven ways and six names give 42 attempts. Two of them, the SQL statements with the NUL,
      // expect PELDAN_SQLPARSE; the other 40 expect PELDAN_OSEACCES.
      const bool Nul = N.find('\0') != std::string::npos;
      EXPECT_EQ(W.Try(N), Sql && Nul ? PELDAN_SQLPARSE : PELDAN_OSEACCES) << W.Name << " " << N;
    }
  // The link names would have put their file here, and the climbing names next to the transfer and
  // backup folders, which the following line checks.
  EXPECT_TRUE(fs::is_empty(Loop.Dir() / "outside"));
  EXPECT_FALSE(fs::exists(Loop.Dir() / "x.txt"));
  // Inside their folders the same ways work.
  EXPECT_EQ(Run(*C, Stmt, "EXPORT TABLE Loans TO [inside.txt]"), 0);
  EXPECT_TRUE(fs::exists(Loop.Dir() / "transfer" / "inside.txt"));
}

// ---- rights --------------------------------------------------------------------------------

TEST_F(SecurityRegression, ReaderIsRefusedEveryChangeAndNonAdministratorsTheAdminPort) {
  auto R = Client("reader");
  const uint32_t Db = OpenDb(*R);
  const uint32_t Loans = OpenTable(*R, Db);
  const TParams At = {U32(Loans), TBytes{}, U8(1), U8(0)};
  // A real record fetched by the reader itself, so the requests below are well formed and reading
  // is shown to be allowed. What is refused is the change.
  const TBytes Record = FindFirst(*R, Loans);
  // Four zero bytes stand for the stream content; the refusal must come whatever is in it.
  const TBytes Stream = {0, 0, 0, 0};
  struct TCase {
    const char* Name;
    uint16_t Code;
    TParams Params;
  };
  const std::vector<TCase> Cases = {
      {"append", REQUEST_APPENDRECORD, Plus(At, {Record, U8(0), U32(0)})},
      {"modify", REQUEST_MODIFYRECORD, Plus(At, {Record, U8(1), U8(0), U32(0)})},
      {"delete", REQUEST_DELETERECORD, Plus(At, {Record, U8(0)})},
      {"empty", REQUEST_EMPTYTABLE, {U32(Loans)}},
      {"add block", REQUEST_ADDRECORDBLOCK, {U32(Loans), Record, TBytes{}}},
      {"update block", REQUEST_UPDATERECORDBLOCK, {U32(Loans), Record, TBytes{}}},
      {"delete block", REQUEST_DELETERECORDBLOCK, {U32(Loans), U32(1), Record, TBytes{}}},
      {"stream load of cached changes", REQUEST_LOADFROMSTREAM,
       Plus(At, {U32(uint32_t(Stream.size())), Stream, U8(2), U8(0), U8(0)})},
      {"copy over an existing table",
       REQUEST_COPYTABLE,
       {U32(Loans), Text("main"), Text("Fees"), U8(1), U8(0)}},
  };
  // The reader's one session sends all the rows, so a refusal must not end it.
  for (const TCase& K : Cases)
    EXPECT_EQ(R->Exchange(K.Code, K.Params), PELDAN_REMOTENOTAUTH) << K.Name;

  // Nothing changed.
  const uint32_t Stmt = NewStatement(*R, Db);
  ASSERT_EQ(Run(*R, Stmt, "SELECT COUNT(*) FROM Fees"), 0);
  EXPECT_EQ(R->Exchange(REQUEST_TABLEEXISTS, {U32(Db), Text("Loans")}), 0);

  // The admin port takes administrators only.
  for (const std::string User : {"reader", "writer"}) {
    TTestClient A(GetEngine(), EncryptionSecret);
    ASSERT_TRUE(A.Connect(AdminPort));
    ASSERT_EQ(A.ConnectParams(true), 0);
    // The passwords are correct, so the answer is about the role: PELDAN_REMOTENOTADMIN and not
    // the code for an invalid login.
    EXPECT_EQ(A.Login(User, User == "writer" ? WriterSecret : ReaderSecret), PELDAN_REMOTENOTADMIN)
        << User;
    // After the refusal the connection still answers, but it has no logged-in user, so an
    // administration request is invalid on it.
    EXPECT_EQ(A.Exchange(REQUEST_GETUSERNAMES), PELDAN_REMOTEINVREQUEST) << User;
  }
}

TEST_F(SecurityRegression, CorruptConfigurationStopsTheStartWithStatusTwo) {
  // The running server is stopped first, so that it does not write the file again after the damage
  // and its ports are free for the second start.
  ASSERT_EQ(Loop.Stop(), 0);
  std::string B = ReadFile(Path("pldsrvr.scf"));
  ASSERT_GT(B.size(), 64u);
  // XOR with a value other than zero changes each of the 16 bytes. They lie in the middle, so the
  // beginning of the file and its length stay as they were.
  for (std::size_t I = B.size() / 2; I < B.size() / 2 + 16; ++I) B[I] ^= 0x5A;
  WriteFile(Path("pldsrvr.scf"), B, 0600);
  TProcess P;
  // The program is started directly and not through Loop, because the exit status is what this
  // test is about.
  ASSERT_TRUE(P.Start({PLDSRVR_PROGRAM, "--config", Path("server.conf")}, Path("err2")));
  EXPECT_EQ(P.Wait(), 2);
  // The damaged file is left byte for byte as it was, so the failed start did not replace it with
  // a new configuration.
  EXPECT_EQ(ReadFile(Path("pldsrvr.scf")), B);
}

// ---- secrets -------------------------------------------------------------------------------

TEST_F(SecurityRegression, NoSecretLeavesTheServerInTheClear) {
  // Filled along the way and searched at the end, when all the secrets have been used.
  std::string Seen;  // every reply byte the clients got
  {
    // A refused login, with a password that is nobody's.
    TTestClient Wrong(GetEngine(), EncryptionSecret);
    ASSERT_TRUE(Wrong.Connect(MainPort));
    ASSERT_EQ(Wrong.ConnectParams(true, 43000, "wronghost", 6), 0);
    EXPECT_EQ(Wrong.Login("writer", WrongSecret), PELDAN_REMOTEINVLOGIN);
    Seen += ReplyBytes(Wrong);
  }
  auto C = Client("writer", TestIdentity, TestToken, true);
  const uint32_t Db = OpenDb(*C);
  const uint32_t Stmt = NewStatement(*C, Db);
  const std::string Create =
      std::string("CREATE TABLE Sealed (a INTEGER, ENCRYPTED WITH '") + TableSecret + "')";
  // The plan is requested as well, so its text is part of the reply that gets scanned.
  EXPECT_EQ(Run(*C, Stmt, Create, true), 0);
  Seen += ReplyBytes(*C);
  EXPECT_EQ(C->Exchange(REQUEST_ADDPASSWORD, {Text(TableSecret)}), 0);
  EXPECT_EQ(Run(*C, Stmt, "INSERT INTO Sealed VALUES (1)", true), 0);
  Seen += ReplyBytes(*C);
  // A failing statement that holds the password: its error text and log entry.
  EXPECT_NE(Run(*C, Stmt, std::string("ALTER TABLE Nowhere ENCRYPTED WITH '") + TableSecret + "'"),
            0);
  Seen += ReplyBytes(*C);
  EXPECT_NE(Run(*C, Stmt, std::string("SELECT FROM WHERE ENCRYPTED WITH '") + TableSecret + "'"),
            0);
  Seen += ReplyBytes(*C);
  // The password store is the session's: the enciphered table opens.
  OpenTable(*C, Db, "Vault");
  EXPECT_EQ(C->Exchange(REQUEST_ADDPASSWORD, {Text(TableSecret)}), 0);
  // Its open reply carries the table's password back to the client that gave it, as 4.16
  // clients expect; that reply is not scanned.
  OpenTable(*C, Db, "Sealed");

  // A traced remote session of the engine's own client: login, table password, enciphered open.
  std::string Traced;
  {
    // All settings are made before Connect, and Login follows it. Adding the table password before
    // the table is opened means that the open has no need to ask for it.
    TDataSession S(GetEngine());
    S.SetSessionType(TSessionType::stRemote);
    S.RemoteAddress = "127.0.0.1";
    S.RemotePort = MainPort;
    S.RemoteUser = "writer";
    S.RemotePassword = WriterSecret;
    S.RemoteTimeout = 30;
    S.SetRemoteEncryptionPassword(EncryptionSecret);
    S.SetRemoteEncryption(true);
    S.RemoteTrace = true;
    // The raw bytes of each trace record are kept, so the later search covers its fields without
    // knowing their layout.
    S.OnRemoteTrace = [&](TTraceRecord R) {
      Traced.append(reinterpret_cast<const char*>(&R), sizeof(R));
    };
    S.Connect();
    S.Login();
    S.AddPassword(TableSecret);
    auto* D = dynamic_cast<TDataDirectory*>(S.OpenDataDirectory("main"));
    // The cast gives null for a directory of another type, and the cursor below needs a real one.
    ASSERT_NE(D, nullptr);
    TDataCursor* V = TDataCursor::Create(D);
    V->SetTableName("Vault");
    V->Open();
    EXPECT_EQ(V->GetRecordCount(), 0u);
    // The cursor goes before the session it depends on leaves its scope.
    TDataCursor::Destroy(V);
  }
  // An empty trace would pass the search below without proving anything.
  EXPECT_GT(Traced.size(), 0u);

  // The administrator sees users without their passwords.
  auto A = Admin();
  // The default administrator logs in with its configured password, through the admin client.
  Loop.Admin()->Close();
  for (const char* User : {"writer", "reader", "admin2", "Admin"}) {
    ASSERT_EQ(A->Exchange(REQUEST_GETUSER, {Text(User)}), 0) << User;
    // The first text in the reply is where the password would be, and it has to be empty. The rest
    // of the reply is added to the bytes scanned later.
    EXPECT_EQ(A->Frame().ReadText(), "") << User;
    Seen += ReplyBytes(*A);
  }
  // A user's own password change is kept as a hash too.
  const std::string NewWriter = "writer-new-P6n";
  // Changes the password that writer logged in with. From here on the old one and the new one are
  // both searched for.
  EXPECT_EQ(C->Exchange(REQUEST_UNNAMED840, {Text("writer"), Text(NewWriter)}), 0);
  C->Logout();
  A->Logout();
  // The files are read only after the server has ended normally, so everything it writes while
  // stopping is included.
  ASSERT_EQ(Loop.Stop(), 0);

  const std::vector<std::string> Secrets = {EncryptionSecret, ConfigSecret, AdminSecret,
                                            Admin2Secret,     WriterSecret, ReaderSecret,
                                            TableSecret,      WrongSecret,  NewWriter};
  for (const std::string& S : Secrets) {
    EXPECT_FALSE(Contains(Seen, S)) << "a reply holds " << S;
    EXPECT_FALSE(Contains(Traced, S)) << "the trace holds " << S;
  }
  // Every file under the server's folders, byte by byte, but the settings file that holds them
  // on purpose (owner-only).
  for (const auto& [Name, Bytes] : Snapshot(Loop.Dir())) {
    if (Name == "server.conf") continue;
    for (const std::string& S : Secrets) {
      // On a hit the message shows up to 200 bytes, starting at most 120 before it: a hit at 500
      // prints from 380, one at 50 prints from 0. The test for npos keeps that arithmetic from
      // running on a position that does not exist.
      const auto At = Bytes.find(S);
      EXPECT_EQ(At, std::string::npos)
          << Name << " holds " << S << ": "
          << Bytes.substr(At == std::string::npos ? 0 : At - std::min<std::size_t>(At, 120), 200);
    }
  }
  // The configuration deciphered: hashes only.
  std::vector<uint8_t> File;
  {
    const std::string F = ReadFile(Path("pldsrvr.scf"));
    File.assign(F.begin(), F.end());
  }
  // The first 8 bytes are not enciphered content and are skipped below; a shorter file would make
  // the subtraction wrap around.
  ASSERT_GT(File.size(), 8u);
  // The cipher key is the first 16 bytes of the digest of the configuration password.
  const TEngineDigest Key = DigestOfText(ConfigSecret);
  TCryptoContext Cipher = GetEngine().InitCrypto(Key.data(), 16);
  // Deciphered in place and inflated afterwards. Without this step a password stored in the clear
  // inside the packed content would escape the scan of the files.
  GetEngine().DecryptBuffer(Cipher, File.data() + 8, uint32_t(File.size() - 8));
  const TBytes Plain = GetEngine().DecompressBuffer(File.data() + 8, uint32_t(File.size() - 8));
  const std::string Text(Plain.begin(), Plain.end());
  // A user name that must be there proves that deciphering worked. Otherwise the searches that
  // follow would pass on meaningless bytes.
  EXPECT_TRUE(Contains(Text, "writer"));
  for (const std::string& S : Secrets)
    EXPECT_FALSE(Contains(Text, S)) << "the configuration holds " << S;
  // And the server still logs in with what it keeps.
  TConfigSecrets Keys;
  Keys.ConfigurationPassword = ConfigSecret;
  Keys.AdminPassword = AdminSecret;
  Keys.PasswordHashIterations = 2;
  TConfiguration Loaded(Keys);
  Loaded.SetFileName(Path("pldsrvr.scf"));
  Loaded.SetPassword(ConfigSecret);
  ASSERT_TRUE(Loaded.LoadFromFile());
  // The new password is the one accepted, so the change made over the connection reached the file
  // before the server stopped.
  EXPECT_TRUE(Loaded.CheckPassword("writer", NewWriter));
  EXPECT_TRUE(Loaded.CheckPassword("reader", ReaderSecret));
  EXPECT_TRUE(Loaded.CheckPassword("admin2", Admin2Secret));
  EXPECT_TRUE(Loaded.CheckPassword("Admin", AdminSecret));
}

// ---- no test hooks -------------------------------------------------------------------------

TEST_F(SecurityRegression, TheProgramCarriesNoTestHook) {
  // A procedure the user may run, with nothing behind it: the empty answer.
  {
    // The block ends the administrator's session before the ordinary client connects.
    auto A = Admin();
    ASSERT_EQ(A->Exchange(REQUEST_ADDPROC, {Text("Echo"), Text("")}), 0);
    ASSERT_EQ(
        A->Exchange(REQUEST_ADDPROCUSER, {Text("Echo"), Text("*"), U32(ProcedureRightExecute)}), 0);
  }
  auto C = Client();
  ASSERT_EQ(C->Exchange(REQUEST_PROCEDURE, {Text("Echo"), U16(0)}), 0);
  // The reply holds a parameter count of zero and nothing after it. A routine left in the program
  // that answered such calls would show up here.
  EXPECT_EQ(C->Frame().ReadU16(), 0);
  EXPECT_EQ(C->Frame().BytesLeft(), 0u);
}

// The host installs no event routine, so a due event runs into nothing and is logged as such.
// The event timer's minute is too long for a test: the check is driven by hand on a server
// whose engine has the hooks exactly as the host leaves them.
class SecurityRegressionEvents : public TServerFixture {};

// The server runs inside the test process here, which lets the test call the schedule check
// directly and read the log and configuration as objects.
TEST_F(SecurityRegressionEvents, ADueEventIsLoggedAsNotCompleted) {
  StartServer();
  TConfigEventSchedule Once;
  Once.RunKind = 0;
  Once.StartDate = 0;
  Once.EndDate = 2958465;  // 31 December 9999
  Once.StartTime = 0;
  // 23:59:59 as a fraction of a day. With a start time of 0 and dates from 0 to the last day the
  // window covers, the event is due whenever the test runs.
  Once.EndTime = 86399.0 / 86400.0;
  ASSERT_TRUE(Server->Configuration().AddEvent("nightly", Once));
  Server->CheckScheduledEvents();
  // The check and the run are separate steps, so the log can be read only after this wait.
  Server->WaitScheduledEvents();
  // Exactly one entry: one check starts the event once, and the failure is not reported twice.
  EXPECT_EQ(Log.Find("Scheduled event nightly did not complete", 15).size(), 1u);
  TConfigEvent E;
  ASSERT_TRUE(Server->Configuration().GetEvent("nightly", E));
  // A run that did not complete leaves LastRun at 0, so it is not recorded as done.
  EXPECT_EQ(E.LastRun, 0);
}

}  // namespace
}  // namespace peldan
