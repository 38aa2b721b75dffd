// Reads arbitrary bytes as the "Data" property of older form files, then builds the engine
// record of what was read and loads it back: every input ends with parameters or the read
// error, never a crash or a read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/components/MemoryStream.h"
#include "engine/components/PELDANParams.h"
#include "engine/components/Variant.h"
#include "engine/storage/EngineErrors.h"

using namespace peldan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream Stream;
  Stream.WriteBuffer(Data, static_cast<int64_t>(Size));
  Stream.SetPosition(0);
  TPELDANParams Params(nullptr);
  try {
    Params.ReadBinaryData(Stream);
  } catch (const EStreamError&) {
    return 0;
  }
  std::vector<TFieldDefinition> Definitions;
  std::vector<uint8_t> Record;
  TParamBlobCopies Blobs;
  try {
    const int N = Params.BuildDefinitions(Definitions, Record, Blobs);
    TPELDANParams Loaded(nullptr);
    Loaded.LoadFromDefinitions(static_cast<uint16_t>(N), Definitions.data(), Record.data(),
                               static_cast<uint32_t>(Record.size()));
    if (Loaded.Count() != N) std::abort();
  } catch (const EDatabaseError&) {
  } catch (const EVariantError&) {
  }
  return 0;
}
