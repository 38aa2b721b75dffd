// Any bytes as a cabinet: listing and extracting every entry must end in data or a CabError.
#include <cstddef>
#include <cstdint>

#include "platform/archivers/cab/CabFormat.h"
#include "platform/archivers/cab/CabReader.h"

namespace {

// Stops an entry whose output runs long, so one input cannot keep the fuzzer busy.
struct Enough {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessary::cab;
  try {
    CabReader reader(CabMemory(data, size));
    size_t total = 0;
    for (const CabEntry& e : reader.Entries()) {
      reader.Method(e);
      reader.CompressedSize(e);
      try {
        reader.Extract(e, [&](const uint8_t* p, size_t n) {
          if (n && (p[0] | p[n - 1]) == 0xFF) total += 1;  // touch the bytes handed out
          total += n;
          if (total > (64u << 20)) throw Enough{};
        });
      } catch (const CabError&) {
      }
    }
  } catch (const CabError&) {
  } catch (const Enough&) {
  }
  return 0;
}
