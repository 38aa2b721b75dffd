// Remote folders and remote cursors against scripted loopback servers: the exact parameters of
// each request, the version gates, the callbacks served while the server works, the open reply
// and the cursor state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/expr/tests/ExprTestUtil.h"
#include "engine/server/ClientServer.h"
#include "engine/server/RemoteCursor.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/tests/FakeServer.h"
#include "engine/server/tests/TableImage.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/tests/SharingTableUtil.h"

namespace peldan {
namespace {

using namespace testing;

// Handle the scripted server gives out for the folder. ExpectFolder compares the first parameter
// of later folder requests with it, and ServeCreateCursor does the same for a cursor's creation.
constexpr uint32_t FolderHandle = 901;
// Handle of the first cursor in a script. A second cursor gets CursorHandle + 1 (4243) and the
// result cursor of a statement CursorHandle + 7 (4249), so a request sent under the wrong handle
// fails by its number.
constexpr uint32_t CursorHandle = 4242;

// Holds the engine and the small client-side helpers. In each test a TFakeServer plays a script of
// requests and replies while the test body makes the calls that should cause them. The two lists
// must agree step by step: one call more, one less or one moved makes the script meet the wrong
// request.
class RemoteClientTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallClientServer(); }

  std::unique_ptr<TDataSession> Connect(uint16_t Port) { return ConnectedSession(E, Port); }
  // Sends the open request at once, so the script must reach ServeOpenFolder before it expects
  // anything else of the folder. The result is a reference because the folder stays with the
  // session; the tests give it back through CloseDataDirectory or leave it to the session's end.
  static TDataDirectory& Open(TDataSession& S, bool KeepTablesOpen = false) {
    auto* D =
        dynamic_cast<TDataDirectory*>(S.OpenDataDirectory("Cases", {}, false, KeepTablesOpen));
    EXPECT_NE(D, nullptr);
    return *D;
  }
  // Turns an expected engine error into its code; 0 means that the call returned normally. An
  // exception of another type is not caught and ends the test, so a comparison with a code also
  // checks the type of the exception.
  static uint16_t ErrorOf(const std::function<void()>& Call) {
    try {
      Call();
    } catch (const EPELDANEngineError& Error) {
      return Error.ErrorCode;
    }
    return 0;
  }

  // Handed both to the fake server and to the session. As a member of the fixture it is destroyed
  // after the locals of a test body, so it outlives the servers and sessions built on it.
  TDataEngine E;
};

// Serves an open-database request: name, the flag byte when the version has it.
void ServeOpenFolder(TFakeServer& F, TRawPeer& P, int64_t Version, uint8_t ReadOnly = 0,
                     bool* KeepSeen = nullptr) {
  // A failed ASSERT in a helper returns from the helper alone. The script that called it goes on
  // with its next step, so the first failure reported is the one to read.
  ASSERT_EQ(F.Next(P), REQUEST_OPENDATADIR);
  EXPECT_EQ(P.Frame().ReadText(), "Cases");
  // Version must be the number that ServeConnect announced. The client decides by that number
  // whether to send the byte, and a different one here would read a parameter that is not there or
  // leave one over.
  if (Version >= VersionKeepTablesOpen) {
    const bool Keep = P.Frame().ReadBool();
    if (KeepSeen) *KeepSeen = Keep;
  }
  // Nothing may follow. With a version below the gate this is the check that the client left the
  // keep byte out, even though its caller asked for open tables.
  EXPECT_EQ(P.Frame().BytesLeft(), 0u);
  // A reply starts with its result code, here 0 for success, followed by the parameters: the
  // 4-byte handle and then the read-only mark, which ends up in ReadOnlyFolder.
  P.SendFrame(0, {P32(FolderHandle), P8(ReadOnly)});
}

// Reads the folder handle every folder request starts with.
void ExpectFolder(TRawPeer& P, uint16_t Code, TFakeServer& F) {
  // Reads the code and the handle and stops there, so the caller goes on with the request's own
  // parameters from the same frame.
  ASSERT_EQ(F.Next(P), Code);
  EXPECT_EQ(P.Frame().ReadHandle(), FolderHandle);
}

// Lists travel as a 4-byte count followed by that many texts. A count of 0 gives an empty list and
// reads nothing further.
std::vector<std::string> ReadList(TFrameBuffer& R) {
  std::vector<std::string> List(R.ReadU32());
  for (auto& T : List) T = R.ReadText();
  return List;
}

// ---- folder requests

TEST_F(RemoteClientTest, FolderRequestsCarryTheirParametersAndReadTheirReplies) {
  // The script waits for requests while the body below makes its calls, and each call waits for
  // its reply. That is why the server is created before the session: its port has to be known, and
  // its script has to be there to answer.
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    // Version 43000 lies above both gates used here, so this script expects the keep byte on
    // opening and the table list on starting a transaction. The test after this one covers an
    // older version.
    F.ServeConnect(*P, 0, 77, 43000);
    bool Keep = false;
    ServeOpenFolder(F, *P, 43000, 0, &Keep);
    EXPECT_TRUE(Keep);
    ExpectFolder(*P, REQUEST_GETTABLENAMES, F);
    P->SendFrame(0, {P32(2), PText("Debtors"), PText("History")});
    ExpectFolder(*P, REQUEST_TABLEEXISTS, F);
    // The caller asked for "Debtors.dat"; the name travels without its extension.
    EXPECT_EQ(P->Frame().ReadText(), "Debtors");
    P->SendFrame(0, {P8(1)});
    ExpectFolder(*P, REQUEST_TABLEEXISTS, F);
    EXPECT_EQ(P->Frame().ReadText(), "None");
    P->SendFrame(0, {P8(0)});
    ExpectFolder(*P, REQUEST_STARTTRANS, F);
    // A restricted transaction sends the names of its tables in the order the caller gave them.
    EXPECT_EQ(ReadList(P->Frame()), (std::vector<std::string>{"Debtors", "History"}));
    P->SendFrame(0, {});
    ExpectFolder(*P, REQUEST_COMMITTRANS, F);
    // The call is Commit(false, true), while the wire has 1 and then 0: ending the transaction
    // goes first and flushing second, the reverse of the order of the arguments.
    EXPECT_EQ(P->Frame().ReadU8(), 1);  // EndTransaction
    EXPECT_EQ(P->Frame().ReadU8(), 0);  // Flush
    P->SendFrame(0, {});
    ExpectFolder(*P, REQUEST_STARTTRANS, F);
    // An unrestricted transaction still sends the count, as 0, when the server's version knows the
    // list. Leaving it out would be the form for older servers.
    EXPECT_EQ(P->Frame().ReadU32(), 0u);
    P->SendFrame(0, {});
    ExpectFolder(*P, REQUEST_ROLLBACKTRANS, F);
    EXPECT_EQ(P->Frame().BytesLeft(), 0u);
    P->SendFrame(0, {});
    // This request belongs to the client and not to a folder: its first parameter is the client's
    // identity as a text. ExpectFolder would fail on it, so the code is read directly.
    ASSERT_EQ(F.Next(*P), REQUEST_DELALLMEMTABLES);
    EXPECT_EQ(P->Frame().ReadText(), ClientIdentity());
    P->SendFrame(0, {});
    ExpectFolder(*P, REQUEST_CLOSEDATADIR, F);
    P->SendFrame(0, {});
  });
  auto S = Connect(Server.Port());
  // The true asks for tables to be kept open. It has to show up twice: as the byte the script
  // stores in Keep, and as KeepTablesOpen on the client's folder.
  TDataDirectory& D = Open(*S, true);
  EXPECT_TRUE(D.IsRemote());
  EXPECT_EQ(D.RemoteHandle, FolderHandle);
  EXPECT_FALSE(D.ReadOnlyFolder);
  EXPECT_TRUE(D.KeepTablesOpen);
  EXPECT_EQ(D.GetDatabaseName(), "Cases");
  std::vector<std::string> Names;
  D.GetTableNames(Names);
  EXPECT_EQ(Names, (std::vector<std::string>{"Debtors", "History"}));
  EXPECT_TRUE(D.TableExists("Debtors.dat", false, false));
  EXPECT_FALSE(D.TableExists("None", false, false));
  // The list is passed by pointer, and a call without an argument means an unrestricted
  // transaction. Both forms are used below because their requests differ in the count they send.
  const std::vector<std::string> Tables{"Debtors", "History"};
  D.StartTransaction(&Tables);
  EXPECT_TRUE(D.InTransaction());
  EXPECT_TRUE(D.RestrictedTransaction());
  D.Commit(false, true);
  EXPECT_FALSE(D.InTransaction());
  D.StartTransaction();
  EXPECT_TRUE(D.InTransaction());
  D.Rollback();
  EXPECT_FALSE(D.InTransaction());
  D.DeleteAllMemoryTables();
  // Takes the folder out of the session's list after the server has answered, so D is not used
  // past this line.
  S->CloseDataDirectory(&D);
  EXPECT_TRUE(S->Folders().empty());
  // Waits for the script to run to its end, so that the expectations inside it have been checked
  // before the test finishes.
  Server.Join();
}

// Version 40500 lies below both gates. The caller still asks for open tables and for a restricted
// transaction, and the requests must simply lack those parameters instead of failing.
TEST_F(RemoteClientTest, OlderServersGetNeitherTheKeepByteNorTheTableList) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P, 0, 77, 40500);
    ServeOpenFolder(F, *P, 40500, 1);
    // One start is scripted although the body calls StartTransaction twice. The first call must
    // send nothing, because the folder is marked read-only.
    ExpectFolder(*P, REQUEST_STARTTRANS, F);
    // The caller named "Debtors", but neither a count nor a name may be in the request. The
    // transaction starts all the same.
    EXPECT_EQ(P->Frame().BytesLeft(), 0u);
    P->SendFrame(0, {});
  });
  auto S = Connect(Server.Port());
  TDataDirectory& D = Open(*S, true);
  // The server's read-only mark stops a transaction here, as a read-only folder's lock does.
  EXPECT_TRUE(D.ReadOnlyFolder);
  D.StartTransaction();
  EXPECT_FALSE(D.InTransaction());
  // Clearing the mark by hand lets the second call reach the server. InTransaction then tells the
  // two calls apart: false after the first, true after the second.
  D.ReadOnlyFolder = false;
  const std::vector<std::string> Tables{"Debtors"};
  D.StartTransaction(&Tables);
  EXPECT_TRUE(D.InTransaction());
  // The script has no step for closing the folder. Join returns when it has ended, and the session
  // is destroyed after that, when the test leaves its scope.
  Server.Join();
}

// The failure must reach the caller as the server's own code and must still clear the client's
// mark. A client that kept InTransaction would hold on to a transaction the server no longer has.
TEST_F(RemoteClientTest, AFailedCommitEndsTheTransactionAsTheServerRolledItBack) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    // ServeConnect runs with its default version here, while this helper is told 43000. The
    // default therefore has to be at or above the gate of the keep byte; with a lower default this
    // call would need the same lower number.
    ServeOpenFolder(F, *P, 43000);
    ExpectFolder(*P, REQUEST_STARTTRANS, F);
    P->SendFrame(0, {});
    ExpectFolder(*P, REQUEST_COMMITTRANS, F);
    // A reply with a non-zero result code carries the error's context in place of the usual
    // parameters.
    P->SendFrame(PELDAN_OSEACCES, ErrorContext());
  });
  auto S = Connect(Server.Port());
  TDataDirectory& D = Open(*S);
  D.StartTransaction();
  // ErrorOf catches the exception, so the state left behind by the failed commit can be checked on
  // the next line.
  EXPECT_EQ(ErrorOf([&] { D.Commit(true, true); }), PELDAN_OSEACCES);
  EXPECT_FALSE(D.InTransaction());
  Server.Join();
}

// ---- backup and restore

struct TBackupLog {
  // The callbacks add to these lists in the order of their arrival, so the comparisons below check
  // order and number as well as content.
  std::vector<std::pair<std::string, int>> Progress;
  std::vector<std::string> Lines;
  // Static, so that it can be passed as a plain function together with a data pointer. Data must
  // be the address of a TBackupLog, as the cast does not check it; the tests pass &Log with both
  // callbacks.
  static void OnProgress(void* Data, const std::string& Text, int Percent) {
    static_cast<TBackupLog*>(Data)->Progress.emplace_back(Text, Percent);
  }
  static void OnLog(void* Data, const std::string& Text) {
    static_cast<TBackupLog*>(Data)->Lines.push_back(Text);
  }
};

// Four requests on one folder: a backup that succeeds, the information on it, a restore that
// reports false, and a backup the server refuses. The difference between false and an error is
// part of what is checked.
TEST_F(RemoteClientTest, BackupAndRestoreServeProgressAndLogCallbacksThenReadTheResult) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    ServeOpenFolder(F, *P, 43000);
    ExpectFolder(*P, REQUEST_BACKUP, F);
    // R stays bound to the peer's one frame, which Next fills again with each request. That is why
    // the restore further down can be read through the same reference.
    TFrameBuffer& R = P->Frame();
    EXPECT_EQ(R.ReadText(), "nightly.bkp");
    EXPECT_EQ(R.ReadText(), "before the rate change");
    EXPECT_EQ(R.ReadU8(), 6);
    EXPECT_EQ(ReadList(R), (std::vector<std::string>{"Debtors"}));
    // The two bytes tell the server which callbacks the client has set, so it need not send what
    // nobody would receive. Both are set for this backup.
    EXPECT_EQ(R.ReadU8(), 1);  // progress wanted
    EXPECT_EQ(R.ReadU8(), 1);  // log wanted
    // Callbacks come as frames with their own result code ahead of the final reply. The log and
    // progress kinds expect no answer, so the script sends both and goes straight on to the
    // result.
    P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackLog), PText("Backup started")});
    P->SendFrame(PELDAN_REMOTECALLBACK,
                 {P16(CallbackSteppedProgress), PText("Debtors (data)"), P16(50)});
    // The final reply is one byte, which becomes the return value of Backup: 1 gives true. The
    // restore below sends 0 and gives false without an exception.
    P->SendFrame(0, {P8(1)});
    ExpectFolder(*P, REQUEST_BACKUPINFO, F);
    EXPECT_EQ(P->Frame().ReadText(), "nightly.bkp");
    // The date travels as the 8 raw bytes of a double. Half a day (.5) has an exact binary form,
    // so the client's value can be compared with plain equality.
    double When = 46000.5;
    TBytes Date(8);
    std::memcpy(Date.data(), &When, 8);
    P->SendFrame(0, {P8(1), PText("before the rate change"), Date, P32(1), PText("Debtors")});
    ExpectFolder(*P, REQUEST_RESTORE, F);
    EXPECT_EQ(R.ReadText(), "nightly.bkp");
    EXPECT_EQ(ReadList(R), (std::vector<std::string>{"Debtors"}));
    // The progress callback was cleared between the two calls and the log callback was not, so the
    // same pair of bytes now reads 0 and 1. The flags are worked out anew for each request.
    EXPECT_EQ(R.ReadU8(), 0);  // no progress callback set
    EXPECT_EQ(R.ReadU8(), 1);
    P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackLog), PText("Restore started")});
    P->SendFrame(0, {P8(0)});
    // Just the code and the handle are read; the remaining parameters do not matter, because the
    // request is refused. Next starts with a fresh frame whatever was left in this one.
    ExpectFolder(*P, REQUEST_BACKUP, F);
    P->SendFrame(PELDAN_OSEACCES, ErrorContext());
  });
  auto S = Connect(Server.Port());
  TDataDirectory& D = Open(*S);
  TBackupLog Log;
  D.SetOnProgress(&Log, TBackupLog::OnProgress);
  D.SetOnLog(&Log, TBackupLog::OnLog);
  EXPECT_TRUE(D.Backup("nightly.bkp", "before the rate change", 6, {"Debtors"}));
  // The server names the table and the file kind; the text passes unchanged.
  EXPECT_EQ(Log.Progress, (std::vector<std::pair<std::string, int>>{{"Debtors (data)", 50}}));
  std::string Description;
  double Date = 0;
  std::vector<std::string> Tables;
  EXPECT_TRUE(D.GetBackupInfo("nightly.bkp", Description, Date, Tables));
  EXPECT_EQ(Description, "before the rate change");
  EXPECT_EQ(Date, 46000.5);
  EXPECT_EQ(Tables, std::vector<std::string>{"Debtors"});
  // From here on progress is not wanted. Log stays attached through the other callback, which is
  // why its second line still arrives during the restore.
  D.SetOnProgress(nullptr, nullptr);
  EXPECT_FALSE(D.Restore("nightly.bkp", {"Debtors"}));
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"Backup started", "Restore started"}));
  // A refusal of the server (a file outside its backup folder) reaches the caller.
  EXPECT_EQ(ErrorOf([&] { D.Backup("../x", "", 0, {}); }), PELDAN_OSEACCES);
  Server.Join();
}

// ---- cursors

void ServeCreateCursor(TFakeServer& F, TRawPeer& P, uint32_t Handle) {
  // The request names the folder and brings back the handle of a new cursor. Creating and opening
  // are separate requests, so a script with two cursors must serve them in the order the client
  // makes them.
  ASSERT_EQ(F.Next(P), REQUEST_CREATECURSOR);
  EXPECT_EQ(P.Frame().ReadHandle(), FolderHandle);
  P.SendFrame(0, {P32(Handle)});
}

void ExpectCursor(TFakeServer& F, TRawPeer& P, uint16_t Code, uint32_t Handle) {
  // The counterpart of ExpectFolder for cursors: it checks code and handle and leaves the frame at
  // the first parameter of the request itself.
  ASSERT_EQ(F.Next(P), Code);
  EXPECT_EQ(P.Frame().ReadHandle(), Handle);
}

TEST_F(RemoteClientTest, OpenReadsHeadersOnlyForTheTablesFirstCursorAndAnswersFromTheCopies) {
  // The 1 is the read-only byte in the image. The cursor asks for write access below and still
  // ends up with ReadOnly set, so the flag must come from the server's reply.
  const TTableImage Image = TableImage(E, 1);
  TFakeServer Server(E, [&Image](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    ServeOpenFolder(F, *P, 43000);
    ServeCreateCursor(F, *P, CursorHandle);
    ExpectCursor(F, *P, REQUEST_OPENCURSOR, CursorHandle);
    EXPECT_EQ(P->Frame().ReadText(), "Debtors");
    EXPECT_EQ(P->Frame().ReadU8(), 0);  // exclusive
    EXPECT_EQ(P->Frame().ReadU8(), 0);  // read-only
    // The reply to the first open has three parts in a fixed order: the table's headers, the
    // cursor state and the index byte. The client reads them one after another, so a missing part
    // shifts everything behind it.
    std::vector<TBytes> Reply = Image.Params;
    for (auto& B : CursorState()) Reply.push_back(B);
    Reply.push_back(P8(1));  // the server's cursor selected index 1
    P->SendFrame(0, Reply);
    // The second cursor on the open table: no headers.
    ServeCreateCursor(F, *P, CursorHandle + 1);
    ExpectCursor(F, *P, REQUEST_OPENCURSOR, CursorHandle + 1);
    // The 12 is a new record count for the table. The second reply starts directly with the state,
    // since the client already has the headers from the first cursor.
    Reply = CursorState(12);
    Reply.push_back(P8(0));
    P->SendFrame(0, Reply);
    // Each cursor is closed and then freed, and the second one goes first because the body
    // destroys it first. Swapping the two Destroy calls would break this script.
    ExpectCursor(F, *P, REQUEST_CLOSECURSOR, CursorHandle + 1);
    P->SendFrame(0, {});
    ExpectCursor(F, *P, REQUEST_FREECURSOR, CursorHandle + 1);
    P->SendFrame(0, {});
    ExpectCursor(F, *P, REQUEST_CLOSECURSOR, CursorHandle);
    P->SendFrame(0, {});
    ExpectCursor(F, *P, REQUEST_FREECURSOR, CursorHandle);
    P->SendFrame(0, {});
  });
  auto S = Connect(Server.Port());
  TDataDirectory& D = Open(*S);
  // Creating the cursor already sends a request: its remote handle is there before a table name is
  // set.
  TDataCursor* C = TDataCursor::Create(&D);
  EXPECT_EQ(C->RemoteHandle, CursorHandle);
  C->SetTableName("Debtors");
  C->Open();
  ASSERT_TRUE(C->Active);
  EXPECT_EQ(C->FieldCount, 1);
  EXPECT_EQ(C->GetFieldDefinition(1)->Name.Get(), "N");
  EXPECT_EQ(C->ActiveIndex, 1);
  EXPECT_EQ(C->GetIndexCount(), 1u);
  // Read-only byte 1: the user may not write.
  EXPECT_TRUE(C->ReadOnly);
  // The cursor state and its counters, kept without another request.
  EXPECT_EQ(C->RecordNumber, 3u);
  EXPECT_EQ(C->PhysicalRecordNumber, 5u);
  EXPECT_EQ(C->RemoteRecordCount, 7u);
  // The counts are kept on the table object and not on the cursor, so cursors that share a table
  // see the same numbers. The second open below relies on this.
  EXPECT_EQ(C->Table->GetPhysicalRecordCount(), 9u);
  EXPECT_EQ(C->Table->GetRecordCount(), 8u);
  EXPECT_EQ(C->GetLastAutoIncValue(), 55u);
  EXPECT_DOUBLE_EQ(C->GetLastUpdated(), 46001.25);
  EXPECT_EQ(C->GetIndexPageSize(), 1024u);
  EXPECT_EQ(C->Bookmark, P32(5));
  // The request code sits in bytes 21 and 22 of the kept header, low byte first. The shift binds
  // tighter than the bitwise or, so the high byte is moved up before the two are joined.
  EXPECT_EQ(C->LastRequestHeader[21] | C->LastRequestHeader[22] << 8, REQUEST_OPENCURSOR);
  TDataCursor* Second = TDataCursor::Create(&D);
  Second->SetTableName("Debtors");
  Second->Open();
  // Both cursors use one table object, which is how the second knows its field although its reply
  // had no headers.
  EXPECT_EQ(Second->Table, C->Table);
  EXPECT_EQ(Second->FieldCount, 1);
  EXPECT_EQ(Second->ActiveIndex, 0);
  // The count was 8 after the first open. The state that came with the second cursor changed it to
  // 12, and the first cursor sees that through the shared table.
  EXPECT_EQ(C->Table->GetRecordCount(), 12u);
  TDataCursor::Destroy(Second);
  TDataCursor::Destroy(C);
  // The table leaves the folder's list after its last cursor is gone. One cursor still open would
  // have kept it there.
  EXPECT_TRUE(D.OpenTables().empty());
  Server.Join();
}

// Two opens on the same cursor fail in different ways: first the server refuses, then its reply
// cannot be read. After each the client must have sent a close and must have no table left over.
TEST_F(RemoteClientTest, AFailedOpenLeavesTheCursorClosedAndUsable) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    ServeOpenFolder(F, *P, 43000);
    ServeCreateCursor(F, *P, CursorHandle);
    ExpectCursor(F, *P, REQUEST_OPENCURSOR, CursorHandle);
    P->SendFrame(PELDAN_REMOTENOTAUTH, ErrorContext());
    // The close after a failed open is the cursor's own; the server's answer does not matter.
    ExpectCursor(F, *P, REQUEST_CLOSECURSOR, CursorHandle);
    // The close fails too, and with another code. The caller must still see PELDAN_REMOTENOTAUTH,
    // the reason the open failed, and not the error of the clean-up.
    P->SendFrame(PELDAN_REMOTEINVREQUEST, ErrorContext());
    // A damaged reply: the header block ends early.
    ExpectCursor(F, *P, REQUEST_OPENCURSOR, CursorHandle);
    // The result code is 0, so the client starts to take the reply in. The 100 bytes are too few
    // for the header block, and that is reported as PELDAN_UNCOMPRESS.
    P->SendFrame(0, {P8(0), P8(0), TBytes(100)});
    ExpectCursor(F, *P, REQUEST_CLOSECURSOR, CursorHandle);
    P->SendFrame(0, {});
  });
  auto S = Connect(Server.Port());
  TDataDirectory& D = Open(*S);
  TDataCursor* C = TDataCursor::Create(&D);
  C->SetTableName("Debtors");
  EXPECT_EQ(ErrorOf([&] { C->Open(); }), PELDAN_REMOTENOTAUTH);
  EXPECT_FALSE(C->Active);
  EXPECT_EQ(C->Table, nullptr);
  EXPECT_TRUE(D.OpenTables().empty());
  // The same cursor opens again without being created anew, so the first failure has to leave its
  // handle usable. The request reaches the server, and this time the error is found on the
  // client's side.
  EXPECT_EQ(ErrorOf([&] { C->Open(); }), PELDAN_UNCOMPRESS);
  EXPECT_FALSE(C->Active);
  EXPECT_TRUE(D.OpenTables().empty());
  Server.Join();
}

// Every callback kind a cursor request may meet, served on the way to the final reply (here the
// full-text parameters), for servers before and from 4.19.
TEST_F(RemoteClientTest, CursorRequestsServeEveryCallbackKind) {
  // 41800 and 41900 lie on either side of the gate for the extra byte in the update-error
  // callback. The rest of the exchange is the same for both.
  for (const int64_t Version : {int64_t(41800), int64_t(41900)}) {
    SCOPED_TRACE(Version);
    const TTableImage Image = TableImage(E, 0);
    // Filled by the script and compared by the body. The last answer is stored before the final
    // reply is sent, so the three entries are there when LoadTextIndexParams returns.
    std::vector<std::vector<uint8_t>> Answers;
    TFakeServer Server(E, [&](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      F.ServeConnect(*P, 0, 77, Version);
      ServeOpenFolder(F, *P, Version);
      ServeCreateCursor(F, *P, CursorHandle);
      ExpectCursor(F, *P, REQUEST_OPENCURSOR, CursorHandle);
      std::vector<TBytes> Reply = Image.Params;
      for (auto& B : CursorState()) Reply.push_back(B);
      Reply.push_back(P8(0));
      P->SendFrame(0, Reply);
      ExpectCursor(F, *P, REQUEST_TEXTINDEXPARAMS, CursorHandle);
      // Waits for the client's response and keeps its bytes, one for each parameter. If another
      // request arrives, nothing is stored, and the comparison of Answers then fails by its
      // length.
      auto Answer = [&] {
        if (F.Next(*P) != REQUEST_CALLBACKRESPONSE) return;
        std::vector<uint8_t> Bytes;
        while (P->Frame().BytesLeft() > 0) Bytes.push_back(P->Frame().ReadU8());
        Answers.push_back(Bytes);
      };
      const TBytes Record(4, 0x11);
      // The first three callbacks only report something, so the script sends them without waiting.
      // The filter, data-lost and update-error callbacks ask for a decision, and each must be
      // answered before the next frame is sent.
      P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackProgress), P16(40)});
      P->SendFrame(PELDAN_REMOTECALLBACK,
                   {P16(CallbackSteppedProgress), PText("Verifying"), P16(60)});
      P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackLog), PText("Index ByN checked")});
      P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackFilter), Record, P32(9)});
      Answer();
      P->SendFrame(PELDAN_REMOTECALLBACK,
                   {P16(CallbackDataLost), P8(2), PText("N shortened"), P8(0), P8(0)});
      Answer();
      // Two record images, the error code 8708 and the operation go to the client. The byte for a
      // possible retry follows only from 4.19 on; without it the client's callback must see false.
      std::vector<TBytes> Update{P16(CallbackUpdateError), Record, TBytes(4, 0), P32(8708), P8(1)};
      if (Version >= VersionUpdateErrorExtraByte) Update.push_back(P8(1));
      P->SendFrame(PELDAN_REMOTECALLBACK, Update);
      Answer();
      // The final reply: two stop words with their count, then the space characters and then the
      // characters to include. It ends the request that the callbacks interrupted.
      P->SendFrame(0, {P32(2), PText("a"), PText("the"), PText(" ,"), PText("#")});
      ExpectCursor(F, *P, REQUEST_CLOSECURSOR, CursorHandle);
      P->SendFrame(0, {});
      ExpectCursor(F, *P, REQUEST_FREECURSOR, CursorHandle);
      P->SendFrame(0, {});
    });
    auto S = Connect(Server.Port());
    TDataDirectory& D = Open(*S);
    TDataCursor* C = TDataCursor::Create(&D);
    C->SetTableName("Debtors");
    C->Open();
    std::vector<std::string> Seen;
    C->SetProgressCallback([&](uint16_t P) { Seen.push_back("progress " + std::to_string(P)); });
    C->SetStepProgressCallback(
        [&](const std::string& M, uint16_t P) { Seen.push_back(M + " " + std::to_string(P)); });
    C->SetLogCallback([&](const std::string& M) { Seen.push_back(M); });
    // The callback sets Continue and leaves its last argument alone. The answer is therefore the
    // pair 1, 0: the first as changed here, the second as the server sent it.
    C->SetDataLostCallback([&](uint8_t Cause, const std::string& M, bool& Continue, bool&) {
      Seen.push_back("lost " + std::to_string(Cause) + " " + M);
      Continue = true;
    });
    bool RetrySeen = false;
    // The error arrives as an exception pointer, so the callback has to rethrow it to reach the
    // code. The action it chooses is the one byte of the answer.
    C->SetUpdateErrorCallback([&](uint8_t* Record, uint8_t Operation, bool Retry,
                                  const std::exception_ptr& Error, uint8_t& Action) {
      RetrySeen = Retry;
      EXPECT_EQ(Record[0], 0x11);
      EXPECT_EQ(Operation, 1);
      try {
        std::rethrow_exception(Error);
      } catch (const EPELDANEngineError& E) {
        EXPECT_EQ(E.ErrorCode, 8708);
      }
      Action = 3;
    });
    // One call covers the whole exchange: it runs the callbacks in turn, sends the three answers
    // and returns only after the final reply. Seen and Answers are complete at this point.
    C->LoadTextIndexParams();
    EXPECT_EQ(Seen, (std::vector<std::string>{"progress 40", "Verifying 60", "Index ByN checked",
                                              "lost 2 N shortened"}));
    // No active callback filter: the record does not pass. Data lost: continue, stop asking.
    // Update error: the action chosen.
    EXPECT_EQ(Answers, (std::vector<std::vector<uint8_t>>{{0}, {1, 0}, {3}}));
    EXPECT_EQ(RetrySeen, Version >= VersionUpdateErrorExtraByte);
    EXPECT_EQ(C->StopWords.Count(), 2);
    EXPECT_TRUE(C->SpaceChars.test(' ') && C->SpaceChars.test(','));
    EXPECT_EQ(C->SpaceChars.count(), 2u);
    EXPECT_TRUE(C->IncludeChars.test('#'));
    // The full-text request leaves the position: the open stays the last positioning request.
    EXPECT_EQ(C->LastRequestHeader[21] | C->LastRequestHeader[22] << 8, REQUEST_OPENCURSOR);
    TDataCursor::Destroy(C);
    Server.Join();
  }
}

// What a statement's reply hands a result cursor: its definitions with computed-field trees,
// in the old numbering from 4.05 servers and older, and the open data of a server cursor.
TEST_F(RemoteClientTest, StatementRepliesRebuildDefinitionsAndOpenData) {
  // The tree that the client must rebuild in both rounds. It is kept unchanged, and what goes on
  // the wire is made from a copy.
  const std::unique_ptr<TExpToken> Original = exprtest::Parse("UPPER('x') = 'X'");
  // 40500 is the last version with the old numbering of expression nodes, and 40600 already uses
  // the new one. Both rounds must end with the same tree on the client.
  for (const int64_t Version : {int64_t(40500), int64_t(40600)}) {
    SCOPED_TRACE(Version);
    TTableImage Image = TableImage(E, 0);
    TFieldDefinition Computed{};
    // Must be done before the erase below. The definition is parameter 4 of the full image; once
    // the password parameter is gone it has moved to place 3.
    std::memcpy(&Computed, Image.Params[4].data(), sizeof Computed);
    Computed.Computed = 1;
    // Servers before 4.16 send no table password.
    Image.Params.erase(Image.Params.begin() + 3);
    // EncodeExpressionKinds changes the tree it is given. Working on a clone keeps Original in the
    // current numbering for the comparison at the end and for the second round.
    std::unique_ptr<TExpToken> Sent = CloneExpression(Original.get());
    if (Version <= 40500) EncodeExpressionKinds(Sent.get());
    TBytes Tree;
    WriteExpressionTree(Sent.get(), Tree);
    TFakeServer Server(E, [&](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      F.ServeConnect(*P, 0, 77, Version);
      ServeOpenFolder(F, *P, Version);
      ServeCreateCursor(F, *P, CursorHandle);
      ExpectCursor(F, *P, REQUEST_OPENCURSOR, CursorHandle);
      std::vector<TBytes> Reply = Image.Params;
      for (auto& B : CursorState()) Reply.push_back(B);
      Reply.push_back(P8(0));
      P->SendFrame(0, Reply);
      // Accepts whichever request comes, since its code only serves to bring the statement's reply
      // to the client. A negative value means that none arrived.
      ASSERT_GE(F.Next(*P), 0);
      // A definition takes 768 bytes on the wire. The copy reads that many from Computed, so the
      // structure must keep that size.
      TBytes Definition(768);
      std::memcpy(Definition.data(), &Computed, 768);
      // First the definitions: their count, the definition, and the length and bytes of its tree.
      // Then the open data: the new handle, the table name and four flags, of which the two set
      // ones make the cursor temporary and a query result.
      P->SendFrame(0, {P16(1), Definition, P32(uint32_t(Tree.size())), Tree, P32(CursorHandle + 7),
                       PText("Result"), P8(0), P8(1), P8(1), P8(0)});
    });
    auto S = Connect(Server.Port());
    TDataDirectory& D = Open(*S);
    TDataCursor* C = TDataCursor::Create(&D);
    C->SetTableName("Debtors");
    C->Open();
    TRemoteCursor R(*GetRemoteSession(*S));
    {
      // The scope covers the sending and the reading of the reply. The inner block ends it before
      // the cursor is destroyed below.
      TRequestScope Scope(R.Session());
      R.BeginRequest(*C, REQUEST_TEXTINDEXPARAMS);
      R.ExecuteRequest(*C);
      R.CheckResponseError();
      // The definitions stand before the open data in the reply, and both calls read on from where
      // the last one stopped, so they cannot be swapped. The error check comes first because a
      // refused request would have neither.
      R.ReadFieldDefinitions(*C);
      R.ReadOpenReply(*C);
    }
    ASSERT_EQ(C->ComputedExpressions.size(), 1u);
    EXPECT_TRUE(ExpressionsEqual(Original.get(), C->ComputedExpressions[0].get()));
    // The cursor was opened under 4242 and now answers to 4249: the open data replace the handle
    // as well as the table's name.
    EXPECT_EQ(C->RemoteHandle, CursorHandle + 7);
    EXPECT_EQ(C->TableName, "Result");
    EXPECT_TRUE(C->Temporary && C->QueryResult);
    EXPECT_FALSE(C->Exclusive || C->QueryResultShared);
    // Now a statement's result cursor: closed and freed with its statement, not here.
    TDataCursor::Destroy(C);
    // The script ended with the statement's reply and has no step for a close or a free. The
    // destruction above has to manage without either request.
    Server.Join();
  }
}

// ---- positioning, finding, ranges, locks, filters and BLOBs

// A cursor state on record RecNo whose bookmark is the 5-byte key {Mark, 0, 0, 0, Mark}.
std::vector<TBytes> StateAt(uint32_t RecNo, uint8_t Mark, bool Bof = false, bool Eof = false) {
  // The same time goes with each state, as 8 raw bytes. What the tests vary are the record number,
  // the mark and the two end flags.
  double Updated = 46001.25;
  TBytes Date(8);
  std::memcpy(Date.data(), &Updated, 8);
  // RecNo is sent in both of the first two values. The record number and the lock checks can thus
  // use one number, for example StateAt(4, 3) for record 4 with mark 3.
  return {P32(RecNo), P32(RecNo), P32(3), P32(3), P32(41), Date, P32(3), {Mark, 0, 0, 0, Mark},
          P8(Bof),    P8(Eof)};
}
// Five bytes, the key length of the index ByN. Scripts give nearly each reply a new mark, so the
// bookmark in the following request shows which state the client really kept.
TBytes MarkOf(uint8_t Mark) {
  return {Mark, 0, 0, 0, Mark};
}
// The positioned prefix a cursor at Mark sends.
std::vector<TBytes> PositionAt(uint8_t Mark, bool Bof = false, bool Eof = false) {
  // Three parameters: the bookmark, then Bof and Eof. A request that moves relative to the current
  // record starts with them; one that names its own target does not.
  return {MarkOf(Mark), P8(Bof), P8(Eof)};
}
// Joins two parameter lists and keeps each parameter separate. A is taken by value, so the lists
// passed in stay as they were and calls can be nested.
std::vector<TBytes> Join(std::vector<TBytes> A, const std::vector<TBytes>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}
// Takes the parameters as raw bytes, whatever their type, and reads until the frame is empty.
// Compared with an expected list, it therefore also finds a parameter too many.
std::vector<TBytes> RestOf(TFrameBuffer& R) {
  std::vector<TBytes> Params;
  while (R.BytesLeft() > 0) Params.push_back(R.ReadBytes());
  return Params;
}

// One cursor request: what the client sends after its handle, and what the server answers.
struct TWireCase {
  // Name appears in the trace on both sides, the script's and the client's, so a failure can be
  // matched to its case.
  const char* Name;
  uint16_t Code;
  // The exact parameters that follow the cursor's handle, in order and complete.
  std::vector<TBytes> Sent;
  // With 0 the script sends Reply. With another value it sends that error and its context, leaves
  // Reply unused, and the client's call must throw the same code.
  uint16_t Result;
  std::vector<TBytes> Reply;
  // What the client does for this case. It may be a call that sends nothing: where an earlier case
  // already caused the request, the case describes that request and its Call only checks or does
  // nothing.
  std::function<void(TDataCursor& C, TDataCursor& Other)> Call;
};

// Serves the connect, the folder and the opening of two cursors on the table of Image, both on
// index ByN, the first at Mark 1 and the second at Mark 9.
void ServeTwoCursors(TFakeServer& F, TRawPeer& P, TTableImage Image, int64_t Version) {
  // Servers before 4.16 send no table password.
  if (Version < VersionOpenTableExtra) Image.Params.erase(Image.Params.begin() + 3);
  // The connect announces Version, and the same number decides about the password parameter above
  // and the keep byte in the folder request. Image is a copy, so dropping a parameter does not
  // reach the caller.
  F.ServeConnect(P, 0, 77, Version);
  ServeOpenFolder(F, P, Version);
  ServeCreateCursor(F, P, CursorHandle);
  ServeCreateCursor(F, P, CursorHandle + 1);
  // Both cursors are created before either is opened, the same order the client uses. Only the
  // first open gets the headers, since the second finds the table already open.
  for (uint32_t I = 0; I < 2; ++I) {
    ExpectCursor(F, P, REQUEST_OPENCURSOR, CursorHandle + I);
    std::vector<TBytes> Reply = I == 0 ? Image.Params : std::vector<TBytes>{};
    // Different marks, 1 and 9, let a request that carries both positions show which cursor each
    // of them came from.
    for (auto& B : StateAt(1, I == 0 ? 1 : 9)) Reply.push_back(B);
    // Selects index 1, ByN, for both cursors. That sets the length of the bookmarks to five bytes,
    // which MarkOf depends on.
    Reply.push_back(P8(1));
    P.SendFrame(0, Reply);
  }
}

// Goes through one list of cases twice at the same time: the script checks and answers the
// requests, and the client makes the calls. State carries over from case to case, so the order of
// a list is part of the test.
class RemoteCursorClientTest : public RemoteClientTest {
 protected:
  // Runs Cases against a scripted server over two open cursors, checking each request's
  // parameters after the cursor's handle.
  void Run(const std::vector<TWireCase>& Cases, int64_t Version = 43000, bool WithBlob = false) {
    const TTableImage Image = TableImage(E, 0, WithBlob);
    TFakeServer Server(E, [&](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      ServeTwoCursors(F, *P, Image, Version);
      for (const TWireCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Closing requests are answered and passed over. A client that ended without sending a
        // case's request can therefore finish, and the wait then fails under the name of the case
        // that got no request.
        for (;;) {
          const int Code = F.Next(*P);
          ASSERT_GE(Code, 0);
          // Closing at the end of the run.
          if (Code == REQUEST_CLOSECURSOR || Code == REQUEST_FREECURSOR) {
            P->SendFrame(0, {});
            continue;
          }
          ASSERT_EQ(Code, Case.Code);
          break;
        }
        // The requests of a case are sent by the first cursor. The second is there to be referred
        // to and appears only among the parameters.
        EXPECT_EQ(P->Frame().ReadHandle(), CursorHandle);
        EXPECT_EQ(RestOf(P->Frame()), Case.Sent);
        P->SendFrame(Case.Result, Case.Result ? ErrorContext() : Case.Reply);
      }
      while (F.Next(*P, nullptr, 2000) >= 0) P->SendFrame(0, {});
    });
    auto S = Connect(Server.Port());
    TDataDirectory& D = Open(*S);
    // Created in this order, C gets CursorHandle and Other the next number, as ServeTwoCursors
    // hands them out.
    TDataCursor* C = TDataCursor::Create(&D);
    TDataCursor* Other = TDataCursor::Create(&D);
    C->SetTableName("Debtors");
    Other->SetTableName("Debtors");
    C->Open();
    Other->Open();
    // The marks in the cases have five bytes. With another key length each bookmark comparison
    // would fail, so the run stops here with the real reason.
    ASSERT_EQ(C->ActiveKeyLength, 5);
    for (const TWireCase& Case : Cases) {
      SCOPED_TRACE(Case.Name);
      // For a refused case the call must throw, and statements behind it in the lambda would not
      // run. What a refusal leaves behind is therefore checked in the case that follows it.
      if (Case.Result)
        EXPECT_EQ(ErrorOf([&] { Case.Call(*C, *Other); }), Case.Result);
      else
        Case.Call(*C, *Other);
    }
    TDataCursor::Destroy(Other);
    TDataCursor::Destroy(C);
    // The script's last loop answers until Next gives up. The session has to end before Join waits
    // for it.
    S.reset();
    Server.Join();
  }
};

TEST_F(RemoteCursorClientTest, PositioningRequestsCarryThePositionAndTakeTheState) {
  const TBytes Key{1, 0x80, 0, 0, 2};
  const uint32_t Size = TableImage(E, 0).RecordSize;
  // Bytes 25 and 26 belong to the field N: the mark that it has a value, and the value 2.
  TBytes Values(Size, 0);
  Values[25] = 1;
  Values[26] = 2;
  TBytes Found(Size, 0x5A);
  // Room for 128 field numbers of two bytes each, 256 bytes in all, sent in full even when one
  // field is searched.
  std::vector<uint16_t> FieldSlots(128, 0);
  FieldSlots[0] = 1;
  TBytes Slots(256);
  std::memcpy(Slots.data(), FieldSlots.data(), 256);
  // The marks form a chain: a case that returns StateAt(2, 5) is followed by one that sends
  // PositionAt(5). A case added in between has to take over the mark before it and pass its own on
  // to the next.
  std::vector<TWireCase> Cases = {
      {"SetToBegin on an empty table", REQUEST_SETTOBEGIN, {}, 0, StateAt(0, 2, true, true),
       [](TDataCursor& C, TDataCursor&) {
         // An empty table is at both ends at once, so Bof and Eof are set together and the record
         // number is 0. The request itself has no parameters, since the target does not depend on
         // the position.
         C.SetToBegin();
         EXPECT_TRUE(C.Bof && C.Eof);
         EXPECT_EQ(C.Bookmark, MarkOf(2));
       }},
      // The last reported position goes with the next positioned request.
      {"Refresh", REQUEST_REFRESH, PositionAt(2, true, true), 0, StateAt(1, 3),
       [](TDataCursor& C, TDataCursor&) { C.Refresh(); }},
      {"SetToEnd", REQUEST_SETTOEND, {}, 0, StateAt(3, 4, false, true),
       [](TDataCursor& C, TDataCursor&) {
         C.SetToEnd();
         EXPECT_TRUE(C.Eof);
         EXPECT_EQ(C.GetRecordNumber(), 3u);
       }},
      {"SetToRecordNumber", REQUEST_SETTORECNO, {P32(2)}, 0, StateAt(2, 5),
       [](TDataCursor& C, TDataCursor&) { EXPECT_TRUE(C.SetToRecordNumber(2)); }},
      {"SetIndexName", REQUEST_SETINDEXNAME, Join(PositionAt(5), {PText("")}), 0, StateAt(2, 6),
       [](TDataCursor& C, TDataCursor&) {
         C.SetIndexName("");
         EXPECT_EQ(C.ActiveIndex, 0);
       }},
      {"SetIndexName back", REQUEST_SETINDEXNAME, Join(PositionAt(6), {PText("ByN")}), 0,
       StateAt(2, 7),
       [](TDataCursor& C, TDataCursor&) {
         C.SetIndexName("ByN");
         EXPECT_EQ(C.ActiveIndex, 1);
         // The bookmark follows the active index: under ByN it is as long as the key.
         EXPECT_EQ(C.GetBookmarkSize(), 5u);
       }},
      {"Find wanting the record", REQUEST_FIND,
       Join(PositionAt(7), {Key, P32(1), P8(1), P16(0), P8(1)}), 0,
       Join(Join({P8(1)}, StateAt(2, 8)), {Found}),
       [&](TDataCursor& C, TDataCursor&) {
         // The last byte of the request says whether a buffer was given. The reply brings the
         // result, the state and then the record, which is copied because the search succeeded.
         TBytes Record(Size, 0);
         EXPECT_TRUE(C.Find(true, Key.data(), 1, true, 0, Record.data()));
         EXPECT_EQ(Record, Found);
       }},
      {"Find without the record", REQUEST_FIND,
       Join(PositionAt(8), {Key, P32(0), P8(0), P16(3), P8(0)}), 0,
       Join({P8(0)}, StateAt(2, 9)),
       [&](TDataCursor& C, TDataCursor&) {
         // A failed search still moves the cursor to the state in the reply: the next case sends
         // mark 9. With a null buffer the reply has no record part.
         EXPECT_FALSE(C.Find(true, Key.data(), 0, false, 3, nullptr));
       }},
      {"Find that fails leaves the caller's buffer", REQUEST_FIND,
       Join(PositionAt(9), {Key, P32(0), P8(0), P16(0), P8(1)}), 0,
       Join(Join({P8(0)}, StateAt(2, 10)), {Found}),
       [&](TDataCursor& C, TDataCursor&) {
         // The reply does hold a record here, filled with 0x5A. Since the result is 0 it must not
         // reach the buffer, which keeps its zeros.
         TBytes Record(Size, 0);
         EXPECT_FALSE(C.Find(true, Key.data(), 0, false, 0, Record.data()));
         EXPECT_EQ(Record, TBytes(Size, 0));
       }},
      // The field numbers always fill 128 slots.
      {"Locate", REQUEST_LOCATE,
       Join(PositionAt(10), {P16(1), Slots, Values, P8(1), P16(0), P8(0)}), 0,
       Join({P8(1)}, StateAt(2, 11)),
       [&](TDataCursor& C, TDataCursor&) {
         // One field number is enough for the call; the remaining slots are filled with zeros on
         // the way out.
         const uint16_t Fields[] = {1};
         EXPECT_TRUE(C.Locate(1, Fields, Values.data(), true, 0, nullptr));
       }},
      // A missing end is sent as a zero key.
      {"SetRange", REQUEST_SETRANGE,
       Join(PositionAt(11), {Key, P32(0), TBytes(5, 0), P32(0)}), 0, StateAt(1, 12),
       [&](TDataCursor& C, TDataCursor&) {
         // The start key is given and the end is null. The end still takes its place in the
         // request, because the server reads the parameters by position.
         C.SetRange(true, Key.data(), 0, nullptr, 0);
         EXPECT_TRUE(C.RangeActive);
         EXPECT_EQ(C.GetRecordCount(), 3u);
       }},
      {"ResetRange", REQUEST_RESETRANGE, PositionAt(12), 0, StateAt(1, 13),
       [](TDataCursor& C, TDataCursor&) {
         C.ResetRange();
         EXPECT_FALSE(C.RangeActive);
       }},
      // The bookmark request carries no prefix: the bookmark is the position.
      {"SetToBookmark", REQUEST_SETTOBOOKMARK, {MarkOf(4), P8(1), P8(0)}, 0,
       Join({P8(1)}, StateAt(3, 4)),
       [](TDataCursor& C, TDataCursor&) {
         EXPECT_TRUE(C.SetToBookmark(MarkOf(4).data(), true));
         EXPECT_EQ(C.Bookmark, MarkOf(4));
       }},
      {"SetToCursor", REQUEST_SETTOCURSOR,
       Join(PositionAt(4), Join({P32(CursorHandle + 1)}, PositionAt(9))), 0, StateAt(1, 9),
       [](TDataCursor& C, TDataCursor& Other) { C.SetToCursor(Other); }},
      // A refusal keeps the position the cursor had.
      {"SetToEnd refused", REQUEST_SETTOEND, {}, PELDAN_RECLOCKFAILED, {},
       [](TDataCursor& C, TDataCursor&) {
         // The server refuses and sends no state. The refresh in the next case sends mark 9, the
         // position from before this call.
         C.SetToEnd();
       }},
      {"Refresh after the refusal", REQUEST_REFRESH, PositionAt(9), 0, StateAt(1, 9),
       [](TDataCursor& C, TDataCursor&) { C.Refresh(); }},
      {"LockTable", REQUEST_LOCKTABLE, {}, 0, StateAt(1, 14),
       [](TDataCursor& C, TDataCursor&) { C.LockTable(); }},
      {"UnlockTable", REQUEST_UNLOCKTABLE, {}, 0, {},
       [](TDataCursor& C, TDataCursor&) {
         C.UnlockTable();
         // A request that leaves the position is not kept as the last one.
         EXPECT_EQ(C.LastRequestHeader[21] | C.LastRequestHeader[22] << 8, REQUEST_LOCKTABLE);
       }},
      {"UnlockRecord", REQUEST_UNLOCKRECORD, Join(PositionAt(14), {P32(7)}), 0, {},
       [](TDataCursor& C, TDataCursor&) { C.UnlockRecord(7); }},
      {"LockSemaphore", REQUEST_LOCKSEMAPHORE, {P32(3)}, 0, {P8(1)},
       [](TDataCursor& C, TDataCursor&) { EXPECT_TRUE(C.LockSemaphore(3)); }},
      {"UnlockSemaphore", REQUEST_UNLOCKSEMAPHORE, {P32(4)}, 0, {P8(0)},
       [](TDataCursor& C, TDataCursor&) { EXPECT_FALSE(C.UnlockSemaphore(4)); }},
      {"FlushBuffers", REQUEST_FLUSHBUFFERS, {P8(1), P8(0), P8(1), P8(1), P8(0)}, 0, {},
       [](TDataCursor& C, TDataCursor&) { C.FlushBuffers(true, false, true, true, false); }},
      {"FlushOSBuffers", REQUEST_FLUSHOSBUFFERS, {}, 0, {},
       [](TDataCursor& C, TDataCursor&) { C.FlushOSBuffers(); }},
      {"GetTableSize", REQUEST_TABLESIZE, {}, 0, {P64(int64_t(5) << 32 | 7)},
       [](TDataCursor& C, TDataCursor&) { EXPECT_EQ(C.GetTableSize(), uint64_t(5) << 32 | 7); }},
  };
  // Uses the default version and a table without a BLOB field.
  Run(Cases);
}

// The filter requests of each server generation: the tree in the old numbering for 4.05, the
// ignored byte below 4.11, the activation time from 4.06; the callback's verdict is served
// while the server activates.
TEST_F(RemoteCursorClientTest, FilterRequestsFollowTheServersVersion) {
  // Collected over the three versions and compared after the loop: Trees holds the bytes as sent,
  // Decoded the trees read back from them.
  std::vector<TBytes> Trees;
  std::vector<std::unique_ptr<TExpToken>> Decoded;
  for (const int64_t Version : {int64_t(40500), int64_t(41000), int64_t(43000)}) {
    SCOPED_TRACE(Version);
    // For 40500 the extra byte is sent and no time comes back; for 41000 both are there; for 43000
    // only the time. The numbering of the tree changes between the first two, so each round is a
    // different mix.
    const bool Extra = Version < VersionNoFilterExtraByte;
    const bool Timed = Version >= VersionFilterTime;
    TBytes Tree;
    std::vector<TBytes> CallbackAnswers;
    std::vector<uint32_t> Asked;
    // The first two cases store the filters here and the later ones use them, which ties the cases
    // to their order.
    TFilter* Expression = nullptr;
    TFilter* Callback = nullptr;
    // Gives an empty list when the parameter is absent. Join then adds nothing at all, which
    // differs from adding a parameter without bytes.
    auto Optional = [](bool Present, TBytes B) {
      return Present ? std::vector<TBytes>{B} : std::vector<TBytes>{};
    };
    TBytes Time(8);
    const double Seconds = 0.25;
    std::memcpy(Time.data(), &Seconds, 8);
    std::vector<TWireCase> Cases = {
        {"AddFilter expression",
         REQUEST_ADDEXPRFILTER,
         {},
         0,
         {P32(11), P8(2)},
         [&](TDataCursor& C, TDataCursor&) {
           Expression =
               C.AddFilter("N > 1", nullptr, nullptr, nullptr, false, false, true, false, false);
           // Both values come from the server: the handle that later requests name, and the level
           // of optimization it found for the expression.
           EXPECT_EQ(Expression->RemoteHandle, 11u);
           EXPECT_EQ(Expression->OptimizeLevel, 2);
         }},
        {"AddFilter callback",
         REQUEST_ADDCALLBACKFILTER,
         Join(Join({P8(1)}, Optional(Extra, P8(0))), {P8(0)}),
         0,
         {P32(12)},
         [&](TDataCursor& C, TDataCursor&) {
           // A callback cannot travel, so the request holds only flags. The server gets a handle,
           // 12, and later sends the records back one by one to be judged here.
           Callback = C.AddFilter(
               "", nullptr,
               [&](void*, const uint8_t*, const uint8_t* Record, uint32_t N) {
                 Asked.push_back(N);
                 return Record[26] == 2;
               },
               nullptr, false, false, false, true, false);
           EXPECT_EQ(Callback->RemoteHandle, 12u);
         }},
        {"ActivateFilter", REQUEST_ACTIVATEFILTER, Join(PositionAt(1), {P32(12)}), 0,
         Join(Optional(Timed, Time), StateAt(2, 2)),
         [&](TDataCursor& C, TDataCursor&) {
           // During this call the server asks about records 4 and 5 before it replies. The filter
           // must already answer for itself at that point, although its activation has not
           // finished.
           C.ActivateFilter(Callback);
           EXPECT_TRUE(Callback->Active);
           // A server below 4.06 sends no time, and FilterTime is then 0. Reading one anyway would
           // take the first bytes of the state for it.
           EXPECT_DOUBLE_EQ(C.FilterTime, Timed ? 0.25 : 0.0);
           EXPECT_EQ(Asked, (std::vector<uint32_t>{4, 5}));
         }},
        {"ActivateFilter refused",
         REQUEST_ACTIVATEFILTER,
         Join(PositionAt(2), {P32(11)}),
         PELDAN_INVALIDFILTER,
         {},
         [&](TDataCursor& C, TDataCursor&) { C.ActivateFilter(Expression); }},
        {"DeactivateFilter all", REQUEST_DEACTIVATEFILTER, Join(PositionAt(2), {P32(0)}), 0,
         StateAt(2, 3),
         [&](TDataCursor& C, TDataCursor&) {
           // The refused activation threw in the case before, so its result is checked here: the
           // expression filter must not count as active.
           EXPECT_FALSE(Expression->Active);
           // A null filter means all of them and is sent as handle 0.
           C.DeactivateFilter(nullptr);
           EXPECT_FALSE(Callback->Active);
         }},
        {"DropFilter", REQUEST_DROPFILTER, Join(PositionAt(3), {P32(11)}), 0, StateAt(2, 4),
         [&](TDataCursor& C, TDataCursor&) {
           // Expression is not used after this. The callback filter stays in the list, inactive.
           C.DropFilter(Expression);
           EXPECT_EQ(C.Filters.size(), 1u);
         }},
    };
    // The expression filter's parameters depend on its tree, checked by the script below.
    const TTableImage Image = TableImage(E, 0);
    // A script of its own instead of Run, because callbacks have to be sent in the middle of a
    // request and the tree's bytes are not known beforehand.
    TFakeServer Server(E, [&](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      ServeTwoCursors(F, *P, Image, Version);
      for (const TWireCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        ASSERT_EQ(F.Next(*P), Case.Code);
        TFrameBuffer& R = P->Frame();
        EXPECT_EQ(R.ReadHandle(), CursorHandle);
        if (Case.Code == REQUEST_ADDEXPRFILTER) {
          // The size is sent before the tree as a separate parameter, and the two must agree. The
          // tree is kept so that it can be read back after the run.
          const uint32_t Size = R.ReadU32();
          Tree = R.ReadBytes();
          EXPECT_EQ(Tree.size(), Size);
          EXPECT_EQ(RestOf(R), Join(Join({P8(0), P8(0)}, Optional(Extra, P8(0))), {P8(1)}));
        } else {
          EXPECT_EQ(RestOf(R), Case.Sent);
        }
        // Only the accepted activation asks for verdicts. The refused one has the same code but a
        // result other than 0, and its error follows at once.
        if (Case.Code == REQUEST_ACTIVATEFILTER && !Case.Result) {
          // The value of N is the record number less 3: record 4 holds 1 and record 5 holds 2. The
          // callback passes records with 2, so one verdict of each kind comes back.
          for (uint32_t N : {4u, 5u}) {
            TBytes Record(Image.RecordSize, 0);
            Record[26] = uint8_t(N - 3);
            P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackFilter), Record, P32(N)});
            // The answer is awaited before the next record is sent, as each verdict belongs to the
            // record sent last.
            ASSERT_EQ(F.Next(*P), REQUEST_CALLBACKRESPONSE);
            CallbackAnswers.push_back(RestOf(R)[0]);
          }
        }
        P->SendFrame(Case.Result, Case.Result ? ErrorContext() : Case.Reply);
      }
      while (F.Next(*P, nullptr, 2000) >= 0) P->SendFrame(0, {});
    });
    auto S = Connect(Server.Port());
    TDataDirectory& D = Open(*S);
    TDataCursor* C = TDataCursor::Create(&D);
    TDataCursor* Other = TDataCursor::Create(&D);
    C->SetTableName("Debtors");
    Other->SetTableName("Debtors");
    C->Open();
    Other->Open();
    for (const TWireCase& Case : Cases) {
      SCOPED_TRACE(Case.Name);
      if (Case.Result)
        EXPECT_EQ(ErrorOf([&] { Case.Call(*C, *Other); }), Case.Result);
      else
        Case.Call(*C, *Other);
    }
    TDataCursor::Destroy(Other);
    TDataCursor::Destroy(C);
    S.reset();
    Server.Join();
    // Record 4 holds 1 and fails, record 5 holds 2 and passes.
    EXPECT_EQ(CallbackAnswers, (std::vector<TBytes>{P8(0), P8(1)}));
    // The tree the server got reads back as the filter's, in the numbering of its generation.
    std::unique_ptr<TExpToken> Sent;
    // The reader has to be told which numbering the bytes use. For the old one the nodes are
    // converted afterwards, so that Decoded holds the current numbering in each round.
    ReadExpressionTree(Tree.data(), Tree.size(), Sent, PELDAN_UNCOMPRESS,
                       Version <= VersionOldExpressionNodesUpTo ? TExpressionKinds::Wire
                                                                : TExpressionKinds::InMemory);
    ASSERT_NE(Sent, nullptr);
    if (Version <= VersionOldExpressionNodesUpTo) DecodeExpressionKinds(Sent.get());
    Trees.push_back(Tree);
    Decoded.push_back(std::move(Sent));
  }
  ASSERT_EQ(Decoded.size(), 3u);
  // The same expression gives different bytes in the old numbering and identical ones for the two
  // newer versions. Once decoded, the oldest and the newest mean the same.
  EXPECT_NE(Trees[0], Trees[2]);
  EXPECT_EQ(Trees[1], Trees[2]);
  EXPECT_TRUE(ExpressionsEqual(Decoded[0].get(), Decoded[2].get()));
}

// Opening a BLOB brings its whole value into a buffer of the cursor, under the cursor's own
// handle; the server's reference goes back in every record the server reads; each release is
// counted there too.
TEST_F(RemoteCursorClientTest, BlobsAreHeldLocallyUnderTheirOwnHandles) {
  // Field 2 starts at offset 30 with a byte that says whether it has a value. The four bytes after
  // it hold the first block of a stored BLOB or, once opened, a negative handle.
  constexpr uint16_t Memo = 2;
  constexpr uint32_t MemoOffset = 30;
  const uint32_t Size = TableImage(E, 0, true).RecordSize;
  TBytes Record(Size, 0);
  Record[MemoOffset] = 1;
  Record[MemoOffset + 1] = 7;  // first block 7
  // The record as the server returns it: the same bytes, with reference -3 in place of block 7.
  // The client must never pass this number on to its caller.
  TBytes Served = Record;
  const int32_t ServerRef = -3;
  std::memcpy(Served.data() + MemoOffset + 1, &ServerRef, 4);
  std::vector<TWireCase> Cases = {
      {"OpenBlob",
       REQUEST_OPENBLOB,
       {P16(Memo), Record, P8(1), P8(0), P8(1)},
       0,
       {Served, P32(5), PText("hello")},
       [&](TDataCursor& C, TDataCursor&) {
         // Returns the length from the reply, 5. The value itself came along, so the reads below
         // need no request of their own.
         EXPECT_EQ(C.OpenBlob(Memo, Record.data(), 1, false, true), 5u);
         char Text[8] = {};
         // From offset 1 at most 10 bytes are asked for, and 4 are left. The count says how many
         // were copied.
         EXPECT_EQ(C.GetBlob(Memo, Record.data(), false, 1, 10, Text), 4u);
         EXPECT_STREQ(Text, "ello");
         int32_t Handle;
         std::memcpy(&Handle, Record.data() + MemoOffset + 1, 4);
         EXPECT_LT(Handle, 0);
       }},
      {"OpenBlob again",
       REQUEST_OPENBLOB,
       {P16(Memo), Served, P8(1), P8(0), P8(0)},
       0,
       {Served, P32(5), PText("hello")},
       [&](TDataCursor& C, TDataCursor&) {
         // The caller's record holds the client's handle, yet the script expects Served. The
         // handle is turned back into -3 before the record is sent, and a second open is now
         // counted.
         EXPECT_EQ(C.OpenBlob(Memo, Record.data(), 1, false, false), 5u);
       }},
      {"FreeBlob",
       REQUEST_FREEBLOB,
       {P16(Memo), Served, P8(0), P8(1)},
       0,
       {},
       [&](TDataCursor& C, TDataCursor&) {
         // Two opens need two releases. After the first the value is still held and its size can
         // be read.
         C.FreeBlob(Memo, Record.data(), false, true);
         EXPECT_EQ(C.GetBlobSize(Memo, Record.data(), false), 5u);
       }},
      {"FreeBlob refused",
       REQUEST_FREEBLOB,
       {P16(Memo), Served, P8(0), P8(0)},
       PELDAN_INVALIDBLOBHANDLE,
       {},
       [&](TDataCursor& C, TDataCursor&) { C.FreeBlob(Memo, Record.data(), false, false); }},
      {"FreeBlob last",
       REQUEST_FREEBLOB,
       {P16(Memo), Served, P8(0), P8(0)},
       0,
       {},
       [&](TDataCursor& C, TDataCursor&) {
         // The refusal before this did not count as a release, so the BLOB was still open. This
         // one is the last: the record gets its block 7 back, and the old handle is no longer
         // known.
         C.FreeBlob(Memo, Record.data(), false, false);
         EXPECT_EQ(Record[MemoOffset + 1], 7);
         EXPECT_EQ(ErrorOf([&] { C.GetBlobSize(Memo, Record.data(), false); }),
                   PELDAN_INVALIDBLOBHANDLE);
       }},
      {"OpenBlob of a NULL field",
       REQUEST_OPENBLOB,
       {P16(Memo), TBytes(Size, 0), P8(2), P8(1), P8(0)},
       0,
       {Served, P32(0), {}},
       [&](TDataCursor& C, TDataCursor&) {
         // A field without a value opens as an empty BLOB of length 0. The caller's record keeps
         // its mark at 0, although the record in the reply has it at 1.
         TBytes Empty(Size, 0);
         EXPECT_EQ(C.OpenBlob(Memo, Empty.data(), 2, true, false), 0u);
         EXPECT_EQ(Empty[MemoOffset], 0);
       }},
      {"FreeAllBlobs",
       REQUEST_FREEALLBLOBS,
       {P8(1)},
       0,
       {},
       [&](TDataCursor& C, TDataCursor&) {
         // Drops the local buffers together with the server's. The reference -3 then matches no
         // open BLOB, so the open below is refused without a request that the script would not
         // expect.
         C.FreeAllBlobs(true);
         EXPECT_TRUE(C.OpenBlobs.empty());
         // A handle no open BLOB has is refused here, before any request.
         TBytes Stale = Served;
         EXPECT_EQ(ErrorOf([&] { C.OpenBlob(Memo, Stale.data(), 1, false, false); }),
                   PELDAN_INVALIDBLOBOFFSET);
       }},
      // A reply whose data fall short of its length is damaged.
      {"OpenBlob damaged",
       REQUEST_OPENBLOB,
       {P16(Memo), Record, P8(1), P8(0), P8(0)},
       0,
       {Served, P32(9), PText("abc")},
       [&](TDataCursor& C, TDataCursor&) {
         // The length says 9 and three bytes follow. The caller's record is changed only after the
         // reply has proved complete, so it still names block 7.
         EXPECT_EQ(ErrorOf([&] { C.OpenBlob(Memo, Record.data(), 1, false, false); }),
                   PELDAN_UNCOMPRESS);
         EXPECT_EQ(Record[MemoOffset + 1], 7);
       }},
  };
  // The last argument asks for the table image with a BLOB field; without it the offsets used
  // above would lie outside the layout.
  Run(Cases, 43000, true);
}

// One group of a read-ahead reply: result, the state after that record, the record.
std::vector<TBytes> Group(uint16_t Result, const std::vector<TBytes>& State, const TBytes& Record) {
  // Several groups are simply joined one behind the other to make a block, each with its own
  // state.
  return Join(Join({P16(Result)}, State), {Record});
}

// Read-ahead: one request per block; a block is read on only while the cursor's last positioned
// request was of the same code, and a failed request leaves nothing to read on.
TEST_F(RemoteCursorClientTest, RecordReadsTakeTheStateAndReadOnThroughTheirBlock) {
  const uint32_t Size = TableImage(E, 0).RecordSize;
  // Each record has its own fill, so a comparison shows which group it was taken from. Junk marks
  // the contents that must never reach a caller.
  const TBytes Zero(Size, 0), Two(Size, 0x22), Three(Size, 0x33), Junk(Size, 0x77);
  std::vector<TWireCase> Cases = {
      {"GetCurrentRecord with the lock", REQUEST_GETCURRECORD, Join(PositionAt(1), {Zero, P8(1)}),
       0, Join(Join({P16(0)}, StateAt(1, 2)), {Two}),
       [&](TDataCursor& C, TDataCursor&) {
         // The buffer goes to the server as it is, here all zeros, and is then overwritten with
         // the record from the reply. The lock that was asked for is noted under record number 1.
         TBytes R(Size, 0);
         EXPECT_EQ(C.GetCurrentRecord(R.data(), true), 0);
         EXPECT_EQ(R, Two);
         EXPECT_EQ(C.Bookmark, MarkOf(2));
         EXPECT_TRUE(C.HoldsRecordLock(1));
       }},
      {"GetNextRecord reads three, one request", REQUEST_GETNEXTRECORD,
       Join(PositionAt(2), {P32(3)}), 0,
       Join(Join(Group(0, StateAt(2, 3), Two), Group(0, StateAt(3, 4), Three)),
            Group(PELDAN_EOF, StateAt(3, 5, false, true), Junk)),
       [&](TDataCursor& C, TDataCursor&) {
         // Three groups arrive in one reply, but only the state of the first is taken. The
         // bookmark moves to mark 3 with the first read and to mark 4 with the second, for which
         // no request is sent.
         C.ReadAheadCount = 3;
         TBytes R(Size, 0);
         EXPECT_EQ(C.GetNextRecord(R.data()), 0);
         EXPECT_EQ(R, Two);
         EXPECT_EQ(C.Bookmark, MarkOf(3));
         // Without a buffer the record is skipped and the position still moves on.
         EXPECT_EQ(C.GetNextRecord(nullptr), 0);
         EXPECT_EQ(C.Bookmark, MarkOf(4));
         EXPECT_EQ(C.GetRecordNumber(), 3u);
       }},
      // One entry is left, but the cursor asks for the prior record: a new request.
      {"GetPriorRecord after next", REQUEST_GETPRIORRECORD, Join(PositionAt(4), {P32(3)}), 0,
       Join(Group(0, StateAt(2, 6), Two), Group(0, StateAt(1, 7), Three)),
       [&](TDataCursor& C, TDataCursor&) {
         // The request starts from mark 4, the last group the caller has read. The third group,
         // with mark 5, was never reached and is dropped with its block.
         TBytes R(Size, 0);
         EXPECT_EQ(C.GetPriorRecord(R.data()), 0);
         EXPECT_EQ(R, Two);
       }},
      // A request that leaves the position keeps the block; the next prior comes from it, and
      // the end of the block asks again.
      {"FlushBuffers between reads",
       REQUEST_FLUSHBUFFERS,
       {P8(0), P8(0), P8(0), P8(0), P8(0)},
       0,
       {},
       [&](TDataCursor& C, TDataCursor&) {
         // This does not change the position, so the block from the prior reads survives. The read
         // below takes its second group and sends nothing, which is why the case lists one
         // request.
         C.FlushBuffers(false, false, false, false, false);
         TBytes R(Size, 0);
         EXPECT_EQ(C.GetPriorRecord(R.data()), 0);
         EXPECT_EQ(R, Three);
         EXPECT_EQ(C.Bookmark, MarkOf(7));
       }},
      {"GetPriorRecord at the start", REQUEST_GETPRIORRECORD, Join(PositionAt(7), {P32(3)}), 0,
       Group(PELDAN_BOF, StateAt(0, 8, true, false), Junk),
       [&](TDataCursor& C, TDataCursor&) {
         // At an end there is no record to give. The buffer is cleared to zeros, and the junk that
         // came with the group does not get through.
         TBytes R(Size, 0x11);
         EXPECT_EQ(C.GetPriorRecord(R.data()), PELDAN_BOF);
         EXPECT_EQ(R, Zero);
         EXPECT_TRUE(C.Bof);
       }},
      // A count below 1 still asks for a record.
      {"GetNextRecord refused",
       REQUEST_GETNEXTRECORD,
       Join(PositionAt(8, true), {P32(1)}),
       PELDAN_RECLOCKFAILED,
       {},
       [&](TDataCursor& C, TDataCursor&) {
         // A count of 0 is raised to 1 in the request, since a block without a group could give no
         // result.
         C.ReadAheadCount = 0;
         TBytes R(Size, 0);
         C.GetNextRecord(R.data());
       }},
      {"GetNextRecord after the refusal", REQUEST_GETNEXTRECORD,
       Join(PositionAt(8, true), {P32(1)}), 0, Group(0, StateAt(1, 9), Three),
       [&](TDataCursor& C, TDataCursor&) {
         // The same position and count are sent again. A failed request must not be taken for a
         // block that can be read on.
         TBytes R(Size, 0);
         EXPECT_EQ(C.GetNextRecord(R.data()), 0);
         EXPECT_EQ(R, Three);
       }},
      // A reply that ends inside a group is damaged.
      {"GetNextRecord damaged", REQUEST_GETNEXTRECORD, Join(PositionAt(9), {P32(1)}), 0,
       Join({P16(0)}, StateAt(2, 10)),
       [&](TDataCursor& C, TDataCursor&) {
         // The group ends after its state, and the record is missing. Running out in the middle of
         // a group is an error and not the end of the block.
         TBytes R(Size, 0);
         EXPECT_EQ(ErrorOf([&] { C.GetNextRecord(R.data()); }), PELDAN_UNCOMPRESS);
       }},
  };
  Run(Cases);
}

// Puts the bytes into one parameter, whereas Join keeps parameters apart. The records of a block
// travel as one value and the bookmarks as another.
TBytes Cat(const std::vector<TBytes>& Parts) {
  TBytes All;
  for (const TBytes& P : Parts) All.insert(All.end(), P.begin(), P.end());
  return All;
}

// Block reads carry their count last and read on, from where the cursor stands, when the server
// sent fewer records than asked without reaching an end; the writes send records and bookmarks.
TEST_F(RemoteCursorClientTest, RecordBlocksCarryTheirCountsAndReadOnWhenCut) {
  const uint32_t Size = TableImage(E, 0).RecordSize;
  const TBytes Two(Size, 0x22), Three(Size, 0x33);
  // The order of a block reply: status, state, count, and then the records and the bookmarks, each
  // as one value without separators.
  auto BlockReply = [](uint16_t Status, const std::vector<TBytes>& State, uint32_t Count,
                       const TBytes& Records, const TBytes& Marks) {
    return Join(Join({P16(Status)}, State), {P32(Count), Records, Marks});
  };
  std::vector<TWireCase> Cases = {
      {"ReadFirstRecordBlock cut short",
       REQUEST_READFIRSTRECORDBLOCK,
       {P32(3)},
       0,
       BlockReply(0, StateAt(2, 2), 2, Cat({Two, Three}), Cat({MarkOf(1), MarkOf(2)})),
       [&](TDataCursor& C, TDataCursor&) {
         // Three records are asked for and two arrive with status 0, so the client asks for the
         // one still missing. That second request is the case below, and its answer ends this call
         // with PELDAN_EOF. Count becomes 2, and the third place in both buffers stays untouched.
         uint32_t Count = 3;
         TBytes Records(3 * Size, 0), Marks(15, 0);
         EXPECT_EQ(C.ReadFirstRecordBlock(Count, Records.data(), Marks.data()), PELDAN_EOF);
         EXPECT_EQ(Count, 2u);
         EXPECT_EQ(Records, Cat({Two, Three, TBytes(Size, 0)}));
         EXPECT_EQ(Marks, Cat({MarkOf(1), MarkOf(2), TBytes(5, 0)}));
         EXPECT_TRUE(C.Eof);
       }},
      {"... read on for the rest",
       REQUEST_READNEXTRECORDBLOCK,
       {P32(1)},
       0,
       BlockReply(PELDAN_EOF, StateAt(3, 3, false, true), 0, {}, {}),
       [](TDataCursor&, TDataCursor&) {}},
      {"ReadAbsoluteRecordBlock",
       REQUEST_READABSOLUTERECORDBLOCK,
       {P32(7), P32(1)},
       0,
       BlockReply(0, StateAt(1, 4), 1, Two, MarkOf(4)),
       [&](TDataCursor& C, TDataCursor&) {
         // The record number goes before the count. One record was asked for and one came, so
         // nothing more is requested.
         uint32_t Count = 1;
         TBytes Records(Size), Marks(5);
         EXPECT_EQ(C.ReadAbsoluteRecordBlock(7, Count, Records.data(), Marks.data()), 0);
         EXPECT_EQ(Count, 1u);
         EXPECT_EQ(Marks, MarkOf(4));
       }},
      // Sent back to its bookmark, the cursor does not read on.
      {"ReadBookmarkRecordBlock returning",
       REQUEST_READBOOKMARKRECORDBLOCK,
       {P32(uint32_t(-2)), MarkOf(3), P8(1), P32(4)},
       0,
       BlockReply(0, StateAt(1, 3), 1, Three, MarkOf(5)),
       [&](TDataCursor& C, TDataCursor&) {
         // One record of four arrives with status 0, which would normally lead to another request.
         // After the return to the bookmark a further read would start from the wrong place, so
         // the call ends with a count of 1.
         uint32_t Count = 4;
         TBytes Records(4 * Size), Marks(20);
         EXPECT_EQ(C.ReadBookmarkRecordBlock(-2, MarkOf(3).data(), true, Count, Records.data(),
                                             Marks.data()),
                   0);
         EXPECT_EQ(Count, 1u);
       }},
      {"ReadLastRecordBlock with more than asked",
       REQUEST_READLASTRECORDBLOCK,
       {P32(1)},
       0,
       BlockReply(0, StateAt(1, 3), 2, Cat({Two, Three}), Cat({MarkOf(1), MarkOf(2)})),
       [&](TDataCursor& C, TDataCursor&) {
         // The buffers have room for one record, and the reply claims two. It is rejected before
         // anything is copied past their end.
         uint32_t Count = 1;
         TBytes Records(Size), Marks(5);
         EXPECT_EQ(ErrorOf([&] { C.ReadLastRecordBlock(Count, Records.data(), Marks.data()); }),
                   PELDAN_UNCOMPRESS);
       }},
      {"ReadPriorRecordBlock refused",
       REQUEST_READPRIORRECORDBLOCK,
       {P32(2)},
       PELDAN_RECLOCKFAILED,
       {},
       [&](TDataCursor& C, TDataCursor&) {
         uint32_t Count = 2;
         TBytes Records(2 * Size), Marks(10);
         C.ReadPriorRecordBlock(Count, Records.data(), Marks.data());
       }},
      {"RefreshRecordBlock",
       REQUEST_REFRESHRECORDBLOCK,
       {P32(2), Cat({Two, Two}), Cat({MarkOf(1), MarkOf(2)})},
       0,
       Join(StateAt(1, 6), {Cat({Three, Three}), Cat({MarkOf(1), MarkOf(7)})}),
       [&](TDataCursor& C, TDataCursor&) {
         // Records and bookmarks are sent from these buffers and overwritten with the reply. The
         // second bookmark changes from mark 2 to mark 7 when its record has moved.
         TBytes Records = Cat({Two, Two}), Marks = Cat({MarkOf(1), MarkOf(2)});
         C.RefreshRecordBlock(2, Records.data(), Marks.data());
         EXPECT_EQ(Records, Cat({Three, Three}));
         EXPECT_EQ(Marks, Cat({MarkOf(1), MarkOf(7)}));
       }},
      {"DeleteRecordBlock",
       REQUEST_DELETERECORDBLOCK,
       {P32(2), Cat({Two, Three}), Cat({MarkOf(1), MarkOf(2)})},
       0,
       Join(StateAt(1, 8), {P32(1), Cat({Two, Three})}),
       [&](TDataCursor& C, TDataCursor&) {
         // The number comes from the server and may be smaller than the number sent: two records
         // go out and one is deleted.
         uint32_t Deleted = 0;
         TBytes Records = Cat({Two, Three}), Marks = Cat({MarkOf(1), MarkOf(2)});
         C.DeleteRecordBlock(2, Deleted, Records.data(), Marks.data());
         EXPECT_EQ(Deleted, 1u);
         EXPECT_EQ(C.Bookmark, MarkOf(8));
       }},
  };
  Run(Cases);
}

// Writes carry the changed BLOBs by the server's slot (a positive number), an empty one without
// bytes; a refused write leaves the cursor's state and its BLOBs as they were.
TEST_F(RemoteCursorClientTest, RecordWritesCarryTheirFlagsAndChangedBlobs) {
  constexpr uint16_t Memo = 2;
  constexpr uint32_t MemoOffset = 30;
  const uint32_t Size = TableImage(E, 0, true).RecordSize;
  TBytes Record(Size, 0);
  Record[MemoOffset] = 1;
  Record[MemoOffset + 1] = 7;
  TBytes Served = Record;
  const int32_t ServerRef = -3;
  std::memcpy(Served.data() + MemoOffset + 1, &ServerRef, 4);
  TBytes NullServed(Size, 0);
  std::memcpy(NullServed.data() + MemoOffset + 1, &ServerRef, 4);
  // Shared by the cases: the handles written into these records when their BLOBs are opened are
  // needed by the writes that follow.
  TBytes Work = Record, Empty(Size, 0);
  std::vector<TWireCase> Cases = {
      {"OpenBlob for writing",
       REQUEST_OPENBLOB,
       {P16(Memo), Record, P8(2), P8(0), P8(1)},
       0,
       {Served, P32(0), {}},
       [&](TDataCursor& C, TDataCursor&) {
         EXPECT_EQ(C.OpenBlob(Memo, Work.data(), 2, false, true), 0u);
         // Changes the local buffer only. The five bytes travel with the next write of the record,
         // which is why no request is listed for them.
         C.PutBlob(Memo, Work.data(), false, 0, 5, "hello");
       }},
      {"AppendRecord refused",
       REQUEST_APPENDRECORD,
       Join(PositionAt(1), {Served, P8(1), P32(1), P32(3), P8(1), P32(5), PText("hello")}),
       PELDAN_KEYVIOL,
       {},
       [&](TDataCursor& C, TDataCursor&) { C.AppendRecord(Work.data(), true); }},
      {"AppendRecord", REQUEST_APPENDRECORD,
       Join(PositionAt(1), {Served, P8(0), P32(1), P32(3), P8(1), P32(5), PText("hello")}), 0,
       StateAt(4, 2),
       [&](TDataCursor& C, TDataCursor&) {
         // The write before this was refused, and the same BLOB is sent again in full. It goes as
         // one entry: slot 3 for reference -3, the flag given when it was opened, the length and
         // the bytes.
         C.AppendRecord(Work.data(), false);
         EXPECT_EQ(C.Bookmark, MarkOf(2));
         // The server let go of its BLOBs with the write.
         EXPECT_TRUE(C.OpenBlobs.empty());
       }},
      {"OpenBlob of a NULL field",
       REQUEST_OPENBLOB,
       {P16(Memo), Empty, P8(2), P8(0), P8(0)},
       0,
       {NullServed, P32(0), {}},
       [&](TDataCursor& C, TDataCursor&) {
         // The empty value is cut to length 0, which counts as a change although no byte differs.
         // The modify below must therefore list this BLOB.
         EXPECT_EQ(C.OpenBlob(Memo, Empty.data(), 2, false, false), 0u);
         C.TruncateBlob(Memo, Empty.data(), false, 0);
       }},
      {"GetCurrentRecord locks", REQUEST_GETCURRECORD, Join(PositionAt(2), {NullServed, P8(1)}), 0,
       Join(Join({P16(0)}, StateAt(4, 3)), {NullServed}),
       [&](TDataCursor& C, TDataCursor&) {
         // Reads into a copy, because Empty still holds the handle that the modify below needs.
         TBytes R = Empty;
         EXPECT_EQ(C.GetCurrentRecord(R.data(), true), 0);
         EXPECT_TRUE(C.HoldsRecordLock(4));
       }},
      // An emptied BLOB: its length 0 and no bytes.
      {"ModifyRecord unlocking", REQUEST_MODIFYRECORD,
       Join(PositionAt(3), {NullServed, P8(1), P8(1), P32(1), P32(3), P8(0), P32(0)}), 0,
       StateAt(4, 4),
       [&](TDataCursor& C, TDataCursor&) {
         // The second flag asks the server to release the record's lock. The client forgets the
         // lock and its BLOBs only because the write succeeded.
         C.ModifyRecord(Empty.data(), true, true);
         EXPECT_FALSE(C.HoldsRecordLock(4));
         EXPECT_TRUE(C.OpenBlobs.empty());
       }},
      {"ModifyRecord without BLOBs", REQUEST_MODIFYRECORD,
       Join(PositionAt(4), {Record, P8(0), P8(0), P32(0)}), 0, StateAt(4, 5),
       [&](TDataCursor& C, TDataCursor&) {
         // A copy, so that Record stays the pattern for the other cases. Its field holds a block
         // number and no handle, so it travels unchanged, followed by a BLOB count of 0.
         TBytes R = Record;
         C.ModifyRecord(R.data(), false, false);
       }},
      {"DeleteRecord refused",
       REQUEST_DELETERECORD,
       Join(PositionAt(5), {Record, P8(1)}),
       PELDAN_RECLOCKFAILED,
       {},
       [&](TDataCursor& C, TDataCursor&) {
         TBytes R = Record;
         C.DeleteRecord(R.data(), true);
       }},
      {"DeleteRecord", REQUEST_DELETERECORD, Join(PositionAt(5), {Record, P8(1)}), 0, StateAt(3, 6),
       [&](TDataCursor& C, TDataCursor&) {
         // The request is the same as the refused one, down to mark 5, since a refusal does not
         // move the cursor.
         TBytes R = Record;
         C.DeleteRecord(R.data(), true);
         EXPECT_EQ(C.Bookmark, MarkOf(6));
       }},
      {"GetCurrentRecord locks again", REQUEST_GETCURRECORD, Join(PositionAt(6), {Record, P8(1)}),
       0, Join(Join({P16(0)}, StateAt(3, 6)), {Record}),
       [&](TDataCursor& C, TDataCursor&) {
         TBytes R = Record;
         EXPECT_EQ(C.GetCurrentRecord(R.data(), true), 0);
         EXPECT_TRUE(C.HoldsRecordLock(3));
       }},
      {"CancelRecord",
       REQUEST_CANCELRECORD,
       {},
       0,
       {},
       [&](TDataCursor& C, TDataCursor&) {
         // The request has no parameters and its reply no state. The lock taken in the case before
         // is dropped on the client's side as well.
         C.CancelRecord();
         EXPECT_FALSE(C.HoldsRecordLock(3));
       }},
  };
  Run(Cases, 43000, true);
}

// A clone comes back with the server's copies of its BLOBs, which the cursor takes in under
// its own handles; a write names them by the server's reference again and sends no bytes of
// them unless they changed here.
TEST_F(RemoteCursorClientTest, CloneTakesTheServersBlobCopiesIn) {
  constexpr uint16_t Memo = 2;
  constexpr uint32_t MemoOffset = 30;
  const uint32_t Size = TableImage(E, 0, true).RecordSize;
  // The clone as the server sends it: N 5 and its memo copy under reference -4.
  TBytes Served(Size, 0);
  Served[25] = 1;
  Served[26] = 5;
  const int32_t ServerRef = -4;
  Served[MemoOffset] = 1;
  std::memcpy(Served.data() + MemoOffset + 1, &ServerRef, 4);
  // Carries a reference as well, although the field is marked as having no value. An empty copy
  // still has to be taken in and named again when it is written.
  TBytes EmptyServed = Served;
  EmptyServed[MemoOffset] = 0;
  // Filled with a recognizable byte. Clone passes the record from one case to the next, while
  // Untouched shows whether a failed call left its buffer alone.
  TBytes Clone(Size, 0x6B);
  const TBytes Untouched = Clone;
  // Reads the four bytes behind the field's mark. They are copied out because that offset is not
  // aligned for an integer.
  auto Handle = [&](const TBytes& R) {
    int32_t H;
    std::memcpy(&H, R.data() + MemoOffset + 1, 4);
    return H;
  };
  std::vector<TWireCase> Cases = {
      {"CloneCurrentRecord", REQUEST_CLONECURRECORD, PositionAt(1), 0,
       Join(Join({P16(0)}, StateAt(2, 2)), {Served, P32(5), PText("hello")}),
       [&](TDataCursor& C, TDataCursor&) {
         // The BLOB follows the record in the reply as a length and its bytes. It is held locally
         // at once, so it can be read and changed below without an open request.
         EXPECT_EQ(C.CloneCurrentRecord(Clone.data()), 0);
         EXPECT_EQ(C.Bookmark, MarkOf(2));
         EXPECT_EQ(Clone[26], 5);
         EXPECT_LT(Handle(Clone), 0);
         EXPECT_EQ(Clone[MemoOffset], 1);
         char Text[8] = {};
         EXPECT_EQ(C.GetBlob(Memo, Clone.data(), false, 0, 8, Text), 5u);
         EXPECT_STREQ(Text, "hello");
         // Opened for writing: a change here is the clone's own.
         C.PutBlob(Memo, Clone.data(), false, 5, 1, "!");
         // Opening and changing the copy has made it the one BLOB to send. Its slot is 4, the
         // positive form of the reference -4.
         ASSERT_EQ(C.ModifiedRemoteBlobs().size(), 1u);
         EXPECT_EQ(C.ModifiedRemoteBlobs()[0].Slot, 4u);
         EXPECT_TRUE(C.ModifiedRemoteBlobs()[0].AutoFree);
       }},
      {"AppendRecord of the clone", REQUEST_APPENDRECORD,
       Join(PositionAt(2), {Served, P8(1), P32(1), P32(4), P8(1), P32(6), PText("hello!")}), 0,
       StateAt(4, 3),
       [&](TDataCursor& C, TDataCursor&) {
         // The value was 5 bytes and one was added at offset 5, so the whole 6 are sent. The
         // record itself names the BLOB by -4 again.
         C.AppendRecord(Clone.data(), true);
         EXPECT_TRUE(C.OpenBlobs.empty());
       }},
      // An unchanged copy goes by its reference alone; an empty one has no data parameter.
      {"CloneCurrentRecord of an empty BLOB", REQUEST_CLONECURRECORD, PositionAt(3), 0,
       Join(Join({P16(0)}, StateAt(4, 4)), {EmptyServed, P32(0)}),
       [&](TDataCursor& C, TDataCursor&) {
         TBytes R(Size, 0);
         EXPECT_EQ(C.CloneCurrentRecord(R.data()), 0);
         EXPECT_EQ(C.GetBlobSize(Memo, R.data()), 0u);
         EXPECT_EQ(R[MemoOffset], 0);
         // Hands the record with its handle to the next case, which appends it without a change
         // and so lists no BLOB.
         Clone = R;
       }},
      {"AppendRecord of the unchanged clone", REQUEST_APPENDRECORD,
       Join(PositionAt(4), {EmptyServed, P8(0), P32(0)}), 0, StateAt(5, 5),
       [&](TDataCursor& C, TDataCursor&) { C.AppendRecord(Clone.data(), false); }},
      // No current record: nothing follows, and the caller's buffer stays as it was.
      {"CloneCurrentRecord without a record", REQUEST_CLONECURRECORD, PositionAt(5), 0,
       Join(Join({P16(PELDAN_NOCURRREC)}, StateAt(0, 6, true, true)), {TBytes(Size, 0)}),
       [&](TDataCursor& C, TDataCursor&) {
         TBytes R = Untouched;
         // The state is still taken over: the next case sends mark 6 with both end flags set.
         EXPECT_EQ(C.CloneCurrentRecord(R.data()), PELDAN_NOCURRREC);
         EXPECT_EQ(R, Untouched);
         EXPECT_TRUE(C.OpenBlobs.empty());
       }},
      // A copy whose bytes fall short of its size is a damaged reply: nothing is taken in.
      {"CloneCurrentRecord damaged", REQUEST_CLONECURRECORD, PositionAt(6, true, true), 0,
       Join(Join({P16(0)}, StateAt(1, 7)), {Served, P32(9), PText("abc")}),
       [&](TDataCursor& C, TDataCursor&) {
         TBytes R = Untouched;
         // Neither the record nor a BLOB is taken in. The state stood before the damaged part and
         // has been applied, as the next request starts from mark 7.
         EXPECT_EQ(ErrorOf([&] { C.CloneCurrentRecord(R.data()); }), PELDAN_UNCOMPRESS);
         EXPECT_EQ(R, Untouched);
         EXPECT_TRUE(C.OpenBlobs.empty());
       }},
      // Without a buffer nobody can name the copies: the server frees them at once.
      {"CloneCurrentRecord without a buffer", REQUEST_CLONECURRECORD, PositionAt(7), 0,
       Join(Join({P16(0)}, StateAt(1, 8)), {Served, P32(2), PText("hi")}),
       [&](TDataCursor& C, TDataCursor&) { EXPECT_EQ(C.CloneCurrentRecord(nullptr), 0); }},
      {"its copy freed",
       REQUEST_FREEBLOB,
       {P16(Memo), Served, P8(0), P8(0)},
       0,
       {},
       [&](TDataCursor& C, TDataCursor&) { EXPECT_TRUE(C.OpenBlobs.empty()); }},
  };
  // The last two cases belong to one call: the clone without a buffer also sends the release of
  // the copy, so the final case has just the empty list to check.
  Run(Cases, 43000, true);
}

// Needs no server. The block is built by hand in the cursor, and the static readers of
// TRemoteCursor are run on it directly.
TEST_F(RemoteClientTest, RecordBlockReadsStopAtItsEnd) {
  TDataSession Local(E);
  TDataDirectory Folder(&Local, "Memory", "Memory");
  TDataCursor* C = TDataCursor::Create(&Folder);
  // A value of 2 bytes, then 3 stray bytes.
  C->RecordBlock.assign(FrameHeaderSize, 0);
  // A value is a 4-byte length, low byte first, followed by its bytes: 2, 0, 0, 0 and then 7, 8.
  // The three nines are too few to hold another length.
  for (uint8_t B : {2, 0, 0, 0, 7, 8, 9, 9, 9}) C->RecordBlock.push_back(B);
  // A block begins with a frame header, and reading starts behind it.
  C->RecordBlockPosition = FrameHeaderSize;
  uint16_t Value = 0;
  EXPECT_EQ(TRemoteCursor::ReadBlockValue(*C, &Value, 2), 2u);
  EXPECT_EQ(Value, 0x0807);
  EXPECT_EQ(TRemoteCursor::GetBlockRemaining(*C), 3u);
  const uint32_t Before = C->RecordBlockPosition;
  // Three bytes are left and a length takes four, so the position must not move.
  EXPECT_EQ(ErrorOf([&] { TRemoteCursor::SkipBlockValue(*C); }), PELDAN_UNCOMPRESS);
  EXPECT_EQ(C->RecordBlockPosition, Before);
  // A length running past the end: the position is past the length field.
  C->RecordBlock.insert(C->RecordBlock.end(), {9});
  // With the added byte there are four left, enough for a length. It says 200 and nothing follows
  // it, so the error comes after the length has been read and the position has moved by 4.
  C->RecordBlock[Before] = 200;
  C->RecordBlock[Before + 1] = C->RecordBlock[Before + 2] = C->RecordBlock[Before + 3] = 0;
  EXPECT_EQ(ErrorOf([&] { TRemoteCursor::SkipBlockValue(*C); }), PELDAN_UNCOMPRESS);
  EXPECT_EQ(C->RecordBlockPosition, Before + 4);
  TRemoteCursor::ResizeRecordBlock(*C, 0);
  EXPECT_TRUE(C->RecordBlock.empty());
  // A cursor state inside a block, value by value.
  C->RecordBlock.assign(FrameHeaderSize, 0);
  // Each value of the state gets its own length in front, the same form that the hand-written
  // bytes above have.
  for (const TBytes& V : CursorState())
    AddRawParam(C->RecordBlock, V.data(), static_cast<uint32_t>(V.size()));
  C->RecordBlockPosition = FrameHeaderSize;
  TRemoteCursor::ReadCursorStateFromBlock(*C);
  EXPECT_EQ(C->RecordNumber, 3u);
  EXPECT_EQ(C->PhysicalRecordNumber, 5u);
  EXPECT_EQ(C->RemoteRecordCount, 7u);
  EXPECT_EQ(C->Bookmark, P32(5));
  // The state has used the block up exactly. In a read-ahead block the record's value would start
  // at this point, so one value too many or too few would spoil the rest.
  EXPECT_EQ(TRemoteCursor::GetBlockRemaining(*C), 0u);
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
