#pragma once
// Raising of file errors for the file layers. Temporary: carries its own exception until the engine
// object's error reporting is available, then forwards to it.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace peldan {

inline constexpr uint16_t kErrReadFile = 9217;
inline constexpr uint16_t kErrWriteFile = 9218;
inline constexpr uint16_t kErrFileNotFound = 11010;
inline constexpr uint16_t kErrFileAccessDenied = 11013;
inline constexpr uint16_t kErrOutOfMemory = 11016;
inline constexpr uint16_t kErrUnknownOS = 11047;
inline constexpr uint16_t kErrCompress = 15001;
inline constexpr uint16_t kErrUncompress = 15002;

struct EFileError : std::runtime_error {
  EFileError(uint16_t Code, const std::string& Table)
      : std::runtime_error("PELDAN Engine Error # " + std::to_string(Code) + " " + Table),
        ErrorCode(Code),
        ErrorTable(Table) {}
  uint16_t ErrorCode;
  std::string ErrorTable;
};

[[noreturn]] inline void RaiseFileError(uint16_t Code, const std::string& Table) {
  throw EFileError(Code, Table);
}

}  // namespace peldan
