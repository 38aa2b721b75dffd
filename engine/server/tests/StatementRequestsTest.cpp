// The data port's statement, procedure and server-information requests, driven frame by frame
// from loopback clients of the versions whose frames differ.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"
#include "engine/support/BlobCopy.h"

namespace peldan {
namespace {

using namespace testing_server;
using cursortest::Def;
namespace fs = std::filesystem;

using TBytes = std::vector<uint8_t>;
using TParams = std::vector<TBytes>;

// A frame carries a definition as its bare bytes in memory, so the copy takes the struct whole,
// sizeof D bytes, with no field by field encoding.
TBytes Raw(const TFieldDefinition& D) {
  const auto* P = reinterpret_cast<const uint8_t*>(&D);
  return TBytes(P, P + sizeof D);
}

// Offset is where the parameter's flag byte lies in the record; its PhysicalSize data bytes start
// one byte later. EchoProcedure counts on this when it works out the record's size. Fields not set
// here keep the defaults of the empty braces.
TFieldDefinition ParamDef(uint16_t No, uint8_t Type, uint16_t Size, uint16_t Offset) {
  TFieldDefinition D{};
  D.FieldNo = No;
  D.Name.Set("p" + std::to_string(No));
  D.DataType = Type;
  D.PhysicalSize = Size;
  D.Offset = Offset;
  return D;
}

// A parameter block of an integer and a 20-byte text, as a client lays it out.
TParams IntTextBlock(int32_t Id, const std::string& Name) {
  // A value travels as a flag byte, 1 when there is a value, followed by its data: 1 + 4 = 5 bytes
  // for the integer and 1 + 20 = 21 for the text.
  TBytes IntValue(5, 0), TextValue(21, 0);
  IntValue[0] = 1;
  std::memcpy(IntValue.data() + 1, &Id, 4);
  TextValue[0] = 1;
  // At most 19 characters are copied into the 20 data bytes, so at least one zero from the initial
  // fill stays behind them as the terminator. "echo" copies 4 and leaves 16 zeros.
  std::memcpy(TextValue.data() + 1, Name.data(), std::min<size_t>(Name.size(), 19));
  // The order is the count, the definitions, then the values in the order of their definitions.
  // The text's offset is 5 because the integer takes bytes 0 to 4; the record ends at 26. The
  // Procedures test inserts a third definition by these positions.
  return {U16(2), Raw(ParamDef(1, dtInteger, 4, 0)), Raw(ParamDef(2, dtString, 20, 5)), IntValue,
          TextValue};
}

// Parameters left in the reply being read.
int ParamsLeft(TFrameBuffer& F) {
  // Counting consumes the parameters, so the caller must have read whatever it wants from the
  // reply before this call.
  int N = 0;
  while (F.BytesLeft() > 0) {
    F.ReadBytes();
    ++N;
  }
  return N;
}

// Echo: the outputs are the inputs, BLOB bytes included.
void EchoProcedure(void*, TDataSession*, const std::string&, const TServerProcedureInput& In,
                   TServerProcedureOutput& Out) {
  Out.Count = In.Count;
  // The definitions are held as bytes, hence a size of count times the definition's size rather
  // than the count itself.
  Out.Definitions.resize(In.Count * sizeof(TFieldDefinition));
  std::memcpy(Out.Definitions.data(), In.Definitions, Out.Definitions.size());
  uint32_t Size = 0;
  // The record is as long as the furthest parameter end, flag byte included. For the integer, text
  // and BLOB of the Procedures test the ends are 0 + 4 + 1 = 5, 5 + 20 + 1 = 26 and 26 + 8 + 1 =
  // 35, so 35 bytes are copied.
  for (uint16_t I = 0; I < In.Count; ++I)
    Size = std::max<uint32_t>(Size, In.Definitions[I].Offset + In.Definitions[I].PhysicalSize + 1);
  // With no input record the output record stays empty.
  if (In.Record) Out.Record.assign(In.Record, In.Record + Size);
  for (uint16_t I = 0; I < In.Count; ++I) {
    const TFieldDefinition& D = In.Definitions[I];
    // Only a BLOB whose flag byte is set has bytes to return; a null one adds nothing to Blobs, so
    // that list follows the non-null BLOBs in parameter order and not the parameter numbers.
    if (D.DataType != dtBlob || !In.Record[D.Offset]) continue;
    uint32_t Handle = 0;
    // A BLOB slot is the flag byte, a 4-byte length at +1 and a 4-byte handle at +5. The slot may
    // start at an odd offset, so the handle is copied out instead of read through a pointer.
    std::memcpy(&Handle, In.Record + D.Offset + 5, 4);
    Out.Blobs.push_back(TSafeObject::FromHandle<TBlobCopy>(Handle)->Bytes);
  }
}

// Reports 0, 50 and 100 % and stops when the client aborts; its one output is the last
// percentage it reported.
void ProgressProcedure(void*, TDataSession* Session, const std::string&,
                       const TServerProcedureInput&, TServerProcedureOutput& Out) {
  uint16_t Last = 0;
  for (const uint16_t Percent : {0, 50, 100}) {
    bool Abort = false;
    // Set before the report, so that an abort answered at 50 leaves 50 as the output and not the 0
    // before it.
    Last = Percent;
    // Without a routine installed Abort stays false and the loop runs through to 100.
    if (Session->OnRemoteProcedureProgress)
      Session->OnRemoteProcedureProgress("step", Percent, Abort);
    if (Abort) break;
  }
  Out.Count = 1;
  const TFieldDefinition D = ParamDef(1, dtWord, 2, 0);
  Out.Definitions.assign(reinterpret_cast<const uint8_t*>(&D),
                         reinterpret_cast<const uint8_t*>(&D) + sizeof D);
  // One record of a flag byte and the word's two bytes, low byte first: 50 becomes 1, 50, 0.
  Out.Record = {1, uint8_t(Last), uint8_t(Last >> 8)};
}

// Besides the loopback clients, the fixture keeps a session of its own on the same folder. The
// tests use it to prepare rows and to check what the server really stored, without going through
// the requests under test. Settings that a test changes are set before Start.
class StatementRequestsTest : public TServerFixture {
 protected:
  // The base comes first because Folder and Engine are used right after it. The loans table is
  // made locally, before a test starts the server, so the database already holds it when the first
  // client opens it.
  void SetUp() override {
    TServerFixture::SetUp();
    InstallDataDirectories();
    InstallSQLEngine();
    DbDir = Folder / "cases";
    fs::create_directories(DbDir);
    Settings.Description = "Cases of the Osaka office";
    LocalSession = std::make_unique<TDataSession>(Engine());
    LocalFolder = static_cast<TDataDirectory*>(LocalSession->OpenDataDirectory(DbDir, DbDir));
    TDataCursor* C = TDataCursor::Create(LocalFolder);
    C->SetTableName("loans");
    C->Exclusive = true;
    TTableDefinition T =
        cursortest::AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 20)}, {1});
    C->CreateTable(T);
    // The cursor held the table exclusively; it has to go before the tests open loans through the
    // server or through the local folder.
    TDataCursor::Destroy(C);
  }
  // The procedure hook is taken back first, so none of the test procedures stays installed on the
  // engine. The folder is closed before the session that opened it goes, and the base, set up
  // first, is torn down last. LocalFolder is null when SetUp did not get as far as opening it.
  void TearDown() override {
    Engine().SetOnServerProcedure(nullptr, nullptr);
    if (LocalFolder) LocalSession->CloseDataDirectory(LocalFolder);
    LocalSession.reset();
    TServerFixture::TearDown();
  }

  // Alice holds AliceRights on Cases; the procedure "Echo" exists, alice may run it and bob
  // may not.
  void Start(uint32_t AliceRights = AllDatabaseRights) {
    // Only bob is added as a user here. Alice merely receives rights, so the account she logs in
    // with must come from the base fixture.
    StartServer([&](TConfiguration& C) {
      bool Failed = false;
      C.AddDatabase("Cases", "", DbDir, Failed);
      C.AddDatabaseUser("Cases", "alice", AliceRights);
      C.AddUser("bob", "secret", "", false, 100);
      // Bob keeps the full database rights whatever AliceRights says, which makes him the
      // counterpart for tests that take a right from alice. What he lacks is the right to execute
      // Echo.
      C.AddDatabaseUser("Cases", "bob", AllDatabaseRights);
      C.AddProcedure("Echo", "");
      C.AddProcedureUser("Echo", "alice", ProcedureRightExecute);
    });
  }
  // The version is major times 10000 plus minor times 100, so 43000 is 4.30 and 40800 is 4.08. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value; after a
  // failed login the client is still returned.
  std::unique_ptr<TTestClient> Client(int64_t Version = 43000, const std::string& User = "alice") {
    auto C = NewClient();
    EXPECT_EQ(C->ConnectParams(false, Version), 0);
    EXPECT_EQ(C->Login(User, "secret"), 0);
    return C;
  }
  // Opens the database anew for the statement. The database handle is read out before the second
  // exchange, whose reply takes the frame's place, and it is not returned; a test that needs it
  // sends the two requests itself.
  static uint32_t NewStatement(TTestClient& C) {
    EXPECT_EQ(C.Exchange(REQUEST_OPENDATADIR, {Text("Cases"), U8(0)}), 0);
    const uint32_t Db = C.Frame().ReadU32();
    EXPECT_EQ(C.Exchange(REQUEST_CREATESTMT, {U32(Db)}), 0);
    return C.Frame().ReadU32();
  }
  // The prepare request as a client of C's version sends it.
  static int Prepare(TTestClient& C, uint32_t Stmt, const std::string& SQL, uint32_t Line = 1,
                     uint32_t Column = 1, bool Live = false) {
    TParams P = {U32(Stmt), U32(uint32_t(SQL.size())), Text(SQL), U8(Live), U32(uint32_t(-1))};
    // The position fields exist from 4.09 on. For an older client Line and Column are dropped
    // here, whatever the caller passed.
    if (C.Version >= 40900) {
      P.push_back(U32(Line));
      P.push_back(U32(Column));
    }
    return C.Exchange(REQUEST_PREPARESTMT, P);
  }
  // The default Block is a count of zero: no parameters. A caller with parameters passes the whole
  // block, beginning with its count.
  static int Execute(TTestClient& C, uint32_t Stmt, const TParams& Block = {U16(0)},
                     bool WantPlan = false) {
    TParams P = {U32(Stmt)};
    P.insert(P.end(), Block.begin(), Block.end());
    // Only a peer of 4.11 or later sends the plan flag. For an older one WantPlan has no effect on
    // the request.
    if (C.Version >= 41100) P.push_back(U8(WantPlan));
    // The first of these three flags is the one the progress tests set to 1. Here it stays 0, so
    // the first frame back is the final reply and a plain Exchange is enough.
    for (int I = 0; I < 3; ++I) P.push_back(U8(0));
    return C.Exchange(REQUEST_EXECUTESTMT, P);
  }
  // Rows 1 to N are written through the local cursor, with no request to the server. Only ID is
  // set, so no row starts out with a name that the progress tests count.
  void FillLoans(int N) {
    TDataCursor* L = TDataCursor::Create(LocalFolder);
    L->SetTableName("loans");
    L->Open();
    for (int I = 1; I <= N; ++I) {
      cursortest::TRow R = cursortest::NewRow(*L);
      cursortest::Put<int32_t>(*L, R, "ID", I);
      L->AppendRecord(R.data());
    }
    TDataCursor::Destroy(L);
  }
  // Rows whose NAME is Name.
  int CountNamed(const std::string& Name) {
    TDataCursor* C = TDataCursor::Create(LocalFolder);
    C->SetTableName("loans");
    C->Open();
    int N = 0;
    cursortest::TRow Row = cursortest::NewRow(*C);
    // The cursor stands before the first record, so the first GetNextRecord delivers row one; a
    // result other than 0 ends the walk.
    C->SetToBegin();
    // NAME is read into 24 bytes, enough for its 20 characters and a terminator, and compared up
    // to the first zero byte.
    while (C->GetNextRecord(Row.data()) == 0)
      if (cursortest::Get<std::array<char, 24>>(*C, Row.data(), "NAME").data() == Name) ++N;
    TDataCursor::Destroy(C);
    return N;
  }
  int CountRows() {
    TDataCursor* C = TDataCursor::Create(LocalFolder);
    C->SetTableName("loans");
    C->Open();
    // The count is taken before the cursor is destroyed, since it is asked of the cursor.
    const int N = static_cast<int>(C->GetRecordCount());
    TDataCursor::Destroy(C);
    return N;
  }

  std::string DbDir;
  std::unique_ptr<TDataSession> LocalSession;
  // Belongs to LocalSession, which opened it and closes it again in TearDown.
  TDataDirectory* LocalFolder = nullptr;
};

TEST_F(StatementRequestsTest, ServerInformation) {
  Start();
  auto C = Client();
  ASSERT_EQ(C->Exchange(REQUEST_GETSERVERNAME), 0);
  EXPECT_EQ(C->Frame().ReadText(), "TestServer");
  ASSERT_EQ(C->Exchange(REQUEST_GETSERVERDESC), 0);
  EXPECT_EQ(C->Frame().ReadText(), "Cases of the Osaka office");
  // Both requests are compared with the same EngineNow within 1.0; the code in the message tells
  // which of them failed.
  for (uint16_t Code : {REQUEST_GETDATETIME, REQUEST_GETUTCDATETIME}) {
    ASSERT_EQ(C->Exchange(Code), 0) << Code;
    EXPECT_NEAR(C->Frame().ReadDouble(), EngineNow(), 1.0) << Code;
  }
}

// Walks the reply field by field, because its layout depends on the version the client gave when
// it connected. 40400 and 40300 stand on the two sides of the change.
TEST_F(StatementRequestsTest, PreparedInsertRepliesByClientVersion) {
  Start();
  struct Case {
    int64_t Version;
    bool HasParamCount;
  };
  for (const Case& K : {Case{43000, true}, Case{40400, true}, Case{40300, false}}) {
    SCOPED_TRACE(K.Version);
    auto C = Client(K.Version);
    const uint32_t Stmt = NewStatement(*C);
    ASSERT_EQ(Prepare(*C, Stmt, "INSERT INTO loans (ID, NAME) VALUES (?, ?)"), 0);
    TFrameBuffer& F = C->Frame();
    EXPECT_EQ(F.ReadU8(), 2);  // INSERT
    EXPECT_EQ(F.ReadU8(), 0);
    EXPECT_EQ(F.ReadU8(), 0);
    EXPECT_EQ(F.ReadU8(), 0);
    // The two question marks give a count of 2. It sits between the flags and the table name, so
    // reading it for a 4.03 client would put every later read out of step.
    if (K.HasParamCount) EXPECT_EQ(F.ReadU32(), 2u);
    EXPECT_EQ(F.ReadText(), "loans");
    // With nothing left over, an older client has been sent no field that it does not know.
    EXPECT_EQ(F.BytesLeft(), 0u);
  }
}

// A 4.08 client sends no position: its statement counts from line 1, column 1.
TEST_F(StatementRequestsTest, PrepareWithoutPositionStartsAtOneOne) {
  Start();
  // The text breaks off after WHERE, so preparing it fails with a syntax error whose logged
  // message is what the test compares.
  const std::string Bad = "SELECT * FROM loans WHERE";
  auto LoggedError = [&](int64_t Version, uint32_t Line) {
    Log.Clear();
    auto C = Client(Version);
    EXPECT_EQ(Prepare(*C, NewStatement(*C), Bad, Line, 1), 11949);
    for (const TLogRecord& R : Log.Records())
      if (LogRecordText(R.Message).find("Engine error") == 0) return LogRecordText(R.Message);
    return std::string("<none>");
  };
  // The 0 passed as the line never leaves the client, since Prepare sends no position for 4.08.
  const std::string Old = LoggedError(40800, 0);
  EXPECT_NE(Old, "<none>");
  EXPECT_EQ(Old, LoggedError(40900, 1));
  EXPECT_NE(Old, LoggedError(40900, 7));
  // And the request was read whole: a valid statement prepares.
  auto C = Client(40800);
  EXPECT_EQ(Prepare(*C, NewStatement(*C), "SELECT * FROM loans"), 0);
}

TEST_F(StatementRequestsTest, ExecuteWithParametersAndPlan) {
  Start();
  auto C = Client();
  const uint32_t Stmt = NewStatement(*C);
  ASSERT_EQ(Prepare(*C, Stmt, "INSERT INTO loans (ID, NAME) VALUES (?, ?)"), 0);
  // The statement is prepared once and executed three times, with new values in the parameter
  // block only.
  for (int I = 1; I <= 3; ++I) {
    ASSERT_EQ(Execute(*C, Stmt, IntTextBlock(I, "n" + std::to_string(I))), 0);
    // The reply opens with the execution time; the row count behind it is 1 for a single INSERT.
    C->Frame().ReadDouble();
    EXPECT_EQ(C->Frame().ReadU32(), 1u);
  }
  EXPECT_EQ(CountRows(), 3);

  // A SELECT's reply: the plan only for 4.11+ clients that want it, then the cursor state.
  struct Case {
    int64_t Version;
    bool WantPlan;
    // The number of parameters the plan takes up in the reply: its length and its bytes, or none.
    int Extra;
  };
  // The plan needs both the version and the wish: 4.30 with the flag gets it, 4.30 without it does
  // not, and for 4.10 the flag is not even sent although WantPlan is true.
  for (const Case& K : {Case{43000, true, 2}, Case{43000, false, 0}, Case{41000, true, 0}}) {
    SCOPED_TRACE(K.Version);
    auto Q = Client(K.Version);
    const uint32_t Select = NewStatement(*Q);
    ASSERT_EQ(Prepare(*Q, Select, "SELECT * FROM loans WHERE ID > 1"), 0);
    ASSERT_EQ(Execute(*Q, Select, {U16(0)}, K.WantPlan), 0);
    Q->Frame().ReadDouble();
    Q->Frame().ReadU32();
    if (K.Extra) {
      const uint32_t Length = Q->Frame().ReadU32();
      EXPECT_GT(Length, 0u);
      EXPECT_EQ(Q->Frame().ReadBytes().size(), Length);
    }
    // The cursor state is ten parameters, the same number that CursorState in TableImage.h builds.
    // A plan sent unasked would make it twelve.
    EXPECT_EQ(ParamsLeft(Q->Frame()), 10);  // the cursor state
  }
}

TEST_F(StatementRequestsTest, StartTransactionTableListByClientVersion) {
  Start();
  // The middle and last versions are the two sides of the change: 4.06 is told the tables of the
  // transaction, 4.05 is not.
  for (const int64_t Version : {int64_t(43000), int64_t(40600), int64_t(40500)}) {
    SCOPED_TRACE(Version);
    auto C = Client(Version);
    const uint32_t Stmt = NewStatement(*C);
    ASSERT_EQ(Prepare(*C, Stmt, "START TRANSACTION WITH loans"), 0);
    ASSERT_EQ(Execute(*C, Stmt), 0);
    TFrameBuffer& F = C->Frame();
    F.ReadDouble();
    F.ReadU32();
    // The list is a count followed by the names, here the one table named after WITH.
    if (Version >= 40600) {
      ASSERT_EQ(F.ReadU32(), 1u);
      EXPECT_EQ(F.ReadText(), "loans");
    }
    EXPECT_EQ(F.BytesLeft(), 0u);
    // The transaction has to end before the next round, where another client starts one on the
    // same table. The statement handle is simply prepared again with new text.
    ASSERT_EQ(Prepare(*C, Stmt, "ROLLBACK"), 0);
    ASSERT_EQ(Execute(*C, Stmt), 0);
  }
}

TEST_F(StatementRequestsTest, BadParameterBlocksAreRefused) {
  Start();
  auto C = Client();
  const uint32_t Stmt = NewStatement(*C);
  ASSERT_EQ(Prepare(*C, Stmt, "INSERT INTO loans (ID, NAME) VALUES (?, ?)"), 0);
  // A flag byte and four zero data bytes, the right size for one integer.
  TBytes Value(5, 0);
  Value[0] = 1;
  struct Case {
    const char* Name;
    TParams Block;
  };
  // One case for each way a block can contradict itself: a value reaching beyond the record, a
  // count of 60000 with a single definition behind it, and a BLOB slot of 4 bytes where length and
  // handle need 8.
  const Case Cases[] = {
      // The record is 5 bytes; this value would lie at 4..8.
      {"offset past the record", {U16(1), Raw(ParamDef(1, dtInteger, 4, 4)), Value}},
      {"more definitions than the frame", {U16(60000), Raw(ParamDef(1, dtInteger, 4, 0))}},
      {"BLOB slot too small", {U16(1), Raw(ParamDef(1, dtBlob, 4, 0)), Value, TBytes{}}},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    EXPECT_EQ(Execute(*C, Stmt, K.Block), PELDAN_REMOTEINVREQUEST);
  }
  // A refused block must not have inserted anything, not even a row of nulls.
  EXPECT_EQ(CountRows(), 0);
  // The session goes on.
  EXPECT_EQ(Execute(*C, Stmt, IntTextBlock(9, "n9")), 0);
  // Exactly the one row of the valid block; the statement prepared before the refusals could still
  // be used.
  EXPECT_EQ(CountRows(), 1);
}

// Frames cut short or naming nothing live get an error reply and leave the session working.
TEST_F(StatementRequestsTest, ShortAndForgedRequestsAreRefused) {
  Start();
  auto C = Client();
  const uint32_t Stmt = NewStatement(*C);
  // Stmt is a live handle that has not been prepared. Sent where a database handle belongs, it is
  // a handle of the wrong kind; the prepare with length 100 carries six characters; and the last
  // execute has its parameter count but none of the flags behind it.
  const std::vector<std::pair<uint16_t, TParams>> Cases = {
      {REQUEST_CREATESTMT, {}},
      {REQUEST_CREATESTMT, {U32(Stmt)}},
      {REQUEST_PREPARESTMT, {U32(Stmt)}},
      {REQUEST_PREPARESTMT, {U32(Stmt), U32(100), Text("SELECT")}},
      {REQUEST_PREPARESTMT, {U32(12345), U32(6), Text("COMMIT"), U8(0), U32(0), U32(1), U32(1)}},
      {REQUEST_EXECUTESTMT, {U32(Stmt)}},
      {REQUEST_EXECUTESTMT, {U32(Stmt), U16(0)}},
      {REQUEST_FREESTMT, {U32(12345)}},
      {REQUEST_SAVERESULT, {U32(Stmt)}},
      {REQUEST_PROCEDURE, {}},
      {REQUEST_PROCEDURE, {Text("Echo")}},
  };
  for (const auto& [Code, Params] : Cases) {
    SCOPED_TRACE(Code);
    const int Result = C->Exchange(Code, Params);
    // The error codes differ from case to case, so only a positive code, an error reply, is asked
    // for.
    EXPECT_GT(Result, 0);
  }
  // The same handle still prepares and runs, so none of the refused requests freed it or cost the
  // client its session.
  EXPECT_EQ(Prepare(*C, Stmt, "SELECT * FROM loans"), 0);
  EXPECT_EQ(Execute(*C, Stmt), 0);
}

TEST_F(StatementRequestsTest, FailedPrepareIsLoggedWithoutThePassword) {
  Start();
  auto C = Client();
  const uint32_t Stmt = NewStatement(*C);
  // Cleared after the handle is made, so that only records of the prepare are searched.
  Log.Clear();
  // NONSENSE comes after the password, so the statement fails with the password already in its
  // text.
  ASSERT_EQ(Prepare(*C, Stmt, "CREATE TABLE t2 (a INTEGER) ENCRYPTED WITH 'pw1' NONSENSE"), 11949);
  // Finding no password would also be true of an empty log. Seen demands that the statement was
  // logged, with its password masked.
  bool Seen = false;
  for (const TLogRecord& R : Log.Records()) {
    const std::string Text = LogRecordText(R.Message);
    EXPECT_EQ(Text.find("pw1"), std::string::npos) << Text;
    if (Text.find("ENCRYPTED WITH '***'") != std::string::npos) Seen = true;
  }
  EXPECT_TRUE(Seen);
}

// A statement whose freeing fails once, as one on a folder gone bad would.
class TFailingFreeStatement : public TLocalQueryStatement {
 public:
  using TLocalQueryStatement::TLocalQueryStatement;
  // The base releases the resources first and the error follows, so the failure reported leaves
  // nothing held.
  void FreeResources() override {
    TLocalQueryStatement::FreeResources();
    // exchange sets the flag and returns its old value: false on the first call, which goes on to
    // raise, and true on later ones, which return quietly. A repeated cleanup of the same
    // statement therefore does not raise again.
    if (std::exchange(FFailed, true)) return;
    GetEngine().RaiseError(PELDAN_SQLEXEC, TErrorArgs{.Message = "the statement's folder failed"});
  }

 private:
  bool FFailed = false;
};

TEST_F(StatementRequestsTest, FailedFreeIsLoggedWithoutThePassword) {
  // Installed before the server starts, so the statement the client creates is one of the failing
  // kind.
  TQueryStatement::SetFactory(
      [](TDataDirectory& F) { return std::make_unique<TFailingFreeStatement>(F); });
  // The destructor puts the usual engine back even when an ASSERT leaves the test early; otherwise
  // later tests would get failing statements. Being declared before the client, it runs after the
  // client is gone.
  struct TRestore {
    ~TRestore() {
      TQueryStatement::SetFactory(nullptr);
      InstallSQLEngine();
    }
  } Restore;
  Start();
  auto C = Client();
  const uint32_t Stmt = NewStatement(*C);
  ASSERT_EQ(Prepare(*C, Stmt, "CREATE TABLE t2 (a INTEGER, ENCRYPTED WITH 'pw1')"), 0);
  // The prepare succeeded, and what it may have logged is not of interest: from here on only the
  // failed free is recorded.
  Log.Clear();
  EXPECT_EQ(C->Exchange(REQUEST_FREESTMT, {U32(Stmt)}), PELDAN_SQLEXEC);
  bool Seen = false;
  for (const TLogRecord& R : Log.Records()) {
    const std::string Text = LogRecordText(R.Message);
    EXPECT_EQ(Text.find("pw1"), std::string::npos) << Text;
    if (Text.find("ENCRYPTED WITH '***'") != std::string::npos) Seen = true;
  }
  EXPECT_TRUE(Seen);
  // The statement is gone all the same.
  EXPECT_EQ(C->Exchange(REQUEST_FREESTMT, {U32(Stmt)}), PELDAN_REMOTEINVREQUEST);
}

TEST_F(StatementRequestsTest, SaveResultNeedsTheCreateRight) {
  // Bit 4 is the right to create tables; alice keeps all the others, so the query itself still
  // runs.
  Start(AllDatabaseRights & ~(1u << 4));
  auto C = Client();
  const uint32_t Stmt = NewStatement(*C);
  ASSERT_EQ(Prepare(*C, Stmt, "SELECT ID FROM loans"), 0);
  ASSERT_EQ(Execute(*C, Stmt), 0);
  const TParams Save = {U32(Stmt), Text("Cases"), Text("saved"), U8(0)};
  // Reading the rows is allowed, storing them as a new table is not. The next line checks on disk
  // that the refusal came before a table was made.
  EXPECT_EQ(C->Exchange(REQUEST_SAVERESULT, Save), PELDAN_REMOTENOTAUTH);
  EXPECT_FALSE(LocalFolder->TableExists("saved", false, false));

  // The same request with the right in place succeeds, so the refusal above was due to the right
  // and not to the form of the request.
  auto Bob = Client(43000, "bob");
  const uint32_t Other = NewStatement(*Bob);
  ASSERT_EQ(Prepare(*Bob, Other, "SELECT ID FROM loans"), 0);
  ASSERT_EQ(Execute(*Bob, Other), 0);
  EXPECT_EQ(Bob->Exchange(REQUEST_SAVERESULT, {U32(Other), Text("Cases"), Text("saved"), U8(0)}),
            0);
  EXPECT_TRUE(LocalFolder->TableExists("saved", false, false));
}

TEST_F(StatementRequestsTest, ResultCursorIsReadableButNotFreeable) {
  Start();
  auto C = Client();
  const uint32_t Stmt = NewStatement(*C);
  ASSERT_EQ(Prepare(*C, Stmt, "SELECT ID, NAME FROM loans ORDER BY NAME"), 0);
  TFrameBuffer& F = C->Frame();
  // For a SELECT the first byte is 1. The next one tells a live result from a stored one and
  // decides what follows the parameter count: here the cursor handle at once, while a live result
  // names its database first.
  EXPECT_EQ(F.ReadU8(), 1);
  const bool Live = F.ReadBool();
  EXPECT_FALSE(Live);
  F.ReadU8();
  F.ReadU8();
  F.ReadU32();
  // Taken from the reply now, because the next exchange replaces the frame.
  const uint32_t Cursor = F.ReadU32();
  EXPECT_EQ(F.ReadText().empty(), false);
  for (int I = 0; I < 4; ++I) F.ReadU8();
  // The result is the user's to change: its headers are not marked read-only.
  EXPECT_EQ(F.ReadU8(), 0);
  ASSERT_EQ(Execute(*C, Stmt), 0);
  // The cursor belongs to the statement, so the client may not free it by itself; it goes with
  // FREESTMT. The second FREESTMT shows that the first really removed the statement.
  EXPECT_EQ(C->Exchange(REQUEST_FREECURSOR, {U32(Cursor)}), PELDAN_REMOTEINVREQUEST);
  EXPECT_EQ(C->Exchange(REQUEST_FREESTMT, {U32(Stmt)}), 0);
  EXPECT_EQ(C->Exchange(REQUEST_FREESTMT, {U32(Stmt)}), PELDAN_REMOTEINVREQUEST);
}

// Statement progress reaches the client as kind 3 and its answer decides whether the
// statement goes on. An aborted statement ends with its error; what its own transaction had
// not committed is gone.
TEST_F(StatementRequestsTest, StatementProgressAnswersAbort) {
  Start();
  FillLoans(300);
  // With the default 20 progress steps a callback comes every 15 of the 300 rows.
  const struct {
    const char* SQL;
    int AbortAt;  // the callback answered with abort, counted from 1; 0 never
    int Code;
    const char* Name;  // the name the statement sets; null for a DELETE
    int Left;          // rows holding that name afterwards, or rows left by a DELETE
  } Cases[] = {
      {"UPDATE loans SET NAME = 'a'", 0, 0, "a", 300},
      {"UPDATE loans SET NAME = 'b'", 1, PELDAN_SQLEXEC, "b", 0},
      {"UPDATE loans SET NAME = 'c' COMMIT INTERVAL 100", 11, PELDAN_SQLEXEC, "c", 100},
      {"DELETE FROM loans", 5, PELDAN_SQLEXEC, nullptr, 300},
  };
  // In the COMMIT INTERVAL case callback 11 comes at row 11 × 15 = 165: the first 100 rows are
  // committed and stay, the 65 after them are rolled back, which leaves 100. The DELETE has to be
  // the last case, since its second run empties the table.
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.SQL);
    auto C = Client();
    const uint32_t Stmt = NewStatement(*C);
    ASSERT_EQ(Prepare(*C, Stmt, K.SQL), 0);
    // Built by hand because Execute leaves the progress flag at 0; here the byte after the plan
    // flag is 1.
    ASSERT_TRUE(C->Send(REQUEST_EXECUTESTMT, {U32(Stmt), U16(0), U8(0), U8(1), U8(0), U8(0)}));
    int Callbacks = 0, Code = -1;
    for (;;) {
      Code = C->ReceiveReply(20000);
      // Any code other than the callback's is the final reply and ends the loop.
      if (Code != PELDAN_REMOTECALLBACK) break;
      EXPECT_EQ(C->Frame().ReadU16(), CallbackStatementProgress);
      ++Callbacks;
      // The server waits for this answer before it goes on. Callbacks is already at least 1 here,
      // so an AbortAt of 0 is never met.
      ASSERT_TRUE(C->Send(REQUEST_CALLBACKRESPONSE, {U8(Callbacks == K.AbortAt)}));
    }
    EXPECT_EQ(Code, K.Code);
    if (K.AbortAt) {
      // The abort takes effect at once: no further callback arrives after the one answered with 1.
      EXPECT_EQ(Callbacks, K.AbortAt);
    } else {
      EXPECT_GT(Callbacks, 1);
      C->Frame().ReadDouble();
      EXPECT_EQ(C->Frame().ReadU32(), 300u);
    }
    // A DELETE sets no name, so the rows of the whole table are counted instead.
    EXPECT_EQ(K.Name ? CountNamed(K.Name) : CountRows(), K.Left);
    // Nothing is left locked: the statement runs again to its end.
    if (K.AbortAt) {
      // Runs without progress, and so without an abort.
      EXPECT_EQ(Execute(*C, Stmt), 0);
      // An UPDATE must now have named all 300 rows; after the DELETE the table is empty and 300 -
      // 0 gives the same 300.
      EXPECT_EQ(K.Name ? CountNamed(K.Name) : 300 - CountRows(), 300);
    }
    EXPECT_EQ(C->Exchange(REQUEST_FREESTMT, {U32(Stmt)}), 0);
  }
}

// A client gone while the server waits for its answer stops the statement as an abort would:
// no row changes, no lock stays, and its statement waits for the session to come back.
TEST_F(StatementRequestsTest, ClientGoneDuringProgressAbortsTheStatement) {
  Start();
  FillLoans(300);
  auto C = Client();
  // Kept for the reconnect at the end, as the client object is destroyed before that.
  const uint32_t SessionHandle = C->Handle;
  const uint32_t Stmt = NewStatement(*C);
  ASSERT_EQ(Prepare(*C, Stmt, "UPDATE loans SET NAME = 'x'"), 0);
  ASSERT_TRUE(C->Send(REQUEST_EXECUTESTMT, {U32(Stmt), U16(0), U8(0), U8(1), U8(0), U8(0)}));
  // Waiting for the first callback makes sure that the statement is under way and the server is
  // waiting for an answer when the connection drops.
  ASSERT_EQ(C->ReceiveReply(20000), PELDAN_REMOTECALLBACK);
  C.reset();
  // Only once the server has noticed the loss can the rows be judged.
  ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedCount() == 0; }, 10000));
  EXPECT_EQ(CountNamed("x"), 0);

  // A second client changes all 300 rows, which it could not do if the stopped statement still
  // held a lock.
  auto Other = Client();
  const uint32_t OtherStmt = NewStatement(*Other);
  ASSERT_EQ(Prepare(*Other, OtherStmt, "UPDATE loans SET NAME = 'y'"), 0);
  ASSERT_EQ(Execute(*Other, OtherStmt), 0);
  Other->Frame().ReadDouble();  // the execution time
  EXPECT_EQ(Other->Frame().ReadU32(), 300u);

  auto Back = NewClient();
  // The new connection takes over the old session by its handle. The statement is still there to
  // be freed once; the second free finds nothing.
  ASSERT_EQ(Back->Reconnect(SessionHandle), 0);
  EXPECT_EQ(Back->Exchange(REQUEST_FREESTMT, {U32(Stmt)}), 0);
  EXPECT_EQ(Back->Exchange(REQUEST_FREESTMT, {U32(Stmt)}), PELDAN_REMOTEINVREQUEST);
}

// SQL transfers on the server name files of its transfer folder only.
TEST_F(StatementRequestsTest, TransfersStayInTheTransferFolder) {
  const fs::path Transfer = Folder / "transfer";
  const fs::path Outside = Folder / "outside";
  fs::create_directories(Transfer);
  fs::create_directories(Outside);
  // A link inside the folder that leads out of it: the name link/x.txt looks harmless as text, so
  // the path must be judged by where it ends up.
  fs::create_directory_symlink(Outside, Transfer / "link");
  Settings.TransferFolder = Transfer;
  Start();
  auto C = Client();
  const uint32_t Stmt = NewStatement(*C);
  // A refusal may come from the prepare or from the execution, so the first code that is not 0 is
  // returned.
  auto Run = [&](const std::string& SQL) {
    const int P = Prepare(*C, Stmt, SQL);
    return P != 0 ? P : Execute(*C, Stmt);
  };
  // An absolute path, a step to the parent folder and a way out through the link.
  for (const std::string Name : {"/etc/hosts", "../x.txt", "link/x.txt"}) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(Run("EXPORT TABLE loans TO [" + Name + "]"), 11013);
    EXPECT_EQ(Run("IMPORT TABLE loans FROM [" + Name + "]"), 11013);
  }
  EXPECT_TRUE(fs::is_empty(Outside));
  EXPECT_FALSE(fs::exists(Folder / "x.txt"));
  // A plain name is accepted, so the refusals above do not come from transfers failing altogether.
  EXPECT_EQ(Run("EXPORT TABLE loans TO [out.txt]"), 0);
  EXPECT_TRUE(fs::exists(Transfer / "out.txt"));
}

// A live result names its database, and from 4.24 on the client's handle of it.
TEST_F(StatementRequestsTest, LiveResultNamesItsDatabase) {
  Start();
  for (const int64_t Version : {int64_t(43000), int64_t(42300)}) {
    SCOPED_TRACE(Version);
    auto C = Client(Version);
    // The two requests of NewStatement are sent here one by one, because the database handle is
    // compared with the reply below.
    ASSERT_EQ(C->Exchange(REQUEST_OPENDATADIR, {Text("Cases"), U8(0)}), 0);
    const uint32_t Db = C->Frame().ReadU32();
    ASSERT_EQ(C->Exchange(REQUEST_CREATESTMT, {U32(Db)}), 0);
    const uint32_t Stmt = C->Frame().ReadU32();
    ASSERT_EQ(Prepare(*C, Stmt, "SELECT * FROM loans", 1, 1, true), 0);
    TFrameBuffer& F = C->Frame();
    EXPECT_EQ(F.ReadU8(), 1);
    // An ASSERT, since the fields that follow are laid out differently when the result is not
    // live.
    ASSERT_TRUE(F.ReadBool());
    F.ReadU8();
    F.ReadU8();
    F.ReadU32();
    EXPECT_EQ(F.ReadText(), "Cases");
    // 4.23 and 4.30 lie on the two sides of the change. The handle is the one this client got when
    // it opened the database.
    if (Version >= 42400) EXPECT_EQ(F.ReadU32(), Db);
    F.ReadU32();  // the result cursor
    EXPECT_EQ(F.ReadText(), "loans");
  }
}

TEST_F(StatementRequestsTest, Procedures) {
  Start();
  auto Alice = Client();
  // No hook: a single u16 0.
  ASSERT_EQ(Alice->Exchange(REQUEST_PROCEDURE, {Text("Echo"), U16(0)}), 0);
  EXPECT_EQ(Alice->Frame().ReadU16(), 0);
  EXPECT_EQ(Alice->Frame().BytesLeft(), 0u);

  // From here on an allowed call returns its own inputs.
  Engine().SetOnServerProcedure(nullptr, EchoProcedure);
  // Missing and forbidden look the same.
  auto Bob = Client(43000, "bob");
  // Bob has no right to Echo and Ghost does not exist, yet both give 11300, so the code does not
  // tell a client which procedures there are.
  EXPECT_EQ(Bob->Exchange(REQUEST_PROCEDURE, {Text("Echo"), U16(0)}), 11300);
  EXPECT_EQ(Alice->Exchange(REQUEST_PROCEDURE, {Text("Ghost"), U16(0)}), 11300);

  TBytes Blob(1 << 20);
  // The low byte of I * 7 alone repeats after 256 bytes. The second term grows by one every 512,
  // so position 512 holds 1 where position 0 holds 0, and a block put in the wrong place shows.
  for (size_t I = 0; I < Blob.size(); ++I) Blob[I] = static_cast<uint8_t>(I * 7 + (I >> 9));
  // A flag byte, the 4-byte length and the 4-byte handle, which stays 0 because the client has no
  // handle to give.
  TBytes BlobValue(9, 0);
  BlobValue[0] = 1;
  const uint32_t Length = static_cast<uint32_t>(Blob.size());
  std::memcpy(BlobValue.data() + 1, &Length, 4);
  TParams In = IntTextBlock(42, "echo");
  In[0] = U16(3);
  // The definition goes behind the two others and before the values. Its offset 26 follows the
  // integer's 5 bytes and the text's 21.
  In.insert(In.begin() + 3, Raw(ParamDef(3, dtBlob, 8, 26)));
  In.push_back(BlobValue);
  // The BLOB's bytes come after all the values, so the block is the count, three definitions,
  // three values and the bytes: 8 parameters.
  In.push_back(Blob);
  TParams Request = {Text("Echo")};
  Request.insert(Request.end(), In.begin(), In.end());
  ASSERT_EQ(Alice->Exchange(REQUEST_PROCEDURE, Request, 20000), 0);
  TFrameBuffer& F = Alice->Frame();
  EXPECT_EQ(F.ReadU16(), 3);
  // The count was read above, so the comparison starts at 1.
  for (size_t I = 1; I < In.size(); ++I) {
    // The BLOB's handle slot is the sender's own: only its length goes back.
    TBytes Got = F.ReadBytes();
    // With 8 parameters this is number 6, the BLOB's slot. Only its first 5 bytes, flag and
    // length, are compared.
    if (I == In.size() - 2) {
      ASSERT_EQ(Got.size(), 9u);
      EXPECT_EQ(0, std::memcmp(Got.data(), BlobValue.data(), 5));
      continue;
    }
    EXPECT_TRUE(Got == In[I]) << "parameter " << I;
  }
  EXPECT_EQ(F.BytesLeft(), 0u);
}

TEST_F(StatementRequestsTest, ProcedureProgressReachesTheClient) {
  Start();
  // The hook serves whatever procedure is called and ignores the name; Echo is used below because
  // alice may execute it.
  Engine().SetOnServerProcedure(nullptr, ProgressProcedure);
  struct Case {
    int AbortAt;  // the callback answered with abort; -1 never
    std::vector<uint16_t> Seen;
  };
  // AbortAt counts from 0 here: 1 stops at the second report, so 0 and 50 are seen and 100 is not.
  for (const Case& K : {Case{-1, {0, 50, 100}}, Case{1, {0, 50}}}) {
    SCOPED_TRACE(K.AbortAt);
    auto C = Client();
    ASSERT_TRUE(C->Send(REQUEST_PROCEDURE, {Text("Echo"), U16(0)}));
    std::vector<uint16_t> Seen;
    int Code = -1;
    for (;;) {
      Code = C->ReceiveReply();
      if (Code != PELDAN_REMOTECALLBACK) break;
      ASSERT_EQ(C->Frame().ReadU16(), CallbackProcedureProgress);
      EXPECT_EQ(C->Frame().ReadText(), "step");
      // Recorded before the answer is built, so Seen.size() - 1 is the number of this very
      // callback.
      Seen.push_back(C->Frame().ReadU16());
      ASSERT_TRUE(
          C->Send(REQUEST_CALLBACKRESPONSE, {U8(int(Seen.size()) - 1 == K.AbortAt ? 1 : 0)}));
    }
    // An abort is no error for a procedure: it returns normally and its output still arrives.
    ASSERT_EQ(Code, 0);
    EXPECT_EQ(Seen, K.Seen);
    EXPECT_EQ(C->Frame().ReadU16(), 1);
    std::array<uint8_t, FrameDefinitionSize> Definition{};
    C->Frame().ReadDefinition(Definition.data());
    const TBytes Value = C->Frame().ReadBytes();
    ASSERT_EQ(Value.size(), 3u);
    // The flag is byte 0 and the low byte of the word is byte 1. The percentages are at most 100,
    // so that byte holds the whole value.
    EXPECT_EQ(Value[1], K.Seen.back());
  }
}

// Many clients run one prepared, parameterised INSERT at once; every row lands.
TEST_F(StatementRequestsTest, ConcurrentPreparedInserts) {
  Settings.MainThreadCacheSize = 4;
  Start();
  constexpr int Clients = 4, Rows = 100;
  std::vector<std::thread> Threads;
  std::atomic<int> Failures{0};
  for (int T = 0; T < Clients; ++T) {
    // T is captured by value, since the loop changes it while the thread runs. Client and
    // statement are the thread's own; only the server and the table are shared.
    Threads.emplace_back([&, T] {
      auto C = Client();
      const uint32_t Stmt = NewStatement(*C);
      if (Prepare(*C, Stmt, "INSERT INTO loans (ID, NAME) VALUES (?, ?)") != 0) ++Failures;
      // The IDs of thread T run from T × 1000 to T × 1000 + 99, so no two threads insert the same
      // primary key and any failure comes from running at once.
      for (int I = 0; I < Rows; ++I)
        if (Execute(*C, Stmt, IntTextBlock(T * 1000 + I, "c" + std::to_string(T))) != 0) ++Failures;
    });
  }
  // All threads are joined before the counts are read, so no insert is still on its way.
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Failures.load(), 0);
  EXPECT_EQ(CountRows(), Clients * Rows);
}

}  // namespace
}  // namespace peldan
