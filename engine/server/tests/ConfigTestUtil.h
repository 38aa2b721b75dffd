#pragma once
// Shared by the configuration tests: a temporary folder, a recording log and a configuration
// that hashes cheaply (the count is a setting; the scheme is the same).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/server/Configuration.h"

namespace peldan::testing_config {

class TTempFolder {
 public:
  TTempFolder() {
    const char* Base = std::getenv("TESSARY_TEST_TMP");
    std::filesystem::path Root = Base && *Base ? Base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(Root);
    std::string Template = (Root / "config-XXXXXX").string();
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

struct TLogRecord {
  std::vector<std::pair<uint16_t, std::string>> Entries;
};

inline TConfigSecrets CheapSecrets() {
  TConfigSecrets S;
  S.PasswordHashIterations = 2;
  return S;
}

inline std::unique_ptr<TConfiguration> MakeConfig(std::shared_ptr<TLogRecord> Log,
                                                  const std::string& FileName = {},
                                                  std::shared_ptr<TConfigFileOps> Ops = {},
                                                  TConfigSecrets Secrets = CheapSecrets()) {
  auto C = std::make_unique<TConfiguration>(
      std::move(Secrets),
      [Log](uint16_t Category, const std::string& Message) {
        Log->Entries.emplace_back(Category, Message);
      },
      std::move(Ops));
  C->SetFileName(FileName);
  return C;
}

inline std::vector<uint8_t> FileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

inline void PutFile(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()),
            static_cast<std::streamsize>(Bytes.size()));
}

}  // namespace peldan::testing_config
