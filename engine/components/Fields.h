#pragma once
// The fields of a dataset in order. The list does not own them: a field belongs to its owner
// component and takes itself out of the list when it goes.

#include <cstdint>
#include <string_view>
#include <vector>

namespace peldan {

class TField;
class TDataSet;

class TFields {
 public:
  explicit TFields(TDataSet* DataSet) : FDataSet(DataSet) {}

  int Count() const { return static_cast<int>(FList.size()); }
  // Raises the list index error outside 0 .. Count - 1.
  TField* Field(int Index) const;
  TField* operator[](int Index) const { return Field(Index); }
  // Ignoring ASCII case; nullptr when none.
  TField* FindField(std::string_view Name) const;
  TField* FieldByNumber(int FieldNo) const;
  int IndexOf(const TField* Field) const;
  auto begin() const { return FList.begin(); }
  auto end() const { return FList.end(); }

  void Add(TField* Field);
  void Remove(TField* Field);
  void Clear() {
    FList.clear();
    ++FVersion;
  }
  // Changes with every change of the list: what keeps fields found in it checks it.
  uint32_t Version() const { return FVersion; }

 private:
  TDataSet* FDataSet;
  std::vector<TField*> FList;
  uint32_t FVersion = 0;
};

}  // namespace peldan
