#pragma once

// Unnamed auto-reset events: one waiter is released per signal, and the event resets itself.

#include <cstdint>

namespace peldan {

class TAutoResetEvent;

// Results of WaitForEvent.
inline constexpr int kWaitAbandoned = 0;
inline constexpr int kWaitSignalled = 1;
inline constexpr int kWaitTimedOut = 2;
inline constexpr int kWaitFailed = 3;
// A time-out that never expires.
inline constexpr std::uint32_t kWaitInfinite = 0xFFFFFFFFu;

// A new event, not signalled.
TAutoResetEvent* CreateAutoResetEvent();
// Sets the event; False for a null handle.
bool SignalEvent(TAutoResetEvent* event);
// Waits up to timeoutMs milliseconds: kWaitSignalled, kWaitTimedOut, or kWaitFailed for a null
// handle. Events are never abandoned.
int WaitForEvent(TAutoResetEvent* event, std::uint32_t timeoutMs);
// Closes the event and clears the variable; nothing for null.
void CloseEventHandle(TAutoResetEvent*& event);

}  // namespace peldan
