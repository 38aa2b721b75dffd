// The whole-table requests of remote cursors against scripted loopback servers: the exact
// parameters of each, the version gates, the callbacks served while the server works, and what
// the reply leaves on the cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/tests/DefinitionTestUtil.h"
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

// Checks the wire form of a remote cursor's whole-table requests by running one list of cases on
// both ends of a loopback connection. Run hands the list to the handler of a fake server, which
// checks the request code, sends the scripted callbacks and replies, while the client side makes
// the matching cursor calls in the same order. What the handler reads is gathered in a TSeen, and
// the tests compare it with expected parameter lists after the run. The small builders supply
// those lists and the replies, so a change to a reply's bookmark must be matched in the expected
// position prefix.
constexpr uint32_t FolderHandle = 911;
constexpr uint32_t CursorHandle = 5151;

// Copies Size bytes as they lie in memory, so Data must point to at least that many; numbers keep
// the byte order of the host.
TBytes Bytes(const void* Data, size_t Size) {
  const auto* B = static_cast<const uint8_t*>(Data);
  return TBytes(B, B + Size);
}

// The open reply's header block of a table of one Integer field "N", from a real table.
std::vector<TBytes> TableImage(TDataEngine& Engine, int64_t Version) {
  // The engine itself creates the table, so the headers and definitions in the reply agree with
  // one another when the client opens from them.
  TDataSession Local(Engine);
  TDataDirectory Folder(&Local, "Memory", "Memory");
  TDataTable* T = Folder.CreateTable("Debtors", false, testing_sharing::IntegerTable());
  std::vector<TBytes> Params{P8(0), P8(0), Bytes(&T->GetDataHeader(), 512)};
  // This text sits between the header and the field definitions, so sending it to the wrong
  // version would shift every parameter after it by one.
  if (Version >= VersionOpenTableExtra) Params.push_back(PText(""));
  for (uint32_t I = 1; I <= T->GetFieldCount(); ++I)
    Params.push_back(Bytes(T->GetFieldDefinition(I), 768));
  const auto& IndexHeader = T->GetIndexHeader();
  Params.emplace_back(IndexHeader.begin(), IndexHeader.end());
  // The bound is inclusive: an index count of 0 still sends slot 0, the primary index. The
  // full-text definition has a slot of its own and follows separately.
  for (int Slot = 0; Slot <= T->GetIndexCount(); ++Slot)
    Params.push_back(Bytes(T->GetIndexDefinition(Slot).Bytes.data(), 768));
  Params.push_back(Bytes(T->GetIndexDefinition(kTextIndexSlot).Bytes.data(), 768));
  TBytes Blob(512);
  T->GetBlobHeader(Blob.data());
  Params.push_back(Blob);
  // Params holds copies of the bytes, so the table can be closed before the list is returned.
  Folder.CloseTable(T, true, false, false, false);
  return Params;
}

// Record 3 of 7 visible, 9 slots, 8 records of the table; the bookmark {5, 0, 0, 0}.
std::vector<TBytes> State(uint32_t Records = 8) {
  const double Updated = 46001.25;
  // The last three values are the bookmark that Position() repeats. Only the record count varies
  // between cases, for instance 0 after emptying the table or 10 after an import.
  return {P32(3),       P32(5), P32(7), P32(9), P32(55), Bytes(&Updated, 8),
          P32(Records), P32(5), P8(0),  P8(0)};
}
// The positioned prefix of a cursor in that state.
std::vector<TBytes> Position() {
  // The client sends back the bookmark of the last state it received. Since State() always ends in
  // 5, 0, 0, this prefix holds for each positioned request, whatever ran before it.
  return {P32(5), P8(0), P8(0)};
}
// A is taken by value, so the caller's list stays as it was and the result can be built in place.
std::vector<TBytes> Join(std::vector<TBytes> A, const std::vector<TBytes>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Returns the code of an engine error, or 0 when Call returns normally. Exceptions of other types
// pass through to the caller.
uint16_t ErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EPELDANEngineError& Error) {
    return Error.ErrorCode;
  }
  return 0;
}

// One request: the frames of callbacks the server sends first (a data-lost or update-error
// frame waits for its answer), then the reply with Result. Code 0: the client must send
// nothing.
struct TTableCase {
  const char* Name;
  uint16_t Code;
  // Each inner list is one frame, whose first parameter must be the 16-bit callback kind, because
  // the handler reads it to decide whether to wait for an answer.
  std::vector<std::vector<TBytes>> Callbacks;
  // When nonzero, the handler sends an error context instead of Reply, and Call must throw this
  // very code.
  uint16_t Result;
  std::vector<TBytes> Reply;
  // Runs on the client side while the handler serves the same case. The lambdas capture locals of
  // the test by reference, which works because Run finishes before those locals go away.
  std::function<void(TDataCursor& C)> Call;
};

// What the server saw of each case: the parameters after the handle, and the answers to its
// callbacks.
struct TSeen {
  // Holds one entry per case, with an empty one for code 0, so an index here is the index of the
  // case.
  std::vector<std::vector<TBytes>> Params;
  // Holds one entry per answered callback, not per case, as plain bytes without parameter
  // boundaries.
  std::vector<TBytes> Answers;
};

class RemoteTableClientTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallClientServer(); }

  // Runs Cases on one cursor, opened on "Debtors" first when Open.
  TSeen Run(const std::vector<TTableCase>& Cases, bool Open, int64_t Version = 43000) {
    TSeen Seen;
    // Built before the server starts, so the handler only has to read it.
    const std::vector<TBytes> Image = TableImage(E, Version);
    // A failed ASSERT in this lambda leaves the lambda alone, not the test, so the rest of the
    // script is then not served.
    TFakeServer Server(E, [&](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      // Version is what the server reports on connecting; the client's version gates in the tests
      // follow from it.
      F.ServeConnect(*P, 0, 77, Version);
      // These steps mirror the client calls further down: opening the directory, creating the
      // cursor and, if wanted, opening it. Changing the order on one side needs the same change on
      // the other.
      ASSERT_EQ(F.Next(*P), REQUEST_OPENDATADIR);
      P->SendFrame(0, {P32(FolderHandle), P8(0)});
      ASSERT_EQ(F.Next(*P), REQUEST_CREATECURSOR);
      P->SendFrame(0, {P32(CursorHandle)});
      if (Open) {
        ASSERT_EQ(F.Next(*P), REQUEST_OPENCURSOR);
        // The open reply is the table image, then the cursor state, then one more flag byte.
        std::vector<TBytes> Reply = Join(Image, State());
        Reply.push_back(P8(0));
        P->SendFrame(0, Reply);
      }
      for (const TTableCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        if (Case.Code == 0) {
          // The empty entry keeps the later indexes in step with the cases.
          Seen.Params.emplace_back();
          continue;
        }
        ASSERT_EQ(F.Next(*P), Case.Code);
        // Reading the handle also consumes it, which is why the expected lists start with the
        // parameter after it.
        EXPECT_EQ(P->Frame().ReadHandle(), CursorHandle);
        std::vector<TBytes> Params;
        while (P->Frame().BytesLeft() > 0) Params.push_back(P->Frame().ReadBytes());
        Seen.Params.push_back(Params);
        for (const auto& Frame : Case.Callbacks) {
          P->SendFrame(PELDAN_REMOTECALLBACK, Frame);
          // Puts the kind together from its two bytes, low byte first: the bytes 3 and 0 give 3.
          const uint16_t Kind = uint16_t(Frame[0][0] | Frame[0][1] << 8);
          // Progress, stepped progress and log frames get no answer, so waiting for one after them
          // would hold up the script.
          if (Kind != CallbackDataLost && Kind != CallbackUpdateError) continue;
          ASSERT_EQ(F.Next(*P), REQUEST_CALLBACKRESPONSE);
          TBytes Answer;
          while (P->Frame().BytesLeft() > 0) Answer.push_back(P->Frame().ReadU8());
          Seen.Answers.push_back(Answer);
        }
        P->SendFrame(Case.Result, Case.Result ? ErrorContext() : Case.Reply);
      }
      // The closing requests of the end of the run.
      while (F.Next(*P, nullptr, 2000) >= 0) P->SendFrame(0, {});
    });
    auto S = ConnectedSession(E, Server.Port());
    auto* D = dynamic_cast<TDataDirectory*>(S->OpenDataDirectory("Cases", {}, false, false));
    EXPECT_NE(D, nullptr);
    if (!D) return Seen;
    TDataCursor* C = TDataCursor::Create(D);
    // The name is set even for a cursor that stays closed, since the named-table requests take
    // "Debtors" from it as their first parameter.
    C->SetTableName("Debtors");
    C->Exclusive = true;
    if (Open) C->Open();
    for (const TTableCase& Case : Cases) {
      SCOPED_TRACE(Case.Name);
      // With a Result of 0 the call is made directly, so an unexpected engine error fails the test
      // as an exception instead of being compared.
      if (Case.Result)
        EXPECT_EQ(ErrorOf([&] { Case.Call(*C); }), Case.Result);
      else
        Case.Call(*C);
    }
    // The cursor goes before its session, and the session before the join: their closing requests
    // need the handler's last loop, which ends once no further request arrives.
    TDataCursor::Destroy(C);
    S.reset();
    // The handler fills Seen by reference, so it must have finished before the lists are returned
    // and compared.
    Server.Join();
    return Seen;
  }

  // Shared by the table image, the fake server and the client session, so it has to outlive a
  // whole run.
  TDataEngine E;
};

// ---- requests that name a table

TEST_F(RemoteTableClientTest, CreateSendsPropertiesTextParametersAndExactlyTheGivenDefinitions) {
  // Without a stop-word list the count has all bits set; an empty list is a count of 0. Last
  // index number 0: the primary and the full-text definitions follow the fields, nothing else.
  TTableDefinition NoList = cursortest::AppTable({cursortest::Def("N", dtInteger)}, {});
  NoList.Description = "Loans";
  // The set goes out as text in character order: space (32) before comma (44) gives " ,".
  NoList.SpaceChars.set(' ');
  NoList.SpaceChars.set(',');
  TTableDefinition EmptyList = NoList;
  // An engaged but empty list differs from no list at all: it is sent as 0, the other as
  // 0xFFFFFFFF.
  EmptyList.StopWords.emplace();
  EmptyList.Overwrite = true;
  EmptyList.IndexPageSize = 4093;  // goes out rounded up
  const TSeen Seen = Run(
      {{"no list", REQUEST_CREATETABLE, {}, 0, {}, [&](TDataCursor& C) { C.CreateTable(NoList); }},
       {"empty list",
        REQUEST_CREATETABLE,
        {},
        0,
        {},
        [&](TDataCursor& C) { C.CreateTable(EmptyList); }},
       {"exists",
        REQUEST_CREATETABLE,
        {},
        PELDAN_TABLEEXISTS,
        {},
        [&](TDataCursor& C) { C.CreateTable(NoList); }}},
      false);
  ASSERT_EQ(Seen.Params.size(), 3u);
  // After the name and one flag come twelve property parameters, the overwrite flag, the field
  // count with its definitions, and the last index number with its definitions, 20 parameters in
  // this case.
  const auto Expected = [](const TTableDefinition& T, uint32_t Count) {
    return std::vector<TBytes>{PText("Debtors"),
                               P8(0),
                               P32(0),
                               P16(1),
                               P16(0),
                               P8(0),
                               PText(""),
                               PText("Loans"),
                               P32(T.IndexPageSize),
                               P32(512),
                               P32(0xFFFFFFFFu),
                               P32(Count),
                               PText(" ,"),
                               PText(""),
                               P8(T.Overwrite),
                               P16(1),
                               Bytes(&T.Fields[0], 768),
                               P8(0),
                               Bytes(T.Indexes[0].Bytes.data(), 768),
                               Bytes(T.Indexes[kTextIndexSlot].Bytes.data(), 768)};
  };
  EXPECT_EQ(Seen.Params[0], Expected(NoList, 0xFFFFFFFFu));
  EXPECT_EQ(Seen.Params[1], Expected(EmptyList, 0));
  // CreateTable rounds the caller's definition in place, 4093 to 4096. The expected list is built
  // after the run and so already holds the rounded size.
  EXPECT_EQ(EmptyList.IndexPageSize, 4096u);
}

// The server asks about lost data in the middle of the alter; the client's callback refuses, and
// the request then ends in the scripted error.
TEST_F(RemoteTableClientTest, AlterForwardsItsFlagsAndTheClientAnswersTheDataLossQuestion) {
  TTableDefinition T = cursortest::AppTable({cursortest::Def("N", dtInteger)}, {});
  T.StopWords.emplace();
  T.StopWords->Add("the");
  std::vector<std::string> Heard;
  const TSeen Seen =
      Run({{"refused",
            REQUEST_ALTERTABLE,
            {{P16(CallbackProgress), P16(40)},
             {P16(CallbackDataLost), P8(3), PText("Field Memo deleted"), P8(1), P8(0)}},
            PELDAN_REMOTECALLBACKERR,
            {},
            [&](TDataCursor& C) {
              C.SetProgressCallback([&](uint16_t P) { Heard.push_back(std::to_string(P)); });
              C.SetDataLostCallback(
                  [&](uint8_t Cause, const std::string& M, bool& Continue, bool& StopAsking) {
                    Heard.push_back(std::to_string(Cause) + " " + M);
                    // The frame proposes 1 and 0 for these two values. What the callback leaves in
                    // them becomes the answer, here the bytes 0 and 1.
                    Continue = false;
                    StopAsking = true;
                  });
              C.AlterTable(T, true, true, true);
            }},
           {"no callbacks",
            REQUEST_ALTERTABLE,
            {},
            0,
            {},
            [&](TDataCursor& C) { C.AlterTable(T, false); }}},
          false);
  ASSERT_EQ(Seen.Params.size(), 2u);
  // The 22 parameters are the name (index 0), twelve properties (1 to 13, as the one stop word
  // takes index 11), three flags (14 to 16), the field count and field (17, 18), the last index
  // number (19) and two index definitions (20, 21).
  ASSERT_EQ(Seen.Params[0].size(), 22u);
  // After the properties: one stop word, the two character sets, then NoBackup and the flags.
  EXPECT_EQ(Seen.Params[0][10], P32(1));
  EXPECT_EQ(Seen.Params[0][11], PText("the"));
  EXPECT_EQ(std::vector<TBytes>(Seen.Params[0].begin() + 14, Seen.Params[0].begin() + 17),
            (std::vector<TBytes>{P8(1), P8(1), P8(1)}));
  // The two arguments left out of the second call go out as zeros along with the explicit false.
  EXPECT_EQ(std::vector<TBytes>(Seen.Params[1].begin() + 14, Seen.Params[1].begin() + 17),
            (std::vector<TBytes>{P8(0), P8(0), P8(0)}));
  EXPECT_EQ(Heard, (std::vector<std::string>{"40", "3 Field Memo deleted"}));
  EXPECT_EQ(Seen.Answers, (std::vector<TBytes>{{0, 1}}));
}

TEST_F(RemoteTableClientTest, NamedTableRequestsCarryTheirFlagsAndServeProgressAndLogLines) {
  std::vector<std::string> Heard;
  uint8_t Header[512] = {};
  std::string Password;
  bool Valid = false;
  // Called in the "verify" case alone, but the callbacks stay set on the shared cursor, so the
  // progress of the later "optimize" case is heard too.
  const auto Listen = [&](TDataCursor& C) {
    C.SetProgressCallback([&](uint16_t P) { Heard.push_back("progress " + std::to_string(P)); });
    C.SetStepProgressCallback(
        [&](const std::string& M, uint16_t P) { Heard.push_back(M + " " + std::to_string(P)); });
    C.SetLogCallback([&](const std::string& M) { Heard.push_back(M); });
  };
  // Marking the first and the last byte shows that the whole 512-byte block arrives, not just its
  // start.
  TBytes Sent(512, 0);
  Sent[0] = 6;
  Sent[511] = 0x5A;
  const TSeen Seen = Run(
      {{"header",
        REQUEST_GETDATAHEADER,
        {},
        0,
        {Sent, PText("Kagi")},
        [&](TDataCursor& C) { C.ReadTableHeader(Header, Password, 255); }},
       {"verify",
        REQUEST_REPAIRTABLE,
        {{P16(CallbackSteppedProgress), PText("Verifying record, index, and BLOB data"), P16(50)},
         {P16(CallbackLog), PText("Record 3 checksum wrong")}},
        0,
        {P8(0)},
        [&](TDataCursor& C) {
          Listen(C);
          Valid = C.RepairTable(true, false, true, true, false);
        }},
       {"upgrade",
        REQUEST_UPGRADETABLE,
        {},
        0,
        {},
        [](TDataCursor& C) { C.UpgradeTable(false, true); }},
       {"optimize",
        REQUEST_OPTIMIZETABLE,
        {{P16(CallbackProgress), P16(0)}, {P16(CallbackProgress), P16(100)}},
        0,
        {},
        [](TDataCursor& C) { EXPECT_EQ(C.OptimizeTable("ByN", true, true), 0u); }},
       {"rename", REQUEST_RENAMETABLE, {}, 0, {}, [](TDataCursor& C) { C.RenameTable("Old"); }},
       {"delete",
        REQUEST_DELETETABLE,
        {},
        PELDAN_REMOTENOTAUTH,
        {},
        [](TDataCursor& C) { C.DeleteTable(); }}},
      false);
  // The flags appear in argument order; RepairTable(true, false, true, true, false) becomes 1, 0,
  // 1, 1, 0. The refused delete has a row as well, since its parameters are recorded before the
  // error is sent.
  const std::vector<std::vector<TBytes>> Expected{
      {PText("Debtors")},
      {PText("Debtors"), P8(1), P8(0), P8(1), P8(1), P8(0)},
      {PText("Debtors"), P8(0), P8(1)},
      {PText("Debtors"), PText("ByN"), P8(1), P8(1)},
      {PText("Debtors"), PText("Old")},
      {PText("Debtors")}};
  EXPECT_EQ(Seen.Params, Expected);
  EXPECT_EQ(TBytes(Header, Header + 512), Sent);
  EXPECT_EQ(Password, "Kagi");
  EXPECT_FALSE(Valid);
  EXPECT_EQ(Heard,
            (std::vector<std::string>{"Verifying record, index, and BLOB data 50",
                                      "Record 3 checksum wrong", "progress 0", "progress 100"}));
}

TEST_F(RemoteTableClientTest, HeaderFromAServerBefore416CarriesNoPassword) {
  // Starts with a value so the test can tell a cleared password from an untouched one: the reply
  // holds just the header block, and the client must empty the string.
  std::string Password = "stale";
  const TSeen Seen = Run({{"header",
                           REQUEST_GETDATAHEADER,
                           {},
                           0,
                           {TBytes(512, 0)},
                           [&](TDataCursor& C) {
                             uint8_t Header[512];
                             C.ReadTableHeader(Header, Password, 255);
                           }}},
                         false, 41500);
  EXPECT_EQ(Password, "");
}

// ---- requests on the open table

TEST_F(RemoteTableClientTest, OpenTableRequestsFollowTheServersVersion) {
  for (const int64_t Version : {int64_t(41600), int64_t(41700), int64_t(42400), int64_t(42500)}) {
    SCOPED_TRACE(Version);
    // These two gates decide which optional trailing flags the expected lists contain for the
    // version at hand.
    const bool Mode = Version >= VersionStreamMode;
    const bool DataLost = Version >= VersionIndexDataLost;
    std::vector<uint8_t> Saved;
    const TIndexDefinition Key = cursortest::Key({1}, true, "ByN");
    // Appends V only when the server's version has the flag. P is a copy, so the list passed in
    // does not change.
    const auto WithFlag = [](std::vector<TBytes> P, bool Present, uint8_t V) {
      if (Present) P.push_back(P8(V));
      return P;
    };
    const TSeen Seen =
        Run({{"empty", REQUEST_EMPTYTABLE, {}, 0, State(0), [](TDataCursor& C) { C.EmptyTable(); }},
             {"copy",
              REQUEST_COPYTABLE,
              {{P16(CallbackProgress), P16(100)}},
              0,
              State(),
              [](TDataCursor& C) { C.CopyTable("", "Copy", true, true); }},
             {"load",
              REQUEST_LOADFROMSTREAM,
              {},
              0,
              State(),
              [](TDataCursor& C) {
                const uint8_t Stream[3] = {1, 2, 3};
                C.LoadFromStream(Stream, 3, TDataCursor::StreamPlain, true);
              }},
             {"save",
              REQUEST_SAVETOSTREAM,
              {},
              0,
              Join({P32(4), {9, 8, 7, 6}}, State()),
              [&](TDataCursor& C) { C.SaveToStream(Saved, TDataCursor::StreamPlain); }},
             {"add primary",
              REQUEST_ADDPRIMARYINDEX,
              {},
              0,
              State(),
              [&](TDataCursor& C) { C.AddPrimaryIndex(Key, false, 0, 1); }},
             {"add secondary",
              REQUEST_ADDSECONDARYINDEX,
              {},
              0,
              State(),
              [&](TDataCursor& C) { C.AddSecondaryIndex(Key, false, 1, 0); }},
             {"delete index",
              REQUEST_DELETEINDEX,
              {},
              0,
              State(),
              [](TDataCursor& C) { C.DeleteIndex("ByN"); }},
             {"delete all",
              REQUEST_DELETEALLINDEXES,
              {},
              0,
              State(),
              [](TDataCursor& C) { C.DeleteAllIndexes(); }}},
            true, Version);
    // Both index requests carry the definition as its raw 768 bytes.
    const TBytes KeyBytes = Bytes(Key.Bytes.data(), 768);
    // From 4.17 the mode, and after the progress flag the update-error flag (no callback here).
    std::vector<TBytes> Load = Join(Position(), {P32(3), {1, 2, 3}});
    Load = WithFlag(Load, Mode, 0);
    Load = WithFlag(Load, Mode, 0);
    // Puts the progress flag before the update-error flag if there is one, otherwise at the end.
    // With the mode the tail is 0, 1, 0 (mode, progress, update error); without it the tail is
    // just 1.
    Load.insert(Load.end() - (Mode ? 1 : 0), P8(1));
    // Emptying the table sends nothing but the handle, hence the empty first row. The index calls
    // pass 0, 1 and then 1, 0 as their last arguments, so swapped flags would show; the last one
    // goes out only with DataLost.
    const std::vector<std::vector<TBytes>> Expected{
        {},
        {PText(""), PText("Copy"), P8(1), P8(1)},
        Load,
        Join(Position(), Join(WithFlag({}, Mode, 0), {P8(0)})),
        Join(Position(), WithFlag({KeyBytes, P8(0)}, DataLost, 1)),
        Join(Position(), WithFlag({KeyBytes, P8(1)}, DataLost, 0)),
        Join(Position(), {PText("ByN")}),
        Position()};
    EXPECT_EQ(Seen.Params, Expected);
    EXPECT_EQ(Saved, (std::vector<uint8_t>{9, 8, 7, 6}));
  }
}

// The check has to come before anything is sent, so both cases have code 0 and catch the error
// themselves.
TEST_F(RemoteTableClientTest, StreamModesAnOlderServerCannotCarryAreRefusedBeforeSending) {
  uint16_t LoadError = 0, SaveError = 0;
  const TSeen Seen = Run(
      {
          {"load",
           0,
           {},
           0,
           {},
           [&](TDataCursor& C) {
             const uint8_t Stream[1] = {0};
             LoadError =
                 ErrorOf([&] { C.LoadFromStream(Stream, 1, TDataCursor::StreamCachedChanges); });
           }},
          {"save",
           0,
           {},
           0,
           {},
           [&](TDataCursor& C) {
             std::vector<uint8_t> Out;
             SaveError = ErrorOf([&] { C.SaveToStream(Out, TDataCursor::StreamWithHeaders); });
           }},
      },
      true, 41600);
  // These are the placeholders of code 0; the refusals themselves show in the two error codes.
  EXPECT_TRUE(Seen.Params[0].empty() && Seen.Params[1].empty());
  EXPECT_EQ(LoadError, PELDAN_LOADSTREAMERROR);
  EXPECT_EQ(SaveError, PELDAN_SAVESTREAMERROR);
}

// The final flag of a transfer tells the server whether a progress callback is set: 1 for the
// export, 0 for the import after the callback is removed.
TEST_F(RemoteTableClientTest, TransferBlockEndsWithTheProgressWish) {
  uint32_t Exported = 0;
  const TSeen Seen =
      Run({{"export",
            REQUEST_EXPORTTABLE,
            {{P16(CallbackProgress), P16(0)}},
            0,
            State(),
            [&](TDataCursor& C) {
              C.SetProgressCallback([](uint16_t) {});
              Exported = C.ExportTable("out.txt", ';', 1, C.GetFieldDefinition(1), "yyyy/mm/dd",
                                       "hh:nn", ',', true);
            }},
           {"import",
            REQUEST_IMPORTTABLE,
            {},
            0,
            State(10),
            [](TDataCursor& C) {
              C.SetProgressCallback(nullptr);
              // The in-memory flag never reaches the server.
              EXPECT_EQ(C.ImportTable("in.txt", '\t', 0, nullptr, "", "", '.', true, true), 2u);
            }},
           {"refused",
            REQUEST_EXPORTTABLE,
            {},
            PELDAN_OSEACCES,
            {},
            [](TDataCursor& C) {
              C.ExportTable("/etc/hosts", ',', 1, C.GetFieldDefinition(1), "", "", '.', false);
            }}},
          true);
  ASSERT_EQ(Seen.Params.size(), 3u);
  // Three position values and nine of the transfer: file name, separator, field count, one field
  // definition, two formats, decimal character and two flags.
  ASSERT_EQ(Seen.Params[0].size(), 12u);
  EXPECT_EQ(std::vector<TBytes>(Seen.Params[0].begin() + 3, Seen.Params[0].begin() + 6),
            (std::vector<TBytes>{PText("out.txt"), P8(';'), P16(1)}));
  EXPECT_EQ(Seen.Params[0][6].size(), 768u);
  EXPECT_EQ(std::vector<TBytes>(Seen.Params[0].begin() + 7, Seen.Params[0].end()),
            (std::vector<TBytes>{PText("yyyy/mm/dd"), PText("hh:nn"), P8(','), P8(1), P8(1)}));
  // A field count of 0 sends no definition, so the date format follows the count directly and the
  // list has 11 entries.
  EXPECT_EQ(Seen.Params[1], Join(Position(), {PText("in.txt"), P8('\t'), P16(0), PText(""),
                                              PText(""), P8('.'), P8(1), P8(0)}));
  // Seven is the number of visible records in the replied state, not the 8 records of the table.
  EXPECT_EQ(Exported, 7u);
}

}  // namespace
}  // namespace peldan
