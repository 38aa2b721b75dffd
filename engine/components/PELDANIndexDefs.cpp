/*
 * Keeps a table's index definitions as editable items and finds an index that can serve a given
 * list of key fields. The setters of an item keep its options and field lists in step: key fields
 * clear the expression flag, and descending fields set the descending flag. A search by fields
 * first refreshes the list from the dataset, then prefers an exact match to a key that merely
 * starts with the fields.
 */
#include "engine/components/PELDANIndexDefs.h"

#include <memory>

#include "engine/components/DataSet.h"
#include "engine/components/IndexDef.h"
#include "engine/components/Messages.h"
#include "engine/support/CodePage.h"

namespace peldan {

// ---- TPELDANIndexDef

std::string TPELDANIndexDef::Fields() const {
  return (FOptions & ixExpression) ? std::string() : FFields;
}

void TPELDANIndexDef::SetFields(std::string_view Value) {
  // The same text still counts as a change while the expression flag is set, because Fields() then
  // goes from empty to that text.
  if (Value == FFields && !(FOptions & ixExpression)) return;
  FOptions &= uint8_t(~ixExpression);
  FFields = Value;
  Changed(false);
}

void TPELDANIndexDef::SetDescFields(std::string_view Value) {
  if (Value == FDescFields) return;
  // Emptying the list leaves the descending flag as it is.
  if (!Value.empty()) FOptions |= ixDescending;
  FDescFields = Value;
  Changed(false);
}

void TPELDANIndexDef::SetOptions(uint8_t Value) {
  if (Value == FOptions) return;
  FOptions = Value;
  // Read through Fields(), so an expression index gets an empty list. With key fields "A;B" and no
  // descending list, setting ixDescending makes the list "A;B".
  if ((Value & ixDescending) && FDescFields.empty()) FDescFields = Fields();
  Changed(false);
}

std::string TPELDANIndexDef::DisplayName() const {
  if (Name().empty() && (FOptions & ixPrimary)) return "<Primary>";
  return TNamedItem::DisplayName();
}

void TPELDANIndexDef::Assign(const TCollectionItem& Source) {
  if (auto* Own = dynamic_cast<const TPELDANIndexDef*>(&Source)) {
    TNamedItem::Assign(Source);
    FFields = Own->FFields;
    FDescFields = Own->FDescFields;
    FOptions = Own->FOptions;
    Compression = Own->Compression;
    NoKeyStatistics = Own->NoKeyStatistics;
  } else if (auto* Plain = dynamic_cast<const TIndexDef*>(&Source)) {
    TNamedItem::Assign(Source);
    FFields = Plain->Fields();
    FDescFields = Plain->DescFields();
    FOptions = Plain->Options();
    Compression = icNone;
    NoKeyStatistics = false;
  } else {
    DatabaseError(SInvalidCast);
  }
  Changed(false);
}

// Compression and NoKeyStatistics are not passed on; Assign from a TIndexDef resets them in the
// same way.
void TPELDANIndexDef::AssignTo(TIndexDef& Target) const {
  Target.SetName(Name());
  Target.SetFields(Fields());
  Target.SetDescFields(FDescFields);
  Target.SetOptions(FOptions);
}

// ---- TPELDANIndexDefs

TPELDANIndexDefs::TPELDANIndexDefs(TDataSet* DataSet)
    : TDefCollection(DataSet, DataSet, [] { return std::make_unique<TPELDANIndexDef>(); }) {}

TPELDANIndexDef* TPELDANIndexDefs::AddIndexDef(std::string_view Name, std::string_view Fields,
                                               uint8_t Options, std::string_view DescFields,
                                               TIndexCompression Compression,
                                               bool NoKeyStatistics) {
  // Checked before Add, so a duplicate name leaves the collection unchanged.
  if (IndexOf(Name) >= 0) DatabaseErrorFmt(SDuplicateIndexName, {Name}, DataSet());
  TPELDANIndexDef* D = nullptr;
  WithinUpdate([&] {
    D = static_cast<TPELDANIndexDef*>(Add());
    D->SetName(Name);
    D->SetFields(Fields);
    D->SetDescFields(DescFields);
    // SetOptions replaces the whole set, so the descending flag that SetDescFields may just have
    // added is merged back in; without this, descending fields would lose their flag.
    D->SetOptions(uint8_t(Options | (D->Options() & ixDescending)));
    D->Compression = Compression;
    D->NoKeyStatistics = NoKeyStatistics;
  });
  return D;
}

TPELDANIndexDef* TPELDANIndexDefs::Find(std::string_view Name) const {
  auto* D = static_cast<TPELDANIndexDef*>(TDefCollection::Find(Name));
  if (!D) DatabaseErrorFmt(SIndexNotFound, {Name}, DataSet());
  return D;
}

TPELDANIndexDef* TPELDANIndexDefs::FindIndexForFields(std::string_view Fields) {
  TPELDANIndexDef* D = GetIndexForFields(Fields, false);
  if (!D) DatabaseErrorFmt(SNoIndexForFields, {Fields}, DataSet());
  return D;
}

namespace {

bool SameFieldText(std::string_view A, std::string_view B) {
  return A.size() == B.size() && UpperCase(A) == UpperCase(B);
}

}  // namespace

TPELDANIndexDef* TPELDANIndexDefs::GetIndexForFields(std::string_view Fields,
                                                     bool CaseInsensitive) {
  Update();
  auto Serves = [&](const TPELDANIndexDef* D) {
    if (D->Options() & (ixDescending | ixExpression)) return false;
    return !CaseInsensitive || (D->Options() & ixCaseInsensitive);
  };
  // Exact matches get a full pass of their own, so an index on "A" wins over an earlier one on
  // "A;B".
  for (int I = 0; I < Count(); ++I) {
    TPELDANIndexDef* D = Items(I);
    if (Serves(D) && SameFieldText(D->Fields(), Fields)) return D;
  }
  // A leading part of the key serves too, but only up to a whole field name.
  for (int I = 0; I < Count(); ++I) {
    TPELDANIndexDef* D = Items(I);
    const std::string Own = D->Fields();
    if (!Serves(D) || Own.size() < Fields.size()) continue;
    if (!SameFieldText(std::string_view(Own).substr(0, Fields.size()), Fields)) continue;
    // For "A", the key "A;B" serves because ';' follows, while "AB;C" does not because 'B'
    // follows.
    if (Own.size() == Fields.size() || Own[Fields.size()] == ';') return D;
  }
  return nullptr;
}

void TPELDANIndexDefs::Update() {
  // Without a dataset the items stay as they were set.
  if (DataSet()) UpdateDefs([this] { DataSet()->UpdateIndexDefs(); });
}

}  // namespace peldan
