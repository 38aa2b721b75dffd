#pragma once
// A sorted list of words and names that orders and finds items the way a table's locale
// orders text, ignoring case. Duplicates are ignored.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/Locales.h"

namespace peldan {

class TLocaleStringList {
 public:
  TLocaleStringList() = default;

  // Set before adding items; Sort re-orders items added under another locale.
  void SetLocale(TLocaleId locale) { Locale = locale; }
  TLocaleId GetLocale() const { return Locale; }

  // Inserts in order and returns the item's index; an item equal to one already held is
  // not added and the index of the held one is returned.
  int Add(std::string_view text);
  void Delete(int index);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& operator[](int index) const { return items_.at(static_cast<size_t>(index)); }
  const std::vector<std::string>& Items() const { return items_; }
  // -1 when absent.
  int IndexOf(std::string_view text) const;

  void Sort();
  // Binary search; index = the equal item, or where text would be inserted.
  bool Find(std::string_view text, int& index) const;
  // As Find, but an item ending in "*" matches every text that starts with the rest of it.
  bool FindWithWildcard(std::string_view text, int& index) const;
  // As Find from a lower bound of index, comparing the first length bytes only.
  bool FindPrefix(std::string_view text, int& index, size_t length) const;

  TLocaleId Locale = 0;

 private:
  template <class Compare>
  bool Search(int low, int& index, Compare compare) const;

  std::vector<std::string> items_;
};

}  // namespace peldan
