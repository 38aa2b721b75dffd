/*
 * Keeps a truth value as a 16-bit word in the record and converts it to and from text. A null
 * field reads as false but shows as empty text, and assigning empty text makes it null again.
 */
#include "engine/components/BooleanField.h"

#include <cstring>

#include "engine/support/DataTypes.h"

namespace peldan {

bool TBooleanField::GetAsBoolean() const {
  uint16_t W = 0;
  return GetData(&W) && NormalizeBooleanWord(W) != 0;
}

void TBooleanField::SetAsBooleanValue(bool V) {
  uint16_t W = V ? 1 : 0;
  SetData(&W);
}

std::string TBooleanField::GetAsString() const {
  if (IsNull()) return {};
  return GetAsBoolean() ? "True" : "False";
}

void TBooleanField::SetAsStringValue(std::string_view V) {
  if (V.empty()) {
    Clear();
    return;
  }
  bool B = false;
  if (!TryLiteralTextToBoolean(V, B)) InvalidValue(V);
  SetAsBooleanValue(B);
}

}  // namespace peldan
