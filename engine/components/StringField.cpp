/*
 * Keeps a field's value as zero-terminated CP932 text and converts at the accessors. Numbers and
 * booleans have no storage of their own: they are parsed from or formatted to that text through
 * GetAsString and SetAsStringValue.
 */
#include "engine/components/StringField.h"

#include <cstring>
#include <vector>

#include "engine/components/DataSet.h"
#include "engine/components/Messages.h"
#include "engine/support/CodePage.h"
#include "engine/support/DataTypes.h"

namespace peldan {

TStringField::TStringField(TComponent* Owner) : TField(Owner) {
  SetDataType(TFieldType::ftString);
  TField::SetSize(20);
}

int TStringField::DataSize() const {
  // A wide string holds two bytes a character in the record.
  return (DataType() == TFieldType::ftWideString ? 2 * Size() : Size()) + 1;
}

std::string TStringField::GetAsString() const {
  // One byte more than the record needs, zeroed, so a terminator follows even a completely filled
  // value.
  std::vector<char> B(static_cast<size_t>(DataSize()) + 1, 0);
  if (!GetData(B.data())) return {};
  return Cp932ToUtf8(std::string_view(B.data(), strnlen(B.data(), B.size() - 1)));
}

void TStringField::SetAsStringValue(std::string_view V) {
  bool Ok = true;
  std::string Cp = Utf8ToCp932(V, &Ok);
  if (!Ok) DatabaseErrorFmt(SFieldUnmappableChar, {DisplayName()}, DataSet());
  // The character check comes before the cut, so an unmappable character is reported even beyond
  // the limit. With a limit of 5 bytes, three double-byte characters are cut to two, or 4 bytes.
  Cp.resize(CutToByteWidth(Cp, static_cast<size_t>(DataSize() - 1)));
  std::vector<char> B(static_cast<size_t>(DataSize()), 0);
  std::memcpy(B.data(), Cp.data(), Cp.size());
  SetData(B.data());
}

int32_t TStringField::GetAsInteger() const {
  // Parsing in 64 bits first lets 3000000000 be reported as out of range instead of as invalid
  // text.
  int64_t V = GetAsLargeInt();
  if (V < INT32_MIN || V > INT32_MAX) RangeError(std::to_string(V));
  return static_cast<int32_t>(V);
}

int64_t TStringField::GetAsLargeInt() const {
  std::string S = GetAsString();
  int64_t V = 0;
  if (!TryParseInt64(S, V)) InvalidValue(S);
  return V;
}

double TStringField::GetAsFloat() const {
  std::string S = GetAsString();
  double V = 0;
  if (!TryTextToFloat(S, V, EngineFormatSettings()->DecimalSeparator)) InvalidValue(S);
  return V;
}

void TStringField::SetAsFloatValue(double V) {
  SetAsStringValue(FloatToText(V, EngineFormatSettings()->DecimalSeparator));
}

bool TStringField::GetAsBoolean() const {
  std::string S = GetAsString();
  bool B = false;
  if (!TryLiteralTextToBoolean(S, B)) InvalidValue(S);
  return B;
}

}  // namespace peldan
