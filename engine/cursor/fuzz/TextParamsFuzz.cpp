// Feeds random bytes to the full-text parameter chain reader as a chain of pages: a short,
// looping or lying chain must give False, never read outside a page or run without end; a chain
// that reads must hold values the writer gives back as the same pages' values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/cursor/TextParamsChain.h"

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace peldan;
  if (Size < 3) return 0;
  // Byte 0 picks a page size from 16 to 1040; the rest is cut into pages of that size, each
  // starting with its kind and a one-byte next link.
  const uint32_t PageSize = 16 + uint32_t(Data[0]) * 4;
  const uint32_t Room = TTextParamsChain::Room(PageSize);
  std::vector<TTextParamsPage> Pages;
  for (size_t At = 1; At < Size; At += 2 + Room) {
    TTextParamsPage P;
    P.Kind = Data[At] % 6;
    P.Next = At + 1 < Size ? Data[At + 1] % 8 : 0;
    const size_t Start = std::min(Size, At + 2);
    const size_t End = std::min(Size, Start + Room);
    P.Data.assign(Data + Start, Data + End);
    // A short last page is what a torn file gives; the reader must refuse it, not read past it.
    if (Data[At] & 0x80) P.Data.resize(Room);
    Pages.push_back(std::move(P));
  }
  size_t Reads = 0;
  auto Reader = [&](uint32_t N, TTextParamsPage& Out) {
    ++Reads;
    if (N >= 1 && N <= Pages.size()) Out = Pages[N - 1];
  };
  TLocaleStringList Words;
  TTextIndexCharSet Space, Include;
  const bool Sound = TTextParamsChain::Read(PageSize, 1, Reader, Words, Space, Include);
  // Every page is visited at most once.
  Check(Reads <= Pages.size() + 1);
  if (!Sound || Room < 36) return 0;
  // What was read, written again, reads back the same.
  const auto Encoded = TTextParamsChain::Encode(PageSize, Words, Space, Include);
  Check(!Encoded.empty());
  std::vector<TTextParamsPage> Again;
  for (size_t I = 0; I < Encoded.size(); ++I) {
    Check(Encoded[I].size() == Room);
    Again.push_back({4, I + 1 < Encoded.size() ? uint32_t(I + 2) : 0, Encoded[I]});
  }
  auto AgainReader = [&](uint32_t N, TTextParamsPage& Out) {
    if (N >= 1 && N <= Again.size()) Out = Again[N - 1];
  };
  TLocaleStringList Words2;
  TTextIndexCharSet Space2, Include2;
  Check(TTextParamsChain::Read(PageSize, 1, AgainReader, Words2, Space2, Include2));
  Check(Space2 == Space && Include2 == Include);
  // Words longer than 255 bytes are cut by the writer.
  Check(Words2.Count() <= Words.Count());
  return 0;
}
