// Unpacks arbitrary bytes as an index page of every key layout: a damaged page must raise the
// engine's error and never read or write outside the page; a page that unpacks must pack into
// bytes that unpack to the same entries, with an exact packed size through deletions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/storage/EngineErrors.h"
#include "engine/storage/Page.h"

namespace {

using peldan::TPage;

void Check(bool Condition) {
  if (!Condition) std::abort();
}

bool SameEntries(const TPage& A, const TPage& B) {
  if (A.GetKeyCount() != B.GetKeyCount() || A.GetPageKind() != B.GetPageKind() ||
      A.GetNextPage() != B.GetNextPage() || A.GetPriorPage() != B.GetPriorPage())
    return false;
  if (A.GetPageKind() == peldan::pkTextParams)
    return A.Size() == B.Size() && std::memcmp(A.Data(), B.Data(), size_t(A.Size())) == 0;
  for (uint32_t N = 1; N <= A.GetKeyCount(); ++N)
    if ((A.KeyLength() && std::memcmp(A.GetEntryKey(N), B.GetEntryKey(N), A.KeyLength()) != 0) ||
        A.GetEntryReference(N) != B.GetEntryReference(N) ||
        A.GetEntryCount(N) != B.GetEntryCount(N))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace peldan;
  if (Size < 5) return 0;
  // Five bytes of layout, then the page itself (zero-filled to the page size).
  const uint32_t PageSize = 1024u << (Data[0] % 5);              // 1024 .. 16384
  const uint16_t L = uint16_t((Data[1] | Data[2] << 8) % 4112);  // 0: a page of no index
  const bool Unique = Data[3] & 1;
  const uint8_t Compression = uint8_t((Data[3] >> 1) % 5);  // 4: a damaged definition
  const bool NoKeyStatistics = Data[3] & 0x10;
  const uint8_t Steps = Data[4];
  std::vector<uint8_t> Bytes(PageSize, 0);
  std::memcpy(Bytes.data(), Data + 5, std::min<size_t>(Size - 5, PageSize));

  TPage Page(PageSize);
  Page.SetKeyParameters(L, Unique, Compression, NoKeyStatistics);
  try {
    Page.LoadFromDisk(Bytes.data());
  } catch (const EPELDANEngineError& E) {
    Check(E.ErrorCode == PELDAN_INDEXCORRUPT && Page.Damaged());
    return 0;
  }
  Check(Page.GetPackedSize() == Page.CalcPackedSize());

  std::vector<uint8_t> Packed(PageSize, 0xCC);
  try {
    Page.SaveToDisk(Packed.data());
  } catch (const EPELDANEngineError& E) {
    // Only a page that cannot be written back within its size may refuse.
    Check(E.ErrorCode == PELDAN_INDEXCORRUPT);
    return 0;
  }
  TPage Back(PageSize);
  Back.SetKeyParameters(L, Unique, Compression, NoKeyStatistics);
  Back.LoadFromDisk(Packed.data());
  Check(SameEntries(Page, Back));

  // Deleting entries keeps the packed size exact.
  for (uint32_t I = 0; I < Steps && Back.GetPageKind() != pkTextParams && Back.GetKeyCount() > 0;
       ++I) {
    uint32_t N = 1 + (I * 7919u) % Back.GetKeyCount();
    Back.UpdatePackedSize(N, false);
    Back.DeleteEntry(N);
    Check(Back.GetPackedSize() == Back.CalcPackedSize());
  }
  return 0;
}
