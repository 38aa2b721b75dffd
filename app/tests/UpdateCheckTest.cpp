/*
 * Drives the update check end to end against a scripted service on the loopback address, and its
 * reply parser and failure handler directly. A test writes the service's address to a registry
 * kept in a temporary folder, builds a checker with a fixed current day, and starts it with
 * StartIfDue. The exchange runs on a worker, so Finish must pump the main thread's events before
 * results are read. The outcome is then judged by what the check left in the registry, the next
 * check day and the version, and by the reply kept in the client.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <vector>

#include "app/UpdateCheck.h"
#include "app/tests/FakeUpdateService.h"
#include "platform/settings/Registry.h"
#include "workbench/tests/FormHarness.h"

namespace tessary {
namespace {

using test::ClosedPort;
using test::TFakeService;

// 1 March 2024 and 15 March 2024 as day serials.
constexpr int32_t March1 = 45352;
constexpr int32_t March15 = 45366;

const QString RegKeyOfTest = QStringLiteral("Software\\korv\\Tessary_2");
const QString VerConst = QStringLiteral("Software\\korv\\TessaryVer\\CONST");

// The last number is above 2147483647, so the request test also shows that it is written unsigned.
TUpdateIdentity Identity() {
  return {2, QStringLiteral("2.0.1.5"), QStringLiteral("事務所PC"), 3405691582};
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() : registry(dir.path() + QStringLiteral("/reg.reg")) {}

  void UseService(int Port) {
    registry.WriteString(VerConst, QStringLiteral("UpdateHost"), QStringLiteral("127.0.0.1"));
    registry.WriteInteger(VerConst, QStringLiteral("UpdatePort"), Port);
  }
  std::unique_ptr<TUpdateChecker> Checker(int32_t Today) {
    // Each call gives a new checker on the same registry, which stands for a new run of the
    // program: what was stored stays, what the checker remembered is gone.
    auto C = std::make_unique<TUpdateChecker>(registry, RegKeyOfTest, Identity());
    C->Today = [Today] { return Today; };
    return C;
  }
  // Runs the main thread's events until the worker has ended (a guard, not a timing).
  static void Finish(TUpdateChecker& C) {
    // ASSERT macros return only from this function, so a caller goes on after a failure here.
    ASSERT_TRUE(C.UpdateClient);
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!C.UpdateClient->Finished() && std::chrono::steady_clock::now() < Deadline) {
      QCoreApplication::processEvents();
      QThread::msleep(5);
    }
    ASSERT_TRUE(C.UpdateClient->Finished());
  }
  int32_t CheckDay() {
    // 0 also stands for a value that was never written, which lets a test tell "not postponed"
    // from a stored day.
    return registry
        .ReadInteger(RegKeyOfTest + QStringLiteral("\\CONST"), QStringLiteral("UP_KAKUNIN_DAY"))
        .value_or(0);
  }
  QString Version() {
    return registry.ReadString(VerConst, QStringLiteral("Version")).value_or(QStringLiteral("-"));
  }
  // One check against a service sending Script; the client is handed back for its reply.
  std::unique_ptr<TUpdateChecker> CheckAgainst(std::vector<TFakeService::TSegment> Script,
                                               TBlockingTimings Timings = {}, int HoldMs = 0) {
    TFakeService Service(std::move(Script), HoldMs);
    UseService(Service.port);
    auto C = Checker(March1);
    // The worker may use the timings as soon as it runs, so they are set before StartIfDue.
    C->Timings = Timings;
    EXPECT_TRUE(C->StartIfDue(false, QStringLiteral("NO"), 0));
    Finish(*C);
    // The service ends with this function, so its requests are counted here and not by the caller.
    EXPECT_EQ(Service.Requests().size(), 1u);
    return C;
  }

  // The folder is declared before the registry because the registry's path is taken from it, and
  // members are built in this order.
  QTemporaryDir dir;
  TRegistry registry;
  test::TScriptedServices services;
};

TEST_F(UpdateCheckTest, RequestIsTheFieldsInCp932WithoutLineEnd) {
  // The three kanji take two bytes each in CP932, six in all, while PC stays ASCII. The request
  // stops after the last digit.
  const QByteArray Expected = QByteArray("3#01#TESSARY#02#2#03#2.0.1.5#04#") +
                              QByteArray("\x8E\x96\x96\xB1\x8F\x8A") +
                              QByteArray("PC#05#3405691582");
  EXPECT_EQ(UpdateRequest(Identity()), Expected);
}

TEST_F(UpdateCheckTest, StartsOnlyWhenDueAndOncePerRun) {
  TFakeService Service({{0, "30#11#2.0.1.5"}});
  struct TCase {
    const char* name;
    bool lan;
    const char* kanri;
    int32_t checkDay;
    bool host;
    bool starts;
  };
  // The first four cases each differ from the last one in a single condition, so each refusal has
  // one possible cause.
  const TCase Cases[] = {
      {"checked today already", false, "NO", March1, true, false},
      {"LAN client", true, "NO", March1 - 1, true, false},
      {"updates managed by hand", false, "YES", March1 - 1, true, false},
      {"no service configured", false, "NO", March1 - 1, false, false},
      {"due since yesterday", false, "NO", March1 - 1, true, true},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.name);
    if (T.host)
      UseService(Service.port);
    else
      registry.DeleteValue(VerConst, QStringLiteral("UpdateHost"));
    auto C = Checker(March1);
    EXPECT_EQ(C->StartIfDue(T.lan, QLatin1String(T.kanri), T.checkDay), T.starts);
    EXPECT_EQ(bool(C->UpdateClient), T.starts);
    if (!T.starts) continue;
    // The second start passes day 0, which is due by date, so its refusal comes from the earlier
    // start.
    Finish(*C);
    // The same request is not sent twice in one run.
    EXPECT_FALSE(C->StartIfDue(false, QStringLiteral("NO"), 0));
  }
  const std::vector<QByteArray> Requests = Service.Requests();
  // One request in total also shows that the refused cases sent nothing.
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(Requests[0], UpdateRequest(Identity()));
  EXPECT_EQ(Version(), QStringLiteral("2.0.1.5"));
}

TEST_F(UpdateCheckTest, RefusedConnectionWaitsTenDays) {
  UseService(ClosedPort());
  auto First = Checker(March1);
  ASSERT_TRUE(First->StartIfDue(false, QStringLiteral("NO"), 0));
  Finish(*First);
  // The stored day is itself still closed: with 45352 as today, 45362 is stored, days 45353 to
  // 45362 do not start and 45363 does.
  EXPECT_EQ(CheckDay(), March1 + 10);
  EXPECT_TRUE(services.messages.Shown().empty());
  for (int32_t Day = March1 + 1; Day <= March1 + 10; ++Day)
    EXPECT_FALSE(Checker(Day)->StartIfDue(false, QStringLiteral("NO"), CheckDay())) << Day;
  EXPECT_TRUE(Checker(March1 + 11)->StartIfDue(false, QStringLiteral("NO"), CheckDay()));
}

TEST_F(UpdateCheckTest, FirewallRefusalIsToldOnTheMainThread) {
  auto C = Checker(March1);
  // The client is never started; it only supplies the port that the message names.
  TBlockingClient Client(QStringLiteral("127.0.0.1"), 2510, UpdateRequest(Identity()));
  // Both permission errors count as a firewall's refusal and show a message. A timeout postpones
  // the check just the same but stays silent.
  for (int Error : {EACCES, EPERM, ETIMEDOUT}) {
    services.messages.Clear();
    C->SocketFailed(Client, Error);
    EXPECT_EQ(CheckDay(), March1 + 10);
    if (Error == ETIMEDOUT) {
      EXPECT_TRUE(services.messages.Shown().empty());
    } else {
      ASSERT_EQ(services.messages.Shown().size(), 1u);
      EXPECT_EQ(
          services.messages.LastText(),
          QStringLiteral("ファイアウォールにより更新確認（ポート2510）の接続が拒否されました。"
                         "\r\n次回の確認は10日後に行います。"));
    }
  }
}

TEST_F(UpdateCheckTest, RepliesInSegmentsArriveWholeAndAGapCutsThem) {
  // Pauses of 100 stay within one reply, while the pause of 600 further down ends it, so the
  // default limit for a gap must lie between the two.
  auto Whole = CheckAgainst({{0, "31#11#2."}, {100, "1.0.0#12"}, {100, "#20240315"}});
  EXPECT_EQ(Whole->UpdateClient->Reply, QStringLiteral("31#11#2.1.0.0#12#20240315"));
  EXPECT_EQ(Version(), QStringLiteral("2.1.0.0"));
  EXPECT_EQ(CheckDay(), March15);

  auto Cut = CheckAgainst({{0, "31#11#2.2.0.0"}, {600, "#12#20240320"}});
  EXPECT_EQ(Cut->UpdateClient->Reply, QStringLiteral("31#11#2.2.0.0"));
  // Without its day the reply is no valid answer.
  EXPECT_EQ(Version(), QStringLiteral("2.1.0.0"));
  // The failed check replaces the later day stored by the first one, 45366, with 45362.
  EXPECT_EQ(CheckDay(), March1 + 10);
}

TEST_F(UpdateCheckTest, InvalidRepliesPostponeAndKeepTheVersion) {
  struct TCase {
    const char* name;
    QByteArray reply;
  };
  const TCase Cases[] = {
      {"10 KB", QByteArray(10240, '3')},
      {"unknown code", "32#11#2.1.0.0#12#20240315"},
      {"day two years on", "31#11#2.1.0.0#12#20260301"},
      {"three-part version", "30#11#2.1.0"},
      {"empty", ""},
  };
  // The stored version differs from those in the bad replies, so a version taken from one of them
  // would show.
  registry.WriteString(VerConst, QStringLiteral("Version"), QStringLiteral("2.0.0.0"));
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.name);
    // Cleared for each case, or the day stored by the case before would satisfy the check below.
    registry.WriteInteger(RegKeyOfTest + QStringLiteral("\\CONST"),
                          QStringLiteral("UP_KAKUNIN_DAY"), 0);
    auto C = CheckAgainst({{0, T.reply}});
    EXPECT_EQ(CheckDay(), March1 + 10);
    EXPECT_EQ(Version(), QStringLiteral("2.0.0.0"));
  }
}

TEST_F(UpdateCheckTest, ReplyRules) {
  struct TCase {
    QString reply;
    bool valid;
    int32_t nextDay;
  };
  // Counted from 1 March 2024, a next day may lie 0 to 366 days ahead: 2 March 2025 is 366 and
  // passes, 3 March is 367 and fails. Yesterday and 30 February fail too. Code 31 needs a day,
  // code 30 does without and gives 0. The version must be four numbers, and a line end after the
  // reply is accepted.
  const TCase Cases[] = {
      {QStringLiteral("30#11#2.1.0.0"), true, 0},
      {QStringLiteral("30#11#2.1.0.0#12#"), true, 0},
      {QStringLiteral("31#11#2.1.0.0#12#20240301\r\n"), true, March1},
      {QStringLiteral("31#11#10.0.12.345#12#20250301"), true, March1 + 365},
      {QStringLiteral("31#11#2.1.0.0#12#20250302"), true, March1 + 366},
      {QStringLiteral("31#11#2.1.0.0#12#20250303"), false, 0},
      {QStringLiteral("31#11#2.1.0.0#12#20240229"), false, 0},
      {QStringLiteral("31#11#2.1.0.0#12#20240230"), false, 0},
      {QStringLiteral("31#11#2.1.0.0"), false, 0},
      {QStringLiteral("30#11#2.1.0.x"), false, 0},
      {QStringLiteral("30#11#2.1.0.0.0"), false, 0},
      {QStringLiteral("x30#11#2.1.0.0"), false, 0},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.reply.toStdString());
    const auto R = ParseUpdateReply(T.reply, March1);
    ASSERT_EQ(R.has_value(), T.valid);
    if (R) {
      EXPECT_EQ(R->NextDay, T.nextDay);
    }
  }
}

TEST_F(UpdateCheckTest, SilentServiceLeavesTheMainThreadRunning) {
  int Ticks = 0;
  QTimer Timer;
  QObject::connect(&Timer, &QTimer::timeout, [&] { ++Ticks; });
  Timer.start(10);
  TBlockingTimings Short;
  // The worker gives up after 300 ms, well before the service lets go at 1500. A 10 ms timer can
  // fire about 30 times in that span, so more than 10 ticks leaves room for a slow machine.
  Short.FirstDataMs = 300;
  auto C = CheckAgainst({}, Short, 1500);
  EXPECT_TRUE(C->UpdateClient->Reply.isEmpty());
  EXPECT_EQ(CheckDay(), March1 + 10);
  EXPECT_GT(Ticks, 10);
}

TEST_F(UpdateCheckTest, FullChunksAreTakenByTheirCount) {
  // 256 + 256 + 1 bytes must come back as 513 characters, with none lost or repeated where a full
  // chunk ends. The text is no valid answer, yet Reply still holds it.
  auto C = CheckAgainst({{0, QByteArray(256, 'A')}, {0, QByteArray(256, 'B')}, {0, "C"}});
  EXPECT_EQ(C->UpdateClient->Reply,
            QString(256, QLatin1Char('A')) + QString(256, QLatin1Char('B')) + QStringLiteral("C"));
}

TEST_F(UpdateCheckTest, DestroyingTheCheckerWakesAWaitingWorker) {
  TFakeService Service({}, 1500);
  UseService(Service.port);
  auto C = Checker(March1);
  ASSERT_TRUE(C->StartIfDue(false, QStringLiteral("NO"), 0));
  // The worker now waits a minute for data that never comes.
  while (Service.Requests().empty()) QThread::msleep(5);
  // The request has arrived, so the worker is past connecting. A check broken off this way is not
  // a failed one: a failure would have stored 45362, but the day stays unwritten.
  C.reset();
  EXPECT_EQ(CheckDay(), 0);
}

}  // namespace
}  // namespace tessary
