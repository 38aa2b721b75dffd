// Reads a folder commit record of arbitrary content: a damaged record must be refused, never
// crash, and a record it reads names only plain files of the folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/storage/DataEngine.h"
#include "engine/storage/FolderCommit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace peldan;
  uint64_t Id = 0;
  if (Size >= 16) std::memcpy(&Id, Data + 8, 8);
  TFolderCommitRecord Record;
  if (DecodeFolderCommit(Data, Size, Id, Record) == TFolderCommitRead::Read) {
    for (const std::string& Name : Record.Tables)
      if (Name.empty() || Name.find('/') != std::string::npos || Name == "..") std::abort();
    if (Record.Tables.size() != Record.Journals.size()) std::abort();
  }
  return 0;
}
