#pragma once
// The field definitions of a dataset. Update brings them in step with the table through the
// dataset's field-definition refresh.

#include <memory>
#include <string_view>

#include "engine/components/DefCollection.h"
#include "engine/components/FieldDef.h"

namespace peldan {

class TFieldDefs : public TDefCollection {
 public:
  explicit TFieldDefs(
      TDataSet* DataSet, TItemFactory Factory = [] { return std::make_unique<TFieldDef>(); });

  TFieldDef* Items(int Index) const { return static_cast<TFieldDef*>(Item(Index)); }
  TFieldDef* AddFieldDef() { return static_cast<TFieldDef*>(TCollection::Add()); }
  TFieldDef* Add(std::string_view Name, TFieldType DataType, int Size = 0, bool Required = false);
  // Raises "項目 '%s' が見つかりません".
  TFieldDef* FindDef(std::string_view Name) const;
  void Update();
};

}  // namespace peldan
