#pragma once
// A list of UTF-8 texts: optionally sorted, case-insensitive (ASCII) and without duplicates,
// with one change notice per update.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace peldan {

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList {
 public:
  TStringList() = default;
  TStringList(const TStringList& Other) : FItems(Other.FItems) {}

  int Count() const { return static_cast<int>(FItems.size()); }
  // Raise "リストのインデックスが範囲を超えています (%d)" outside 0 .. Count - 1.
  const std::string& Strings(int Index) const;
  const std::string& operator[](int Index) const { return Strings(Index); }
  void Put(int Index, std::string_view S);
  const std::vector<std::string>& Items() const { return FItems; }

  // Index of the added text; in a sorted list its sorted place (-1 .. when ignored: the
  // existing one's).
  int Add(std::string_view S);
  void Insert(int Index, std::string_view S);
  void Delete(int Index);
  void Clear();
  void Exchange(int A, int B);
  void Assign(const TStringList& Source);
  void AddStrings(const TStringList& Source);

  int IndexOf(std::string_view S) const;
  // Sorted lists: true when found; Index is its place or where it would go.
  bool Find(std::string_view S, int& Index) const;
  void Sort();

  bool Sorted() const { return FSorted; }
  void SetSorted(bool Value);
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);
  TDuplicates Duplicates = TDuplicates::dupIgnore;

  // Every line followed by CR LF.
  std::string Text() const;
  // Split at CR LF, a lone CR or a lone LF; a final line break adds no empty line.
  void SetText(std::string_view Value);
  // Items joined with Separator, without a trailing one.
  std::string Join(std::string_view Separator) const;

  void BeginUpdate();
  void EndUpdate();

  std::function<void(TStringList&)> OnChanging;
  std::function<void(TStringList&)> OnChange;

 private:
  int CompareStrings(std::string_view A, std::string_view B) const;
  void Changing();
  void Changed();
  void InsertItem(int Index, std::string_view S);

  std::vector<std::string> FItems;
  bool FSorted = false;
  bool FCaseSensitive = false;
  int FUpdateCount = 0;
};

}  // namespace peldan
