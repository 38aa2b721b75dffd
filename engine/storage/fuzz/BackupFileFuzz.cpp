// Restores every table of an arbitrary backup file into the in-memory database: a damaged or
// crafted file must end in False, never a crash, an unbounded allocation or a file outside it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace peldan;
  static std::string File = [] {
    GetEngine().Activate("peldan.lck");
    char Folder[] = "/tmp/backupfuzz-XXXXXX";
    if (!mkdtemp(Folder)) abort();
    return std::string(Folder) + "/fuzz.bak";
  }();
  FILE* F = std::fopen(File.c_str(), "wb");
  if (!F) return 0;
  // The signature digest comes first, so that the input reaches the file's content.
  std::fwrite(GetEngine().SignatureDigest().data(), 1, 16, F);
  if (Size) std::fwrite(Data, 1, Size, F);
  std::fclose(F);
  TDataSession Session(GetEngine());
  TDataDirectory Memory(&Session, "Memory", "Memory");
  std::string Description;
  double Date = 0;
  std::vector<std::string> Names;
  if (Memory.GetBackupInfo(File, Description, Date, Names)) Memory.Restore(File, Names);
  std::vector<std::string> Tables;
  Memory.GetTableNames(Tables);
  for (const std::string& T : Tables) {
    try {
      Memory.DeleteTable(T);
    } catch (...) {
    }
  }
  return 0;
}
