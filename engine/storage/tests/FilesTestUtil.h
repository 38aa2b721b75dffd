#pragma once
// Helpers shared by the file-layer tests.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "engine/storage/EngineErrors.h"

namespace peldan::testing_files {

// The engine error code a call raises, 0 when it raises none; Table receives the named file.
template <class F>
uint16_t ErrorCodeOf(F&& Call, std::string* Table = nullptr) {
  try {
    Call();
  } catch (const EPELDANEngineError& E) {
    if (Table) *Table = E.ErrorTable;
    return E.ErrorCode;
  }
  return 0;
}

// A fresh folder under the test area, removed with everything in it.
class TTempFolder {
 public:
  TTempFolder() {
    const char* Base = std::getenv("TESSARY_TEST_TMP");
    std::filesystem::path Root = Base && *Base ? Base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(Root);
    std::string Template = (Root / "files-XXXXXX").string();
    if (!mkdtemp(Template.data())) throw std::runtime_error("mkdtemp failed");
    FPath = Template;
  }
  ~TTempFolder() {
    std::error_code Ignored;
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, Ignored);
    std::filesystem::remove_all(FPath, Ignored);
  }
  std::string operator/(const std::string& Name) const { return (FPath / Name).string(); }
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};

}  // namespace peldan::testing_files
