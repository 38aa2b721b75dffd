#pragma once
// A field of a dataset: reads and writes one value of the record the dataset points at in its
// state, through typed accessors. Values cross the accessors as UTF-8 text and native
// numbers; the record holds the engine's stored bytes, which AsBytes gives as they are.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/Component.h"
#include "engine/components/DataSetTypes.h"
#include "engine/components/Variant.h"
#include "engine/support/DateTime.h"
#include "engine/support/FormatSettings.h"

namespace peldan {

class TDataSet;

class TField : public TComponent {
 public:
  using TFieldNotifyEvent = std::function<void(TField&)>;

  explicit TField(TComponent* Owner);
  ~TField() override;
  std::string_view ClassName() const override { return "TField"; }

  TDataSet* DataSet() const { return FDataSet; }
  // Joins the dataset's field list (which must be closed); nullptr leaves it.
  void SetDataSet(TDataSet* Value);
  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(std::string_view Value);
  const std::string& DisplayLabel() const {
    return FDisplayLabel.empty() ? FFieldName : FDisplayLabel;
  }
  void SetDisplayLabel(std::string_view Value) { FDisplayLabel = Value; }
  std::string DisplayName() const { return DisplayLabel(); }
  int FieldNo() const { return FFieldNo; }
  TFieldType DataType() const { return FDataType; }
  int Size() const { return FSize; }
  virtual void SetSize(int Value);
  TFieldKind FieldKind() const { return FFieldKind; }
  void SetFieldKind(TFieldKind Value);
  bool Calculated() const { return FFieldKind == TFieldKind::fkCalculated; }
  bool Lookup() const { return FFieldKind == TFieldKind::fkLookup; }
  int Index() const;
  // Offset of the has-value byte in the calculated-fields area (calculated fields).
  int Offset() const { return FOffset; }
  // Bytes of the stored value.
  virtual int DataSize() const { return 0; }
  virtual bool IsBlob() const { return false; }
  bool CanModify() const;

  bool Required = false;
  bool ReadOnly = false;
  bool Visible = true;
  // The table and column the value comes from ("table.field"), when the dataset knows it.
  std::string Origin;

  // ---- stored bytes. GetData: whether the field has a value (Buffer may be nullptr).
  // Inline (below): every row read asks for its fields.
  bool GetData(void* Buffer) const;
  // nullptr writes null.
  void SetData(const void* Buffer);
  bool IsNull() const;
  void Clear() { SetData(nullptr); }
  // Before the write (OnValidate) and after it (OnChange).
  virtual void Validate(const void* Buffer);
  // Inline: every field write asks, and most fields have no handler.
  void Change() {
    if (OnChange) OnChange(*this);
  }

  // ---- typed access; an accessor the type lacks raises "型変換が正しくありません".
  std::string AsString() const { return GetAsString(); }
  void SetAsString(std::string_view V) { SetAsStringValue(V); }
  // Inline (below): a plain stored number is read from its slot directly.
  int32_t AsInteger() const;
  void SetAsInteger(int32_t V) { SetAsIntegerValue(V); }
  int64_t AsLargeInt() const { return GetAsLargeInt(); }
  void SetAsLargeInt(int64_t V) { SetAsLargeIntValue(V); }
  double AsFloat() const;
  void SetAsFloat(double V) { SetAsFloatValue(V); }
  // Scaled by 10,000.
  TCurrency AsCurrency() const { return GetAsCurrency(); }
  void SetAsCurrency(TCurrency V) { SetAsCurrencyValue(V); }
  bool AsBoolean() const { return GetAsBoolean(); }
  void SetAsBoolean(bool V) { SetAsBooleanValue(V); }
  // Days since 1899-12-30 with the time of day as the fraction.
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime V) { SetAsDateTimeValue(V); }
  // The stored bytes; empty when null.
  std::vector<uint8_t> AsBytes() const { return GetAsBytes(); }
  void SetAsBytes(const std::vector<uint8_t>& V) { SetAsBytesValue(V); }
  // Null when the field has no value.
  TVariant Value() const { return IsNull() ? TVariant::Null() : GetAsVariant(); }
  void SetValue(const TVariant& V);
  TVariant OldValue() const;
  TVariant NewValue() const;

  TFieldNotifyEvent OnValidate;
  TFieldNotifyEvent OnChange;

 protected:
  friend class TDataSet;
  friend class TPELDANDataSet;
  void SetDataType(TFieldType Value) { FDataType = Value; }
  // A new number (binding or unbinding) drops the field's place in the record.
  void SetFieldNo(int Value) {
    FFieldNo = Value;
    FSlot = -1;
    FDirectRead = TDirectRead::None;
    FDirectWrite = false;
  }
  // Where the field's null flag and value bytes lie in each record buffer of its dataset, given
  // by a dataset that reads its browse, edit and insert records from its ring; -1 for none.
  // PlainWrite: the dataset's own write of a value stores its bytes there as given, so the
  // library's classes may store them themselves (WriteSlot).
  void SetDirectSlot(int32_t Offset, uint16_t Size, bool PlainWrite = false) {
    FSlot = Offset;
    FSlotSize = Size;
    FDirectRead = Offset >= 0 ? DirectReadFor(Size) : TDirectRead::None;
    FDirectWrite = PlainWrite && FDirectRead != TDirectRead::None;
  }
  // How AsInteger or AsFloat read a slot of Size bytes themselves: only for a class whose own
  // read of it is that plain read (None: its virtual read).
  enum class TDirectRead : uint8_t { None, Int16, Word, Int32, Double, Date };
  virtual TDirectRead DirectReadFor(uint16_t Size) const {
    (void)Size;
    return TDirectRead::None;
  }
  void SetOffset(int Value) { FOffset = Value; }
  // SetData(Value) of a value of Size bytes, stored by the field itself when that is all
  // the dataset's write would do: a plain slot, editing or inserting, no handler of the field's
  // and nothing that hears the change. False: nothing was written, SetData must do it.
  bool WriteSlot(const void* Value, uint16_t Size);

  virtual std::string GetAsString() const;
  virtual void SetAsStringValue(std::string_view V);
  virtual int32_t GetAsInteger() const;
  virtual void SetAsIntegerValue(int32_t V);
  virtual int64_t GetAsLargeInt() const;
  virtual void SetAsLargeIntValue(int64_t V);
  virtual double GetAsFloat() const;
  virtual void SetAsFloatValue(double V);
  virtual TCurrency GetAsCurrency() const;
  virtual void SetAsCurrencyValue(TCurrency V);
  virtual bool GetAsBoolean() const;
  virtual void SetAsBooleanValue(bool V);
  virtual TDateTime GetAsDateTime() const;
  virtual void SetAsDateTimeValue(TDateTime V);
  virtual std::vector<uint8_t> GetAsBytes() const;
  virtual void SetAsBytesValue(const std::vector<uint8_t>& V);
  virtual TVariant GetAsVariant() const;
  virtual void SetAsVariantValue(const TVariant& V);

  [[noreturn]] void AccessError() const;
  // "値 %s は項目 '%s' の範囲外です" / "'%s' は項目 '%s' の値として正しくありません".
  [[noreturn]] void RangeError(std::string_view Value) const;
  [[noreturn]] void InvalidValue(std::string_view Text) const;

 private:
  TDataSet* FDataSet = nullptr;
  std::string FFieldName;
  std::string FDisplayLabel;
  int FFieldNo = 0;
  TFieldType FDataType = TFieldType::ftUnknown;
  int FSize = 0;
  TFieldKind FFieldKind = TFieldKind::fkData;
  int FOffset = 0;
  int32_t FSlot = -1;
  uint16_t FSlotSize = 0;
  TDirectRead FDirectRead = TDirectRead::None;
  bool FDirectWrite = false;
  bool FValidating = false;
  // GetData for a field without a place read directly: the dataset's call, or the missing
  // dataset's error.
  bool GetDataByDataSet(void* Buffer) const;
};

}  // namespace peldan

// The dataset is complete only here: its header names fields without needing them whole.
#include "engine/components/DataSet.h"

namespace peldan {

// A field with a known place reads it from the record without the dataset's call, in the
// states where that record is the ring's; as the cursor reads it, the value bytes are copied
// also when the field is null.
inline bool TField::GetData(void* Buffer) const {
  if (FSlot >= 0 && FDataSet) {
    if (const uint8_t* B = FDataSet->DirectReadBuffer()) {
      if (Buffer) {
        switch (FSlotSize) {
          case 2:
            std::memcpy(Buffer, B + FSlot + 1, 2);
            break;
          case 4:
            std::memcpy(Buffer, B + FSlot + 1, 4);
            break;
          case 8:
            std::memcpy(Buffer, B + FSlot + 1, 8);
            break;
          default:
            std::memcpy(Buffer, B + FSlot + 1, FSlotSize);
        }
      }
      return B[FSlot] != 0;
    }
  }
  return GetDataByDataSet(Buffer);
}

// As the classes' own reads give it: 0 when null.
inline int32_t TField::AsInteger() const {
  if (FDirectRead >= TDirectRead::Int16 && FDirectRead <= TDirectRead::Int32 && FDataSet) {
    if (const uint8_t* B = FDataSet->DirectReadBuffer()) {
      if (!B[FSlot]) return 0;
      const uint8_t* P = B + FSlot + 1;
      if (FDirectRead == TDirectRead::Int32) {
        int32_t V;
        std::memcpy(&V, P, 4);
        return V;
      }
      uint16_t W;
      std::memcpy(&W, P, 2);
      return FDirectRead == TDirectRead::Word ? int32_t(W) : int32_t(int16_t(W));
    }
  }
  return GetAsInteger();
}

inline bool TField::WriteSlot(const void* Value, uint16_t Size) {
  if (!FDirectWrite || Size != FSlotSize || ReadOnly || OnValidate || OnChange || !FDataSet)
    return false;
  uint8_t* B = FDataSet->DirectWriteBuffer();
  if (!B) return false;
  // The slot's sizes a plain read knows (TDirectRead), each a fixed copy, not a library call.
  uint8_t* P = B + FSlot + 1;
  if (Size == 2)
    std::memcpy(P, Value, 2);
  else if (Size == 4)
    std::memcpy(P, Value, 4);
  else
    std::memcpy(P, Value, 8);
  B[FSlot] = 1;
  FDataSet->SetModified(true);
  return true;
}

inline double TField::AsFloat() const {
  if (FDirectRead == TDirectRead::Double && FDataSet) {
    if (const uint8_t* B = FDataSet->DirectReadBuffer()) {
      if (!B[FSlot]) return 0;
      double V;
      std::memcpy(&V, B + FSlot + 1, 8);
      return V;
    }
  }
  return GetAsFloat();
}

inline TDateTime TField::AsDateTime() const {
  if (FDirectRead == TDirectRead::Date && FDataSet) {
    if (const uint8_t* B = FDataSet->DirectReadBuffer()) {
      if (!B[FSlot]) return 0;
      int32_t Day;
      std::memcpy(&Day, B + FSlot + 1, 4);
      return TimeStampToDateTime(TTimeStamp{Day, 0});
    }
  }
  return GetAsDateTime();
}

}  // namespace peldan
