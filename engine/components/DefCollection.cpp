/*
 * Looks up named definitions and notes when they stop matching the dataset's table. A change
 * outside UpdateDefs clears the updated mark; changes made during it leave the mark alone.
 */
#include "engine/components/DefCollection.h"

#include "engine/components/TextCase.h"

namespace peldan {

TDefCollection::TDefCollection(TDataSet* DataSet, TComponent* Owner, TItemFactory Factory)
    : TCollection(Owner, std::move(Factory)), FDataSet(DataSet) {}

TNamedItem* TDefCollection::Find(std::string_view Name) const {
  int I = IndexOf(Name);
  return I < 0 ? nullptr : static_cast<TNamedItem*>(Item(I));
}

// A linear search that ignores ASCII case; among equal names the first one wins.
int TDefCollection::IndexOf(std::string_view Name) const {
  for (int I = 0; I < Count(); ++I)
    if (SameTextAscii(static_cast<TNamedItem*>(Item(I))->Name(), Name)) return I;
  return -1;
}

std::vector<std::string> TDefCollection::GetItemNames() const {
  std::vector<std::string> Names;
  for (int I = 0; I < Count(); ++I) Names.push_back(static_cast<TNamedItem*>(Item(I))->Name());
  return Names;
}

void TDefCollection::Update(TCollectionItem* Item) {
  // A change made by hand means the items no longer mirror the table.
  if (FInternalUpdateCount == 0) FUpdated = false;
  TCollection::Update(Item);
}

}  // namespace peldan
