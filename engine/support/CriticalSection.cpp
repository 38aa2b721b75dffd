/*
 * Creates, frees, enters and leaves re-entrant locks; a thread must leave a section as often as it
 * entered before another can enter.
 */
#include "engine/support/CriticalSection.h"

namespace peldan {

TCriticalSection* AllocCriticalSection() {
  return new TCriticalSection;
}

void FreeCriticalSection(TCriticalSection*& section) {
  delete section;
  section = nullptr;
}

void InitCriticalSection(TCriticalSection&) {}

void DoneCriticalSection(TCriticalSection&) {}

void EnterCritical(TCriticalSection& section) {
  section.lock();
}

void LeaveCritical(TCriticalSection& section) {
  section.unlock();
}

}  // namespace peldan
