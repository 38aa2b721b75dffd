// The data port's table maintenance, transfer, stream and index requests, driven frame by frame
// from loopback clients and checked against the files and a local cursor on the same folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/server/DataRequests.h"
#include "engine/server/ServerSession.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace peldan {
namespace {

using namespace testing_server;
using cursortest::Def;
using cursortest::Get;
using cursortest::Key;
using cursortest::NewRow;
using cursortest::Put;
using cursortest::PutText;
using cursortest::TRow;
namespace fs = std::filesystem;

using TBytes = std::vector<uint8_t>;
using TParams = std::vector<TBytes>;

// A is taken by value, so the caller's list stays as it was and calls can be nested to put a
// request together from its parts in order.
TParams Plus(TParams A, const TParams& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Serves field and index definitions alike. The assertion stops a type of any other size at
// compile time, since the frame's definition block has one fixed size.
template <class T>
TBytes Raw(const T& Definition) {
  static_assert(sizeof(T) == FrameDefinitionSize);
  const auto* P = reinterpret_cast<const uint8_t*>(&Definition);
  return TBytes(P, P + sizeof(T));
}

// Opened as binary, so that a comparison sees the file's exact bytes. A file that cannot be opened
// reads as an empty string.
std::string FileText(const fs::path& P) {
  std::ifstream In(P, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// What the client sends of a table definition: properties, full-text block (the stop-word
// count as given), option, then the definition block with LastIndex + 1 index definitions.
TParams DefinitionParams(const TTableDefinition& T, uint32_t StopCount,
                         const std::vector<std::string>& Words, uint8_t Option,
                         const TParams& Between = {}) {
  // These ten values, the two texts after the stop words and the option make 13 parameters when
  // there are no words. DefinitionCountsBeyondTheSlotsAreRefusedUnread cuts the block at that
  // point.
  TParams P = {U32(T.Locale),        U16(T.UserMajorVersion), U16(T.UserMinorVersion),
               U8(T.Encrypted),      Text(T.Password),        Text(T.Description),
               U32(T.IndexPageSize), U32(T.BlobBlockSize),    U32(T.LastAutoIncValue),
               U32(StopCount)};
  // StopCount is sent as given and is not derived from Words. That lets a test send 0xFFFFFFFF,
  // meaning no list at all, with no words behind it.
  for (const std::string& W : Words) P.push_back(Text(W));
  P.push_back(Text(" "));
  P.push_back(Text(""));
  P.push_back(U8(Option));
  // Between holds the callback flags that an alter request carries between the option and the
  // definition block; a create request has none.
  P = Plus(P, Between);
  P.push_back(U16(uint16_t(T.Fields.size())));
  for (const TFieldDefinition& D : T.Fields) P.push_back(Raw(D));
  P.push_back(U8(T.SecondaryIndexCount));
  // The loop includes SecondaryIndexCount because slot 0 is the primary index: a count of 1 sends
  // slots 0 and 1. The full-text definition follows from its own slot in either case.
  for (uint32_t I = 0; I <= T.SecondaryIndexCount; ++I) P.push_back(Raw(T.Indexes[I]));
  P.push_back(Raw(T.Indexes[kTextIndexSlot]));
  return P;
}

// Loans: ID (primary key), NAME; record I has ID I and NAME "nI".
TTableDefinition LoansDefinition() {
  return cursortest::AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 20)}, {1});
}

// The tests run requests against a server on three folders: the databases Cases and Other and the
// transfer folder. A local session on the cases folder makes the tables and checks the results. No
// table exists after SetUp; a test makes the ones it needs.
class TableRequestsTest : public TServerFixture {
 protected:
  void SetUp() override {
    TServerFixture::SetUp();
    InstallDataDirectories();
    DbDir = Folder / "cases";
    OtherDir = Folder / "other";
    TransferDir = Folder / "transfer";
    for (const std::string& D : {DbDir, OtherDir, TransferDir}) fs::create_directories(D);
    // Set here, before Start, so the server knows the folder from the beginning.
    Settings.TransferFolder = TransferDir;
    LocalSession = std::make_unique<TDataSession>(Engine());
    LocalFolder = static_cast<TDataDirectory*>(LocalSession->OpenDataDirectory(DbDir, DbDir));
  }
  // The folder is closed before its session is released; the base, which supplies the engine, goes
  // last.
  void TearDown() override {
    if (LocalFolder) LocalSession->CloseDataDirectory(LocalFolder);
    LocalSession.reset();
    TServerFixture::TearDown();
  }

  // A table of the cases folder with Rows records, closed again.
  void MakeTable(const std::string& Name, int Rows, TTableDefinition T = LoansDefinition()) {
    TDataCursor* C = TDataCursor::Create(LocalFolder);
    C->SetTableName(Name);
    C->Exclusive = true;
    C->CreateTable(T);
    C->Open();
    for (int I = 1; I <= Rows; ++I) {
      TRow R = NewRow(*C);
      Put<int32_t>(*C, R, "ID", I);
      PutText(*C, R, "NAME", "n" + std::to_string(I));
      C->AppendRecord(R.data());
    }
    // Gives up the exclusive hold, without which neither the server nor Rows could open the table.
    TDataCursor::Destroy(C);
  }
  // The rows of a table of the cases folder as "ID:NAME", in primary order; "<none>" when the
  // table cannot be opened.
  std::vector<std::string> Rows(const std::string& Name) {
    std::vector<std::string> Out;
    TDataCursor* C = TDataCursor::Create(LocalFolder);
    try {
      C->SetTableName(Name);
      C->Open();
      // Brings the cursor up to date with what the server has written before the rows are read.
      C->Refresh();
      TRow R(C->RecordSize + 8u, 0);
      C->SetToBegin();
      // A table may have lost its NAME or never had one; its rows then read as "1:" with nothing
      // behind the colon.
      const bool HasName = C->GetFieldNumber("NAME") != 0;
      while (C->GetNextRecord(R.data()) == PELDAN_NONE) {
        // Filled with zeros anew for each row, so a null or short name shows nothing of the row
        // before. c_str() then ends the text at the first zero.
        std::string Text(24, '\0');
        bool IsNull = false;
        if (HasName) C->GetField(C->GetFieldNumber("NAME"), R.data(), IsNull, Text.data());
        Out.push_back(std::to_string(Get<int32_t>(*C, R.data(), "ID")) + ":" + Text.c_str());
      }
    } catch (const EPELDANEngineError&) {
      // Rows already collected are thrown away. The result has one element and not none, so a wait
      // for 20 or 100000 rows simply goes on while the server holds the table.
      Out = {"<none>"};
    }
    TDataCursor::Destroy(C);
    return Out;
  }
  // Unlike Rows this lets an engine error through, so the table has to be free to open.
  uint32_t FieldCount(const std::string& Name) {
    TDataCursor* C = TDataCursor::Create(LocalFolder);
    C->SetTableName(Name);
    C->Open();
    const uint32_t N = C->GetFieldCount();
    TDataCursor::Destroy(C);
    return N;
  }

  // Alice holds AliceRights on Cases and every right on Other; user "u<N>" holds every right
  // on both but N.
  void Start(uint32_t AliceRights = AllDatabaseRights) {
    StartServer([&](TConfiguration& C) {
      bool Failed = false;
      C.AddDatabase("Cases", "", DbDir, Failed);
      C.AddDatabase("Other", "", OtherDir, Failed);
      C.AddDatabaseUser("Cases", "alice", AliceRights);
      C.AddDatabaseUser("Other", "alice", AllDatabaseRights);
      // The number is the bit of the missing right. User u6, for instance, lacks 1 << 6, the right
      // that deleting a table or an index and overwriting a table need.
      for (uint32_t N = 0; N <= 8; ++N) {
        const std::string User = "u" + std::to_string(N);
        C.AddUser(User, "secret", "", false, 100);
        C.AddDatabaseUser("Cases", User, AllDatabaseRights & ~(1u << N));
        C.AddDatabaseUser("Other", User, AllDatabaseRights & ~(1u << N));
      }
    });
  }
  std::unique_ptr<TTestClient> Client(const std::string& User = "alice", int64_t Version = 43000) {
    auto C = NewClient();
    EXPECT_EQ(C->ConnectParams(false, Version), 0);
    EXPECT_EQ(C->Login(User, "secret"), 0);
    return C;
  }
  static uint32_t OpenDb(TTestClient& C, const std::string& Name = "Cases") {
    EXPECT_EQ(C.Exchange(REQUEST_OPENDATADIR, {Text(Name), U8(0)}), 0);
    return C.Frame().ReadU32();
  }
  // A closed cursor of the database.
  static uint32_t NewCursor(TTestClient& C, uint32_t Db) {
    EXPECT_EQ(C.Exchange(REQUEST_CREATECURSOR, {U32(Db)}), 0);
    return C.Frame().ReadU32();
  }
  // A cursor open on Name; Exclusive for the requests that need it.
  static uint32_t OpenTable(TTestClient& C, uint32_t Db, const std::string& Name,
                            bool Exclusive = false) {
    // Two requests: a closed cursor of the database is made, then opened on the table. The handle
    // comes back even if the open failed, which the EXPECT reports.
    const uint32_t Cursor = NewCursor(C, Db);
    EXPECT_EQ(C.Exchange(REQUEST_OPENCURSOR, {U32(Cursor), Text(Name), U8(Exclusive), U8(0)}), 0);
    return Cursor;
  }
  // The positioned prefix of a cursor standing before its first record.
  static TParams At(uint32_t Cursor) { return {U32(Cursor), TBytes{}, U8(1), U8(0)}; }

  // The callback kinds that come before the reply, and the reply's code; Answer, when given,
  // answers each question (kind 6 or 8) and may close the connection instead (false).
  struct TExchange {
    std::vector<uint16_t> Kinds;
    // Stays -1 when no final reply was read: the send failed or the exchange was left at a
    // question.
    int Code = -1;
  };
  TExchange Run(TTestClient& C, uint16_t Code, const TParams& Params,
                const std::function<bool(uint16_t Kind)>& Answer = {}) {
    TExchange E;
    if (!C.Send(Code, Params)) return E;
    for (;;) {
      const int R = C.ReceiveReply(20000);
      if (R != PELDAN_REMOTECALLBACK) {
        E.Code = R;
        return E;
      }
      const uint16_t Kind = C.Frame().ReadU16();
      E.Kinds.push_back(Kind);
      // Only these two kinds wait for a response. Progress and log frames are recorded and the
      // loop reads on, since an answer to them would be a request the server did not ask for.
      if (Kind == CallbackDataLost || Kind == CallbackUpdateError) {
        // Without Answer, or when it returns false, the question stays open and Code remains -1.
        if (!Answer || !Answer(Kind)) return E;
        // A data-lost question takes two bytes and an update error one. All zeros is the answer
        // no.
        const TParams Reply = Kind == CallbackDataLost ? TParams{U8(0), U8(0)} : TParams{U8(0)};
        if (!C.Send(REQUEST_CALLBACKRESPONSE, Reply)) return E;
      }
    }
  }

  std::string DbDir, OtherDir, TransferDir;
  std::unique_ptr<TDataSession> LocalSession;
  TDataDirectory* LocalFolder = nullptr;
};

// ---- create and the definition block ----

TEST_F(TableRequestsTest, CreateReadsTheBlocksItIsGiven) {
  Start();
  auto C = Client();
  const uint32_t Db = OpenDb(*C);
  const TTableDefinition T = LoansDefinition();
  std::vector<std::string> Defaults;
  TTextIndexCharSet Space, Include;
  TDataEngine::GetDefaultTextIndexParams(Defaults, Space, Include);
  // If the engine's default list were empty, the first two cases below could not be told apart.
  ASSERT_FALSE(Defaults.empty());
  struct Case {
    const char* Name;
    uint32_t StopCount;
    std::vector<std::string> Words;
    size_t StoredWords;
  };
  // A count of 0xFFFFFFFF means that no list is given and the engine's own is stored; 0 is a list
  // that is given and empty; 2 is followed by two words.
  const std::vector<Case> Cases = {
      {"NoList", 0xFFFFFFFFu, {}, Defaults.size()},
      {"EmptyList", 0, {}, 0},
      {"TwoWords", 2, {"and", "the"}, 2},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const uint32_t Cur = NewCursor(*C, Db);
    // A folder part is dropped: the table lands in the cursor's database.
    const TParams P = Plus({U32(Cur), Text(std::string("..\\../x/") + K.Name), U8(0)},
                           DefinitionParams(T, K.StopCount, K.Words, 0));
    ASSERT_EQ(C->Exchange(REQUEST_CREATETABLE, P), 0);
    EXPECT_TRUE(fs::exists(fs::path(DbDir) / (std::string(K.Name) + ".dat")));
    TDataCursor* L = TDataCursor::Create(LocalFolder);
    L->SetTableName(K.Name);
    L->Open();
    // Loads the stored stop words and character sets that the two checks below read.
    L->LoadTextIndexParams();
    EXPECT_EQ(size_t(L->GetTextIndexStopWords().Count()), K.StoredWords);
    EXPECT_TRUE(L->GetTextIndexSpaceChars().test(' '));
    TDataCursor::Destroy(L);
  }
  EXPECT_FALSE(fs::exists(Folder / "x"));
}

TEST_F(TableRequestsTest, DefinitionCountsBeyondTheSlotsAreRefusedUnread) {
  Start();
  auto C = Client();
  const uint32_t Db = OpenDb(*C);
  TTableDefinition Two = LoansDefinition();
  // Slot 1 is the first secondary index, so this definition sends three index blocks: primary,
  // ByName and full text.
  Two.Indexes[1] = Key({2}, false, "ByName");
  Two.SecondaryIndexCount = 1;
  const uint32_t Cur = NewCursor(*C, Db);
  const TParams Head = {U32(Cur), Text("T"), U8(0)};
  // With no stop words this list has its definition block from parameter 13 on, which is where
  // Front ends.
  const TParams Props = DefinitionParams(LoansDefinition(), 0xFFFFFFFFu, {}, 0);
  // The properties, full-text block and option: all but the definition block.
  const TParams Front(Props.begin(), Props.begin() + 13);
  struct Case {
    const char* Name;
    TParams Block;
    int Code;
  };
  // The count stands alone with no definitions behind it. Were it not checked first, the server
  // would run out of parameters and answer PELDAN_UNCOMPRESS, as it does in the third case.
  TParams TooManyFields = {U16(1025)};
  // Slot 31 is the one the full-text definition comes from in the block below, so a secondary
  // index cannot go there.
  TParams LastIndex31 = {U16(2), Raw(Two.Fields[0]), Raw(Two.Fields[1]), U8(31)};
  // Last index 1 but only the primary and full-text definitions: the one after is missing.
  TParams Short = {U16(2), Raw(Two.Fields[0]),  Raw(Two.Fields[1]),
                   U8(1),  Raw(Two.Indexes[0]), Raw(Two.Indexes[31])};
  // The two codes tell the reasons apart: a count that is out of range is an invalid request,
  // while a count in range with too few blocks fails on reading.
  const std::vector<Case> Cases = {
      {"1,025 fields", TooManyFields, PELDAN_REMOTEINVREQUEST},
      {"last index 31", LastIndex31, PELDAN_REMOTEINVREQUEST},
      {"a definition short", Short, PELDAN_UNCOMPRESS},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    // The same cursor serves all three refusals and the valid request after them, so a refusal
    // must leave it closed and usable.
    EXPECT_EQ(C->Exchange(REQUEST_CREATETABLE, Plus(Plus(Head, Front), K.Block)), K.Code);
    EXPECT_FALSE(fs::exists(fs::path(DbDir) / "T.dat"));
  }
  // Last index 1 with its three definitions, and last index 0 with exactly two.
  ASSERT_EQ(C->Exchange(REQUEST_CREATETABLE, Plus(Head, DefinitionParams(Two, 0, {}, 0))), 0);
  const uint32_t Other = NewCursor(*C, Db);
  ASSERT_EQ(C->Exchange(REQUEST_CREATETABLE, Plus({U32(Other), Text("T0"), U8(0)},
                                                  DefinitionParams(LoansDefinition(), 0, {}, 0))),
            0);
  TDataCursor* L = TDataCursor::Create(LocalFolder);
  L->SetTableName("T");
  L->Open();
  // The named index came through into the first secondary slot.
  EXPECT_EQ(L->GetIndexNumber("ByName"), 1);
  TDataCursor::Destroy(L);
}

TEST_F(TableRequestsTest, OverwritingATableNeedsTheDropRight) {
  MakeTable("Loans", 3);
  Start();
  // A single field, so the field count at the end tells the new table from the old one.
  const TTableDefinition T = cursortest::AppTable({Def("X", dtInteger)}, {});
  struct Case {
    const char* User;
    const char* Table;
    uint8_t Overwrite;
    int Code;
  };
  // u6 may create but not drop. Replacing Loans is refused, while Fresh replaces nothing and is
  // made, even with the overwrite option set. Alice comes last because the first case needs the
  // three old rows still in place.
  const std::vector<Case> Cases = {
      {"u6", "Loans", 1, PELDAN_REMOTENOTAUTH},
      {"u6", "Fresh", 1, 0},
      {"alice", "Loans", 1, 0},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(std::string(K.User) + " " + K.Table);
    auto C = Client(K.User);
    const uint32_t Cur = NewCursor(*C, OpenDb(*C));
    EXPECT_EQ(C->Exchange(REQUEST_CREATETABLE, Plus({U32(Cur), Text(K.Table), U8(0)},
                                                    DefinitionParams(T, 0, {}, K.Overwrite))),
              K.Code);
    if (K.Code != 0) EXPECT_EQ(Rows("Loans").size(), 3u);
  }
  // Alice's request did replace the table: the two fields of Loans have become one.
  EXPECT_EQ(FieldCount("Loans"), 1u);
}

// ---- rights ----

TEST_F(TableRequestsTest, AMissingRightIsRefusedBeforeTheRequestIsRead) {
  MakeTable("Loans", 3);
  Start();
  struct Case {
    uint16_t Code;
    uint8_t Right;
  };
  // Right is the bit number, and with it the user to log in as: 6 for deleting a table is user u6.
  const std::vector<Case> Cases = {
      {REQUEST_CREATETABLE, 4},      {REQUEST_ALTERTABLE, 5},        {REQUEST_REPAIRTABLE, 8},
      {REQUEST_UPGRADETABLE, 8},     {REQUEST_EMPTYTABLE, 3},        {REQUEST_DELETETABLE, 6},
      {REQUEST_RENAMETABLE, 7},      {REQUEST_OPTIMIZETABLE, 8},     {REQUEST_COPYTABLE, 4},
      {REQUEST_IMPORTTABLE, 1},      {REQUEST_EXPORTTABLE, 0},       {REQUEST_LOADFROMSTREAM, 1},
      {REQUEST_ADDPRIMARYINDEX, 4},  {REQUEST_ADDSECONDARYINDEX, 4}, {REQUEST_DELETEINDEX, 6},
      {REQUEST_DELETEALLINDEXES, 6},
  };
  TConfiguration& Config = Server->Configuration();
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Code);
    // The right goes once the cursor is open (without read, the database would not open).
    const std::string User = "u" + std::to_string(K.Right);
    Config.ModifyDatabaseUser("Cases", User, AllDatabaseRights);
    auto C = Client(User);
    const uint32_t Db = OpenDb(*C, "Cases");
    const uint32_t Cur = OpenTable(*C, Db, "Loans");
    // The client is already logged in and its cursor open, so the right has to be checked at the
    // request and not only at login.
    Config.ModifyDatabaseUser("Cases", User, AllDatabaseRights & ~(1u << K.Right));
    // Only the handle: reading anything more would fail otherwise.
    EXPECT_EQ(C->Exchange(K.Code, {U32(Cur)}), PELDAN_REMOTENOTAUTH);
  }
  // Emptying, deleting and the other refused requests have left the table as it was.
  EXPECT_EQ(Rows("Loans").size(), 3u);
}

// ---- named-table operations and their callbacks ----

TEST_F(TableRequestsTest, DeleteRenameAndHeaderWorkOnTheNamedTable) {
  MakeTable("Loans", 3);
  MakeTable("Gone", 1);
  Start();
  auto C = Client();
  const uint32_t Db = OpenDb(*C);
  const uint32_t Cur = NewCursor(*C, Db);
  // The folder part of the name is dropped, so this reads the header of Loans in the database's
  // own folder.
  ASSERT_EQ(C->Exchange(REQUEST_GETDATAHEADER, {U32(Cur), Text("sub/Loans")}), 0);
  const TBytes Header = C->Frame().ReadBytes();
  ASSERT_EQ(Header.size(), TableHeaderSize);
  // The header in the reply is compared byte for byte with the start of the data file.
  EXPECT_EQ(FileText(fs::path(DbDir) / "Loans.dat").substr(0, TableHeaderSize),
            std::string(Header.begin(), Header.end()));
  EXPECT_EQ(C->Frame().ReadText(), "");
  // The new name loses its folder part too.
  ASSERT_EQ(C->Exchange(REQUEST_RENAMETABLE, {U32(Cur), Text("Loans"), Text("../../Moved")}), 0);
  EXPECT_TRUE(fs::exists(fs::path(DbDir) / "Moved.dat"));
  EXPECT_FALSE(fs::exists(Folder / "Moved.dat"));
  ASSERT_EQ(C->Exchange(REQUEST_DELETETABLE, {U32(Cur), Text("Gone")}), 0);
  EXPECT_FALSE(fs::exists(fs::path(DbDir) / "Gone.dat"));
  // A cursor with a table open is not renamed under it.
  const uint32_t Open = OpenTable(*C, Db, "Moved");
  EXPECT_EQ(C->Exchange(REQUEST_DELETETABLE, {U32(Open), Text("Moved")}), PELDAN_TABLEOPEN);
  EXPECT_EQ(Rows("Moved").size(), 3u);
}

TEST_F(TableRequestsTest, OptimizeSendsProgressWithoutWaiting) {
  MakeTable("Loans", 500);
  Start();
  auto C = Client();
  const uint32_t Cur = NewCursor(*C, OpenDb(*C));
  // The last flag asks for progress. Run answers none of these frames and still gets its reply, so
  // the server does not wait for a response to them.
  const TExchange E =
      Run(*C, REQUEST_OPTIMIZETABLE, {U32(Cur), Text("Loans"), Text(""), U8(1), U8(1)});
  EXPECT_EQ(E.Code, 0);
  // The loop below would pass on an empty list, so at least one frame is demanded first.
  ASSERT_FALSE(E.Kinds.empty());
  for (const uint16_t K : E.Kinds) EXPECT_EQ(K, CallbackProgress);
  EXPECT_EQ(Rows("Loans").size(), 500u);
  // Without the wish, no frame before the reply.
  EXPECT_TRUE(Run(*C, REQUEST_OPTIMIZETABLE, {U32(Cur), Text("Loans"), Text(""), U8(1), U8(0)})
                  .Kinds.empty());
}

TEST_F(TableRequestsTest, AlterRefusedOrUnansweredLeavesTheTableUnchanged) {
  MakeTable("Loans", 20);
  Start();
  // NAME dropped: a loss the client is asked about.
  TTableDefinition Narrow = cursortest::AppTable({Def("ID", dtInteger, 0, true)}, {1});
  // The whole data file is kept: the same rows could also come from a rebuilt table, the same
  // bytes show that nothing was written.
  const std::string Before = FileText(fs::path(DbDir) / "Loans.dat");
  for (const bool Disconnect : {false, true}) {
    SCOPED_TRACE(Disconnect ? "client gone" : "answered no");
    auto C = Client();
    const uint32_t Cur = NewCursor(*C, OpenDb(*C));
    // The two flags between option and definitions ask for progress and for data-lost questions.
    const TParams P = Plus({U32(Cur), Text("Loans")},
                           DefinitionParams(Narrow, 0xFFFFFFFFu, {}, 1, {U8(1), U8(1)}));
    // Returning true lets Run send its no. In the other round the connection is closed first and
    // false ends the exchange without an answer.
    const TExchange E = Run(*C, REQUEST_ALTERTABLE, P, [&](uint16_t) {
      if (Disconnect) C->Peer().Close();
      return !Disconnect;
    });
    // The question comes once for the dropped field and not once for each of the 20 records.
    EXPECT_EQ(std::count(E.Kinds.begin(), E.Kinds.end(), CallbackDataLost), 1);
    // The cursor abandons the rebuild without an error: the client chose so itself.
    if (!Disconnect) EXPECT_EQ(E.Code, 0);
    ASSERT_TRUE(WaitFor([&] { return Rows("Loans").size() == 20u; }));
    EXPECT_EQ(FieldCount("Loans"), 2u);
    EXPECT_EQ(FileText(fs::path(DbDir) / "Loans.dat"), Before);
  }
}

TEST_F(TableRequestsTest, VerifyOnlyStreamsLogLinesAndChangesNothing) {
  MakeTable("Loans", 10);
  Start();
  auto C = Client();
  const uint32_t Cur = NewCursor(*C, OpenDb(*C));
  // Both files are read beforehand, as the check must leave the data as well as the index
  // untouched.
  const std::string Data = FileText(fs::path(DbDir) / "Loans.dat");
  const std::string Index = FileText(fs::path(DbDir) / "Loans.idx");
  const TExchange E =
      Run(*C, REQUEST_REPAIRTABLE, {U32(Cur), Text("Loans"), U8(1), U8(0), U8(1), U8(1), U8(0)});
  ASSERT_EQ(E.Code, 0);
  // The reply's own verdict on the table, true for this undamaged one.
  EXPECT_TRUE(C->Frame().ReadBool());
  // Log lines and stepped progress arrive in the same stream of frames before the reply, so each
  // kind is looked for separately.
  EXPECT_NE(std::count(E.Kinds.begin(), E.Kinds.end(), CallbackLog), 0);
  EXPECT_NE(std::count(E.Kinds.begin(), E.Kinds.end(), CallbackSteppedProgress), 0);
  EXPECT_EQ(FileText(fs::path(DbDir) / "Loans.dat"), Data);
  EXPECT_EQ(FileText(fs::path(DbDir) / "Loans.idx"), Index);
}

// ---- copy ----

TEST_F(TableRequestsTest, CopyGoesToTheNamedDatabaseWithItsRights) {
  MakeTable("Loans", 4);
  Start();
  {
    // A separate session makes the table Kept in the other database. It closes folder and cursor
    // again, so nothing holds the table when the server is asked to replace it.
    TDataSession S(Engine());
    auto* F = static_cast<TDataDirectory*>(S.OpenDataDirectory(OtherDir, OtherDir));
    TDataCursor* T = TDataCursor::Create(F);
    T->SetTableName("Kept");
    T->Exclusive = true;
    TTableDefinition D = LoansDefinition();
    T->CreateTable(D);
    TDataCursor::Destroy(T);
    S.CloseDataDirectory(F);
  }
  const std::string Kept = FileText(fs::path(OtherDir) / "Kept.dat");
  struct Case {
    const char* User;
    const char* Database;
    const char* Table;
    int Code;
    // The path the copy should have under the test's folder; null when the request is refused.
    const char* Lands;
  };
  // An empty database name means the cursor's own database, and backslashes around a name are
  // ignored. u6 may add a table to Other but not replace Kept. Alice replaces Kept in the last
  // case only, since the refusal before it compares the file with its first contents.
  const std::vector<Case> Cases = {
      {"alice", "", "Copy", 0, "cases/Copy.dat"},
      {"alice", "\\Other\\", "Copy", 0, "other/Copy.dat"},
      {"u6", "Other", "Kept", PELDAN_REMOTENOTAUTH, nullptr},
      {"u6", "Other", "New", 0, "other/New.dat"},
      {"alice", "NoSuchDatabase", "X", PELDAN_REMOTENODB, nullptr},
      {"alice", "Other", "Kept", 0, "other/Kept.dat"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(std::string(K.User) + " " + K.Database + "." + K.Table);
    auto C = Client(K.User);
    const uint32_t Cur = OpenTable(*C, OpenDb(*C), "Loans");
    EXPECT_EQ(
        C->Exchange(REQUEST_COPYTABLE, {U32(Cur), Text(K.Database), Text(K.Table), U8(1), U8(0)}),
        K.Code);
    if (K.Lands) EXPECT_TRUE(fs::exists(Folder / K.Lands));
    // A refused copy must not have touched the table it would have replaced.
    if (K.Code == PELDAN_REMOTENOTAUTH) EXPECT_EQ(FileText(fs::path(OtherDir) / "Kept.dat"), Kept);
  }
  EXPECT_EQ(Rows("Copy"), Rows("Loans"));
}

// ---- transfer files ----

TEST_F(TableRequestsTest, TransferFilesStayInTheTransferFolder) {
  MakeTable("Loans", 3);
  MakeTable("Empty", 0);
  const fs::path Outside = Folder / "outside";
  fs::create_directories(Outside);
  // The file holds a valid row, so an import that followed the link would succeed and show up as a
  // row in Empty.
  std::ofstream(Outside / "secret.txt") << "1,\"x\"\r\n";
  fs::create_directory_symlink(Outside, fs::path(TransferDir) / "out");
  fs::create_symlink(Outside / "secret.txt", fs::path(TransferDir) / "secret.txt");
  // The target does not exist. An export that followed this link would create it outside the
  // folder.
  fs::create_symlink(Outside / "new.txt", fs::path(TransferDir) / "dangling.txt");
  fs::create_directories(fs::path(TransferDir) / "sub");
  Start();
  auto C = Client();
  const uint32_t Db = OpenDb(*C);
  const uint32_t Loans = OpenTable(*C, Db, "Loans");
  const uint32_t Empty = OpenTable(*C, Db, "Empty");
  TTableDefinition T = LoansDefinition();
  // The transfer settings after the cursor prefix: file name, separator, the two fields with their
  // definitions, date and time formats, decimal point and two flags. Export and import take the
  // same block.
  auto Block = [&](const std::string& Name) {
    return TParams{Text(Name),
                   U8(','),
                   U16(2),
                   Raw(T.Fields[0]),
                   Raw(T.Fields[1]),
                   Text("yyyy-mm-dd"),
                   Text("hh:nn:ss"),
                   U8('.'),
                   U8(0),
                   U8(0)};
  };
  struct Case {
    std::string Name;
    int Code;
  };
  // Names that are absolute, climb out with either kind of slash, or pass through one of the
  // links. The last has an explicit length of 3 to keep the zero byte in its middle, where a plain
  // literal would end.
  const std::vector<Case> Refused = {
      {"/etc/hosts", PELDAN_OSEACCES},           {"../x.txt", PELDAN_OSEACCES},
      {"sub\\..\\..\\x.txt", PELDAN_OSEACCES},   {"out/x.txt", PELDAN_OSEACCES},
      {"secret.txt", PELDAN_OSEACCES},           {"dangling.txt", PELDAN_OSEACCES},
      {std::string("a\0b", 3), PELDAN_OSEACCES},
  };
  for (const Case& K : Refused) {
    SCOPED_TRACE(K.Name);
    for (const uint16_t Code : {REQUEST_EXPORTTABLE, REQUEST_IMPORTTABLE}) {
      // The export reads the table with rows and the import targets the empty one, so a transfer
      // that went through by mistake would leave a trace either way.
      const uint32_t Cur = Code == REQUEST_EXPORTTABLE ? Loans : Empty;
      ASSERT_EQ(C->Exchange(Code, Plus(At(Cur), Block(K.Name))), K.Code);
      // The error names the file as the client gave it.
      EXPECT_NE(C->Frame().BytesLeft(), 0u);
    }
  }
  EXPECT_FALSE(fs::exists(Folder / "x.txt"));
  EXPECT_FALSE(fs::exists(Outside / "x.txt"));
  EXPECT_FALSE(fs::exists(Outside / "new.txt"));
  // An export through the link would have replaced this text.
  EXPECT_EQ(FileText(Outside / "secret.txt"), "1,\"x\"\r\n");
  EXPECT_TRUE(Rows("Empty").empty());

  // Inside the folder, "\" being a separator: exported and imported back into the empty copy.
  ASSERT_EQ(C->Exchange(REQUEST_EXPORTTABLE, Plus(At(Loans), Block("sub\\out.txt"))), 0);
  EXPECT_TRUE(fs::exists(fs::path(TransferDir) / "sub" / "out.txt"));
  // The file just exported is read back under the other separator, and equal rows show that the
  // two names mean the same file.
  ASSERT_EQ(C->Exchange(REQUEST_IMPORTTABLE, Plus(At(Empty), Block("sub/out.txt"))), 0);
  EXPECT_EQ(Rows("Empty"), Rows("Loans"));
}

// ---- streams ----

TEST_F(TableRequestsTest, StreamLoadsFollowThePeerVersionAndTheRights) {
  MakeTable("Loans", 3);
  // Without a key of its own, so that the same records load again.
  MakeTable("Into", 0, cursortest::AppTable({Def("ID", dtInteger), Def("NAME", dtString, 20)}, {}));
  TBytes Stream;
  {
    TDataCursor* L = TDataCursor::Create(LocalFolder);
    L->SetTableName("Loans");
    L->Open();
    // The stream is made locally, so the loads are tested without relying on the server's own
    // SaveToStream.
    L->SaveToStream(Stream, TDataCursor::StreamPlain);
    TDataCursor::Destroy(L);
  }
  Start(AllDatabaseRights);
  struct Case {
    const char* Name;
    const char* User;
    int64_t Version;
    TParams Tail;
    int Code;
  };
  // From 4.17 on three bytes follow the stream, beginning with the mode; a 4.16 peer sends one. u2
  // and u3 may both insert, yet mode 2 is refused to them because one lacks update and the other
  // delete.
  const std::vector<Case> Cases = {
      // A 4.16 peer sends neither mode nor update-error flag.
      {"4.16 peer", "alice", 41600, {U8(0)}, 0},
      {"4.17 peer, mode 0", "alice", 41700, {U8(0), U8(0), U8(0)}, 0},
      // Cached changes also change and delete records.
      {"mode 2 without update", "u2", 43000, {U8(2), U8(0), U8(0)}, PELDAN_REMOTENOTAUTH},
      {"mode 2 without delete", "u3", 43000, {U8(2), U8(0), U8(0)}, PELDAN_REMOTENOTAUTH},
      {"4.17 peer, mode byte missing", "alice", 41700, {U8(0)}, PELDAN_UNCOMPRESS},
  };
  // Counts the rows across all cases: 3 after the first load, 6 after the second, and still 6
  // after each of the refusals.
  size_t Expected = 0;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    auto C = Client(K.User, K.Version);
    const uint32_t Cur = OpenTable(*C, OpenDb(*C), "Into");
    EXPECT_EQ(C->Exchange(REQUEST_LOADFROMSTREAM,
                          Plus(At(Cur), Plus({U32(uint32_t(Stream.size())), Stream}, K.Tail))),
              K.Code);
    if (K.Code == 0) Expected += 3;
    EXPECT_EQ(Rows("Into").size(), Expected);
  }
}

TEST_F(TableRequestsTest, SaveToStreamReturnsTheStreamWithinTheFrameSize) {
  MakeTable("Loans", 3000);
  // 65,536 bytes are less than the stream of 3000 records needs, but leave room for the small
  // table further down.
  Settings.MaxFrameSize = 64 * 1024;
  Start();
  auto C = Client();
  const uint32_t Cur = OpenTable(*C, OpenDb(*C), "Loans");
  ASSERT_EQ(C->Exchange(REQUEST_SAVETOSTREAM, Plus(At(Cur), {U8(0), U8(0)})),
            PELDAN_SAVESTREAMERROR);
  std::string Context;
  // The error's parameters are joined into one text, so the check does not depend on which of them
  // holds the message.
  while (C->Frame().BytesLeft() > 0) {
    const TBytes B = C->Frame().ReadBytes();
    Context.append(B.begin(), B.end());
  }
  EXPECT_NE(Context.find("stream larger than the maximum frame size"), std::string::npos);

  // A small one comes whole and loads into a copy.
  MakeTable("Few", 5);
  MakeTable("Into", 0);
  // The same client goes on, so the stream that was too large cost it neither connection nor
  // session.
  const uint32_t Few = OpenTable(*C, OpenDb(*C), "Few");
  ASSERT_EQ(C->Exchange(REQUEST_SAVETOSTREAM, Plus(At(Few), {U8(0), U8(0)})), 0);
  // The length comes first and the bytes after it, in the same order in which they are sent back
  // for the load.
  const uint32_t Length = C->Frame().ReadU32();
  const TBytes Stream = C->Frame().ReadBytes();
  ASSERT_EQ(Stream.size(), Length);
  const uint32_t Into = OpenTable(*C, OpenDb(*C), "Into");
  ASSERT_EQ(C->Exchange(REQUEST_LOADFROMSTREAM,
                        Plus(At(Into), {U32(Length), Stream, U8(0), U8(0), U8(0)})),
            0);
  EXPECT_EQ(Rows("Into"), Rows("Few"));
}

// ---- indexes ----

TEST_F(TableRequestsTest, IndexRequestsFollowTheirCallbackFlags) {
  // The table starts without any index, so the primary and the secondary one can both be added by
  // the requests.
  MakeTable("Loans", 400,
            cursortest::AppTable({Def("ID", dtInteger), Def("NAME", dtString, 20)}, {}));
  Start();
  const TBytes Primary = Raw(Key({1}));
  const TBytes ByName = Raw(Key({2}, false, "ByName"));
  {
    // A progress routine an earlier request left behind goes with a request that wants none.
    auto C = Client();
    const uint32_t Cur = OpenTable(*C, OpenDb(*C), "Loans", true);
    int Left = 0;
    // Server and test share one process, so the handle given to the client leads straight to the
    // server's cursor.
    TSafeObject::FromHandle<TDataCursor>(Cur)->SetProgressCallback([&](uint16_t) { ++Left; });
    // The session's lock orders this write before the worker's next request.
    TSafeObject::FromHandle<TServerSession>(C->Handle)->Busy();
    const TExchange E = Run(*C, REQUEST_ADDPRIMARYINDEX, Plus(At(Cur), {Primary, U8(0), U8(0)}));
    EXPECT_EQ(E.Code, 0);
    EXPECT_TRUE(E.Kinds.empty());
    // The routine set by hand was not called, so the request replaced or removed it before it
    // began.
    EXPECT_EQ(Left, 0);
    ASSERT_EQ(C->Exchange(REQUEST_CLOSECURSOR, {U32(Cur)}), 0);
  }
  struct Case {
    const char* Name;
    int64_t Version;
    TParams Tail;
    int Code;
    bool Progress;
  };
  // The flags are the wish for progress and, from 4.25 on, for data-lost questions. One byte is
  // complete for 4.24 and one too few for 4.25; the last case asks for questions only and so sees
  // no progress.
  const std::vector<Case> Cases = {
      // A 4.24 peer sends no data-lost flag.
      {"4.24 peer", 42400, {U8(1)}, 0, true},
      {"4.25 peer without the flag", 42500, {U8(1)}, PELDAN_UNCOMPRESS, false},
      {"4.25 peer", 42500, {U8(0), U8(1)}, 0, false},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    auto C = Client("alice", K.Version);
    const uint32_t Cur = OpenTable(*C, OpenDb(*C), "Loans", true);
    const TExchange E = Run(*C, REQUEST_ADDSECONDARYINDEX, Plus(At(Cur), Plus({ByName}, K.Tail)));
    EXPECT_EQ(E.Code, K.Code);
    EXPECT_EQ(!E.Kinds.empty(), K.Progress);
    // The index is taken away again, so the next case can add one of the same name.
    if (K.Code == 0)
      EXPECT_EQ(C->Exchange(REQUEST_DELETEINDEX, Plus(At(Cur), {Text("ByName")})), 0);
    // A dead session keeps its cursors: the next client's exclusive open needs this one closed.
    ASSERT_EQ(C->Exchange(REQUEST_CLOSECURSOR, {U32(Cur)}), 0);
  }
  auto C = Client();
  const uint32_t Cur = OpenTable(*C, OpenDb(*C), "Loans", true);
  // Both indexes exist now, the primary one from the first block and ByName, so the next request
  // has more than one to delete.
  ASSERT_EQ(C->Exchange(REQUEST_ADDSECONDARYINDEX, Plus(At(Cur), {ByName, U8(0), U8(0)})), 0);
  ASSERT_EQ(C->Exchange(REQUEST_DELETEALLINDEXES, At(Cur)), 0);
  // Takes the bare handle without the positioned prefix, as the whole table is meant and no
  // record.
  ASSERT_EQ(C->Exchange(REQUEST_EMPTYTABLE, {U32(Cur)}), 0);
  ASSERT_EQ(C->Exchange(REQUEST_CLOSECURSOR, {U32(Cur)}), 0);
  EXPECT_TRUE(Rows("Loans").empty());
  TDataCursor* L = TDataCursor::Create(LocalFolder);
  L->SetTableName("Loans");
  L->Open();
  // -1 stands for a name that no index has.
  EXPECT_EQ(L->GetIndexNumber("ByName"), -1);
  TDataCursor::Destroy(L);
}

// ---- a connection cut in the middle of a long operation ----

TEST_F(TableRequestsTest, AlterGoesOnWithDefaultAnswersWhenTheClientIsGone) {
  {
    TDataCursor* C = TDataCursor::Create(LocalFolder);
    C->SetTableName("Loans");
    C->Exclusive = true;
    TTableDefinition T = LoansDefinition();
    C->CreateTable(T);
    C->Open();
    TRow R = NewRow(*C);
    // So many records keep the rebuild busy long enough for the connection to be cut in the
    // middle. Only ID changes in the one row buffer; the rest stays as NewRow made it.
    for (int I = 1; I <= 100000; ++I) {
      Put<int32_t>(*C, R, "ID", I);
      C->AppendRecord(R.data());
    }
    TDataCursor::Destroy(C);
  }
  Start();
  auto C = Client();
  const uint32_t Cur = NewCursor(*C, OpenDb(*C));
  // A new field: every record goes through a new table, reporting progress.
  TTableDefinition Wider = cursortest::AppTable(
      {Def("ID", dtInteger, 0, true), Def("NAME", dtString, 20), Def("NOTE", dtString, 10)}, {1});
  // Sent without waiting for the reply, so that the first callback can be caught. The flags ask
  // for progress but not for data-lost questions: nothing in this alter needs an answer.
  ASSERT_TRUE(C->Send(REQUEST_ALTERTABLE,
                      Plus({U32(Cur), Text("Loans")},
                           DefinitionParams(Wider, 0xFFFFFFFFu, {}, 1, {U8(1), U8(0)}))));
  // The first progress frame proves that the rebuild has begun before the connection is closed.
  ASSERT_EQ(C->ReceiveReply(20000), PELDAN_REMOTECALLBACK);
  C->Peer().Close();
  ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedCount() == 0; }, 60000));
  // The session outlives its connection.
  EXPECT_EQ(Server->GetSessionCount(), 1);
  // While the server still works on the table Rows cannot give the full count, so this waits for
  // the end of the rebuild.
  ASSERT_TRUE(WaitFor([&] { return Rows("Loans").size() == 100000u; }, 60000));
  // NOTE is there: losing the client did not stop the alter, unlike a data-lost question left
  // unanswered, which leaves the table unchanged.
  EXPECT_EQ(FieldCount("Loans"), 3u);
  TDataCursor* V = TDataCursor::Create(LocalFolder);
  V->SetTableName("Loans");
  // An exclusive open also shows that the server has let go of the table, although the session is
  // still there.
  V->Exclusive = true;
  EXPECT_TRUE(V->RepairTable(true));
  TDataCursor::Destroy(V);
}

}  // namespace
}  // namespace peldan
