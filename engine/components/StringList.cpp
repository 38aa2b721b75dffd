/*
 * Holds the texts in one vector and wraps changes to it in a pair of notices. Changing and Changed
 * send them for single edits; between BeginUpdate and EndUpdate they stay silent, and the
 * outermost pair notifies once. In sorted mode Add and IndexOf rely on the binary search in Find,
 * so the items must be in the order of CompareStrings.
 */
#include "engine/components/StringList.h"

#include <algorithm>

#include "engine/components/ListError.h"
#include "engine/components/TextCase.h"

namespace peldan {

const std::string& TStringList::Strings(int Index) const {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  return FItems[Index];
}

void TStringList::Put(int Index, std::string_view S) {
  // A position chosen by the caller could break the order that Find depends on.
  if (FSorted) throw EListError(std::string(SSortedListError));
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  Changing();
  FItems[Index] = S;
  Changed();
}

int TStringList::Add(std::string_view S) {
  int Index = Count();
  if (FSorted) {
    // Find sets Index to the sorted place even when the text is new. Duplicates is looked at only
    // in sorted mode; an ignored duplicate returns before any notice.
    if (Find(S, Index)) {
      if (Duplicates == TDuplicates::dupIgnore) return Index;
      if (Duplicates == TDuplicates::dupError) throw EListError(std::string(SDuplicateString));
    }
  }
  InsertItem(Index, S);
  return Index;
}

void TStringList::Insert(int Index, std::string_view S) {
  if (FSorted) throw EListError(std::string(SSortedListError));
  if (Index < 0 || Index > Count()) ListIndexError(Index);
  InsertItem(Index, S);
}

void TStringList::InsertItem(int Index, std::string_view S) {
  Changing();
  FItems.insert(FItems.begin() + Index, std::string(S));
  Changed();
}

void TStringList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  Changing();
  FItems.erase(FItems.begin() + Index);
  Changed();
}

void TStringList::Clear() {
  if (FItems.empty()) return;
  Changing();
  FItems.clear();
  Changed();
}

void TStringList::Exchange(int A, int B) {
  if (A < 0 || A >= Count()) ListIndexError(A);
  if (B < 0 || B >= Count()) ListIndexError(B);
  Changing();
  std::swap(FItems[A], FItems[B]);
  Changed();
}

void TStringList::Assign(const TStringList& Source) {
  // Clearing below would empty the source as well if both were the same list.
  if (&Source == this) return;
  BeginUpdate();
  FItems.clear();
  // Going through Add applies this list's own sorting and duplicate rules, not those of Source.
  for (const auto& S : Source.FItems) Add(S);
  EndUpdate();
}

void TStringList::AddStrings(const TStringList& Source) {
  BeginUpdate();
  for (const auto& S : Source.FItems) Add(S);
  EndUpdate();
}

int TStringList::CompareStrings(std::string_view A, std::string_view B) const {
  if (FCaseSensitive) return A.compare(B) < 0 ? -1 : (A == B ? 0 : 1);
  return CompareTextAscii(A, B);
}

int TStringList::IndexOf(std::string_view S) const {
  if (FSorted) {
    int Index = 0;
    return Find(S, Index) ? Index : -1;
  }
  for (int I = 0; I < Count(); ++I)
    if (CompareStrings(FItems[I], S) == 0) return I;
  return -1;
}

bool TStringList::Find(std::string_view S, int& Index) const {
  int L = 0, H = Count() - 1;
  bool Found = false;
  while (L <= H) {
    int I = (L + H) / 2;
    int C = CompareStrings(FItems[I], S);
    if (C < 0) {
      L = I + 1;
    } else {
      H = I - 1;
      if (C == 0) {
        Found = true;
        if (Duplicates != TDuplicates::dupAccept) L = I;
      }
    }
  }
  Index = L;
  return Found;
}

void TStringList::Sort() {
  Changing();
  // A stable sort keeps texts that compare equal, such as Ab and AB without case, in their earlier
  // order.
  std::stable_sort(
      FItems.begin(), FItems.end(),
      [this](const std::string& A, const std::string& B) { return CompareStrings(A, B) < 0; });
  Changed();
}

void TStringList::SetSorted(bool Value) {
  if (FSorted == Value) return;
  if (Value) Sort();
  FSorted = Value;
}

void TStringList::SetCaseSensitive(bool Value) {
  if (FCaseSensitive == Value) return;
  FCaseSensitive = Value;
  // The new comparison may order the items differently, and binary search would then miss some.
  if (FSorted) Sort();
}

std::string TStringList::Text() const {
  std::string T;
  for (const auto& S : FItems) {
    T += S;
    T += "\r\n";
  }
  return T;
}

void TStringList::SetText(std::string_view Value) {
  BeginUpdate();
  try {
    FItems.clear();
    size_t P = 0;
    while (P < Value.size()) {
      size_t E = Value.find_first_of("\r\n", P);
      if (E == std::string_view::npos) {
        Add(Value.substr(P));
        break;
      }
      Add(Value.substr(P, E - P));
      P = E + 1;
      // CR LF counts as one break: in "a\r\nb" P goes from 2 to 3. Two breaks in a row still give
      // an empty line between them.
      if (Value[E] == '\r' && P < Value.size() && Value[P] == '\n') ++P;
    }
  } catch (...) {
    // Without this an error from Add would leave the counter raised and silence later notices.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStringList::Join(std::string_view Separator) const {
  std::string T;
  for (size_t I = 0; I < FItems.size(); ++I) {
    if (I) T += Separator;
    T += FItems[I];
  }
  return T;
}

void TStringList::BeginUpdate() {
  if (FUpdateCount++ == 0 && OnChanging) OnChanging(*this);
}

void TStringList::EndUpdate() {
  // Only the call that brings the counter back to 0 notifies, and a call without a matching
  // BeginUpdate does nothing.
  if (FUpdateCount > 0 && --FUpdateCount == 0 && OnChange) OnChange(*this);
}

void TStringList::Changing() {
  if (FUpdateCount == 0 && OnChanging) OnChanging(*this);
}

void TStringList::Changed() {
  if (FUpdateCount == 0 && OnChange) OnChange(*this);
}

}  // namespace peldan
