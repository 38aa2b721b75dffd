#pragma once
// The index definitions a table component keeps of its table: key fields, descending fields,
// options, key compression and whether the index keeps key statistics.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/components/DataSetTypes.h"
#include "engine/components/DefCollection.h"
#include "engine/storage/IndexDefinition.h"

namespace peldan {

class TIndexDef;

class TPELDANIndexDef : public TNamedItem {
 public:
  std::string_view ClassName() const override { return "TPELDANIndexDef"; }

  // Empty while the expression option is set.
  std::string Fields() const;
  // Clears the expression option.
  void SetFields(std::string_view Value);
  const std::string& DescFields() const { return FDescFields; }
  // A non-empty list adds the descending option.
  void SetDescFields(std::string_view Value);
  uint8_t Options() const { return FOptions; }
  // The descending option without descending fields makes every key field descending.
  void SetOptions(uint8_t Value);
  TIndexCompression Compression = icNone;
  bool NoKeyStatistics = false;

  // An unnamed primary index shows "<Primary>".
  std::string DisplayName() const override;
  // From a TPELDANIndexDef: everything; from a class-library index definition: name, fields,
  // descending fields and options, with compression and statistics cleared.
  void Assign(const TCollectionItem& Source) override;
  void AssignTo(TIndexDef& Target) const;

 private:
  std::string FFields;
  std::string FDescFields;
  uint8_t FOptions = 0;
};

class TPELDANIndexDefs : public TDefCollection {
 public:
  explicit TPELDANIndexDefs(TDataSet* DataSet);

  TPELDANIndexDef* Items(int Index) const { return static_cast<TPELDANIndexDef*>(Item(Index)); }
  // Raises "インデックス名 '%s' が重複しています" when the name is in use.
  TPELDANIndexDef* AddIndexDef(std::string_view Name, std::string_view Fields, uint8_t Options = 0,
                               std::string_view DescFields = {},
                               TIndexCompression Compression = icNone,
                               bool NoKeyStatistics = false);
  // Raises "インデックス '%s' が見つかりません".
  TPELDANIndexDef* Find(std::string_view Name) const;
  // Raises "項目 '%s' のインデックスを持っていません" when no index serves the fields.
  TPELDANIndexDef* FindIndexForFields(std::string_view Fields);
  // The first index whose key fields are Fields, else the first that starts with them; indexes
  // that sort descending or by an expression never serve, nor case-sensitive ones when
  // CaseInsensitive. nullptr when none.
  TPELDANIndexDef* GetIndexForFields(std::string_view Fields, bool CaseInsensitive);
  // Refreshes the items through the dataset's index-definition refresh.
  void Update();
};

}  // namespace peldan
