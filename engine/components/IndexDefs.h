#pragma once
// The index definitions of a dataset. Update brings them in step with the table through the
// dataset's index-definition refresh.

#include <memory>
#include <string_view>

#include "engine/components/DefCollection.h"
#include "engine/components/IndexDef.h"

namespace peldan {

class TIndexDefs : public TDefCollection {
 public:
  explicit TIndexDefs(
      TDataSet* DataSet, TItemFactory Factory = [] { return std::make_unique<TIndexDef>(); });

  TIndexDef* Items(int Index) const { return static_cast<TIndexDef*>(Item(Index)); }
  TIndexDef* AddIndexDef() { return static_cast<TIndexDef*>(TCollection::Add()); }
  // Raises "インデックス名 '%s' が重複しています" for a name in use.
  TIndexDef* Add(std::string_view Name, std::string_view Fields, uint8_t Options);
  // Raises "インデックス '%s' が見つかりません".
  TIndexDef* FindDef(std::string_view Name) const;
  void Update();
};

}  // namespace peldan
