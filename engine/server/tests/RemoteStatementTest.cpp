// Statements of a remote session against scripted loopback servers: the exact parameters of
// create, prepare, execute, save and free, the version gates, the result opened from the
// prepare reply, the callbacks served while a statement runs and the resend rule.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/server/ClientServer.h"
#include "engine/server/RemoteQueryStatement.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/tests/FakeServer.h"
#include "engine/server/tests/TableImage.h"
#include "engine/sql/LocalQueryStatement.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/BlobCopy.h"
#include "engine/support/DataTypes.h"

namespace peldan {
namespace {

using namespace testing;

// Three different numbers, so that a handle sent in another's place fails the checks.
constexpr uint32_t FolderHandle = 901;
constexpr uint32_t StatementHandle = 7001;
constexpr uint32_t ResultHandle = 5150;

// Each test plays the server with a script run by TFakeServer and drives a real client session
// against it, both on the engine E. The script expects requests in the order in which the test
// body causes them, so a changed call order in one has to be matched in the other.
class RemoteStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallClientServer();
    InstallSQLEngine();
  }

  std::unique_ptr<TDataSession> Connect(uint16_t Port) { return ConnectedSession(E, Port); }
  static TDataDirectory& Open(TDataSession& S) {
    auto* D = dynamic_cast<TDataDirectory*>(S.OpenDataDirectory("Cases"));
    EXPECT_NE(D, nullptr);
    return *D;
  }
  static TRemoteQueryStatement& Make(TDataDirectory& D) {
    // A statement made on a remote folder must be of the remote class. The caller ends it with
    // TQueryStatement::Destroy, which sends the free request the scripts wait for.
    auto* S = dynamic_cast<TRemoteQueryStatement*>(TQueryStatement::Create(&D));
    EXPECT_NE(S, nullptr);
    return *S;
  }
  // Returns the code of the engine error that Call throws, or 0 if it returns normally; other
  // exceptions pass through and fail the test.
  static uint16_t ErrorOf(const std::function<void()>& Call) {
    try {
      Call();
    } catch (const EPELDANEngineError& Error) {
      return Error.ErrorCode;
    }
    return 0;
  }

  TDataEngine E;
};

// Connect, open "Cases" and create the statement.
void ServeStatement(TFakeServer& F, TRawPeer& P, int64_t Version) {
  // Version is what the server claims to be, and the client shapes its later requests and reads
  // the replies by it. A failed ASSERT here leaves just this helper, not the calling script.
  F.ServeConnect(P, 0, 77, Version);
  ASSERT_EQ(F.Next(P), REQUEST_OPENDATADIR);
  P.SendFrame(0, {P32(FolderHandle), P8(0)});
  ASSERT_EQ(F.Next(P), REQUEST_CREATESTMT);
  EXPECT_EQ(P.Frame().ReadHandle(), FolderHandle);
  EXPECT_EQ(P.Frame().BytesLeft(), 0u);
  P.SendFrame(0, {P32(StatementHandle)});
}

// Takes the next request and reads its leading statement handle, so the caller goes on with the
// first parameter after it.
void ExpectStatement(TFakeServer& F, TRawPeer& P, uint16_t Code) {
  ASSERT_EQ(F.Next(P), Code);
  EXPECT_EQ(P.Frame().ReadHandle(), StatementHandle);
}

// Reads a prepare request; Line and Column are 0 when the version sends none.
std::string ReadPrepare(TFakeServer& F, TRawPeer& P, int64_t Version, bool Live, int32_t MaxRows,
                        uint32_t Line = 0, uint32_t Column = 0) {
  ExpectStatement(F, P, REQUEST_PREPARESTMT);
  TFrameBuffer& R = P.Frame();
  const uint32_t Length = R.ReadU32();
  const TBytes Text = R.ReadBytes();
  EXPECT_EQ(Text.size(), Length);
  EXPECT_EQ(R.ReadBool(), Live);
  EXPECT_EQ(R.ReadI32(), MaxRows);
  // Older servers do not expect the start position; the check for leftover bytes below would catch
  // a client that sends it anyway.
  if (Version >= VersionPrepareLineColumn) {
    EXPECT_EQ(R.ReadU32(), Line);
    EXPECT_EQ(R.ReadU32(), Column);
  }
  EXPECT_EQ(R.BytesLeft(), 0u);
  return std::string(Text.begin(), Text.end());
}

TBytes DefinitionBytes(const TFieldDefinition& D) {
  TBytes B(768);
  // A definition travels as its plain 768-byte memory image, so a change to the layout of
  // TFieldDefinition changes the protocol.
  std::memcpy(B.data(), &D, 768);
  return B;
}

// Offset is that of the has-value byte; the PhysicalSize bytes of the value follow it. Members not
// given here stay zero.
TFieldDefinition Definition(uint8_t Type, uint8_t SubType, uint16_t Size, uint16_t Offset) {
  TFieldDefinition D{};
  D.DataType = Type;
  D.SubType = SubType;
  D.PhysicalSize = Size;
  D.Offset = Offset;
  return D;
}

// Three parameters in one record: an Integer 1234, a NULL string of 11 and a memo.
struct TParams {
  // The record holds just the handle of this copy, so Memo has to live as long as the record is
  // used.
  TBlobCopy Memo{TBytes{'m', 'e', 'm', 'o'}};
  // Each offset is the one before plus a has-value byte and the size: 0 + 1 + 4 = 5, then 5 + 1 +
  // 11 = 17, and 17 + 1 + 8 = 26 is the size of the record.
  std::vector<TFieldDefinition> Definitions{Definition(dtInteger, 0, 4, 0),
                                            Definition(dtString, 0, 11, 5),
                                            Definition(dtBlob, stMemo, 8, 17)};
  // Byte 5 is left at zero, which makes the string NULL.
  TBytes Record = TBytes(26, 0);
  TParams() {
    Record[0] = 1;
    const int32_t N = 1234;
    std::memcpy(&Record[1], &N, 4);
    Record[17] = 1;
    const uint32_t Length = 4, Handle = Memo.Handle();
    std::memcpy(&Record[18], &Length, 4);
    std::memcpy(&Record[22], &Handle, 4);
  }
};

// What the server reads of TParams.
void ExpectParams(TFrameBuffer& R, const TParams& Sent) {
  ASSERT_EQ(R.ReadU16(), 3);
  for (const TFieldDefinition& D : Sent.Definitions) EXPECT_EQ(R.ReadBytes(), DefinitionBytes(D));
  // 1234 is 0x04D2, sent low byte first after the has-value byte.
  EXPECT_EQ(R.ReadBytes(), (TBytes{1, 0xD2, 0x04, 0, 0}));
  // A NULL still takes its full width: 1 + 11 zero bytes.
  EXPECT_EQ(R.ReadBytes(), TBytes(12, 0));
  // The BLOB: has-value, length, 4 reserved zero bytes, then its bytes.
  EXPECT_EQ(R.ReadBytes(), (TBytes{1, 4, 0, 0, 0, 0, 0, 0, 0}));
  // The handle means nothing to the server, so the memo's content is sent in its place.
  EXPECT_EQ(R.ReadBytes(), (TBytes{'m', 'e', 'm', 'o'}));
}

// ---- prepare and execute without a result, through the version gates

TEST_F(RemoteStatementTest, InsertPrepareAndExecuteFollowTheServerVersion) {
  struct TCase {
    int64_t Version;
    int32_t ParamCount;  // what the statement knows after preparing
    const char* Target;
    bool Plan;  // the server reads the plan flag and sends a plan
  };
  // The versions lie on both sides of the gates: 43000 exchanges everything, 41000 has no plan,
  // 40300 has no parameter count and 40000 has no target name either.
  for (const TCase& K : {TCase{43000, 3, "Debtors", true}, TCase{41000, 3, "Debtors", false},
                         TCase{40800, 3, "Debtors", false}, TCase{40300, 0, "Debtors", false},
                         TCase{40000, 0, "", false}}) {
    SCOPED_TRACE(K.Version);
    const std::string SQL = "INSERT INTO Debtors VALUES (?, ?, ?)";
    TParams Params;
    TFakeServer Server(E, [&](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      ServeStatement(F, *P, K.Version);
      EXPECT_EQ(ReadPrepare(F, *P, K.Version, false, 25, 4, 9), SQL);
      std::vector<TBytes> Reply{P8(2), P8(0), P8(0), P8(0)};
      // 40300 itself is excluded, so its statement reports 0 parameters although the text has
      // three question marks.
      if (K.Version > 40300) Reply.push_back(P32(3));
      if (K.Version >= 40100) Reply.push_back(PText("Debtors"));
      P->SendFrame(0, Reply);
      ExpectStatement(F, *P, REQUEST_EXECUTESTMT);
      TFrameBuffer& R = P->Frame();
      ExpectParams(R, Params);
      // The plan flag stands before the other three. Sent to a server that does not know it, it
      // would be taken for the progress flag and shift the rest.
      if (K.Plan) {
        EXPECT_TRUE(R.ReadBool());
      }
      EXPECT_EQ(R.ReadU8(), 1);  // progress
      EXPECT_EQ(R.ReadU8(), 0);  // data lost
      EXPECT_EQ(R.ReadU8(), 1);  // log
      EXPECT_EQ(R.BytesLeft(), 0u);
      double Time = 0.25;
      TBytes TimeBytes(8);
      std::memcpy(TimeBytes.data(), &Time, 8);
      Reply = {TimeBytes, P32(1)};
      const std::string Plan = "INSERT INTO Debtors\r\n1 row";
      if (K.Plan) Reply.insert(Reply.end(), {P32(uint32_t(Plan.size())), PText(Plan)});
      P->SendFrame(0, Reply);
      ExpectStatement(F, *P, REQUEST_FREESTMT);
      EXPECT_EQ(P->Frame().BytesLeft(), 0u);
      P->SendFrame(0, {});
    });
    auto S = Connect(Server.Port());
    TDataDirectory& D = Open(*S);
    TRemoteQueryStatement& Q = Make(D);
    EXPECT_TRUE(Q.IsRemote());
    EXPECT_EQ(Q.RemoteHandle(), StatementHandle);
    // Set before preparing, because the prepare request carries it.
    Q.SetMaxRowCount(25);
    Q.PrepareStatement(SQL, 4, 9);
    EXPECT_EQ(Q.Kind, TStatementKind::skInsert);
    EXPECT_EQ(Q.ParamCount, K.ParamCount);
    EXPECT_EQ(Q.TargetTableName, K.Target);
    // Starts as a non-null pointer that is not a cursor, so that the check below proves the call
    // sets it to null for a statement without a result. Plan starts as "old" for the same reason.
    TDataCursor* Result = reinterpret_cast<TDataCursor*>(&Q);
    std::string Plan = "old";
    Q.ExecuteStatement(Result, 3, Params.Definitions.data(), Params.Record.data(),
                       uint32_t(Params.Record.size()), true, Plan, true, false, true);
    EXPECT_EQ(Result, nullptr);
    EXPECT_EQ(Q.RowsAffected, 1u);
    EXPECT_DOUBLE_EQ(Q.ExecutionTime, 0.25);
    EXPECT_EQ(Plan, K.Plan ? "INSERT INTO Debtors\r\n1 row" : "");
    // Destroy comes before Join: the script is waiting for the free request, and Join waits for
    // the script.
    TQueryStatement::Destroy(&Q);
    Server.Join();
  }
}

TEST_F(RemoteStatementTest, ParametersOutsideTheRecordAreRefusedBeforeAnythingIsSent) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    ServeStatement(F, *P, 43000);
    // The next request is the free: the bad execute never went out.
    ExpectStatement(F, *P, REQUEST_FREESTMT);
    P->SendFrame(0, {});
  });
  auto S = Connect(Server.Port());
  TDataDirectory& D = Open(*S);
  TRemoteQueryStatement& Q = Make(D);
  TParams Params;
  std::string Plan;
  TDataCursor* Result = nullptr;
  // Varies the count and the record while the three definitions stay the same. The statement is
  // not prepared first, as the record is checked without that.
  auto Execute = [&](uint16_t Count, const uint8_t* Record, uint32_t Size) {
    return ErrorOf([&] {
      Q.ExecuteStatement(Result, Count, Params.Definitions.data(), Record, Size, false, Plan, false,
                         false, false);
    });
  };
  // The memo's value ends at byte 26: a record one shorter does not hold it.
  EXPECT_EQ(Execute(3, Params.Record.data(), 25), PELDAN_SQLEXEC);
  EXPECT_EQ(Execute(1, nullptr, 0), PELDAN_SQLEXEC);
  // A BLOB handle that names no copy.
  TBytes Bad = Params.Record;
  // Bytes 22 to 25 hold the memo's handle. Its has-value byte and length stay valid, so the handle
  // alone is at fault.
  std::memset(&Bad[22], 0xEE, 4);
  EXPECT_EQ(Execute(3, Bad.data(), uint32_t(Bad.size())), PELDAN_SQLEXEC);
  TQueryStatement::Destroy(&Q);
  Server.Join();
}

// ---- the result of a SELECT

TEST_F(RemoteStatementTest, SelectResultOpensInTheFolderTheReplyNames) {
  struct TCase {
    const char* Name;
    int64_t Version;
    bool Live;
    const char* Database;  // live only
    // The server's word on whether the result has the table's full row. A live result without it
    // is followed by its own field list.
    bool SelectStar;
    bool SameFolder;          // the result lies in the statement's own folder object
    // For "live in Cases" the reply also brings handle 555, yet the result keeps 901: a database
    // with the folder's own name is the folder itself. Version 42300 sends no handle, so the new
    // folder object has 0.
    uint32_t FolderHandleIs;  // of the result's folder object
  };
  for (const TCase& K : {
           TCase{"result table", 43000, false, "", true, false, 0},
           TCase{"live in Cases", 43000, true, "Cases", true, true, FolderHandle},
           TCase{"live elsewhere, 4.24", 42400, true, "Other", false, false, 555},
           TCase{"live elsewhere, 4.23", 42300, true, "Other", true, false, 0},
       }) {
    SCOPED_TRACE(K.Name);
    const TTableImage Image = TableImage(E, 0);
    TFakeServer Server(E, [&](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      ServeStatement(F, *P, K.Version);
      ReadPrepare(F, *P, K.Version, K.Live, -1, 1, 1);
      std::vector<TBytes> Reply{P8(1), P8(K.Live), P8(K.Live), P8(K.SelectStar), P32(0)};
      if (K.Live) {
        Reply.push_back(PText(K.Database));
        if (K.Version >= VersionPrepareLiveHandle) Reply.push_back(P32(555));
      }
      // Open data: a live result is the table itself, shared; a result table is not.
      for (auto& B : std::vector<TBytes>{P32(ResultHandle), PText(K.Live ? "Debtors" : "Result1"),
                                         P8(0), P8(!K.Live), P8(1), P8(K.Live)})
        Reply.push_back(B);
      for (auto& B : Image.Params) Reply.push_back(B);
      for (auto& B : CursorState()) Reply.push_back(B);
      Reply.push_back(P8(0));
      // The client goes by the flag in the reply and not by the SQL, which is the same SELECT * in
      // the four cases.
      if (K.Live && !K.SelectStar) {
        Reply.push_back(P16(1));
        Reply.push_back(Image.Params[4]);
      }
      P->SendFrame(0, Reply);
      // Executing reads the new cursor state after the time and the count.
      ExpectStatement(F, *P, REQUEST_EXECUTESTMT);
      // Time and row count are zero; the 6 passed to CursorState is the record count the client
      // must show afterwards.
      Reply = {P64(0), P32(0)};
      for (auto& B : CursorState(6)) Reply.push_back(B);
      P->SendFrame(0, Reply);
      // The free follows the execute directly: the result cursor is not closed by a request of its
      // own.
      ExpectStatement(F, *P, REQUEST_FREESTMT);
      P->SendFrame(0, {});
    });
    auto S = Connect(Server.Port());
    TDataDirectory& D = Open(*S);
    TRemoteQueryStatement& Q = Make(D);
    Q.RequestLive = K.Live;
    Q.PrepareStatement("SELECT * FROM Debtors", 1, 1);
    EXPECT_EQ(Q.Kind, TStatementKind::skSelect);
    EXPECT_EQ(Q.ResultIsLive, K.Live);
    EXPECT_EQ(Q.ResultDatabaseName(), K.Live ? K.Database : "Remote_Query");
    ASSERT_NE(Q.ResultDatabase(), nullptr);
    EXPECT_EQ(Q.ResultDatabase() == &D, K.SameFolder);
    EXPECT_EQ(Q.ResultDatabase()->RemoteHandle, K.FolderHandleIs);
    // Preparing alone opens the cursor; executing hands back this same object with its state
    // renewed.
    TDataCursor* C = Q.GetResultCursor();
    ASSERT_NE(C, nullptr);
    EXPECT_TRUE(C->Active);
    EXPECT_EQ(C->RemoteHandle, ResultHandle);
    EXPECT_EQ(C->TableName, K.Live ? "Debtors" : "Result1");
    EXPECT_EQ(C->RecordSize, Image.RecordSize);
    EXPECT_EQ(C->FieldCount, 1u);
    EXPECT_EQ(C->RecordNumber, 3u);
    TDataCursor* Result = nullptr;
    std::string Plan;
    Q.ExecuteStatement(Result, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    EXPECT_EQ(Result, C);
    EXPECT_EQ(C->Table->GetRecordCount(), 6u);
    TQueryStatement::Destroy(&Q);
    EXPECT_FALSE(TSafeObject::IsValid(C)) << "the result cursor goes with its statement";
    Server.Join();
  }
}

// ---- callbacks, transactions, saving and the resend rule

struct TSeen {
  // One list for all callbacks, so that their order across kinds is checked as well.
  std::vector<std::string> Lines;
  // Owner is the pointer given when the callback was set; it must be a TSeen that is still alive
  // when the callback runs.
  static TSeen& Of(void* Owner) { return *static_cast<TSeen*>(Owner); }
  // On entry Abort holds the server's flag, recorded as "asked". It is then overwritten by the
  // routine's own rule: 10 with the flag set gives false, 50 with it clear gives true.
  static void Query(void* O, uint16_t Percent, bool& Abort) {
    Of(O).Lines.push_back("query " + std::to_string(Percent) + (Abort ? " asked" : ""));
    Abort = Percent >= 50;
  }
  static void Progress(void* O, uint16_t Percent) {
    Of(O).Lines.push_back("progress " + std::to_string(Percent));
  }
  static void Stepped(void* O, const std::string& Step, uint16_t Percent) {
    Of(O).Lines.push_back(Step + " " + std::to_string(Percent));
  }
  static void Log(void* O, const std::string& Text) { Of(O).Lines.push_back("log " + Text); }
  static void Lost(void* O, uint8_t Cause, const std::string& Context, bool& Continue,
                   bool& StopAsking) {
    Of(O).Lines.push_back("lost " + std::to_string(Cause) + " " + Context);
    Continue = true;
    StopAsking = true;
  }
};

TEST_F(RemoteStatementTest, CallbacksAreServedAndAnsweredWhileTheStatementRuns) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    ServeStatement(F, *P, 43000);
    ReadPrepare(F, *P, 43000, false, -1, 1, 1);
    P->SendFrame(0, {P8(3), P8(0), P8(0), P8(0), P32(0), PText("Debtors")});
    ExpectStatement(F, *P, REQUEST_EXECUTESTMT);
    auto Answer = [&](std::vector<uint8_t> Expected) {
      ASSERT_EQ(F.Next(*P), REQUEST_CALLBACKRESPONSE);
      for (uint8_t B : Expected) EXPECT_EQ(P->Frame().ReadU8(), B);
      EXPECT_EQ(P->Frame().BytesLeft(), 0u);
    };
    P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackStatementProgress), P16(10), P8(1)});
    Answer({0});
    P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackStatementProgress), P16(50), P8(0)});
    Answer({1});
    // Progress, stepped progress and log are notices: no response is expected, so the script sends
    // the next frame at once.
    P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackProgress), P16(60)});
    P->SendFrame(PELDAN_REMOTECALLBACK,
                 {P16(CallbackSteppedProgress), PText("Verifying"), P16(70)});
    P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackLog), PText("3 rows")});
    P->SendFrame(PELDAN_REMOTECALLBACK,
                 {P16(CallbackDataLost), P8(2), PText("Debtors.Name"), P8(0), P8(0)});
    // The two bytes are Continue and StopAsking, both set by the routine although they were sent
    // as 0.
    Answer({1, 1});
    // A reply code other than the callback code ends the series; here it is an error, which the
    // client throws from ExecuteStatement.
    P->SendFrame(PELDAN_SQLEXEC, ErrorContext());
    // Without a routine the server's abort flag goes back as it came.
    ExpectStatement(F, *P, REQUEST_EXECUTESTMT);
    P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackStatementProgress), P16(10), P8(1)});
    Answer({1});
    P->SendFrame(0, {P64(0), P32(0)});
    ExpectStatement(F, *P, REQUEST_FREESTMT);
    P->SendFrame(0, {});
  });
  auto S = Connect(Server.Port());
  TDataDirectory& D = Open(*S);
  TRemoteQueryStatement& Q = Make(D);
  TSeen Seen;
  Q.SetQueryProgressCallback(&Seen, &TSeen::Query);
  Q.SetProgressCallback(&Seen, &TSeen::Progress);
  Q.SetSteppedProgressCallback(&Seen, &TSeen::Stepped);
  Q.SetLogCallback(&Seen, &TSeen::Log);
  // This setter takes the routine first and the owner second, the reverse of the others.
  Q.SetDataLostCallback(&TSeen::Lost, &Seen);
  Q.PrepareStatement("UPDATE Debtors SET N = 1", 1, 1);
  TDataCursor* Result = nullptr;
  std::string Plan;
  EXPECT_EQ(ErrorOf([&] {
              Q.ExecuteStatement(Result, 0, nullptr, nullptr, 0, false, Plan, true, true, true);
            }),
            PELDAN_SQLEXEC);
  EXPECT_EQ(Seen.Lines,
            (std::vector<std::string>{"query 10 asked", "query 50", "progress 60", "Verifying 70",
                                      "log 3 rows", "lost 2 Debtors.Name"}));
  // The statement, prepared once, is executed again after its failure, with progress still
  // requested but no routine to ask.
  Q.SetQueryProgressCallback(nullptr, nullptr);
  Q.ExecuteStatement(Result, 0, nullptr, nullptr, 0, false, Plan, true, false, false);
  TQueryStatement::Destroy(&Q);
  Server.Join();
}

TEST_F(RemoteStatementTest, TransactionStatementsMarkTheFolderOnly) {
  // 43000 lists the tables in the reply and 40500 does not, so with 40500 the folder knows of the
  // transaction but not of its restriction.
  for (int64_t Version : {43000, 40500}) {
    SCOPED_TRACE(Version);
    TFakeServer Server(E, [Version](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      ServeStatement(F, *P, Version);
      // Serves one prepare and one execute; 18 starts a transaction and 20 commits it.
      auto Run = [&](uint8_t Kind, std::vector<TBytes> Extra) {
        ReadPrepare(F, *P, Version, false, -1, 1, 1);
        P->SendFrame(0, {P8(Kind), P8(0), P8(0), P8(0), P32(0), PText("")});
        ExpectStatement(F, *P, REQUEST_EXECUTESTMT);
        std::vector<TBytes> Reply{P64(0), P32(0)};
        if (Kind == 18 && Version >= VersionStartTransTables)
          Reply.insert(Reply.end(), Extra.begin(), Extra.end());
        P->SendFrame(0, Reply);
      };
      Run(18, {P32(2), PText("Debtors"), PText("History")});
      Run(18, {P32(0)});  // already in one: stays as it is
      Run(20, {});
      ExpectStatement(F, *P, REQUEST_FREESTMT);
      P->SendFrame(0, {});
      // Nothing else came: the folder asked the server for nothing.
      EXPECT_EQ(F.Next(*P, nullptr, 300), -1);
    });
    auto S = Connect(Server.Port());
    TDataDirectory& D = Open(*S);
    TRemoteQueryStatement& Q = Make(D);
    TDataCursor* Result = nullptr;
    std::string Plan;
    auto Run = [&](const char* SQL) {
      Q.PrepareStatement(SQL, 1, 1);
      Q.ExecuteStatement(Result, 0, nullptr, nullptr, 0, false, Plan, false, false, false);
    };
    Run("START TRANSACTION WITH Debtors, History");
    EXPECT_TRUE(D.InTransaction());
    EXPECT_EQ(D.RestrictedTransaction(), Version >= VersionStartTransTables);
    Run("START TRANSACTION");
    // The second start reports no tables, which alone would mean unrestricted, but the restriction
    // of the first one stands.
    EXPECT_EQ(D.RestrictedTransaction(), Version >= VersionStartTransTables);
    Run("COMMIT");
    EXPECT_FALSE(D.InTransaction());
    TQueryStatement::Destroy(&Q);
    Server.Join();
  }
}

TEST_F(RemoteStatementTest, SaveResultCarriesNamesAndProgress) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    ServeStatement(F, *P, 43000);
    ExpectStatement(F, *P, REQUEST_SAVERESULT);
    EXPECT_EQ(P->Frame().ReadText(), "Archive");
    EXPECT_EQ(P->Frame().ReadText(), "Saved");
    EXPECT_TRUE(P->Frame().ReadBool());
    EXPECT_EQ(P->Frame().BytesLeft(), 0u);
    // A save serves callbacks as an execute does; the error that follows ends it and reaches the
    // caller.
    P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackProgress), P16(100)});
    P->SendFrame(PELDAN_REMOTENOTAUTH, ErrorContext());
    ExpectStatement(F, *P, REQUEST_FREESTMT);
    P->SendFrame(0, {});
  });
  auto S = Connect(Server.Port());
  TDataDirectory& D = Open(*S);
  TRemoteQueryStatement& Q = Make(D);
  TSeen Seen;
  Q.SetProgressCallback(&Seen, &TSeen::Progress);
  EXPECT_EQ(ErrorOf([&] { Q.SaveResult("Archive", "Saved", true); }), PELDAN_REMOTENOTAUTH);
  EXPECT_EQ(Seen.Lines, std::vector<std::string>{"progress 100"});
  TQueryStatement::Destroy(&Q);
  Server.Join();
}

// An execute or save whose reply was lost may have run: it is never sent twice.
TEST_F(RemoteStatementTest, LostExecuteOrSaveIsNotSentAgain) {
  for (uint16_t Code : {REQUEST_EXECUTESTMT, REQUEST_SAVERESULT}) {
    SCOPED_TRACE(Code);
    TFakeServer Server(E, [Code](TFakeServer& F) {
      TRawPeer* First = F.Accept();
      ASSERT_NE(First, nullptr);
      ServeStatement(F, *First, 43000);
      ExpectStatement(F, *First, Code);
      // The connection breaks after the request has arrived, so the client cannot know whether it
      // ran.
      DropMidReply(*First);
      TRawPeer* Second = F.Accept();
      ASSERT_NE(Second, nullptr);
      ASSERT_TRUE(ServeReconnect(F, *Second));
      // The first request on the new connection is the free, with the old statement handle still
      // in force.
      ExpectStatement(F, *Second, REQUEST_FREESTMT);
      Second->SendFrame(0, {});
    });
    auto S = Connect(Server.Port());
    // Agrees to reconnect, so that the script's second Accept has a connection to take.
    S->OnRemoteReconnect = [](bool& Continue, bool&) { Continue = true; };
    TDataDirectory& D = Open(*S);
    TRemoteQueryStatement& Q = Make(D);
    TDataCursor* Result = nullptr;
    std::string Plan;
    EXPECT_EQ(ErrorOf([&] {
                if (Code == REQUEST_EXECUTESTMT)
                  Q.ExecuteStatement(Result, 0, nullptr, nullptr, 0, false, Plan, false, false,
                                     false);
                else
                  Q.SaveResult("Cases", "Saved", false);
              }),
              PELDAN_REMOTECOMMLOST);
    TQueryStatement::Destroy(&Q);
    Server.Join();
    // Read after Join, when the script has finished, and counted over both connections.
    const auto Codes = Server.Codes();
    EXPECT_EQ(std::count(Codes.begin(), Codes.end(), Code), 1);
  }
}

}  // namespace
}  // namespace peldan
