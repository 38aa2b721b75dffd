/*
 * Implements the check that guards a write against changes made elsewhere, and the store that
 * keeps cases in a map. The guarded calls load the case afresh, compare it with the loaded copy
 * and write only if both are equal.
 */
#include "workbench/CaseStore.h"

#include <algorithm>

namespace tessary {

TCaseCheck CheckStoredCase(const std::optional<TStoredCase>& stored, TStoredCase& loaded) {
  if (!stored) return TCaseCheck::Deleted;
  if (*stored == loaded) return TCaseCheck::Unchanged;
  // Taking over the stored state makes a second attempt pass, unless the case changes again.
  loaded = *stored;
  return TCaseCheck::Changed;
}

TCaseCheck ICaseStore::SaveCaseIfUnchanged(const TStoredCase& c, TStoredCase& loaded) {
  const TCaseCheck check = CheckStoredCase(LoadCase(loaded.Header.Code, loaded.Header.Seq), loaded);
  if (check == TCaseCheck::Unchanged) SaveCase(c);
  return check;
}

TCaseCheck ICaseStore::DeleteCaseIfUnchanged(TStoredCase& loaded) {
  const TCaseCheck check = CheckStoredCase(LoadCase(loaded.Header.Code, loaded.Header.Seq), loaded);
  if (check == TCaseCheck::Unchanged) DeleteCase(loaded.Header.Code, loaded.Header.Seq);
  return check;
}

std::optional<TStoredCase> TMemoryCaseStore::LoadCase(int32_t code, int32_t seq) {
  auto it = Cases_.find({code, seq});
  if (it == Cases_.end()) return std::nullopt;
  return it->second;
}

void TMemoryCaseStore::CheckWritable() const {
  if (!FailMessage_.empty()) throw ECaseStoreError(FailMessage_);
}

void TMemoryCaseStore::SaveCase(const TStoredCase& c) {
  CheckWritable();
  TStoredCase copy = c;
  // Sorting puts equal numbers side by side, so comparing neighbours finds every duplicate. The
  // map is not touched until that check has passed.
  std::stable_sort(copy.Rows.begin(), copy.Rows.end(),
                   [](const auto& a, const auto& b) { return a.SeqNo < b.SeqNo; });
  // SEQNO is part of the rows' unique key.
  for (size_t i = 1; i < copy.Rows.size(); ++i)
    if (copy.Rows[i].SeqNo == copy.Rows[i - 1].SeqNo)
      throw ECaseStoreError("履歴データの行番号が重複しています。");
  Cases_[{c.Header.Code, c.Header.Seq}] = std::move(copy);
  ++Writes_;
}

void TMemoryCaseStore::AddCase(TStoredCase& c) {
  CheckWritable();
  int32_t next = 0;
  // With 0, 1 and 4 stored the next number is 5; gaps are not refilled.
  for (const auto& [key, stored] : Cases_)
    if (key.first == c.Header.Code) next = std::max(next, key.second + 1);
  if (next > kMaxCaseNumber) throw ECaseStoreError(kCaseLimitMessage);
  TStoredCase numbered = c;
  numbered.Header.Seq = next;
  // Saved from a copy, so the caller's number stays as it was if this throws.
  SaveCase(numbered);
  c.Header.Seq = next;
}

bool TMemoryCaseStore::DeleteCase(int32_t code, int32_t seq) {
  CheckWritable();
  // Counts even when there is nothing to erase.
  ++Writes_;
  return Cases_.erase({code, seq}) > 0;
}

}  // namespace tessary
