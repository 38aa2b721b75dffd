// Request frames on a logged-in session with "Memory" and one open cursor: every handler reads
// what a peer sends, resolves its handles and answers, and nothing a peer sends crashes it.
#include "engine/server/fuzz/RequestFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static peldan::TRequestFuzzHarness* Harness = new peldan::TRequestFuzzHarness;
  Harness->Run(Data, Size);
  return 0;
}
