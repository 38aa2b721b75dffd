#pragma once
// Named, typed parameter values of statements, custom functions and server procedures, their
// conversion to and from the engine's field definitions and parameter record, and the scanner
// that cuts an SQL script into statements and turns ":name" markers into "?" markers.
//
// Parameters of one name share one value and type: every access goes through the first
// parameter of the collection with that name (letter case ignored).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/Collection.h"
#include "engine/components/DataSetTypes.h"
#include "engine/components/FieldDescription.h"
#include "engine/components/Variant.h"
#include "engine/storage/DataFile.h"
#include "engine/support/BlobCopy.h"
#include "engine/support/SafeObject.h"

namespace peldan {

class TField;
class TStream;
class TStringList;
class TPELDANParams;
class TPELDANTable;

// A copy of a BLOB parameter's bytes. A parameter record refers to it by its handle, never by
// its address; whoever built the record frees the copies after the execution.
using TParamBlobCopy = TBlobCopy;
using TParamBlobCopies = std::vector<std::unique_ptr<TParamBlobCopy>>;

// Texts above this many bytes travel as memo BLOBs.
inline constexpr uint32_t MaxParamStringSize = 512;
inline constexpr int MaxParamCount = 1023;
inline constexpr uint32_t MaxParamRecordSize = 65535;
inline constexpr std::string_view STooManyParams = "Too many parameters";

class TPELDANParam : public TCollectionItem {
 public:
  std::string_view ClassName() const override { return "TPELDANParam"; }
  TPELDANParams* Params() const;

  const std::string& Name() const { return FName; }
  void SetName(std::string_view Value);
  std::string DisplayName() const override;

  TFieldType DataType() const { return Shared().FDataType; }
  // Clears the value (there is no design mode in which it would be converted).
  void SetDataType(TFieldType Value);
  bool Bound() const { return Shared().FBound; }
  void SetBound(bool Value) { Shared().FBound = Value; }

  TVariant Value() const { return Shared().FValue; }
  // An unknown DataType is taken from the value's kind.
  void SetValue(const TVariant& Value);
  void Clear();
  bool IsNull() const;

  void SetAsBoolean(bool V);
  void SetAsFloat(double V);
  void SetAsCurrency(TCurrency V);
  void SetAsBCD(TCurrency V);
  void SetAsInteger(int32_t V);
  void SetAsSmallInt(int16_t V);
  void SetAsWord(uint16_t V);
  void SetAsLargeInt(int64_t V);
  void SetAsDate(TDateTime V);
  void SetAsTime(TDateTime V);
  void SetAsDateTime(TDateTime V);
  void SetAsString(std::string_view V);
  void SetAsMemo(std::string_view V);
  // Raw bytes.
  void SetAsBlob(std::string_view V);
  // A null parameter reads as False, 0 or "".
  bool AsBoolean() const;
  double AsFloat() const;
  TCurrency AsCurrency() const;
  int32_t AsInteger() const;
  int64_t AsLargeInt() const;
  TDateTime AsDateTime() const;
  std::string AsString() const;

  // The type is set without clearing; the whole stream becomes the value's bytes.
  void LoadFromStream(TStream& Stream, TFieldType Type);
  void SaveToStream(TStream& Stream) const;

  // From another parameter: type, value, Bound and Name.
  void Assign(const TCollectionItem& Source) override;
  void AssignField(const TField& Field);
  void AssignFieldValue(const TField& Field, const TVariant& Value);
  void AssignStrings(const TStringList& Strings);
  // The table saved to a stream becomes the value (ftBlob).
  void AssignDataSet(TPELDANTable& DataSet);
  void AssignTo(TField& Field) const;
  void AssignTo(TPELDANTable& DataSet) const;

  // Bytes of the value in a parameter record (the raw bytes for BLOB types); raises
  // "項目 '%s' の型がわかりません" or "項目 '%s' はサポートされていない種類です。".
  uint32_t GetDataSize() const;
  // Encodes the value into Buffer (GetDataSize bytes).
  void GetData(uint8_t* Buffer) const;
  // Decodes Size bytes of the record encoding; a value that cannot be read clears it.
  void SetData(const uint8_t* Buffer, uint32_t Size);

 private:
  friend class TPELDANParams;
  TPELDANParam& Shared() const;
  void SetTypedValue(TFieldType Type, const TVariant& Value);
  // The value's text as CP932 (texts and memos).
  std::string Cp932Text() const;
  // The bytes a BLOB copy of the value holds (CP932 for texts, without a zero byte).
  std::vector<uint8_t> BlobBytes() const;
  [[noreturn]] void TypeError() const;

  TVariant FValue;
  bool FNull = true;
  std::string FName;
  TFieldType FDataType = TFieldType::ftUnknown;
  bool FBound = false;
};

class TPELDANParams : public TCollection {
 public:
  explicit TPELDANParams(TComponent* Owner);

  // The shared parameter of the item at Index.
  TPELDANParam* Items(int Index) const;
  TPELDANParam* AddParam();
  TPELDANParam* FindParam(std::string_view Name) const;
  // Raises "パラメータ '%s' が見つかりません".
  TPELDANParam* ParamByName(std::string_view Name) const;
  void AssignValues(const TPELDANParams& Source);
  bool IsEqual(const TPELDANParams& Other) const;

  // The engine's field definitions and parameter record of the parameters; BLOB values go into
  // Blobs and the record holds their handles. Returns the count. Raises, before building
  // anything, for an untyped parameter, a type without encoding, over 1,023 parameters or a
  // record over 65,535 bytes.
  int BuildDefinitions(std::vector<TFieldDefinition>& Definitions, std::vector<uint8_t>& Record,
                       TParamBlobCopies& Blobs) const;
  // Replaces the parameters by the fields of a parameter record. A field whose bytes lie
  // outside the record, or a BLOB whose handle is not a live copy, has no value.
  void LoadFromDefinitions(uint16_t Count, const TFieldDefinition* Definitions,
                           const uint8_t* Record, uint32_t RecordSize);
  // The "Data" property of older form files; raises "ストリームの読み込みエラー" when the bytes end
  // early.
  void ReadBinaryData(TStream& Stream);
};

// Scans one statement from Position: copies it with ":name" markers replaced by "?" into
// Statement (creating a parameter per marker when Create is set, after clearing Params) and
// stops after its ";" and the blanks and comments that follow. StatementLine and
// StatementColumn receive where it started; Line and Column are advanced (from 1).
void ParseSQL(TPELDANParams* Params, std::string_view SQL, size_t& Position, int& Line, int& Column,
              int& StatementLine, int& StatementColumn, bool Create, std::string& Statement);

}  // namespace peldan
