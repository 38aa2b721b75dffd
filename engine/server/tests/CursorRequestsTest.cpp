// The data port's positioning, search, range, lock, filter and BLOB requests, driven frame by
// frame from loopback clients and held against a local cursor on the same folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>


#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/cursor/tests/RowTestUtil.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/server/DataRequests.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace peldan {
namespace {

using namespace testing_server;
using cursortest::Def;
using cursortest::NewRow;
using cursortest::Put;
using cursortest::PutText;
using cursortest::TRow;
namespace fs = std::filesystem;

using TBytes = std::vector<uint8_t>;

// The cursor state a positioning reply carries.
struct TState {
  uint32_t RecordNumber = 0;
  uint32_t PhysicalRecordNumber = 0;
  uint32_t RecordCount = 0;
  // Sent back to the server by Prefix byte for byte, so it has to stay exactly as received.
  TBytes Bookmark;
  bool Bof = false;
  bool Eof = false;
};

// Takes exactly ten parameters off the frame. The reads are sequential, so the values that no test
// uses must still be read, and in this order, or the bookmark and the two flags would come from
// the wrong parameters.
TState ReadState(TFrameBuffer& F) {
  TState S;
  S.RecordNumber = F.ReadU32();
  S.PhysicalRecordNumber = F.ReadU32();
  S.RecordCount = F.ReadU32();
  F.ReadU32();  // physical record count
  F.ReadU32();  // last auto-increment value
  F.ReadDouble();
  F.ReadU32();  // table record count
  S.Bookmark = F.ReadBytes();
  S.Bof = F.ReadBool();
  S.Eof = F.ReadBool();
  return S;
}

// Parameters left in the reply.
size_t ParamsLeft(TFrameBuffer& F) {
  size_t N = 0;
  // ReadBytes takes a parameter whatever its type, so one call counts as one parameter. The count
  // uses up the frame, so anything a test wants from the reply has to be read before it.
  while (F.BytesLeft() > 0) {
    F.ReadBytes();
    ++N;
  }
  return N;
}

TBytes Blob(size_t Size, uint32_t Seed) {
  TBytes B(Size);
  // With Seed 0 the bytes start 0, 131, 6 (262 & 0xFF). The factor 131 alone would repeat every
  // 256 bytes; I >> 9 adds one more for each further 512 bytes, so byte 512 is 1 and not 0, and a
  // piece read 512 bytes too far does not match.
  for (size_t I = 0; I < Size; ++I) B[I] = uint8_t((I * 131 + Seed * 7 + (I >> 9)) & 0xFF);
  return B;
}

// Local stays null until MakeLoans has run, and the tests that build keys or rows need it, so
// MakeLoans comes first in a test and Start after it. Client holds the last state read from a
// reply, whichever cursor that reply was about.
class CursorRequestsTest : public TServerFixture {
 protected:
  void SetUp() override {
    TServerFixture::SetUp();
    InstallDataDirectories();
    DbDir = Folder / "cases";
    fs::create_directories(DbDir);
  }
  void TearDown() override {
    // Taken down in the reverse of the order they were made: the cursor works on the folder, the
    // folder was opened by the session, and the session runs on the engine that the base fixture
    // looks after. The null checks cover a test that stopped before MakeLoans.
    if (Local) TDataCursor::Destroy(Local);
    if (LocalFolder) LocalSession->CloseDataDirectory(LocalFolder);
    LocalSession.reset();
    TServerFixture::TearDown();
  }

  // Loans: ID (primary key), NAME (secondary index "ByName"), MEMO (BLOB). Record I has ID I,
  // NAME Names[I - 1] and a BLOB of BlobSizes[I - 1] bytes (0: NULL).
  void MakeLoans(const std::vector<std::string>& Names, const std::vector<size_t>& BlobSizes = {}) {
    LocalSession = std::make_unique<TDataSession>(Engine());
    LocalFolder = static_cast<TDataDirectory*>(LocalSession->OpenDataDirectory(DbDir, DbDir));
    // Columns are numbered from 1 in the order given, so ID is field 1, NAME field 2 and MEMO
    // field 3. The requests below use these numbers as literals, so a new column must go at the
    // end.
    TTableDefinition T = cursortest::AppTable(
        {Def("ID", dtInteger, 0, true), Def("NAME", dtString, 20), Def("MEMO", dtBlob)}, {1});
    // Entry 0 is left to the primary key, so the index on NAME goes into entry 1 and is counted as
    // the single secondary index. It has to accept equal names, as one test stores "Abe" twice.
    T.Indexes[1] = cursortest::Key({2}, false, "ByName");
    T.SecondaryIndexCount = 1;
    TDataCursor* Creator = TDataCursor::Create(LocalFolder);
    Creator->SetTableName("Loans");
    Creator->Exclusive = true;
    Creator->CreateTable(T);
    // The creating cursor holds the table exclusively, so it has to go before Local and the
    // server's cursors can open Loans.
    TDataCursor::Destroy(Creator);
    Local = TDataCursor::Create(LocalFolder);
    Local->SetTableName("Loans");
    Local->Open();
    const uint32_t Memo = Local->GetFieldNumber("MEMO");
    for (size_t I = 0; I < Names.size(); ++I) {
      TRow R = NewRow(*Local);
      Put<int32_t>(*Local, R, "ID", int32_t(I + 1));
      PutText(*Local, R, "NAME", Names[I]);
      // BlobSizes may be shorter than Names; rows past its end, like those of size 0, are appended
      // with MEMO as NewRow left it.
      if (I < BlobSizes.size() && BlobSizes[I]) {
        // The seed is the row's index from 0, so the record with ID 1 holds Blob(Size, 0). The
        // BLOB tests rebuild their expected bytes from that.
        const TBytes B = Blob(BlobSizes[I], uint32_t(I));
        // The BLOB is opened and filled through the row buffer, so both calls must come before the
        // append that stores this same buffer.
        Local->OpenBlob(Memo, R.data(), TDataCursor::BlobWriteMode);
        Local->PutBlob(Memo, R.data(), false, 0, uint32_t(B.size()), B.data());
      }
      Local->AppendRecord(R.data());
    }
  }

  void Start() {
    // The server gets its database "Cases" over the same folder that Local works in, which is what
    // lets a test compare the two cursors on one set of records.
    StartServer([&](TConfiguration& C) {
      bool Failed = false;
      C.AddDatabase("Cases", "", DbDir, Failed);
      C.AddDatabaseUser("Cases", "alice", AllDatabaseRights);
    });
  }

  static uint32_t OpenDb(TTestClient& C) {
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and does not compile
    // in a function that returns one.
    EXPECT_EQ(C.Exchange(REQUEST_OPENDATADIR, {Text("Cases"), U8(0)}), 0);
    return C.Frame().ReadU32();
  }
  // A created and opened cursor on Loans.
  static uint32_t OpenLoans(TTestClient& C, uint32_t Db) {
    // Creating only yields a handle; the table is named in the second request. The handle then
    // leads the parameters of each request on this cursor.
    EXPECT_EQ(C.Exchange(REQUEST_CREATECURSOR, {U32(Db)}), 0);
    const uint32_t Cursor = C.Frame().ReadU32();
    EXPECT_EQ(C.Exchange(REQUEST_OPENCURSOR, {U32(Cursor), Text("Loans"), U8(0), U8(0)}), 0);
    return Cursor;
  }

  // Sends a request whose reply is a state and keeps the state.
  int Positioning(TTestClient& C, uint16_t Code, const std::vector<TBytes>& Params) {
    const int R = C.Exchange(Code, Params);
    // A refused request leaves Client as it was, so the next Prefix still carries the last
    // position the server confirmed.
    if (R == 0) Client = ReadState(C.Frame());
    return R;
  }
  // The positioned prefix as this client last saw its cursor.
  std::vector<TBytes> Prefix(uint32_t Cursor) const {
    // Built from Client at the moment of the call. If the last reply was about another cursor,
    // Client must first be set back to this cursor's state, or the server is sent a foreign
    // position.
    return {U32(Cursor), Client.Bookmark, U8(Client.Bof), U8(Client.Eof)};
  }
  // A is taken by value, so the parameters are appended to a copy and the caller's list can be
  // used again.
  static std::vector<TBytes> Plus(std::vector<TBytes> A, const std::vector<TBytes>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  }

  void ExpectLikeLocal(const std::string& Step) {
    SCOPED_TRACE(Step);
    EXPECT_EQ(Client.RecordNumber, Local->GetRecordNumber());
    EXPECT_EQ(Client.RecordCount, Local->GetRecordCount());
    EXPECT_EQ(Client.Bof, Local->Bof);
    EXPECT_EQ(Client.Eof, Local->Eof);
    // The bookmark is compared as raw bytes, so both sides must agree on its size as well as on
    // the record it names.
    TBytes Mark(Local->GetBookmarkSize());
    Local->GetBookmark(Mark.data());
    EXPECT_EQ(Client.Bookmark, Mark);
  }

  // The key of the local cursor's active index for a row with NAME given.
  TBytes NameKey(const std::string& Name) {
    // Only NAME is set, so this gives a useful key only while Local has ByName active. On the
    // primary key the result would be built from ID instead.
    TRow R = NewRow(*Local);
    PutText(*Local, R, "NAME", Name);
    TBytes Key(Local->ActiveKeyLength);
    Local->BuildKey(R.data(), Key.data());
    return Key;
  }

  TDataCursor& ServerCursor(uint32_t Handle) {
    // The server runs inside the test process, so its handle resolves to the live object and a
    // test can look at state that no reply carries. The handle must still be open, as the result
    // is dereferenced.
    TDataCursor* C = TSafeObject::FromHandle<TDataCursor>(Handle);
    EXPECT_NE(C, nullptr);
    return *C;
  }

  std::string DbDir;
  std::unique_ptr<TDataSession> LocalSession;
  TDataDirectory* LocalFolder = nullptr;
  TDataCursor* Local = nullptr;
  TState Client;
};

// A walk over index changes, moves, bookmarks, finds on partial keys, ranges, refresh and moves
// between two cursors gives the positions a local cursor has after the same steps.
TEST_F(CursorRequestsTest, PositioningRepliesMatchALocalCursor) {
  // By name the order is Abe (2), Abe (4), Ito (5), Kato (1), Kimura (7), Mori (3), Sato (6), with
  // the IDs in brackets. The double Abe covers equal keys, and the two names in K make a partial
  // key matter.
  MakeLoans({"Kato", "Abe", "Mori", "Abe", "Ito", "Sato", "Kimura"});
  Start();
  auto C = LoggedInClient();
  const uint32_t Db = OpenDb(*C);
  const uint32_t Cur = OpenLoans(*C, Db);
  const uint32_t Other = OpenLoans(*C, Db);
  TDataCursor* LocalOther = TDataCursor::Create(LocalFolder);
  LocalOther->SetTableName("Loans");
  LocalOther->Open();
  // A failing ASSERT leaves the test at once. The guard still destroys the second cursor then, and
  // does so before TearDown closes the folder the cursor was created on.
  struct TGuard {
    TDataCursor* C;
    ~TGuard() { TDataCursor::Destroy(C); }
  } OtherGuard{LocalOther};

  // This request takes only the handle. Its reply fills Client, so that the first Prefix below has
  // a real bookmark to send.
  ASSERT_EQ(Positioning(*C, REQUEST_SETTOBEGIN, {U32(Cur)}), 0);
  ASSERT_EQ(Positioning(*C, REQUEST_SETINDEXNAME, Plus(Prefix(Cur), {Text("ByName")})), 0);
  Local->SetToBegin();
  Local->SetIndexName("ByName");
  ExpectLikeLocal("index");

  ASSERT_EQ(Positioning(*C, REQUEST_SETTOEND, {U32(Cur)}), 0);
  Local->SetToEnd();
  ExpectLikeLocal("end");
  // ByName is active by now, so record 3 is the third by name, Ito, and not the record with ID 3.
  ASSERT_EQ(Positioning(*C, REQUEST_SETTORECNO, {U32(Cur), U32(3)}), 0);
  Local->SetToRecordNumber(3);
  ExpectLikeLocal("record 3");
  const TBytes Third = Client.Bookmark;

  // Finds: a whole key, a partial key on the first characters, and a nearest miss.
  struct FindCase {
    std::string Name;
    uint16_t Partial;
    bool Nearest;
  };
  // "Ki" with Partial 2 compares two characters and can only match Kimura. "Lee" and "Zz" are not
  // in the table; the first asks for the nearest record and the second does not. What each find
  // should return is not written down here but taken from Local.
  for (const FindCase& F : std::vector<FindCase>{
           {"Ito", 0, false}, {"Ki", 2, false}, {"Lee", 0, true}, {"Zz", 0, false}}) {
    const TBytes Key = NameKey(F.Name);
    // The 0 after the key is the number of key fields, where 0 means all of them, and the last 1
    // asks for the record to be sent along.
    ASSERT_EQ(C->Exchange(REQUEST_FIND,
                          Plus(Prefix(Cur), {Key, U32(0), U8(F.Nearest), U16(F.Partial), U8(1)})),
              0);
    // The reply of a find puts the found flag ahead of the state and the record behind it, so
    // Positioning, which expects the state first, cannot be used.
    const bool Found = C->Frame().ReadBool();
    Client = ReadState(C->Frame());
    TRow Record = NewRow(*Local);
    // Read on a miss as well, but compared only on a hit.
    TBytes Sent = C->Frame().ReadBytes();
    const bool LocalFound = Local->Find(true, Key.data(), 0, F.Nearest, F.Partial, Record.data());
    EXPECT_EQ(Found, LocalFound) << F.Name;
    ExpectLikeLocal("find " + F.Name);
    if (Found) {
      EXPECT_EQ(Sent.size(), Local->GetRecordSize());
      EXPECT_TRUE(std::equal(Sent.begin(), Sent.end(), Record.begin())) << F.Name;
    }
  }

  // Back to a bookmark, then a refresh.
  ASSERT_EQ(C->Exchange(REQUEST_SETTOBOOKMARK, {U32(Cur), Third, U8(0), U8(0)}), 0);
  // This reply also starts with a found flag. Third was taken under ByName, which is still the
  // active index, so the bookmark fits the cursor's current order.
  EXPECT_TRUE(C->Frame().ReadBool());
  Client = ReadState(C->Frame());
  EXPECT_TRUE(Local->SetToBookmark(Third.data(), false));
  ExpectLikeLocal("bookmark");
  ASSERT_EQ(Positioning(*C, REQUEST_REFRESH, Prefix(Cur)), 0);
  Local->Refresh();
  ExpectLikeLocal("refresh");

  // Ranges: names from "B" to "L", then every key field at once (counts 0 and 0), then none.
  ASSERT_EQ(Positioning(*C, REQUEST_SETRANGE,
                        Plus(Prefix(Cur), {NameKey("B"), U32(0), NameKey("L"), U32(0)})),
            0);
  {
    // The keys are built again for Local with the same names and the same counts of 0, so both
    // cursors get an equal range. Abe lies below "B", and Mori and Sato lie above "L".
    const TBytes Low = NameKey("B"), High = NameKey("L");
    Local->SetRange(true, Low.data(), 0, High.data(), 0);
  }
  ExpectLikeLocal("range B-L");
  EXPECT_EQ(Client.RecordCount, 3u);  // Ito, Kato, Kimura
  ASSERT_EQ(Positioning(*C, REQUEST_SETRANGE,
                        Plus(Prefix(Cur), {NameKey("Abe"), U32(0), NameKey("Abe"), U32(0)})),
            0);
  {
    const TBytes Key = NameKey("Abe");
    Local->SetRange(true, Key.data(), 0, Key.data(), 0);
  }
  ExpectLikeLocal("range Abe");
  // Low and high key are the same, and the range includes both ends, so the two records named Abe
  // remain.
  EXPECT_EQ(Client.RecordCount, 2u);
  ASSERT_EQ(Positioning(*C, REQUEST_RESETRANGE, Prefix(Cur)), 0);
  Local->ResetRange();
  ExpectLikeLocal("reset");

  // Locate by NAME, and with a field count of 0, which the cursor answers for itself.
  for (const uint16_t Count : {uint16_t(1), uint16_t(0)}) {
    TRow Values = NewRow(*Local);
    PutText(*Local, Values, "NAME", "Mori");
    // The field numbers travel as a block of 256 bytes, room for 128 numbers of two bytes each,
    // whatever Count says. Writing 2 to byte 0 makes the first number 2, which is NAME, low byte
    // first.
    TBytes Numbers(256, 0);
    Numbers[0] = 2;
    // Only the record's own size is sent, cut from the front of the row buffer.
    TBytes Record(Values.begin(), Values.begin() + Local->GetRecordSize());
    ASSERT_EQ(C->Exchange(REQUEST_LOCATE,
                          Plus(Prefix(Cur), {U16(Count), Numbers, Record, U8(0), U16(0), U8(0)})),
              0);
    const bool Found = C->Frame().ReadBool();
    Client = ReadState(C->Frame());
    EXPECT_EQ(ParamsLeft(C->Frame()), 0u);
    const uint16_t Fields[] = {2};
    EXPECT_EQ(Found, Local->Locate(Count, Fields, Values.data(), false, 0, nullptr)) << Count;
    ExpectLikeLocal("locate " + std::to_string(Count));
  }

  // Another cursor's position taken over: it stands on its third record by ID.
  TState Saved = Client;
  ASSERT_EQ(Positioning(*C, REQUEST_SETTORECNO, {U32(Other), U32(3)}), 0);
  // Client now describes Other. That state is set aside and Cur's is put back, because the next
  // request sends both positions: Cur's through Prefix and Other's as extra parameters.
  const TState OtherState = Client;
  Client = Saved;
  ASSERT_EQ(Positioning(*C, REQUEST_SETTOCURSOR,
                        Plus(Prefix(Cur), {U32(Other), OtherState.Bookmark, U8(OtherState.Bof),
                                           U8(OtherState.Eof)})),
            0);
  // Local is still on ByName while LocalOther never left the primary key, so the move carries a
  // position from one index order into another.
  LocalOther->SetToRecordNumber(3);
  Local->SetToCursor(*LocalOther);
  ExpectLikeLocal("to cursor");
}

// The position a client sends is taken over once: again only after a re-arm, or after a failed
// request that may have left the server cursor elsewhere.
TEST_F(CursorRequestsTest, ClientPositionIsTakenOverOncePerArm) {
  MakeLoans({"A", "B", "C", "D", "E"});
  TDataCursor* C = TDataCursor::Create(LocalFolder);
  C->SetTableName("Loans");
  C->Open();
  C->SetToRecordNumber(4);
  TBytes Fourth(C->GetBookmarkSize());
  C->GetBookmark(Fourth.data());
  // Moves away from the record whose bookmark was just taken, so that the jump back to 4 below can
  // only come from the synchronisation.
  C->SetToRecordNumber(2);

  // Cursor at 2, bookmark of 4: the first call moves it and sets PositionSynchronised. While that
  // flag is set, the same call leaves the cursor alone, as the step to record 1 shows.
  C->SyncClientPosition(Fourth.data(), false, false);
  EXPECT_EQ(C->GetRecordNumber(), 4u);
  EXPECT_TRUE(C->PositionSynchronised);
  C->SetToRecordNumber(1);
  C->SyncClientPosition(Fourth.data(), false, false);
  EXPECT_EQ(C->GetRecordNumber(), 1u);  // armed once: a later request moves nothing
  C->RearmPositionSync();
  C->SyncClientPosition(Fourth.data(), false, false);
  EXPECT_EQ(C->GetRecordNumber(), 4u);
  TDataCursor::Destroy(C);

  // Through the server: a request that fails re-arms its cursor.
  Start();
  // This local Client hides the fixture's member of the same name. Positioning and Prefix go on
  // using the member.
  auto Client = LoggedInClient();
  const uint32_t Db = OpenDb(*Client);
  const uint32_t Cur = OpenLoans(*Client, Db);
  // No state has been read yet, so Prefix sends an empty bookmark with both flags false. The
  // request is accepted all the same and marks the position as synchronised.
  ASSERT_EQ(Positioning(*Client, REQUEST_REFRESH, Prefix(Cur)), 0);
  EXPECT_TRUE(ServerCursor(Cur).PositionSynchronised);
  // Any error code will do here; what counts is that the flag checked on the next line has gone
  // back to false.
  EXPECT_NE(Client->Exchange(REQUEST_SETINDEXNAME, Plus(Prefix(Cur), {Text("NoSuchIndex")})), 0);
  EXPECT_FALSE(ServerCursor(Cur).PositionSynchronised);
}

// The Part's edge cases of the positioning requests, one row each.
TEST_F(CursorRequestsTest, RepliesCarryExactlyTheirParameters) {
  MakeLoans({"Kato", "Abe", "Mori"});
  {
    TDataCursor* Creator = TDataCursor::Create(LocalFolder);
    Creator->SetTableName("Empty");
    Creator->Exclusive = true;
    TTableDefinition T = cursortest::AppTable({Def("ID", dtInteger, 0, true)}, {1});
    Creator->CreateTable(T);
    TDataCursor::Destroy(Creator);
  }
  Start();
  auto C = LoggedInClient();
  const uint32_t Db = OpenDb(*C);
  const uint32_t Cur = OpenLoans(*C, Db);

  // An empty table: BOF at the beginning.
  ASSERT_EQ(C->Exchange(REQUEST_CREATECURSOR, {U32(Db)}), 0);
  const uint32_t Empty = C->Frame().ReadU32();
  ASSERT_EQ(C->Exchange(REQUEST_OPENCURSOR, {U32(Empty), Text("Empty"), U8(0), U8(0)}), 0);
  ASSERT_EQ(Positioning(*C, REQUEST_SETTOBEGIN, {U32(Empty)}), 0);
  EXPECT_TRUE(Client.Bof);
  EXPECT_EQ(ParamsLeft(C->Frame()), 0u);

  // The last state came from the empty table's cursor. Client has to describe Cur again before the
  // table below builds its prefixes.
  ASSERT_EQ(Positioning(*C, REQUEST_SETTOBEGIN, {U32(Cur)}), 0);
  const uint32_t RecordSize = ServerCursor(Cur).GetRecordSize();
  TBytes Key(ServerCursor(Cur).ActiveKeyLength, 0);
  {
    // Local has kept its primary key active, so BuildKey makes an ID key here, which is also the
    // index Cur stands on.
    int32_t Id = 2;
    TRow R = NewRow(*Local);
    Put<int32_t>(*Local, R, "ID", Id);
    Local->BuildKey(R.data(), Key.data());
  }
  struct Case {
    const char* Name;
    uint16_t Code;
    std::vector<TBytes> Params;
    size_t Expected;  // parameters in the reply
  };
  // The parameters are built once, so each prefixed row sends the position that SETTOBEGIN
  // returned. Row order matters: the unlocks need the locks before them, and the range comes last
  // because the checks after the loop rely on it still being set.
  const std::vector<Case> Cases = {
      // found and the state's ten values; the record only when wanted
      {"find, no record", REQUEST_FIND, Plus(Prefix(Cur), {Key, U32(0), U8(0), U16(0), U8(0)}), 11},
      {"find, record", REQUEST_FIND, Plus(Prefix(Cur), {Key, U32(0), U8(0), U16(0), U8(1)}), 12},
      {"lock table", REQUEST_LOCKTABLE, {U32(Cur)}, 10},
      {"unlock table", REQUEST_UNLOCKTABLE, {U32(Cur)}, 0},
      {"lock semaphore", REQUEST_LOCKSEMAPHORE, {U32(Cur), U32(5)}, 1},
      {"unlock semaphore", REQUEST_UNLOCKSEMAPHORE, {U32(Cur), U32(5)}, 1},
      {"flush", REQUEST_FLUSHBUFFERS, {U32(Cur), U8(1), U8(0), U8(1), U8(1), U8(1)}, 0},
      {"flush OS", REQUEST_FLUSHOSBUFFERS, {U32(Cur)}, 0},
      {"table size", REQUEST_TABLESIZE, {U32(Cur)}, 1},
      {"set range 0/0", REQUEST_SETRANGE, Plus(Prefix(Cur), {Key, U32(0), Key, U32(0)}), 10},
  };
  for (const Case& K : Cases) {
    ASSERT_EQ(C->Exchange(K.Code, K.Params), 0) << K.Name;
    EXPECT_EQ(ParamsLeft(C->Frame()), K.Expected) << K.Name;
  }
  // The record of a find is the cursor's record size, and a range over all key fields of a
  // unique key holds its one record.
  ASSERT_EQ(C->Exchange(REQUEST_FIND, Plus(Prefix(Cur), {Key, U32(0), U8(0), U16(0), U8(1)})), 0);
  EXPECT_TRUE(C->Frame().ReadBool());
  Client = ReadState(C->Frame());
  // Three records are stored, so a count of 1 shows that the range on ID 2 set by the last row is
  // still in force.
  EXPECT_EQ(Client.RecordCount, 1u);
  EXPECT_EQ(C->Frame().ReadBytes().size(), RecordSize);
  ASSERT_EQ(C->Exchange(REQUEST_TABLESIZE, {U32(Cur)}), 0);
  uint64_t Size = 0;
  // The size is a 64-bit value, so it is read as a raw parameter of 8 bytes.
  C->Frame().ReadParam(&Size, 8);
  EXPECT_EQ(Size, ServerCursor(Cur).GetTableSize());
  EXPECT_GT(Size, 0u);

  // Refusals: a freed cursor, another session's cursor as the second handle, and buffers
  // longer than a key may be.
  auto B = LoggedInClient("hostB", 2);
  // The handle is live and valid for its own session; it is refused because the request comes from
  // the other one.
  const uint32_t Foreign = OpenLoans(*B, OpenDb(*B));
  // One byte over the limit. The same buffer serves as a search key and as a bookmark, as both are
  // held to that length.
  TBytes TooLong(MaxRequestKeyLength + 1, 0);
  EXPECT_EQ(C->Exchange(REQUEST_SETTOCURSOR,
                        Plus(Prefix(Cur), {U32(Foreign), Client.Bookmark, U8(0), U8(0)})),
            PELDAN_REMOTEINVREQUEST);
  EXPECT_EQ(C->Exchange(REQUEST_FIND, Plus(Prefix(Cur), {TooLong, U32(0), U8(0), U16(0), U8(0)})),
            PELDAN_REMOTEINVREQUEST);
  EXPECT_EQ(C->Exchange(REQUEST_SETTOBOOKMARK, {U32(Cur), TooLong, U8(0), U8(0)}),
            PELDAN_REMOTEINVREQUEST);
  // 129 field numbers would need 258 bytes, while the block holds 256, so the count is one more
  // than the request can carry.
  EXPECT_EQ(
      C->Exchange(REQUEST_LOCATE, Plus(Prefix(Cur), {U16(129), TBytes(256, 0),
                                                     TBytes(RecordSize, 0), U8(0), U16(0), U8(0)})),
      PELDAN_REMOTEINVREQUEST);
  // After this the handle is dead, so these checks have to stay at the end of the test.
  EXPECT_EQ(C->Exchange(REQUEST_FREECURSOR, {U32(Cur)}), 0);
  EXPECT_EQ(C->Exchange(REQUEST_CLOSECURSOR, {U32(Cur)}), PELDAN_REMOTEINVREQUEST);
  EXPECT_EQ(C->Exchange(REQUEST_SETTOBEGIN, {U32(Cur)}), PELDAN_REMOTEINVREQUEST);
}

// Filters -----------------------------------------------------------------------------------

// "ID > 2" compiled by a local cursor as a client would send it, and the level it got there.
struct TCompiled {
  TBytes Tree;
  uint8_t Level = 0;
};

TCompiled CompileFilter(TDataCursor& Local, const std::string& Text, bool OldKinds = false) {
  // The local cursor does the parsing, so the tree is one the engine itself produced. The filter
  // exists only for this call: what is needed is taken from it before DropFilter, and Local's own
  // filters stay as they were.
  TFilter* F = Local.AddFilter(Text, nullptr, nullptr, nullptr, false, false, true, false, false);
  TCompiled C;
  C.Level = F->OptimizeLevel;
  std::unique_ptr<TExpToken> Copy = CloneExpression(F->Expression);
  // The kinds are rewritten in the clone, so the expression the filter still owns is not touched.
  if (OldKinds) EncodeExpressionKinds(Copy.get());
  WriteExpressionTree(Copy.get(), C.Tree);
  Local.DropFilter(F);
  return C;
}

// A chain of Depth NOT nodes over the column ID, laid out by hand.
TBytes NotChain(uint32_t Depth) {
  TExpToken Leaf;
  Leaf.Category = ecColumn;
  Leaf.Name = Leaf.Text = "ID";
  TExpToken Not;
  Not.Category = ecUnary;
  Not.Code = opNot;
  const uint32_t Size = Not.SerializedSize();
  TBytes Bytes;
  // Nodes lie one after another at multiples of Size, and the column comes last. With Depth 3 the
  // NOT nodes sit at 0, Size and 2 * Size, pointing to Size, 2 * Size and 3 * Size, where the
  // column is.
  Leaf.WriteNode(Bytes, Depth * Size);
  // Counts down from Depth - 1 to 0. The test comes before the decrement, so the unsigned index
  // ends the loop at 0. Building by loop also means that 10,000 levels need no recursion on this
  // side.
  for (uint32_t I = Depth; I-- > 0;) {
    Not.LeftOffset = (I + 1) * Size;
    Not.WriteNode(Bytes, I * Size);
  }
  return Bytes;
}

std::vector<TBytes> ExprFilter(uint32_t Cur, const TBytes& Tree, bool ExtraByte = false) {
  // The length of the tree is sent beside the tree itself, and the server refuses the request when
  // the two differ.
  std::vector<TBytes> P = {U32(Cur), U32(uint32_t(Tree.size())), Tree, U8(1), U8(0)};
  // The additional byte goes in front of the last flag and not at the end, so it shifts that flag
  // by one parameter.
  if (ExtraByte) P.push_back(U8(0));
  P.push_back(U8(1));
  return P;
}

TEST_F(CursorRequestsTest, ExpressionFiltersAcrossClientVersions) {
  MakeLoans({"A", "B", "C", "D", "E", "F"});
  Start();
  const TCompiled Compiled = CompileFilter(*Local, "ID > 2");
  TFilter* LocalFilter =
      Local->AddFilter("ID > 2", nullptr, nullptr, nullptr, false, false, true, false, false);
  Local->ActivateFilter(LocalFilter);
  // IDs 3 to 6 pass, which makes 4 of the 6 records.
  const uint32_t Visible = Local->GetRecordCount();
  ASSERT_EQ(Visible, 4u);

  struct Case {
    int64_t Version;
    bool ExtraByte;
    bool Time;  // the activation reply carries the time
  };
  // Two layouts change with the version. 43000 sends no extra byte while the other three do, and
  // 40500 alone gets no time in the activation reply.
  for (const Case& K : std::vector<Case>{
           {43000, false, true}, {41000, true, true}, {40600, true, true}, {40500, true, false}}) {
    SCOPED_TRACE(K.Version);
    auto C = NewClient();
    ASSERT_EQ(C->ConnectParams(false, K.Version, "host" + std::to_string(K.Version), 3), 0);
    ASSERT_EQ(C->Login("alice", "secret"), 0);
    const uint32_t Cur = OpenLoans(*C, OpenDb(*C));
    ASSERT_EQ(Positioning(*C, REQUEST_SETTOBEGIN, {U32(Cur)}), 0);
    // Of the versions listed only 40500 sends the tree with the old kinds; the others share the
    // one compiled before the loop.
    const TCompiled Tree = K.Version <= 40500 ? CompileFilter(*Local, "ID > 2", true) : Compiled;
    ASSERT_EQ(C->Exchange(REQUEST_ADDEXPRFILTER, ExprFilter(Cur, Tree.Tree, K.ExtraByte)), 0);
    const uint32_t Handle = C->Frame().ReadU32();
    EXPECT_EQ(C->Frame().ReadU8(), LocalFilter->OptimizeLevel);
    EXPECT_EQ(ParamsLeft(C->Frame()), 0u);
    ASSERT_EQ(C->Exchange(REQUEST_ACTIVATEFILTER, Plus(Prefix(Cur), {U32(Handle)})), 0);
    // The time stands ahead of the state. Reading it when it is absent, or leaving it when it is
    // there, would shift all ten state values by one.
    if (K.Time) EXPECT_GE(C->Frame().ReadDouble(), 0.0);
    Client = ReadState(C->Frame());
    EXPECT_EQ(ParamsLeft(C->Frame()), 0u);
    EXPECT_EQ(Client.RecordCount, Visible);
    ASSERT_EQ(Positioning(*C, REQUEST_DEACTIVATEFILTER, Plus(Prefix(Cur), {U32(Handle)})), 0);
    EXPECT_EQ(Client.RecordCount, 6u);
    ASSERT_EQ(Positioning(*C, REQUEST_DROPFILTER, Plus(Prefix(Cur), {U32(Handle)})), 0);
    EXPECT_TRUE(ServerCursor(Cur).Filters.empty());
    // A handle the cursor does not know is the cursor's error.
    EXPECT_EQ(C->Exchange(REQUEST_DROPFILTER, Plus(Prefix(Cur), {U32(Handle)})),
              PELDAN_NOSUCHFILTER);
  }
}

TEST_F(CursorRequestsTest, FilterLimitsAndMalformedTrees) {
  MakeLoans({"A", "B"});
  Start();
  auto C = LoggedInClient();
  const uint32_t Cur = OpenLoans(*C, OpenDb(*C));
  const TCompiled Compiled = CompileFilter(*Local, "ID > 1");
  TExpToken Unknown;
  // A category the server does not know. The node is otherwise left at its defaults, so the kind
  // is the reason for the refusal.
  Unknown.Category = 13;
  TBytes UnknownTree;
  Unknown.WriteNode(UnknownTree, 0);
  const TBytes Plain = Text("ID > 1");

  struct Case {
    const char* Name;
    std::vector<TBytes> Params;
    int Expected;
  };
  const std::vector<Case> Cases = {
      {"10,000 levels", ExprFilter(Cur, NotChain(10000)), PELDAN_REMOTEINVREQUEST},
      {"unknown kind", ExprFilter(Cur, UnknownTree), PELDAN_REMOTEINVREQUEST},
      {"text, not a tree", ExprFilter(Cur, Plain), PELDAN_REMOTEINVREQUEST},
      {"length unlike the bytes",
       {U32(Cur), U32(99), Compiled.Tree, U8(1), U8(0), U8(1)},
       PELDAN_REMOTEINVREQUEST},
      {"no tree", ExprFilter(Cur, {}), PELDAN_INVALIDFILTER},
      // The same chain three levels deep is a condition (NOT NOT NOT ID = TRUE).
      {"3 levels", ExprFilter(Cur, NotChain(3)), 0},
  };
  for (const Case& K : Cases)
    EXPECT_EQ(C->Exchange(REQUEST_ADDEXPRFILTER, K.Params), K.Expected) << K.Name;
  // Five of the six cases are refused and must leave nothing behind; only the chain of three
  // levels was added.
  EXPECT_EQ(ServerCursor(Cur).Filters.size(), 1u);

  // Starts at 1 because one filter is there already, so 63 more bring the cursor to 64. The next
  // one is refused, and so is a callback filter, which shows that both sorts count towards the
  // same limit.
  for (int I = 1; I < 64; ++I)
    ASSERT_EQ(C->Exchange(REQUEST_ADDEXPRFILTER, ExprFilter(Cur, Compiled.Tree)), 0) << I;
  EXPECT_EQ(C->Exchange(REQUEST_ADDEXPRFILTER, ExprFilter(Cur, Compiled.Tree)),
            PELDAN_INTERNALLIMIT);
  EXPECT_EQ(C->Exchange(REQUEST_ADDCALLBACKFILTER, {U32(Cur), U8(0), U8(1)}), PELDAN_INTERNALLIMIT);
  // Handle 0 names every filter.
  ASSERT_EQ(Positioning(*C, REQUEST_SETTOBEGIN, {U32(Cur)}), 0);
  ASSERT_EQ(C->Exchange(REQUEST_ACTIVATEFILTER, Plus(Prefix(Cur), {U32(0)})), 0);
  C->Frame().ReadDouble();
  Client = ReadState(C->Frame());
  // Active filters all have to pass. ID 1 already fails "ID > 1", so with ID 2 failing the chain
  // no record is left.
  EXPECT_EQ(Client.RecordCount, 0u);  // ID 2 passes "ID > 1" but not NOT NOT NOT ID
  ASSERT_EQ(Positioning(*C, REQUEST_DROPFILTER, Plus(Prefix(Cur), {U32(0)})), 0);
  EXPECT_TRUE(ServerCursor(Cur).Filters.empty());
}

// A callback filter asks the client about each record and keeps the rows an equivalent
// expression filter keeps.
TEST_F(CursorRequestsTest, CallbackFilterAsksTheClient) {
  MakeLoans({"A", "B", "C", "D", "E", "F"});
  Start();
  TFilter* LocalFilter =
      Local->AddFilter("ID > 2", nullptr, nullptr, nullptr, false, false, true, false, false);
  Local->ActivateFilter(LocalFilter);
  auto C = LoggedInClient();
  const uint32_t Cur = OpenLoans(*C, OpenDb(*C));
  ASSERT_EQ(Positioning(*C, REQUEST_SETTOBEGIN, {U32(Cur)}), 0);
  ASSERT_EQ(C->Exchange(REQUEST_ADDCALLBACKFILTER, {U32(Cur), U8(0), U8(1)}), 0);
  const uint32_t Handle = C->Frame().ReadU32();
  EXPECT_EQ(ParamsLeft(C->Frame()), 0u);

  // Every record the server asks about is judged as "ID > 2" would judge it.
  int Asked = 0;
  // While a callback filter is active, a request can be answered by any number of questions before
  // its own reply arrives. This stands in for the client's plain Exchange and answers each
  // question until another result code comes. It returns -1 when sending fails.
  auto Exchange = [&](uint16_t Code, const std::vector<TBytes>& Params) {
    if (!C->Send(Code, Params)) return -1;
    int Result = C->ReceiveReply();
    while (Result == PELDAN_REMOTECALLBACK) {
      TFrameBuffer& F = C->Frame();
      EXPECT_EQ(F.ReadU16(), 1);
      // The question is read out in full before the answer is sent, since the next reply brings a
      // new frame.
      const TBytes Record = F.ReadBytes();
      const uint32_t RecordNo = F.ReadU32();
      EXPECT_EQ(Record.size(), Local->GetRecordSize());
      const int32_t Id = cursortest::Get<int32_t>(*Local, Record.data(), "ID");
      // The rows were appended in ID order from 1, so ID and record number are equal in this
      // table.
      EXPECT_EQ(uint32_t(Id), RecordNo);
      ++Asked;
      if (!C->Send(REQUEST_CALLBACKRESPONSE, {U8(Id > 2)})) return -1;
      Result = C->ReceiveReply();
    }
    return Result;
  };
  ASSERT_EQ(Exchange(REQUEST_ACTIVATEFILTER, Plus(Prefix(Cur), {U32(Handle)})), 0);
  // Only a lower bound: each of the six records has to be asked about once, and the server is free
  // to ask again.
  EXPECT_GE(Asked, 6);
  C->Frame().ReadDouble();
  Client = ReadState(C->Frame());
  EXPECT_EQ(Client.RecordCount, Local->GetRecordCount());
  Local->SetToBegin();
  // Goes through the lambda and not through Positioning, because with the filter active this move
  // may raise questions too.
  ASSERT_EQ(Exchange(REQUEST_SETTOBEGIN, {U32(Cur)}), 0);
  Client = ReadState(C->Frame());
  ExpectLikeLocal("begin");
  // Takes Local off its first record, so that the move to record 1 below has something to undo.
  Local->GetNextRecord(nullptr);
  ASSERT_EQ(Exchange(REQUEST_SETTORECNO, {U32(Cur), U32(1)}), 0);
  Client = ReadState(C->Frame());
  Local->SetToRecordNumber(1);
  ExpectLikeLocal("callback filter");
}

// A client that leaves the server's questions unanswered has every record left out.
TEST_F(CursorRequestsTest, UnansweredCallbackFilterExcludesTheRecord) {
  MakeLoans({"A", "B"});
  // Set before the server starts. It keeps the wait for each unanswered question short, so the
  // test does not have to sit through a normal timeout.
  Options.ConnectionTimeoutMs = 300;
  Start();
  auto C = LoggedInClient();
  const uint32_t Cur = OpenLoans(*C, OpenDb(*C));
  ASSERT_EQ(Positioning(*C, REQUEST_SETTOBEGIN, {U32(Cur)}), 0);
  ASSERT_EQ(C->Exchange(REQUEST_ADDCALLBACKFILTER, {U32(Cur), U8(0), U8(1)}), 0);
  const uint32_t Handle = C->Frame().ReadU32();
  ASSERT_TRUE(C->Send(REQUEST_ACTIVATEFILTER, Plus(Prefix(Cur), {U32(Handle)})));
  int Code = C->ReceiveReply();
  int Asked = 0;
  // Reads question after question and sends nothing back. The limit of 10 ends the loop if the
  // server never stops asking, and the check after it then fails on the code.
  for (; Code == PELDAN_REMOTECALLBACK && Asked < 10; ++Asked) Code = C->ReceiveReply();
  ASSERT_EQ(Code, 0);
  EXPECT_GE(Asked, 1);
  C->Frame().ReadDouble();
  Client = ReadState(C->Frame());
  EXPECT_EQ(Client.RecordCount, 0u);
}

// BLOBs ---------------------------------------------------------------------------------------

class BlobRequestsTest : public CursorRequestsTest {
 protected:
  // The record of ID Id as the server reads it.
  TBytes RecordOf(TTestClient& C, uint32_t Cur, int32_t Id) {
    TRow R = NewRow(*Local);
    Put<int32_t>(*Local, R, "ID", Id);
    TBytes Key(Local->ActiveKeyLength);
    Local->BuildKey(R.data(), Key.data());
    // Searches by ID, so both the server cursor and Local must be on the primary key. The find
    // also moves the server cursor, and Client is updated to match.
    EXPECT_EQ(C.Exchange(REQUEST_FIND, Plus(Prefix(Cur), {Key, U32(0), U8(0), U16(0), U8(1)})), 0);
    EXPECT_TRUE(C.Frame().ReadBool());
    Client = ReadState(C.Frame());
    return C.Frame().ReadBytes();
  }
  // OPENBLOB: the record with its slot, and the data.
  std::pair<TBytes, TBytes> Open(TTestClient& C, uint32_t Cur, const TBytes& Record,
                                 uint8_t Mode = TDataCursor::BlobReadMode) {
    EXPECT_EQ(C.Exchange(REQUEST_OPENBLOB, {U32(Cur), U16(3), Record, U8(Mode), U8(0), U8(0)}), 0);
    // The record comes back with the slot of the opened BLOB written into it. Later BLOB requests
    // must send this copy, as the record passed in does not name the open BLOB.
    TBytes Back = C.Frame().ReadBytes();
    const uint32_t Length = C.Frame().ReadU32();
    TBytes Data = C.Frame().ReadBytes();
    EXPECT_EQ(Data.size(), Length);
    return {Back, Data};
  }
  int32_t Slot(const TBytes& Record) {
    int32_t V = 0;
    // The slot is a 32-bit value one byte past the start of the MEMO field. It is copied with
    // memcpy because nothing in a record buffer guarantees alignment.
    std::memcpy(&V, Record.data() + Local->GetFieldDefinition(3)->Offset + 1, 4);
    return V;
  }
  // Works on a copy, so the record with the real slot stays usable after the refused requests.
  TBytes WithSlot(TBytes Record, int32_t Value) {
    std::memcpy(Record.data() + Local->GetFieldDefinition(3)->Offset + 1, &Value, 4);
    return Record;
  }
};

TEST_F(BlobRequestsTest, ReadsWritesAndSlots) {
  MakeLoans({"A", "B", "C"}, {50, 0, 300});
  Start();
  auto C = LoggedInClient();
  const uint32_t Db = OpenDb(*C);
  const uint32_t Cur = OpenLoans(*C, Db);
  const uint32_t Second = OpenLoans(*C, Db);
  ASSERT_EQ(Positioning(*C, REQUEST_SETTOBEGIN, {U32(Cur)}), 0);
  const TBytes First = RecordOf(*C, Cur, 1);

  // Another cursor's open BLOB is no BLOB of this cursor.
  const auto [OnSecond, SecondData] = Open(*C, Second, First);
  // Slots of open BLOBs are negative, and the first on a cursor is -1. Cur has nothing open yet,
  // so the same record is refused there.
  EXPECT_EQ(Slot(OnSecond), -1);
  EXPECT_EQ(C->Exchange(REQUEST_GETBLOBSIZE, {U32(Cur), U16(3), OnSecond, U8(0)}),
            PELDAN_REMOTEINVREQUEST);

  const auto [Opened, Data] = Open(*C, Cur, First);
  EXPECT_EQ(Data, Blob(50, 0));
  struct Case {
    uint32_t Offset, Length, Count;
  };
  // Reads are clipped to the 50 bytes stored: 100 from offset 10 gives 50 - 10 = 40, while
  // starting at or past the end gives 0 and no error. A length of 0xFFFFFFFF must not wrap when
  // added to an offset; it simply gives the whole BLOB.
  for (const Case& K :
       std::vector<Case>{{50, 10, 0}, {10, 100, 40}, {0, 0, 0}, {60, 5, 0}, {0, 0xFFFFFFFFu, 50}}) {
    ASSERT_EQ(C->Exchange(REQUEST_GETBLOB,
                          {U32(Cur), U16(3), Opened, U32(K.Offset), U32(K.Length), U8(0)}),
              0);
    EXPECT_EQ(C->Frame().ReadU32(), K.Count) << K.Offset << "+" << K.Length;
    const TBytes Got = C->Frame().ReadBytes();
    ASSERT_EQ(Got.size(), K.Count);
    const TBytes Whole = Blob(50, 0);
    // For offset 60 the start is held at 50, the end of Whole, since an iterator beyond the end is
    // not allowed even when nothing is compared.
    EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Whole.begin() + std::min(K.Offset, 50u)));
  }
  ASSERT_EQ(C->Exchange(REQUEST_GETBLOBSIZE, {U32(Cur), U16(3), Opened, U8(0)}), 0);
  EXPECT_EQ(C->Frame().ReadU32(), 50u);

  // Slots that are not this cursor's open BLOBs, and a field that is no BLOB.
  for (const int32_t Value : {-5, -128, -129, 7, 0}) {
    EXPECT_EQ(C->Exchange(REQUEST_GETBLOB,
                          {U32(Cur), U16(3), WithSlot(Opened, Value), U32(0), U32(10), U8(0)}),
              PELDAN_REMOTEINVREQUEST)
        << Value;
  }
  EXPECT_EQ(C->Exchange(REQUEST_GETBLOBSIZE, {U32(Cur), U16(1), Opened, U8(0)}), PELDAN_NOTABLOB);
  // Three bytes are less than a record, and this is reported with a code of its own, unlike a bad
  // slot.
  EXPECT_EQ(C->Exchange(REQUEST_GETBLOBSIZE, {U32(Cur), U16(3), TBytes(3, 0), U8(0)}),
            PELDAN_UNCOMPRESS);
  EXPECT_EQ(
      C->Exchange(REQUEST_OPENBLOB, {U32(Cur), U16(3), WithSlot(First, -9), U8(1), U8(0), U8(0)}),
      PELDAN_REMOTEINVREQUEST);

  // A NULL BLOB opens empty; written, cut and measured through its slot.
  const TBytes SecondRecord = RecordOf(*C, Cur, 2);
  const auto [Empty, None] = Open(*C, Cur, SecondRecord, TDataCursor::BlobWriteMode);
  EXPECT_TRUE(None.empty());
  // Both BLOBs are open on Cur at the same time, so each needs its own slot; the frees below
  // depend on telling them apart.
  EXPECT_NE(Slot(Empty), Slot(Opened));
  ASSERT_EQ(
      C->Exchange(REQUEST_PUTBLOB, {U32(Cur), U16(3), Empty, U32(0), U32(5), Text("hello"), U8(0)}),
      0);
  const TBytes Written = C->Frame().ReadBytes();
  EXPECT_EQ(Slot(Written), Slot(Empty));
  // Announces 6 bytes but carries 5. It is refused, and the five bytes written before stay as they
  // are.
  EXPECT_EQ(
      C->Exchange(REQUEST_PUTBLOB, {U32(Cur), U16(3), Empty, U32(0), U32(6), Text("hello"), U8(0)}),
      PELDAN_REMOTEINVREQUEST);
  // Cuts "hello" to 2 bytes. The read after it asks for 9 and gets only "he".
  ASSERT_EQ(C->Exchange(REQUEST_TRUNCATEBLOB, {U32(Cur), U16(3), Written, U32(2), U8(0)}), 0);
  EXPECT_EQ(C->Frame().ReadBytes().size(), Written.size());
  ASSERT_EQ(C->Exchange(REQUEST_GETBLOB, {U32(Cur), U16(3), Written, U32(0), U32(9), U8(0)}), 0);
  EXPECT_EQ(C->Frame().ReadU32(), 2u);
  EXPECT_EQ(C->Frame().ReadBytes(), Text("he"));

  // FREEBLOB with its two flags (table fields, discard) closes the slot; FREEALLBLOBS the rest.
  ASSERT_EQ(C->Exchange(REQUEST_FREEBLOB, {U32(Cur), U16(3), Written, U8(0), U8(1)}), 0);
  EXPECT_EQ(C->Exchange(REQUEST_GETBLOBSIZE, {U32(Cur), U16(3), Written, U8(0)}),
            PELDAN_REMOTEINVREQUEST);
  // Freeing one slot has to leave the other open, so the first BLOB can still be measured.
  EXPECT_EQ(C->Exchange(REQUEST_GETBLOBSIZE, {U32(Cur), U16(3), Opened, U8(0)}), 0);
  ASSERT_EQ(C->Exchange(REQUEST_FREEALLBLOBS, {U32(Cur), U8(1)}), 0);
  EXPECT_EQ(C->Exchange(REQUEST_GETBLOBSIZE, {U32(Cur), U16(3), Opened, U8(0)}),
            PELDAN_REMOTEINVREQUEST);
  // A single flag frees and keeps the changes; the other cursor's BLOB stayed open throughout.
  ASSERT_EQ(C->Exchange(REQUEST_FREEBLOB, {U32(Second), U16(3), OnSecond, U8(1)}), 0);
  // A freed slot may stay in the list as a null entry, so an empty list and a list of nulls both
  // mean that nothing is open.
  EXPECT_TRUE(ServerCursor(Second).OpenBlobs.empty() ||
              std::all_of(ServerCursor(Second).OpenBlobs.begin(),
                          ServerCursor(Second).OpenBlobs.end(),
                          [](const auto& B) { return B == nullptr; }));
}

// A BLOB larger than a reply frame comes back byte-equal through GETBLOB, a frame at a time.
TEST_F(BlobRequestsTest, LargeBlobReadsBackInClippedPieces) {
  constexpr size_t Size = 20u * 1024 * 1024;
  MakeLoans({"A"}, {Size});
  // Has to be set before Start, as the server works with this limit from then on. At 8 MiB a
  // frame, the 20 MiB BLOB cannot come back in one GETBLOB reply.
  Settings.MaxFrameSize = 8u * 1024 * 1024;
  Start();
  auto C = LoggedInClient();
  const uint32_t Cur = OpenLoans(*C, OpenDb(*C));
  ASSERT_EQ(Positioning(*C, REQUEST_SETTOBEGIN, {U32(Cur)}), 0);
  const TBytes First = RecordOf(*C, Cur, 1);
  const auto [Opened, Data] = Open(*C, Cur, First);
  const TBytes Expected = Blob(Size, 0);
  // OPENBLOB returns the data whole even at this size; the limit is only checked on the GETBLOB
  // replies below.
  EXPECT_TRUE(Data == Expected);

  TBytes Back;
  int Pieces = 0;
  for (;;) {
    // The offset is what has arrived so far and the length asks for all the rest, so the server
    // alone decides how large a piece is.
    ASSERT_EQ(C->Exchange(REQUEST_GETBLOB, {U32(Cur), U16(3), Opened, U32(uint32_t(Back.size())),
                                            U32(0xFFFFFFFFu), U8(0)}),
              0);
    const uint32_t Count = C->Frame().ReadU32();
    const TBytes Piece = C->Frame().ReadBytes();
    ASSERT_EQ(Piece.size(), Count);
    ASSERT_LE(C->Frame().FrameLength(), Settings.MaxFrameSize);
    // Once all bytes are there the offset equals the size, and the read gives 0 bytes without an
    // error. That empty reply ends the loop and is not counted as a piece.
    if (Count == 0) break;
    Back.insert(Back.end(), Piece.begin(), Piece.end());
    ++Pieces;
  }
  // Two pieces of nearly 8 MiB leave a little over 4 MiB for the third.
  EXPECT_EQ(Pieces, 3);
  EXPECT_TRUE(Back == Expected);
}

// Locks ---------------------------------------------------------------------------------------

// A client process holding a table lock and a semaphore keeps both from others, also once it
// is killed, until its dead session is swept away.
TEST_F(CursorRequestsTest, LocksAndSemaphoresHeldByAKilledClientGoWithTheSweep) {
  MakeLoans({"A", "B"});
  Start();
  // An hour keeps the session of the killed client from expiring until the test shortens the time
  // itself.
  ModifySettings([](TConfigSettings& S, auto&, auto&) { S.DeadSessionExpiry = 3600; });
  TDataEngine& E = Engine();
  const uint16_t Saved[] = {E.TableReadLockRetryCount, E.TableWriteLockRetryCount};
  // Limits how long the server keeps retrying before it reports a lock as refused. The values
  // belong to the engine, so TRestore puts them back even when an ASSERT ends the test early.
  E.TableReadLockRetryCount = E.TableWriteLockRetryCount = 20;
  struct TRestore {
    TDataEngine& E;
    const uint16_t* S;
    ~TRestore() {
      E.TableReadLockRetryCount = S[0];
      E.TableWriteLockRetryCount = S[1];
    }
  } Restore{E, Saved};

  auto Holder = NewClient();
  int Ready[2];
  ASSERT_EQ(::pipe(Ready), 0);
  // Only the child connects and logs in, so the connection belongs to it and breaks when it is
  // killed. The server stays in the parent and is reached over loopback.
  const pid_t Child = ::fork();
  if (Child == 0) {
    char Ok = 0;
    if (Holder->ConnectParams(false, 43000, "holder", 5) == 0 &&
        Holder->Login("alice", "secret") == 0) {
      const uint32_t Cur = OpenLoans(*Holder, OpenDb(*Holder));
      // Ok becomes 1 only when the table lock succeeded and the semaphore's reply says 1, which
      // means it was obtained.
      if (Holder->Exchange(REQUEST_LOCKTABLE, {U32(Cur)}) == 0 &&
          Holder->Exchange(REQUEST_LOCKSEMAPHORE, {U32(Cur), U32(7)}) == 0 &&
          Holder->Frame().ReadU8() == 1)
        Ok = 1;
    }
    (void)!::write(Ready[1], &Ok, 1);
    // The child must never run on into the rest of the test or into TearDown, so it waits here
    // until it is killed.
    for (;;) ::pause();
  }
  ::close(Ready[1]);
  char Ok = 0;
  // Blocks until the child has tried for its locks. The parent has closed its own write end by
  // then, so a child that dies early gives a read of 0 instead of a wait without end.
  ASSERT_EQ(::read(Ready[0], &Ok, 1), 1);
  ::close(Ready[0]);
  auto C = LoggedInClient();
  const uint32_t Cur = OpenLoans(*C, OpenDb(*C));
  const int WhileAlive = C->Exchange(REQUEST_LOCKTABLE, {U32(Cur)});
  ASSERT_EQ(C->Exchange(REQUEST_LOCKSEMAPHORE, {U32(Cur), U32(7)}), 0);
  const uint8_t SemaphoreWhileAlive = C->Frame().ReadU8();
  ::kill(Child, SIGKILL);
  ::waitpid(Child, nullptr, 0);
  // Judged only now that the child is killed and reaped, because an ASSERT failing earlier would
  // leave it waiting in pause.
  ASSERT_EQ(Ok, 1);
  Holder.reset();
  EXPECT_EQ(WhileAlive, PELDAN_LOCKED);
  // The two refusals look different: a taken table lock is an error code, while a taken semaphore
  // is a successful request whose value is 0.
  EXPECT_EQ(SemaphoreWhileAlive, 0);
  // The server notices the broken connection with some delay. Only when C is the one client left
  // connected does the sweep below meet a dead session.
  ASSERT_TRUE(WaitFor([&] { return Server->GetConnectedCount() == 1; }));

  // Dead but not yet expired: still held.
  Server->RemoveDeadSessions();
  // The session outlives its connection, and its locks live with the session, so a sweep before
  // the expiry frees nothing.
  EXPECT_EQ(C->Exchange(REQUEST_LOCKTABLE, {U32(Cur)}), PELDAN_LOCKED);
  ModifySettings([](TConfigSettings& S, auto&, auto&) { S.DeadSessionExpiry = 1; });
  // The session has to be dead for the new, short expiry before a sweep takes it, so the sweep is
  // repeated until C's own session is the only one left.
  ASSERT_TRUE(WaitFor(
      [&] {
        Server->RemoveDeadSessions();
        return Server->GetSessionCount() == 1;
      },
      5000));
  // The same request that was refused twice now succeeds, which shows that the locks went with the
  // session.
  EXPECT_EQ(C->Exchange(REQUEST_LOCKTABLE, {U32(Cur)}), 0);
  ASSERT_EQ(C->Exchange(REQUEST_LOCKSEMAPHORE, {U32(Cur), U32(7)}), 0);
  EXPECT_EQ(C->Frame().ReadU8(), 1);
  EXPECT_EQ(C->Exchange(REQUEST_UNLOCKTABLE, {U32(Cur)}), 0);
  ASSERT_EQ(C->Exchange(REQUEST_UNLOCKSEMAPHORE, {U32(Cur), U32(7)}), 0);
  EXPECT_EQ(C->Frame().ReadU8(), 1);
}

}  // namespace
}  // namespace peldan
