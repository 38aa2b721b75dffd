#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace peldan {

class TThreadTimer;

// The worker of a TThreadTimer: sleeps on its wake event for the interval and ticks the timer on
// each time-out. It keeps the timer and interval it was started with.
class TTimerThread : public std::enable_shared_from_this<TTimerThread> {
 public:
  // Created suspended; nothing runs before Resume.
  static std::shared_ptr<TTimerThread> Create(TThreadTimer* timer, uint32_t interval);
  ~TTimerThread();
  TTimerThread(const TTimerThread&) = delete;
  TTimerThread& operator=(const TTimerThread&) = delete;

  void Resume();
  // Ends the thread at its next wait and waits until it has ended, so the timer is not touched
  // afterwards. Called on the thread itself (from a tick) it cannot wait; the thread then ends
  // after the tick returns, without touching the timer again, and frees itself.
  void Stop();

  uint32_t Interval() const noexcept { return FInterval; }

 private:
  TTimerThread(TThreadTimer* timer, uint32_t interval);
  void Execute();
  // Auto-reset wait: true when woken, false on time-out.
  bool WaitForWake();

  TThreadTimer* const FTimer;
  const uint32_t FInterval;
  std::mutex FLock;  // guards the wake flag, the started flag and the thread object
  std::condition_variable FWakeEvent;
  bool FWoken = false;
  bool FStarted = false;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};

}  // namespace peldan
