// The data port's record requests, driven frame by frame from loopback clients and checked
// against a local cursor on the same folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/server/DataRequests.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace peldan {
namespace {

using namespace testing_server;
using cursortest::Def;
using cursortest::Get;
using cursortest::NewRow;
using cursortest::Put;
using cursortest::PutText;
using cursortest::TRow;
namespace fs = std::filesystem;

using TBytes = std::vector<uint8_t>;
using TParams = std::vector<TBytes>;

// The client's side of a cursor position, filled by ReadState from a reply and sent back through
// Prefix. RecordCount and RecordNumber come along with it, but Prefix sends only the bookmark and
// the two end flags.
struct TState {
  uint32_t RecordNumber = 0;
  uint32_t RecordCount = 0;
  TBytes Bookmark;
  bool Bof = false;
  bool Eof = false;
};

// Parameters are read strictly in turn, so the values no test needs still have to be read to reach
// the ones after them. A state takes ten parameters: five of 4 bytes, a double, another of 4
// bytes, the bookmark and two flags. The caller must have read any status before it, and a record
// after it is left for the caller.
TState ReadState(TFrameBuffer& F) {
  TState S;
  S.RecordNumber = F.ReadU32();
  F.ReadU32();
  S.RecordCount = F.ReadU32();
  F.ReadU32();
  F.ReadU32();
  F.ReadDouble();
  F.ReadU32();
  S.Bookmark = F.ReadBytes();
  S.Bof = F.ReadBool();
  S.Eof = F.ReadBool();
  return S;
}

// Measures only what is still unread and uses it up. After the first entry of a two-record reply
// has been read, the result is the layout of the second entry alone.
std::vector<size_t> ParamSizes(TFrameBuffer& F) {
  std::vector<size_t> Sizes;
  while (F.BytesLeft() > 0) Sizes.push_back(F.ReadBytes().size());
  return Sizes;
}

// Gathers the texts of an error reply for substring searches. Any parameter of exactly 4 bytes is
// taken for a number and dropped, so a text of that length would be missing from the result.
std::string ContextTexts(TFrameBuffer& F) {
  std::string All;
  while (F.BytesLeft() > 0) {
    const auto B = F.ReadBytes();
    if (B.size() != 4) All += std::string(B.begin(), B.end()) + "|";
  }
  return All;
}

// Takes A by value, so a prefix or a parameter list that a test reuses is not changed by the
// joining.
TParams Plus(TParams A, const TParams& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

class RecordRequestsTest : public TServerFixture {
 protected:
  // The base set-up comes first because the database directory is made below its Folder.
  void SetUp() override {
    TServerFixture::SetUp();
    InstallDataDirectories();
    DbDir = Folder / "cases";
    fs::create_directories(DbDir);
  }
  // Goes from the inside out: the cursor, then the folder it was created on, then the session that
  // opened the folder, and last the base fixture. The null checks let a test end early, before
  // MakeLoans has opened anything.
  void TearDown() override {
    if (Local) TDataCursor::Destroy(Local);
    if (LocalFolder) LocalSession->CloseDataDirectory(LocalFolder);
    LocalSession.reset();
    TServerFixture::TearDown();
  }

  // Loans: ID (primary key), NAME, MEMO (BLOB); record I has ID 10 x I.
  void MakeLoans(int Rows) {
    // Builds the table through the local engine, without the server. The exclusive cursor that
    // creates it is destroyed before Local opens the table shared, and the rows are added last
    // because Row needs the open Local for its field layout. With Rows = 3 the table holds 10
    // "n1", 20 "n2" and 30 "n3".
    LocalSession = std::make_unique<TDataSession>(Engine());
    LocalFolder = static_cast<TDataDirectory*>(LocalSession->OpenDataDirectory(DbDir, DbDir));
    TTableDefinition T = cursortest::AppTable(
        {Def("ID", dtInteger, 0, true), Def("NAME", dtString, 20), Def("MEMO", dtBlob)}, {1});
    TDataCursor* Creator = TDataCursor::Create(LocalFolder);
    Creator->SetTableName("Loans");
    Creator->Exclusive = true;
    Creator->CreateTable(T);
    TDataCursor::Destroy(Creator);
    Local = TDataCursor::Create(LocalFolder);
    Local->SetTableName("Loans");
    Local->Open();
    for (int I = 1; I <= Rows; ++I)
      Local->AppendRecord(Row(I * 10, "n" + std::to_string(I)).data());
  }
  // Fills ID and NAME in a new record and leaves MEMO as NewRow made it, which is stored as NULL.
  // The buffer is cut or grown to RecordSize because it is also sent as a record parameter. Needs
  // Local open on Loans, so it cannot lay out records of another table.
  TRow Row(int32_t ID, const std::string& Name) {
    TRow R = NewRow(*Local);
    R.resize(Local->RecordSize);
    Put<int32_t>(*Local, R, "ID", ID);
    PutText(*Local, R, "NAME", Name);
    return R;
  }

  // Registers the directory as database "Cases" and gives alice the rights under test. The
  // defaults allow every write, so only the test of rights passes its own mask.
  void Start(uint32_t AliceRights = AllDatabaseRights) {
    StartServer([&](TConfiguration& C) {
      bool Failed = false;
      C.AddDatabase("Cases", "", DbDir, Failed);
      C.AddDatabaseUser("Cases", "alice", AliceRights);
    });
  }
  static uint32_t OpenDb(TTestClient& C) {
    // EXPECT is used in the helpers that return a value, since the ASSERT macros return from the
    // function without one and work only in void functions.
    EXPECT_EQ(C.Exchange(REQUEST_OPENDATADIR, {Text("Cases"), U8(0)}), 0);
    return C.Frame().ReadU32();
  }
  // A cursor on Loans; its state as the client saw it at the open.
  uint32_t OpenLoans(TTestClient& C, uint32_t Db) {
    // Three exchanges: create a cursor in the database, open Loans on it, then move it to the
    // beginning. The last gives a reply that starts with the state, so Client is known whether or
    // not the open sent table headers.
    EXPECT_EQ(C.Exchange(REQUEST_CREATECURSOR, {U32(Db)}), 0);
    const uint32_t Cursor = C.Frame().ReadU32();
    EXPECT_EQ(C.Exchange(REQUEST_OPENCURSOR, {U32(Cursor), Text("Loans"), U8(0), U8(0)}), 0);
    // Past the table headers (a first open) to the state.
    auto Sizes = ParamSizes(C.Frame());
    (void)Sizes;
    EXPECT_EQ(C.Exchange(REQUEST_SETTOBEGIN, {U32(Cursor)}), 0);
    // Replaces the fixture's one client position. A test that works with two cursors or two
    // clients must read a state of the right one before it calls Prefix again.
    Client = ReadState(C.Frame());
    return Cursor;
  }
  // The four parameters that open a positioned request: the cursor's handle and where the client
  // believes it stands. Client is read at the time of the call, so a test stores the state of a
  // reply first when its next request should start from there.
  TParams Prefix(uint32_t Cursor) const {
    return {U32(Cursor), Client.Bookmark, U8(Client.Bof), U8(Client.Eof)};
  }
  // The server runs inside the test process, so a handle from a reply can be turned into the
  // server's own cursor object and its flags and sizes looked at directly.
  TDataCursor& ServerCursor(uint32_t Handle) {
    TDataCursor* C = TSafeObject::FromHandle<TDataCursor>(Handle);
    EXPECT_NE(C, nullptr);
    return *C;
  }
  // The IDs of the table's records, read through a fresh local cursor.
  std::vector<int32_t> StoredIDs() {
    TDataCursor* C = TDataCursor::Create(LocalFolder);
    C->SetTableName("Loans");
    C->Open();
    // The folder's open table learns of the server's writes when it next reads its headers.
    C->Refresh();
    std::vector<int32_t> IDs;
    TBytes R(C->RecordSize);
    C->SetToBegin();
    // Any result other than PELDAN_NONE ends the list, the end of the table included.
    while (C->GetNextRecord(R.data()) == PELDAN_NONE)
      IDs.push_back(Get<int32_t>(*C, R.data(), "ID"));
    TDataCursor::Destroy(C);
    return IDs;
  }
  std::string StoredMemo(int32_t ID) {
    // Gives one of three answers: "<missing>" when no record has the key, "<null>" when the field
    // is NULL, otherwise the BLOB's bytes. A test can thereby tell an absent record from one
    // stored without a memo.
    TDataCursor* C = TDataCursor::Create(LocalFolder);
    C->SetTableName("Loans");
    C->Open();
    C->Refresh();
    // ID is the whole primary key, so the empty name plays no part in the search.
    TRow Key = Row(ID, "");
    TBytes R(C->RecordSize + 8, 0);
    std::string Text = "<missing>";
    if (C->FindRecordKey(Key.data(), R.data())) {
      const uint32_t F = C->GetFieldNumber("MEMO");
      bool IsNull = false;
      C->GetField(F, R.data(), IsNull);
      if (IsNull) {
        Text = "<null>";
      } else {
        // OpenBlob returns the BLOB's length. The string is first made that long, so that GetBlob
        // can write straight into its buffer, and FreeBlob then releases what was opened.
        Text.assign(C->OpenBlob(F, R.data(), TDataCursor::BlobReadMode), '\0');
        C->GetBlob(F, R.data(), false, 0, uint32_t(Text.size()), Text.data());
        C->FreeBlob(F, R.data());
      }
    }
    TDataCursor::Destroy(C);
    return Text;
  }
  // Opens MEMO of Record for writing on the server; Record gets the BLOB's handle.
  uint32_t OpenMemo(TTestClient& C, uint32_t Cursor, TBytes& Record) {
    EXPECT_EQ(
        C.Exchange(REQUEST_OPENBLOB, {U32(Cursor), U16(uint16_t(Local->GetFieldNumber("MEMO"))),
                                      Record, U8(TDataCursor::BlobWriteMode), U8(0), U8(0)}),
        0);
    // The caller's record is replaced by the one in the reply, because that copy carries the
    // reference to the open BLOB. Sending the earlier copy in a later write would lose the link.
    Record = C.Frame().ReadBytes();
    int32_t Value;
    // A field starts at its Offset with one flag byte, and the value follows. While a BLOB is
    // open, the first 4 bytes of that value hold its handle negated: a stored -7 means handle 7.
    // They are copied out because the address need not be aligned for an int32_t.
    std::memcpy(&Value, Record.data() + Local->GetFieldDefinition(3)->Offset + 1, 4);
    return uint32_t(-Value);
  }

  std::string DbDir;
  std::unique_ptr<TDataSession> LocalSession;
  // Opened by LocalSession and closed through it; the fixture does not delete it.
  TDataDirectory* LocalFolder = nullptr;
  TDataCursor* Local = nullptr;
  // The position last taken from a reply, shared by OpenLoans, Prefix and the tests.
  TState Client;
};

TEST_F(RecordRequestsTest, ReadAheadStopsAtTheEndAndReArmsOnlyAboveOneRecord) {
  // The stored IDs are 10 to 50, so each ID read below shows at once which record the server stood
  // on.
  MakeLoans(5);
  Start();
  auto C = LoggedInClient();
  const uint32_t Cur = OpenLoans(*C, OpenDb(*C));
  const uint32_t RS = Local->RecordSize;

  // Two records read ahead: the client uses the first, the server stands on the second.
  ASSERT_EQ(C->Exchange(REQUEST_GETNEXTRECORD, Plus(Prefix(Cur), {U32(2)})), 0);
  ASSERT_EQ(C->Frame().ReadU16(), 0);
  Client = ReadState(C->Frame());
  EXPECT_EQ(Get<int32_t>(*Local, C->Frame().ReadBytes().data(), "ID"), 10);
  const size_t BS = ServerCursor(Cur).GetBookmarkSize();
  // The first entry has been read, so what remains is the whole second one: a 2-byte status, the
  // ten parameters of the state and the record, twelve in all.
  EXPECT_EQ(ParamSizes(C->Frame()), (std::vector<size_t>{2, 4, 4, 4, 4, 4, 8, 4, BS, 1, 1, RS}));
  // The client is on 10 and the server on 20. The cleared flag is what makes the server accept the
  // position in the next request's prefix.
  EXPECT_FALSE(ServerCursor(Cur).PositionSynchronised);
  // The next positioned request moves the server back to the client's record.
  TBytes Record(RS, 0);
  ASSERT_EQ(C->Exchange(REQUEST_GETCURRECORD, Plus(Prefix(Cur), {Record, U8(0)})), 0);
  EXPECT_EQ(C->Frame().ReadU16(), 0);
  Client = ReadState(C->Frame());
  EXPECT_EQ(Get<int32_t>(*Local, C->Frame().ReadBytes().data(), "ID"), 10);

  // One record: nothing re-armed, so a client position the server did not give is not taken.
  ASSERT_EQ(C->Exchange(REQUEST_GETNEXTRECORD, Plus(Prefix(Cur), {U32(1)})), 0);
  ASSERT_EQ(C->Frame().ReadU16(), 0);
  Client = ReadState(C->Frame());
  EXPECT_EQ(Get<int32_t>(*Local, C->Frame().ReadBytes().data(), "ID"), 20);
  // With a single record both sides stand on 20, so the flag stays set and the server ignores
  // positions sent to it.
  EXPECT_TRUE(ServerCursor(Cur).PositionSynchronised);
  // A 4-byte number in place of the bookmark. The read still returns 20, which shows that the
  // prefix was not used to move the cursor.
  const TParams Elsewhere = {U32(Cur), U32(5), U8(0), U8(0)};
  ASSERT_EQ(C->Exchange(REQUEST_GETCURRECORD, Plus(Elsewhere, {Record, U8(0)})), 0);
  C->Frame().ReadU16();
  ReadState(C->Frame());
  EXPECT_EQ(Get<int32_t>(*Local, C->Frame().ReadBytes().data(), "ID"), 20);

  // Five asked with three left: three records and the end.
  ASSERT_EQ(C->Exchange(REQUEST_GETNEXTRECORD, Plus(Prefix(Cur), {U32(5)})), 0);
  std::vector<uint16_t> Statuses;
  std::vector<int32_t> IDs;
  // The reply holds one entry of status, state and record for each step, so it is read until
  // nothing is left. Client ends on the state of the last entry, the one at the end of the table.
  while (C->Frame().BytesLeft() > 0) {
    Statuses.push_back(C->Frame().ReadU16());
    Client = ReadState(C->Frame());
    IDs.push_back(Get<int32_t>(*Local, C->Frame().ReadBytes().data(), "ID"));
  }
  // The end takes an entry of its own: after 30, 40 and 50 comes a fourth with PELDAN_EOF and a
  // record whose ID reads as 0.
  EXPECT_EQ(Statuses, (std::vector<uint16_t>{0, 0, 0, PELDAN_EOF}));
  EXPECT_EQ(IDs, (std::vector<int32_t>{30, 40, 50, 0}));

  // Backwards from the end, and counts of nothing.
  ASSERT_EQ(C->Exchange(REQUEST_GETPRIORRECORD, Plus(Prefix(Cur), {U32(2)})), 0);
  EXPECT_EQ(C->Frame().ReadU16(), 0);
  ReadState(C->Frame());
  EXPECT_EQ(Get<int32_t>(*Local, C->Frame().ReadBytes().data(), "ID"), 50);
  // The second count is negative when taken as a signed 32-bit number. Both give a successful
  // reply with no entries, not even a status.
  for (const uint32_t Count : {0u, 0x80000000u}) {
    ASSERT_EQ(C->Exchange(REQUEST_GETNEXTRECORD, Plus(Prefix(Cur), {U32(Count)})), 0);
    EXPECT_EQ(C->Frame().BytesLeft(), 0u) << Count;
  }

  // The forward read names the stage that failed; the backward one does not.
  ASSERT_EQ(C->Exchange(REQUEST_GETNEXTRECORD, {U32(0xBAD), U32(0), U8(0), U8(0), U32(1)}),
            PELDAN_REMOTEUNKNOWN);
  // The handle belongs to no cursor, so unpacking it fails before anything is read. The forward
  // request reports PELDAN_REMOTEUNKNOWN with this text, while the same parameters sent backwards
  // give the plain PELDAN_REMOTEINVREQUEST.
  EXPECT_NE(ContextTexts(C->Frame())
                .find("GetNextRecord exception when unpacking cursor object "
                      "\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(C->Exchange(REQUEST_GETPRIORRECORD, {U32(0xBAD), U32(0), U8(0), U8(0), U32(1)}),
            PELDAN_REMOTEINVREQUEST);
}

TEST_F(RecordRequestsTest, BlockReadsReplyWithTheRecordsRead) {
  MakeLoans(4);
  Start();
  auto C = LoggedInClient();
  const uint32_t Cur = OpenLoans(*C, OpenDb(*C));
  const size_t RS = Local->RecordSize, BS = ServerCursor(Cur).GetBookmarkSize();
  // Sends one block request and checks the shape of its reply: status, state, count, then all
  // records in one parameter and all bookmarks in another. These requests carry the handle without
  // the client's position, so they start from where the server's cursor is. If the reply is an
  // error, the IDs stay empty and Status keeps the caller's value.
  auto Block = [&](uint16_t Code, const TParams& Params, uint16_t& Status) {
    std::vector<int32_t> IDs;
    EXPECT_EQ(C->Exchange(Code, Plus({U32(Cur)}, Params)), 0);
    if (C->Frame().Code() != 0) return IDs;
    Status = C->Frame().ReadU16();
    Client = ReadState(C->Frame());
    const uint32_t Count = C->Frame().ReadU32();
    const TBytes Records = C->Frame().ReadBytes();
    const TBytes Bookmarks = C->Frame().ReadBytes();
    EXPECT_EQ(Records.size(), Count * RS);
    EXPECT_EQ(Bookmarks.size(), Count * BS);
    EXPECT_EQ(C->Frame().BytesLeft(), 0u);
    for (uint32_t I = 0; I < Count; ++I)
      IDs.push_back(Get<int32_t>(*Local, &Records[I * RS], "ID"));
    return IDs;
  };
  TBytes Third(BS);
  {
    // Record 3 is ID 30. The bookmark is taken through the local cursor and later sent to the
    // server, which works because both have the same table open.
    Local->SetToRecordNumber(3);
    Local->GetBookmark(Third.data());
  }
  struct Case {
    const char* Name;
    uint16_t Code;
    TParams Params;
    std::vector<int32_t> IDs;
    uint16_t Status;
  };
  // The order matters, as the cases share one cursor. "last two" leaves its block starting at 30,
  // so "prior" finds only 20 and 10 and returns them in ascending order with PELDAN_BOF. From
  // there "next" can read all four. The bookmark case starts one before ID 30 and takes three: 20,
  // 30, 40.
  const std::vector<Case> Cases = {
      {"first, ten asked of four",
       REQUEST_READFIRSTRECORDBLOCK,
       {U32(10)},
       {10, 20, 30, 40},
       PELDAN_EOF},
      {"nothing asked", REQUEST_READFIRSTRECORDBLOCK, {U32(0)}, {}, 0},
      {"last two", REQUEST_READLASTRECORDBLOCK, {U32(2)}, {30, 40}, 0},
      {"prior from there", REQUEST_READPRIORRECORDBLOCK, {U32(5)}, {10, 20}, PELDAN_BOF},
      {"next, every record a frame holds",
       REQUEST_READNEXTRECORDBLOCK,
       {U32(0xFFFFFFFF)},
       {10, 20, 30, 40},
       PELDAN_EOF},
      {"absolute from record 2", REQUEST_READABSOLUTERECORDBLOCK, {U32(2), U32(2)}, {20, 30}, 0},
      {"bookmark, one back",
       REQUEST_READBOOKMARKRECORDBLOCK,
       {U32(uint32_t(-1)), Third, U8(1), U32(3)},
       {20, 30, 40},
       0},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    // None of the cases expects this value, so a status that was never read cannot pass for the
    // right one.
    uint16_t Status = 0xFFFF;
    EXPECT_EQ(Block(K.Code, K.Params, Status), K.IDs);
    EXPECT_EQ(Status, K.Status);
  }
  // The return flag left the cursor on the bookmark.
  EXPECT_EQ(Client.Bookmark, Third);

  // Refresh re-reads in place; a record gone since is marked.
  ASSERT_EQ(C->Exchange(REQUEST_READFIRSTRECORDBLOCK, {U32(Cur), U32(2)}), 0);
  C->Frame().ReadU16();
  ReadState(C->Frame());
  C->Frame().ReadU32();
  const TBytes Records = C->Frame().ReadBytes();
  const TBytes Bookmarks = C->Frame().ReadBytes();
  // Record 2 is ID 20. It is deleted through the local cursor behind the server's back, while the
  // client still holds its copy and its bookmark. Second is that copy, cut from the second half of
  // Records.
  Local->SetToRecordNumber(2);
  TBytes Second(Records.begin() + RS, Records.end());
  Local->DeleteRecord(Second.data());
  ASSERT_EQ(C->Exchange(REQUEST_REFRESHRECORDBLOCK, {U32(Cur), U32(2), Records, Bookmarks}), 0);
  ReadState(C->Frame());
  const TBytes Again = C->Frame().ReadBytes();
  ASSERT_EQ(Again.size(), 2 * RS);
  // In a block's reply the first byte of each record is its result, so the second record's result
  // is at Again[RS]. The first record was read again and still carries ID 10.
  EXPECT_EQ(Again[0], TDataCursor::BlockRecordDone);
  EXPECT_EQ(Get<int32_t>(*Local, Again.data(), "ID"), 10);
  EXPECT_EQ(Again[RS], TDataCursor::BlockRecordGone);
  EXPECT_EQ(C->Frame().ReadBytes().size(), 2 * BS);
  // Buffers that do not hold the count are refused.
  EXPECT_EQ(C->Exchange(REQUEST_REFRESHRECORDBLOCK, {U32(Cur), U32(3), Records, Bookmarks}),
            PELDAN_REMOTEINVREQUEST);
}

TEST_F(RecordRequestsTest, SingleWritesApplyTheirBlobGroupsAfterTakingThePosition) {
  MakeLoans(1);
  Start();
  auto C = LoggedInClient();
  const uint32_t Cur = OpenLoans(*C, OpenDb(*C));
  const uint32_t None = 0;
  // Sends the position, the record, a flag, the number of BLOB groups and then the groups. A group
  // is a handle, a byte, a length and, unless the length is 0, the data. Client is not updated
  // between the appends, so they all send the position from OpenLoans.
  const auto Append = [&](TBytes Record, const TParams& Groups, uint32_t Count) {
    return C->Exchange(REQUEST_APPENDRECORD,
                       Plus(Plus(Prefix(Cur), {Record, U8(1), U32(Count)}), Groups));
  };

  // No groups: the record's BLOB fields as the buffer has them, NULL or an open BLOB.
  ASSERT_EQ(Append(Row(20, "none"), {}, None), 0);
  EXPECT_EQ(C->Frame().BytesLeft() > 0, true);
  TBytes Written = Row(30, "put");
  OpenMemo(*C, Cur, Written);
  ASSERT_EQ(
      C->Exchange(REQUEST_PUTBLOB, {U32(Cur), U16(3), Written, U32(0), U32(3), Text("abc"), U8(0)}),
      0);
  // PutBlob also returns the record, and this is the copy to append. The three bytes are already
  // in the open BLOB, so the append needs no group.
  Written = C->Frame().ReadBytes();
  ASSERT_EQ(Append(Written, {}, None), 0);

  // Groups: the bytes given, and a length of 0 with no data parameter leaves NULL.
  TBytes Grouped = Row(40, "group");
  // Nothing is put into this BLOB beforehand; its five bytes travel within the append itself.
  const uint32_t H = OpenMemo(*C, Cur, Grouped);
  ASSERT_EQ(Append(Grouped, {U32(H), U8(0), U32(5), Text("hello")}, 1), 0);
  TBytes Emptied = Row(50, "empty");
  const uint32_t E = OpenMemo(*C, Cur, Emptied);
  ASSERT_EQ(Append(Emptied, {U32(E), U8(0), U32(0)}, 1), 0);

  // A group naming no open BLOB of this cursor: nothing is written, not even the good group.
  TBytes Bad = Row(60, "bad");
  const uint32_t G = OpenMemo(*C, Cur, Bad);
  // The first group is good and the second names no BLOB. Since the groups are checked before the
  // record is written, ID 60 must be absent from the list below after all three attempts.
  for (const uint32_t Handle : {0u, 77u, 0xFFFFFFFFu}) {
    EXPECT_EQ(
        Append(Bad, {U32(G), U8(0), U32(2), Text("ok"), U32(Handle), U8(0), U32(1), Text("x")}, 2),
        PELDAN_REMOTEINVREQUEST)
        << Handle;
  }
  // A count the frame cannot hold.
  EXPECT_EQ(Append(Bad, {}, 1000), PELDAN_REMOTEINVREQUEST);

  EXPECT_EQ(StoredIDs(), (std::vector<int32_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(StoredMemo(20), "<null>");
  EXPECT_EQ(StoredMemo(30), "abc");
  EXPECT_EQ(StoredMemo(40), "hello");
  EXPECT_EQ(StoredMemo(50), "<null>");

  // A key violation: an error reply without state, and no engine error in the log.
  Log.Clear();
  ASSERT_EQ(Append(Row(20, "again"), {}, None), PELDAN_KEYVIOL);
  EXPECT_EQ(ParamSizes(C->Frame()).size() < 12, true);
  // rfind with position 0 can match only at the start of the text, so a result other than 0 means
  // the message does not begin with "Engine error". A duplicate key is an ordinary answer to a
  // client and should not be logged as an engine failure.
  for (const TLogRecord& R : Log.Records())
    EXPECT_NE(LogRecordText(R.Message).rfind("Engine error", 0), 0u) << LogRecordText(R.Message);

  // Modify with a group, then delete.
  ASSERT_EQ(C->Exchange(REQUEST_SETTOBEGIN, {U32(Cur)}), 0);
  Client = ReadState(C->Frame());
  ASSERT_EQ(C->Exchange(REQUEST_GETNEXTRECORD, Plus(Prefix(Cur), {U32(1)})), 0);
  C->Frame().ReadU16();
  Client = ReadState(C->Frame());
  TBytes First = C->Frame().ReadBytes();
  // The last parameter asks for the record lock. The record is taken again from this reply, so the
  // edit starts from what is stored once the lock is held.
  ASSERT_EQ(C->Exchange(REQUEST_GETCURRECORD, Plus(Prefix(Cur), {First, U8(1)})), 0);
  C->Frame().ReadU16();
  Client = ReadState(C->Frame());
  First = C->Frame().ReadBytes();
  const uint32_t M = OpenMemo(*C, Cur, First);
  ASSERT_EQ(
      C->Exchange(REQUEST_MODIFYRECORD, Plus(Prefix(Cur), {First, U8(1), U8(1), U32(1), U32(M),
                                                           U8(0), U32(2), Text("mm")})),
      0);
  Client = ReadState(C->Frame());
  EXPECT_EQ(StoredMemo(10), "mm");
  // First still holds the reference to the BLOB opened for the edit, so the record is read again
  // and the delete gets it as it is now stored.
  ASSERT_EQ(C->Exchange(REQUEST_GETCURRECORD, Plus(Prefix(Cur), {First, U8(0)})), 0);
  C->Frame().ReadU16();
  Client = ReadState(C->Frame());
  First = C->Frame().ReadBytes();
  ASSERT_EQ(C->Exchange(REQUEST_DELETERECORD, Plus(Prefix(Cur), {First, U8(1)})), 0);
  EXPECT_EQ(StoredIDs(), (std::vector<int32_t>{20, 30, 40, 50}));
  // The delete has finished the edit, and a cancel with nothing left to cancel still succeeds.
  EXPECT_EQ(C->Exchange(REQUEST_CANCELRECORD, {U32(Cur)}), 0);
}

TEST_F(RecordRequestsTest, BlockWritesReportEachRecord) {
  MakeLoans(3);
  Start();
  auto C = LoggedInClient();
  const uint32_t Cur = OpenLoans(*C, OpenDb(*C));
  const size_t RS = Local->RecordSize;
  const uint32_t BS = ServerCursor(Cur).GetBookmarkSize();
  // The field values of a packed record: ID, NAME, and the MEMO's 9 bytes and its data.
  auto Values = [&](int32_t ID, const std::string& Name, const std::string& Memo) {
    // Each field is a flag byte followed by its value. The BLOB's 9 bytes are the flag, a 4-byte
    // length and 4 more bytes, with the data as a separate parameter. For "abc" on a little-endian
    // machine that is 01, 03 00 00 00, EE EE EE EE and then the three characters.
    TParams P;
    TBytes Id(1 + Local->GetFieldDefinition(1)->PhysicalSize, 0);
    Id[0] = 1;
    std::memcpy(&Id[1], &ID, 4);
    TBytes N(1 + Local->GetFieldDefinition(2)->PhysicalSize, 0);
    N[0] = 1;
    std::memcpy(&N[1], Name.data(), Name.size());
    TBytes B(9, 0);
    B[0] = 1;
    const uint32_t Length = uint32_t(Memo.size());
    std::memcpy(&B[1], &Length, 4);
    // Whatever the client puts where an address once went is not used as one.
    std::memset(&B[5], 0xEE, 4);
    return TParams{Id, N, B, Text(Memo)};
  };
  // Adds a block of one record: a zeroed record and bookmark give the block its size, and the
  // packed values follow. The request itself can succeed while the record fails, so the result is
  // returned in three parts: the reply's code, the record's first byte as Status and the number
  // written as Done.
  auto Add = [&](int32_t ID, const std::string& Memo, uint8_t& Status, uint32_t& Done) {
    const int Code =
        C->Exchange(REQUEST_ADDRECORDBLOCK,
                    Plus({U32(Cur), TBytes(RS, 0), TBytes(BS, 0)}, Values(ID, "b", Memo)));
    if (Code != 0) return Code;
    ReadState(C->Frame());
    Done = C->Frame().ReadU32();
    Status = C->Frame().ReadBytes()[0];
    EXPECT_EQ(C->Frame().ReadBytes().size(), BS);
    return Code;
  };
  // Starting at 9 shows whether the reply really set the two values.
  uint8_t Status = 9;
  uint32_t Done = 9;
  // The memo is longer than 65535 bytes, so a length kept in 16 bits anywhere on the way would cut
  // it short.
  ASSERT_EQ(Add(40, std::string(70000, 'z'), Status, Done), 0);
  EXPECT_EQ(Status, TDataCursor::BlockRecordDone);
  EXPECT_EQ(Done, 1u);
  // ID 40 exists by now. The duplicate key is reported in the record's own status and the count
  // stays 0, while the request as a whole returns 0.
  ASSERT_EQ(Add(40, "", Status, Done), 0);
  EXPECT_EQ(Status, TDataCursor::BlockRecordFailed);
  EXPECT_EQ(Done, 0u);
  // A BLOB's data that does not match its length is refused.
  EXPECT_EQ(C->Exchange(REQUEST_ADDRECORDBLOCK,
                        Plus({U32(Cur), TBytes(RS, 0), TBytes(BS, 0)},
                             {Values(50, "b", "abc")[0], Values(50, "b", "abc")[1],
                              Values(50, "b", "abc")[2], Text("ab")})),
            PELDAN_REMOTEINVREQUEST);
  // Compared inside EXPECT_TRUE so that a failure does not print 70000 characters. It also shows
  // that the refused duplicate left the stored memo alone.
  EXPECT_TRUE(StoredMemo(40) == std::string(70000, 'z'));

  // Update through the bookmark of record 20, as the client read it.
  Local->SetToRecordNumber(2);
  // Record 2 is ID 20. An update needs the record as it was read and its bookmark to find it, and
  // the new values come after them.
  TBytes Twenty(RS), Mark(BS);
  Local->GetCurrentRecord(Twenty.data());
  Local->GetBookmark(Mark.data());
  ASSERT_EQ(C->Exchange(REQUEST_UPDATERECORDBLOCK,
                        Plus({U32(Cur), Twenty, Mark}, Values(20, "u", "memo"))),
            0);
  ReadState(C->Frame());
  EXPECT_EQ(C->Frame().ReadU32(), 1u);
  EXPECT_EQ(StoredMemo(20), "memo");

  // Delete three by bookmark, one of them gone: the reply's records are sized by the count.
  TBytes Records, Marks;
  // Record numbers 1 and 3 are IDs 10 and 30, which leaves 20 and the added 40.
  for (const int N : {1, 3}) {
    Local->SetToRecordNumber(uint32_t(N));
    TBytes R(RS), M(BS);
    Local->GetCurrentRecord(R.data());
    Local->GetBookmark(M.data());
    Records.insert(Records.end(), R.begin(), R.end());
    Marks.insert(Marks.end(), M.begin(), M.end());
  }
  // A bookmark for a record that does not exist, made by building the key of ID 35. Its record is
  // all zeros, as the deletion has nothing to compare it with.
  TBytes Missing(BS, 0);
  const TRow Gone = Row(35, "");
  Local->BuildKey(Gone.data(), Missing.data());
  Records.insert(Records.end(), RS, 0);
  Marks.insert(Marks.end(), Missing.begin(), Missing.end());
  ASSERT_EQ(C->Exchange(REQUEST_DELETERECORDBLOCK, {U32(Cur), U32(3), Records, Marks}), 0);
  ReadState(C->Frame());
  // Two of three were deleted. The missing one does not stop the request or shorten the reply; its
  // mark is in the first byte of the third record.
  EXPECT_EQ(C->Frame().ReadU32(), 2u);
  const TBytes Back = C->Frame().ReadBytes();
  ASSERT_EQ(Back.size(), 3 * RS);
  EXPECT_EQ(Back[2 * RS], TDataCursor::BlockRecordGone);
  EXPECT_EQ(StoredIDs(), (std::vector<int32_t>{20, 40}));
  // The count times the record size does not fit in 32 bits, so a size check made in that width
  // could wrap around. The request must be refused by comparing the true product with the buffers
  // sent.
  EXPECT_EQ(C->Exchange(REQUEST_DELETERECORDBLOCK, {U32(Cur), U32(0x40000000), Records, Marks}),
            PELDAN_REMOTEINVREQUEST);
}

// Who may write what: refused before the record is read, nothing changed, no state.
TEST_F(RecordRequestsTest, WriteRightsAreCheckedFirst) {
  MakeLoans(2);
  Start(DatabaseRightRead);
  auto C = LoggedInClient();
  const uint32_t Cur = OpenLoans(*C, OpenDb(*C));
  // One byte where a record belongs. If the server unpacked the record before checking rights,
  // these requests would fail for their form and not with PELDAN_REMOTENOTAUTH.
  const TParams Garbage = {U8(0)};
  struct Case {
    uint16_t Code;
    TParams Params;
  };
  const std::vector<Case> Cases = {
      {REQUEST_APPENDRECORD, Plus(Prefix(Cur), Garbage)},
      {REQUEST_MODIFYRECORD, Plus(Prefix(Cur), Garbage)},
      {REQUEST_DELETERECORD, Plus(Prefix(Cur), Garbage)},
      {REQUEST_ADDRECORDBLOCK, {U32(Cur)}},
      {REQUEST_UPDATERECORDBLOCK, {U32(Cur)}},
      {REQUEST_DELETERECORDBLOCK, {U32(Cur), U32(1)}},
  };
  for (const Case& K : Cases) {
    EXPECT_EQ(C->Exchange(K.Code, K.Params), PELDAN_REMOTENOTAUTH) << K.Code;
    // The refusal must name both the user and the database.
    const std::string Context = ContextTexts(C->Frame());
    EXPECT_NE(Context.find("alice"), std::string::npos) << K.Code;
    EXPECT_NE(Context.find("Cases"), std::string::npos) << K.Code;
  }
  EXPECT_EQ(StoredIDs(), (std::vector<int32_t>{10, 20}));

  // Insert only: an append goes through, a modify does not.
  Server->Configuration().ModifyDatabaseUser("Cases", "alice",
                                             DatabaseRightRead | DatabaseRightInsert);
  // The rights were changed after alice had logged in and opened her cursor, and the next request
  // already follows them.
  EXPECT_EQ(C->Exchange(REQUEST_APPENDRECORD, Plus(Prefix(Cur), {Row(30, "ins"), U8(1), U32(0)})),
            0);
  EXPECT_EQ(
      C->Exchange(REQUEST_MODIFYRECORD, Plus(Prefix(Cur), {Row(30, "upd"), U8(1), U8(1), U32(0)})),
      PELDAN_REMOTENOTAUTH);
  EXPECT_EQ(StoredIDs(), (std::vector<int32_t>{10, 20, 30}));
}

// A pessimistic edit holds its record lock against other clients until its client is gone and
// its dead session swept away.
TEST_F(RecordRequestsTest, KilledEditorHoldsItsRecordLockUntilTheSweep) {
  MakeLoans(2);
  Start();
  // Long enough that the first sweep below finds the dead session too young to remove.
  ModifySettings([](TConfigSettings& S, auto&, auto&) { S.DeadSessionExpiry = 3600; });
  auto Victim = NewClient();
  int Ready[2];
  ASSERT_EQ(::pipe(Ready), 0);
  // The victim is a separate process so that it can be killed without closing anything in an
  // orderly way. What it assigns, Client included, changes only its own memory; its one message to
  // the parent is the byte in the pipe.
  const pid_t Child = ::fork();
  if (Child == 0) {
    char Ok = 0;
    if (Victim->ConnectParams(false, 43000, "victim", 5) == 0 &&
        Victim->Login("alice", "secret") == 0) {
      const uint32_t Cur = OpenLoans(*Victim, OpenDb(*Victim));
      if (Victim->Exchange(REQUEST_GETNEXTRECORD, Plus(Prefix(Cur), {U32(1)})) == 0) {
        Victim->Frame().ReadU16();
        Client = ReadState(Victim->Frame());
        const TBytes First = Victim->Frame().ReadBytes();
        // Success needs both a reply code of 0 and a status of 0. From here the server holds the
        // lock on ID 10 for the victim.
        if (Victim->Exchange(REQUEST_GETCURRECORD, Plus(Prefix(Cur), {First, U8(1)})) == 0 &&
            Victim->Frame().ReadU16() == 0)
          Ok = 1;
      }
    }
    (void)!::write(Ready[1], &Ok, 1);
    // The child stays alive with its connection open and its lock held until it is killed, and
    // never reaches the fixture's tear-down.
    for (;;) ::pause();
  }
  ::close(Ready[1]);
  char Ok = 0;
  // Waits until the child holds its lock. The parent has closed its own writing end, so a child
  // that dies early makes the read return 0 instead of blocking.
  ASSERT_EQ(::read(Ready[0], &Ok, 1), 1);
  ::close(Ready[0]);

  auto B = LoggedInClient("other", 6);
  ASSERT_EQ(B->Exchange(REQUEST_SESSIONPARAMS, {U8(0), U8(0), U8(2), U16(10), U8(0), U16(20)}), 0);
  const uint32_t Cur = OpenLoans(*B, OpenDb(*B));
  ASSERT_EQ(B->Exchange(REQUEST_GETNEXTRECORD, Plus(Prefix(Cur), {U32(1)})), 0);
  B->Frame().ReadU16();
  Client = ReadState(B->Frame());
  const TBytes First = B->Frame().ReadBytes();
  // A refusal can come as the reply's code or as the status inside a successful reply; both are
  // folded into one number. Client is left alone, so each call tries the same record, ID 10.
  auto Edit = [&] {
    const int Code = B->Exchange(REQUEST_GETCURRECORD, Plus(Prefix(Cur), {First, U8(1)}));
    return Code == 0 ? int(B->Frame().ReadU16()) : Code;
  };
  EXPECT_EQ(Edit(), PELDAN_RECLOCKFAILED);

  ::kill(Child, SIGKILL);
  ::waitpid(Child, nullptr, 0);
  // Read earlier but asserted only here, when the child has been killed and reaped.
  ASSERT_EQ(Ok, 1);
  // A fork shares open descriptors, so the server cannot see a connection end while the parent
  // still holds its copy of the client.
  Victim.reset();
  // The waits end on their events; the bounds only keep a broken server from hanging the run.
  ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedCount() == 1; }, 60000));
  // Gone but not yet swept: the lock stays.
  Server->RemoveDeadSessions();
  // The dead session and B's own.
  EXPECT_EQ(Server->GetSessionCount(), 2);
  EXPECT_EQ(Edit(), PELDAN_RECLOCKFAILED);
  // With no dead session kept, the next sweep takes it whatever the clock says.
  ModifySettings([](TConfigSettings& S, auto&, auto&) { S.MaxDeadSessions = 0; });
  ASSERT_TRUE(WaitFor(
      [&] {
        Server->RemoveDeadSessions();
        return Server->GetSessionCount() == 1;
      },
      60000));
  // The lock went with the session that owned it, so the same request now succeeds.
  EXPECT_EQ(Edit(), 0);
}

// A forked client that does Work and then waits to be killed; true when Work succeeded.
template <class F>
bool RunVictim(pid_t& Child, F&& Work) {
  // The pipe carries the result back, as nothing the child changes in memory reaches the parent.
  // Work should therefore log in by itself, so that its socket belongs to the child alone and
  // closes with it.
  int Ready[2];
  if (::pipe(Ready) != 0) return false;
  Child = ::fork();
  if (Child == 0) {
    // The child never returns into the test program.
    char Ok = 0;
    try {
      Ok = Work() ? 1 : 0;
    } catch (...) {
    }
    (void)!::write(Ready[1], &Ok, 1);
    for (;;) ::pause();
  }
  ::close(Ready[1]);
  char Ok = 0;
  // Blocks until Work has finished. A child that dies first gives a read of 0 bytes, which counts
  // as failure. The kill follows in either case, so on return the process is gone and Child names
  // one already reaped.
  const bool Read = ::read(Ready[0], &Ok, 1) == 1;
  ::close(Ready[0]);
  ::kill(Child, SIGKILL);
  ::waitpid(Child, nullptr, 0);
  return Read && Ok == 1;
}

// The table checked by an exclusive cursor of its own: records, BLOB chains and keys.
bool VerifiesClean(TDataDirectory* Folder, const std::string& Table) {
  // Exclusive use means that other cursors on the table must be closed first. Callers therefore
  // close Local and wait until the server's cursors are gone.
  TDataCursor* C = TDataCursor::Create(Folder);
  C->SetTableName(Table);
  C->Exclusive = true;
  const bool Clean = C->RepairTable(true);
  TDataCursor::Destroy(C);
  return Clean;
}

TEST_F(RecordRequestsTest, AClientKilledMidFrameStoresNothingOfIt) {
  MakeLoans(1);
  Start();
  pid_t Child = 0;
  ASSERT_TRUE(RunVictim(Child, [&] {
    auto V = LoggedInClient("victim", 5);
    const uint32_t Cur = OpenLoans(*V, OpenDb(*V));
    const size_t RS = Local->RecordSize;
    // The frame is built in full in the client's own buffer but sent in part through the raw peer,
    // since the usual sending would deliver all of it.
    TFrameBuffer& F = V->Frame();
    F.Begin(REQUEST_ADDRECORDBLOCK);
    const TBytes Record(RS, 0), Mark(5, 0);
    F.AppendU32(Cur);
    F.AppendParam(Record.data(), uint32_t(RS));
    F.AppendParam(Mark.data(), 5);
    TBytes Id(1 + Local->GetFieldDefinition(1)->PhysicalSize, 0),
        Name(1 + Local->GetFieldDefinition(2)->PhysicalSize, 0);
    Id[0] = 1;
    const int32_t ID = 99;
    std::memcpy(&Id[1], &ID, 4);
    TBytes Memo(9, 0);
    const uint32_t Length = 100000;
    std::memcpy(&Memo[1], &Length, 4);
    const TBytes Data(Length, 7);
    F.AppendParam(Id.data(), uint32_t(Id.size()));
    F.AppendParam(Name.data(), uint32_t(Name.size()));
    F.AppendParam(Memo.data(), 9);
    F.AppendParam(Data.data(), Length);
    F.Finish(0, 43000, nullptr);
    // The memo's 100000 bytes make up nearly the whole frame and are not compressed, so half of it
    // ends inside the memo data. The server has the header, the ID and the name by then, but not a
    // complete record.
    const TBytes Half(F.Data(), F.Data() + F.FrameLength() / 2);
    return V->Peer().SendBytes(Half);
  }));
  // The server has to notice the broken connection before the table is read, or the check could
  // pass merely because it came too early.
  ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedCount() == 0; }));
  EXPECT_EQ(StoredIDs(), std::vector<int32_t>{10});
  // The dead session's cursor goes with the sweep; then the table can be checked alone.
  ModifySettings([](TConfigSettings& S, auto&, auto&) { S.DeadSessionExpiry = 1; });
  ASSERT_TRUE(WaitFor(
      [&] {
        Server->RemoveDeadSessions();
        return Server->GetSessionCount() == 0;
      },
      5000));
  // Local would stand in the way of the exclusive check.
  Local->Close();
  EXPECT_TRUE(VerifiesClean(LocalFolder, "Loans"));
}

// A client killed inside its transaction while another commits: once the dead session is swept,
// the killed transaction's rows are gone and the committed ones stay.
TEST_F(RecordRequestsTest, SweptTransactionOfAKilledClientLeavesOnlyCommittedRows) {
  MakeLoans(2);
  {
    TDataCursor* Fees = TDataCursor::Create(LocalFolder);
    Fees->SetTableName("Fees");
    Fees->Exclusive = true;
    TTableDefinition T = cursortest::AppTable({Def("ID", dtInteger, 0, true)}, {1});
    Fees->CreateTable(T);
    TDataCursor::Destroy(Fees);
  }
  Start();
  ModifySettings([](TConfigSettings& S, auto&, auto&) { S.DeadSessionExpiry = 2; });
  // Stops at the first append refused. It uses Row, so the cursor must be one on Loans.
  auto AppendIDs = [&](TTestClient& C, uint32_t Cur, std::initializer_list<int32_t> IDs) {
    for (const int32_t ID : IDs) {
      TRow R = Row(ID, "t");
      if (C.Exchange(REQUEST_APPENDRECORD, Plus(Prefix(Cur), {R, U8(1), U32(0)})) != 0)
        return false;
    }
    return true;
  };
  pid_t Child = 0;
  ASSERT_TRUE(RunVictim(Child, [&] {
    auto V = LoggedInClient("victim", 5);
    const uint32_t Db = OpenDb(*V);
    const uint32_t Cur = OpenLoans(*V, Db);
    // The transaction covers Loans alone. The child is killed with three rows appended and no
    // commit sent.
    return V->Exchange(REQUEST_STARTTRANS, {U32(Db), U32(1), Text("Loans")}) == 0 &&
           AppendIDs(*V, Cur, {100, 101, 102});
  }));

  auto B = LoggedInClient("other", 6);
  const uint32_t Db = OpenDb(*B);
  // Limited to Fees, so it does not have to wait for the victim's transaction on Loans, which is
  // still open on the server.
  ASSERT_EQ(B->Exchange(REQUEST_STARTTRANS, {U32(Db), U32(1), Text("Fees")}), 0);
  ASSERT_EQ(B->Exchange(REQUEST_CREATECURSOR, {U32(Db)}), 0);
  const uint32_t Fees = B->Frame().ReadU32();
  ASSERT_EQ(B->Exchange(REQUEST_OPENCURSOR, {U32(Fees), Text("Fees"), U8(0), U8(0)}), 0);
  ASSERT_EQ(B->Exchange(REQUEST_SETTOBEGIN, {U32(Fees)}), 0);
  Client = ReadState(B->Frame());
  for (const int32_t ID : {7, 8}) {
    // Row knows only the layout of Loans, so these records are built by hand from the server
    // cursor's definition: a flag byte of 1 at the field's Offset, then the 4-byte ID.
    TBytes R(ServerCursor(Fees).RecordSize, 0);
    R[ServerCursor(Fees).GetFieldDefinition(1)->Offset] = 1;
    std::memcpy(&R[ServerCursor(Fees).GetFieldDefinition(1)->Offset + 1], &ID, 4);
    ASSERT_EQ(B->Exchange(REQUEST_APPENDRECORD, Plus(Prefix(Fees), {R, U8(1), U32(0)})), 0);
  }
  ASSERT_EQ(B->Exchange(REQUEST_COMMITTRANS, {U32(Db), U8(1), U8(0)}), 0);

  ASSERT_TRUE(WaitFor(
      [&] {
        // B stays within the connection time-out meanwhile.
        EXPECT_EQ(B->Exchange(REQUEST_GETDBNAMES), 0);
        Server->RemoveDeadSessions();
        // Only B's session remains, so the victim's has been removed and its transaction ended.
        return Server->GetSessionCount() == 1;
      },
      8000));
  // The table is free again for B.
  const uint32_t Cur = OpenLoans(*B, Db);
  // Shows that the sweep released the table. The 30 must then be stored next to 10 and 20, with
  // none of 100, 101 and 102.
  ASSERT_TRUE(AppendIDs(*B, Cur, {30}));
  // Closes B's folder on the server, so that its cursors do not block the exclusive checks at the
  // end.
  ASSERT_EQ(B->Exchange(REQUEST_CLOSEDATADIR, {U32(Db)}), 0);
  EXPECT_EQ(StoredIDs(), (std::vector<int32_t>{10, 20, 30}));
  {
    TDataCursor* F = TDataCursor::Create(LocalFolder);
    F->SetTableName("Fees");
    F->Open();
    F->Refresh();
    EXPECT_EQ(F->GetRecordCount(), 2u);
    TDataCursor::Destroy(F);
  }
  Local->Close();
  EXPECT_TRUE(VerifiesClean(LocalFolder, "Loans"));
  EXPECT_TRUE(VerifiesClean(LocalFolder, "Fees"));
}

}  // namespace
}  // namespace peldan
