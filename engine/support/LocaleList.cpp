/*
 * Keeps strings in a vector sorted under Locale and looks them up by bisection. Search holds the
 * loop, the Find methods supply its comparison, and Add and IndexOf build on Find. Lookups rely on
 * the items being in the current locale's order.
 */
#include "engine/support/LocaleList.h"

#include <algorithm>

namespace peldan {

// compare returns a negative number for an item that sorts before the text sought. In an empty
// list the loop is skipped and index becomes low, or 0 if low is negative.
template <class Compare>
bool TLocaleStringList::Search(int low, int& index, Compare compare) const {
  int l = std::max(low, 0), h = Count() - 1;
  bool found = false;
  while (l <= h) {
    int i = l + (h - l) / 2;
    int c = compare(items_[static_cast<size_t>(i)]);
    if (c < 0) {
      l = i + 1;
    } else {
      h = i - 1;
      if (c == 0) {
        found = true;
        l = i;  // duplicates are not held: this is the first equal item
      }
    }
  }
  index = l;
  return found;
}

bool TLocaleStringList::Find(std::string_view text, int& index) const {
  return Search(0, index, [&](const std::string& item) {
    return LocaleCompareStrings(Locale, item, text, true);
  });
}

bool TLocaleStringList::FindWithWildcard(std::string_view text, int& index) const {
  return Search(0, index, [&](const std::string& item) {
    if (!item.empty() && item.back() == '*') {
      // "ab*" is compared with the first two bytes of the text, so "abc" equals it; a lone "*"
      // equals every text.
      size_t k = item.size() - 1;
      return LocaleCompareStrings(Locale, std::string_view(item).substr(0, k), text.substr(0, k),
                                  true);
    }
    return LocaleCompareStrings(Locale, item, text, true);
  });
}

bool TLocaleStringList::FindPrefix(std::string_view text, int& index, size_t length) const {
  // low takes a copy of index, so it can also be the output.
  return Search(index, index, [&](const std::string& item) {
    return LocaleCompareStrings(Locale, std::string_view(item).substr(0, length),
                                text.substr(0, length), true);
  });
}

int TLocaleStringList::Add(std::string_view text) {
  int index = 0;
  // On a miss Find leaves the insertion place in index, possibly Count(), so inserting there keeps
  // the order.
  if (!Find(text, index)) items_.insert(items_.begin() + index, std::string(text));
  return index;
}

void TLocaleStringList::Delete(int index) {
  if (index >= 0 && index < Count()) items_.erase(items_.begin() + index);
}

int TLocaleStringList::IndexOf(std::string_view text) const {
  int index = 0;
  return Find(text, index) ? index : -1;
}

void TLocaleStringList::Sort() {
  // Uses the same case-blind comparison as Find; items that compare equal keep their relative
  // order and none is removed.
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const std::string& a, const std::string& b) {
                     return LocaleCompareStrings(Locale, a, b, true) < 0;
                   });
}

}  // namespace peldan
