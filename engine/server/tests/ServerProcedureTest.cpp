// Server procedures called through a remote session: against a database server on a loopback
// port with the procedure "Echo", and against scripted servers for the frames themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/PELDANSession.h"
#include "engine/server/ClientServer.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/tests/EchoProcedure.h"
#include "engine/server/tests/FakeServer.h"
#include "engine/server/tests/ServerTestUtil.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/DataSession.h"
#include "engine/support/BlobCopy.h"

namespace peldan {
namespace {

using testing_server::ExpectEcho;
using testing_server::Int32;
using testing_server::Pattern;
using testing_server::TEchoCounts;
using testing_server::TParamSet;
using testing_server::WaitFor;
using TBytes = std::vector<uint8_t>;

class ServerProcedureTest : public testing_server::TServerFixture {
 protected:
  // The hook is in place before the server starts. Both users can log in, but the right to execute
  // Echo goes to alice alone; the test of forbidden procedures relies on bob lacking it.
  void SetUp() override {
    TServerFixture::SetUp();
    InstallClientServer();
    InstallHook();
    StartServer([](TConfiguration& C) {
      C.AddUser("bob", "secret", "", false, 100);
      C.AddProcedure("Echo", "");
      C.AddProcedureUser("Echo", "alice", ProcedureRightExecute);
    });
    Alice = Session("alice");
  }
  // Sessions log out and are destroyed while the server still runs. The hook is then cleared,
  // because it holds a pointer to Counts, a member of this fixture.
  void TearDown() override {
    for (auto& S : Sessions) S->Logout();
    Sessions.clear();
    Engine().SetOnServerProcedure(nullptr, nullptr);
    TServerFixture::TearDown();
  }

  // Virtual so that a derived fixture can leave the engine's hook to someone else. Counts is
  // handed to the procedure as its data pointer and collects what was started, finished and
  // aborted.
  virtual void InstallHook() {
    Engine().SetOnServerProcedure(&Counts, testing_server::EchoProcedure);
  }

  // Logs in over the loopback port and returns a pointer the caller does not own. It stays good
  // until TearDown clears Sessions; growth of the vector moves the unique_ptr, not the session
  // behind it. The connection settings have to be filled in before Connect.
  TRemoteSession* Session(const std::string& User) {
    auto S = std::make_unique<TDataSession>(ClientEngine);
    S->SetSessionType(TSessionType::stRemote);
    S->RemotePort = Server->MainPort();
    S->RemoteTimeout = 10;
    S->RemoteUser = User;
    S->RemotePassword = "secret";
    S->SetRemoteEncryptionPassword(Settings.EncryptionPassword);
    S->Connect();
    S->Login();
    TRemoteSession* R = GetRemoteSession(*S);
    Sessions.push_back(std::move(S));
    return R;
  }

  TEchoCounts Counts;
  // The client side has an engine of its own, apart from the server's Engine(). It is declared
  // before Sessions, so it is destroyed after the sessions built on it.
  TDataEngine ClientEngine;
  std::vector<std::unique_ptr<TDataSession>> Sessions;
  TRemoteSession* Alice = nullptr;
};

TEST_F(ServerProcedureTest, EchoReturnsItsInputs) {
  struct Case {
    const char* Name;
    TParamSet Params;
  };
  std::vector<Case> Cases;
  Cases.push_back({"none", {}});
  Cases.push_back({"values", {}});
  Cases.back()
      .Params.Value(dtInteger, Int32(42))
      .Value(dtString, TBytes(20, 'x'))
      .Null(dtInteger, 4);
  Cases.push_back({"blobs", {}});
  // Mixes the BLOB forms that are easy to confuse: one of 1,048,576 bytes, a NULL one and an empty
  // one, with an integer between them, so that a slip in pairing values with BLOB bytes shows up.
  Cases.back()
      .Params.Blob(Pattern(1 << 20))
      .Null(dtBlob, 8)
      .Blob({})
      .Value(dtInteger, Int32(-7))
      .Blob(Pattern(3));
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    TServerProcedureResult Out;
    K.Params.Call(*Alice, "Echo", Out);
    ExpectEcho(K.Params, Out);
  }
  // One finished run for each of the three cases.
  EXPECT_EQ(Counts.Finished.load(), 3);
}

TEST_F(ServerProcedureTest, ProgressReachesTheHandlerAndAbortStopsTheProcedure) {
  struct Case {
    int AbortAt;  // the percentage whose handler sets Abort; -1 never
    std::vector<uint16_t> Seen;
    bool Echoed;
  };
  TParamSet In;
  In.Value(dtInteger, Int32(5));
  TDataSession& S = Alice->Session();
  // Echo reports at 0, 50 and 100 percent. An abort at 50 therefore leaves {0, 50} seen, and the
  // call returns normally with an empty result instead of an error.
  for (const Case& K :
       {Case{-1, {0, 50, 100}, true}, Case{0, {0}, false}, Case{50, {0, 50}, false}}) {
    SCOPED_TRACE(K.AbortAt);
    std::vector<uint16_t> Seen;
    S.OnRemoteProcedureProgress = [&](const std::string& Status, uint16_t Percent, bool& Abort) {
      EXPECT_EQ(Status, "Echo");
      EXPECT_FALSE(Abort);
      Seen.push_back(Percent);
      // Percent is unsigned and is widened to int for the comparison, so an AbortAt of -1 matches
      // no report.
      Abort = Percent == K.AbortAt;
    };
    // Counts adds up over the cases, so the difference from this value is what belongs to one
    // case.
    const int Aborted = Counts.Aborted;
    TServerProcedureResult Out;
    In.Call(*Alice, "Echo", Out);
    EXPECT_EQ(Seen, K.Seen);
    EXPECT_EQ(Counts.Aborted - Aborted, K.Echoed ? 0 : 1);
    if (K.Echoed)
      ExpectEcho(In, Out);
    else
      EXPECT_EQ(Out.Count, 0);
  }
  // The last handler refers to variables of a loop pass that has ended, so it must not stay
  // installed.
  S.OnRemoteProcedureProgress = nullptr;
}

TEST_F(ServerProcedureTest, AHandlerThatRaisesAbortsTheProcedureAndRaisesAfterTheReply) {
  TDataSession& S = Alice->Session();
  S.OnRemoteProcedureProgress = [](const std::string&, uint16_t Percent, bool&) {
    if (Percent == 50) throw std::runtime_error("handler failed");
  };
  TParamSet In;
  In.Value(dtInteger, Int32(5));
  TServerProcedureResult Out;
  // The exception has to wait until the server's reply has been read. If it left the call earlier,
  // that reply would still be in the stream and the next call on this session would take it for
  // its own.
  EXPECT_THROW(In.Call(*Alice, "Echo", Out), std::runtime_error);
  EXPECT_EQ(Counts.Aborted.load(), 1);
  // The connection is still in step.
  S.OnRemoteProcedureProgress = nullptr;
  In.Call(*Alice, "Echo", Out);
  ExpectEcho(In, Out);
}

TEST_F(ServerProcedureTest, AForbiddenProcedureLooksLikeAMissingOne) {
  TRemoteSession* Bob = Session("bob");
  struct Case {
    TRemoteSession* Caller;
    const char* Name;
  };
  // Bob calling the existing Echo must get the same code as a call to the unknown Ghost, with the
  // name as he gave it, so the error does not tell him that Echo exists.
  for (const Case& K : {Case{Bob, "Echo"}, Case{Bob, "Ghost"}, Case{Alice, "Ghost"}}) {
    SCOPED_TRACE(K.Name);
    TServerProcedureResult Out;
    try {
      TParamSet{}.Call(*K.Caller, K.Name, Out);
      ADD_FAILURE() << "no error";
    } catch (const EPELDANEngineError& E) {
      EXPECT_EQ(E.ErrorCode, 11300);
      EXPECT_EQ(E.ErrorProcedure, K.Name);
    }
    // The refusal is an ordinary error reply and costs the caller neither connection nor session.
    EXPECT_TRUE(K.Caller->Connected());
  }
  EXPECT_EQ(Counts.Started.load(), 0);
}

TEST_F(ServerProcedureTest, WithoutAHookTheCallReturnsNothing) {
  Engine().SetOnServerProcedure(nullptr, nullptr);
  TParamSet In;
  In.Value(dtInteger, Int32(5)).Blob(Pattern(10));
  TServerProcedureResult Out;
  // A leftover count shows that the call resets the result even when nothing comes back.
  Out.Count = 9;
  In.Call(*Alice, "Echo", Out);
  EXPECT_EQ(Out.Count, 0);
  EXPECT_TRUE(Out.Record.empty() && Out.Definitions.empty() && Out.Blobs.empty());
}

TEST_F(ServerProcedureTest, BadInputsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* Name;
    void (*Spoil)(TParamSet&);
  };
  // A slot is an indicator byte followed by the data; for a BLOB that is four bytes of length and
  // four of handle, hence the offsets 1 and 5 below. Laid end to end, the two slots take 5 + 9 =
  // 14 bytes, so the 5-byte integer slot moved to offset 10 would end at 15.
  const Case Cases[] = {
      {"value past the record", [](TParamSet& P) { P.Definitions[0].Offset = 10; }},
      {"BLOB slot too small", [](TParamSet& P) { P.Definitions[1].PhysicalSize = 4; }},
      {"BLOB of no copy",
       [](TParamSet& P) { std::memset(&P.Record[P.Definitions[1].Offset + 5u], 0xEE, 4); }},
      {"BLOB longer than its copy",
       [](TParamSet& P) { std::memset(&P.Record[P.Definitions[1].Offset + 1u], 0x7F, 4); }},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    TParamSet In;
    In.Value(dtInteger, Int32(5)).Blob(Pattern(10));
    K.Spoil(In);
    TServerProcedureResult Out;
    try {
      In.Call(*Alice, "Echo", Out);
      ADD_FAILURE() << "no error";
    } catch (const EPELDANEngineError& E) {
      EXPECT_EQ(E.ErrorCode, PELDAN_SQLEXEC);
    }
  }
  TServerProcedureResult Out;
  // A count of 1 without definitions or a record must be refused as well, before the null pointers
  // are read.
  EXPECT_THROW(Alice->CallServerProcedure("Echo", 1, nullptr, nullptr, 0, Out), EPELDANEngineError);
  EXPECT_EQ(Counts.Started.load(), 0);
  // A sound call on the same session shows that the refusals left no half-sent request behind.
  TParamSet Good;
  Good.Value(dtInteger, Int32(5));
  Good.Call(*Alice, "Echo", Out);
  ExpectEcho(Good, Out);
}

TEST_F(ServerProcedureTest, AClientThatGoesAwayDuringProgressAbortsTheProcedure) {
  // A raw client is used because it can leave the callback unanswered, which a regular session
  // would answer by itself.
  auto C = LoggedInClient();
  ASSERT_TRUE(C->Send(REQUEST_PROCEDURE, {testing_server::Text("Echo"), testing_server::U16(0)}));
  ASSERT_EQ(C->ReceiveReply(), PELDAN_REMOTECALLBACK);
  EXPECT_EQ(C->Frame().ReadU16(), CallbackProcedureProgress);
  C->Peer().Close();
  // The server notices the closed socket on its own thread, so the count has to be waited for.
  EXPECT_TRUE(WaitFor([&] { return Counts.Aborted == 1; }));
  EXPECT_EQ(Counts.Finished.load(), 0);
  // The server goes on serving everyone else.
  TParamSet In;
  In.Value(dtInteger, Int32(5));
  TServerProcedureResult Out;
  In.Call(*Alice, "Echo", Out);
  ExpectEcho(In, Out);
}

// The component layer serves the hook: its handler finds the inputs in RemoteParams, and what
// it leaves there comes back, BLOBs included.
class ServerProcedureComponentTest : public ServerProcedureTest {
 protected:
  void SetUp() override {
    // First: the engine component makes the engine a local one, which the server fixture undoes.
    InitComponentLayer();
    ServerProcedureTest::SetUp();
  }
  // Undone in reverse order of SetUp: the server goes first, while the component layer its handler
  // belongs to still exists.
  void TearDown() override {
    ServerProcedureTest::TearDown();
    ShutdownComponentLayer();
  }
  // Left empty so that the echo procedure does not take the place of the component layer's hook.
  void InstallHook() override {}
};

TEST_F(ServerProcedureComponentTest, TheHandlersParametersGoBothWays) {
  std::string Called;
  EngineInstance()->OnServerProcedure = [&](TPELDANEngine&, TPELDANSession& S,
                                            const std::string& Name) {
    Called = Name;
    TPELDANParams& P = S.RemoteParams();
    P.ParamByName("n")->SetAsInteger(P.ParamByName("n")->AsInteger() + 1);
    const std::string Doc = P.ParamByName("doc")->AsString();
    // Reversing the text shows that the BLOB was read and rewritten by the handler; an unchanged
    // copy of the input would fail the check below.
    P.ParamByName("doc")->SetAsBlob(std::string(Doc.rbegin(), Doc.rend()));
    P.AddParam()->SetName("note");
    P.ParamByName("note")->SetAsString("済");
  };
  const TBytes Doc = Pattern(200000);
  TPELDANParams In(nullptr);
  In.AddParam()->SetName("n");
  In.ParamByName("n")->SetAsInteger(41);
  In.AddParam()->SetName("doc");
  In.ParamByName("doc")->SetAsBlob(std::string(Doc.begin(), Doc.end()));
  std::vector<TFieldDefinition> Definitions;
  TBytes Record;
  // The copies are not an argument of the call, as the BLOB slots in Record carry just a length
  // and a handle. They have to stay in scope until the call has returned.
  TParamBlobCopies Copies;
  const int Count = In.BuildDefinitions(Definitions, Record, Copies);
  TServerProcedureResult Result;
  Alice->CallServerProcedure("Echo", static_cast<uint16_t>(Count), Definitions.data(),
                             Record.data(), static_cast<uint32_t>(Record.size()), Result);
  EXPECT_EQ(Called, "Echo");

  // The result's record reads back like any parameter record of this side.
  TPELDANParams Out(nullptr);
  Out.LoadFromDefinitions(Result.Count, Result.Definitions.data(), Result.Record.data(),
                          static_cast<uint32_t>(Result.Record.size()));
  // The two parameters sent and the "note" that the handler added.
  ASSERT_EQ(Out.Count(), 3);
  EXPECT_EQ(Out.ParamByName("n")->AsInteger(), 42);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 200,000 bytes twice.
  EXPECT_TRUE(Out.ParamByName("doc")->AsString() == std::string(Doc.rbegin(), Doc.rend()));
  EXPECT_EQ(Out.ParamByName("note")->AsString(), "済");
}

// ---- the frames, against scripted servers

class ServerProcedureFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallClientServer(); }
  std::unique_ptr<TDataSession> Connected(uint16_t Port) {
    return peldan::testing::ConnectedSession(E, Port);
  }
  // Shared by the client session and the scripted server of a test.
  TDataEngine E;
};

TEST_F(ServerProcedureFrameTest, TheRequestCarriesTheNameAndTheParameterBlock) {
  using namespace peldan::testing;
  TParamSet In;
  In.Value(dtInteger, Int32(42)).Blob(Pattern(5)).Null(dtBlob, 8);
  // Describes the single value of the scripted reply: a 2-byte word, whose slot is 3 bytes with
  // its indicator.
  TFieldDefinition Word{};
  Word.DataType = dtWord;
  Word.PhysicalSize = 2;
  std::vector<TBytes> Got;
  // The script runs beside the test and fills Got, which the test reads after Join. A failed
  // ASSERT inside it leaves the script alone, not the test.
  TFakeServer Server(E, [&](TFakeServer& F) {
    TRawPeer* P = F.Accept();
    ASSERT_NE(P, nullptr);
    F.ServeConnect(*P);
    ASSERT_EQ(F.Next(*P), REQUEST_PROCEDURE);
    while (P->Frame().BytesLeft() > 0) Got.push_back(P->Frame().ReadBytes());
    // Status text, percentage and the abort flag, still 0. The client must answer with its
    // handler's flag before the reply can follow; a handler that does not touch it sends 0.
    P->SendFrame(PELDAN_REMOTECALLBACK,
                 {P16(CallbackProcedureProgress), PText("集計中"), P16(30), P8(0)});
    ASSERT_EQ(F.Next(*P), REQUEST_CALLBACKRESPONSE);
    EXPECT_EQ(P->Frame().ReadU8(), 0);
    const auto* W = reinterpret_cast<const uint8_t*>(&Word);
    P->SendFrame(0, {P16(1), TBytes(W, W + sizeof Word), TBytes{1, 0x34, 0x12}});
    F.Next(*P);
  });
  auto S = Connected(Server.Port());
  std::vector<uint16_t> Seen;
  S->OnRemoteProcedureProgress = [&](const std::string&, uint16_t Percent, bool&) {
    Seen.push_back(Percent);
  };
  TServerProcedureResult Out;
  In.Call(*GetRemoteSession(*S), "集計", Out);
  // Disconnecting comes first because the script is still in its last Next, and Join waits for the
  // script to end.
  S->Disconnect();
  Server.Join();

  // Name, count, three definitions, then each value; a BLOB's handle goes as zeros and its
  // bytes follow it (none for the NULL one).
  TBytes Blob0(9, 0), Blob1(9, 0);
  // Indicator 1 and length 5; the handle bytes stay zero, since a handle means nothing on the
  // other side. Blob1, for the NULL value, is zero throughout.
  Blob0[0] = 1;
  Blob0[1] = 5;
  // Name and count make 2, the definitions 3, the integer 1, and the two BLOBs 2 each for slot and
  // bytes: 10 in all.
  ASSERT_EQ(Got.size(), 10u);
  EXPECT_EQ(std::string(Got[0].begin(), Got[0].end()), "集計");
  EXPECT_EQ(Got[1], P16(3));
  for (int I = 0; I < 3; ++I) {
    ASSERT_EQ(Got[2 + I].size(), FrameDefinitionSize);
    // Definitions travel as the leading FrameDefinitionSize bytes of the structure, so its layout
    // is part of the protocol.
    EXPECT_EQ(0, std::memcmp(Got[2 + I].data(), &In.Definitions[I], FrameDefinitionSize));
  }
  // The indicator, then 42 with its low byte first.
  EXPECT_EQ(Got[5], (TBytes{1, 42, 0, 0, 0}));
  EXPECT_EQ(Got[6], Blob0);
  EXPECT_EQ(Got[7], Pattern(5));
  EXPECT_EQ(Got[8], Blob1);
  EXPECT_TRUE(Got[9].empty());
  EXPECT_EQ(Seen, std::vector<uint16_t>{30});
  ASSERT_EQ(Out.Count, 1);
  EXPECT_EQ(Out.Record, (TBytes{1, 0x34, 0x12}));
}

TEST_F(ServerProcedureFrameTest, ADamagedReplyIsRefused) {
  using namespace peldan::testing;
  TFieldDefinition Blob{};
  Blob.DataType = dtBlob;
  Blob.PhysicalSize = 8;
  const auto* B = reinterpret_cast<const uint8_t*>(&Blob);
  const TBytes Def(B, B + sizeof Blob);
  TFieldDefinition Past = Blob;
  // A slot of 1 + 8 bytes at offset 4 would end at 13, beyond the 9 bytes of the value sent with
  // it.
  Past.Offset = 4;
  const auto* PB = reinterpret_cast<const uint8_t*>(&Past);
  const TBytes PastDef(PB, PB + sizeof Past);
  // Indicator 1, length 3 and a zero handle. Three BLOB bytes would fit this slot, so the case
  // that sends four fails on the length alone.
  const TBytes Value{1, 3, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* Name;
    std::vector<TBytes> Reply;
    uint16_t Code;
  };
  // The first four replies break the agreement between count, definitions, slots and BLOB bytes,
  // and are refused as damaged data. The last is well formed, but its callback kind does not
  // belong to a procedure call, so it has a code of its own.
  const std::vector<Case> Cases = {
      {"more definitions than sent", {P16(2), Def, Value, TBytes(3, 7)}, PELDAN_UNCOMPRESS},
      {"value past the record", {P16(1), PastDef, Value, TBytes(3, 7)}, PELDAN_UNCOMPRESS},
      {"BLOB bytes of another length", {P16(1), Def, Value, TBytes(4, 7)}, PELDAN_UNCOMPRESS},
      {"value of another size", {P16(1), Def, TBytes(5, 1), TBytes(3, 7)}, PELDAN_UNCOMPRESS},
      {"a callback no procedure sends", {P16(CallbackLog), PText("x")}, PELDAN_REMOTECALLBACKERR},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    // The expected code also tells which kind of frame the script sends: a callback for the last
    // case, a normal reply for the others.
    const bool Callback = K.Code == PELDAN_REMOTECALLBACKERR;
    TFakeServer Server(E, [&](TFakeServer& F) {
      TRawPeer* P = F.Accept();
      ASSERT_NE(P, nullptr);
      F.ServeConnect(*P);
      ASSERT_EQ(F.Next(*P), REQUEST_PROCEDURE);
      P->SendFrame(Callback ? PELDAN_REMOTECALLBACK : 0, K.Reply);
      F.Next(*P, nullptr, 1000);
    });
    auto S = Connected(Server.Port());
    TServerProcedureResult Out;
    try {
      TParamSet{}.Call(*GetRemoteSession(*S), "Echo", Out);
      ADD_FAILURE() << "no error";
    } catch (const EPELDANEngineError& Error) {
      EXPECT_EQ(Error.ErrorCode, K.Code);
    }
    // A refused reply must leave nothing half filled in the result, even where the first
    // definition was sound.
    EXPECT_EQ(Out.Count, 0);
    // The server would wait for an answer to the callback for ever.
    if (Callback) {
      EXPECT_FALSE(S->Connected());
    }
    // Called for the dropped connection too, so disconnecting a session that is no longer
    // connected has to be harmless. As above, it precedes Join so that the script can end.
    S->Disconnect();
    Server.Join();
  }
}

}  // namespace
}  // namespace peldan
