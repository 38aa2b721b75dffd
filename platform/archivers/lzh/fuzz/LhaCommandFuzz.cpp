// Any text as an LHA command line, with and without a command; only parsed, never run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/archivers/lzh/LhaCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessary;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  char buffer[64];
  for (const bool withCommand : {true, false}) {
    archivers::TArchiverOutput out(buffer, sizeof buffer);
    lzh::TLhaCommandLine cmd;
    lzh::ParseLhaCommandLine(line, withCommand, cmd, out);
  }
  return 0;
}
