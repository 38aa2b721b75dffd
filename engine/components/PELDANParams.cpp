/*
 * Holds the parameters of SQL statements and moves their values between variants, fields, streams
 * and the engine's parameter record. Reads and writes of a value go through Shared, so markers of
 * one name use one type and one value. ParseSQL cuts a statement from a script, puts '?' in place
 * of named markers and, if asked, adds parameters for them. BuildDefinitions then lays the values
 * out in a record, with BLOB contents in separate copies, and LoadFromDefinitions reads such a
 * record back. The record is sized by GetDataSize and filled by GetData, so these two must agree.
 */
#include "engine/components/PELDANParams.h"

#include <cmath>
#include <cstring>

#include "engine/components/Field.h"
#include "engine/components/MemoryStream.h"
#include "engine/components/Messages.h"
#include "engine/components/PELDANTable.h"
#include "engine/components/StringList.h"
#include "engine/components/TableDefinitions.h"
#include "engine/components/TextCase.h"
#include "engine/support/CodePage.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Keys.h"

namespace peldan {

namespace {

using F = TFieldType;

// The engine type of a parameter's field type; Type 0 when it has no record encoding.
TEngineFieldType ParamEngineType(TFieldType T) {
  switch (T) {
    case F::ftUnknown:
    case F::ftCursor:
    case F::ftADT:
    case F::ftArray:
    case F::ftReference:
    case F::ftDataSet:
    case F::ftOraBlob:
    case F::ftOraClob:
    case F::ftVariant:
    case F::ftInterface:
    case F::ftIDispatch:
      return {};
    default:
      return EngineTypeOf(T);
  }
}

bool IsStringType(TFieldType T) {
  return T == F::ftString || T == F::ftFixedChar || T == F::ftWideString || T == F::ftGuid;
}
bool IsTextBlobType(TFieldType T) {
  return T == F::ftMemo || T == F::ftFmtMemo;
}

// Used by SetValue to type a parameter that has no type yet. varCurrency gives ftBCD, not
// ftCurrency, and a byte array gives ftUnknown, so for such values the type has to be set
// beforehand.
TFieldType FieldTypeOfVariant(uint16_t VarType) {
  switch (VarType) {
    case varSmallint:
    case varByte:
      return F::ftSmallint;
    case varInteger:
    case varLongWord:
      return F::ftInteger;
    case varSingle:
    case varDouble:
      return F::ftFloat;
    case varCurrency:
      return F::ftBCD;
    case varDate:
      return F::ftDateTime;
    case varString:
      return F::ftString;
    case varBoolean:
      return F::ftBoolean;
    case varWord:
      return F::ftWord;
    case varInt64:
      return F::ftLargeint;
    default:
      return F::ftUnknown;
  }
}

// Copied bytewise because a value in the record follows a one-byte flag and may sit at an
// unaligned address.
template <class T>
void Put(uint8_t* Buffer, T Value) {
  std::memcpy(Buffer, &Value, sizeof Value);
}
template <class T>
T Get(const uint8_t* Buffer) {
  T Value;
  std::memcpy(&Value, Buffer, sizeof Value);
  return Value;
}

// The time stamp of a date-time value; the variant conversion error when it has none.
TTimeStamp TimeStampOf(const TVariant& V) {
  TTimeStamp TS;
  if (!TryDateTimeToTimeStamp(V.AsDateTime(), TS))
    throw EVariantError(std::string(SInvalidVarCast));
  return TS;
}

}  // namespace

// ---- TPELDANParam

TPELDANParams* TPELDANParam::Params() const {
  return static_cast<TPELDANParams*>(Collection());
}

TPELDANParam& TPELDANParam::Shared() const {
  // Looked up on every use rather than cached: renames and moves then need no bookkeeping.
  auto* Self = const_cast<TPELDANParam*>(this);
  // An unnamed parameter stands for itself. In "a = :x or b = :x" both items named x resolve to
  // the first, so a value set through either is seen by both.
  if (FName.empty() || !Params()) return *Self;
  TPELDANParam* First = Params()->FindParam(FName);
  return First ? *First : *Self;
}

void TPELDANParam::SetName(std::string_view Value) {
  if (Value == FName) return;
  FName = Value;
  Changed(false);
}

std::string TPELDANParam::DisplayName() const {
  return FName.empty() ? TCollectionItem::DisplayName() : FName;
}

// The old value goes even when the type stays the same, so the type has to be set before the
// value. FBound is left alone.
void TPELDANParam::SetDataType(TFieldType Value) {
  TPELDANParam& S = Shared();
  S.FDataType = Value;
  S.FNull = true;
  S.FValue = TVariant();
}

void TPELDANParam::SetValue(const TVariant& Value) {
  TPELDANParam& S = Shared();
  // An empty variant means that no value was given and unbinds the parameter; a Null variant
  // leaves it bound and NULL.
  S.FBound = !Value.IsEmpty();
  S.FNull = Value.IsEmptyOrNull();
  // A varInteger value makes an untyped parameter ftInteger, while one already typed ftFloat keeps
  // its type and holds the integer variant as it is.
  if (S.FDataType == F::ftUnknown) S.FDataType = FieldTypeOfVariant(Value.VarType());
  S.FValue = Value;
}

void TPELDANParam::Clear() {
  TPELDANParam& S = Shared();
  S.FNull = true;
  S.FValue = TVariant();
}

bool TPELDANParam::IsNull() const {
  const TPELDANParam& S = Shared();
  return S.FNull || S.FValue.IsEmptyOrNull();
}

// The type goes first because SetDataType wipes the value. It also keeps SetValue from inferring
// one: a date variant from SetAsTime would otherwise be typed ftDateTime.
void TPELDANParam::SetTypedValue(TFieldType Type, const TVariant& Value) {
  SetDataType(Type);
  SetValue(Value);
}

void TPELDANParam::SetAsBoolean(bool V) {
  SetTypedValue(F::ftBoolean, TVariant(V));
}
void TPELDANParam::SetAsFloat(double V) {
  SetTypedValue(F::ftFloat, TVariant(V));
}
void TPELDANParam::SetAsCurrency(TCurrency V) {
  SetTypedValue(F::ftCurrency, TVariant::FromCurrency(V));
}
void TPELDANParam::SetAsBCD(TCurrency V) {
  SetTypedValue(F::ftBCD, TVariant::FromCurrency(V));
}
void TPELDANParam::SetAsInteger(int32_t V) {
  SetTypedValue(F::ftInteger, TVariant(V));
}
void TPELDANParam::SetAsSmallInt(int16_t V) {
  SetTypedValue(F::ftSmallint, TVariant::FromSmallint(V));
}
void TPELDANParam::SetAsWord(uint16_t V) {
  SetTypedValue(F::ftWord, TVariant::FromWord(V));
}
void TPELDANParam::SetAsLargeInt(int64_t V) {
  SetTypedValue(F::ftLargeint, TVariant(V));
}
void TPELDANParam::SetAsDate(TDateTime V) {
  SetTypedValue(F::ftDate, TVariant::FromDate(V));
}
void TPELDANParam::SetAsTime(TDateTime V) {
  SetTypedValue(F::ftTime, TVariant::FromDate(V));
}
void TPELDANParam::SetAsDateTime(TDateTime V) {
  SetTypedValue(F::ftDateTime, TVariant::FromDate(V));
}
void TPELDANParam::SetAsString(std::string_view V) {
  SetTypedValue(F::ftString, TVariant(V));
}
void TPELDANParam::SetAsMemo(std::string_view V) {
  SetTypedValue(F::ftMemo, TVariant(V));
}
void TPELDANParam::SetAsBlob(std::string_view V) {
  SetTypedValue(F::ftBlob, TVariant::FromBytes(std::vector<uint8_t>(V.begin(), V.end())));
}

bool TPELDANParam::AsBoolean() const {
  return IsNull() ? false : Value().AsBoolean();
}
double TPELDANParam::AsFloat() const {
  return IsNull() ? 0 : Value().AsDouble();
}
TCurrency TPELDANParam::AsCurrency() const {
  return IsNull() ? 0 : Value().AsCurrency();
}
int32_t TPELDANParam::AsInteger() const {
  return IsNull() ? 0 : Value().AsInteger();
}
int64_t TPELDANParam::AsLargeInt() const {
  return IsNull() ? 0 : Value().AsInt64();
}
TDateTime TPELDANParam::AsDateTime() const {
  return IsNull() ? 0 : Value().AsDateTime();
}

std::string TPELDANParam::AsString() const {
  if (IsNull()) return {};
  const TVariant V = Value();
  if (V.VarType() == varBoolean) return V.AsBoolean() ? "True" : "False";
  // A byte array is returned byte for byte, not as text, so SaveToStream and BlobBytes pass binary
  // values on unchanged.
  if (V.VarType() == (varArray | varByte)) {
    const std::vector<uint8_t> B = V.AsBytes();
    return std::string(B.begin(), B.end());
  }
  return V.AsString();
}

void TPELDANParam::LoadFromStream(TStream& Stream, TFieldType Type) {
  Shared().FDataType = Type;
  Stream.SetPosition(0);
  const int64_t Size = Stream.Size();
  std::vector<uint8_t> Bytes(static_cast<size_t>(Size > 0 ? Size : 0));
  Stream.ReadBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  SetValue(TVariant::FromBytes(std::move(Bytes)));
}

void TPELDANParam::SaveToStream(TStream& Stream) const {
  const std::string Text = AsString();
  Stream.SetPosition(0);
  Stream.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
}

void TPELDANParam::Assign(const TCollectionItem& Source) {
  const auto* P = dynamic_cast<const TPELDANParam*>(&Source);
  if (!P) throw EDatabaseError(std::string(SInvalidCast));
  const TPELDANParam& S = P->Shared();
  // Both ends are resolved before the rename at the end, so the value goes to the parameter shared
  // under the old name, and just this item takes the new one.
  TPELDANParam& D = Shared();
  D.FDataType = S.FDataType;
  if (P->IsNull()) {
    D.FNull = true;
    D.FValue = TVariant();
  } else {
    D.FNull = false;
    D.FValue = S.FValue;
  }
  D.FBound = S.FBound;
  SetName(P->FName);
}

void TPELDANParam::AssignFieldValue(const TField& Field, const TVariant& Value) {
  TFieldType T = Field.DataType();
  if (T == F::ftMemo && Field.Size() > int(MaxParamStringSize)) T = F::ftString;
  SetDataType(T);
  if (Value.IsEmptyOrNull())
    Clear();
  else
    SetValue(Value);
  // A NULL field counts as bound too; Clear would leave the flag as it was.
  SetBound(true);
}

void TPELDANParam::AssignField(const TField& Field) {
  AssignFieldValue(Field, Field.Value());
  SetName(Field.FieldName());
}

void TPELDANParam::AssignStrings(const TStringList& Strings) {
  SetAsMemo(Strings.Text());
}

void TPELDANParam::AssignDataSet(TPELDANTable& DataSet) {
  TMemoryStream Stream;
  DataSet.SaveToStream(Stream);
  LoadFromStream(Stream, F::ftBlob);
}

void TPELDANParam::AssignTo(TField& Field) const {
  Field.SetValue(IsNull() ? TVariant::Null() : Value());
}

void TPELDANParam::AssignTo(TPELDANTable& DataSet) const {
  TMemoryStream Stream;
  SaveToStream(Stream);
  Stream.SetPosition(0);
  DataSet.LoadFromStream(Stream);
}

void TPELDANParam::TypeError() const {
  const TComponent* Owner = Params() ? Params()->Owner() : nullptr;
  if (DataType() == F::ftUnknown) DatabaseErrorFmt(SFieldTypeUnknown, {DisplayName()}, Owner);
  DatabaseErrorFmt(SFieldTypeUnsupported, {DisplayName()}, Owner);
}

std::string TPELDANParam::Cp932Text() const {
  if (IsNull()) return {};
  const TVariant V = Value();
  if (V.VarType() == (varArray | varByte)) return AsString();
  bool Ok = true;
  std::string Text = Utf8ToCp932(AsString(), &Ok);
  // Text with a character that code page 932 lacks raises instead of being passed on altered.
  // GetDataSize comes through here too, so BuildDefinitions fails before it lays out the record.
  if (!Ok) throw EVariantError(std::string(SInvalidVarCast));
  return Text;
}

// Counts the bytes GetData writes for a value; the two switches have to stay in step, because
// BuildDefinitions reserves room by this one. Fixed-size types report their width even when NULL.
// A string counts its terminator: "abc" needs 4 bytes, a NULL string 1.
uint32_t TPELDANParam::GetDataSize() const {
  const TFieldType T = DataType();
  if (ParamEngineType(T).Type == 0) TypeError();
  if (IsStringType(T)) return static_cast<uint32_t>(Cp932Text().size() + 1);
  switch (T) {
    case F::ftSmallint:
    case F::ftWord:
    case F::ftBoolean:
      return 2;
    case F::ftInteger:
    case F::ftAutoInc:
    case F::ftDate:
    case F::ftTime:
      return 4;
    case F::ftFloat:
    case F::ftCurrency:
    case F::ftDateTime:
    case F::ftLargeint:
      return 8;
    case F::ftBCD:
      return sizeof(TBcd);
    case F::ftBytes:
    case F::ftVarBytes: {
      const TVariant V = Value();
      return V.VarType() == (varArray | varByte) ? static_cast<uint32_t>(V.AsBytes().size()) : 0;
    }
    default:  // BLOB types: their raw bytes
      if (IsNull()) return 0;
      return static_cast<uint32_t>(BlobBytes().size());
  }
}

// The caller provides at least GetDataSize() bytes. Strings get their terminator even when NULL;
// for other types NULL leaves the buffer untouched, so BuildDefinitions relies on having zeroed
// the record.
void TPELDANParam::GetData(uint8_t* Buffer) const {
  const TFieldType T = DataType();
  if (ParamEngineType(T).Type == 0) TypeError();
  if (IsStringType(T)) {
    const std::string Text = Cp932Text();
    std::memcpy(Buffer, Text.data(), Text.size());
    Buffer[Text.size()] = 0;
    return;
  }
  if (IsNull()) return;
  const TVariant V = Value();
  switch (T) {
    case F::ftSmallint:
      Put(Buffer, static_cast<int16_t>(V.ChangeType(varSmallint).AsInteger()));
      break;
    case F::ftWord:
      Put(Buffer, static_cast<uint16_t>(V.ChangeType(varWord).AsInteger()));
      break;
    case F::ftBoolean:
      Put(Buffer, static_cast<uint16_t>(V.AsBoolean() ? 1 : 0));
      break;
    case F::ftInteger:
    case F::ftAutoInc:
      Put(Buffer, V.AsInteger());
      break;
    case F::ftLargeint:
      Put(Buffer, V.AsInt64());
      break;
    case F::ftFloat:
    case F::ftCurrency:
      Put(Buffer, V.AsDouble());
      break;
    case F::ftBCD: {
      TBcd Bcd{};
      CurrencyToBcd(4, Bcd, V.AsCurrency());
      std::memcpy(Buffer, &Bcd, sizeof Bcd);
      break;
    }
    case F::ftDate:
      // A date keeps the day number and a time the milliseconds within the day; the other half of
      // the variant is dropped.
      Put(Buffer, TimeStampOf(V).Date);
      break;
    case F::ftTime:
      Put(Buffer, TimeStampOf(V).Time);
      break;
    case F::ftDateTime:
      Put(Buffer, TimeStampToMSecs(TimeStampOf(V)));
      break;
    case F::ftBytes:
    case F::ftVarBytes: {
      if (V.VarType() != (varArray | varByte)) break;
      const std::vector<uint8_t> B = V.AsBytes();
      if (!B.empty()) std::memcpy(Buffer, B.data(), B.size());
      break;
    }
    default: {
      const std::vector<uint8_t> Bytes = BlobBytes();
      if (!Bytes.empty()) std::memcpy(Buffer, Bytes.data(), Bytes.size());
    }
  }
}

std::vector<uint8_t> TPELDANParam::BlobBytes() const {
  // Text BLOBs go out in code page 932, and so does a long string that BuildDefinitions passes as
  // a BLOB; other types skip the conversion.
  const std::string Bytes =
      IsTextBlobType(DataType()) || IsStringType(DataType()) ? Cp932Text() : AsString();
  return std::vector<uint8_t>(Bytes.begin(), Bytes.end());
}

// Reverse of GetData for the type already set, which stays as it is. Where a fixed-size type finds
// too few bytes, or a date, time or amount is out of range, V stays empty and the parameter
// becomes NULL with FBound unchanged. A resulting value sets FBound.
void TPELDANParam::SetData(const uint8_t* Buffer, uint32_t Size) {
  // An empty BLOB copy has no bytes at all.
  static const uint8_t NoBytes = 0;
  if (!Buffer) {
    Buffer = &NoBytes;
    Size = 0;
  }
  const TFieldType T = DataType();
  auto Fits = [&](uint32_t Need) { return Size >= Need; };
  TVariant V;
  switch (T) {
    case F::ftString:
    case F::ftFixedChar:
    case F::ftWideString:
    case F::ftGuid: {
      const char* Text = reinterpret_cast<const char*>(Buffer);
      // Stops at a terminator within Size, so a buffer without one is not read past its end. No
      // bytes at all give an empty text, not NULL.
      V = TVariant(Cp932ToUtf8(std::string_view(Text, strnlen(Text, Size))));
      break;
    }
    case F::ftSmallint:
      if (Fits(2)) V = TVariant::FromSmallint(Get<int16_t>(Buffer));
      break;
    case F::ftWord:
      if (Fits(2)) V = TVariant::FromWord(Get<uint16_t>(Buffer));
      break;
    case F::ftBoolean:
      if (Fits(2)) V = TVariant(Get<uint16_t>(Buffer) != 0);
      break;
    case F::ftInteger:
    case F::ftAutoInc:
      if (Fits(4)) V = TVariant(Get<int32_t>(Buffer));
      break;
    case F::ftLargeint:
      if (Fits(8)) V = TVariant(Get<int64_t>(Buffer));
      break;
    case F::ftFloat:
      if (Fits(8)) V = TVariant(Get<double>(Buffer));
      break;
    case F::ftCurrency:
      if (Fits(8)) {
        // The double counts whole units while TCurrency counts ten-thousandths: 12.34 becomes
        // 123400. Rounding removes the binary error of the product, which a bare cast could turn
        // into 123399.
        const long double D = std::nearbyint(static_cast<long double>(Get<double>(Buffer)) * 10000);
        // The bound lies just below the 64-bit limit of about 9.22e18, so the cast cannot
        // overflow; NaN, infinity and larger amounts become NULL.
        if (std::isfinite(D) && std::fabs(D) < 9.2e18L)
          V = TVariant::FromCurrency(static_cast<TCurrency>(D));
      }
      break;
    case F::ftBCD:
      if (Fits(sizeof(TBcd))) {
        TBcd Bcd;
        std::memcpy(&Bcd, Buffer, sizeof Bcd);
        TCurrency C = 0;
        // A number that cannot be converted becomes 0, not NULL as an out-of-range ftCurrency
        // does.
        if (!TryBcdToCurrency(Bcd, C)) C = 0;
        V = TVariant::FromCurrency(C);
      }
      break;
    case F::ftDate:
      if (Fits(4)) {
        const int32_t Day = Get<int32_t>(Buffer);
        if (Day >= 1 && Day <= kMaxDayNumber) V = TVariant::FromDate(TimeStampToDateTime({Day, 0}));
      }
      break;
    case F::ftTime:
      if (Fits(4)) {
        const int32_t Ms = Get<int32_t>(Buffer);
        // A whole day is already too much: the last accepted value is kMSecsPerDay - 1. kDateDelta
        // fills the day part, since the buffer holds no date.
        if (Ms >= 0 && Ms < kMSecsPerDay)
          V = TVariant::FromDate(TimeStampToDateTime({kDateDelta, Ms}));
      }
      break;
    case F::ftDateTime:
      if (Fits(8)) {
        TTimeStamp TS;
        if (TryMSecsToTimeStamp(Get<double>(Buffer), TS))
          V = TVariant::FromDate(TimeStampToDateTime(TS));
      }
      break;
    case F::ftMemo:
    case F::ftFmtMemo: {
      const char* Text = reinterpret_cast<const char*>(Buffer);
      V = TVariant(Cp932ToUtf8(std::string_view(Text, strnlen(Text, Size))));
      break;
    }
    default:  // bytes and binary BLOBs
      V = TVariant::FromBytes(std::vector<uint8_t>(Buffer, Buffer + Size));
  }
  if (V.IsEmpty()) {
    Clear();
    return;
  }
  TPELDANParam& S = Shared();
  S.FNull = false;
  S.FBound = true;
  S.FValue = V;
}

// ---- TPELDANParams

TPELDANParams::TPELDANParams(TComponent* Owner)
    : TCollection(Owner, [] { return std::make_unique<TPELDANParam>(); }) {}

// Gives the shared parameter, so at the position of a repeated name the first item of that name
// comes back. Code that needs the item itself casts Item(Index), as AssignValues does.
TPELDANParam* TPELDANParams::Items(int Index) const {
  return &static_cast<TPELDANParam*>(Item(Index))->Shared();
}

TPELDANParam* TPELDANParams::AddParam() {
  return static_cast<TPELDANParam*>(Add());
}

// Compares the items' own names through Item, not Items: Shared calls this method, so going
// through Items would recurse without end.
TPELDANParam* TPELDANParams::FindParam(std::string_view Name) const {
  for (int I = 0; I < Count(); ++I) {
    auto* P = static_cast<TPELDANParam*>(Item(I));
    if (SameTextAscii(P->Name(), Name)) return P;
  }
  return nullptr;
}

TPELDANParam* TPELDANParams::ParamByName(std::string_view Name) const {
  TPELDANParam* P = FindParam(Name);
  if (!P) DatabaseErrorFmt(SParameterNotFound, {Name}, Owner());
  return P;
}

// Matches by name, not position. Source parameters without a counterpart are skipped, and
// parameters that Source lacks keep their values.
void TPELDANParams::AssignValues(const TPELDANParams& Source) {
  for (int I = 0; I < Source.Count(); ++I) {
    auto* S = static_cast<TPELDANParam*>(Source.Item(I));
    if (TPELDANParam* D = FindParam(S->Name())) D->Assign(*S);
  }
}

bool TPELDANParams::IsEqual(const TPELDANParams& Other) const {
  if (Count() != Other.Count()) return false;
  for (int I = 0; I < Count(); ++I) {
    const TPELDANParam* A = Items(I);
    const TPELDANParam* B = Other.Items(I);
    const TVariant VA = A->Value(), VB = B->Value();
    // Variant types are compared before values, so an integer 1 and a double 1 differ. Two empty
    // variants count as equal without using the operator.
    if (VA.VarType() != VB.VarType()) return false;
    if (!VA.IsEmpty() && !(VA == VB)) return false;
    if (A->Name() != B->Name() || A->DataType() != B->DataType() || A->IsNull() != B->IsNull() ||
        A->Bound() != B->Bound())
      return false;
  }
  return true;
}

// A slot is one flag byte followed by the value. An integer and the string "abc" take 1 + 4 bytes
// each: offsets 0 and 5, record size 10. A BLOB slot holds a 4-byte length and a 4-byte handle to
// a copy that Blobs owns, so Blobs has to live as long as the record is used. Items of a repeated
// name get a slot each, filled with the shared value.
int TPELDANParams::BuildDefinitions(std::vector<TFieldDefinition>& Definitions,
                                    std::vector<uint8_t>& Record, TParamBlobCopies& Blobs) const {
  Definitions.clear();
  Record.clear();
  Blobs.clear();
  const int N = Count();
  if (N > MaxParamCount) DatabaseError(STooManyParams, Owner());

  // Sizes first: an untyped parameter or an oversized record stops before anything is built.
  struct TPlan {
    TEngineFieldType Type;
    uint32_t Size = 0;
    bool AsBlob = false;
  };
  std::vector<TPlan> Plan(static_cast<size_t>(N));
  uint64_t RecordSize = 0;
  for (int I = 0; I < N; ++I) {
    const TPELDANParam* P = Items(I);
    TPlan& L = Plan[static_cast<size_t>(I)];
    L.Type = ParamEngineType(P->DataType());
    const uint32_t DataSize = P->GetDataSize();  // raises for a type without encoding
    if (L.Type.Type == dtBlob) {
      L.AsBlob = true;
    } else if (IsStringType(P->DataType()) && DataSize - 1 > MaxParamStringSize) {
      L.AsBlob = true;
      L.Type = {dtBlob, stMemo};
    }
    L.Size = L.AsBlob ? 8 : DataSize;
    // Summed in 64 bits so that large sizes cannot wrap past the limit check below.
    RecordSize += uint64_t(L.Size) + 1;
  }
  if (RecordSize > MaxParamRecordSize) DatabaseError(STooManyParams, Owner());

  Definitions.assign(static_cast<size_t>(N), TFieldDefinition{});
  Record.assign(static_cast<size_t>(RecordSize), 0);
  try {
    uint32_t Offset = 0;
    for (int I = 0; I < N; ++I) {
      const TPELDANParam* P = Items(I);
      const TPlan& L = Plan[static_cast<size_t>(I)];
      TFieldDefinition& D = Definitions[static_cast<size_t>(I)];
      std::memset(&D, 0, sizeof D);
      D.FieldNo = static_cast<uint16_t>(I + 1);
      D.Name.Set(Utf8ToCp932(P->Name()).substr(0, 60));
      D.DataType = L.Type.Type;
      D.SubType = L.Type.SubType;
      D.PhysicalSize = static_cast<uint16_t>(L.Size);
      D.PhysicalScale = P->DataType() == F::ftBCD ? 4 : 0;
      D.Offset = static_cast<uint16_t>(Offset);
      uint8_t* Slot = Record.data() + Offset;
      bool HasValue = !P->IsNull();
      if (HasValue && L.AsBlob) {
        auto Copy = std::make_unique<TParamBlobCopy>(P->BlobBytes());
        Put(Slot + 1, static_cast<uint32_t>(Copy->Bytes.size()));
        Put(Slot + 1 + 4, static_cast<uint32_t>(Copy->Handle()));
        Blobs.push_back(std::move(Copy));
      } else if (HasValue) {
        P->GetData(Slot + 1);
        // A fixed-length text keeps its blanks and stays a value even when empty. Trimming does
        // not change PhysicalSize or the offsets, which the first pass settled: "ab" with two
        // trailing blanks still takes 5 bytes, with the blanks now zero.
        if (IsStringType(P->DataType()) && P->DataType() != F::ftFixedChar) {
          // Trailing blanks go; an empty text is passed as NULL.
          char* Text = reinterpret_cast<char*>(Slot + 1);
          size_t Length = strnlen(Text, L.Size);
          while (Length > 0 && Text[Length - 1] == ' ') Text[--Length] = 0;
          if (Length == 0) HasValue = false;
        }
      }
      // Written last because trimming may have turned the value into NULL.
      Slot[0] = HasValue ? 1 : 0;
      Offset += L.Size + 1;
    }
  } catch (...) {
    Definitions.clear();
    Record.clear();
    Blobs.clear();
    throw;
  }
  return N;
}

// Replaces the current parameters with those of a record laid out as BuildDefinitions does it. A
// definition whose value is skipped still yields a parameter with its name and type, left NULL by
// SetDataType.
void TPELDANParams::LoadFromDefinitions(uint16_t Count, const TFieldDefinition* Definitions,
                                        const uint8_t* Record, uint32_t RecordSize) {
  WithinUpdate([&] {
    Clear();
    for (uint16_t I = 0; I < Count; ++I) {
      const TFieldDefinition& D = Definitions[I];
      TPELDANParam* P = AddParam();
      // The name comes before the type because SetDataType works on the shared parameter, which is
      // found by name.
      P->SetName(Cp932ToUtf8(D.Name.View()));
      P->SetDataType(FieldTypeOfEngineType(D.DataType, D.SubType));
      // Worked out in 64 bits and checked before the flag byte is read: offset 5 with size 4 needs
      // a record of 10 bytes.
      const uint64_t End = uint64_t(D.Offset) + 1 + D.PhysicalSize;
      if (!Record || End > RecordSize || Record[D.Offset] == 0) continue;
      const uint8_t* Value = Record + D.Offset + 1;
      if (D.DataType == dtBlob) {
        if (D.PhysicalSize < 8) continue;
        const uint32_t Length = Get<uint32_t>(Value);
        // The handle is looked up, not used as an address. When no copy is found, or it is shorter
        // than Length, the parameter stays NULL.
        const auto* Copy = TSafeObject::FromHandle<TParamBlobCopy>(Get<uint32_t>(Value + 4));
        if (!Copy || Length > Copy->Bytes.size()) continue;
        P->SetData(Copy->Bytes.data(), Length);
      } else {
        P->SetData(Value, D.PhysicalSize);
      }
    }
  });
}

// The stream holds a 4-byte count, then per parameter the name with a 4-byte length, a type byte,
// the data with its 4-byte length, a NULL byte and a bound byte. An untyped parameter has no data
// and no length for it, so reading them would shift everything that follows.
void TPELDANParams::ReadBinaryData(TStream& Stream) {
  auto ReadU32 = [&] {
    uint32_t V = 0;
    Stream.ReadBuffer(&V, 4);
    return V;
  };
  auto ReadByte = [&] {
    uint8_t V = 0;
    Stream.ReadBuffer(&V, 1);
    return V;
  };
  // Sizes are checked against what the stream holds before anything is allocated.
  auto ReadBytes = [&](uint32_t Length) {
    if (int64_t(Length) > Stream.Size() - Stream.Position())
      throw EReadError(std::string(SReadError));
    std::string Bytes(Length, '\0');
    Stream.ReadBuffer(Bytes.data(), Length);
    return Bytes;
  };
  WithinUpdate([&] {
    Clear();
    const uint32_t N = ReadU32();
    for (uint32_t I = 0; I < N; ++I) {
      TPELDANParam* P = AddParam();
      P->SetName(ReadBytes(ReadU32()));
      const uint8_t Ordinal = ReadByte();
      // Tested before the cast, so an ordinal past ftGuid raises instead of becoming a field type.
      if (Ordinal > static_cast<uint8_t>(F::ftGuid)) throw EReadError(std::string(SReadError));
      const auto Type = static_cast<TFieldType>(Ordinal);
      P->SetDataType(Type);
      if (Type != F::ftUnknown) {
        const std::string Bytes = ReadBytes(ReadU32());
        P->SetData(reinterpret_cast<const uint8_t*>(Bytes.data()),
                   static_cast<uint32_t>(Bytes.size()));
      }
      // The flags are applied after the data because SetData may mark the parameter as bound and
      // not NULL; the stored flags have the last word.
      if (ReadByte() != 0) P->Clear();
      P->SetBound(ReadByte() != 0);
    }
  });
}

// ---- ParseSQL

namespace {

bool IsNameChar(unsigned char C) {
  // Bytes 128 to 254 count as name characters, so a UTF-8 letter of several bytes is not split.
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' ||
         (C >= 128 && C <= 254) || C == '!' || C == '$' || C == '@';
}

}  // namespace

// Takes one statement from Position through its ';' and the blanks and comments after it, then
// leaves Position and Column where the next begins, so repeated calls walk a script. From "SELECT
// 1; SELECT 2" the first call returns "SELECT 1; " with Position 10 and Column 11. With Create
// false the text comes out the same, but Params is left alone.
void ParseSQL(TPELDANParams* Params, std::string_view SQL, size_t& Position, int& Line, int& Column,
              int& StatementLine, int& StatementColumn, bool Create, std::string& Statement) {
  if (Create && Params) Params->Clear();
  StatementLine = Line;
  StatementColumn = Column;
  Statement.clear();
  // Recovers where the current line began, so that Column can be worked out at the end: Position
  // 20 with Column 5 gives 16. If Column would reach back before the start of the text, the line
  // is taken to begin at Position.
  size_t LineStart =
      Column > 1 && size_t(Column - 1) <= Position ? Position - size_t(Column - 1) : Position;
  const size_t N = SQL.size();
  auto At = [&](size_t I) { return I < N ? SQL[I] : '\0'; };

  auto CopyBlanks = [&] {
    for (;;) {
      if (Position >= N) return;
      const char C = SQL[Position];
      if (static_cast<unsigned char>(C) < 33) {
        Statement += C;
        ++Position;
        if (C == '\r' || C == '\n') {
          // CR LF is copied as a pair, so it counts as one line.
          if (C == '\r' && At(Position) == '\n') Statement += SQL[Position++];
          ++Line;
          LineStart = Position;
        }
      } else if (C == '-' && At(Position + 1) == '-') {
        // Stops before the line break, which the next round copies and counts.
        while (Position < N && SQL[Position] != '\r' && SQL[Position] != '\n')
          Statement += SQL[Position++];
      } else if (C == '/' && At(Position + 1) == '*') {
        const size_t End = SQL.find("*/", Position + 2);
        const size_t Stop = End == std::string_view::npos ? N : End + 2;
        Statement.append(SQL.substr(Position, Stop - Position));
        Position = Stop;
      } else {
        return;
      }
    }
  };

  while (Position < N) {
    CopyBlanks();
    if (Position >= N) break;
    const char C = SQL[Position];
    if (C == ';') {
      Statement += C;
      ++Position;
      CopyBlanks();
      break;
    }
    // Quoted text is copied through to its closing quote, so ';' and ':' inside it have no effect.
    // A doubled quote stays inside: 'it''s' is one literal, not two.
    if (C == '\'' || C == '"') {
      Statement += C;
      ++Position;
      while (Position < N) {
        const char D = SQL[Position++];
        Statement += D;
        if (D != C) continue;
        if (At(Position) == C) {
          Statement += SQL[Position++];
          continue;
        }
        break;
      }
    } else if (C == '[') {
      const size_t End = SQL.find(']', Position + 1);
      const size_t Stop = End == std::string_view::npos ? N : End + 1;
      Statement.append(SQL.substr(Position, Stop - Position));
      Position = Stop;
    } else if (C == ':') {
      ++Position;
      std::string Name;
      if (At(Position) == '"') {
        ++Position;
        while (Position < N) {
          const char D = SQL[Position++];
          if (D == '"') {
            // A doubled quote stands for one in the name: :"a""b" names a"b.
            if (At(Position) != '"') break;
            ++Position;
          }
          Name += D;
        }
      } else if (At(Position) == '[') {
        const size_t End = SQL.find(']', Position + 1);
        const size_t Stop = End == std::string_view::npos ? N : End;
        Name = SQL.substr(Position + 1, Stop - Position - 1);
        Position = Stop < N ? Stop + 1 : N;
      } else {
        while (Position < N && IsNameChar(static_cast<unsigned char>(SQL[Position])))
          Name += SQL[Position++];
      }
      // A repeated name gets another item, which keeps the items in step with the '?' marks: ":a +
      // :a" gives "? + ?" and two parameters that share one value.
      if (Create && Params && !Name.empty()) Params->AddParam()->SetName(Name);
      Statement += '?';
    } else {
      Statement += C;
      ++Position;
    }
  }
  Column = static_cast<int>(Position - LineStart) + 1;
}

}  // namespace peldan
