// Remote cursors against a real pldsrvr on 127.0.0.1, each checked against a local cursor on the
// same database folder: positioning, finds, ranges and index changes over a scripted walk,
// filters, BLOBs, locks held by a killed client, and client processes under load.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
#include "engine/server/ClientServer.h"
#include "engine/server/Configuration.h"
#include "engine/server/RemoteCursor.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/RequestCodes.h"
#include "engine/server/pldsrvr/tests/ProcessUtil.h"
#include "engine/server/pldsrvr/tests/ServerProcessFixture.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan {
namespace {

using namespace testing_pldsrvr;
using cursortest::Def;
using testing_files::TTempFolder;

// Builds a Loans table through an exclusive local cursor, starts a server process on the same
// folder, then drives remote cursors beside local ones and compares what both report. Each test
// calls MakeLoans first, then StartServer, and only then opens sessions. PlaceOf fills a TPlace
// from either kind of cursor, so one code path serves both ends. Expected values follow from the
// ID: NameOf gives the name, 100 times the ID the amount, BlobBytes the BLOB contents. One test
// speaks to the server frame by frame, and two fork client processes, which must end by _exit or a
// signal and not return into the test runner.
constexpr const char* Admin = "Tessera-9";
// Fields of Loans.
constexpr uint16_t FId = 1, FName = 2, FAmount = 3, FMemo = 4;

// Loans: ID (primary key), NAME (ten names over the records), AMOUNT and MEMO, with the indexes
// ByName (NAME, not unique) and ByNameAmount (NAME, AMOUNT, not unique).
TTableDefinition LoansTable() {
  // The order of the definitions sets the field numbers, so it has to stay in step with FId,
  // FName, FAmount and FMemo.
  TTableDefinition T =
      cursortest::AppTable({Def("ID", dtInteger, 0, true), Def("NAME", dtString, 10),
                            Def("AMOUNT", dtInteger), Def("MEMO", dtBlob)},
                           {FId});
  T.Indexes[1] = cursortest::Key({FName}, false, "ByName");
  T.Indexes[2] = cursortest::Key({FName, FAmount}, false, "ByNameAmount");
  // Counts the two indexes set here and not the primary key, so it must grow with each further
  // entry in Indexes.
  T.SecondaryIndexCount = 2;
  return T;
}

// The names cycle with a period of ten, because 7 and 10 share no factor: ID 1 gives N007, ID 2
// gives N004, ID 3 gives N001, and ID 13 gives N001 again. IDs that lie ten apart therefore share
// a name, and neighbours never do. The order by name thus differs from the order by ID, so a
// cursor on the wrong index shows up.
std::string NameOf(int32_t Id) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "N%03d", (Id * 7) % 10);
  return Text;
}

// A record buffer of C's table holding the values given (an empty name leaves NAME NULL).
std::vector<uint8_t> RecordOf(TDataCursor& C, int32_t Id, const std::string& Name, int32_t Amount) {
  // The zero fill matters: a field starts with a flag byte, and 0 there means NULL, so whatever is
  // not set below, the MEMO for one, reads as NULL. ID and AMOUNT are set even when they are 0,
  // which lets callers build search keys with placeholder values.
  std::vector<uint8_t> R(C.RecordSize, 0);
  C.SetField(FId, R.data(), false, false, &Id);
  if (!Name.empty()) C.SetField(FName, R.data(), false, false, Name.c_str());
  C.SetField(FAmount, R.data(), false, false, &Amount);
  return R;
}

// Gives -1 for a NULL ID, which no record has, since the tests number their records from 1. A
// buffer that received no record can thus be told from a real one.
int32_t IdOf(TDataCursor& C, const uint8_t* Record) {
  bool Null = false;
  int32_t V = 0;
  C.GetField(FId, Record, Null, &V);
  return Null ? -1 : V;
}

// Turns a throwing call into a value that can be compared: the engine's error code, or 0 when the
// call returns normally. Exceptions of other types pass through and fail the test.
uint16_t ErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EPELDANEngineError& Error) {
    return Error.ErrorCode;
  }
  return 0;
}

// Where a cursor stands, as both kinds report it.
struct TPlace {
  // The comparison below is the defaulted one, so a field added here takes part in each check of a
  // place without further work.
  uint32_t RecordNumber = 0;
  uint32_t RecordCount = 0;
  uint32_t Physical = 0;
  bool Bof = false;
  bool Eof = false;
  std::vector<uint8_t> Bookmark;
  bool operator==(const TPlace&) const = default;
};

// Asks the cursor through its ordinary methods, so for a remote cursor the result shows what a
// client program would see. The bookmark buffer is sized from the cursor first, because
// GetBookmark writes to a bare pointer.
TPlace PlaceOf(TDataCursor& C) {
  TPlace P;
  P.RecordNumber = C.GetRecordNumber();
  P.RecordCount = C.GetRecordCount();
  P.Physical = C.GetPhysicalRecordNumber();
  P.Bof = C.Bof;
  P.Eof = C.Eof;
  P.Bookmark.resize(C.GetBookmarkSize());
  C.GetBookmark(P.Bookmark.data());
  return P;
}

// Text for failure messages; the load test also compares it. The bookmark is left out, so two
// places that print alike can still be unequal as TPlace.
std::string Describe(const TPlace& P) {
  return "record " + std::to_string(P.RecordNumber) + " of " + std::to_string(P.RecordCount) +
         ", slot " + std::to_string(P.Physical) + (P.Bof ? ", BOF" : "") + (P.Eof ? ", EOF" : "");
}

class RemoteCursorEndToEndTest : public TServerProcessTest {
 protected:
  // Loans with Count records: ID i, NAME NameOf(i), AMOUNT 100 i; the record with ID BlobId
  // (if any) gets a MEMO of BlobSize bytes.
  void MakeLoans(int32_t Count, int32_t BlobId = 0, uint32_t BlobSize = 0) {
    // The cursor comes unopened, because Exclusive has to be set and the table created before
    // Open.
    TDataCursor* C = LocalCursor(false);
    C->Exclusive = true;
    TTableDefinition T = LoansTable();
    C->CreateTable(T);
    C->Open();
    for (int32_t I = 1; I <= Count; ++I) {
      std::vector<uint8_t> R = RecordOf(*C, I, NameOf(I), 100 * I);
      if (I == BlobId) {
        C->OpenBlob(FMemo, R.data(), TDataCursor::BlobWriteMode, false, true);
        C->PutBlob(FMemo, R.data(), false, 0, BlobSize, BlobBytes(BlobSize).data());
      }
      C->AppendRecord(R.data());
    }
    // Destroys the exclusive cursor, so that it does not stay open beside the server and the
    // cursors the tests open later.
    Close(C);
  }
  static std::vector<uint8_t> BlobBytes(uint32_t Size) {
    std::vector<uint8_t> B(Size);
    // The first term repeats every 256 bytes, the second changes every 512, so a block that lands
    // in the wrong place does not compare equal to its neighbour. Byte 0 is 0 and byte 512 is 0 ^
    // 1 = 1. The whole pattern repeats only after 131,072 bytes.
    for (uint32_t I = 0; I < Size; ++I) B[I] = uint8_t((I * 131u) ^ (I >> 9));
    return B;
  }

  // Puts the cursor on the fixture's list, from which Close takes it off again. With Open false
  // the caller gets a cursor that only has its table name, for settings that must come before
  // opening.
  TDataCursor* LocalCursor(bool Open = true) {
    TDataCursor* C = TDataCursor::Create(Local.get());
    C->SetTableName("Loans");
    if (Open) C->Open();
    Cursors.push_back(C);
    return C;
  }
  // Freed with its session's folder.
  static TDataCursor* RemoteCursorOn(TDataDirectory& D) {
    TDataCursor* C = TDataCursor::Create(&D);
    C->SetTableName("Loans");
    C->Open();
    return C;
  }
  void Close(TDataCursor* C) {
    // Off the list before it is destroyed, so the list never holds a dangling pointer.
    Cursors.erase(std::remove(Cursors.begin(), Cursors.end(), C), Cursors.end());
    TDataCursor::Destroy(C);
  }
};

// One step of the walk, done to the remote pair and to the local pair alike; its result goes
// into Out as text.
struct TStep {
  std::string Name;
  // A is the cursor the step moves, B its partner on the same end. Steps that return something
  // write it to Out, others leave it empty and are judged by the places alone.
  std::function<void(TDataCursor& A, TDataCursor& B, std::string& Out)> Do;
};

// Runs one list of steps twice, once on the two remote cursors and once on the two local ones, and
// compares results and places after each step. The steps build on one another: index, range,
// bookmark and position carry over, so moving or removing one changes what the later ones test.
TEST_F(RemoteCursorEndToEndTest, EveryPositionOfAWalkEqualsTheLocalCursors) {
  MakeLoans(60);
  StartServer();
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* RA = RemoteCursorOn(D);
  TDataCursor* RB = RemoteCursorOn(D);
  TDataCursor* LA = LocalCursor();
  TDataCursor* LB = LocalCursor();
  // A bookmark for each end, so that each cursor goes back to the one it gave out itself. The
  // steps choose between them by IsRemote.
  std::vector<uint8_t> RMark, LMark;

  auto Find = [](TDataCursor& C, const std::string& Name, int32_t Amount, uint32_t Fields,
                 bool Nearest, uint16_t Partial, std::string& Out) {
    // Fields is the number of leading key fields to match, with 0 for the whole key, and Partial
    // the number of characters to match in a name. The ID of 0 is a filler that the name indexes
    // do not look at.
    std::vector<uint8_t> Key = RecordOf(C, 0, Name, Amount);
    std::vector<uint8_t> Result(C.RecordSize);
    const bool Found = C.Find(false, Key.data(), Fields, Nearest, Partial, Result.data());
    Out = Found ? "found " + std::to_string(IdOf(C, Result.data())) : "not found";
  };
  auto Range = [](TDataCursor& C, const std::string& From, uint32_t FromFields,
                  const std::string& To, uint32_t ToFields, int32_t Amount) {
    // Both ends get the same Amount, which counts only when an end uses the whole key. An empty
    // name passes a null pointer and leaves that end open. From N002 to N004 with one field each
    // takes in three names of six records, 18 of the 60.
    std::vector<uint8_t> Start = RecordOf(C, 0, From, Amount);
    std::vector<uint8_t> End = RecordOf(C, 0, To, Amount);
    C.SetRange(false, From.empty() ? nullptr : Start.data(), FromFields,
               To.empty() ? nullptr : End.data(), ToFields);
  };
  const std::vector<TStep> Steps = {
      {"natural start", [](TDataCursor& C, TDataCursor&, std::string&) { C.SetToBegin(); }},
      {"to record 17", [](TDataCursor& C, TDataCursor&,
                          std::string& Out) { Out = std::to_string(C.SetToRecordNumber(17)); }},
      {"index ByNameAmount",
       [](TDataCursor& C, TDataCursor&, std::string&) { C.SetIndexName("ByNameAmount"); }},
      {"end", [](TDataCursor& C, TDataCursor&, std::string&) { C.SetToEnd(); }},
      {"begin", [](TDataCursor& C, TDataCursor&, std::string&) { C.SetToBegin(); }},
      {"to record 33", [](TDataCursor& C, TDataCursor&,
                          std::string& Out) { Out = std::to_string(C.SetToRecordNumber(33)); }},
      {"to record past the end",
       [](TDataCursor& C, TDataCursor&, std::string& Out) {
         // The table has 60 records, so 500 cannot be reached. The step compares both the answer
         // and where the cursor is left afterwards.
         Out = std::to_string(C.SetToRecordNumber(500));
       }},
      {"find the whole key",
       [&](TDataCursor& C, TDataCursor&, std::string& Out) {
         // ID 13 has the name N001 and the amount 1300, so this key exists exactly once.
         Find(C, NameOf(13), 1300, 0, false, 0, Out);
       }},
      {"find on the first field", [&](TDataCursor& C, TDataCursor&,
                                      std::string& Out) { Find(C, "N004", 0, 1, false, 0, Out); }},
      {"find three characters of the name",
       [&](TDataCursor& C, TDataCursor&, std::string& Out) {
         Find(C, "N00", 0, 0, false, 3, Out);
       }},
      {"find a missing key exactly",
       [&](TDataCursor& C, TDataCursor&, std::string& Out) {
         // Name N001 has the amounts 300, 1300, 2300 and so on, so 1350 falls in a gap. The exact
         // search here and the nearest search in the next step use the same key and differ only in
         // that flag.
         Find(C, NameOf(13), 1350, 0, false, 0, Out);
       }},
      {"find a missing key nearest",
       [&](TDataCursor& C, TDataCursor&, std::string& Out) {
         Find(C, NameOf(13), 1350, 0, true, 0, Out);
       }},
      {"find past every key",
       [&](TDataCursor& C, TDataCursor&, std::string& Out) { Find(C, "Z", 0, 1, true, 0, Out); }},
      {"keep the bookmark",
       [&](TDataCursor& C, TDataCursor&, std::string& Out) {
         // Goes to ID 21 (N007, 2100) first, so the bookmark belongs to a known record. The range
         // steps that follow move the cursor away before a later step returns to it.
         Find(C, NameOf(21), 2100, 0, false, 0, Out);
         std::vector<uint8_t>& Mark = C.IsRemote() ? RMark : LMark;
         Mark.resize(C.GetBookmarkSize());
         C.GetBookmark(Mark.data());
       }},
      {"range of three names",
       [&](TDataCursor& C, TDataCursor&, std::string&) { Range(C, "N002", 1, "N004", 1, 0); }},
      {"range end", [](TDataCursor& C, TDataCursor&, std::string&) { C.SetToEnd(); }},
      {"range record 4", [](TDataCursor& C, TDataCursor&,
                            std::string& Out) { Out = std::to_string(C.SetToRecordNumber(4)); }},
      {"find inside the range", [&](TDataCursor& C, TDataCursor&,
                                    std::string& Out) { Find(C, "N003", 0, 1, true, 0, Out); }},
      {"find outside the range", [&](TDataCursor& C, TDataCursor&,
                                     std::string& Out) { Find(C, "N007", 0, 1, true, 0, Out); }},
      {"refresh", [](TDataCursor& C, TDataCursor&, std::string&) { C.Refresh(); }},
      {"range of whole keys", [&](TDataCursor& C, TDataCursor&,
                                  std::string&) { Range(C, NameOf(3), 0, NameOf(3), 0, 300); }},
      {"range open at the start",
       [&](TDataCursor& C, TDataCursor&, std::string&) { Range(C, "", 0, "N001", 1, 0); }},
      {"reset the range", [](TDataCursor& C, TDataCursor&, std::string&) { C.ResetRange(); }},
      {"back to the bookmark",
       [&](TDataCursor& C, TDataCursor&, std::string& Out) {
         std::vector<uint8_t>& Mark = C.IsRemote() ? RMark : LMark;
         Out = std::to_string(C.SetToBookmark(Mark.data(), false));
       }},
      {"to a bookmark no record has, nearest",
       [&](TDataCursor& C, TDataCursor&, std::string& Out) {
         // A copy, unlike the reference in the step before, so the altered byte does not spoil the
         // bookmark that was kept.
         std::vector<uint8_t> Mark = C.IsRemote() ? RMark : LMark;
         Mark[1] = 'M';
         Out = std::to_string(C.SetToBookmark(Mark.data(), true));
       }},
      {"index ByName keeps the record",
       [](TDataCursor& C, TDataCursor&, std::string&) { C.SetIndexName("ByName"); }},
      {"find on a non-unique index",
       [&](TDataCursor& C, TDataCursor&, std::string& Out) {
         // On ByName the whole key is just the name, and six records share N006. Both ends have to
         // pick the same one of them.
         Find(C, "N006", 0, 0, false, 0, Out);
       }},
      {"the other cursor on the primary index",
       [&](TDataCursor&, TDataCursor& Other, std::string& Out) {
         // Prepares the next step: the partner stands on the primary index at record 44 while the
         // first cursor is on ByName, so moving to it has to bridge two different indexes.
         Other.SetIndexName("");
         Out = std::to_string(Other.SetToRecordNumber(44));
       }},
      {"move to the other cursor",
       [](TDataCursor& C, TDataCursor& Other, std::string&) { C.SetToCursor(Other); }},
      {"locate by amount",
       [](TDataCursor& C, TDataCursor&, std::string& Out) {
         const uint16_t Fields[] = {FAmount};
         // The empty name leaves NAME NULL in the search buffer. Only the fields listed in Fields
         // count, so just the amount of 2500, which is ID 25, is looked for.
         std::vector<uint8_t> Search = RecordOf(C, 0, "", 2500);
         std::vector<uint8_t> Result(C.RecordSize);
         Out = C.Locate(1, Fields, Search.data(), false, 0, Result.data())
                   ? std::to_string(IdOf(C, Result.data()))
                   : "none";
       }},
      {"locate by a name in other case",
       [](TDataCursor& C, TDataCursor&, std::string& Out) {
         const uint16_t Fields[] = {FName};
         std::vector<uint8_t> Search = RecordOf(C, 0, "n005", 0);
         Out = std::to_string(C.Locate(1, Fields, Search.data(), true, 0));
       }},
      {"locate on no fields",
       [](TDataCursor& C, TDataCursor&, std::string& Out) {
         std::vector<uint8_t> Search = RecordOf(C, 0, "N005", 0);
         Out = std::to_string(C.Locate(0, nullptr, Search.data(), false, 0));
       }},
      {"primary index", [](TDataCursor& C, TDataCursor&, std::string&) { C.SetIndexName(""); }},
  };
  for (const TStep& Step : Steps) {
    SCOPED_TRACE(Step.Name);
    std::string RemoteOut, LocalOut;
    // The remote pair goes first. No step writes to the table, so the local pair finds the same
    // data and the order does not affect the outcome.
    Step.Do(*RA, *RB, RemoteOut);
    Step.Do(*LA, *LB, LocalOut);
    EXPECT_EQ(RemoteOut, LocalOut);
    const TPlace R = PlaceOf(*RA), L = PlaceOf(*LA);
    EXPECT_EQ(R, L) << "remote " << Describe(R) << ", local " << Describe(L);
    // The partners are compared too, so a step that disturbs the wrong cursor on the server is
    // noticed at that step and not several steps later.
    EXPECT_EQ(PlaceOf(*RB), PlaceOf(*LB));
  }

  // A record another process adds: the refresh shows it to both.
  TDataCursor* Writer = LocalCursor();
  // ID 61 is the first one free after MakeLoans(60), so the append cannot hit a duplicate key.
  std::vector<uint8_t> R = RecordOf(*Writer, 61, "N000", 50);
  Writer->AppendRecord(R.data());
  RA->Refresh();
  LA->Refresh();
  RA->SetToEnd();
  LA->SetToEnd();
  EXPECT_EQ(PlaceOf(*RA), PlaceOf(*LA));
  EXPECT_EQ(RA->GetRecordCount(), 61u);
}

// The server's answers that the remote cursor shows through its reply.
TEST_F(RemoteCursorEndToEndTest, RepliesCarryExactlyWhatTheRequestAsks) {
  MakeLoans(5);
  StartServer();
  auto S = Session();
  // The session's own reply buffer. After a call, BytesLeft tells how much of the last reply the
  // client did not read, so 0 means the reply held no more than the client expected.
  TRemoteSession& RS = *GetRemoteSession(*S);
  TDataDirectory& D = Open(*S);
  TDataCursor* C = RemoteCursorOn(D);
  C->SetIndexName("ByNameAmount");

  // Find without the record: the found flag and the state, nothing more.
  std::vector<uint8_t> Key = RecordOf(*C, 0, NameOf(2), 200);
  // Passing null for the result says that no record is wanted, and the reply must then not carry
  // one.
  EXPECT_TRUE(C->Find(false, Key.data(), 0, false, 0, nullptr));
  EXPECT_EQ(RS.Response().BytesLeft(), 0u);
  // Locate on no fields reaches the cursor as it is: nothing found.
  EXPECT_FALSE(C->Locate(0, nullptr, Key.data(), false, 0));
  // A range on the whole keys of both ends, counts 0 and 0.
  C->SetRange(false, Key.data(), 0, Key.data(), 0);
  EXPECT_EQ(C->GetRecordCount(), 1u);
  C->ResetRange();
  // Locking the table replies with the state, unlocking with nothing.
  C->LockTable();
  EXPECT_EQ(RS.Response().BytesLeft(), 0u);
  C->UnlockTable();
  EXPECT_EQ(RS.Response().BytesLeft(), 0u);
  EXPECT_GT(C->GetTableSize(), 0u);
  C->FlushBuffers(true, false, true, true, true);
  C->FlushOSBuffers();

  // The begin of an empty range is BOF and EOF at once.
  std::vector<uint8_t> None = RecordOf(*C, 0, "Z", 0);
  // No name reaches Z, as they run from N000 to N009, so the range is valid but holds nothing.
  C->SetRange(false, None.data(), 1, None.data(), 1);
  C->SetToBegin();
  EXPECT_TRUE(C->Bof);
  EXPECT_TRUE(C->Eof);
  EXPECT_EQ(C->GetRecordCount(), 0u);
  // Without a record no number is reached, not even 0.
  EXPECT_FALSE(C->SetToRecordNumber(0));

  // The server knows no cursor of another session, nor a local one.
  EXPECT_EQ(ErrorOf([&] { C->SetToCursor(*LocalCursor()); }), PELDAN_REMOTEINVREQUEST);
  auto Other = Session();
  EXPECT_EQ(ErrorOf([&] { C->SetToCursor(*RemoteCursorOn(Open(*Other))); }),
            PELDAN_REMOTEINVREQUEST);
  // A freed server cursor is gone: closing it is an invalid request.
  TDataCursor* Gone = RemoteCursorOn(D);
  // Works on the request layer directly, so the server's cursor can be freed while the client
  // object Gone still exists and still carries its handle.
  TRemoteCursor Raw(RS);
  Raw.FreeCursor(*Gone);
  EXPECT_EQ(ErrorOf([&] { Raw.Close(*Gone, true); }), PELDAN_REMOTEINVREQUEST);
  // An index the table lacks is the server's engine error; the cursor stays where it was.
  const std::vector<uint8_t> Before = C->Bookmark;
  // The bookmark is taken before the failing call and compared after it, which shows that an error
  // reply does not overwrite the client's idea of its position.
  EXPECT_EQ(ErrorOf([&] { C->SetIndexName("NoSuch"); }), PELDAN_INVALIDINDEXNAME);
  EXPECT_EQ(C->Bookmark, Before);
  // The server's side is already freed, so the handle is cleared before the client object is freed
  // with its session's folder.
  Gone->RemoteHandle = 0;
}

// Records written through a remote cursor, then read forward and backward through read-ahead
// blocks, each record and place equal to a local cursor's on the same folder.
TEST_F(RemoteCursorEndToEndTest, RemoteWritesAndReadAheadReadsEqualTheLocalCursors) {
  // The numbers to keep in mind: three records here, nine appended (IDs 4 to 12) and one deleted
  // (ID 10) leave 11.
  MakeLoans(3);
  StartServer();
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* R = RemoteCursorOn(D);
  // Appends: ID 5 with a memo of 70,000 bytes, ID 6 with an emptied memo, the rest without.
  for (int32_t Id = 4; Id <= 12; ++Id) {
    std::vector<uint8_t> Rec = RecordOf(*R, Id, NameOf(Id), 100 * Id);
    if (Id == 5 || Id == 6) {
      R->OpenBlob(FMemo, Rec.data(), TDataCursor::BlobWriteMode, false, true);
      if (Id == 5) R->PutBlob(FMemo, Rec.data(), false, 0, 70000, BlobBytes(70000).data());
      if (Id == 6) R->TruncateBlob(FMemo, Rec.data(), false, 0);
    }
    R->AppendRecord(Rec.data());
  }
  // A duplicate key is the server's error, and the cursor stays where it was.
  const std::vector<uint8_t> Before = R->Bookmark;
  // ID 7 was appended above, so only the primary key clashes. The secondary indexes are not unique
  // and would accept the record.
  std::vector<uint8_t> Dup = RecordOf(*R, 7, "N001", 1);
  EXPECT_EQ(ErrorOf([&] { R->AppendRecord(Dup.data()); }), PELDAN_KEYVIOL);
  EXPECT_EQ(R->Bookmark, Before);

  // A locked read and an unlocking modify of ID 8; the delete of ID 10.
  std::vector<uint8_t> Rec(R->RecordSize);
  // With no index name set, the search key is the ID alone, so the empty name and the 0 amount are
  // ignored.
  std::vector<uint8_t> Key = RecordOf(*R, 8, "", 0);
  ASSERT_TRUE(R->Find(false, Key.data(), 0, false, 0, nullptr));
  ASSERT_EQ(R->GetCurrentRecord(Rec.data(), true), PELDAN_NONE);
  EXPECT_EQ(IdOf(*R, Rec.data()), 8);
  // The lock is looked up by the physical record number, which stays valid here because the cursor
  // does not move between the read and the modify.
  EXPECT_TRUE(R->HoldsRecordLock(R->GetPhysicalRecordNumber()));
  const int32_t Amount = 4242;
  R->SetField(FAmount, Rec.data(), false, false, &Amount);
  // The second argument gives the lock back together with the write, which the check below
  // confirms.
  R->ModifyRecord(Rec.data(), true);
  EXPECT_FALSE(R->HoldsRecordLock(R->GetPhysicalRecordNumber()));
  Key = RecordOf(*R, 10, "", 0);
  // Fetches the record into Rec as well, because DeleteRecord is given the record as it was read.
  ASSERT_TRUE(R->Find(false, Key.data(), 0, false, 0, Rec.data()));
  R->DeleteRecord(Rec.data());

  // Opened after the remote writes, so it sees them without a refresh.
  TDataCursor* L = LocalCursor();
  using TRead = std::tuple<uint16_t, int32_t, int32_t, std::string>;
  // Reads from one end of the table until the status is no longer PELDAN_NONE and keeps that last
  // read too. The place is taken after each read, so a remote cursor must report the place of the
  // record it just handed out, not that of the end of the block it fetched ahead. The limit of 20
  // stops a cursor that never reaches the end.
  auto Walk = [&](TDataCursor& C, bool Forward) {
    std::vector<std::pair<TRead, TPlace>> Seen;
    Forward ? C.SetToBegin() : C.SetToEnd();
    for (int I = 0; I < 20; ++I) {
      std::vector<uint8_t> Buffer(C.RecordSize, 0);
      const uint16_t Status =
          Forward ? C.GetNextRecord(Buffer.data()) : C.GetPriorRecord(Buffer.data());
      int32_t Value = 0;
      bool Null = false;
      C.GetField(FAmount, Buffer.data(), Null, &Value);
      char Name[16] = {};
      C.GetField(FName, Buffer.data(), Null, Name);
      Seen.push_back({{Status, IdOf(C, Buffer.data()), Value, Name}, PlaceOf(C)});
      if (Status != PELDAN_NONE) break;
    }
    return Seen;
  };
  // One record at a time, then blocks that need several trips (11 records as 4, 4 and 3), then a
  // block larger than the table.
  for (const int32_t Count : {1, 4, 50}) {
    SCOPED_TRACE("read-ahead " + std::to_string(Count));
    R->ReadAheadCount = Count;
    for (const bool Forward : {true, false}) {
      const auto Remote = Walk(*R, Forward), Local = Walk(*L, Forward);
      // 11 records plus the read that runs off the end.
      ASSERT_EQ(Remote.size(), 12u);
      for (size_t I = 0; I < Remote.size(); ++I) {
        EXPECT_EQ(Remote[I].first, Local[I].first) << I;
        EXPECT_EQ(Remote[I].second, Local[I].second)
            << I << ": remote " << Describe(Remote[I].second) << ", local "
            << Describe(Local[I].second);
      }
    }
  }
  // ID 8 holds the new amount, ID 10 is gone.
  Key = RecordOf(*L, 8, "", 0);
  ASSERT_TRUE(L->Find(false, Key.data(), 0, false, 0, Rec.data()));
  int32_t Stored = 0;
  bool Null = false;
  L->GetField(FAmount, Rec.data(), Null, &Stored);
  // The new amount went in through the server and is read here by the local cursor, so it must
  // have reached the table itself.
  EXPECT_EQ(Stored, Amount);
  Key = RecordOf(*L, 10, "", 0);
  EXPECT_FALSE(L->Find(false, Key.data(), 0, false, 0, nullptr));
  // The memo written through the server reads back whole; the emptied one is NULL.
  Key = RecordOf(*L, 5, "", 0);
  ASSERT_TRUE(L->Find(false, Key.data(), 0, false, 0, Rec.data()));
  // OpenBlob returns the size, so this checks the length before the bytes are compared.
  ASSERT_EQ(L->OpenBlob(FMemo, Rec.data(), TDataCursor::BlobReadMode), 70000u);
  std::vector<uint8_t> Memo(70000);
  L->GetBlob(FMemo, Rec.data(), false, 0, 70000, Memo.data());
  EXPECT_TRUE(Memo == BlobBytes(70000));
  L->FreeBlob(FMemo, Rec.data());
  Key = RecordOf(*L, 6, "", 0);
  ASSERT_TRUE(L->Find(false, Key.data(), 0, false, 0, Rec.data()));
  L->GetField(FMemo, Rec.data(), Null);
  EXPECT_TRUE(Null);
}

// Block reads and a block delete through the server give the records, bookmarks, counts and
// results of a local cursor on the same folder.
TEST_F(RemoteCursorEndToEndTest, RecordBlocksEqualTheLocalCursors) {
  MakeLoans(4);
  StartServer();
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* R = RemoteCursorOn(D);
  TDataCursor* L = LocalCursor();
  struct TBlock {
    uint16_t Status = 0;
    uint32_t Count = 0;
    std::vector<uint8_t> Records, Marks;
    bool operator==(const TBlock&) const = default;
  };
  using TRead = std::function<uint16_t(TDataCursor&, uint32_t&, uint8_t*, uint8_t*)>;
  // Count goes in as the number of records wanted and comes back as the number read. The buffers
  // are cut to that number afterwards, so the comparison covers only what was delivered. When 10
  // records are asked of a table of 4, both buffers shrink to 4 entries.
  auto Read = [](TDataCursor& C, uint32_t Count, const TRead& Call) {
    TBlock B;
    B.Count = Count;
    B.Records.assign(size_t(Count) * C.RecordSize, 0);
    B.Marks.assign(size_t(Count) * C.GetBookmarkSize(), 0);
    B.Status = Call(C, B.Count, B.Records.data(), B.Marks.data());
    B.Records.resize(size_t(B.Count) * C.RecordSize);
    B.Marks.resize(size_t(B.Count) * C.GetBookmarkSize());
    return B;
  };
  // The cases run in this order on both cursors, and some start from where the one before left
  // off: the prior block depends on the last block, and the next block of 0 records on the
  // absolute one.
  const std::vector<std::pair<std::string, std::pair<uint32_t, TRead>>> Cases = {
      {"first 10 of 4",
       {10, [](TDataCursor& C, uint32_t& N, uint8_t* Rs,
               uint8_t* Ms) { return C.ReadFirstRecordBlock(N, Rs, Ms); }}},
      {"last 2",
       {2, [](TDataCursor& C, uint32_t& N, uint8_t* Rs,
              uint8_t* Ms) { return C.ReadLastRecordBlock(N, Rs, Ms); }}},
      {"prior 5",
       {5, [](TDataCursor& C, uint32_t& N, uint8_t* Rs,
              uint8_t* Ms) { return C.ReadPriorRecordBlock(N, Rs, Ms); }}},
      {"absolute 3, 3",
       {3, [](TDataCursor& C, uint32_t& N, uint8_t* Rs,
              uint8_t* Ms) { return C.ReadAbsoluteRecordBlock(3, N, Rs, Ms); }}},
      {"next 0",
       {0, [](TDataCursor& C, uint32_t& N, uint8_t* Rs,
              uint8_t* Ms) { return C.ReadNextRecordBlock(N, Rs, Ms); }}},
  };
  for (const auto& [Name, Case] : Cases) {
    SCOPED_TRACE(Name);
    const TBlock Remote = Read(*R, Case.first, Case.second);
    const TBlock Local = Read(*L, Case.first, Case.second);
    EXPECT_TRUE(Remote == Local) << Remote.Status << "/" << Remote.Count << " against "
                                 << Local.Status << "/" << Local.Count;
    // A block read also moves the cursor, so the places must agree as well as the data.
    EXPECT_EQ(PlaceOf(*R), PlaceOf(*L));
  }
  // From the second record's bookmark, one back and three on.
  TBlock First = Read(*L, 4, [](TDataCursor& C, uint32_t& N, uint8_t* Rs, uint8_t* Ms) {
    return C.ReadFirstRecordBlock(N, Rs, Ms);
  });
  ASSERT_EQ(First.Count, 4u);
  const uint32_t MarkSize = L->GetBookmarkSize();
  for (const int32_t Offset : {-2, 0, 3}) {
    SCOPED_TRACE("bookmark offset " + std::to_string(Offset));
    auto Call = [&](TDataCursor& C, uint32_t& N, uint8_t* Rs, uint8_t* Ms) {
      // MarkSize bytes into the marks lies the second record's bookmark. Both cursors get the same
      // bytes, taken from the local cursor, so this also shows that a local bookmark means the
      // same record to the server.
      return C.ReadBookmarkRecordBlock(Offset, First.Marks.data() + MarkSize, false, N, Rs, Ms);
    };
    const TBlock Remote = Read(*R, 3, Call), Local = Read(*L, 3, Call);
    EXPECT_TRUE(Remote == Local) << Remote.Status << "/" << Remote.Count << " against "
                                 << Local.Status << "/" << Local.Count;
  }
  // Two records deleted as a block through the server are gone for the local cursor too.
  std::vector<uint8_t> Records(First.Records.begin(), First.Records.begin() + 2 * R->RecordSize);
  uint32_t Deleted = 0;
  R->DeleteRecordBlock(2, Deleted, Records.data(), First.Marks.data());
  EXPECT_EQ(Deleted, 2u);
  // The delete went through another cursor, so each one is refreshed before its count is trusted.
  L->Refresh();
  EXPECT_EQ(L->GetRecordCount(), 2u);
  R->Refresh();
  EXPECT_EQ(R->GetRecordCount(), 2u);
}

// Block appends through the server: the BLOB's bytes travel after its packed field, and a
// duplicate key fails its record alone.
TEST_F(RemoteCursorEndToEndTest, BlockAppendsReachTheTableWithTheirBlobs) {
  MakeLoans(2);
  StartServer();
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* R = RemoteCursorOn(D);
  // A packed record from a record buffer; the memo names BLOB Index of Length bytes.
  auto Pack = [&](int32_t Id, uint32_t Length, uint32_t Index) {
    std::vector<uint8_t> Rec = RecordOf(*R, Id, NameOf(Id), 100 * Id);
    std::vector<uint8_t> P(R->GetPackedRecordSize(), 0);
    uint8_t* At = P.data();
    for (uint32_t F = 1; F <= R->GetFieldCount(); ++F) {
      const TFieldDefinition* Def = R->GetFieldDefinition(F);
      if (Def->DataType == dtBlob) {
        At[0] = Length ? 1 : 0;
        // Copied with memcpy because the position in the packed record need not be aligned for a
        // 32-bit value.
        std::memcpy(At + 1, &Length, 4);
        std::memcpy(At + 5, &Index, 4);
        At += 9;
      } else {
        std::memcpy(At, Rec.data() + Def->Offset, 1u + Def->PhysicalSize);
        At += 1u + Def->PhysicalSize;
      }
    }
    return P;
  };
  // Index counts from 0 in this list: 0 names the 10 bytes, 1 the 70,000.
  const TDataCursor::TBlockBlobs Blobs = {BlobBytes(10), BlobBytes(70000)};
  struct TCase {
    int32_t Id;
    uint32_t Length, Index, Done;
  };
  // First ID 3 with the large BLOB, then ID 4 with a NULL memo, then ID 3 again. The last must
  // fail on its key with nothing added, so Done is 0.
  for (const TCase& K : {TCase{3, 70000, 1, 1}, TCase{4, 0, 0, 1}, TCase{3, 10, 0, 0}}) {
    SCOPED_TRACE(K.Id);
    const std::vector<uint8_t> P = Pack(K.Id, K.Length, K.Index);
    std::vector<uint8_t> Rec(R->RecordSize, 0), Mark(R->GetBookmarkSize(), 0);
    // Starts at a value no case expects, so a call that leaves it untouched fails the check.
    uint32_t Done = 9;
    R->AddRecordBlock(Done, P.data(), Blobs, Rec.data(), Mark.data());
    EXPECT_EQ(Done, K.Done);
    if (K.Done) {
      EXPECT_EQ(IdOf(*R, Rec.data()), K.Id);
    } else {
      uint32_t Code = 0;
      // For a record that was not added, the result buffer holds the error code in the 4 bytes
      // after the first one, in place of the record.
      std::memcpy(&Code, Rec.data() + 1, 4);
      EXPECT_EQ(Code, PELDAN_KEYVIOL);
    }
  }
  // A place past the BLOBs sent is refused before anything goes out.
  std::vector<uint8_t> Rec(R->RecordSize, 0), Mark(R->GetBookmarkSize(), 0);
  uint32_t Done = 0;
  // Index 2 with two BLOBs sent, whose places are 0 and 1.
  const std::vector<uint8_t> Bad = Pack(5, 10, 2);
  EXPECT_EQ(ErrorOf([&] { R->AddRecordBlock(Done, Bad.data(), Blobs, Rec.data(), Mark.data()); }),
            PELDAN_INVALIDBLOBHANDLE);

  TDataCursor* L = LocalCursor();
  L->Refresh();
  // Two records from MakeLoans and two appended. Neither the duplicate nor the refused record left
  // anything behind.
  EXPECT_EQ(L->GetRecordCount(), 4u);
  std::vector<uint8_t> Key = RecordOf(*L, 3, "", 0);
  ASSERT_TRUE(L->Find(false, Key.data(), 0, false, 0, Rec.data()));
  ASSERT_EQ(L->OpenBlob(FMemo, Rec.data(), TDataCursor::BlobReadMode), 70000u);
  std::vector<uint8_t> Memo(70000);
  L->GetBlob(FMemo, Rec.data(), false, 0, 70000, Memo.data());
  EXPECT_TRUE(Memo == BlobBytes(70000));
  L->FreeBlob(FMemo, Rec.data());
  Key = RecordOf(*L, 4, "", 0);
  ASSERT_TRUE(L->Find(false, Key.data(), 0, false, 0, Rec.data()));
  bool Null = false;
  L->GetField(FMemo, Rec.data(), Null);
  EXPECT_TRUE(Null);
}

// Filters: an expression filter and a callback filter that decides the same give the same
// records, and the server reports the optimisation level a local cursor computes.
TEST_F(RemoteCursorEndToEndTest, ExpressionAndCallbackFiltersAgreeWithTheLocalCursor) {
  // With 40 records the first filter keeps IDs 13 to 40, which is 28. The second keeps IDs 26 to
  // 40 less 29 and 39, whose name is N003, which is 13.
  MakeLoans(40);
  StartServer();
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* Expr = RemoteCursorOn(D);
  TDataCursor* Call = RemoteCursorOn(D);
  TDataCursor* L = LocalCursor();
  for (const char* Text : {"ID > 12", "AMOUNT > 2500 AND NAME <> 'N003'"}) {
    SCOPED_TRACE(Text);
    TFilter* RF =
        Expr->AddFilter(Text, nullptr, nullptr, nullptr, false, false, true, false, false);
    TFilter* LF = L->AddFilter(Text, nullptr, nullptr, nullptr, false, false, true, false, false);
    EXPECT_EQ(RF->OptimizeLevel, LF->OptimizeLevel);
    const bool ById = std::string(Text) == "ID > 12";
    uint32_t Asked = 0;
    // The callback runs in this process, on the record the server sends along with its question,
    // and reads the fields through Call. It holds references to Asked and ById, which live for one
    // pass of the loop, so the filter has to be dropped before the pass ends.
    TFilter* CF = Call->AddFilter(
        "", nullptr,
        [&](void*, const uint8_t*, const uint8_t* Record, uint32_t) {
          ++Asked;
          bool Null = false;
          int32_t Id = 0, Amount = 0;
          char Name[16] = {};
          Call->GetField(FId, Record, Null, &Id);
          Call->GetField(FAmount, Record, Null, &Amount);
          Call->GetField(FName, Record, Null, Name);
          return ById ? Id > 12 : Amount > 2500 && std::string(Name) != "N003";
        },
        nullptr, false, false, true, false, false);
    EXPECT_EQ(CF->OptimizeLevel, 0);
    Expr->ActivateFilter(RF);
    Call->ActivateFilter(CF);
    L->ActivateFilter(LF);
    // Shows that the server really asked this client and did not settle the count by itself.
    EXPECT_GT(Asked, 0u);
    EXPECT_GE(Expr->FilterTime, 0.0);
    const uint32_t Count = L->GetRecordCount();
    ASSERT_GT(Count, 0u);
    EXPECT_EQ(Expr->GetRecordCount(), Count);
    EXPECT_EQ(Call->GetRecordCount(), Count);
    // Walking by record number checks the filtered order and numbering, which equal counts alone
    // would not.
    for (uint32_t N = 1; N <= Count; ++N) {
      SCOPED_TRACE(N);
      Expr->SetToRecordNumber(N);
      Call->SetToRecordNumber(N);
      L->SetToRecordNumber(N);
      EXPECT_EQ(PlaceOf(*Expr), PlaceOf(*L));
      EXPECT_EQ(PlaceOf(*Call), PlaceOf(*L));
    }
    Expr->DeactivateFilter(RF);
    EXPECT_EQ(Expr->GetRecordCount(), 40u);
    Expr->DropFilter(RF);
    // The null argument names no particular filter. The callback filter goes although it was not
    // deactivated first, as the count of 40 below shows.
    Call->DropFilter(nullptr);
    L->DropFilter(LF);
    EXPECT_TRUE(Expr->Filters.empty());
    EXPECT_EQ(Call->GetRecordCount(), 40u);
  }
  // 64 filters a cursor, on either end.
  for (int I = 0; I < 64; ++I)
    Expr->AddFilter("ID > 1", nullptr, nullptr, nullptr, false, false, true, false, false);
  // The filters of the loop above were dropped, so the list holds exactly these 64 and the next
  // one goes over the limit.
  EXPECT_EQ(Expr->Filters.size(), 64u);
  EXPECT_EQ(ErrorOf([&] {
              Expr->AddFilter("ID > 1", nullptr, nullptr, nullptr, false, false, true, false,
                              false);
            }),
            PELDAN_INTERNALLIMIT);
}

// A record whose callback gets no verdict from the client stays out of the filter's view.
TEST_F(RemoteCursorEndToEndTest, ARecordTheClientGivesNoVerdictOnIsLeftOut) {
  using namespace testing_server;
  MakeLoans(6);
  StartServer();
  // A bare protocol client, since the remote cursor would answer the callback itself. Here the
  // test decides what goes into each response.
  TTestClient C(GetEngine(), Loop.EncryptionPassword);
  ASSERT_TRUE(C.Connect(MainPort));
  ASSERT_EQ(C.ConnectParams(false, 43000, "silent", 1), 0);
  ASSERT_EQ(C.Login("alice", "secret"), 0);
  ASSERT_EQ(C.Exchange(REQUEST_OPENDATADIR, {Text("Cases"), U8(0)}), 0);
  const uint32_t Db = C.Frame().ReadU32();
  ASSERT_EQ(C.Exchange(REQUEST_CREATECURSOR, {U32(Db)}), 0);
  const uint32_t Cur = C.Frame().ReadU32();
  ASSERT_EQ(C.Exchange(REQUEST_OPENCURSOR, {U32(Cur), Text("Loans"), U8(0), U8(0)}), 0);
  ASSERT_EQ(C.Exchange(REQUEST_SETTOBEGIN, {U32(Cur)}), 0);
  // A reference to the client's frame, which later replies fill anew. Fields must be read in the
  // order sent, and what a reply still holds is gone after the next exchange.
  TFrameBuffer& F = C.Frame();
  // Seven fields come before the bookmark in the cursor state. They are read only to get past
  // them.
  for (int I = 0; I < 7; ++I) F.ReadBytes();
  const std::vector<uint8_t> Bookmark = F.ReadBytes();
  const uint8_t Bof = F.ReadU8(), Eof = F.ReadU8();
  ASSERT_EQ(C.Exchange(REQUEST_ADDCALLBACKFILTER, {U32(Cur), U8(0), U8(1)}), 0);
  const uint32_t Filter = F.ReadU32();
  // Records 1 and 2 get an answer without a verdict, the others pass.
  ASSERT_TRUE(C.Send(REQUEST_ACTIVATEFILTER, {U32(Cur), Bookmark, U8(Bof), U8(Eof), U32(Filter)}));
  int Result = C.ReceiveReply();
  int Asked = 0;
  // A reply with this code is a question and not the end: the server waits for a response before
  // it goes on. The loop answers until the real result arrives.
  while (Result == PELDAN_REMOTECALLBACK) {
    ASSERT_EQ(F.ReadU16(), CallbackFilter);
    F.ReadBytes();
    const uint32_t RecordNo = F.ReadU32();
    ++Asked;
    // An empty response is well formed but holds no verdict byte. It goes out for records 1 and 2,
    // while records 3 to 6 get a 1 and pass.
    ASSERT_TRUE(RecordNo > 2 ? C.Send(REQUEST_CALLBACKRESPONSE, {U8(1)})
                             : C.Send(REQUEST_CALLBACKRESPONSE, {}));
    Result = C.ReceiveReply();
  }
  ASSERT_EQ(Result, 0);
  // At least one question for each of the six records; asking about one again is allowed.
  EXPECT_GE(Asked, 6);
  F.ReadDouble();
  F.ReadU32();
  F.ReadU32();
  // The count follows a double and two numbers, which are skipped above. Six records less the two
  // without a verdict leave 4.
  EXPECT_EQ(F.ReadU32(), 4u);
}

// A BLOB of 20 MB reads back byte-equal through the server; a NULL BLOB opens empty.
TEST_F(RemoteCursorEndToEndTest, ALargeBlobReadsBackWhole) {
  // 20,971,520 bytes, given to ID 2 by the call below.
  constexpr uint32_t Size = 20u << 20;
  MakeLoans(3, 2, Size);
  StartServer();
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* C = RemoteCursorOn(D);
  std::vector<uint8_t> Record(C->RecordSize);
  std::vector<uint8_t> Key = RecordOf(*C, 2, "", 0);
  ASSERT_TRUE(C->Find(false, Key.data(), 0, false, 0, Record.data()));
  ASSERT_EQ(C->OpenBlob(FMemo, Record.data(), TDataCursor::BlobReadMode), Size);
  std::vector<uint8_t> Read(Size);
  EXPECT_EQ(C->GetBlob(FMemo, Record.data(), false, 0, Size, Read.data()), Size);
  EXPECT_TRUE(Read == BlobBytes(Size));
  // A second opener shares the buffer; each release is counted on both ends.
  EXPECT_EQ(C->OpenBlob(FMemo, Record.data(), TDataCursor::BlobReadMode), Size);
  // The first release takes the count from 2 to 1, so the size can still be asked. The second
  // takes it to 0, and the same question is then an error.
  C->FreeBlob(FMemo, Record.data());
  EXPECT_EQ(C->GetBlobSize(FMemo, Record.data()), Size);
  C->FreeBlob(FMemo, Record.data());
  EXPECT_EQ(ErrorOf([&] { C->GetBlobSize(FMemo, Record.data()); }), PELDAN_INVALIDBLOBHANDLE);

  // ID 3 was made without a memo, so opening it gives a size of 0 and not an error.
  Key = RecordOf(*C, 3, "", 0);
  ASSERT_TRUE(C->Find(false, Key.data(), 0, false, 0, Record.data()));
  EXPECT_EQ(C->OpenBlob(FMemo, Record.data(), TDataCursor::BlobReadMode, false, true), 0u);
  C->FreeAllBlobs(true);
  EXPECT_TRUE(C->OpenBlobs.empty());
}

// A client holding the table lock and a semaphore keeps them from others; once it is killed and
// its dead session swept, another gets both.
TEST_F(RemoteCursorEndToEndTest, LocksOfAKilledClientGoWithTheSweep) {
  MakeLoans(3);
  StartServer();
  int Ready[2];
  ASSERT_EQ(::pipe(Ready), 0);
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  // The child opens its own session after the fork, so its locks belong to a connection the parent
  // has no part in. It reports through the pipe only once both locks are taken, or reports 0 after
  // an exception.
  if (Child == 0) {
    char Ok = 0;
    try {
      auto S = Session();
      TDataCursor* C = TDataCursor::Create(&Open(*S));
      C->SetTableName("Loans");
      C->Open();
      C->LockTable();
      if (C->LockSemaphore(7)) Ok = 1;
      (void)!::write(Ready[1], &Ok, 1);
      // Keeps the session open until the signal comes. SIGKILL runs no destructors, so the client
      // never logs out and its locks remain for the server to clear.
      for (;;) ::pause();
    } catch (...) {
    }
    (void)!::write(Ready[1], &Ok, 1);
    ::_exit(1);
  }
  ::close(Ready[1]);
  char Ok = 0;
  // Blocks until the child has reported. The parent has closed its own writing end, so if the
  // child dies silently the read returns 0 bytes instead of waiting for ever.
  const ssize_t Got = ::read(Ready[0], &Ok, 1);
  ::close(Ready[0]);
  auto S = Session();
  TDataDirectory& D = Open(*S);
  TDataCursor* C = RemoteCursorOn(D);
  // The answers are only stored here and checked after the child is killed and reaped. An
  // assertion that fails at this point would leave the test with the child still running.
  const uint16_t WhileAlive = ErrorOf([&] { C->LockTable(); });
  const bool SemaphoreWhileAlive = C->LockSemaphore(7);
  ::kill(Child, SIGKILL);
  ::waitpid(Child, nullptr, 0);
  ASSERT_EQ(Got, 1);
  ASSERT_EQ(Ok, 1);
  EXPECT_EQ(WhileAlive, PELDAN_LOCKED);
  EXPECT_FALSE(SemaphoreWhileAlive);
  // The locks go when the server sweeps the dead session, not at the moment of the kill, so the
  // attempt is repeated for up to 20 seconds. The attempt that succeeds keeps the table lock,
  // which is why UnlockTable follows.
  EXPECT_TRUE(
      testing_server::WaitFor([&] { return ErrorOf([&] { C->LockTable(); }) == 0; }, 20000));
  EXPECT_TRUE(C->LockSemaphore(7));
  C->UnlockTable();
  EXPECT_TRUE(C->UnlockSemaphore(7));
}

// Client processes, each finding, ranging and filtering on one shared table and checking every
// answer against a local cursor of its own. PELDAN_LOAD_CLIENTS and PELDAN_LOAD_CYCLES give the
// long form (scripts/remote-cursor-load).
int EnvOr(const char* Name, int Default) {
  const char* V = std::getenv(Name);
  // A variable that is unset or empty gives the default. Text that does not begin with a number is
  // read by atoi as 0.
  return V && *V ? std::atoi(V) : Default;
}

TEST_F(RemoteCursorEndToEndTest, ClientProcessesAgreeWithLocalCursorsUnderLoad) {
  const int Clients = EnvOr("PELDAN_LOAD_CLIENTS", 8);
  const int Cycles = EnvOr("PELDAN_LOAD_CYCLES", 200);
  constexpr int32_t Records = 10000;
  MakeLoans(Records);
  StartServer();
  // Each client's first mismatch, or its failure, as text.
  const std::string Report = Path("report");
  std::vector<pid_t> Children;
  for (int Client = 0; Client < Clients; ++Client) {
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      int Result = 0;
      std::string Failure;
      try {
        auto S = Session();
        // Each child builds its own local session and folder instead of using the fixture's, which
        // it shares with its parent's state from before the fork.
        TDataSession LS(GetEngine());
        TDataDirectory LD(&LS, Path("cases"), "Cases");
        TDataCursor* R = TDataCursor::Create(&Open(*S));
        TDataCursor* L = TDataCursor::Create(&LD);
        for (TDataCursor* C : {R, L}) {
          C->SetTableName("Loans");
          C->Open();
          C->SetIndexName("ByNameAmount");
        }
        // The seed depends only on the client's number: 1 for client 0, 7920 for client 1. A
        // failing cycle can thus be repeated, while the clients work on different keys.
        std::mt19937 Random(uint32_t(Client) * 7919u + 1u);
        for (int Cycle = 0; Cycle < Cycles && Failure.empty(); ++Cycle) {
          const int32_t Id = int32_t(Random() % Records) + 1;
          const std::string Step = "cycle " + std::to_string(Cycle);
          // Both cursors run the same operations and add their answers to these texts, which are
          // compared once at the end of the cycle.
          std::string RO, LO;
          for (TDataCursor* C : {R, L}) {
            std::string& Out = C == R ? RO : LO;
            // Even cycles look for a key that exists, odd ones for an amount 50 higher, which no
            // record has. For ID 13 that is 1300 or 1350, both under N001.
            std::vector<uint8_t> Key = RecordOf(*C, 0, NameOf(Id), 100 * Id + (Cycle % 2) * 50);
            std::vector<uint8_t> Found(C->RecordSize);
            Out += std::to_string(C->Find(false, Key.data(), 0, true, 0, Found.data()));
            Out += " " + std::to_string(C->GetRecordNumber());
            // From the key to the last record of its name.
            std::vector<uint8_t> To = RecordOf(*C, 0, NameOf(Id), 0);
            // The start uses the whole key, the end only the name, so the 0 amount in To does not
            // count. For ID 13 an even cycle holds IDs 13, 23 and so on to 9993, 999 records, and
            // an odd one 998. For ID 10000 an odd cycle gives an empty range.
            C->SetRange(false, Key.data(), 0, To.data(), 1);
            C->SetToEnd();
            Out += " " + std::to_string(C->GetRecordCount()) + " " +
                   std::to_string(C->GetRecordNumber());
            // Off before the filter goes on, so that the filter works on the whole table.
            C->ResetRange();
            // Leaves 10000 - Id records. With ID 10000 none is left, and with ID 9998 only two, so
            // the record numbers 1 to 5 asked for below can lie past the end.
            const std::string Text = "AMOUNT > " + std::to_string(100 * Id);
            TFilter* F =
                C->AddFilter(Text, nullptr, nullptr, nullptr, false, false, true, false, false);
            C->ActivateFilter(F);
            Out +=
                " " + std::to_string(C->GetRecordCount()) + " " + std::to_string(F->OptimizeLevel);
            C->SetToRecordNumber(1 + uint32_t(Cycle) % 5);
            Out += " " + Describe(PlaceOf(*C));
            // Each cycle drops its filter, so filters neither pile up towards the cursor's limit
            // nor narrow the next cycle.
            C->DropFilter(F);
          }
          if (RO != LO) Failure = Step + ": remote " + RO + ", local " + LO;
        }
        // The cursors go before the logout, while the session and the folders they belong to still
        // exist.
        TDataCursor::Destroy(R);
        TDataCursor::Destroy(L);
        S->Logout();
      } catch (const std::exception& E) {
        Failure = E.what();
      }
      // The parent cannot see this process's assertions, so the outcome travels as an exit code
      // and the reason as a file.
      if (!Failure.empty()) {
        WriteFile(Report + std::to_string(Client), Failure);
        Result = 1;
      }
      ::_exit(Result);
    }
    Children.push_back(Child);
  }
  // Bounded: a client that hangs is killed and counts as failed.
  int Failed = 0;
  // One deadline for the clients together, not one for each, so the wait is bounded however many
  // were started.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  for (size_t I = 0; I < Children.size(); ++I) {
    int Status = 0;
    for (;;) {
      // With WNOHANG the call returns 0 while the client still runs, and the loop sleeps 20 ms
      // before it asks again.
      if (::waitpid(Children[I], &Status, WNOHANG) == Children[I]) break;
      if (std::chrono::steady_clock::now() > Deadline) {
        ::kill(Children[I], SIGKILL);
        ::waitpid(Children[I], &Status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A client ended by a signal has no exit code, so WIFEXITED is tested first. This also counts
    // the ones killed at the deadline as failed.
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
      ++Failed;
      ADD_FAILURE() << "client " << I << ": " << ReadFile(Report + std::to_string(I));
    }
  }
  EXPECT_EQ(Failed, 0);
}

}  // namespace
}  // namespace peldan
