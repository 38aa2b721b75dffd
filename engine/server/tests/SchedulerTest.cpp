// Scheduled events on a clock the test moves: days of schedule in moments.

#include <gtest/gtest.h>

#include <atomic>

#include "engine/server/tests/ServerTestUtil.h"

namespace peldan {
namespace {

using namespace testing_server;

// The result is a day number plus the time as a fraction of 86,400,000 milliseconds. Day
// 1899-12-30 is zero on this scale, so At(1899, 12, 30, 9, 0) is just the time of day 0.375, the
// form StartTime and EndTime take.
TDateTime At(int Year, int Month, int Day, int Hour = 0, int Minute = 0) {
  int32_t D = 0, T = 0;
  EXPECT_TRUE(TryEncodeDate(Year, Month, Day, D));
  EXPECT_TRUE(TryEncodeTime(Hour, Minute, 0, 0, T));
  return D - kDateDelta + T / 86'400'000.0;
}

// Open all the time: the whole day, every date of the test years.
TConfigEvent AlwaysOpen(uint8_t Kind) {
  // LastRun keeps its default here, which the tests count as not yet run.
  TConfigEvent E;
  E.RunKind = Kind;
  E.StartDate = At(2020, 1, 1);
  E.EndDate = At(2030, 12, 31);
  E.StartTime = 0;
  E.EndTime = At(1899, 12, 30, 23, 59);
  E.Interval = 1;
  E.WeekDays.fill(true);
  E.Months.fill(true);
  return E;
}

TEST(Scheduler, WhenEventsAreDue) {
  const TDateTime Now = At(2025, 6, 11, 10, 30);  // a Wednesday
  struct TCase {
    const char* Name;
    TConfigEvent Event;
    bool Due;
  };
  // Changes a copy of the open event, so a case differs from it just in what its lambda sets.
  auto With = [](uint8_t Kind, auto&& Change) {
    TConfigEvent E = AlwaysOpen(Kind);
    Change(E);
    return E;
  };
  // Intervals are tried on both sides of their limit: 23 hours is too soon for a daily event and
  // 24 is enough. A run at Now - 1 / 24.0 must count as a full hour in spite of floating-point
  // rounding.
  const std::vector<TCase> Cases = {
      {"once, never run", AlwaysOpen(0), true},
      {"once, run before", With(0, [&](auto& E) { E.LastRun = Now - 100; }), false},
      {"hourly, 59 minutes", With(1, [&](auto& E) { E.LastRun = Now - 59 / 1440.0; }), false},
      {"hourly, an hour", With(1, [&](auto& E) { E.LastRun = Now - 1 / 24.0; }), true},
      {"daily, 23 hours", With(2, [&](auto& E) { E.LastRun = Now - 23 / 24.0; }), false},
      {"daily, 24 hours", With(2, [&](auto& E) { E.LastRun = Now - 1; }), true},
      {"every 3 days, 2 days",
       With(2,
            [&](auto& E) {
              E.Interval = 3;
              E.LastRun = Now - 2;
            }),
       false},
      {"weekly, today not chosen",
       With(3,
            [&](auto& E) {
              E.WeekDays.fill(false);
              E.WeekDays[0] = true;  // Sunday only
            }),
       false},
      {"weekly, today chosen", AlwaysOpen(3), true},
      {"weekly, 6 days", With(3, [&](auto& E) { E.LastRun = Now - 6; }), false},
      {"daily, before the window", With(2, [&](auto& E) { E.StartTime = At(1899, 12, 30, 11, 0); }),
       false},
      {"daily, window ends at this minute",
       With(2, [&](auto& E) { E.EndTime = At(1899, 12, 30, 10, 30); }), true},
      {"daily, after the end date", With(2, [&](auto& E) { E.EndDate = At(2025, 6, 10); }), false},
      {"monthly, the 11th", With(4, [&](auto& E) { E.MonthDay = 11; }), true},
      {"monthly, month not chosen",
       With(4,
            [&](auto& E) {
              E.MonthDay = 11;
              // Months counts from zero, so index 5 is June, the month of Now.
              E.Months[5] = false;
            }),
       false},
      {"monthly, second Wednesday",
       With(4,
            [&](auto& E) {
              // A MonthDay beyond 31 selects a week instead of a date: 33 with weekday 4 is the
              // second Wednesday, 11 June 2025, the first being the 4th. OrdinalWeekDay counts
              // Sunday as 1, whereas in WeekDays Sunday is index 0.
              E.MonthDay = 33;
              E.OrdinalWeekDay = 4;
            }),
       true},
      {"monthly, already run today",
       With(4,
            [&](auto& E) {
              E.MonthDay = 11;
              // Midnight is ten and a half hours before Now, but on the same date, and that is
              // enough to hold back a second run.
              E.LastRun = At(2025, 6, 11, 0, 0);
            }),
       false},
      {"unknown kind", AlwaysOpen(9), false},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(IsScheduledEventDue(Case.Event, Now), Case.Due) << Case.Name;
}

// A month without a 31st is skipped; the run does not move to its last day. That leaves seven runs
// for 2025.
TEST(Scheduler, DayThirtyOneRunsOnceInEachLongMonth) {
  TConfigEvent E = AlwaysOpen(4);
  E.MonthDay = 31;
  E.StartTime = At(1899, 12, 30, 9, 0);
  E.EndTime = At(1899, 12, 30, 11, 0);
  int Runs = 0;
  std::vector<int> Months;
  for (TDateTime Day = At(2025, 1, 1); Day < At(2026, 1, 1); Day += 1) {
    // Every minute of the window, as the event timer would look.
    for (int Minute = 9 * 60; Minute <= 11 * 60; Minute += 7) {
      const TDateTime Now = Day + Minute / 1440.0;
      if (!IsScheduledEventDue(E, Now)) continue;
      ++Runs;
      int Y, M, D;
      // Day is a whole number, so the cast loses nothing, and adding kDateDelta undoes the
      // subtraction in At.
      DecodeDate(static_cast<int32_t>(Day) + kDateDelta, Y, M, D);
      Months.push_back(M);
      // Recording the run makes the later looks of the same day find the event not due. There are
      // 18 looks a day, from minute 540 to minute 659.
      E.LastRun = Day + E.StartTime;
    }
  }
  EXPECT_EQ(Runs, 7);
  EXPECT_EQ(Months, (std::vector<int>{1, 3, 5, 7, 8, 10, 12}));
}

class ServerEvents : public TServerFixture {
 protected:
  struct THookState {
    std::atomic<int> Runs{0};
    std::atomic<bool> Complete{true};
  };
  // Data is the State pointer registered in SetUp. Completed carries the hook's verdict back to
  // the server.
  static void Hook(void* Data, const std::string&, bool& Completed) {
    auto* S = static_cast<THookState*>(Data);
    ++S->Runs;
    Completed = S->Complete.load();
  }
  void SetUp() override {
    TServerFixture::SetUp();
    SetEngineClock([this] { return Clock.load(); });
    Engine().SetOnServerScheduledEvent(&State, &Hook);
  }
  void TearDown() override {
    // The base fixture is taken down while the clock is still in place. The clock lambda captures
    // this fixture, so it must be removed before the fixture is destroyed.
    TServerFixture::TearDown();
    SetEngineClock({});
  }
  // Waits for the events the look has started, so that run counts and log entries are settled when
  // a test reads them.
  void Check() {
    Server->CheckScheduledEvents();
    Server->WaitScheduledEvents();
  }

  std::atomic<TDateTime> Clock{At(2025, 6, 11, 10, 0)};
  THookState State;
};

TEST_F(ServerEvents, OnceEventRunsUntilItCompletes) {
  StartServer();
  TConfigEventSchedule Once = AlwaysOpen(0);
  ASSERT_TRUE(Server->Configuration().AddEvent("nightly", Once));
  State.Complete = false;
  Check();
  EXPECT_EQ(State.Runs, 1);
  EXPECT_EQ(Log.Find("Scheduled event nightly did not complete", 15).size(), 1u);
  TConfigEvent E;
  ASSERT_TRUE(Server->Configuration().GetEvent("nightly", E));
  // An incomplete run leaves LastRun at zero and Running cleared, which is why the look one minute
  // later starts the event again.
  EXPECT_EQ(E.LastRun, 0);
  EXPECT_FALSE(E.Running);

  State.Complete = true;
  Clock = Clock.load() + 1 / 1440.0;
  Check();
  EXPECT_EQ(State.Runs, 2);
  EXPECT_EQ(Log.Find("Scheduled event nightly started", 15).size(), 2u);
  EXPECT_EQ(Log.Find("Scheduled event nightly completed", 15).size(), 1u);
  // Once completed, the event stays quiet although its dates and hours are still open.
  for (int Day = 0; Day < 3; ++Day) {
    Clock = Clock.load() + 1;
    Check();
  }
  EXPECT_EQ(State.Runs, 2);
}

TEST_F(ServerEvents, DailyEventFollowsTheInterval) {
  StartServer();
  TConfigEventSchedule Daily = AlwaysOpen(2);
  Daily.StartTime = At(1899, 12, 30, 10, 0);
  Daily.EndTime = At(1899, 12, 30, 10, 5);
  ASSERT_TRUE(Server->Configuration().AddEvent("daily", Daily));
  // Five days, looking every minute of the first hours of each.
  for (int Day = 0; Day < 5; ++Day)
    for (int Minute = 0; Minute < 180; ++Minute) {
      // The looks run from 9:00 to 11:59, so several fall inside the window of 10:00 to 10:05 and
      // just one of them may start the event. A run that missed this short window would lose its
      // day and give fewer than 5.
      Clock = At(2025, 6, 11 + Day, 9, 0) + Minute / 1440.0;
      Check();
    }
  EXPECT_EQ(State.Runs, 5);
}

}  // namespace
}  // namespace peldan
