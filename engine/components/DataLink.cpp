/*
 * Follows a dataset through a data source and turns its events into the virtual calls that a
 * control overrides. UpdateState derives the active and editing flags from the source's state, and
 * UpdateRange keeps a window of FBufferCount ring records around the dataset's active record.
 * Other events are dropped while the link is inactive.
 */
#include "engine/components/DataLink.h"

#include <algorithm>

#include "engine/components/DataSet.h"
#include "engine/components/DataSource.h"

namespace peldan {

TDataLink::~TDataLink() {
  if (FDataSource) FDataSource->RemoveDataLink(this);
}

void TDataLink::SetDataSource(TDataSource* Value) {
  if (Value == FDataSource) return;
  // Leaves the old source first, so the link is registered with one source at a time.
  if (FDataSource) FDataSource->RemoveDataLink(this);
  if (Value) Value->AddDataLink(this);
}

TDataSet* TDataLink::DataSet() const {
  return FDataSource ? FDataSource->DataSet() : nullptr;
}

void TDataLink::SetBufferCount(int Value) {
  if (Value < 1) Value = 1;
  if (Value == FBufferCount) return;
  FBufferCount = Value;
  if (TDataSet* D = DataSet()) {
    // The ring may change size here, so the window is fitted to it only afterwards.
    D->UpdateBufferCount();
    if (FActive) UpdateRange();
  }
}

int TDataLink::ActiveRecord() const {
  TDataSet* D = DataSet();
  return D && FActive ? D->ActiveRecord() - FFirstRecord : 0;
}

int TDataLink::RecordCount() const {
  TDataSet* D = DataSet();
  if (!D || !FActive) return 0;
  // The window may reach past the filled ring: with 5 records, a first record of 3 and a wish for
  // 4, the link sees 2.
  return std::min(D->RingRecordCount() - FFirstRecord, FBufferCount);
}

void TDataLink::UpdateRange() {
  TDataSet* D = DataSet();
  if (!D) return;
  // Moves the window no further than needed to contain the active record. With 3 wished for, a
  // ring of 10 and active record 5, Min is 3 and Max is 5, so a window starting at 0 moves to 3.
  int Min = std::max(0, D->ActiveRecord() - FBufferCount + 1);
  int Max = std::min(std::max(0, D->BufferCount() - FBufferCount), D->ActiveRecord());
  if (FFirstRecord < Min) FFirstRecord = Min;
  if (FFirstRecord > Max) FFirstRecord = Max;
}

bool TDataLink::Edit() {
  if (FDataSource) FDataSource->Edit();
  return FEditing;
}

void TDataLink::UpdateRecord() {
  // While set, DataEvent does not pass on record changes, so data being written by UpdateData is
  // not read back halfway.
  FUpdating = true;
  try {
    UpdateData();
  } catch (...) {
    FUpdating = false;
    throw;
  }
  FUpdating = false;
}

void TDataLink::SetActive(bool Value) {
  if (FActive == Value) return;
  FActive = Value;
  if (Value)
    UpdateRange();
  else
    FFirstRecord = 0;
  ActiveChanged();
}

void TDataLink::UpdateState() {
  SetActive(FDataSource && FDataSource->State() != TDataSetState::dsInactive);
  bool Editing = FDataSource && (FDataSource->State() == TDataSetState::dsEdit ||
                                 FDataSource->State() == TDataSetState::dsInsert ||
                                 FDataSource->State() == TDataSetState::dsSetKey);
  if (Editing != FEditing) {
    FEditing = Editing;
    EditingChanged();
  }
}

void TDataLink::DataEvent(TDataEvent Event, intptr_t Info) {
  // Handled before the active test, since this event is what makes an inactive link active.
  if (Event == TDataEvent::deUpdateState) {
    UpdateState();
    return;
  }
  if (!FActive) return;
  switch (Event) {
    case TDataEvent::deFieldChange:
    case TDataEvent::deRecordChange:
      if (!FUpdating) RecordChanged(reinterpret_cast<TField*>(Info));
      break;
    case TDataEvent::deDataSetChange:
      UpdateRange();
      DataSetChanged();
      break;
    case TDataEvent::deDataSetScroll:
      // The window follows the records as they shift in the ring, then UpdateRange brings it back
      // within bounds.
      FFirstRecord += static_cast<int>(Info);
      UpdateRange();
      DataSetScrolled(static_cast<int>(Info));
      break;
    case TDataEvent::deLayoutChange:
      UpdateRange();
      LayoutChanged();
      break;
    case TDataEvent::deUpdateRecord:
      UpdateRecord();
      break;
    case TDataEvent::deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case TDataEvent::deFocusControl:
      FocusControl(reinterpret_cast<TField*>(Info));
      break;
    default:
      break;
  }
}

}  // namespace peldan
