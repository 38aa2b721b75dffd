// The full-text index parameters of a cursor's table: loaded from the index file's chain of
// parameter pages (or the engine's defaults when there is none) and written back at Close.
#include <cstring>
#include <unordered_set>

#include "engine/cursor/DataCursor.h"
#include "engine/cursor/TextParamsChain.h"
#include "engine/storage/DataEngine.h"

namespace peldan {

namespace {

constexpr int MaxLoadAttempts = 3;

}  // namespace

void TDataCursor::LoadTextIndexParams() {
  if (TextParamsLoaded) return;
  if (IsRemote()) {
    Remote().LoadTextIndexParams(*this);
    TextParamsLoaded = true;
    TextParamsChanged = false;
    return;
  }
  RequireTable();
  StopWords.SetLocale(LocaleID);
  for (int Attempt = 1;; ++Attempt) {
    StopWords.Clear();
    SpaceChars.reset();
    IncludeChars.reset();
    Table->AcquireReadLock();
    bool Sound = true;
    bool Changed = false;
    try {
      const uint32_t First = GetTextDataRootPage();
      if (First == 0) {
        std::vector<std::string> Words;
        TDataEngine::GetDefaultTextIndexParams(Words, SpaceChars, IncludeChars);
        for (const std::string& W : Words) StopWords.Add(W);
      } else {
        const uint32_t Pages = Table->GetIndexPageCount();
        auto ReadPage = [&](uint32_t N, TTextParamsPage& Out) {
          // A link past the last page would make the cache append one: it is damage.
          if (N > Pages) return;
          TPage* Page = ReadTextPage(N);
          if (!Page) {
            Changed = true;
            return;
          }
          try {
            Out.Kind = Page->GetPageKind();
            Out.Next = Page->GetNextPage();
            Out.Data.assign(Page->Data(), Page->Data() + Page->Size());
          } catch (...) {
            ReleaseIndexPage(Page);
            throw;
          }
          ReleaseIndexPage(Page);
        };
        Sound = TTextParamsChain::Read(GetIndexPageSize(), First, ReadPage, StopWords, SpaceChars,
                                       IncludeChars);
      }
    } catch (...) {
      Table->ReleaseReadLock();
      throw;
    }
    Table->ReleaseReadLock();
    // Another writer changed the table while its pages were read: read them again.
    if (!Sound && Changed && Attempt < MaxLoadAttempts) continue;
    if (!Sound) RaiseError(PELDAN_INDEXCORRUPT);
    break;
  }
  TextParamsLoaded = true;
  TextParamsChanged = false;
}

const TLocaleStringList& TDataCursor::GetTextIndexStopWords() {
  LoadTextIndexParams();
  return StopWords;
}

TTextIndexCharSet TDataCursor::GetTextIndexSpaceChars() {
  LoadTextIndexParams();
  return SpaceChars;
}

TTextIndexCharSet TDataCursor::GetTextIndexIncludeChars() {
  LoadTextIndexParams();
  return IncludeChars;
}

void TDataCursor::SetTextIndexParams(const TLocaleStringList* StopWordList,
                                     const TTextIndexCharSet& Space,
                                     const TTextIndexCharSet& Include) {
  // Parameters that could never be written are refused now, not dropped at Close.
  if (Active) RequireWritable();
  StopWords.Clear();
  StopWords.SetLocale(LocaleID);
  if (StopWordList)
    for (const std::string& W : StopWordList->Items()) StopWords.Add(W);
  SpaceChars = Space;
  IncludeChars = Include;
  TextParamsLoaded = true;
  TextParamsChanged = true;
}

void TDataCursor::WriteTextIndexParams() {
  if (!TextParamsChanged || !Table || IsRemote()) return;
  const uint32_t PageSize = GetIndexPageSize();
  const std::vector<std::vector<uint8_t>> Data =
      TTextParamsChain::Encode(PageSize, StopWords, SpaceChars, IncludeChars);
  if (Data.empty()) RaiseError(PELDAN_INDEXCORRUPT);
  // Another process may be reading the pages: a shared table is written under its write lock.
  const bool Shared = !Table->Exclusive;
  if (Shared) Table->AcquireWriteLock();
  TPage* Page = nullptr;
  try {
    std::unordered_set<uint32_t> Written;
    if (GetTextDataRootPage() != 0) {
      Page = GetFirstTextPage();
    } else {
      Page = AllocTextPage();
      if (Page) SetTextDataRootPage(uint32_t(Page->BufferNo()));
    }
    if (!Page) RaiseError(PELDAN_INDEXCORRUPT);
    for (size_t I = 0;; ++I) {
      Written.insert(uint32_t(Page->BufferNo()));
      Page->SetPageKind(pkTextParams);
      Page->SetFullSize();
      std::memcpy(Page->Data(), Data[I].data(), Data[I].size());
      Page->MarkDirty();
      if (I + 1 == Data.size()) break;
      // The chain's next page is used again when it is one; anything else gets a new page.
      TPage* Next = nullptr;
      const uint32_t Link = Page->GetNextPage();
      if (Link != 0 && Link <= Table->GetIndexPageCount() && !Written.count(Link)) {
        Next = ReadTextPage(Link);
        if (Next && (Next->Damaged() || Next->GetPageKind() != pkTextParams)) {
          ReleaseIndexPage(Next);
          Next = nullptr;
        }
      }
      if (!Next) {
        Next = AllocTextPage();
        if (!Next) RaiseError(PELDAN_INDEXCORRUPT);
        Page->SetNextPage(uint32_t(Next->BufferNo()));
      }
      ReleaseIndexPage(Page);
      Page = Next;
    }
    ReleaseIndexPage(Page);
    Page = nullptr;
    if (Shared) Table->FlushBuffers(false, false, true, false, false);
  } catch (...) {
    ReleaseIndexPage(Page);
    if (Shared) Table->ReleaseWriteLock();
    throw;
  }
  if (Shared) Table->ReleaseWriteLock();
  TextParamsChanged = false;
}

}  // namespace peldan
