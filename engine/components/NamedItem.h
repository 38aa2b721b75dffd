#pragma once
// A collection item with a name; the definition collections are made of them.

#include <string>
#include <string_view>

#include "engine/components/Collection.h"

namespace peldan {

class TNamedItem : public TCollectionItem {
 public:
  std::string_view ClassName() const override { return "TNamedItem"; }
  const std::string& Name() const { return FName; }
  void SetName(std::string_view Value) {
    if (Value == FName) return;
    FName = Value;
    Changed(false);
  }
  std::string DisplayName() const override {
    return FName.empty() ? TCollectionItem::DisplayName() : FName;
  }
  void Assign(const TCollectionItem& Source) override {
    if (auto* S = dynamic_cast<const TNamedItem*>(&Source)) FName = S->FName;
  }

 private:
  std::string FName;
};

}  // namespace peldan
