// Any bytes as an LZH archive: headers are read and every entry unpacked and checked.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/archivers/lzh/LzhArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessary::lzh;
  TMemorySource source(data, size);
  std::vector<TLzhEntry> entries;
  ReadEntries(source, entries);
  for (TLzhEntry& e : entries) {
    // A few headers claim gigabytes that cost no input; 64 KiB show the decoder enough.
    uint64_t produced = 0;
    ExtractEntry(source, e, [&](const uint8_t*, size_t n) { return (produced += n) < (1 << 16); });
    // The same stream through the wider windows.
    for (const TMethod m : {TMethod::Lh6, TMethod::Lh7}) {
      e.method = m;
      produced = 0;
      ExtractEntry(source, e,
                   [&](const uint8_t*, size_t n) { return (produced += n) < (1 << 16); });
    }
  }
  return 0;
}
