// TEXTSEARCH conditions answered from the full-text index: the records that hold every
// searched word, found by word keys instead of reading the records.
#include <cstring>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/Filter.h"
#include "engine/expr/ExpressionEvaluator.h"
#include "engine/expr/ExpressionTree.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/IndexDefinition.h"
#include "engine/support/CodePage.h"

namespace peldan {

namespace {

constexpr uint32_t WordKeyPrefix = 3;  // the null byte and the field's number
constexpr uint32_t WordSize = 61;


// The TEXTSEARCH call of a condition: the call itself, or the "= TRUE" comparison a condition
// makes of it.
TExpToken* TextSearchCall(const TExpToken& Node) {
  const TExpToken* Call = &Node;
  if (Node.Category == ecBinary && Node.Code == opEqual && Node.Left && Node.Right) {
    const TExpToken& True = *Node.Right;
    if (True.Category != ecConstant || True.IsNull || True.DataType != dtBoolean) return nullptr;
    uint16_t B = 0;
    std::memcpy(&B, True.Value(), sizeof B);
    if (B == 0) return nullptr;
    Call = Node.Left.get();
  }
  if (Call->Category != ecFunction || Call->Code != fnTextSearch || Call->ArgumentCount() < 2)
    return nullptr;
  return const_cast<TExpToken*>(Call);
}

}  // namespace

bool TDataCursor::IsIndexedTextSearch(const TExpToken& Node) const {
  const TExpToken* Call = TextSearchCall(Node);
  if (!Call) return false;
  const TExpToken* Search = Call->Arguments[0].get();
  const TExpToken* Column = Call->Arguments[1].get();
  if (!Search || !Column || ContainsColumnReference(Search)) return false;
  if (Column->Category != ecColumn || Column->FieldNo == 0 || Column->FieldNo > FieldCount)
    return false;
  const TFieldDefinition* D = FieldDefs[Column->FieldNo - 1].get();
  return D && !D->Computed && IsTextIndexField(D->FieldNo);
}

void TDataCursor::ApplyTextSearch(TExpToken& Node, TRecordsBitmap& B) {
  TExpToken& Call = *TextSearchCall(Node);
  TExpToken& Search = *Call.Arguments[0];
  const TExpToken& Column = *Call.Arguments[1];
  const TFieldDefinition& D = *FieldDefs[Column.FieldNo - 1];
  EvaluateExpression(Search, nullptr, this, GetFieldValueForExpression, LocaleID);
  TTextWords Searched;
  ExtractWords(NodeText(Search), D.Name.Get(), true, false, Searched);
  B.SetSize(Table->GetPhysicalRecordCount());
  // As the scan has it: a search without words (stop words aside) holds for every record.
  std::vector<std::string> Words;
  for (const std::string& W : Searched.Words.Items()) {
    const bool Prefix = !W.empty() && W.back() == '*';
    if (!Prefix && IsStopWord(W)) continue;
    Words.push_back(W);
  }
  if (Words.empty()) {
    B.SetAll();
    ClearFreeSlots(B);
    return;
  }
  const uint8_t Previous = ActiveIndex;
  const bool PreviousFilters = FiltersActive;
  SelectIndex(kTextIndexSlot);
  try {
    bool First = true;
    TRecordsBitmap One;
    for (const std::string& W : Words) {
      const bool Prefix = W.back() == '*';
      const std::string_view Word(W.data(), Prefix ? W.size() - 1 : W.size());
      // Whole keys from the lowest to the highest record of the word, or of every word
      // that begins with the prefix.
      TKeyRange Range;
      BuildTextKey(D.FieldNo, Word, 0, Range.Low.data());
      Range.High = Range.Low;
      const uint32_t Used =
          WordKeyPrefix + static_cast<uint32_t>(CutToByteWidth(Word, WordSize));
      if (Prefix) std::memset(Range.High.data() + Used, 0xFF, kTextIndexKeyLength - Used);
      std::memset(Range.Low.data() + WordKeyPrefix + WordSize, 0x00, 4);
      std::memset(Range.High.data() + WordKeyPrefix + WordSize, 0xFF, 4);
      Range.LowLength = Range.HighLength = kTextIndexKeyLength;
      One.SetSize(B.Size());
      SetBitsForKeyRange(Range, One);
      if (First)
        B.Assign(One);
      else
        B.AndBitmap(One);
      First = false;
    }
  } catch (...) {
    SelectIndex(Previous);
    FiltersActive = PreviousFilters;
    throw;
  }
  SelectIndex(Previous);
  FiltersActive = PreviousFilters;
}

}  // namespace peldan
