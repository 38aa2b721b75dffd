// Opens a lock file of arbitrary content and looks a table up in it: a damaged list must be read
// as far as it holds, never crash or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/DataDirectoryLocks.h"
#include "engine/storage/DataEngine.h"

namespace {

class TMemoryFolder : public peldan::TLockFileFolder {
 public:
  std::string LockFolderPath() override { return ""; }
  bool LockFolderInMemory() override { return true; }
  std::string LockDatabaseText() override { return "Memory"; }
  std::vector<std::string> LockTableNames() override { return {"a", "b"}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace peldan;
  static bool Started = [] {
    GetEngine().Activate("fuzz.lck");
    return true;
  }();
  (void)Started;
  {
    TEngineFile F(true);
    F.FileName = "fuzz.lck";
    F.CreateFile();
    if (Size) F.WriteBuffer(Data, uint32_t(Size));
    F.CloseFile();
  }
  TMemoryFolder Folder;
  TDataDirectoryLocks Locks(&Folder);
  Locks.Open();
  try {
    Locks.GetTableLocks("fuzz");
  } catch (...) {
  }
  return 0;
}
