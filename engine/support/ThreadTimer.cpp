#include "engine/support/ThreadTimer.h"

#include <utility>
#include <vector>

#include "engine/support/TimerThread.h"

namespace peldan {

namespace {

// Ticks running on this thread, innermost last; a timer freed by its own handler marks its
// entries dead so the tick does not touch it on the way out.
struct TTickEntry {
  const TThreadTimer* Timer;
  bool Alive;
};
thread_local std::vector<TTickEntry> tTicks;

}  // namespace

TThreadTimer::TThreadTimer() = default;

TThreadTimer::~TThreadTimer() {
  {
    std::lock_guard lock(FLock);
    FEnabled = false;
    FDestroying = true;
  }
  UpdateTimer();
  int own = 0;
  for (auto& entry : tTicks) {
    if (entry.Timer == this && entry.Alive) {
      entry.Alive = false;
      ++own;
    }
  }
  std::unique_lock lock(FTickLock);
  FTickDone.wait(lock, [&] { return FTicks == own; });
}

uint32_t TThreadTimer::Interval() const {
  std::lock_guard lock(FLock);
  return FInterval;
}

bool TThreadTimer::Enabled() const {
  std::lock_guard lock(FLock);
  return FEnabled;
}

bool TThreadTimer::HasThread() const {
  std::lock_guard lock(FLock);
  return FThread != nullptr;
}

void TThreadTimer::SetInterval(uint32_t interval) {
  {
    std::lock_guard lock(FLock);
    if (interval == FInterval) return;
    FInterval = interval;
  }
  UpdateTimer();
}

void TThreadTimer::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(FLock);
    if (enabled == FEnabled) return;
    FEnabled = enabled;
  }
  UpdateTimer();
}

void TThreadTimer::SetOnTimer(TNotifyEvent handler) {
  TNotifyEvent old;
  {
    std::lock_guard lock(FLock);
    old = std::exchange(FOnTimer, std::move(handler));
  }
  UpdateTimer();
}

void TThreadTimer::Timer() {
  {
    std::lock_guard lock(FTickLock);
    ++FTicks;
  }
  const size_t slot = tTicks.size();
  tTicks.push_back({this, true});
  struct TTickEnd {
    TThreadTimer* Self;
    size_t Slot;
    ~TTickEnd() {
      const bool alive = tTicks[Slot].Alive;
      tTicks.pop_back();
      if (!alive) return;
      // Notify under the lock: the destructor may free the timer once it sees the count.
      std::lock_guard lock(Self->FTickLock);
      --Self->FTicks;
      Self->FTickDone.notify_all();
    }
  } end{this, slot};
  TNotifyEvent handler;
  {
    std::lock_guard lock(FLock);
    handler = FOnTimer;
  }
  // A copy, so the handler may replace itself or free the timer while it runs.
  if (handler) handler(this);
}

void TThreadTimer::UpdateTimer() {
  std::shared_ptr<TTimerThread> old, started;
  {
    std::lock_guard lock(FLock);
    old = std::move(FThread);
    FThread.reset();
    if (!FDestroying && FInterval != 0 && FEnabled && FOnTimer) {
      FThread = TTimerThread::Create(this, FInterval);
      started = FThread;
    }
  }
  // Outside the lock: a tick in progress may itself be calling into this timer. The old worker
  // is gone before the new one starts, unless the change comes from its own tick.
  if (old) old->Stop();
  if (started) started->Resume();
}

}  // namespace peldan
