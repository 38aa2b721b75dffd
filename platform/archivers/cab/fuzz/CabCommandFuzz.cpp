// Any text as a CAB command line: a command or a CabError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/archivers/cab/CabCommand.h"
#include "platform/archivers/cab/CabFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessary::cab;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The kMemory round passes the kind in; the other lets the text choose it, so an extract line is
  // covered too.
  for (CabCommandKind kind : {CabCommandKind::kMemory, CabCommandKind::kAdd}) {
    try {
      const CabCommand c =
          kind == CabCommandKind::kMemory ? ParseCabCommand(text, kind) : ParseCabCommand(text);
      // A trap makes an accepted command without an archive, or an add without names, a crash.
      if (c.archive.empty()) __builtin_trap();
      if (c.kind == CabCommandKind::kAdd && c.names.empty()) __builtin_trap();
    } catch (const CabError&) {
    }
  }
  return 0;
}
