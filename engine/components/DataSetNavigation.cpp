// The record-buffer ring of TDataSet: filling it from the cursor, moving in it, resyncing it
// around a record, and bookmarks.

#include <algorithm>
#include <utility>

#include "engine/components/DataLink.h"
#include "engine/components/DataSet.h"
#include "engine/components/DataSource.h"
#include "engine/components/Messages.h"

namespace peldan {

// Grows or shrinks the list at its tail, so the buffers that stay keep their index and contents.
// The list owns its buffers, so those cut off are released before resize drops their pointers.
void TDataSet::SetBufListSize(int Value) {
  int Old = static_cast<int>(FBuffers.size());
  if (Value < Old) {
    for (int I = Value; I < Old; ++I) ReleaseRecordBuffer(FBuffers[I]);
    FBuffers.resize(Value);
  } else {
    // Room is reserved before allocating, so push_back cannot fail to grow the list and lose a
    // buffer just allocated.
    FBuffers.reserve(Value);
    for (int I = Old; I < Value; ++I) FBuffers.push_back(AllocateRecordBuffer());
  }
}

// Replaces the buffers with newly allocated ones, so the records held in them are lost. The count
// is taken first because shrinking to 0 empties the list.
void TDataSet::ReallocateBufferList() {
  const int Count = static_cast<int>(FBuffers.size());
  SetBufListSize(0);
  SetBufListSize(Count);
  CursorPosChanged();
}

// Sets how many records the ring can hold, at least 1. The list gets one buffer more: the spare at
// index FRecordCount, into which the next fetch reads before the record is moved into place.
void TDataSet::SetBufferCount(int Value) {
  if (Value < 1) Value = 1;
  if (Value == FBufferCount) return;
  bool Grow = Value > FBufferCount;
  if (FRecordCount > Value) {
    // Keep the active record inside the smaller ring: drop records before it first.
    int Drop = std::max(0, FActiveRecord - Value + 1);
    // Each pass turns the first buffer to the end. With 10 records, active record 7 and a new size
    // of 5, Drop is 3: the active record becomes 4, the last row, and min(7, 5) leaves 5 records.
    for (int I = 0; I < Drop; ++I) MoveBuffer(0, FBufferCount);
    FActiveRecord -= Drop;
    FRecordCount = std::min(FRecordCount - Drop, Value);
  }
  // The spare buffer sits at the end: move it out of the way before resizing.
  SetBufListSize(Value + 1);
  FBufferCount = Value;
  CursorPosChanged();
  // Following records fill the new room first; prior ones are read only if the cursor runs out
  // before the ring is full.
  if (Grow && FRecordCount > 0) {
    ReadNextRecords();
    ReadPriorRecords();
  }
  for (TDataSource* S : FDataSources)
    for (TDataLink* L : S->FDataLinks) L->UpdateRange();
}

// The empty state: no records, both end flags set, and -1 for a cursor that stands on no buffer.
[[gnu::hot]] void TDataSet::ClearBuffers() {
  FRecordCount = 0;
  FActiveRecord = 0;
  FCurrentRecord = -1;
  FBOF = true;
  FEOF = true;
}

// Makes buffer 0 the single, active record, with the cursor on it. It clears both end flags, so a
// caller that knows it is at an end sets its flag afterwards.
[[gnu::hot]] void TDataSet::ActivateBuffers() {
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = false;
  FEOF = false;
}

// Moves one buffer pointer and shifts those between by one place; record data is not copied. On A
// B C D, moving 0 to 3 gives B C D A, and moving 3 to 0 gives D A B C.
void TDataSet::MoveBuffer(int CurIndex, int NewIndex) {
  if (CurIndex == NewIndex) return;
  // Neighbours, as a one-record ring's every fetch has them: one swap.
  if (CurIndex - NewIndex == 1 || NewIndex - CurIndex == 1) {
    std::swap(FBuffers[CurIndex], FBuffers[NewIndex]);
    return;
  }
  TRecordBuffer B = FBuffers[CurIndex];
  if (CurIndex < NewIndex)
    std::move(FBuffers.begin() + CurIndex + 1, FBuffers.begin() + NewIndex + 1,
              FBuffers.begin() + CurIndex);
  else
    std::move_backward(FBuffers.begin() + NewIndex, FBuffers.begin() + CurIndex,
                       FBuffers.begin() + CurIndex + 1);
  FBuffers[NewIndex] = B;
}

// Puts the cursor on the record of a buffer, chosen by the buffer's bookmark flag. FCurrentRecord
// remembers where the cursor stands and saves repeated moves; it is set last, so a move that
// throws leaves the old value.
[[gnu::hot]] void TDataSet::SetCurrentRecord(int Index) {
  if (FCurrentRecord == Index) return;
  TRecordBuffer B = FBuffers[Index];
  switch (ReadBookmarkFlag(B)) {
    case TBookmarkFlag::bfCurrent:
    case TBookmarkFlag::bfInserted:
      MoveToBufferRecord(B);
      break;
    case TBookmarkFlag::bfBOF:
      MoveToFirstRecord();
      break;
    case TBookmarkFlag::bfEOF:
      MoveToLastRecord();
      break;
  }
  FCurrentRecord = Index;
}

[[gnu::hot]] void TDataSet::UpdateCursorPos() {
  if (FRecordCount > 0) SetCurrentRecord(FActiveRecord);
}

// Reads the record after the last buffered one into the spare buffer. A ring with room just counts
// it in; a full ring turns, so A B C with D in the spare becomes B C D and A's buffer is the new
// spare. FActiveRecord is not adjusted, so after a turn the same index means the following record.
bool TDataSet::GetNextRecord() {
  TGetMode Mode = TGetMode::gmNext;
  if (FRecordCount > 0) {
    SetCurrentRecord(FRecordCount - 1);
    // A new record about to be posted in place: the cursor already stands on the record
    // after it.
    if (FState == TDataSetState::dsInsert && FCurrentRecord == FActiveRecord &&
        ReadBookmarkFlag(ActiveBuffer()) == TBookmarkFlag::bfCurrent)
      Mode = TGetMode::gmCurrent;
  }
  bool Ok = FetchRecord(FBuffers[FRecordCount], Mode, true) == TGetResult::grOK;
  if (Ok) {
    if (FRecordCount == 0)
      ActivateBuffers();
    else if (FRecordCount < FBufferCount)
      ++FRecordCount;
    else
      MoveBuffer(0, FRecordCount);
    FCurrentRecord = FRecordCount - 1;
  } else {
    CursorPosChanged();
  }
  return Ok;
}

// The mirror of GetNextRecord: the spare buffer moves to the front. While there is room
// FActiveRecord rises along with the count, so the same record stays active; in a full ring the
// last record drops out and the index now means the record before.
bool TDataSet::GetPriorRecord() {
  if (FRecordCount > 0) SetCurrentRecord(0);
  bool Ok = FetchRecord(FBuffers[FRecordCount], TGetMode::gmPrior, true) == TGetResult::grOK;
  if (Ok) {
    if (FRecordCount == 0) {
      ActivateBuffers();
    } else {
      MoveBuffer(FRecordCount, 0);
      if (FRecordCount < FBufferCount) {
        ++FRecordCount;
        ++FActiveRecord;
      }
    }
    FCurrentRecord = 0;
  } else {
    CursorPosChanged();
  }
  return Ok;
}

int TDataSet::ReadNextRecords() {
  int N = 0;
  while (FRecordCount < FBufferCount && GetNextRecord()) ++N;
  return N;
}

int TDataSet::ReadPriorRecords() {
  int N = 0;
  while (FRecordCount < FBufferCount && GetPriorRecord()) ++N;
  return N;
}

// Shared body of First and Last. EndFlag refers to FBOF or FEOF and is set after Move, because the
// first record fetched clears both. If Move throws, the links still get the change event for the
// ring as it now stands, but AfterScroll does not run.
void TDataSet::ScrollToEnd(bool& EndFlag, const std::function<void()>& Move) {
  CheckBrowseMode();
  Notify(BeforeScroll);
  ClearBuffers();
  try {
    Move();
  } catch (...) {
    EndFlag = true;
    DataEvent(TDataEvent::deDataSetChange, 0);
    throw;
  }
  EndFlag = true;
  DataEvent(TDataEvent::deDataSetChange, 0);
  Notify(AfterScroll);
}

void TDataSet::First() {
  ScrollToEnd(FBOF, [this] {
    MoveToFirstRecord();
    GetNextRecord();
    ReadNextRecords();
  });
}

// Each prior record read pushes the active index up by one, so the last record stays active while
// the ring fills in front of it.
void TDataSet::Last() {
  ScrollToEnd(FEOF, [this] {
    MoveToLastRecord();
    GetPriorRecord();
    ReadPriorRecords();
  });
}

// Moves the active record and returns the signed number of records really moved: asking for 5 with
// 2 left returns 2 and sets FEOF. Within the ring only the index changes; at its edge a record is
// fetched.
int TDataSet::MoveBy(int Distance) {
  CheckBrowseMode();
  int Result = 0;
  Notify(BeforeScroll);
  if ((Distance > 0 && !FEOF) || (Distance < 0 && !FBOF)) {
    FBOF = false;
    FEOF = false;
    int ScrollCount = 0;
    try {
      while (Distance > 0) {
        if (FActiveRecord < FRecordCount - 1) {
          ++FActiveRecord;
        } else {
          // Taken before the fetch, which may change FRecordCount. A full ring of 3 with active 2
          // turns: ScrollCount falls by 1 and index 2 is already the new record. A ring with room
          // scrolls nothing, and the index steps forward below.
          int Shift = FRecordCount < FBufferCount ? 0 : 1;
          if (!GetNextRecord()) {
            FEOF = true;
            break;
          }
          ScrollCount -= Shift;
          if (FActiveRecord < FRecordCount - 1) ++FActiveRecord;
        }
        --Distance;
        ++Result;
      }
      while (Distance < 0) {
        if (FActiveRecord > 0) {
          --FActiveRecord;
        } else {
          int Shift = FRecordCount < FBufferCount ? 0 : 1;
          if (!GetPriorRecord()) {
            FBOF = true;
            break;
          }
          ScrollCount += Shift;
          if (FActiveRecord > 0) --FActiveRecord;
        }
        ++Distance;
        --Result;
      }
    } catch (...) {
      DataEvent(TDataEvent::deDataSetScroll, ScrollCount);
      throw;
    }
    SendDataEvent(TDataEvent::deDataSetScroll, ScrollCount);
    Notify(AfterScroll);
  }
  return Result;
}

// Rebuilds the ring around the cursor's record. Exact raises an error if that record is gone;
// otherwise the next and then the prior record will do, and the ring is emptied if there is
// neither.
[[gnu::hot]] void TDataSet::Resync(bool Exact, bool Center) {
  if (Exact) {
    CursorPosChanged();
    if (FetchRecord(FBuffers[FRecordCount], TGetMode::gmCurrent, true) != TGetResult::grOK)
      DatabaseError(SRecordNotFound, this);
  } else if (FetchRecord(FBuffers[FRecordCount], TGetMode::gmCurrent, false) != TGetResult::grOK &&
             FetchRecord(FBuffers[FRecordCount], TGetMode::gmNext, false) != TGetResult::grOK &&
             FetchRecord(FBuffers[FRecordCount], TGetMode::gmPrior, false) != TGetResult::grOK) {
    ClearBuffers();
    DataEvent(TDataEvent::deDataSetChange, 0);
    return;
  }
  // The number of records wanted before the active one: 4 for a centred ring of 10, else as many
  // as before, so that the record keeps its row if enough precede it.
  int Count = Center ? (FBufferCount - 1) / 2 : FActiveRecord;
  // The record read into the spare buffer becomes the first: with one record in the ring, as
  // after a search, the two buffers change places.
  if (FRecordCount == 1)
    std::swap(FBuffers[0], FBuffers[1]);
  else
    MoveBuffer(FRecordCount, 0);
  ActivateBuffers();
  try {
    while (Count > 0 && GetPriorRecord()) --Count;
    // A full ring has nothing to read (a one-record ring, as searches have, always is).
    if (FRecordCount < FBufferCount) {
      ReadNextRecords();
      ReadPriorRecords();
    }
  } catch (...) {
    DataEvent(TDataEvent::deDataSetChange, 0);
    throw;
  }
  SendDataEvent(TDataEvent::deDataSetChange);
}

// The cursor is first put on the active record, since the resync starts from the cursor. That
// resync is not exact, as the record may no longer be there.
void TDataSet::Refresh() {
  CheckBrowseMode();
  Notify(BeforeRefresh);
  UpdateCursorPos();
  RefreshCursor();
  Resync(false, false);
  Notify(AfterRefresh);
}

// Gives an empty bookmark when there is no record to return to, as for a new record not yet
// posted, whose flag is not bfCurrent.
TBookmark TDataSet::GetBookmark() {
  bool Available = (FState == TDataSetState::dsBrowse || FState == TDataSetState::dsEdit ||
                    FState == TDataSetState::dsInsert) &&
                   !IsEmpty() && ReadBookmarkFlag(ActiveBuffer()) == TBookmarkFlag::bfCurrent;
  if (!Available) return {};
  TBookmark B(static_cast<size_t>(FBookmarkSize));
  ReadBookmarkData(ActiveBuffer(), B.data());
  return B;
}

// An empty bookmark is ignored before anything is posted or notified. A bookmark whose record
// cannot be fetched raises the error of an exact resync.
void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
  if (Bookmark.empty()) return;
  CheckBrowseMode();
  Notify(BeforeScroll);
  MoveToBookmark(Bookmark.data());
  Resync(true, true);
  Notify(AfterScroll);
}

bool TDataSet::BookmarkValid(const TBookmark&) {
  return false;
}

// Two empty bookmarks are equal and an empty one sorts after a filled one. Filled ones compare
// byte by byte from the front.
int TDataSet::CompareBookmarks(const TBookmark& A, const TBookmark& B) {
  if (A.empty() && B.empty()) return 0;
  if (A.empty()) return 1;
  if (B.empty()) return -1;
  return A < B ? -1 : (A == B ? 0 : 1);
}

}  // namespace peldan
