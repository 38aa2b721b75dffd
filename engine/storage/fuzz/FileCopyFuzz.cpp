// Reads arbitrary bytes as a stream of file copies: every damaged copy must give an error code or
// the engine's exception, never a crash or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "engine/storage/BaseFile.h"
#include "engine/storage/FileCopy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace peldan;
  if (Size < 4) return 0;
  // The first four bytes give the file size the reader expects.
  uint64_t Expected = (uint64_t(Data[0]) | uint64_t(Data[1]) << 8 | uint64_t(Data[2]) << 16) * 3;
  bool Skip = Data[3] & 1;
  TMemoryFile Source("fuzz.bak"), Target("fuzz.dat");
  uint32_t S = uint32_t(Source.CreateFile()), T = uint32_t(Target.CreateFile());
  if (Size > 4) Source.Write(S, Data + 4, uint32_t(Size - 4));
  Source.Seek(S, 0, 0);
  try {
    if (Skip)
      SkipCopy(Source, S, Expected);
    else
      ReadCopyFrom(Target, T, Source, S, Expected, 10, nullptr, nullptr);
  } catch (const std::exception&) {
  }
  return 0;
}
