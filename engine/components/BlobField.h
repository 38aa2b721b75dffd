#pragma once
// BLOB fields: the record holds the engine's 8-byte reference; the contents are read and
// written through the dataset's BLOB streams. Memo text is CP932 in the BLOB and UTF-8 at the
// accessors.

#include "engine/components/Field.h"

namespace peldan {

class TStream;

class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* Owner) : TField(Owner) { SetDataType(TFieldType::ftBlob); }
  std::string_view ClassName() const override { return "TBlobField"; }
  int DataSize() const override { return 8; }
  bool IsBlob() const override { return true; }
  // Whether the BLOB of the active record was written and not yet posted or cancelled.
  bool Modified = false;
  // For the kinds of BLOB field that share this class (typed binary, OLE ...).
  void SetBlobType(TFieldType Type) { SetDataType(Type); }

  void LoadFromStream(TStream& Stream);
  void SaveToStream(TStream& Stream) const;

 protected:
  std::vector<uint8_t> GetAsBytes() const override;
  void SetAsBytesValue(const std::vector<uint8_t>& V) override;
  std::string GetAsString() const override;
  void SetAsStringValue(std::string_view V) override;
  TVariant GetAsVariant() const override { return TVariant::FromBytes(GetAsBytes()); }
};

class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* Owner) : TBlobField(Owner) { SetDataType(TFieldType::ftMemo); }
  std::string_view ClassName() const override { return "TMemoField"; }

 protected:
  std::string GetAsString() const override;
  // A character CP932 lacks raises "項目 '%s' に使用できない文字が含まれています".
  void SetAsStringValue(std::string_view V) override;
  TVariant GetAsVariant() const override { return TVariant(GetAsString()); }
};

class TGraphicField : public TBlobField {
 public:
  explicit TGraphicField(TComponent* Owner) : TBlobField(Owner) {
    SetDataType(TFieldType::ftGraphic);
  }
  std::string_view ClassName() const override { return "TGraphicField"; }
};

}  // namespace peldan
