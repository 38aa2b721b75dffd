/*
 * Keeps the dataset's fields in order and finds them by position, name or number with linear
 * searches in which the first match wins. Changes to the list raise FVersion, so that holders of a
 * found field can tell when to look again.
 */
#include "engine/components/Fields.h"

#include <algorithm>

#include "engine/components/Field.h"
#include "engine/components/ListError.h"
#include "engine/components/TextCase.h"

namespace peldan {

TField* TFields::Field(int Index) const {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  return FList[Index];
}

TField* TFields::FindField(std::string_view Name) const {
  for (TField* F : FList)
    if (SameTextAscii(F->FieldName(), Name)) return F;
  return nullptr;
}

TField* TFields::FieldByNumber(int FieldNo) const {
  for (TField* F : FList)
    if (F->FieldNo() == FieldNo) return F;
  return nullptr;
}

int TFields::IndexOf(const TField* Field) const {
  auto It = std::find(FList.begin(), FList.end(), Field);
  return It == FList.end() ? -1 : static_cast<int>(It - FList.begin());
}

void TFields::Add(TField* Field) {
  // Adding a field twice keeps its first position, though the version still moves on.
  if (IndexOf(Field) < 0) FList.push_back(Field);
  ++FVersion;
}

void TFields::Remove(TField* Field) {
  // A field that is not in the list is ignored.
  FList.erase(std::remove(FList.begin(), FList.end(), Field), FList.end());
  ++FVersion;
}

}  // namespace peldan
