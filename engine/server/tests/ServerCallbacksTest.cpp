// Callback frames of kinds 1 to 6 and 8 as a client sees them, answered and unanswered.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/server/ServerCallbacks.h"
#include "engine/server/tests/ServerTestUtil.h"

namespace peldan {
namespace {

using namespace testing_server;

constexpr uint16_t AskAllCode = 9101;
constexpr uint16_t AskDataLostCode = 9102;

struct TAnswers {
  std::atomic<int> Filter{-1}, Abort{-1}, Continue{-1}, Stop{-1}, Action{-1}, Answered{-1};
};
TAnswers Answers;

// A worker with requests that run each callback routine once in the middle of a request.
class TCallingThread : public TServerThread {
 public:
  using TServerThread::TServerThread;

 protected:
  void ProcessDataRequest(uint16_t Code) override {
    const TSafeHandle S = ServerSession()->Handle();
    const uint8_t Record[6] = {1, 2, 3, 4, 5, 6};
    if (Code == AskAllCode) {
      ProgressCallback(S, 40);
      StepProgressCallback(S, "step", 60);
      LogCallback(S, "line");
      Answers.Filter = FilterCallback(S, Record, sizeof Record, 77);
      Answers.Abort = StatementProgressCallback(S, 80, false);
      uint8_t Action = 0;
      Answers.Answered = UpdateErrorCallback(S, Record, sizeof Record, 9729, 1, true, Action);
      Answers.Action = Action;
    } else if (Code == AskDataLostCode) {
      bool Continue = true, Stop = true;
      DataLostCallback(S, 3, "field dropped", Continue, Stop);
      Answers.Continue = Continue;
      Answers.Stop = Stop;
    } else {
      TServerThread::ProcessDataRequest(Code);
      return;
    }
    BeginReply(0);
    FinishReply();
  }
};

class ServerCallbacks : public TServerFixture {
 protected:
  void SetUp() override {
    TServerFixture::SetUp();
    Options.MainThreadFactory = [](TDataServer& S) { return std::make_unique<TCallingThread>(S); };
    Answers.Filter = Answers.Abort = Answers.Continue = Answers.Stop = Answers.Action =
        Answers.Answered = -1;
  }
  // The next frame, which must be a callback of Kind.
  static void ExpectCallback(TTestClient& C, uint16_t Kind) {
    ASSERT_EQ(C.ReceiveReply(), PELDAN_REMOTECALLBACK);
    ASSERT_EQ(C.Frame().ReadU16(), Kind);
  }
};

TEST_F(ServerCallbacks, EachKindCarriesItsDataAndTakesItsAnswer) {
  StartServer();
  for (const int64_t Version : {41800, 41900}) {
    auto C = NewClient();
    ASSERT_EQ(C->ConnectParams(false, Version, "cb" + std::to_string(Version), 1), 0);
    ASSERT_EQ(C->Login("alice", "secret"), 0);
    ASSERT_TRUE(C->Send(AskAllCode));
    TFrameBuffer& F = C->Frame();
    ExpectCallback(*C, CallbackProgress);
    EXPECT_EQ(F.ReadU16(), 40);
    ExpectCallback(*C, CallbackSteppedProgress);
    EXPECT_EQ(F.ReadText(), "step");
    EXPECT_EQ(F.ReadU16(), 60);
    ExpectCallback(*C, CallbackLog);
    EXPECT_EQ(F.ReadText(), "line");

    ExpectCallback(*C, CallbackFilter);
    EXPECT_EQ(F.ReadBytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(F.ReadU32(), 77u);
    ASSERT_TRUE(C->Send(REQUEST_CALLBACKRESPONSE, {U8(1)}));

    ExpectCallback(*C, CallbackStatementProgress);
    EXPECT_EQ(F.ReadU16(), 80);
    EXPECT_EQ(F.ReadU8(), 0);
    ASSERT_TRUE(C->Send(REQUEST_CALLBACKRESPONSE, {U8(0)}));

    // The update-error frame in the client's form: the record, a zeroed one, code, operation
    // and, from 4.19 on, the retry byte.
    ExpectCallback(*C, CallbackUpdateError);
    EXPECT_EQ(F.ReadBytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(F.ReadBytes(), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(F.ReadU32(), 9729u);
    EXPECT_EQ(F.ReadU8(), 1);
    if (Version >= 41900) EXPECT_EQ(F.ReadU8(), 1);
    EXPECT_EQ(F.BytesLeft(), 0u) << Version;
    ASSERT_TRUE(C->Send(REQUEST_CALLBACKRESPONSE, {U8(3)}));

    ASSERT_EQ(C->ReceiveReply(), 0);
    EXPECT_EQ(Answers.Filter, 1);
    EXPECT_EQ(Answers.Abort, 0);
    EXPECT_EQ(Answers.Answered, 1);
    EXPECT_EQ(Answers.Action, 3);
  }
}

TEST_F(ServerCallbacks, DataLostAnsweredOrAbandoned) {
  StartServer();
  auto C = LoggedInClient();
  ASSERT_TRUE(C->Send(AskDataLostCode));
  ExpectCallback(*C, CallbackDataLost);
  EXPECT_EQ(C->Frame().ReadU8(), 3);
  EXPECT_EQ(C->Frame().ReadText(), "field dropped");
  EXPECT_EQ(C->Frame().ReadU8(), 1);
  EXPECT_EQ(C->Frame().ReadU8(), 1);
  // Other requests are refused during the wait; the answer then arrives.
  EXPECT_EQ(C->Exchange(REQUEST_GETDBNAMES), PELDAN_REMOTEINVREQUEST);
  ASSERT_EQ(C->Exchange(REQUEST_CALLBACKRESPONSE, {U8(1), U8(0)}), 0);
  EXPECT_EQ(Answers.Continue, 1);
  EXPECT_EQ(Answers.Stop, 0);

  // A client that goes mid-wait leaves continue False and stop-asking as it was.
  auto Gone = LoggedInClient("gone", 2);
  ASSERT_TRUE(Gone->Send(AskDataLostCode));
  ExpectCallback(*Gone, CallbackDataLost);
  Answers.Continue = -1;
  Gone->Peer().Close();
  ASSERT_TRUE(WaitFor([] { return Answers.Continue != -1; }));
  EXPECT_EQ(Answers.Continue, 0);
  EXPECT_EQ(Answers.Stop, 1);
}

}  // namespace
}  // namespace peldan
