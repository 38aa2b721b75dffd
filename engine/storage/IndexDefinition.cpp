/*
 * Edits the fixed byte image of an index definition in place and compares index names. The editing
 * routines change only the bytes they name, so callers keep key length and field count in step.
 */
#include "engine/storage/IndexDefinition.h"

#include "engine/support/CodePage.h"
#include "engine/support/Locales.h"

namespace peldan {

// Clears the whole name room first, so no tail of a longer name remains to upset the byte-wise
// comparison.
void TIndexDefinition::SetName(std::string_view Text) {
  size_t N = CutToByteWidth(Text, kMaxIndexNameLength);
  std::fill(Bytes.begin() + oName, Bytes.begin() + oKeyLength, 0);
  Bytes[0] = uint8_t(N);
  std::memcpy(&Bytes[1], Text.data(), N);
}

void TIndexDefinition::RemoveField(int J) {
  for (int K = J; K < kMaxIndexFields; ++K) {
    SetFieldNumber(K, FieldNumber(K + 1));
    SetFieldFlag(K, FieldFlag(K + 1));
  }
  SetFieldNumber(kMaxIndexFields, 0);
  SetFieldFlag(kMaxIndexFields, 0);
}

void TIndexDefinition::MakeDefaultPrimary() {
  Clear();
  SetUnique(true);
  // The record ID counts 5 key bytes, and a unique key has no suffix.
  SetKeyLength(5);
  SetFieldCount(1);
  SetFieldNumber(1, kRecordIDField);
}

bool TIndexDefinition::IsEmpty() const {
  for (uint8_t B : Bytes)
    if (B) return false;
  return true;
}

std::string_view TrimIndexName(std::string_view Name) {
  size_t B = 0, E = Name.size();
  while (B < E && uint8_t(Name[B]) < 33) ++B;
  while (E > B && uint8_t(Name[E - 1]) < 33) --E;
  return Name.substr(B, E - B);
}

bool SameIndexName(std::string_view A, std::string_view B) {
  return SameText(TrimIndexName(A), TrimIndexName(B));
}

}  // namespace peldan
