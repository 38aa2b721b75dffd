// Bytes from a peer through receive, process and a run of parameter reads, with and without the
// cipher, compressed or not as the frame's own header says.
#include "engine/server/fuzz/FrameFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  peldan::RunFrameFuzzInput(Data, Size);
  return 0;
}
