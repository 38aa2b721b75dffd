/*
 * Keeps a detail dataset in step with its master by turning the master's events into
 * OnMasterChange and OnMasterDisable calls. ActiveChanged rebuilds FFields, and RecordChanged then
 * uses that list to decide which changes matter. Neither callback is made while the detail is
 * closed.
 */
#include "engine/components/MasterDataLink.h"

#include <algorithm>

#include "engine/components/DataSet.h"
#include "engine/components/DataSource.h"
#include "engine/components/Messages.h"

namespace peldan {

void TMasterDataLink::SetDataSource(TDataSource* Value) {
  if (FDataSet && FDataSet->IsLinkedTo(Value)) DatabaseError(SCircularDataLink, FDataSet);
  TDetailDataLink::SetDataSource(Value);
}

void TMasterDataLink::SetFieldNames(std::string_view Value) {
  if (Value == FFieldNames) return;
  FFieldNames = Value;
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  FFields.clear();
  if (Active()) {
    try {
      DataSet()->GetFieldList(FFields, FFieldNames);
    } catch (...) {
      // A lookup that fails halfway must not leave a partial list, which RecordChanged would take
      // for a working link.
      FFields.clear();
      throw;
    }
  }
  if (FDataSet && FDataSet->Active()) {
    if (Active() && !FFields.empty()) {
      if (OnMasterChange) OnMasterChange();
    } else if (OnMasterDisable) {
      OnMasterDisable();
    }
  }
}

void TMasterDataLink::CheckBrowseMode() {
  if (FDataSet && FDataSet->Active()) FDataSet->CheckBrowseMode();
}

void TMasterDataLink::RecordChanged(TField* Field) {
  if (DataSource()->State() == TDataSetState::dsSetKey || !FDataSet || !FDataSet->Active() ||
      FFields.empty())
    return;
  // A null Field skips this filter and counts as a change of the whole record.
  if (Field && std::find(FFields.begin(), FFields.end(), Field) == FFields.end()) return;
  if (OnMasterChange) OnMasterChange();
}

}  // namespace peldan
