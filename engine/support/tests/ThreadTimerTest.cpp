#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/support/ThreadTimer.h"
#include "engine/support/TimerThread.h"

namespace peldan {
namespace {

using namespace std::chrono_literals;

// Counts ticks and lets a test wait for the n-th one (liveness only; no timing is asserted).
struct TTickCounter {
  std::mutex Lock;
  std::condition_variable Changed;
  int Count = 0;
  std::thread::id LastThread;

  TThreadTimer::TNotifyEvent Handler() {
    return [this](TThreadTimer*) {
      std::lock_guard lock(Lock);
      ++Count;
      LastThread = std::this_thread::get_id();
      Changed.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, 10s, [&] { return Count >= n; });
  }
  int Get() {
    std::lock_guard lock(Lock);
    return Count;
  }
  std::thread::id Thread() {
    std::lock_guard lock(Lock);
    return LastThread;
  }
};

// Polls until the condition holds; false after ten seconds, so a regression fails the test
// instead of hanging it.
template <class F>
bool WaitUntil(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadTimerTest, StartsDisabledWithOneSecond) {
  TThreadTimer timer;
  EXPECT_EQ(timer.Interval(), 1000u);
  EXPECT_FALSE(timer.Enabled());
  EXPECT_FALSE(timer.HasThread());
}

TEST(ThreadTimerTest, ThreadRunsOnlyWithIntervalEnabledAndHandler) {
  TTickCounter ticks;
  TThreadTimer timer;
  timer.SetInterval(0);
  timer.SetEnabled(true);
  timer.SetOnTimer(ticks.Handler());
  EXPECT_FALSE(timer.HasThread()) << "interval 0 never starts a thread";

  timer.SetOnTimer(nullptr);
  timer.SetInterval(1);
  EXPECT_FALSE(timer.HasThread()) << "no handler, no thread";

  timer.SetOnTimer(ticks.Handler());
  EXPECT_TRUE(timer.HasThread());
  ASSERT_TRUE(ticks.WaitFor(3));
  EXPECT_NE(ticks.Thread(), std::this_thread::get_id());
}

TEST(ThreadTimerTest, DisablingStopsBeforeTheNextTick) {
  TTickCounter ticks;
  TThreadTimer timer;
  timer.SetInterval(1);
  timer.SetOnTimer(ticks.Handler());
  timer.SetEnabled(true);
  ASSERT_TRUE(ticks.WaitFor(1));
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.HasThread());
  // The worker has ended by now, so the count cannot move any more.
  const int stopped = ticks.Get();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.Get(), stopped);
}

TEST(ThreadTimerTest, HandlerMayReconfigureOrFreeItsOwnTimer) {
  // Disable from inside a tick.
  {
    TTickCounter ticks;
    TThreadTimer timer;
    auto count = ticks.Handler();
    timer.SetInterval(1);
    timer.SetOnTimer([&](TThreadTimer* sender) {
      count(sender);
      sender->SetEnabled(false);
    });
    timer.SetEnabled(true);
    ASSERT_TRUE(ticks.WaitFor(1));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ticks.Get(), 1);
    EXPECT_FALSE(timer.HasThread());
  }
  // Change the interval from inside a tick: the thread is replaced and ticking goes on.
  {
    TTickCounter ticks;
    TThreadTimer timer;
    auto count = ticks.Handler();
    timer.SetInterval(1);
    timer.SetOnTimer([&](TThreadTimer* sender) {
      count(sender);
      sender->SetInterval(sender->Interval() == 1 ? 2 : 1);
    });
    timer.SetEnabled(true);
    ASSERT_TRUE(ticks.WaitFor(5));
  }
  // Free the timer from its own tick.
  {
    TTickCounter ticks;
    auto count = ticks.Handler();
    auto* timer = new TThreadTimer;
    timer->SetInterval(1);
    timer->SetOnTimer([count](TThreadTimer* sender) {
      delete sender;
      count(nullptr);
    });
    timer->SetEnabled(true);
    ASSERT_TRUE(ticks.WaitFor(1));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ticks.Get(), 1);
  }
}

TEST(ThreadTimerTest, ThrowingHandlerEndsItsThreadOnly) {
  TThreadTimer timer;
  std::atomic<int> calls{0};
  timer.SetInterval(1);
  timer.SetOnTimer([&](TThreadTimer*) {
    ++calls;
    throw std::runtime_error("handler failed");
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return calls > 0; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 1);
}

TEST(ThreadTimerTest, DestructionWaitsForATickWhoseThreadWasReplaced) {
  // A tick that changes its timer's interval cannot wait for its own thread; the timer's
  // destruction must still wait until that tick has returned.
  std::atomic<bool> reconfigured{false}, finished{false};
  auto timer = std::make_unique<TThreadTimer>();
  timer->SetInterval(1);
  timer->SetOnTimer([&](TThreadTimer* sender) {
    if (reconfigured) return;
    sender->SetInterval(1000);
    reconfigured = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return reconfigured.load(); }));
  timer.reset();
  EXPECT_TRUE(finished);
}

// Timers made and destroyed while their ticks run, with handlers that touch the timer and
// state owned beside it. Run under ASan or TSan: no tick may reach a freed timer.
TEST(ThreadTimerTest, DestroyingRunningTimersUnderLoad) {
  struct TOwned {
    // Declared before the timer, so they are freed right after it: a tick that outlived the
    // timer's destruction would write into freed memory.
    std::vector<int> Log;
    std::mutex Lock;
    TThreadTimer Timer;
  };
  std::atomic<long> total{0};
  std::atomic<long> waited{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        auto owned = std::make_unique<TOwned>();
        TOwned* raw = owned.get();
        owned->Timer.SetInterval(1);
        owned->Timer.SetOnTimer([raw, &total](TThreadTimer* sender) {
          std::lock_guard lock(raw->Lock);
          raw->Log.push_back(int(sender->Interval()));
          ++total;
        });
        owned->Timer.SetEnabled(true);
        if ((i + t) % 3 == 0) {
          // Destroy only once a tick has run, so the timer dies with its thread mid-flight.
          ++waited;
          for (int spin = 0; spin < 10000; ++spin) {
            {
              std::lock_guard lock(raw->Lock);
              if (!raw->Log.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }
        if (i % 5 == 0) owned->Timer.SetInterval(2);  // replace a running thread
        if (i % 7 == 0) std::this_thread::yield();
        owned.reset();
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_GE(total.load(), waited.load());
}

}  // namespace
}  // namespace peldan
