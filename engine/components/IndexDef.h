/*
 * Holds one index definition as plain text lists and an options byte, and reports edits through
 * Changed. The setters are virtual, so a derived definition can act on an edit; the field names
 * are not checked here.
 */
#pragma once
// One index definition: name, key fields (";"-separated), descending fields and options.

#include <cstdint>
#include <string>

#include "engine/components/DataSetTypes.h"
#include "engine/components/NamedItem.h"

namespace peldan {

class TIndexDef : public TNamedItem {
 public:
  std::string_view ClassName() const override { return "TIndexDef"; }

  // Returned by value, so an override can build the list on demand.
  virtual std::string Fields() const { return FFields; }
  virtual void SetFields(std::string_view Value) {
    FFields = Value;
    Changed(false);
  }
  const std::string& DescFields() const { return FDescFields; }
  virtual void SetDescFields(std::string_view Value) {
    FDescFields = Value;
    Changed(false);
  }
  uint8_t Options() const { return FOptions; }
  virtual void SetOptions(uint8_t Value) {
    FOptions = Value;
    Changed(false);
  }
  void Assign(const TCollectionItem& Source) override {
    TNamedItem::Assign(Source);
    if (auto* S = dynamic_cast<const TIndexDef*>(&Source)) {
      // Copied straight into the members, so overridden setters do not run and one Changed call
      // below covers all three.
      FFields = S->FFields;
      FDescFields = S->FDescFields;
      FOptions = S->FOptions;
    }
    Changed(false);
  }

 protected:
  std::string FFields;
  std::string FDescFields;
  uint8_t FOptions = 0;
};

}  // namespace peldan
