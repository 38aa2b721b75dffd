// Stand-in bodies until the tree code lands.
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace peldan {

namespace {
[[noreturn]] void NotYet() { throw EDatabaseError("B-tree operation not implemented yet"); }
}  // namespace

void TDataCursor::AddKey(const uint8_t* Key, uint32_t RecordNo) { NotYet(); }
void TDataCursor::ReplaceKey(const uint8_t* OldKey, const uint8_t* NewKey, uint32_t RecordNo) { NotYet(); }
void TDataCursor::RemoveKey(const uint8_t* Key) { NotYet(); }
bool TDataCursor::KeyExists(const uint8_t* Key) { NotYet(); }
bool TDataCursor::FindKeyExact(const uint8_t* Key) { NotYet(); }
bool TDataCursor::FindRecordKeyInIndex(const uint8_t* Key, uint32_t RecordNo) { NotYet(); }
void TDataCursor::RaiseKeyViolation() const { NotYet(); }
bool TDataCursor::VerifyIndexPage(uint32_t PageNo, const uint8_t* ExpectedKey, uint32_t ExpectedCount) { NotYet(); }
bool TDataCursor::IsIndexUnique(uint32_t IndexNo) const { NotYet(); }
bool TDataCursor::IsInTransaction() const { NotYet(); }
void TDataCursor::SetTableRecordCount(uint32_t Count) { NotYet(); }
void TDataCursor::IncTableRecordCount() { NotYet(); }
void TDataCursor::DecTableRecordCount() { NotYet(); }
bool TDataCursor::SearchPageExact(const TPage& Page, const uint8_t* Key, uint32_t Length, uint32_t& N) const { NotYet(); }
bool TDataCursor::SearchPage(const TPage& Page, const uint8_t* Key, bool Nearest, uint32_t& N, uint32_t& Position) const { NotYet(); }
bool TDataCursor::SearchPageInRange(const TPage& Page, const uint8_t* Key, bool Nearest, uint32_t& N, uint32_t& Position) const { NotYet(); }
bool TDataCursor::SearchPageLowerBound(const TPage& Page, const uint8_t* Key, uint32_t& N, uint32_t* Position) const { NotYet(); }
bool TDataCursor::SearchPageFloor(const TPage& Page, const uint8_t* Key, uint32_t& N, uint32_t* Position) const { NotYet(); }
bool TDataCursor::SearchPageFirst(const TPage& Page, uint32_t& N, uint32_t& Position) const { NotYet(); }
bool TDataCursor::SearchPageLast(const TPage& Page, uint32_t& N, uint32_t& Position) const { NotYet(); }
bool TDataCursor::SearchPageByPosition(const TPage& Page, uint32_t Target, uint32_t& N, uint32_t& Position) const { NotYet(); }
TDataCursor::TWalkResult TDataCursor::DescendTree(const TPageSearch& Search, TPage& Leaf, uint32_t& N, uint32_t& Position) { NotYet(); }
TDataCursor::TWalkResult TDataCursor::DescendToPosition(uint32_t Target, TPage& Leaf, uint32_t& N, uint32_t& Position) { NotYet(); }
TDataCursor::TWalkResult TDataCursor::StepNext(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved) { NotYet(); }
TDataCursor::TWalkResult TDataCursor::StepPrior(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved) { NotYet(); }
TDataCursor::TWalkResult TDataCursor::StepNextInRange(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved) { NotYet(); }
TDataCursor::TWalkResult TDataCursor::StepPriorInRange(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved) { NotYet(); }
TDataCursor::TWalkResult TDataCursor::StepNextVisibleInRange(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved) { NotYet(); }
TDataCursor::TWalkResult TDataCursor::StepPriorVisibleInRange(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved) { NotYet(); }
TDataCursor::TWalkResult TDataCursor::StepNextVisible(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved) { NotYet(); }
TDataCursor::TWalkResult TDataCursor::StepPriorVisible(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved) { NotYet(); }

}  // namespace peldan
