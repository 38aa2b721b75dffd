#pragma once
// Errors of the archive component, the archivers and the archiver library binding.
#include <stdexcept>
#include <string>

namespace tessary {

class EArchiver : public std::runtime_error {
 public:
  explicit EArchiver(const std::string& message) : std::runtime_error(message) {}
};

// The archiver library could not be loaded.
class ENoArchiverDLL : public EArchiver {
 public:
  using EArchiver::EArchiver;
};

// A required entry point is missing from the archiver library.
class EEntryNotFound : public EArchiver {
 public:
  using EArchiver::EArchiver;
};

}  // namespace tessary
