/*
 * Adds, finds and refreshes the field definitions of one dataset. Add fills the new item between
 * BeginUpdate and EndUpdate, and Update asks the dataset to rebuild the list only while it is not
 * marked as up to date.
 */
#include "engine/components/FieldDefs.h"

#include "engine/components/DataSet.h"
#include "engine/components/Messages.h"

namespace peldan {

TFieldDefs::TFieldDefs(TDataSet* DataSet, TItemFactory Factory)
    : TDefCollection(DataSet, DataSet, std::move(Factory)) {}

TFieldDef* TFieldDefs::Add(std::string_view Name, TFieldType DataType, int Size, bool Required) {
  if (Name.empty()) DatabaseError(SFieldNameMissing, DataSet());
  BeginUpdate();
  TFieldDef* D = nullptr;
  try {
    D = AddFieldDef();
    D->SetName(Name);
    D->SetDataType(DataType);
    D->SetSize(Size);
    D->SetRequired(Required);
    // Count already includes the new item, so numbers start at 1: the third definition gets 3.
    D->SetFieldNo(Count());
  } catch (...) {
    // Every BeginUpdate needs its EndUpdate, also when a setter raises.
    EndUpdate();
    throw;
  }
  EndUpdate();
  return D;
}

TFieldDef* TFieldDefs::FindDef(std::string_view Name) const {
  auto* D = static_cast<TFieldDef*>(Find(Name));
  if (!D) DatabaseErrorFmt(SFieldNotFound, {Name}, DataSet());
  return D;
}

void TFieldDefs::Update() {
  // The dataset's refresh marks the items up to date itself.
  if (DataSet() && !Updated()) DataSet()->InitFieldDefs();
}

}  // namespace peldan
