#pragma once
// The full-text parameters (stop words, space and include characters) as the index file keeps
// them: one stream of values over a chain of kind-4 pages, each value whole inside one page.
// Reading is bounded by the page room and the chain; it never trusts a count or a link.
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/storage/EngineHooks.h"
#include "engine/support/LocaleList.h"

namespace peldan {

// One page of the chain as read: its kind, next link and its PageSize - 13 data bytes.
struct TTextParamsPage {
  uint8_t Kind = 0;
  uint32_t Next = 0;
  std::vector<uint8_t> Data;
};

class TTextParamsChain {
 public:
  // Fills Page with page N of the index file; may raise the file's own errors.
  using TPageReader = std::function<void(uint32_t N, TTextParamsPage& Page)>;

  // Reads the values from the chain that starts at page First into the three parameters, which
  // the caller cleared. False when the chain is short, broken, loops or holds a value that
  // cannot be (what was read so far stays).
  static bool Read(uint32_t PageSize, uint32_t First, const TPageReader& ReadPage,
                   TLocaleStringList& StopWords, TTextIndexCharSet& SpaceChars,
                   TTextIndexCharSet& IncludeChars);
  // The values cut into page data areas of PageSize - 13 bytes; none when a page is too small
  // for a character set.
  static std::vector<std::vector<uint8_t>> Encode(uint32_t PageSize,
                                                  const TLocaleStringList& StopWords,
                                                  const TTextIndexCharSet& SpaceChars,
                                                  const TTextIndexCharSet& IncludeChars);
  // Page data room of a page size; values need at least 4 bytes of it.
  static uint32_t Room(uint32_t PageSize);
};

}  // namespace peldan
