#include "engine/storage/BaseFile.h"

namespace peldan {

// Disk files wait for the OS layer.
std::shared_ptr<TBaseFile> TFileTable::MakeFile(const std::string& Name, bool InMemory) {
  if (InMemory) return std::make_shared<TMemoryFile>(Name);
  return nullptr;
}

bool DiskFileExists(const std::string&) {
  return false;
}

}  // namespace peldan

namespace peldan {
std::string DiskFileName(const std::string& Name) {
  return Name;
}
}  // namespace peldan
