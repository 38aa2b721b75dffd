// Any bytes packed with each window and unpacked again must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/archivers/lzh/LzhArchive.h"
#include "platform/archivers/lzh/LzhEncoder.h"

// Packs the input with PackLzh, wraps the result in a hand-built one-entry archive and reads it
// back with ReadEntries and ExtractEntry. A mismatch in size, entry count, result or content
// aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessary::lzh;
  for (const auto& [method, bits] : {std::pair{TMethod::Lh5, 13}, {TMethod::Lh7, 16}}) {
    size_t at = 0;
    std::vector<uint8_t> packed;
    const TPackResult r = PackLzh(
        bits,
        [&](uint8_t* out, size_t n) -> ptrdiff_t {
          // Once at reaches size the callback returns 0, the end of input. The copy is then
          // skipped because data may be null for an empty input.
          n = std::min(n, size - at);
          if (n) std::memcpy(out, data + at, n);
          at += n;
          return static_cast<ptrdiff_t>(n);
        },
        UINT64_MAX,
        [&](const uint8_t* p, size_t n) {
          packed.insert(packed.end(), p, p + n);
          return true;
        });
    if (r.originalSize != size) abort();
    std::vector<uint8_t> archive = BuildHeader("f", method, static_cast<uint32_t>(packed.size()),
                                               static_cast<uint32_t>(size), 0, r.crc);
    archive.insert(archive.end(), packed.begin(), packed.end());
    // The zero byte is the end mark; without it the reader reports damage even when the entries
    // are whole.
    archive.push_back(0);
    TMemorySource source(archive.data(), archive.size());
    std::vector<TLzhEntry> entries;
    if (ReadEntries(source, entries) != 0 || entries.size() != 1) abort();
    std::vector<uint8_t> out;
    if (ExtractEntry(source, entries[0], [&](const uint8_t* p, size_t n) {
          out.insert(out.end(), p, p + n);
          return true;
        }) != 0)
      abort();
    if (out.size() != size || (size && std::memcmp(out.data(), data, size) != 0)) abort();
  }
  return 0;
}
