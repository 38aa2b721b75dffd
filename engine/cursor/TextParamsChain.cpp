/*
 * Turns stop words and two character sets into page data areas and back. The stream is a word
 * count, each word as length and bytes, then the space set and the include set in the same form.
 * Encode pushes these through a TChainWriter and Read pulls them through a TChainReader, so both
 * must keep the same order and the same rule for moving to a new page. Encode yields data areas
 * only, with no kind or link filled in.
 */
#include "engine/cursor/TextParamsChain.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "engine/storage/IndexDefinition.h"

namespace peldan {

namespace {

constexpr uint32_t MaxStopWordLength = 255;
constexpr uint32_t CharSetBytes = 32;

class TChainReader {
 public:
  TChainReader(uint32_t Room, const TTextParamsChain::TPageReader& ReadPage)
      : FRoom(Room), FReadPage(ReadPage) {}

  bool Start(uint32_t First) { return Load(First); }

  // The next N bytes, all from one page.
  bool Take(uint32_t N, const uint8_t*& Bytes) {
    // A value larger than a page's room could never lie whole in one page, so it fails before any
    // page is loaded.
    if (N > FRoom) return false;
    // The tail of a page too short for the value is skipped, as Put leaves it: with 2 bytes left,
    // a 4-byte count starts the next page. Bytes points into the current page and is good only
    // until a later Take loads another.
    if (FPage.Data.size() - FAt < N) {
      if (FPage.Next == 0 || !Load(FPage.Next)) return false;
    }
    Bytes = FPage.Data.data() + FAt;
    FAt += N;
    return true;
  }

  // A stored u32 that must not be negative as a signed value.
  bool TakeCount(uint32_t& Value) {
    const uint8_t* Bytes = nullptr;
    if (!Take(4, Bytes)) return false;
    std::memcpy(&Value, Bytes, 4);
    return int32_t(Value) >= 0;
  }

 private:
  bool Load(uint32_t N) {
    // A link back into the chain would read forever.
    if (N == 0 || !FSeen.insert(N).second) return false;
    FPage = TTextParamsPage{};
    FReadPage(N, FPage);
    if (FPage.Kind != 4 || FPage.Data.size() < FRoom) return false;
    // Cut to the room the writer counts with; surplus bytes would make Take stay on a page that
    // Put had left.
    FPage.Data.resize(FRoom);
    FAt = 0;
    return true;
  }

  uint32_t FRoom;
  const TTextParamsChain::TPageReader& FReadPage;
  TTextParamsPage FPage;
  size_t FAt = 0;
  std::unordered_set<uint32_t> FSeen;
};

bool ReadSet(TChainReader& Reader, TTextIndexCharSet& Set) {
  uint32_t Length = 0;
  const uint8_t* Bytes = nullptr;
  if (!Reader.TakeCount(Length) || !Reader.Take(Length, Bytes)) return false;
  // Bytes past the 32nd are consumed but ignored, and a shorter set leaves the remaining
  // characters as they were.
  for (uint32_t C = 0; C < std::min(Length, CharSetBytes) * 8; ++C)
    if (Bytes[C / 8] & (1u << (C % 8))) Set.set(C);
  return true;
}

class TChainWriter {
 public:
  explicit TChainWriter(uint32_t Room) : FRoom(Room) { FPages.emplace_back(Room, 0); }

  // N must not exceed FRoom, since a fresh page is the most it can get; the callers cap their
  // lengths for this.
  void Put(const void* Bytes, uint32_t N) {
    if (FRoom - FAt < N) {
      FPages.emplace_back(FRoom, 0);
      FAt = 0;
    }
    if (N) std::memcpy(FPages.back().data() + FAt, Bytes, N);
    FAt += N;
  }
  void Put32(uint32_t V) { Put(&V, 4); }
  std::vector<std::vector<uint8_t>> Pages() { return std::move(FPages); }

 private:
  uint32_t FRoom;
  uint32_t FAt = 0;
  std::vector<std::vector<uint8_t>> FPages;
};

void WriteSet(TChainWriter& Writer, uint32_t Room, const TTextIndexCharSet& Set) {
  uint8_t Bytes[CharSetBytes] = {};
  // Character 65 goes to byte 8, bit 1, where ReadSet looks for it.
  for (uint32_t C = 0; C < 256; ++C)
    if (Set.test(C)) Bytes[C / 8] |= uint8_t(1u << (C % 8));
  const uint32_t Length = std::min(CharSetBytes, Room);
  Writer.Put32(Length);
  Writer.Put(Bytes, Length);
}

}  // namespace

uint32_t TTextParamsChain::Room(uint32_t PageSize) {
  return PageSize > kPageHeaderSize ? PageSize - kPageHeaderSize : 0;
}

bool TTextParamsChain::Read(uint32_t PageSize, uint32_t First, const TPageReader& ReadPage,
                            TLocaleStringList& StopWords, TTextIndexCharSet& SpaceChars,
                            TTextIndexCharSet& IncludeChars) {
  const uint32_t PageRoom = Room(PageSize);
  if (PageRoom < 4) return false;
  TChainReader Reader(PageRoom, ReadPage);
  if (!Reader.Start(First)) return false;
  uint32_t Count = 0;
  if (!Reader.TakeCount(Count)) return false;
  // Every word takes at least its 4 length bytes, so an inflated Count fails when the chain ends.
  for (uint32_t I = 0; I < Count; ++I) {
    uint32_t Length = 0;
    const uint8_t* Bytes = nullptr;
    if (!Reader.TakeCount(Length) || !Reader.Take(Length, Bytes)) return false;
    StopWords.Add(std::string_view(reinterpret_cast<const char*>(Bytes), Length));
  }
  return ReadSet(Reader, SpaceChars) && ReadSet(Reader, IncludeChars);
}

std::vector<std::vector<uint8_t>> TTextParamsChain::Encode(uint32_t PageSize,
                                                           const TLocaleStringList& StopWords,
                                                           const TTextIndexCharSet& SpaceChars,
                                                           const TTextIndexCharSet& IncludeChars) {
  const uint32_t PageRoom = Room(PageSize);
  if (PageRoom < CharSetBytes + 4) return {};
  TChainWriter Writer(PageRoom);
  Writer.Put32(uint32_t(StopWords.Count()));
  const uint32_t Longest = std::min(MaxStopWordLength, PageRoom);
  for (const std::string& Word : StopWords.Items()) {
    // Longer words are cut by bytes: 300 bytes are stored as 255, or as fewer on a page with less
    // room.
    const uint32_t Length = std::min<uint32_t>(uint32_t(Word.size()), Longest);
    Writer.Put32(Length);
    Writer.Put(Word.data(), Length);
  }
  WriteSet(Writer, PageRoom, SpaceChars);
  WriteSet(Writer, PageRoom, IncludeChars);
  return Writer.Pages();
}

}  // namespace peldan
