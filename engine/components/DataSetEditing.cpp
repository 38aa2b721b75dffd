// Editing in TDataSet: edit, insert, append, post, cancel and delete with their events, and the
// error loop that lets a handler retry a lock, post or delete.

#include "engine/components/Abort.h"
#include "engine/components/DataSet.h"
#include "engine/components/Messages.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {

// Only EDatabaseError reaches the error event; any other exception leaves at once. Action starts
// as daFail, so without a handler the first error is rethrown unchanged. After daRetry the loop
// starts over, cursor positioning included, with no limit on the number of attempts.
[[gnu::hot]] void TDataSet::CheckOperation(void (TDataSet::*Operation)(),
                                           const TDataSetErrorEvent& ErrorEvent, bool Position) {
  for (;;) {
    try {
      if (Position) UpdateCursorPos();
      (this->*Operation)();
      return;
    } catch (const EDatabaseError& E) {
      TDataAction Action = TDataAction::daFail;
      if (ErrorEvent) ErrorEvent(*this, E, Action);
      if (Action == TDataAction::daFail) throw;
      if (Action == TDataAction::daAbort) Abort();
      // daRetry: once more.
    }
  }
}

// The event goes out before FModified is tested, as is UpdateRecord's, so a value that a data
// source hands over only now still counts: the record is then posted instead of cancelled.
void TDataSet::CheckBrowseModeFully() {
  CheckActive();
  SendDataEvent(TDataEvent::deCheckBrowseMode);
  switch (FState) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
      UpdateRecord();
      if (FModified)
        Post();
      else
        Cancel();
      break;
    // The base Post does no more than UpdateRecord in this state; leaving key editing is up to a
    // subclass's override.
    case TDataSetState::dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

[[gnu::hot]] void TDataSet::UpdateRecord() {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert &&
      FState != TDataSetState::dsSetKey)
    DatabaseError(SNotEditing, this);
  SendDataEvent(TDataEvent::deUpdateRecord);
}

void TDataSet::Edit() {
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return;
  if (FRecordCount == 0) {
    // An empty dataset is edited by adding its first record.
    Insert();
    return;
  }
  CheckBrowseMode();
  if (!CanModify()) DatabaseError(SDataSetReadOnly, this);
  Notify(BeforeEdit);
  // The lock comes before the state change: when it fails for good, the exception leaves the
  // dataset browsing.
  CheckOperation(&TDataSet::LockRecordForEdit, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(TDataSetState::dsEdit);
  SendDataEvent(TDataEvent::deRecordChange);
  Notify(AfterEdit);
}

[[gnu::hot]] void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  if (!CanModify()) DatabaseError(SDataSetReadOnly, this);
  Notify(BeforeInsert);
  Notify(BeforeScroll);
}

[[gnu::hot]] void TDataSet::EndInsertAppend() {
  SetState(TDataSetState::dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // A failing new-record handler undoes the insert: back to browse, with the ring read again so
    // that the half-made record drops out.
    UpdateCursorPos();
    FreeFieldBuffers();
    SetState(TDataSetState::dsBrowse);
    Resync(false, false);
    throw;
  }
  // Values set while the new record was prepared don't count as changes, so moving off an
  // otherwise untouched record cancels it instead of posting it.
  FModified = false;
  SendDataEvent(TDataEvent::deDataSetChange);
  Notify(AfterInsert);
  Notify(AfterScroll);
}

void TDataSet::Insert() {
  BeginInsertAppend();
  TBookmark OldCurrent = GetBookmark();
  // Takes the unused buffer behind the records and puts it at the active place. With 3 ring
  // buffers all filled and record 1 active, that is the spare at index 3; the count below then
  // stays at 3.
  MoveBuffer(FRecordCount, FActiveRecord);
  // The ring moved under the cursor's buffer index.
  CursorPosChanged();
  TRecordBuffer B = ActiveBuffer();
  InitRecord(B);
  if (FRecordCount == 0)
    WriteBookmarkFlag(B, TBookmarkFlag::bfBOF);
  else if (!OldCurrent.empty())
    WriteBookmarkData(B, OldCurrent.data());
  if (FRecordCount < FBufferCount) ++FRecordCount;
  EndInsertAppend();
}

[[gnu::hot]] void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer B = FBuffers[0];
  InitRecord(B);
  WriteBookmarkFlag(B, TBookmarkFlag::bfEOF);
  // The new record counts as the ring's only one before the records ahead of it are read in.
  FRecordCount = 1;
  FBOF = false;
  ReadPriorRecords();
  EndInsertAppend();
}

[[gnu::hot]] void TDataSet::Post() {
  UpdateRecord();
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  SendDataEvent(TDataEvent::deCheckBrowseMode);
  Notify(BeforePost);
  // A new record placed by its key: positioning the cursor first would cost a second index
  // descent per row for nothing. The write moves the cursor, so the ring forgets where it was.
  const bool ByKey = FState == TDataSetState::dsInsert && !InsertNeedsCursorPos();
  if (ByKey) CursorPosChanged();
  // A post that fails for good leaves here, still in edit or insert state, so the values can be
  // corrected and posted again.
  CheckOperation(&TDataSet::PostRecord, OnPostError, !ByKey);
  try {
    FreeFieldBuffers();
    SetState(TDataSetState::dsBrowse);
    Resync(false, false);
  } catch (...) {
    // The answer is given once, so it is fetched on this path too; otherwise it would linger until
    // a later post.
    if (TakeUnplacedPost()) CursorPosChanged();
    throw;
  }
  if (TakeUnplacedPost()) CursorPosChanged();
  Notify(AfterPost);
}

void TDataSet::Cancel() {
  if (FState != TDataSetState::dsEdit && FState != TDataSetState::dsInsert) return;
  DataEvent(TDataEvent::deCheckBrowseMode, 0);
  Notify(BeforeCancel);
  // Noted now, because SetState below ends the insert state.
  bool ScrollEvents = FState == TDataSetState::dsInsert;
  if (ScrollEvents) Notify(BeforeScroll);
  UpdateCursorPos();
  CancelRecordEdit();
  FreeFieldBuffers();
  SetState(TDataSetState::dsBrowse);
  Resync(false, false);
  Notify(AfterCancel);
  if (ScrollEvents) Notify(AfterScroll);
}

[[gnu::hot]] void TDataSet::Delete() {
  CheckActive();
  // A record not yet posted has nothing to delete, so it is only cancelled.
  if (FState == TDataSetState::dsInsert || FState == TDataSetState::dsSetKey) {
    Cancel();
    return;
  }
  if (FRecordCount == 0) DatabaseError(SDataSetEmpty, this);
  SendDataEvent(TDataEvent::deCheckBrowseMode);
  DoBeforeDelete();
  Notify(BeforeScroll);
  CheckOperation(&TDataSet::DeleteCurrentRecord, OnDeleteError);
  FreeFieldBuffers();
  SetState(TDataSetState::dsBrowse);
  Resync(false, false);
  Notify(AfterDelete);
  Notify(AfterScroll);
}

}  // namespace peldan
