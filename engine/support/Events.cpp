#include "engine/support/Events.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace peldan {

class TAutoResetEvent {
 public:
  // Notifies under the lock: a waiter that sees the flag may close the event as soon as it gets
  // the lock, so the condition variable must not be touched after the lock is released.
  void Signal() {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = true;
    cond_.notify_one();
  }

  bool Wait(std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(mutex_);
    auto ready = [this] { return signalled_; };
    if (timeoutMs == kWaitInfinite) {
      cond_.wait(guard, ready);
    } else if (!cond_.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready)) {
      return false;
    }
    signalled_ = false;  // auto reset: this waiter consumes the signal
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool signalled_ = false;
};

TAutoResetEvent* CreateAutoResetEvent() {
  return new TAutoResetEvent;
}

bool SignalEvent(TAutoResetEvent* event) {
  if (!event) return false;
  event->Signal();
  return true;
}

int WaitForEvent(TAutoResetEvent* event, std::uint32_t timeoutMs) {
  if (!event) return kWaitFailed;
  return event->Wait(timeoutMs) ? kWaitSignalled : kWaitTimedOut;
}

void CloseEventHandle(TAutoResetEvent*& event) {
  delete event;
  event = nullptr;
}

}  // namespace peldan
