#pragma once
// The link of a detail dataset to its master: while active it holds the master's fields named
// in FieldNames, and calls OnMasterChange when the master's current record or one of those
// fields changes, OnMasterDisable when the master goes away.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/DetailDataLink.h"

namespace peldan {

class TMasterDataLink : public TDetailDataLink {
 public:
  explicit TMasterDataLink(TDataSet* DataSet) : FDataSet(DataSet) {}

  TDataSet* DetailDataSet() const override { return FDataSet; }
  // Raises "Circular data links are not allowed" when Value leads back to the detail.
  void SetDataSource(TDataSource* Value) override;
  const std::string& FieldNames() const { return FFieldNames; }
  void SetFieldNames(std::string_view Value);
  const std::vector<TField*>& Fields() const { return FFields; }

  std::function<void()> OnMasterChange;
  std::function<void()> OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override { ActiveChanged(); }
  void RecordChanged(TField* Field) override;

 private:
  TDataSet* FDataSet;
  std::string FFieldNames;
  std::vector<TField*> FFields;
};

}  // namespace peldan
