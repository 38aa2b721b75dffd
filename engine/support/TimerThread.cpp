#include "engine/support/TimerThread.h"

#include <chrono>

#include "engine/support/ThreadTimer.h"

namespace peldan {

TTimerThread::TTimerThread(TThreadTimer* timer, uint32_t interval)
    : FTimer(timer), FInterval(interval) {}

std::shared_ptr<TTimerThread> TTimerThread::Create(TThreadTimer* timer, uint32_t interval) {
  return std::shared_ptr<TTimerThread>(new TTimerThread(timer, interval));
}

TTimerThread::~TTimerThread() {
  // The last reference may be dropped by the thread itself after a stop from a tick.
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) {
      FThread.detach();
    } else {
      FTerminated = true;
      {
        std::lock_guard lock(FLock);
        FWoken = true;
      }
      FWakeEvent.notify_all();
      FThread.join();
    }
  }
}

void TTimerThread::Resume() {
  std::lock_guard lock(FLock);
  if (FStarted || FTerminated) return;
  FStarted = true;
  // The thread holds a reference of its own, so it outlives a stop made from inside a tick.
  FThread = std::thread([self = shared_from_this()] { self->Execute(); });
}

void TTimerThread::Stop() {
  std::thread worker;
  {
    std::lock_guard lock(FLock);
    FTerminated = true;
    FWoken = true;
    if (FThread.joinable()) {
      if (FThread.get_id() == std::this_thread::get_id())
        FThread.detach();
      else
        worker = std::move(FThread);
    }
  }
  FWakeEvent.notify_all();
  if (worker.joinable()) worker.join();
}

bool TTimerThread::WaitForWake() {
  std::unique_lock lock(FLock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FInterval);
  if (!FWakeEvent.wait_until(lock, deadline, [this] { return FWoken; })) return false;
  FWoken = false;
  return true;
}

void TTimerThread::Execute() {
  while (!FTerminated) {
    if (WaitForWake() || FTerminated) break;
    try {
      FTimer->Timer();
    } catch (...) {
      // A failing handler ends its thread, as any thread whose work raises; the program goes on.
      break;
    }
  }
}

}  // namespace peldan
