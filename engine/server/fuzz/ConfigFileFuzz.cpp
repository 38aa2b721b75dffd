// Configuration bytes from disk: a whole file through the loader (first byte even), or payload
// bytes straight into the payload reader past the cipher (first byte odd, the next two picking
// the layout version). Loading must fail cleanly or succeed; it never crashes or reads out of
// bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/server/Configuration.h"

namespace {

// Serves the input as the configuration file without touching the disk.
class TMemoryOps : public peldan::TConfigFileOps {
 public:
  std::vector<uint8_t> Bytes;
  bool Exists(const std::string&) override { return true; }
  bool ReadAll(const std::string&, std::vector<uint8_t>& Data) override {
    Data = Bytes;
    return true;
  }
  int Create(const std::string&) override { return -1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > 256 * 1024) return 0;
  static auto Ops = std::make_shared<TMemoryOps>();
  peldan::TConfigSecrets Secrets;
  Secrets.PasswordHashIterations = 1;  // legacy clear passwords are hashed at load
  if (Data[0] % 2 == 0) {
    Ops->Bytes.assign(Data + 1, Data + Size);
    peldan::TConfiguration Config(Secrets, {}, Ops);
    Config.SetFileName("fuzz.scf");
    if (Config.LoadFromFile()) Config.WritePayload();
    return 0;
  }
  if (Size < 3) return 0;
  static const int64_t Versions[] = {40000, 40400, 40500, 40800, 40900, 42200, 42300, 43000, 50000};
  int64_t Version = Versions[(Data[1] | Data[2] << 8) % std::size(Versions)];
  peldan::TConfigState State;
  try {
    peldan::TConfiguration::ReadPayload(Data + 3, Size - 3, Version, State);
  } catch (...) {
  }
  return 0;
}
