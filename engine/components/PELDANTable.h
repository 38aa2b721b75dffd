#pragma once
// The dataset over one table of a database: opens a cursor on the table named by TableName,
// selects an index by name or by its key fields, searches by key and restricts the records to
// key ranges, follows a master dataset, keeps the table's field and index definitions, and
// creates and deletes the table's files.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/IndexDef.h"
#include "engine/components/IndexDefs.h"
#include "engine/components/MasterDataLink.h"
#include "engine/components/PELDANDBDataSet.h"
#include "engine/components/PELDANFieldDefs.h"
#include "engine/components/PELDANIndexDefs.h"

namespace peldan {

class TStringList;
class TPELDANParams;
class TDataCursor;
class TDataDirectory;

class TPELDANTable : public TPELDANDBDataSet {
 public:
  explicit TPELDANTable(TComponent* Owner);
  ~TPELDANTable() override;
  std::string_view ClassName() const override { return "TPELDANTable"; }

  std::string EngineVersion() const { return "4.30 Build 2"; }
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  bool StoreDefs = false;
  // The table's own definitions (the class library's stay behind TDataSet::FieldDefs).
  TPELDANFieldDefs& FieldDefs() { return *FFieldDefs; }
  TPELDANIndexDefs& IndexDefs() { return *FIndexDefs; }
  void SetFieldDefs(const TPELDANFieldDefs& Value) { FFieldDefs->Assign(Value); }
  void SetIndexDefs(const TPELDANIndexDefs& Value) { FIndexDefs->Assign(Value); }
  std::string IndexName() const { return FIndexByFields ? std::string() : FIndexText; }
  void SetIndexName(std::string_view Value) { SetIndex(Value, false); }
  std::string IndexFieldNames() const { return FIndexByFields ? FIndexText : std::string(); }
  void SetIndexFieldNames(std::string_view Value) { SetIndex(Value, !Value.empty()); }
  TDataSource* MasterSource() const { return FMasterLink->DataSource(); }
  // Raises "Circular data links are not allowed" for a source linked back to this table.
  void SetMasterSource(TDataSource* Value);
  const std::string& MasterFields() const { return FMasterLink->FieldNames(); }
  void SetMasterFields(std::string_view Value) { FMasterLink->SetFieldNames(Value); }
  const std::string& TableName() const { return FTableName; }
  // A path ("/data/x/T.dat", "\" written as "/") sets DatabaseName to its folder as well.
  void SetTableName(std::string_view Value);

  // ---- keys and ranges (browse mode)
  // A braced list of values takes the list overloads: searched in place, with no vector made
  // for each call.
  bool FindByKeyValues(const std::vector<TVariant>& KeyValues) {
    return FindByKeys(std::span<const TVariant>(KeyValues));
  }
  bool FindByKeyValues(std::initializer_list<TVariant> KeyValues) {
    return FindByKeys(std::span<const TVariant>(KeyValues.begin(), KeyValues.size()));
  }
  bool GotoCurrentKey();
  void SetKeyRange(const std::vector<TVariant>& StartValues,
                   const std::vector<TVariant>& EndValues) {
    SetKeyRangeOf(StartValues, EndValues);
  }
  void SetKeyRange(std::initializer_list<TVariant> StartValues,
                   std::initializer_list<TVariant> EndValues) {
    SetKeyRangeOf(std::span<const TVariant>(StartValues.begin(), StartValues.size()),
                  std::span<const TVariant>(EndValues.begin(), EndValues.size()));
  }
  void EditRangeStart();
  void EditRangeEnd();
  // Moves to the first record when the range changed.
  void ApplyKeyRange();
  void ClearKeyRange();

  // ---- the table's files
  bool Exists();
  // Refuses more than 1,024 fields or more indexes than the 32 slots hold before building any.
  void CreateTableFromDefs(uint32_t LocaleId, uint16_t UserMajorVersion, uint16_t UserMinorVersion,
                           bool Encrypted, std::string_view Password, std::string_view Description,
                           uint32_t IndexPageSize, uint32_t BlobBlockSize, int32_t LastAutoIncValue,
                           std::string_view TextIndexFields, const TStringList* TextIndexStopWords,
                           std::string_view TextIndexSpaceChars,
                           std::string_view TextIndexIncludeChars);
  void DeleteTableFiles();
  // Transfers run on the open table's own cursor, or on a temporary one, so a closed table
  // takes them too.
  void ImportTable(std::string_view FileName, char Delimiter, bool WithHeaders,
                   const std::vector<std::string>* FieldNames, std::string_view DateFormat,
                   std::string_view TimeFormat, char DecimalSeparator);
  void ExportTable(std::string_view FileName, char Delimiter, bool WithHeaders,
                   const std::vector<std::string>* FieldNames, std::string_view DateFormat,
                   std::string_view TimeFormat, char DecimalSeparator);
  void LoadFromStream(TStream& Stream);
  void SaveToStream(TStream& Stream);

  // ---- definitions
  void InitFieldDefs() override;
  void UpdateIndexDefs() override;
  TDataSource* GetDataSource() const override { return FMasterLink->DataSource(); }
  void GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields);

  // ---- provider support (no caller in the program)
  // The key fields of the first unique index whose fields all exist in the dataset.
  std::string ProviderGetKeyFields();
  const std::string& ProviderGetTableName() const { return FTableName; }
  // A non-empty text names the table; a path is refused ("Table name '%s' is not valid").
  void ProviderSetCommandText(std::string_view Text);
  // The current index, else the primary, else the first unique one; nullptr when none.
  std::unique_ptr<TIndexDef> ProviderGetDefaultOrder();
  // The index definitions with any of the options in Types (all of them when Types is empty)
  // whose key fields all exist in the dataset.
  std::unique_ptr<TIndexDefs> ProviderGetIndexDefs(uint8_t Types);
  // The parameters as a key range on the current index (opening the table); none clears it.
  void ProviderSetParams(const TPELDANParams& Params);

  // Marks both definition lists out of date on a property change (another table, database or
  // session), then passes the event on.
  void DataEvent(TDataEvent Event, intptr_t Info) override;

  // ---- maintenance operations detach the master link
  void SaveFilterState() override;
  void RestoreFilterState() override;

 protected:
  TDataCursor* CreateCursorHandle() override;
  void ClearFieldDefinitions() override;
  void AddFieldDefinition(const TFieldDescription& Description) override;
  void PrepareCursor() override { CheckMasterRange(); }
  void DoOnNewRecord() override;
  bool GetCanModify() override { return TPELDANDBDataSet::GetCanModify() && !FReadOnly; }

 private:
  TDataDirectory* EngineFolder() const;
  TDataCursor* OpenTableCursor();
  TDataCursor* OpenTemporaryCursor(bool Open, bool Exclusive);
  void FreeTemporaryCursor(TDataCursor*& Cursor);
  // Body on the open dataset's own cursor (when UseOwn), else on a temporary cursor that is
  // freed afterwards, also when Body raises.
  template <class F>
  void WithTableCursor(bool UseOwn, bool Open, bool Exclusive, F&& Body);
  std::string GetIndexParams(std::string_view Text, bool ByFields);
  void SetIndex(std::string_view Text, bool ByFields);
  void CheckMasterRange();
  bool FindByKeys(std::span<const TVariant> KeyValues);
  void SetKeyRangeOf(std::span<const TVariant> StartValues, std::span<const TVariant> EndValues);
  void SetLinkRanges();
  void MasterChanged();
  void MasterDisabled();
  void EnsureFieldDefs();
  void DefinitionsChanged();
  void PropertyChanged();
  // Whether every key field of Index is a field of the dataset (any, while it has none).
  bool IndexFieldsExist(const TPELDANIndexDef& Index) const;
  TPELDANIndexDef* FindIndexWithOption(uint8_t Option) const;
  // Parameter i goes to the field it names, an unnamed one to the i-th key field.
  void AssignRangeParams(const TPELDANParams& Params);

  bool FAddingDefinition = false;
  bool FClearingDefinitions = false;
  std::unique_ptr<TPELDANFieldDefs> FFieldDefs;
  std::unique_ptr<TPELDANIndexDefs> FIndexDefs;
  std::unique_ptr<TMasterDataLink> FMasterLink;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FIndexByFields = false;
  std::string FTableName;
  std::string FIndexText;
  std::string FSavedMasterFields;
  TDataSource* FSavedMasterSource = nullptr;
};

}  // namespace peldan
