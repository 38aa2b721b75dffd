/*
 * Passes a dataset's events to the data links and then to the source's own handlers. The source
 * keeps a copy of the dataset's state, which reads as inactive while it is disabled or has no
 * dataset, and in that state it holds back other events. Attaching or detaching a dataset or link
 * refreshes the state on both sides.
 */
#include "engine/components/DataSource.h"

#include <algorithm>

#include "engine/components/DataLink.h"
#include "engine/components/DataSet.h"
#include "engine/components/Field.h"
#include "engine/components/Messages.h"

namespace peldan {

TDataSource::TDataSource(TComponent* Owner) : TComponent(Owner) {}

TDataSource::~TDataSource() {
  SetDataSet(nullptr);
  // Walks a copy, because a link that detaches removes itself from FDataLinks.
  for (TDataLink* L : std::vector<TDataLink*>(FDataLinks)) L->SetDataSource(nullptr);
}

// Follows the chain from a dataset to the source it follows and on to that source's dataset.
// Finding this source there means that attaching the dataset would close a loop.
bool TDataSource::IsLinkedTo(TDataSet* DataSet) const {
  while (DataSet) {
    TDataSource* S = DataSet->GetDataSource();
    if (!S) break;
    if (S == this) return true;
    DataSet = S->DataSet();
  }
  return false;
}

void TDataSource::SetDataSet(TDataSet* Value) {
  if (Value == FDataSet) return;
  if (IsLinkedTo(Value)) DatabaseError(SCircularDataLink, this);
  if (FDataSet) FDataSet->RemoveDataSource(this);
  FDataSet = Value;
  if (FDataSet) FDataSet->AddDataSource(this);
  UpdateState();
}

void TDataSource::SetEnabled(bool Value) {
  FEnabled = Value;
  UpdateState();
}

void TDataSource::Edit() {
  if (AutoEdit && FState == TDataSetState::dsBrowse && FDataSet) FDataSet->Edit();
}

void TDataSource::AddDataLink(TDataLink* Link) {
  FDataLinks.push_back(Link);
  Link->FDataSource = this;
  if (FDataSet) FDataSet->UpdateBufferCount();
  Link->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* Link) {
  FDataLinks.erase(std::remove(FDataLinks.begin(), FDataLinks.end(), Link), FDataLinks.end());
  Link->FDataSource = nullptr;
  Link->UpdateState();
  if (FDataSet) FDataSet->UpdateBufferCount();
}

void TDataSource::NotifyDataLinks(TDataEvent Event, intptr_t Info) {
  for (TDataLink* L : std::vector<TDataLink*>(FDataLinks)) L->DataEvent(Event, Info);
}

void TDataSource::DataEvent(TDataEvent Event, intptr_t Info) {
  // Handled before the inactive test below, or an inactive source could never become active again.
  if (Event == TDataEvent::deUpdateState) {
    UpdateState();
    return;
  }
  if (FState == TDataSetState::dsInactive) return;
  NotifyDataLinks(Event, Info);
  switch (Event) {
    case TDataEvent::deFieldChange:
    case TDataEvent::deRecordChange:
      // For these two events Info carries a field pointer; for a scroll it is a count, so the
      // handler gets nullptr below.
      if (OnDataChange) OnDataChange(*this, reinterpret_cast<TField*>(Info));
      break;
    case TDataEvent::deDataSetChange:
    case TDataEvent::deDataSetScroll:
    case TDataEvent::deLayoutChange:
      if (OnDataChange) OnDataChange(*this, nullptr);
      break;
    case TDataEvent::deUpdateRecord:
      if (OnUpdateData) OnUpdateData(*this);
      break;
    default:
      break;
  }
}

void TDataSource::UpdateState() {
  SetState(FEnabled && FDataSet ? FDataSet->State() : TDataSetState::dsInactive);
}

// The new state is stored before the links are told, so they read it from the source; an unchanged
// state tells nobody.
void TDataSource::SetState(TDataSetState Value) {
  if (FState == Value) return;
  FState = Value;
  NotifyDataLinks(TDataEvent::deUpdateState, 0);
  if (OnStateChange) OnStateChange(*this);
}

}  // namespace peldan
