/*
 * Adds, finds and refreshes the index definitions of one dataset. Update hands the dataset's
 * refresh to UpdateDefs as a callback, and does nothing without a dataset.
 */
#include "engine/components/IndexDefs.h"

#include "engine/components/DataSet.h"
#include "engine/components/Messages.h"

namespace peldan {

TIndexDefs::TIndexDefs(TDataSet* DataSet, TItemFactory Factory)
    : TDefCollection(DataSet, DataSet, std::move(Factory)) {}

TIndexDef* TIndexDefs::Add(std::string_view Name, std::string_view Fields, uint8_t Options) {
  // Checked before anything is added, so a duplicate name leaves the collection as it was.
  if (IndexOf(Name) >= 0) DatabaseErrorFmt(SDuplicateIndexName, {Name}, DataSet());
  BeginUpdate();
  TIndexDef* D = nullptr;
  try {
    D = AddIndexDef();
    D->SetName(Name);
    D->SetFields(Fields);
    D->SetOptions(Options);
  } catch (...) {
    // Closes the update before the error travels on, keeping the Begin and End calls paired.
    EndUpdate();
    throw;
  }
  EndUpdate();
  return D;
}

TIndexDef* TIndexDefs::FindDef(std::string_view Name) const {
  auto* D = static_cast<TIndexDef*>(Find(Name));
  if (!D) DatabaseErrorFmt(SIndexNotFound, {Name}, DataSet());
  return D;
}

void TIndexDefs::Update() {
  if (DataSet()) UpdateDefs([this] { DataSet()->UpdateIndexDefs(); });
}

}  // namespace peldan
