/*
 * Declares one class that does all the work for whole-number fields and four that differ from it
 * in constructor arguments and class name. Width, signedness and range are fixed at construction,
 * and the overridden accessors consult them on each call instead of being overridden again per
 * type.
 */
#pragma once
// Whole-number fields. TIntegerField carries the stored width and range; the small classes
// below it only choose them: SmallInt and Word 2 bytes, Integer and AutoInc 4, LargeInt 8.

#include "engine/components/Field.h"

namespace peldan {

class TIntegerField : public TField {
 public:
  explicit TIntegerField(TComponent* Owner)
      : TIntegerField(Owner, TFieldType::ftInteger, 4, false) {}
  std::string_view ClassName() const override { return "TIntegerField"; }
  int DataSize() const override { return FBytes; }
  int64_t MinValue() const { return FMin; }
  int64_t MaxValue() const { return FMax; }

 protected:
  // Bytes should be 2, 4 or 8: any other value gets the 64-bit range and is copied as 8 bytes.
  // Unsigned affects only the 2-byte width.
  TIntegerField(TComponent* Owner, TFieldType Type, int Bytes, bool Unsigned);
  // False when null.
  bool ReadValue(int64_t& V) const;
  std::string GetAsString() const override;
  void SetAsStringValue(std::string_view V) override;
  int32_t GetAsInteger() const override;
  void SetAsIntegerValue(int32_t V) override;
  int64_t GetAsLargeInt() const override;
  void SetAsLargeIntValue(int64_t V) override;
  // A double holds whole numbers exactly up to 2^53, so larger LargeInt values may be rounded:
  // 9007199254740993 reads as 9007199254740992.
  double GetAsFloat() const override { return static_cast<double>(GetAsLargeInt()); }
  void SetAsFloatValue(double V) override;
  TCurrency GetAsCurrency() const override;
  void SetAsCurrencyValue(TCurrency V) override;
  TVariant GetAsVariant() const override;
  TDirectRead DirectReadFor(uint16_t Size) const override;

 private:
  int FBytes;
  bool FUnsigned;
  // Both bounds are inclusive and kept in 64 bits, so one comparison serves every width.
  int64_t FMin;
  int64_t FMax;
};

class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(TComponent* Owner)
      : TIntegerField(Owner, TFieldType::ftSmallint, 2, false) {}
  std::string_view ClassName() const override { return "TSmallintField"; }
};

class TWordField : public TIntegerField {
 public:
  explicit TWordField(TComponent* Owner) : TIntegerField(Owner, TFieldType::ftWord, 2, true) {}
  std::string_view ClassName() const override { return "TWordField"; }
};

class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(TComponent* Owner)
      : TIntegerField(Owner, TFieldType::ftAutoInc, 4, false) {}
  std::string_view ClassName() const override { return "TAutoIncField"; }
};

// Reading this field as a 32-bit integer raises a range error when the stored value does not fit.
class TLargeintField : public TIntegerField {
 public:
  explicit TLargeintField(TComponent* Owner)
      : TIntegerField(Owner, TFieldType::ftLargeint, 8, false) {}
  std::string_view ClassName() const override { return "TLargeintField"; }
};

}  // namespace peldan
