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
#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/tests/SharingTableUtil.h"

namespace peldan {
namespace {

using namespace testing;

constexpr uint32_t FolderHandle = 901;
constexpr uint32_t CursorHandle = 4242;

class RemoteClientTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallClientServer(); }

  std::unique_ptr<TDataSession> Connect(uint16_t Port) {
    auto S = std::make_unique<TDataSession>(E);
    S->SetSessionType(TSessionType::stRemote);
    S->RemotePort = Port;
    S->RemoteTimeout = 5;
    S->Connect();
    return S;
  }
  static TDataDirectory& Open(TDataSession& S, bool KeepTablesOpen = false) {
    auto* D =
        dynamic_cast<TDataDirectory*>(S.OpenDataDirectory("Cases", {}, false, KeepTablesOpen));
    EXPECT_NE(D, nullptr);
    return *D;
  }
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

// Serves an open-database request: name, the flag byte when the version has it.
void ServeOpenFolder(TFakeServer& F, TRawPeer& P, int64_t Version, uint8_t ReadOnly = 0,
                     bool* KeepSeen = nullptr) {
  ASSERT_EQ(F.Next(P), REQUEST_OPENDATADIR);
  EXPECT_EQ(P.Frame().ReadText(), "Cases");
  if (Version >= VersionKeepTablesOpen) {
    const bool Keep = P.Frame().ReadBool();
    if (KeepSeen) *KeepSeen = Keep;
  }
  EXPECT_EQ(P.Frame().BytesLeft(), 0u);
  P.SendFrame(0, {P32(FolderHandle), P8(ReadOnly)});
}

// Reads the folder handle every folder request starts with.
void ExpectFolder(TRawPeer& P, uint16_t Code, TFakeServer& F) {
  ASSERT_EQ(F.Next(P), Code);
  EXPECT_EQ(P.Frame().ReadHandle(), FolderHandle);
}

std::vector<std::string> ReadList(TFrameBuffer& R) {
  std::vector<std::string> List(R.ReadU32());
  for (auto& T : List) T = R.ReadText();
  return List;
}

// ---- folder requests

TEST_F(RemoteClientTest, FolderRequestsCarryTheirParametersAndReadTheirReplies) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P, 0, 77, 43000);
    bool Keep = false;
    ServeOpenFolder(F, *P, 43000, 0, &Keep);
    EXPECT_TRUE(Keep);
    ExpectFolder(*P, REQUEST_GETTABLENAMES, F);
    P->SendFrame(0, {P32(2), PText("Debtors"), PText("History")});
    ExpectFolder(*P, REQUEST_TABLEEXISTS, F);
    EXPECT_EQ(P->Frame().ReadText(), "Debtors");
    P->SendFrame(0, {P8(1)});
    ExpectFolder(*P, REQUEST_TABLEEXISTS, F);
    EXPECT_EQ(P->Frame().ReadText(), "None");
    P->SendFrame(0, {P8(0)});
    ExpectFolder(*P, REQUEST_STARTTRANS, F);
    EXPECT_EQ(ReadList(P->Frame()), (std::vector<std::string>{"Debtors", "History"}));
    P->SendFrame(0, {});
    ExpectFolder(*P, REQUEST_COMMITTRANS, F);
    EXPECT_EQ(P->Frame().ReadU8(), 1);  // EndTransaction
    EXPECT_EQ(P->Frame().ReadU8(), 0);  // Flush
    P->SendFrame(0, {});
    ExpectFolder(*P, REQUEST_STARTTRANS, F);
    EXPECT_EQ(P->Frame().ReadU32(), 0u);
    P->SendFrame(0, {});
    ExpectFolder(*P, REQUEST_ROLLBACKTRANS, F);
    EXPECT_EQ(P->Frame().BytesLeft(), 0u);
    P->SendFrame(0, {});
    ASSERT_EQ(F.Next(*P), REQUEST_DELALLMEMTABLES);
    EXPECT_EQ(P->Frame().ReadText(), ClientIdentity());
    P->SendFrame(0, {});
    ExpectFolder(*P, REQUEST_CLOSEDATADIR, F);
    P->SendFrame(0, {});
  });
  auto S = Connect(Server.Port());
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
  S->CloseDataDirectory(&D);
  EXPECT_TRUE(S->Folders().empty());
  Server.Join();
}

TEST_F(RemoteClientTest, OlderServersGetNeitherTheKeepByteNorTheTableList) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P, 0, 77, 40500);
    ServeOpenFolder(F, *P, 40500, 1);
    ExpectFolder(*P, REQUEST_STARTTRANS, F);
    EXPECT_EQ(P->Frame().BytesLeft(), 0u);
    P->SendFrame(0, {});
  });
  auto S = Connect(Server.Port());
  TDataDirectory& D = Open(*S, true);
  // The server's read-only mark stops a transaction here, as a read-only folder's lock does.
  EXPECT_TRUE(D.ReadOnlyFolder);
  D.StartTransaction();
  EXPECT_FALSE(D.InTransaction());
  D.ReadOnlyFolder = false;
  const std::vector<std::string> Tables{"Debtors"};
  D.StartTransaction(&Tables);
  EXPECT_TRUE(D.InTransaction());
  Server.Join();
}

TEST_F(RemoteClientTest, AFailedCommitEndsTheTransactionAsTheServerRolledItBack) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    ServeOpenFolder(F, *P, 43000);
    ExpectFolder(*P, REQUEST_STARTTRANS, F);
    P->SendFrame(0, {});
    ExpectFolder(*P, REQUEST_COMMITTRANS, F);
    P->SendFrame(PELDAN_OSEACCES, ErrorContext());
  });
  auto S = Connect(Server.Port());
  TDataDirectory& D = Open(*S);
  D.StartTransaction();
  EXPECT_EQ(ErrorOf([&] { D.Commit(true, true); }), PELDAN_OSEACCES);
  EXPECT_FALSE(D.InTransaction());
  Server.Join();
}

// ---- backup and restore

struct TBackupLog {
  std::vector<std::pair<std::string, int>> Progress;
  std::vector<std::string> Lines;
  static void OnProgress(void* Data, const std::string& Text, int Percent) {
    static_cast<TBackupLog*>(Data)->Progress.emplace_back(Text, Percent);
  }
  static void OnLog(void* Data, const std::string& Text) {
    static_cast<TBackupLog*>(Data)->Lines.push_back(Text);
  }
};

TEST_F(RemoteClientTest, BackupAndRestoreServeProgressAndLogCallbacksThenReadTheResult) {
  TFakeServer Server(E, [](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    ServeOpenFolder(F, *P, 43000);
    ExpectFolder(*P, REQUEST_BACKUP, F);
    TFrameBuffer& R = P->Frame();
    EXPECT_EQ(R.ReadText(), "nightly.bkp");
    EXPECT_EQ(R.ReadText(), "before the rate change");
    EXPECT_EQ(R.ReadU8(), 6);
    EXPECT_EQ(ReadList(R), (std::vector<std::string>{"Debtors"}));
    EXPECT_EQ(R.ReadU8(), 1);  // progress wanted
    EXPECT_EQ(R.ReadU8(), 1);  // log wanted
    P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackLog), PText("Backup started")});
    P->SendFrame(PELDAN_REMOTECALLBACK,
                 {P16(CallbackSteppedProgress), PText("Debtors (data)"), P16(50)});
    P->SendFrame(0, {P8(1)});
    ExpectFolder(*P, REQUEST_BACKUPINFO, F);
    EXPECT_EQ(P->Frame().ReadText(), "nightly.bkp");
    double When = 46000.5;
    TBytes Date(8);
    std::memcpy(Date.data(), &When, 8);
    P->SendFrame(0, {P8(1), PText("before the rate change"), Date, P32(1), PText("Debtors")});
    ExpectFolder(*P, REQUEST_RESTORE, F);
    EXPECT_EQ(R.ReadText(), "nightly.bkp");
    EXPECT_EQ(ReadList(R), (std::vector<std::string>{"Debtors"}));
    EXPECT_EQ(R.ReadU8(), 0);  // no progress callback set
    EXPECT_EQ(R.ReadU8(), 1);
    P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackLog), PText("Restore started")});
    P->SendFrame(0, {P8(0)});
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
  D.SetOnProgress(nullptr, nullptr);
  EXPECT_FALSE(D.Restore("nightly.bkp", {"Debtors"}));
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"Backup started", "Restore started"}));
  // A refusal of the server (a file outside its backup folder) reaches the caller.
  EXPECT_EQ(ErrorOf([&] { D.Backup("../x", "", 0, {}); }), PELDAN_OSEACCES);
  Server.Join();
}

// ---- cursors

// The header block of a table of one Integer field with one secondary index, as a server sends
// it, made from a real in-memory table.
struct TTableImage {
  std::vector<TBytes> Params;
  uint32_t LastAutoInc = 0;
};

TTableImage TableImage(TDataEngine& Engine, uint8_t ReadOnly) {
  TDataSession Local(Engine);
  TDataDirectory Folder(&Local, "Memory", "Memory");
  TTableCreation Creation = testing_sharing::IntegerTable();
  Creation.LastAutoIncValue = 41;
  TIndexDefinition Second;
  Second.SetName("ByN");
  Second.SetFieldCount(1);
  Second.SetFieldNumber(1, 1);
  Second.SetUnique(true);
  Second.SetKeyLength(5);  // the Integer's 4 key bytes and its null flag
  Creation.SecondaryIndexes.push_back(Second);
  TDataTable* T = Folder.CreateTable("Debtors", false, Creation);
  TTableImage Image;
  Image.LastAutoInc = T->GetLastAutoIncValue();
  TBytes Header(512);
  std::memcpy(Header.data(), &T->GetDataHeader(), 512);
  Image.Params = {P8(ReadOnly), P8(0), Header, PText("")};
  for (uint32_t I = 1; I <= T->GetFieldCount(); ++I) {
    TBytes D(768);
    std::memcpy(D.data(), T->GetFieldDefinition(I), 768);
    Image.Params.push_back(D);
  }
  const auto& IndexHeader = T->GetIndexHeader();
  Image.Params.emplace_back(IndexHeader.begin(), IndexHeader.end());
  for (int Slot = 0; Slot <= T->GetIndexCount(); ++Slot) {
    const auto& B = T->GetIndexDefinition(Slot).Bytes;
    Image.Params.emplace_back(B.begin(), B.end());
  }
  const auto& Text = T->GetIndexDefinition(kTextIndexSlot).Bytes;
  Image.Params.emplace_back(Text.begin(), Text.end());
  TBytes Blob(512);
  T->GetBlobHeader(Blob.data());
  Image.Params.push_back(Blob);
  Folder.CloseTable(T, true, false, false, false);
  return Image;
}

// A cursor state: record 3 of 7 visible, 9 slots, auto-increment 55, 8 records, its bookmark.
std::vector<TBytes> CursorState(uint32_t Records = 8) {
  double Updated = 46001.25;
  TBytes Date(8);
  std::memcpy(Date.data(), &Updated, 8);
  return {P32(3), P32(5), P32(7), P32(9), P32(55), Date, P32(Records), P32(5), P8(0), P8(0)};
}

void ServeCreateCursor(TFakeServer& F, TRawPeer& P, uint32_t Handle) {
  ASSERT_EQ(F.Next(P), REQUEST_CREATECURSOR);
  EXPECT_EQ(P.Frame().ReadHandle(), FolderHandle);
  P.SendFrame(0, {P32(Handle)});
}

void ExpectCursor(TFakeServer& F, TRawPeer& P, uint16_t Code, uint32_t Handle) {
  ASSERT_EQ(F.Next(P), Code);
  EXPECT_EQ(P.Frame().ReadHandle(), Handle);
}

TEST_F(RemoteClientTest, OpenReadsHeadersOnlyForTheTablesFirstCursorAndAnswersFromTheCopies) {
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
    std::vector<TBytes> Reply = Image.Params;
    for (auto& B : CursorState()) Reply.push_back(B);
    Reply.push_back(P8(1));  // the server's cursor selected index 1
    P->SendFrame(0, Reply);
    // The second cursor on the open table: no headers.
    ServeCreateCursor(F, *P, CursorHandle + 1);
    ExpectCursor(F, *P, REQUEST_OPENCURSOR, CursorHandle + 1);
    Reply = CursorState(12);
    Reply.push_back(P8(0));
    P->SendFrame(0, Reply);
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
  EXPECT_EQ(C->Table->GetPhysicalRecordCount(), 9u);
  EXPECT_EQ(C->Table->GetRecordCount(), 8u);
  EXPECT_EQ(C->GetLastAutoIncValue(), 55u);
  EXPECT_DOUBLE_EQ(C->GetLastUpdated(), 46001.25);
  EXPECT_EQ(C->GetIndexPageSize(), 1024u);
  EXPECT_EQ(C->Bookmark, P32(5));
  EXPECT_EQ(C->LastRequestHeader[21] | C->LastRequestHeader[22] << 8, REQUEST_OPENCURSOR);
  TDataCursor* Second = TDataCursor::Create(&D);
  Second->SetTableName("Debtors");
  Second->Open();
  EXPECT_EQ(Second->Table, C->Table);
  EXPECT_EQ(Second->FieldCount, 1);
  EXPECT_EQ(Second->ActiveIndex, 0);
  EXPECT_EQ(C->Table->GetRecordCount(), 12u);
  TDataCursor::Destroy(Second);
  TDataCursor::Destroy(C);
  EXPECT_TRUE(D.OpenTables().empty());
  Server.Join();
}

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
    P->SendFrame(PELDAN_REMOTEINVREQUEST, ErrorContext());
    // A damaged reply: the header block ends early.
    ExpectCursor(F, *P, REQUEST_OPENCURSOR, CursorHandle);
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
  EXPECT_EQ(ErrorOf([&] { C->Open(); }), PELDAN_UNCOMPRESS);
  EXPECT_FALSE(C->Active);
  EXPECT_TRUE(D.OpenTables().empty());
  Server.Join();
}

// Every callback kind a cursor request may meet, served on the way to the final reply (here the
// full-text parameters), for servers before and from 4.19.
TEST_F(RemoteClientTest, CursorRequestsServeEveryCallbackKind) {
  for (const int64_t Version : {int64_t(41800), int64_t(41900)}) {
    SCOPED_TRACE(Version);
    const TTableImage Image = TableImage(E, 0);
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
      auto Answer = [&] {
        if (F.Next(*P) != REQUEST_CALLBACKRESPONSE) return;
        std::vector<uint8_t> Bytes;
        while (P->Frame().BytesLeft() > 0) Bytes.push_back(P->Frame().ReadU8());
        Answers.push_back(Bytes);
      };
      const TBytes Record(4, 0x11);
      P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackProgress), P16(40)});
      P->SendFrame(PELDAN_REMOTECALLBACK,
                   {P16(CallbackSteppedProgress), PText("Verifying"), P16(60)});
      P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackLog), PText("Index ByN checked")});
      P->SendFrame(PELDAN_REMOTECALLBACK, {P16(CallbackFilter), Record, P32(9)});
      Answer();
      P->SendFrame(PELDAN_REMOTECALLBACK,
                   {P16(CallbackDataLost), P8(2), PText("N shortened"), P8(0), P8(0)});
      Answer();
      std::vector<TBytes> Update{P16(CallbackUpdateError), Record, TBytes(4, 0), P32(8708), P8(1)};
      if (Version >= VersionUpdateErrorExtraByte) Update.push_back(P8(1));
      P->SendFrame(PELDAN_REMOTECALLBACK, Update);
      Answer();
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
    C->SetDataLostCallback([&](uint8_t Cause, const std::string& M, bool& Continue, bool&) {
      Seen.push_back("lost " + std::to_string(Cause) + " " + M);
      Continue = true;
    });
    bool RetrySeen = false;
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
  const std::unique_ptr<TExpToken> Original = exprtest::Parse("UPPER('x') = 'X'");
  for (const int64_t Version : {int64_t(40500), int64_t(40600)}) {
    SCOPED_TRACE(Version);
    TTableImage Image = TableImage(E, 0);
    TFieldDefinition Computed{};
    std::memcpy(&Computed, Image.Params[4].data(), sizeof Computed);
    Computed.Computed = 1;
    // Servers before 4.16 send no table password.
    Image.Params.erase(Image.Params.begin() + 3);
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
      ASSERT_GE(F.Next(*P), 0);
      TBytes Definition(768);
      std::memcpy(Definition.data(), &Computed, 768);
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
      TRequestScope Scope(R.Session());
      R.BeginRequest(*C, REQUEST_TEXTINDEXPARAMS);
      R.ExecuteRequest(*C);
      R.CheckResponseError();
      R.ReadFieldDefinitions(*C);
      R.ReadOpenReply(*C);
    }
    ASSERT_EQ(C->ComputedExpressions.size(), 1u);
    EXPECT_TRUE(ExpressionsEqual(Original.get(), C->ComputedExpressions[0].get()));
    EXPECT_EQ(C->RemoteHandle, CursorHandle + 7);
    EXPECT_EQ(C->TableName, "Result");
    EXPECT_TRUE(C->Temporary && C->QueryResult);
    EXPECT_FALSE(C->Exclusive || C->QueryResultShared);
    // Now a statement's result cursor: closed and freed with its statement, not here.
    TDataCursor::Destroy(C);
    Server.Join();
  }
}

TEST_F(RemoteClientTest, RecordBlockReadsStopAtItsEnd) {
  TDataSession Local(E);
  TDataDirectory Folder(&Local, "Memory", "Memory");
  TDataCursor* C = TDataCursor::Create(&Folder);
  // A value of 2 bytes, then 3 stray bytes.
  C->RecordBlock.assign(FrameHeaderSize, 0);
  for (uint8_t B : {2, 0, 0, 0, 7, 8, 9, 9, 9}) C->RecordBlock.push_back(B);
  C->RecordBlockPosition = FrameHeaderSize;
  uint16_t Value = 0;
  EXPECT_EQ(TRemoteCursor::ReadBlockValue(*C, &Value, 2), 2u);
  EXPECT_EQ(Value, 0x0807);
  EXPECT_EQ(TRemoteCursor::GetBlockRemaining(*C), 3u);
  const uint32_t Before = C->RecordBlockPosition;
  EXPECT_EQ(ErrorOf([&] { TRemoteCursor::SkipBlockValue(*C); }), PELDAN_UNCOMPRESS);
  EXPECT_EQ(C->RecordBlockPosition, Before);
  // A length running past the end: the position is past the length field.
  C->RecordBlock.insert(C->RecordBlock.end(), {9});
  C->RecordBlock[Before] = 200;
  C->RecordBlock[Before + 1] = C->RecordBlock[Before + 2] = C->RecordBlock[Before + 3] = 0;
  EXPECT_EQ(ErrorOf([&] { TRemoteCursor::SkipBlockValue(*C); }), PELDAN_UNCOMPRESS);
  EXPECT_EQ(C->RecordBlockPosition, Before + 4);
  TRemoteCursor::ResizeRecordBlock(*C, 0);
  EXPECT_TRUE(C->RecordBlock.empty());
  // A cursor state inside a block, value by value.
  C->RecordBlock.assign(FrameHeaderSize, 0);
  for (const TBytes& V : CursorState())
    AddRawParam(C->RecordBlock, V.data(), static_cast<uint32_t>(V.size()));
  C->RecordBlockPosition = FrameHeaderSize;
  TRemoteCursor::ReadCursorStateFromBlock(*C);
  EXPECT_EQ(C->RecordNumber, 3u);
  EXPECT_EQ(C->PhysicalRecordNumber, 5u);
  EXPECT_EQ(C->RemoteRecordCount, 7u);
  EXPECT_EQ(C->Bookmark, P32(5));
  EXPECT_EQ(TRemoteCursor::GetBlockRemaining(*C), 0u);
  TDataCursor::Destroy(C);
}

}  // namespace
}  // namespace peldan
