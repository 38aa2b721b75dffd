#pragma once

// Critical sections: re-entrant mutexes, as the engine's locking expects a thread to enter a
// section it already holds.

#include <mutex>

namespace peldan {

class TCriticalSection {
 public:
  // BasicLockable, so std::lock_guard / std::unique_lock work on it.
  void lock() { Mutex.lock(); }
  void unlock() { Mutex.unlock(); }
  bool try_lock() { return Mutex.try_lock(); }

 private:
  std::recursive_mutex Mutex;
};

// A section on the heap; FreeCriticalSection frees it and clears the reference (nothing for null).
TCriticalSection* AllocCriticalSection();
void FreeCriticalSection(TCriticalSection*& section);

// The section is ready once constructed; these keep the original pairing of calls.
void InitCriticalSection(TCriticalSection& section);
void DoneCriticalSection(TCriticalSection& section);

void EnterCritical(TCriticalSection& section);
void LeaveCritical(TCriticalSection& section);

}  // namespace peldan
