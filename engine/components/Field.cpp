/*
 * The common base of the field types: it ties a field to its dataset, moves raw values through
 * that dataset and supplies default accessors. Most typed accessors raise the invalid cast error
 * until a subclass overrides them. Changes to a field's definition require its dataset to be
 * inactive.
 */
#include "engine/components/Field.h"

#include <cstring>

#include "engine/components/DataSet.h"
#include "engine/components/Messages.h"

namespace peldan {

TField::TField(TComponent* Owner) : TComponent(Owner) {}

TField::~TField() {
  if (FDataSet) FDataSet->FFields.Remove(this);
}

// Both datasets are checked before anything changes, so an error leaves the field where it was.
// The slot is reset because it belonged to the old dataset.
void TField::SetDataSet(TDataSet* Value) {
  if (Value == FDataSet) return;
  if (FDataSet) FDataSet->CheckInactive();
  if (Value) Value->CheckInactive();
  if (FDataSet) FDataSet->FFields.Remove(this);
  FDataSet = Value;
  FSlot = -1;
  if (FDataSet) FDataSet->FFields.Add(this);
}

void TField::SetFieldName(std::string_view Value) {
  if (FDataSet) FDataSet->CheckInactive();
  FFieldName = Value;
}

void TField::SetSize(int Value) {
  if (FDataSet) FDataSet->CheckInactive();
  FSize = Value;
}

void TField::SetFieldKind(TFieldKind Value) {
  if (FDataSet) FDataSet->CheckInactive();
  FFieldKind = Value;
}

int TField::Index() const {
  return FDataSet ? FDataSet->FFields.IndexOf(this) : -1;
}

// A lookup field is not modifiable, even when its dataset is.
bool TField::CanModify() const {
  return !ReadOnly && FDataSet && FDataSet->CanModify() && FFieldKind != TFieldKind::fkLookup;
}

namespace {
// Apart and cold: the field reads and writes of every row then keep a light frame.
[[noreturn, gnu::noinline, gnu::cold]] void RaiseNoDataSet(const std::string& FieldName) {
  DatabaseErrorFmt(SFieldNotFound, {FieldName});
}
}  // namespace

bool TField::GetDataByDataSet(void* Buffer) const {
  if (!FDataSet) RaiseNoDataSet(FFieldName);
  return FDataSet->GetFieldDataByField(const_cast<TField*>(this), Buffer);
}

void TField::SetData(const void* Buffer) {
  if (!FDataSet) RaiseNoDataSet(FFieldName);
  FDataSet->SetFieldData(this, Buffer);
}

// Reading with no buffer asks only whether there is a value.
bool TField::IsNull() const {
  return !GetData(nullptr);
}

// FValidating stops the handler from being entered again when it assigns to this same field. It is
// cleared on both ways out, or one failed validation would switch off the later ones.
void TField::Validate(const void*) {
  if (!OnValidate || FValidating) return;
  FValidating = true;
  try {
    OnValidate(*this);
  } catch (...) {
    FValidating = false;
    throw;
  }
  FValidating = false;
}

// An empty or null variant clears the field, so the typed setters are not asked to convert it.
void TField::SetValue(const TVariant& V) {
  if (V.IsEmptyOrNull())
    Clear();
  else
    SetAsVariantValue(V);
}

TVariant TField::OldValue() const {
  return FDataSet->GetStateFieldValue(TDataSetState::dsOldValue, const_cast<TField*>(this));
}

TVariant TField::NewValue() const {
  return FDataSet->GetStateFieldValue(TDataSetState::dsNewValue, const_cast<TField*>(this));
}

void TField::AccessError() const {
  DatabaseError(SInvalidCast, FDataSet);
}

void TField::RangeError(std::string_view Value) const {
  DatabaseErrorFmt(SFieldRangeError, {Value, DisplayName()}, FDataSet);
}

void TField::InvalidValue(std::string_view Text) const {
  DatabaseErrorFmt(SInvalidFieldValue, {Text, DisplayName()}, FDataSet);
}

std::string TField::GetAsString() const {
  AccessError();
}
void TField::SetAsStringValue(std::string_view) {
  AccessError();
}
int32_t TField::GetAsInteger() const {
  AccessError();
}
void TField::SetAsIntegerValue(int32_t) {
  AccessError();
}
int64_t TField::GetAsLargeInt() const {
  return GetAsInteger();
}
// Checked before narrowing: 2147483648 raises the range error instead of wrapping to a negative
// number.
void TField::SetAsLargeIntValue(int64_t V) {
  if (V < INT32_MIN || V > INT32_MAX) RangeError(std::to_string(V));
  SetAsIntegerValue(static_cast<int32_t>(V));
}
double TField::GetAsFloat() const {
  AccessError();
}
void TField::SetAsFloatValue(double) {
  AccessError();
}
TCurrency TField::GetAsCurrency() const {
  AccessError();
}
void TField::SetAsCurrencyValue(TCurrency) {
  AccessError();
}
bool TField::GetAsBoolean() const {
  AccessError();
}
void TField::SetAsBooleanValue(bool) {
  AccessError();
}
TDateTime TField::GetAsDateTime() const {
  AccessError();
}
void TField::SetAsDateTimeValue(TDateTime) {
  AccessError();
}

// A null field and a field of size 0 both give an empty vector.
std::vector<uint8_t> TField::GetAsBytes() const {
  std::vector<uint8_t> B(static_cast<size_t>(DataSize()));
  if (B.empty() || !GetData(B.data())) return {};
  return B;
}

// Brings the input to exactly the field's size: for 8 bytes, an input of 3 is followed by 5 zeros
// and one of 12 loses its last 4. Empty input means null.
void TField::SetAsBytesValue(const std::vector<uint8_t>& V) {
  if (V.empty()) {
    Clear();
    return;
  }
  std::vector<uint8_t> B(static_cast<size_t>(DataSize()));
  std::memcpy(B.data(), V.data(), std::min(B.size(), V.size()));
  SetData(B.data());
}

TVariant TField::GetAsVariant() const {
  AccessError();
}

// Picks the setter by the variant's own type, and the field type's override then converts or
// refuses. Numeric types not named here go through the 64-bit setter, whose default version checks
// the 32-bit range.
void TField::SetAsVariantValue(const TVariant& V) {
  switch (V.VarType()) {
    case varString:
      SetAsString(V.AsString());
      break;
    case varBoolean:
      SetAsBoolean(V.AsBoolean());
      break;
    case varSingle:
    case varDouble:
      SetAsFloat(V.AsDouble());
      break;
    case varCurrency:
      SetAsCurrency(V.AsCurrency());
      break;
    case varDate:
      SetAsDateTime(V.AsDateTime());
      break;
    case varArray | varByte:
      SetAsBytes(V.AsBytes());
      break;
    default:
      if (V.IsNumeric())
        SetAsLargeInt(V.AsInt64());
      else
        AccessError();
  }
}

}  // namespace peldan
