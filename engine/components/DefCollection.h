#pragma once
// A collection of named definitions that mirrors a dataset's table. Updated says whether the
// items are in step with the table; a change of the items clears it, a refresh through the
// dataset sets it.

#include <string>
#include <string_view>
#include <vector>

#include "engine/components/NamedItem.h"

namespace peldan {

class TDataSet;

class TDefCollection : public TCollection {
 public:
  TDefCollection(TDataSet* DataSet, TComponent* Owner, TItemFactory Factory);

  TDataSet* DataSet() const { return FDataSet; }
  bool Updated() const { return FUpdated; }
  void SetUpdated(bool Value) { FUpdated = Value; }

  // Ignoring ASCII case; nullptr / -1 when none.
  TNamedItem* Find(std::string_view Name) const;
  int IndexOf(std::string_view Name) const;
  std::vector<std::string> GetItemNames() const;

  // Runs a refresh of the items (once, not re-entered) and marks them up to date.
  template <typename F>
  void UpdateDefs(F&& Method) {
    if (FInternalUpdateCount > 0) return;
    ++FInternalUpdateCount;
    BeginUpdate();
    try {
      Method();
    } catch (...) {
      --FInternalUpdateCount;
      EndUpdate();
      throw;
    }
    --FInternalUpdateCount;
    EndUpdate();
    FUpdated = true;
  }

 protected:
  void Update(TCollectionItem* Item) override;

 private:
  TDataSet* FDataSet;
  bool FUpdated = false;
  int FInternalUpdateCount = 0;
};

}  // namespace peldan
