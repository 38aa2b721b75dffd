#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace peldan {

class TTimerThread;

// An interval timer that needs no message loop: OnTimer runs on the timer's own worker thread,
// so handlers synchronise themselves. Destroying or disabling the timer waits for a tick in
// progress, so no tick ever runs on a freed timer; a handler must therefore not wait for a lock
// held by the thread that destroys or reconfigures its timer.
class TThreadTimer {
 public:
  using TNotifyEvent = std::function<void(TThreadTimer* sender)>;

  TThreadTimer();
  ~TThreadTimer();
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  uint32_t Interval() const;
  bool Enabled() const;
  // True while a worker thread serves this timer.
  bool HasThread() const;

  // Each restarts the worker when the timer is then enabled, has an interval and a handler, and
  // stops it otherwise; the next tick comes one full interval later.
  void SetInterval(uint32_t interval);
  void SetEnabled(bool enabled);
  void SetOnTimer(TNotifyEvent handler);

  // Calls OnTimer (this) when assigned; the worker calls it on each time-out.
  void Timer();

 private:
  void UpdateTimer();

  mutable std::recursive_mutex FLock;
  // Ticks in progress on any thread, so destruction can wait for those of threads that were
  // stopped from inside their own tick and could not be joined.
  std::mutex FTickLock;
  std::condition_variable FTickDone;
  int FTicks = 0;
  uint32_t FInterval = 1000;
  std::shared_ptr<TTimerThread> FThread;
  TNotifyEvent FOnTimer;
  bool FEnabled = false;
  bool FDestroying = false;
};

}  // namespace peldan
