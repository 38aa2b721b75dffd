/*
 * Builds TConfiguration objects for the tests, with a callback that appends log messages to a
 * record the test can read and a hash count of 2, and moves raw bytes to and from disk so that a
 * saved file can be inspected or replaced.
 */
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
#include "engine/storage/tests/FilesTestUtil.h"

namespace peldan::testing_config {

using testing_files::TTempFolder;

struct TLogRecord {
  std::vector<std::pair<uint16_t, std::string>> Entries;
};

inline TConfigSecrets CheapSecrets() {
  TConfigSecrets S;
  S.PasswordHashIterations = 2;
  return S;
}

// Nothing is loaded here: the caller decides whether LoadFromFile runs. The callback holds its own
// reference to Log, so several configurations can append to one record.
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

// A path that cannot be opened gives an empty vector, the same result as an empty file.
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
