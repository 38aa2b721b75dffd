#pragma once
// The routines through which an engine operation running for a client asks or tells that
// client something in the middle of a request: callback frames of kinds 1 to 6 and 8. Each
// routine is given the handle of the client's server session, not a worker: it reaches the
// client only while a worker carries that session and serves its request on the calling
// thread, and otherwise answers its default at once without sending anything.

#include <cstdint>
#include <string>

#include "engine/support/SafeObject.h"

namespace peldan {

// Kind 1: whether the record passes a callback filter (default False).
bool FilterCallback(TSafeHandle Session, const uint8_t* Record, uint32_t Length, uint32_t Value);
// Kind 2: a table operation's progress (no answer).
void ProgressCallback(TSafeHandle Session, uint16_t Percent);
// Kind 3: a statement's progress; answers abort (default True).
bool StatementProgressCallback(TSafeHandle Session, uint16_t Percent, bool Abort);
// Kind 4: a step of a verification, repair, upgrade, backup or restore (no answer).
void StepProgressCallback(TSafeHandle Session, const std::string& Step, uint16_t Percent);
// Kind 5: a log line of the same operations (no answer).
void LogCallback(TSafeHandle Session, const std::string& Message);
// Kind 6: whether a restructuring may go on losing data; Continue becomes False and StopAsking
// stays when no answer comes.
void DataLostCallback(TSafeHandle Session, uint8_t Cause, const std::string& Message,
                      bool& Continue, bool& StopAsking);
// Kind 8: the action for a record a stream load in update mode failed on (default 0). The
// second record of the frame is sent zeroed. True when the client answered.
bool UpdateErrorCallback(TSafeHandle Session, const uint8_t* Record, uint32_t Length,
                         uint32_t ErrorCode, uint8_t Operation, bool Retry, uint8_t& Action);

}  // namespace peldan
