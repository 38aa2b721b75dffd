// The full-text index ("Sys Text", index 31): the words that String and memo fields contribute,
// kept with each record write, and the TEXTSEARCH and TEXTOCCURS answers of filters.
//
// Words are split by the cursor's space and include characters. The text is stepped by
// characters, not bytes: a double-byte character counts as what its lead byte is, so a trail
// byte that happens to equal a space character never cuts a word, and no word ends inside a
// character.
#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/support/CodePage.h"
#include "engine/support/DataTypes.h"
#include "engine/support/Locales.h"

namespace peldan {

namespace {

// Turns field text into index keys and into answers for text filters, with ExtractWords as the one
// splitter behind both. Record writes pick the text of each indexed field, pass it through
// FieldWords and let VisitWordKeys build a key for each word that is not a stop word. Rebuilding
// and verifying take the same path, but open the memos themselves. TextSearch and TextOccurs never
// touch the index: they split the search text and the column text on each call. Stop words and
// character sets belong to the cursor and are loaded by ExtractWords, so stop words may be tested
// only after a split.
constexpr size_t MaxWordLength = 61;
// Counting saturates here: a word found 70000 times in a text counts as 65535.
constexpr uint32_t MaxWordCount = 65535;

// The text of a String field; null when the field is null or holds wide characters.
bool StringText(const TFieldDefinition& D, const uint8_t* Record, std::string_view& Text) {
  Text = {};
  if (D.DataType != dtString || D.SubType == stWideChar || Record[D.Offset] == 0) return false;
  const char* Value = reinterpret_cast<const char*>(Record + D.Offset + 1);
  // The byte at Offset is the null flag and the text starts one past it. A value may fill the
  // field with no terminator, so the length is bounded by PhysicalSize. The view points into the
  // record buffer and lasts no longer than it.
  Text = std::string_view(Value, strnlen(Value, D.PhysicalSize));
  return true;
}

std::string_view BytesText(const std::vector<uint8_t>& Bytes) {
  return std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
}

bool EndsWithStar(const std::string& Word) {
  return !Word.empty() && Word.back() == '*';
}

}  // namespace

// ---- the index's fields ----

bool TDataCursor::IsTextIndexField(uint16_t TableFieldNo) const {
  if (!Table || TableFieldNo == 0) return false;
  const TIndexDefinition& Text = Table->GetIndexDefinition(kTextIndexSlot);
  // Number 0 ends the list of fields, which is why a field number of 0 is refused above.
  for (int J = 1; J <= kMaxIndexFields && Text.FieldNumber(J) != 0; ++J)
    if (Text.FieldNumber(J) == TableFieldNo) return true;
  return false;
}

std::vector<const TFieldDefinition*> TDataCursor::TextIndexFields() {
  std::vector<const TFieldDefinition*> Fields;
  if (!Table) return Fields;
  const TIndexDefinition& Text = Table->GetIndexDefinition(kTextIndexSlot);
  for (int J = 1; J <= kMaxIndexFields && Text.FieldNumber(J) != 0; ++J) {
    const TFieldDefinition* D = Table->FindFieldByNumber(Text.FieldNumber(J));
    if (!D) RaiseError(PELDAN_INDEXCORRUPT, {}, kTextIndexName);
    // Listed fields of other types contribute no words and are left out, so this list can be
    // shorter than what the overload taking a number accepts.
    if (D->DataType == dtString || (D->DataType == dtBlob && D->SubType == stMemo))
      Fields.push_back(D);
  }
  return Fields;
}

bool TDataCursor::IsTextIndexField(const TFieldDefinition& D) {
  for (const TFieldDefinition* F : TextIndexFields())
    if (F->Offset == D.Offset) return true;
  return false;
}

// ---- words ----

void TDataCursor::ExtractWords(std::string_view Text, const std::string& FieldName, bool Wildcard,
                               bool Counting, TTextWords& Words) {
  // Must come first: the loop below reads both character sets, and callers test stop words right
  // after the split.
  LoadTextIndexParams();
  Words.Words.Clear();
  Words.Values.clear();
  Words.Words.SetLocale(LocaleID);
  TDataEngine& Engine = GetEngine();
  std::vector<std::pair<std::string, uint32_t>> Found;
  std::string Word;
  size_t Start = 0;
  // Set once a character did not fit, so the word stays a true prefix. After 60 bytes a
  // double-byte character would make 62 and is refused; a single-byte character after it would
  // fit, but is dropped too.
  bool Full = false;
  auto Finish = [&] {
    if (!Word.empty() && Engine.DoTextIndexTokenFilter(TableName, FieldName, Word))
      Found.emplace_back(Word, uint32_t(Start));
    Word.clear();
    Full = false;
  };
  for (size_t I = 0; I < Text.size();) {
    const unsigned char C = static_cast<unsigned char>(Text[I]);
    // A length of at least 1 keeps the loop moving whatever CharLengthAt answers.
    const size_t Length = std::max<size_t>(1, CharLengthAt(Text, I));
    // In search text a star joins the word even if the character sets say otherwise; in field text
    // it is treated like any other character.
    const bool Star = Wildcard && C == '*';
    if (!Star && SpaceChars.test(C)) {
      Finish();
    } else if (Star || IncludeChars.test(C)) {
      if (Word.empty()) Start = I;
      // A word keeps its first 61 bytes and never half a character.
      if (!Full && Word.size() + Length <= MaxWordLength)
        Word.append(Text.substr(I, Length));
      else
        Full = true;
    }
    // Any other character is skipped: the bytes on both sides of it form one word.
    I += Length;
  }
  // The last word has no space character after it to finish it.
  Finish();
  const TLocaleId Locale = LocaleID;
  // The sort is stable so that equal words stay in text order: the first one added is the
  // earliest, and its offset is the one kept.
  std::stable_sort(Found.begin(), Found.end(), [Locale](const auto& A, const auto& B) {
    return LocaleCompareStrings(Locale, A.first, B.first, true) < 0;
  });
  for (const auto& [W, Offset] : Found) {
    const int Before = Words.Words.Count();
    const int At = Words.Words.Add(W);
    if (Words.Words.Count() > Before) {
      // Values runs parallel to Words, so a new word's value goes in at the position Add returned.
      // With a blank as space, "b a b" gives offsets a=2, b=0, or counts a=1, b=2 when counting.
      Words.Values.insert(Words.Values.begin() + At, Counting ? 1u : Offset);
    } else if (Counting && Words.Values[size_t(At)] < MaxWordCount) {
      ++Words.Values[size_t(At)];
    }
  }
}

bool TDataCursor::IsStopWord(const std::string& Word) {
  return StopWords.IndexOf(Word) >= 0;
}

void TDataCursor::FieldWords(uint16_t FieldNo, std::string_view Text, TTextWords& Words) {
  const TFieldDefinition* D = GetTableFieldDefinition(FieldNo);
  const std::string Name(D->Name.View());
  // The engine's text filter runs before the split, so offsets refer to the filtered text. Search
  // text does not go through this filter.
  const std::string Filtered = GetEngine().DoTextIndexFilter(TableName, Name, Text);
  ExtractWords(Filtered, Name, false, false, Words);
}

bool TDataCursor::VisitWordKeys(uint16_t FieldNo, uint32_t RecordID, const TTextWords& Words,
                                const std::function<bool(const uint8_t* Key)>& Visit) {
  // Selects the text index and does not switch back to the index selected before. The key buffer
  // is reused for each word, so Visit must not keep the pointer.
  SelectIndex(kTextIndexSlot);
  uint8_t Key[kTextIndexKeyLength];
  for (const std::string& W : Words.Words.Items()) {
    if (IsStopWord(W)) continue;
    BuildTextKey(FieldNo, W, RecordID, Key);
    if (!Visit(Key)) return false;
  }
  return true;
}

void TDataCursor::InsertWordKeys(uint16_t FieldNo, uint32_t Slot, uint32_t RecordID,
                                 std::string_view Text) {
  TTextWords Words;
  FieldWords(FieldNo, Text, Words);
  VisitWordKeys(FieldNo, RecordID, Words, [&](const uint8_t* Key) {
    AddKey(Key, Slot);
    return true;
  });
}

void TDataCursor::DeleteWordKeys(uint16_t FieldNo, uint32_t RecordID, std::string_view Text) {
  TTextWords Words;
  FieldWords(FieldNo, Text, Words);
  VisitWordKeys(FieldNo, RecordID, Words, [&](const uint8_t* Key) {
    // The test lets a half-finished insert be undone, when some words never received a key.
    if (KeyExists(Key)) RemoveKey(Key);
    return true;
  });
}

bool TDataCursor::UpdateWordKeys(uint16_t FieldNo, uint32_t Slot, uint32_t OldRecordID,
                                 uint32_t NewRecordID, std::string_view OldText,
                                 std::string_view NewText) {
  TTextWords Old, New;
  FieldWords(FieldNo, OldText, Old);
  FieldWords(FieldNo, NewText, New);
  // The record ID is part of the key, so keys can be shared only while it stays the same. Going
  // from "red fox" to "red dog" then removes fox, adds dog and leaves red alone.
  if (OldRecordID == NewRecordID) {
    // Words both texts hold keep their keys.
    for (int I = Old.Words.Count() - 1; I >= 0; --I) {
      const int J = New.Words.IndexOf(Old.Words[I]);
      if (J < 0) continue;
      New.Words.Delete(J);
      Old.Words.Delete(I);
    }
  }
  bool Changed = false;
  VisitWordKeys(FieldNo, OldRecordID, Old, [&](const uint8_t* Key) {
    RemoveKey(Key);
    // The assignment yields true, which also tells VisitWordKeys to go on.
    return Changed = true;
  });
  VisitWordKeys(FieldNo, NewRecordID, New, [&](const uint8_t* Key) {
    AddKey(Key, Slot);
    return Changed = true;
  });
  return Changed;
}

bool TDataCursor::CheckWordKeys(uint16_t FieldNo, uint32_t RecordID, std::string_view Text) {
  TTextWords Words;
  FieldWords(FieldNo, Text, Words);
  // Stops at the first missing key. Only missing keys are noticed, not surplus ones; a text
  // without words passes.
  return VisitWordKeys(FieldNo, RecordID, Words,
                       [&](const uint8_t* Key) { return KeyExists(Key); });
}

// ---- per record ----

void TDataCursor::AddTextIndexKeys(const uint8_t* Given, const uint8_t* Record, uint32_t Slot) {
  try {
    VisitAddedTexts(Given, Record, [&](uint16_t FieldNo, uint32_t ID, std::string_view Text) {
      InsertWordKeys(FieldNo, Slot, ID, Text);
    });
  } catch (...) {
    // Walks all fields again, including those the insert never reached.
    RemoveAddedTextKeys(Given, Record);
    throw;
  }
}

void TDataCursor::RemoveAddedTextKeys(const uint8_t* Given, const uint8_t* Record) noexcept {
  try {
    VisitAddedTexts(Given, Record, [&](uint16_t FieldNo, uint32_t ID, std::string_view Text) {
      DeleteWordKeys(FieldNo, ID, Text);
    });
  } catch (...) {
    // The first error is on its way; a verification finds what stays behind.
  }
}

void TDataCursor::VisitAddedTexts(
    const uint8_t* Given, const uint8_t* Record,
    const std::function<void(uint16_t FieldNo, uint32_t ID, std::string_view Text)>& Visit) {
  const uint32_t ID = GetRecordID(Record);
  for (const TFieldDefinition* D : TextIndexFields()) {
    std::string_view Text;
    if (D->DataType == dtString) {
      if (StringText(*D, Record, Text)) Visit(D->FieldNo, ID, Text);
      continue;
    }
    const TOpenBlob* B = Given ? BlobOfField(*D, Given) : nullptr;
    // A memo takes part only when its blob is open for Given and was modified; a null Given leaves
    // out all memos.
    if (B && B->Modified) Visit(D->FieldNo, ID, BytesText(B->Data));
  }
}

bool TDataCursor::UpdateTextIndexKeys(const uint8_t* Given, const uint8_t* Old, const uint8_t* New,
                                      uint32_t Slot) {
  const uint32_t OldID = GetRecordID(Old);
  const uint32_t NewID = GetRecordID(New);
  bool Changed = false;
  for (const TFieldDefinition* D : TextIndexFields()) {
    std::string_view OldText, NewText;
    if (D->DataType == dtString) {
      const bool HadOld = StringText(*D, Old, OldText);
      const bool HasNew = StringText(*D, New, NewText);
      // A null on one side counts as empty text, so going from null to a value adds all its words.
      if (!HadOld && !HasNew) continue;
    } else {
      const TOpenBlob* B = Given ? BlobOfField(*D, Given) : nullptr;
      if (!B || !B->Modified) continue;
      // Saved is the text the existing keys were made from, Data the one about to replace it.
      OldText = BytesText(B->Saved);
      NewText = BytesText(B->Data);
    }
    // The call stands before Changed on purpose: the other way round, the first change would
    // short-circuit the update of all later fields.
    Changed = UpdateWordKeys(D->FieldNo, Slot, OldID, NewID, OldText, NewText) || Changed;
  }
  return Changed;
}

void TDataCursor::DeleteTextIndexKeys(const uint8_t* Given, const uint8_t* Record) {
  const uint32_t ID = GetRecordID(Record);
  for (const TFieldDefinition* D : TextIndexFields()) {
    std::string_view Text;
    if (D->DataType == dtString) {
      if (StringText(*D, Record, Text)) DeleteWordKeys(D->FieldNo, ID, Text);
      continue;
    }
    const TOpenBlob* B = Given ? BlobOfField(*D, Given) : nullptr;
    // Uses Saved, not Data, because unsaved edits have no keys yet. Memos must already be open for
    // Given to be handled here.
    if (B) DeleteWordKeys(D->FieldNo, ID, BytesText(B->Saved));
  }
}

bool TDataCursor::RecordTextIndexKeys(uint8_t* Record, uint32_t Slot, bool Verify) {
  const uint32_t ID = GetRecordID(Record);
  for (const TFieldDefinition* D : TextIndexFields()) {
    std::string_view Text;
    if (D->DataType == dtString) {
      if (!StringText(*D, Record, Text)) continue;
      if (!Verify) {
        InsertWordKeys(D->FieldNo, Slot, ID, Text);
      } else if (!CheckWordKeys(D->FieldNo, ID, Text)) {
        return false;
      }
      continue;
    }
    OpenBlob(D->FieldNo, Record, BlobWriteMode, true, true);
    // The verdict is held back so that the blob is freed before returning; the catch block frees
    // it when an error passes through.
    bool Sound = true;
    try {
      const TOpenBlob& B = *BlobOfField(*D, Record);
      if (!Verify)
        InsertWordKeys(D->FieldNo, Slot, ID, BytesText(B.Data));
      else
        Sound = CheckWordKeys(D->FieldNo, ID, BytesText(B.Data));
    } catch (...) {
      FreeBlob(D->FieldNo, Record, true);
      throw;
    }
    FreeBlob(D->FieldNo, Record, true);
    if (!Sound) return false;
  }
  return true;
}

void TDataCursor::BuildTextIndexKeys(uint8_t* Record, uint32_t Slot) {
  RecordTextIndexKeys(Record, Slot, false);
}

bool TDataCursor::VerifyTextIndexKeys(uint8_t* Record) {
  // Slot 0 is a filler, since verifying does not use the slot.
  return RecordTextIndexKeys(Record, 0, true);
}

// ---- TEXTSEARCH and TEXTOCCURS ----

bool TDataCursor::TextSearch(std::string_view FieldName, std::string_view Search,
                             std::string_view FieldText) {
  const std::string Name(FieldName);
  TTextWords Searched, Words;
  ExtractWords(Search, Name, true, false, Searched);
  // A search without words matches every text here, while TextOccurs answers 0 for it.
  if (Searched.Words.Count() == 0) return true;
  const std::string Filtered = GetEngine().DoTextIndexFilter(TableName, Name, FieldText);
  ExtractWords(Filtered, Name, false, false, Words);
  for (const std::string& W : Searched.Words.Items()) {
    // Only a final star is a wildcard: "eng*" accepts "engine", while a star inside a word is
    // compared as it stands. Every searched word must be found, apart from stop words, which are
    // passed over.
    if (EndsWithStar(W)) {
      const std::string_view Prefix(W.data(), W.size() - 1);
      int At = 0;
      if (!Words.Words.FindPrefix(Prefix, At, Prefix.size())) return false;
      continue;
    }
    if (IsStopWord(W)) continue;
    if (Words.Words.IndexOf(W) < 0) return false;
  }
  return true;
}

uint32_t TDataCursor::TextOccurs(std::string_view FieldName, std::string_view Search,
                                 std::string_view FieldText) {
  const std::string Name(FieldName);
  TTextWords Searched, Words;
  ExtractWords(Search, Name, true, false, Searched);
  const std::string Filtered = GetEngine().DoTextIndexFilter(TableName, Name, FieldText);
  // Splits with counting on, so Values holds occurrences instead of offsets. Searching "cat dog*"
  // in "cat dogs dog cat" gives 2 + 1 + 1 = 4, if none is a stop word.
  ExtractWords(Filtered, Name, false, true, Words);
  uint32_t Total = 0;
  for (const std::string& W : Searched.Words.Items()) {
    if (EndsWithStar(W)) {
      const std::string_view Prefix(W.data(), W.size() - 1);
      int At = 0;
      if (!Words.Words.FindPrefix(Prefix, At, Prefix.size())) continue;
      for (int I = At; I < Words.Words.Count(); ++I) {
        const std::string_view Item = Words.Words[I];
        // Words are in locale order, so those sharing the prefix stand together and the first
        // mismatch ends the run.
        if (LocaleCompareStrings(LocaleID, Item.substr(0, Prefix.size()), Prefix, true) != 0) break;
        Total += Words.Values[size_t(I)];
      }
      continue;
    }
    if (IsStopWord(W)) continue;
    const int At = Words.Words.IndexOf(W);
    if (At >= 0) Total += Words.Values[size_t(At)];
  }
  return Total;
}

// ---- the column source of expression nodes ----

TColumnSource& TDataCursor::GetColumnSource() {
  return FColumnSource;
}

bool TDataCursor::TTextColumnSource::TextSearch(uint16_t, std::string_view FieldName,
                                                std::string_view Search,
                                                std::string_view ColumnText) {
  // The field number is ignored; the cursor works from the field's name and the text handed in.
  return FCursor.TextSearch(FieldName, Search, ColumnText);
}

uint32_t TDataCursor::TTextColumnSource::TextOccurs(uint16_t, std::string_view FieldName,
                                                    std::string_view Search,
                                                    std::string_view ColumnText) {
  return FCursor.TextOccurs(FieldName, Search, ColumnText);
}

int32_t TDataCursor::TTextColumnSource::LastAutoIncValue() {
  return int32_t(FCursor.GetLastAutoIncValue());
}

std::string TDataCursor::TTextColumnSource::SourceName() const {
  return FCursor.TableName;
}

}  // namespace peldan
